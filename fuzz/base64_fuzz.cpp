// The strict Base64 decoder: the decoding of an encoding gives the bytes back,
// a text that decodes is exactly the encoding of what it decodes to, and every
// refusal is one of the decoder's four texts, naming a byte that is really at
// the offset it gives and no later than the first byte outside the alphabet.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/codec/base64.hpp"
#include "fuzz/support.hpp"

using namespace velmora;
using velmora::fuzz::require;

namespace {

bool in_alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Reads a decimal number at the front of `s`.
std::optional<std::uint64_t> number(std::string_view& s) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 19) v = v * 10 + (s[i++] - '0');
  if (i == 0 || (i > 1 && s[0] == '0')) return std::nullopt;
  s.remove_prefix(i);
  return v;
}

bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// "{prefix}{byte}, offset {offset}." with nothing after it.
std::optional<std::pair<std::uint64_t, std::uint64_t>> symbol_text(std::string_view s,
                                                                   std::string_view prefix) {
  if (!take(s, prefix)) return std::nullopt;
  auto byte = number(s);
  if (!byte || !take(s, ", offset ")) return std::nullopt;
  auto offset = number(s);
  if (!offset || s != ".") return std::nullopt;
  return std::pair{*byte, *offset};
}

void check_refusal(std::string_view in, const std::string& message) {
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::size_t first_foreign = n;  // first byte that is neither a symbol nor padding
  for (std::size_t i = 0; i < n; ++i)
    if (!in_alphabet(at(i)) && at(i) != '=') {
      first_foreign = i;
      break;
    }
  // A text of 4k + 1 bytes whose last byte is outside the alphabet names that byte.
  const bool trailing_case = n % 4 == 1 && !in_alphabet(at(n - 1));

  if (auto sym = symbol_text(message, "Invalid symbol ")) {
    auto [byte, offset] = *sym;
    require(offset < n && at(offset) == byte, "the named symbol is at the named offset", message);
    require(!in_alphabet(at(offset)), "a refused symbol is outside the alphabet", message);
    require(offset <= first_foreign || (trailing_case && offset == n - 1),
            "the first offending byte is named", message);
    return;
  }
  if (auto last = symbol_text(message, "Invalid last symbol ")) {
    auto [byte, offset] = *last;
    require(offset < n && at(offset) == byte && in_alphabet(at(offset)),
            "the named last symbol is an alphabet symbol at the named offset", message);
    require(first_foreign == n, "no foreign byte before a last-symbol refusal", message);
    return;
  }
  if (message.starts_with("Invalid input length: ")) {
    require(message == "Invalid input length: " + std::to_string(n), "the length is the text's",
            message);
    require(n % 4 == 1 && first_foreign == n, "only a 4k + 1 symbol text has a bad length",
            message);
    return;
  }
  require(message == "Invalid padding", "the refusal is one of the four texts", message);
  require(first_foreign == n, "no foreign byte before a padding refusal", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text({data, size});

  // Encoding, then decoding, is the identity.
  const std::string encoded = fw::base64::encode(in);
  require(encoded.size() == (size + 2) / 3 * 4, "the encoding has 4 symbols per 3 bytes");
  auto back = fw::base64::decode(encoded);
  require(back.ok(), "an encoding decodes", back.ok() ? "" : back.error().message());
  require(fuzz::text(*back) == in, "decoding an encoding gives the bytes back");

  // Decoding accepts only what the encoder writes.
  auto decoded = fw::base64::decode(in);
  if (decoded) {
    require(fw::base64::encode(*decoded) == in, "a decoded text is the encoding of its bytes");
  } else {
    require(size > 0, "the empty text decodes");
    check_refusal(in, decoded.error().message());
  }
  return 0;
}
