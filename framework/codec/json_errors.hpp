// The JSON reader's texts for values of the wrong type or out of range.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "framework/runtime/error.hpp"

namespace velmora::fw {

// What a value is, as those texts name it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string json_unexpected(const nlohmann::json& value);

// "invalid type: {what the value is}, expected {expected}".
std::string json_type_error(const nlohmann::json& value, std::string_view expected);

// A non-negative integer no larger than `max`. Other integers fail with
// "invalid value: integer `{}`, expected {expected}", other values with the type error.
Result<std::uint64_t> json_unsigned(const nlohmann::json& value, std::uint64_t max,
                                    std::string_view expected);

}  // namespace velmora::fw
