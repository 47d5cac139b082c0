// The model of the program's bounded JSON reading: nlohmann's own parse of a
// text, and the deepest level of arrays and objects that parse opened. The
// parser's callback sees no event past a syntax error, so a text is too deep
// for the program exactly when `deepest` passes the bound.
#pragma once

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace velmora::fuzz {

struct ModelParse {
  nlohmann::json value;  // discarded when the parser refuses the text
  std::size_t deepest = 0;
};

inline ModelParse model_parse(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  ModelParse out;
  out.value = nlohmann::json::parse(
      text,
      [&](int depth, Event event, nlohmann::json&) {
        if (event == Event::object_start || event == Event::array_start)
          out.deepest = std::max(out.deepest, std::size_t(depth) + 1);
        return true;
      },
      false);
  return out;
}

}  // namespace velmora::fuzz
