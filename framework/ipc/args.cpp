#include "framework/ipc/args.hpp"

#include <fmt/format.h>

#include <limits>

#include "framework/codec/debug.hpp"

namespace velmora::fw {

using nlohmann::json;

Error invalid_args(std::string_view key, std::string_view command, std::string_view text) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, text));
}

namespace {

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string:
      return fmt::format("string {}", debug_quote(v.get_ref<const std::string&>()));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    default:
      return "value";
  }
}

template <class T>
Result<T> arg_unsigned(const InvokeRequest& request, std::string_view key, std::string_view name) {
  auto v = arg_value(request, key);
  if (!v) return std::move(v).error();
  const json& j = **v;
  std::string text;
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
    auto n = j.get<std::uint64_t>();
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    text = fmt::format("invalid value: integer `{}`, expected {}", n, name);
  } else if (j.is_number_integer()) {
    text = fmt::format("invalid value: integer `{}`, expected {}", j.get<std::int64_t>(), name);
  } else {
    text = json_type_error(j, name);
  }
  return invalid_args(key, request.command, text);
}

}  // namespace

std::string json_type_error(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Result<const json*> arg_value(const InvokeRequest& request, std::string_view key) {
  if (request.raw)
    return invalid_args(key, request.command,
                        fmt::format("command {} expected a value for key {} but the IPC call used "
                                    "a bytes payload",
                                    request.command, key));
  if (request.args.is_object()) {
    auto it = request.args.find(key);
    if (it != request.args.end()) return &*it;
  }
  return invalid_args(key, request.command,
                      fmt::format("command {} missing required key {}", request.command, key));
}

Result<std::string> arg_string(const InvokeRequest& request, std::string_view key) {
  auto v = arg_value(request, key);
  if (!v) return std::move(v).error();
  if (!(*v)->is_string())
    return invalid_args(key, request.command, json_type_error(**v, "a string"));
  return (*v)->get<std::string>();
}

Result<bool> arg_bool(const InvokeRequest& request, std::string_view key) {
  auto v = arg_value(request, key);
  if (!v) return std::move(v).error();
  if (!(*v)->is_boolean())
    return invalid_args(key, request.command, json_type_error(**v, "a boolean"));
  return (*v)->get<bool>();
}

Result<std::uint16_t> arg_u16(const InvokeRequest& request, std::string_view key) {
  return arg_unsigned<std::uint16_t>(request, key, "u16");
}

Result<std::uint32_t> arg_u32(const InvokeRequest& request, std::string_view key) {
  return arg_unsigned<std::uint32_t>(request, key, "u32");
}

Result<ChannelPtr> arg_channel(const InvokeRequest& request, std::string_view key) {
  auto v = arg_value(request, key);
  if (!v) return std::move(v).error();
  if (!request.channel_from)
    return invalid_args(key, request.command, "this call cannot carry a channel");
  auto channel = request.channel_from(**v);
  if (!channel) return invalid_args(key, request.command, channel.error().message());
  return std::move(*channel);
}

}  // namespace velmora::fw
