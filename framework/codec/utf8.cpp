/*
 * Checks UTF-8 one character at a time. lead classifies whatever begins a slice, and first_failure
 * skips ASCII bytes and whole characters until lead reports an invalid or cut-off sequence.
 * validate, is_valid and lossy are all built on that scan, and lossy restarts it after each
 * replacement.
 */
#include "framework/codec/utf8.hpp"

#include <cstdint>
#include <optional>

namespace velmora::fw::utf8 {
namespace {

struct Failure {
  // length is the longest valid prefix that lead counted, at least 1.
  std::size_t index;
  std::optional<std::size_t> length;  // none: incomplete at the end
};

// The first invalid sequence, if any, with the length of its maximal valid prefix.
std::optional<Failure> first_failure(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Lead l = lead(text.substr(i));
    if (l.kind == Lead::Incomplete) return Failure{i, std::nullopt};
    if (l.kind == Lead::Invalid) return Failure{i, l.length};
    i += l.length;
  }
  return std::nullopt;
}

}  // namespace

Lead lead(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // Reads the first byte unchecked, so `text` must not be empty; first_failure calls this only
  // while bytes remain.
  const std::uint8_t b = s[0];
  if (b < 0x80) return {Lead::Char, 1};
  std::size_t width;
  // The second byte's bounds are narrowed to exclude the standard's overlong forms (E0, F0),
  // surrogates (ED) and code points past U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    width = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    width = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and stray continuation bytes are one-byte invalid sequences.
    return {Lead::Invalid, 1};
  }
  for (std::size_t k = 1; k < width; ++k) {
    // Returns the count of bytes present: "E2 82" at the end is Incomplete with length 2.
    if (k >= text.size()) return {Lead::Incomplete, k};
    const std::uint8_t c = s[k];
    const bool ok = (k == 1) ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    // k is the valid prefix: "E2 41" gives Invalid 1, so the scan resumes at 0x41 and keeps it as
    // "A".
    if (!ok) return {Lead::Invalid, k};
  }
  return {Lead::Char, width};
}

Status validate(std::string_view bytes) {
  auto f = first_failure(bytes, 0);
  if (!f) return {};
  if (!f->length)
    return Error(fmt::format("incomplete utf-8 byte sequence from index {}", f->index));
  return Error(fmt::format("invalid utf-8 sequence of {} bytes from index {}", *f->length, f->index));
}

bool is_valid(std::string_view bytes) { return !first_failure(bytes, 0).has_value(); }

std::string lossy(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto f = first_failure(bytes, pos);
    if (!f) {
      out.append(bytes.substr(pos));
      break;
    }
    out.append(bytes.substr(pos, f->index - pos));
    out += "\xEF\xBF\xBD";
    // An invalid sequence advances by its prefix length; an incomplete one consumes the rest, so
    // "a E2 82" becomes "a" and a single U+FFFD.
    pos = f->index + (f->length ? *f->length : bytes.size() - f->index);
  }
  return out;
}

}  // namespace velmora::fw::utf8
