// Base64 (RFC 4648, standard alphabet): padded encoding and strict decoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/runtime/error.hpp"

namespace velmora::fw::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Accepts exactly what `encode` writes for some byte string. Failures:
// "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}.", "Invalid padding".
Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace velmora::fw::base64
