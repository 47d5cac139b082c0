// The JSON text of IPC calls: arguments read from a body and answers written
// for the page, each compared with nlohmann's own parser and serializer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include "framework/ipc/args.hpp"

#include "framework/ipc/json_body.hpp"

namespace velmora {
namespace {

using nlohmann::json;

// Parses with exceptions off: nlohmann returns a discarded value on any error, which maps to
// nullopt.
std::optional<json> reference_parse(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string reference_text(const json& value) {
  // The dump is compact (indent -1) and keeps non-ASCII bytes unescaped. Invalid UTF-8 is replaced
  // with U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Bytes outside printable ASCII become \xNN. The result is cut to 120 characters so failures on
// the 174,000-character bodies stay readable.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f)
      out += char(c);
    else
      out += fmt::format("\\x{:02x}", c);
  }
  return out.size() > 120 ? out.substr(0, 120) + "..." : out;
}

// No body given here may be reported too deep. Success must agree with the reference, and values
// are compared only when both parsed. The ASSERT returns from this helper only, so the caller's
// loop goes on to the next body.
void expect_same_parse(const std::string& body) {
  auto got = fw::parse_json_body(body);
  auto want = reference_parse(body);
  EXPECT_FALSE(got.too_deep) << printable(body);
  ASSERT_EQ(got.value.has_value(), want.has_value()) << printable(body);
  if (want) {
    EXPECT_EQ(*got.value, *want) << printable(body);
  }
}

// A deterministic string over the 64 base64 characters. Index i picks (i*7 + i/13) % 64: i = 0
// gives 'A', i = 1 gives 'H', i = 13 gives 92 % 64 = 28, 'c'. It never contains a quote or
// backslash, so only inserted bytes call for escapes.
std::string base64_like(std::size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    s += alphabet[(i * 7 + i / 13) % 64];
  }
  return s;
}

// Every body, valid or not, must give the same result as the reference parser.
TEST(JsonBody, BodiesParseAsTheFullParserParsesThem) {
  const std::vector<std::string> bodies = {
      // objects of plain strings, with and without white space
      "{}",
      " {\t}\r\n",
      "{\"a\":\"b\"}",
      "{\"request\":\"AAAA+/==\"}",
      "\t{\n\"a\" : \"b\" ,\r\"c\":\"\"}\n",
      "{\"\":\"\"}",
      "{\"host\":\"127.0.0.1\",\"onEvent\":\"__CHANNEL__:3\"}",
      // a repeated key
      "{\"a\":\"1\",\"a\":\"2\"}",
      "{\"a\":\"1\",\"b\":\"x\",\"a\":\"\"}",
      // escapes
      "{\"a\":\"x\\ny\"}",
      "{\"a\":\"\\u00e9\"}",
      "{\"a\\\"\":\"b\"}",
      "{\"a\":\"\\ud83d\\ude00\"}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\\/\"}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\\"}",
      // raw characters
      "{\"a\":\"x\ny\"}",
      "{\"a\":\"x\ty\"}",
      "{\"a\":\"x\x7fy\"}",
      std::string("{\"a\":\"\0\"}", 8),
      "{\"a\":\"\x1f\"}",
      // UTF-8, valid and not
      "{\"\xc3\xa9\":\"\xc3\xbc\"}",
      "{\"a\":\"\xf0\x9f\x98\x80\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xc0\xaf\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":\"\xe2\x82\"}",
      "{\"a\":\"\xf4\x90\x80\x80\"}",
      "{\"\xc3\":\"b\"}",
      // members that are not strings
      "{\"a\":1}",
      "{\"a\":true}",
      "{\"a\":null}",
      "{\"a\":{\"b\":\"c\"}}",
      "{\"a\":[\"b\"]}",
      "{\"host\":\"127.0.0.1\",\"port\":7000,\"onEvent\":\"__CHANNEL__:1\"}",
      "{\"a\":\"b\",\"c\":-1.5e3}",
      // other values
      "\"s\"",
      "[]",
      "1",
      "null",
      "",
      "   ",
      // malformed
      "{\"a\":\"b\"",
      "{\"a\":\"b\",}",
      "{\"a\" \"b\"}",
      "{\"a\":\"b\"}x",
      "{\"a\":\"b\"}}",
      "{,}",
      "{\"a\":\"b\" \"c\":\"d\"}",
      "{\"a\":\"unterminated}",
      "{'a':'b'}",
      "{\"a\":}",
      "{:\"b\"}",
      "{\"a\"}",
      "{",
      "}",
      "{\"a\":\"b\"}\x0b",
      "{\"a\":\"b\"\xc2\xa0}",
      // a byte order mark
      "\xef\xbb\xbf{\"a\":\"b\"}",
      // large
      "{\"request\":\"" + base64_like(174'000) + "\"}",
      "{\"request\":\"" + base64_like(174'000) + "\",\"n\":1}",
      "{\"request\":\"" + base64_like(70'000) + "\\n" + base64_like(70'000) + "\"}",
  };
  // Bodies past the full parser's own nesting limits are not in this list; nesting is covered
  // separately below.
  for (const auto& body : bodies) expect_same_parse(body);
}

TEST(JsonBody, EverySpecialByteAtEveryPlaceOfAShortString) {
  // The scan reads 8 bytes at a time: each special byte at each place of
  // strings around that width, in keys and in values.
  const std::vector<std::string> specials = {"\"",   "\\",       "\n",   "\x01",
                                             "\x1f", " ",        "\x7f", "\xc3\xa9",
                                             "\xff", "\xe2\x82", "\\n",  "\\u0041"};
  // `at` runs up to `len` inclusive, so each special is also appended at the end. That makes 231
  // places × 12 specials × 2 positions = 5544 parses.
  for (std::size_t len = 0; len <= 20; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (const auto& special : specials) {
        std::string text = base64_like(len);
        // base64_like(len) is regenerated each time so each string has exactly one inserted
        // special.
        text.insert(at, special);
        expect_same_parse("{\"k\":\"" + text + "\"}");
        expect_same_parse("{\"" + text + "\":\"v\"}");
      }
    }
  }
}

TEST(JsonBody, AnswersWriteAsTheSerializerWritesThem) {
  std::vector<json> values = {"",
                              "plain",
                              "AAAA+/==",
                              "a\"b",
                              "a\\b",
                              "line\nfeed",
                              "\x01",
                              "\x1f",
                              "\x7f",
                              "del\x7f",
                              "\xc3\xa9",
                              "\xff",
                              "caf\xc3\xa9\"",
                              "tab\there",
                              base64_like(24'000),
                              base64_like(24'000) + "\n",
                              nullptr,
                              5,
                              true,
                              json::object({{"a", "b"}}),
                              json::array({"x", 1})};
  // Here `at` stays below `len` and one character is replaced, so lengths 1 to 20 give strings of
  // the same length and len 0 adds nothing.
  for (std::size_t len = 0; len <= 20; ++len)
    for (std::size_t at = 0; at < len; ++at)
      for (const char* special : {"\"", "\\", "\n", "\x7f", "\xc3\xa9", "\xff"}) {
        std::string s = base64_like(len);
        s.replace(at, 1, special);
        values.push_back(s);
      }
  // json_text must match the reference byte for byte, including the replacement of invalid UTF-8
  // such as "\xff".
  for (const auto& v : values)
    EXPECT_EQ(fw::json_text(v), reference_text(v)) << printable(v.dump());
}

// `depth` copies of `open`, then `inner`, then `depth` copies of `close`: nested(2, "[", "1") is
// "[[1]]".
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view inner = "",
                   std::string_view close = "]") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonBody, NestingBeyondTheBoundIsRefusedAndWithinItReadsAsTheParserReadsIt) {
  // The static_assert pins the arithmetic of the rows below to 512.
  constexpr std::size_t bound = fw::kJsonMaxDepth;
  static_assert(bound == 512);
  enum Want { Same, TooDeep };
  struct Row {
    std::string name;
    std::string body;
    Want want;
  };
  const std::string member = "{\"a\":";
  // Each array or object opened counts one level. "mixed at" has 256 pairs of "[" and "{\"a\":",
  // which is 512 levels; the inner "[]" of "mixed over" makes 513. In an emit the outer object is
  // one level, so nested(bound - 1) as payload gives 512.
  const std::vector<Row> rows = {
      {"arrays just under", nested(bound - 1, "[", "1"), Same},
      {"arrays at", nested(bound, "[", "1"), Same},
      {"arrays just over", nested(bound + 1, "[", "1"), TooDeep},
      {"empty arrays at", nested(bound), Same},
      {"empty arrays over", nested(bound + 1), TooDeep},
      {"objects at", nested(bound, member, "null", "}"), Same},
      {"objects over", nested(bound + 1, member, "null", "}"), TooDeep},
      {"mixed at", nested(bound / 2, "[" + member, "null", "}]"), Same},
      {"mixed over", nested(bound / 2, "[" + member, "[]", "}]"), TooDeep},
      {"the arguments of an emit", "{\"event\":\"e\",\"payload\":" + nested(bound - 1) + "}", Same},
      {"a payload one level over", "{\"event\":\"e\",\"payload\":" + nested(bound) + "}", TooDeep},
      {"200,000 levels", nested(200'000), TooDeep},
      {"200,000 unclosed levels", std::string(200'000, '['), TooDeep},
      // Brackets inside strings open nothing, escaped quotes or not.
      {"brackets in a string", "[\"" + std::string(2000, '[') + "\"]", Same},
      {"brackets after an escaped quote", "[\"\\\"" + std::string(2000, '[') + "\\\"\"]", Same},
      {"brackets in a key", "{\"" + std::string(2000, '{') + "\":1}", Same},
      {"brackets after an escaped backslash", "[\"\\\\\"," + nested(bound) + "]", TooDeep},
      {"brackets after an escaped backslash, at the bound", "[\"\\\\\"," + nested(bound - 1) + "]",
       Same},
      // Whichever comes first: a syntax error, or the level past the bound.
      {"a syntax error first", "]" + nested(bound + 1), Same},
      {"a syntax error at the bound", nested(bound, "[", "", "]") + "]", Same},
      {"the bound first, then a syntax error", nested(bound + 1, "[", "x"), TooDeep},
      {"a broken string first", "[\"\x01\"," + nested(bound + 1), Same},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = fw::parse_json_body(row.body);
    // A too-deep body must carry no value. The other rows go through expect_same_parse, which also
    // requires too_deep to be false.
    if (row.want == TooDeep) {
      EXPECT_TRUE(got.too_deep);
      EXPECT_FALSE(got.value);
    } else {
      expect_same_parse(row.body);
    }
  }

  // A value at the bound takes every walk its road takes: copy, comparison,
  // conversion, writing, and the arguments answer.
  auto deep = fw::parse_json_body("{\"payload\":" + nested(bound - 1, "[", "\"x\"") + "}");
  ASSERT_TRUE(deep.value);
  json copy = *deep.value;
  EXPECT_EQ(copy, *deep.value);
  // Conversion to ordered_json walks the whole value. With a single key its text equals the plain
  // text.
  nlohmann::ordered_json ordered = copy;
  EXPECT_EQ(fw::json_text(copy), ordered.dump());
  // The text is "{\"payload\":" (11) + 511 "[" + "\"x\"" (3) + 511 "]" + "}" (1), so 2 × 511 + 15
  // = 1037 bytes.
  EXPECT_EQ(fw::json_text(copy).size(), 2 * (bound - 1) + 15);
}

TEST(JsonBody, TakingAStringArgumentLeavesItEmptyAndFailsAsReadingIt) {
  fw::InvokeRequest request;
  request.command = "native_inference_request";
  request.args = {{"request", "QUJD"}, {"n", 3}};
  // Taking hands back the string and leaves an empty string under the key, not a removed key.
  auto taken = fw::take_arg_string(request, "request");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, "QUJD");
  EXPECT_EQ(request.args["request"], "");

  // "n" holds a number and "missing" is absent. In both cases taking fails with the same message
  // as reading.
  for (const char* key : {"n", "missing"}) {
    auto read = fw::arg_string(request, key);
    auto took = fw::take_arg_string(request, key);
    ASSERT_FALSE(read);
    ASSERT_FALSE(took);
    EXPECT_EQ(took.error().message(), read.error().message());
  }
  // With bytes in `raw`, taking fails and its message must equal that of reading.
  request.raw = std::vector<std::uint8_t>{1, 2};
  auto read = fw::arg_string(request, "request");
  auto took = fw::take_arg_string(request, "request");
  ASSERT_FALSE(took);
  EXPECT_EQ(took.error().message(), read.error().message());
}

}  // namespace
}  // namespace velmora
