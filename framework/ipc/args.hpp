// Decoding of command arguments from an IPC call's JSON object.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "framework/ipc/channel.hpp"
#include "framework/ipc/invoke.hpp"
#include "framework/runtime/error.hpp"

namespace velmora::fw {

// "invalid args `{key}` for command `{command}`: {text}"
Error invalid_args(std::string_view key, std::string_view command, std::string_view text);

// The JSON reader's text for a value of the wrong type:
// "invalid type: {what the value is}, expected {expected}".
std::string json_type_error(const nlohmann::json& value, std::string_view expected);

// The value of `key`; fails with "command {} missing required key {}" when the
// arguments are not an object or lack the key, and with "command {} expected a
// value for key {} but the IPC call used a bytes payload" for a raw call.
// Both come wrapped in the "invalid args" text.
Result<const nlohmann::json*> arg_value(const InvokeRequest& request, std::string_view key);

// Typed arguments, each failing with the "invalid args" text.
Result<std::string> arg_string(const InvokeRequest& request, std::string_view key);
Result<bool> arg_bool(const InvokeRequest& request, std::string_view key);
Result<std::uint16_t> arg_u16(const InvokeRequest& request, std::string_view key);
Result<std::uint32_t> arg_u32(const InvokeRequest& request, std::string_view key);
// A page channel, made by the request's `channel_from`.
Result<ChannelPtr> arg_channel(const InvokeRequest& request, std::string_view key);

}  // namespace velmora::fw
