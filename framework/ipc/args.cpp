#include "framework/ipc/args.hpp"

#include <fmt/format.h>

#include <limits>

namespace velmora::fw {

using nlohmann::json;

Error invalid_args(std::string_view key, std::string_view command, std::string_view text) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, text));
}

Error missing_arg(std::string_view key, std::string_view command) {
  return invalid_args(key, command,
                      fmt::format("command {} missing required key {}", command, key));
}

namespace {

template <class T>
Result<T> arg_unsigned(const InvokeRequest& request, std::string_view key, std::string_view command,
                       std::string_view name) {
  auto v = arg_value(request, key, command);
  if (!v) return std::move(v).error();
  auto n = json_unsigned(**v, std::numeric_limits<T>::max(), name);
  if (!n) return invalid_args(key, command, n.error().message());
  return static_cast<T>(*n);
}

}  // namespace

Result<const json*> arg_value(const InvokeRequest& request, std::string_view key,
                              std::string_view command) {
  if (request.raw)
    return invalid_args(key, command,
                        fmt::format("command {} expected a value for key {} but the IPC call used "
                                    "a bytes payload",
                                    command, key));
  if (request.args.is_object()) {
    auto it = request.args.find(key);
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

Result<ChannelPtr> arg_channel(const InvokeRequest& request, std::string_view key,
                               std::string_view command) {
  auto v = arg_value(request, key, command);
  if (!v) return std::move(v).error();
  if (!request.channel_from) return invalid_args(key, command, "this call cannot carry a channel");
  auto channel = request.channel_from(**v);
  if (!channel) return invalid_args(key, command, channel.error().message());
  return std::move(*channel);
}

}  // namespace velmora::fw
