// Debug forms: {:?} of texts and lists.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace velmora::fw {

// A text in double quotes with its special characters escaped
// (\" \\ \n \r \t \0 and \u{..} for other control characters).
std::string debug_quote(std::string_view text);

// Items' debug forms separated by ", " in square brackets.
template <class Range>
std::string debug_list(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    if constexpr (std::is_convertible_v<decltype(item), std::string_view>)
      out += debug_quote(item);
    else
      out += fmt::format("{}", item);
  }
  out += "]";
  return out;
}

}  // namespace velmora::fw
