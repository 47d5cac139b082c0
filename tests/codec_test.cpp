/*
 * Tests the codec helpers with tables and exhaustive sweeps: Base64 encoding and strict decoding,
 * binary16 half-float conversion in scalar and array form, SHA-256 hex digests, UTF-8 validation
 * and lossy repair, debug quoting, and reading unsigned numbers from JSON. Each table pairs an
 * input with the exact output or error message, so error wording is pinned down as firmly as the
 * values. Result objects are checked with ok() before the value or error() is read. The tests
 * share no state; the bytes helper only turns text into a byte vector for comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "framework/codec/base64.hpp"
#include "framework/codec/debug.hpp"
#include "framework/codec/half.hpp"
#include "framework/codec/json_errors.hpp"
#include "framework/codec/sha256.hpp"
#include "framework/codec/utf8.hpp"

using namespace velmora::fw;

namespace {
// Copies each char of the view into a byte, so expected decoder output can be written as text.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Base64, EncodesWithPadding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  // Every case runs both ways: the encoder must give the padded text, and decoding that text must
  // give back the original bytes.
  for (auto& c : cases) {
    EXPECT_EQ(base64::encode(std::string_view(c.in)), c.out);
    auto d = base64::decode(c.out);
    ASSERT_TRUE(d.ok()) << c.out << ": " << d.error().message();
    EXPECT_EQ(*d, bytes(c.in));
  }
}

// Lengths 0 to 299 cover all three remainders of length modulo 3, and the fixed seed keeps the
// random bytes the same on every run.
TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 300; ++n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = std::uint8_t(rng());
    auto text = base64::encode(v);
    auto back = base64::decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, v);
  }
}

// Symbols are reported as byte values, so 10 is a newline, 32 a space, 45 a hyphen and 61 an
// equals sign. Padding anywhere but the end, whitespace and URL-safe letters are all refused.
// Unpadded input such as "Zg" is refused as well, so padding is required. In "Zh==", 'h' is 33,
// binary 100001; only its top two bits belong to the single output byte, and the leftover 0001 is
// not zero, so the text is not canonical, whereas 'g' (100000) leaves zeros. Rows with two faults
// fix which fault gets named.
TEST(Base64, RefusesAnythingButCanonicalText) {
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9vYg==\n", "Invalid symbol 10, offset 8."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Zm9v-m9v", "Invalid symbol 45, offset 4."},
      {"Zm9v Zm9v!", "Invalid symbol 32, offset 4."},
      {"AQ-_", "Invalid symbol 45, offset 2."},
      {"Zm9v\n\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v\n", "Invalid symbol 32, offset 2."},
      {"Zm 9\n", "Invalid symbol 10, offset 4."},
      {"Zg==\n", "Invalid symbol 10, offset 4."},
      {"=", "Invalid symbol 61, offset 0."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (auto& c : cases) {
    auto d = base64::decode(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().message(), c.error) << c.in;
  }
}

// Walks all 65536 bit patterns. A NaN may not keep its payload through float, so for NaN only
// NaN-ness and the sign bit must survive; every other pattern must come back bit for bit,
// including both zeros and every subnormal.
TEST(Half, EveryBinary16ValueRoundTrips) {
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    float f = half::to_float(std::uint16_t(h));
    std::uint16_t back = half::from_float(f);
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(half::to_float(back))) << h;
      EXPECT_EQ(back & 0x8000, h & 0x8000);
    } else {
      EXPECT_EQ(back, h) << std::hex << h;
    }
  }
}

TEST(Half, RoundsToNearestTiesToEven) {
  struct Case {
    float in;
    std::uint16_t out;
  } cases[] = {
      {1.0f, 0x3C00},
      {1.0f + 1.0f / 2048, 0x3C00},                 // halfway, down to even
      {1.0f + 3.0f / 2048, 0x3C02},                 // halfway, up to even
      {1.0f + 1.0f / 2048 + 1.0f / 65536, 0x3C01},  // above halfway
      {65504.0f, 0x7BFF},
      {65519.99f, 0x7BFF},
      {65520.0f, 0x7C00},  // overflow to infinity
      {1e10f, 0x7C00},
      {-1e10f, 0xFC00},
      {INFINITY, 0x7C00},
      {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},  // halfway to zero: even
      {std::ldexp(3.0f, -25), 0x0002},  // halfway between 1 and 2 subnormals: even
      {std::ldexp(1.0f, -14), 0x0400},
      {-0.0f, 0x8000},
      {10.0f, 0x4900},
  };
  // Worked example: 10.0 is 1.25 × 2^3, so the exponent field is 3 + 15 = 18 (10010) and the
  // mantissa is 0.25 × 1024 = 256, giving 0x4900. 65520 lies exactly halfway between 65504 and the
  // next step, 65536, which cannot be represented; the tie goes to the even side, and that is
  // infinity.
  for (auto& c : cases) EXPECT_EQ(half::from_float(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(half::to_float(half::from_float(NAN))));
}

TEST(Half, ArrayPathsAgreeWithScalar) {
  // Random bit patterns give NaNs, infinities, subnormals and out-of-range values in one batch.
  // The odd length leaves a remainder for any code that works in groups.
  std::mt19937 rng(3);
  std::vector<float> f(1003);
  for (auto& v : f) {
    std::uint32_t bits = rng();
    std::memcpy(&v, &bits, 4);
  }
  // Forces at least one NaN into the batch. NaN is checked only for NaN-ness, because its payload
  // can differ from the scalar result.
  f[0] = NAN;
  std::vector<std::uint16_t> h(f.size());
  half::from_floats(f, h);
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (std::isnan(f[i]))
      EXPECT_TRUE(std::isnan(half::to_float(h[i])));
    else
      EXPECT_EQ(h[i], half::from_float(f[i])) << f[i];
  }
  std::vector<std::uint16_t> all(65536);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = std::uint16_t(i);
  std::vector<float> wide(all.size());
  half::to_floats(all, wide);
  for (std::size_t i = 0; i < all.size(); ++i) {
    float s = half::to_float(all[i]);
    // Compares bits with memcmp rather than float equality, so NaN payloads and the sign of zero
    // must match between the array path and the scalar path.
    EXPECT_EQ(std::memcmp(&s, &wide[i], 4), 0) << i;
  }
}

TEST(Sha256, HexDigest) {
  EXPECT_EQ(sha256_hex(bytes("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The byte count in a message is how far the sequence got before it broke: "\xE2\x82(" has a valid
// lead and one valid continuation, so 2 bytes are reported. An encoded surrogate (ED A0 80) and an
// overlong encoding (C0 80) fail at their first byte. Input that simply ends in the middle of a
// sequence gets the separate "incomplete" message.
TEST(Utf8, ReportsTheFirstInvalidSequence) {
  struct Case {
    std::string in;
    std::string error;  // empty: valid
  } cases[] = {
      {"plain", ""},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", ""},
      {"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC3(", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"abc\xE2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (auto& c : cases) {
    auto st = utf8::validate(c.in);
    if (c.error.empty())
      EXPECT_TRUE(st.ok()) << c.in;
    else {
      ASSERT_FALSE(st.ok()) << c.in;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // lossy puts U+FFFD, encoded as EF BF BD, where the invalid byte was, and keeps the valid bytes
  // around it.
  EXPECT_EQ(utf8::lossy("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Debug, QuotesAndEscapes) {
  EXPECT_EQ(debug_quote(""), "\"\"");
  EXPECT_EQ(debug_quote("a/b c"), "\"a/b c\"");
  EXPECT_EQ(debug_quote("q\"\\\n\t\x01"), "\"q\\\"\\\\\\n\\t\\u{1}\"");
  EXPECT_EQ(debug_quote("\xC3\xA9"), "\"\xC3\xA9\"");
  EXPECT_EQ(debug_list(std::vector<long>{8, 2, 5}), "[8, 2, 5]");
  EXPECT_EQ(debug_list(std::vector<long>{}), "[]");
}

TEST(JsonErrors, NamesWhatTheValueIs) {
  using nlohmann::json;
  // Values of the wrong JSON kind produce "invalid type", while integers outside 0..max produce
  // "invalid value". Floats keep a decimal point in the text, so 2.0 is not printed as 2, and
  // strings are quoted through the same escaping as debug_quote.
  const std::vector<std::pair<json, std::string>> cases = {
      {json(nullptr), "invalid type: null, expected u8"},
      {json(true), "invalid type: boolean `true`, expected u8"},
      {json(1.5), "invalid type: floating point `1.5`, expected u8"},
      {json(2.0), "invalid type: floating point `2.0`, expected u8"},
      {json("a\"\x01"), "invalid type: string \"a\\\"\\u{1}\", expected u8"},
      {json::array({1}), "invalid type: sequence, expected u8"},
      {json::object(), "invalid type: map, expected u8"},
      {json(-1), "invalid value: integer `-1`, expected u8"},
      {json(256), "invalid value: integer `256`, expected u8"},
  };
  for (const auto& [value, text] : cases) {
    auto n = json_unsigned(value, 255, "u8");
    ASSERT_FALSE(n.ok()) << value;
    EXPECT_EQ(n.error().message(), text);
  }
  EXPECT_EQ(json_unsigned(json(255), 255, "u8").value(), 255u);
  EXPECT_EQ(json_unsigned(json(0), 255, "u8").value(), 0u);
  // The bound is inclusive all the way to UINT64_MAX, so the top value itself must not overflow
  // the check.
  EXPECT_EQ(json_unsigned(json(UINT64_MAX), UINT64_MAX, "u64").value(), UINT64_MAX);
  EXPECT_EQ(json_type_error(json(7), "a string"), "invalid type: integer `7`, expected a string");
}
