#include "framework/ipc/json_body.hpp"

#include <cstdint>
#include <cstring>

#include "framework/codec/utf8.hpp"

namespace velmora::fw {

using nlohmann::json;

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of `w` is zero, or below `n` (n at most 128).
constexpr std::uint64_t any_zero(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
constexpr std::uint64_t any_below(std::uint64_t w, std::uint8_t n) {
  return (w - kOnes * n) & ~w & kHighs;
}

// Whether any of the 8 bytes at `p` is a control character, '"' or '\\' (and,
// unless `high_ok`, a byte from 0x80 up).
bool any_special(const unsigned char* p, bool high_ok) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return any_below(w, 0x20) | any_zero(w ^ (kOnes * '"')) | any_zero(w ^ (kOnes * '\\')) |
         (high_ok ? 0 : (w & kHighs));
}

// The first byte from `i` on that is a control character, '"' or '\\', or
// s.size(). `ascii` is cleared when a byte from 0x80 up comes before it.
std::size_t find_special(std::string_view s, std::size_t i, bool& ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (;;) {
    while (i + 8 <= n && !any_special(p + i, !ascii)) i += 8;
    if (i >= n) return n;
    const unsigned char c = p[i];
    if (c < 0x20 || c == '"' || c == '\\') return i;
    if (c >= 0x80) ascii = false;
    ++i;
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The plain string whose opening quote is at `at`: its text, with `at` moved
// past the closing quote. None for a string with an escape, a control
// character or bytes that are not UTF-8, or without an end.
std::optional<std::string_view> plain_string(std::string_view s, std::size_t& at) {
  if (at >= s.size() || s[at] != '"') return std::nullopt;
  bool ascii = true;
  const std::size_t end = find_special(s, at + 1, ascii);
  if (end >= s.size() || s[end] != '"') return std::nullopt;
  std::string_view text = s.substr(at + 1, end - at - 1);
  if (!ascii && !utf8::is_valid(text)) return std::nullopt;
  at = end + 1;
  return text;
}

std::optional<json> plain_object(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto skip = [&] {
    while (i < n && is_space(s[i])) ++i;
  };
  skip();
  if (i >= n || s[i] != '{') return std::nullopt;
  ++i;
  skip();
  json object = json::object();
  if (i < n && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      auto key = plain_string(s, i);
      if (!key) return std::nullopt;
      skip();
      if (i >= n || s[i] != ':') return std::nullopt;
      ++i;
      skip();
      auto value = plain_string(s, i);
      if (!value) return std::nullopt;
      // A repeated key keeps its last value, as with the full parser.
      object[std::string(*key)] = std::string(*value);
      skip();
      if (i < n && s[i] == ',') {
        ++i;
        skip();
        continue;
      }
      if (i < n && s[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip();
  if (i != n) return std::nullopt;
  return object;
}

}  // namespace

JsonRead parse_json_body(std::string_view body) {
  if (auto object = plain_object(body)) return {std::move(object), false};
  return read_json(body);
}

std::string json_text(const json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    bool ascii = true;
    // ASCII without control characters, quotes or backslashes: the
    // serializer would copy every byte (0x7F included) as it is.
    if (find_special(s, 0, ascii) == s.size() && ascii) {
      std::string out;
      out.reserve(s.size() + 2);
      out += '"';
      out += s;
      out += '"';
      return out;
    }
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velmora::fw
