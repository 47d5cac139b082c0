/*
 * Decodes typed command arguments from an IPC request. arg_value looks the key up in the request's
 * JSON object, and every required decoder starts from it, then checks the JSON type and converts.
 * Every failure is an Error whose text goes through invalid_args, so it names the key and the
 * command. The three unsigned decoders share one template, while arg_i32 checks its own range.
 * arg_optional never fails and treats null like absence, and arg_opt_string builds on it.
 */
#include "framework/ipc/args.hpp"

#include <fmt/format.h>

#include <limits>

namespace velmora::fw {

using nlohmann::json;

// All decoding failures share this shape: key "port", command "open", text "x" gives "invalid args
// `port` for command `open`: x".
Error invalid_args(std::string_view key, std::string_view command, std::string_view text) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, text));
}

Error missing_arg(std::string_view key, std::string_view command) {
  // The key and command appear twice in the result: once in the invalid_args prefix and again in
  // the inner text.
  return invalid_args(key, command,
                      fmt::format("command {} missing required key {}", command, key));
}

namespace {

// Passes T's maximum to json_unsigned as the bound, so one helper serves u16, u32 and u64. `name`
// is the type label handed to json_unsigned, whose error text is rewrapped with the key and
// command.
template <class T>
Result<T> arg_unsigned(const InvokeRequest& request, std::string_view key, std::string_view command,
                       std::string_view name) {
  auto v = arg_value(request, key, command);
  // The error from arg_value already carries the invalid_args wrapping, so it is passed on
  // unchanged.
  if (!v) return std::move(v).error();
  auto n = json_unsigned(**v, std::numeric_limits<T>::max(), name);
  if (!n) return invalid_args(key, command, n.error().message());
  // The narrowing cast relies on json_unsigned having checked the value against T's maximum.
  return static_cast<T>(*n);
}

}  // namespace

Result<const json*> arg_value(const InvokeRequest& request, std::string_view key,
                              std::string_view command) {
  // A bytes payload has no keyed arguments, so this check runs first and a raw call never reports
  // a missing key.
  if (request.raw)
    return invalid_args(key, command,
                        fmt::format("command {} expected a value for key {} but the IPC call used "
                                    "a bytes payload",
                                    command, key));
  // Arguments that are not an object, such as an array or null, are reported as a missing key
  // rather than as a type error.
  if (request.args.is_object()) {
    auto it = request.args.find(key);
    // The pointer refers into request.args, so it lasts only as long as the request and its
    // arguments stay unchanged.
    if (it != request.args.end()) return &*it;
  }
  return missing_arg(key, command);
}

Result<std::string> arg_string(const InvokeRequest& request, std::string_view key,
                               std::string_view command) {
  auto v = arg_value(request, key, command);
  if (!v) return std::move(v).error();
  if (!(*v)->is_string()) return invalid_args(key, command, json_type_error(**v, "a string"));
  return (*v)->get<std::string>();
}

Result<std::string> take_arg_string(InvokeRequest& request, std::string_view key,
                                    std::string_view command) {
  auto v = arg_value(request, key, command);
  if (!v) return std::move(v).error();
  if (!(*v)->is_string()) return invalid_args(key, command, json_type_error(**v, "a string"));
  // The slot found is the request's own: the text moves out of it.
  return std::move(const_cast<json*>(*v)->get_ref<std::string&>());
}

Result<bool> arg_bool(const InvokeRequest& request, std::string_view key,
                      std::string_view command) {
  auto v = arg_value(request, key, command);
  if (!v) return std::move(v).error();
  if (!(*v)->is_boolean()) return invalid_args(key, command, json_type_error(**v, "a boolean"));
  return (*v)->get<bool>();
}

Result<std::uint16_t> arg_u16(const InvokeRequest& request, std::string_view key,
                              std::string_view command) {
  return arg_unsigned<std::uint16_t>(request, key, command, "u16");
}

Result<std::uint32_t> arg_u32(const InvokeRequest& request, std::string_view key,
                              std::string_view command) {
  return arg_unsigned<std::uint32_t>(request, key, command, "u32");
}

Result<std::uint64_t> arg_u64(const InvokeRequest& request, std::string_view key,
                              std::string_view command) {
  return arg_unsigned<std::uint64_t>(request, key, command, "u64");
}

Result<std::int32_t> arg_i32(const InvokeRequest& request, std::string_view key,
                             std::string_view command) {
  auto v = arg_value(request, key, command);
  if (!v) return std::move(v).error();
  const json& j = **v;
  // nlohmann's is_number_integer is also true for unsigned values, and non-negative parsed
  // integers are stored as unsigned. So -5 takes the signed branch, 7 takes the unsigned one, and
  // 3000000000 fails the unsigned bound.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    auto n = j.get<std::int64_t>();
    if (n >= std::numeric_limits<std::int32_t>::min() &&
        n <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(n);
  } else if (j.is_number_unsigned() &&
             j.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int32_t>::max())) {
    return static_cast<std::int32_t>(j.get<std::uint64_t>());
  }
  // Integers outside the i32 range get an "invalid value" text, while strings, floats and other
  // kinds get a type error.
  if (j.is_number_integer())
    return invalid_args(key, command,
                        fmt::format("invalid value: {}, expected i32", json_unexpected(j)));
  return invalid_args(key, command, json_type_error(j, "i32"));
}

Result<double> arg_f64(const InvokeRequest& request, std::string_view key,
                       std::string_view command) {
  auto v = arg_value(request, key, command);
  if (!v) return std::move(v).error();
  // Integers are accepted as well and are converted to double.
  if (!(*v)->is_number()) return invalid_args(key, command, json_type_error(**v, "f64"));
  return (*v)->get<double>();
}

Result<std::vector<std::string>> arg_string_list(const InvokeRequest& request, std::string_view key,
                                                 std::string_view command) {
  auto v = arg_value(request, key, command);
  if (!v) return std::move(v).error();
  // An empty array yields an empty list, and the first element that is not a string fails the
  // whole argument.
  if (!(*v)->is_array()) return invalid_args(key, command, json_type_error(**v, "a sequence"));
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const auto& item : **v) {
    if (!item.is_string()) return invalid_args(key, command, json_type_error(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Takes no command because it never fails: type errors are left to the typed wrappers.
const json* arg_optional(const InvokeRequest& request, std::string_view key) {
  if (request.raw || !request.args.is_object()) return nullptr;
  auto it = request.args.find(key);
  // A null value counts as absent, so `"k": null` and a missing "k" both give nullptr.
  return it == request.args.end() || it->is_null() ? nullptr : &*it;
}

Result<std::optional<std::string>> arg_opt_string(const InvokeRequest& request,
                                                  std::string_view key, std::string_view command) {
  const json* v = arg_optional(request, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return invalid_args(key, command, json_type_error(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<ChannelPtr> arg_channel(const InvokeRequest& request, std::string_view key,
                               std::string_view command) {
  auto v = arg_value(request, key, command);
  if (!v) return std::move(v).error();
  // Presence is checked first, so a missing key is reported before the lack of a channel_from.
  if (!request.channel_from) return invalid_args(key, command, "this call cannot carry a channel");
  auto channel = request.channel_from(**v);
  // The error text from channel_from is rewrapped so that it names the key and the command.
  if (!channel) return invalid_args(key, command, channel.error().message());
  return std::move(*channel);
}

}  // namespace velmora::fw
