#pragma once

#include <string>
#include <string_view>

#include "framework/runtime/error.hpp"

namespace velmora::fw::utf8 {

// Checks that the bytes are UTF-8. Failures:
// "invalid utf-8 sequence of {} bytes from index {}" (length of the invalid
// sequence, index of its first byte) and "incomplete utf-8 byte sequence from
// index {}" (the text ends inside a character).
Status validate(std::string_view bytes);
bool is_valid(std::string_view bytes);

// What begins `bytes` (not empty): a whole character of `length` bytes; an
// invalid sequence whose longest valid prefix is `length` bytes (at least 1
// counted: a byte that begins no character is its own invalid sequence); or
// the start of a character that `bytes` ends inside.
struct Lead {
  enum Kind { Char, Invalid, Incomplete } kind;
  std::size_t length;
};
Lead lead(std::string_view bytes);

// Invalid sequences replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace velmora::fw::utf8
