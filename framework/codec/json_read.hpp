// Reading JSON that comes from outside the program (call bodies, the update
// manifest, the files of the cache and configuration folders) with a bound on
// its nesting. Within the bound the result is exactly nlohmann::json::parse's
// (strict: nothing but white space after the value); a text that opens more
// nested arrays and objects than the bound, before any syntax error, is
// refused as too deep. Parsing stops at the first level past the bound, so a
// text of any depth costs no more than its first levels.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace velmora::fw {

// Well above what the program's own payloads use (a handful of levels), and
// low enough that every recursive walk of a value (copy, comparison, dump)
// stays shallow on any thread's stack.
inline constexpr std::size_t kJsonMaxDepth = 512;

struct JsonRead {
  // The value; none when the text was refused.
  std::optional<nlohmann::json> value;
  // Refused for its nesting rather than its syntax.
  bool too_deep = false;
};

// `max_depth`: the most arrays and objects open at once ("[]" is 1 deep).
JsonRead read_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// The same with nlohmann's parser callback (see nlohmann::json::parse); the
// depth the callback is given counts the containers around the event.
JsonRead read_json(std::string_view text, const nlohmann::json::parser_callback_t& callback,
                   std::size_t max_depth = kJsonMaxDepth);

}  // namespace velmora::fw
