// Decoding of command arguments from an IPC call's JSON object.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/codec/json_errors.hpp"
#include "framework/ipc/channel.hpp"
#include "framework/ipc/invoke.hpp"
#include "framework/runtime/error.hpp"

namespace velmora::fw {

// "invalid args `{key}` for command `{command}`: {text}"
Error invalid_args(std::string_view key, std::string_view command, std::string_view text);

// The value of `key`; fails with "command {} missing required key {}" when the
// arguments are not an object or lack the key, and with "command {} expected a
// value for key {} but the IPC call used a bytes payload" for a raw call.
// Both come wrapped in the "invalid args" text.
// Every decoder names `command` in its errors; the forms without it name the
// request's own (a plugin passes the short name it answers to).
Result<const nlohmann::json*> arg_value(const InvokeRequest& request, std::string_view key,
                                        std::string_view command);
// The failure of arg_value for a missing key.
Error missing_arg(std::string_view key, std::string_view command);

// Typed arguments, each failing with the "invalid args" text.
Result<std::string> arg_string(const InvokeRequest& request, std::string_view key,
                               std::string_view command);
Result<bool> arg_bool(const InvokeRequest& request, std::string_view key, std::string_view command);
// As arg_string, moving the text out of the request's arguments (the member
// is left an empty string): for a task that owns the request.
Result<std::string> take_arg_string(InvokeRequest& request, std::string_view key,
                                    std::string_view command);
Result<std::uint16_t> arg_u16(const InvokeRequest& request, std::string_view key,
                              std::string_view command);
Result<std::uint32_t> arg_u32(const InvokeRequest& request, std::string_view key,
                              std::string_view command);
Result<std::uint64_t> arg_u64(const InvokeRequest& request, std::string_view key,
                              std::string_view command);
Result<std::int32_t> arg_i32(const InvokeRequest& request, std::string_view key,
                             std::string_view command);
// Any JSON number.
Result<double> arg_f64(const InvokeRequest& request, std::string_view key,
                       std::string_view command);
// A list of texts.
Result<std::vector<std::string>> arg_string_list(const InvokeRequest& request, std::string_view key,
                                                 std::string_view command);

// Optional arguments: an absent key, a null value and a raw call give none;
// a value of the wrong type fails with the "invalid args" text.
const nlohmann::json* arg_optional(const InvokeRequest& request, std::string_view key);
Result<std::optional<std::string>> arg_opt_string(const InvokeRequest& request,
                                                  std::string_view key, std::string_view command);

// A page channel, made by the request's `channel_from`.
Result<ChannelPtr> arg_channel(const InvokeRequest& request, std::string_view key,
                               std::string_view command);

inline Result<const nlohmann::json*> arg_value(const InvokeRequest& request, std::string_view key) {
  return arg_value(request, key, request.command);
}
inline Result<std::string> arg_string(const InvokeRequest& request, std::string_view key) {
  return arg_string(request, key, request.command);
}
inline Result<std::string> take_arg_string(InvokeRequest& request, std::string_view key) {
  return take_arg_string(request, key, request.command);
}
inline Result<bool> arg_bool(const InvokeRequest& request, std::string_view key) {
  return arg_bool(request, key, request.command);
}
inline Result<std::uint16_t> arg_u16(const InvokeRequest& request, std::string_view key) {
  return arg_u16(request, key, request.command);
}
inline Result<std::uint32_t> arg_u32(const InvokeRequest& request, std::string_view key) {
  return arg_u32(request, key, request.command);
}
inline Result<ChannelPtr> arg_channel(const InvokeRequest& request, std::string_view key) {
  return arg_channel(request, key, request.command);
}

// Answers the failure of an argument (or any step) with its text; true when
// there was one.
template <class T>
bool reject_failure(InvokeRequest& req, const Result<T>& r) {
  if (r) return false;
  req.responder->reject(r.error().message());
  return true;
}

}  // namespace velmora::fw
