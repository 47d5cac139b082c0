// The JSON text of IPC calls: the arguments read from a call's body, and the
// answer written for the page.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "framework/codec/json_read.hpp"

namespace velmora::fw {

// The JSON value of a call's body, read as read_json reads it: the full
// parser's value, or a refusal of a body that is not JSON or is nested deeper
// than kJsonMaxDepth. A body that is one object of plain string members (no
// escapes, no control characters, valid UTF-8), the form pages send their
// arguments in, is read with one copy of each string instead of the parser's
// pass over every character.
JsonRead parse_json_body(std::string_view body);

// The compact JSON text of a value, invalid UTF-8 replaced by U+FFFD (the
// serializer's own output). A string that needs no escapes is written as is.
std::string json_text(const nlohmann::json& value);

}  // namespace velmora::fw
