#include "framework/codec/base64.hpp"

#include <array>
#include <cstring>

namespace velmora::fw::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// One table per position in a group: the symbol's bits already shifted into
// place; an invalid symbol sets bit 24, so one OR of four lookups tells whether
// the whole group is valid.
constexpr std::uint32_t kBad = 0x01000000u;
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_shifted() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (int pos = 0; pos < 4; ++pos)
    for (int c = 0; c < 256; ++c)
      t[pos][c] = kTable[c] == kInvalid ? kBad : std::uint32_t(kTable[c]) << (18 - 6 * pos);
  return t;
}
constexpr auto kShifted = make_shifted();

// Two output symbols for every 12-bit value.
constexpr std::array<char, 8192> make_pairs() {
  std::array<char, 8192> t{};
  for (int v = 0; v < 4096; ++v) {
    t[2 * v] = kAlphabet[v >> 6];
    t[2 * v + 1] = kAlphabet[v & 63];
  }
  return t;
}
constexpr auto kPairs = make_pairs();

Error invalid_symbol(unsigned char byte, std::size_t offset) {
  return Error(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

}  // namespace

std::string encode(std::span<const std::uint8_t> in) {
  std::string out;
  out.resize((in.size() + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  const std::size_t n = in.size();
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    std::memcpy(o, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &kPairs[2 * (v & 4095)], 2);
    o += 4;
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::vector<std::uint8_t> out;
  if (n == 0) return out;
  // A line break after a whole text leaves one stray byte in a last group of
  // its own: name that byte rather than the length. Otherwise the first
  // offending byte in text order is reported.
  if (n % 4 == 1 && s[n - 1] != '=' && kTable[s[n - 1]] == kInvalid)
    return invalid_symbol(s[n - 1], n - 1);

  // Every group but the last holds four alphabet symbols.
  const std::size_t last_start = (n - 1) / 4 * 4;
  out.resize(last_start / 4 * 3 + 3);
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i < last_start; i += 4) {
    const std::uint32_t v =
        kShifted[0][s[i]] | kShifted[1][s[i + 1]] | kShifted[2][s[i + 2]] | kShifted[3][s[i + 3]];
    if (v & kBad) {
      for (std::size_t k = 0; k < 4; ++k)
        if (kTable[s[i + k]] == kInvalid) return invalid_symbol(s[i + k], i + k);
    }
    o[0] = std::uint8_t(v >> 16);
    o[1] = std::uint8_t(v >> 8);
    o[2] = std::uint8_t(v);
    o += 3;
  }

  // The last group: 1 to 4 bytes of symbols, then padding.
  std::size_t symbols = 0, pads = 0, first_pad = 0;
  std::uint32_t v = 0;
  std::size_t last_symbol_offset = 0;
  for (std::size_t i = last_start; i < n; ++i) {
    unsigned char ch = s[i];
    if (ch == '=') {
      if (pads == 0) first_pad = i;
      if ((i - last_start) < 2) return invalid_symbol('=', pads ? first_pad : i);
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_symbol('=', first_pad);
    std::uint8_t d = kTable[ch];
    if (d == kInvalid) return invalid_symbol(ch, i);
    v = (v << 6) | d;
    last_symbol_offset = i;
    ++symbols;
  }
  if (symbols == 1) return Error(fmt::format("Invalid input length: {}", n));
  if (symbols + pads != 4) return Error("Invalid padding");
  std::size_t bytes = symbols * 6 / 8;
  std::uint32_t unused_bits = symbols * 6 - bytes * 8;
  if (unused_bits && (v & ((1u << unused_bits) - 1)) != 0)
    return Error(fmt::format("Invalid last symbol {}, offset {}.", s[last_symbol_offset],
                             last_symbol_offset));
  v >>= unused_bits;
  for (std::size_t k = 0; k < bytes; ++k) o[k] = std::uint8_t(v >> (8 * (bytes - 1 - k)));
  out.resize(static_cast<std::size_t>(o - out.data()) + bytes);
  return out;
}

}  // namespace velmora::fw::base64
