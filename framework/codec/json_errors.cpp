/*
 * Builds the texts the JSON reader reports for a value of the wrong kind or out of range.
 * json_unexpected names the value, json_type_error wraps that name with what was expected, and
 * json_unsigned reads a bounded non-negative integer and chooses between the two texts when it
 * cannot.
 */
#include "framework/codec/json_errors.hpp"

#include <fmt/format.h>

#include "framework/codec/debug.hpp"

namespace velmora::fw {

using nlohmann::json;

std::string json_unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      // dump gives the number's own JSON text, so signed and unsigned integers print the same way.
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      return fmt::format("string {}", debug_quote(value.get_ref<const std::string&>()));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    // Covers every remaining kind, such as a discarded value.
    default:
      return "value";
  }
}

std::string json_type_error(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_unexpected(value), expected);
}

Result<std::uint64_t> json_unsigned(const json& value, std::uint64_t max,
                                    std::string_view expected) {
  // A signed integer passes only when it is not negative, so the unsigned read never sees a
  // negative number.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    auto n = value.get<std::uint64_t>();
    if (n <= max) return n;
  }
  // Integers that failed land here, both negative and too large: with max 255, 300 gives "invalid
  // value: integer `300`, expected …", while 5.0 gets the type error.
  if (value.is_number_integer())
    return Error(fmt::format("invalid value: {}, expected {}", json_unexpected(value), expected));
  return Error(json_type_error(value, expected));
}

}  // namespace velmora::fw
