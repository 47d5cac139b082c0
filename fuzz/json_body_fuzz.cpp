// The arguments of an IPC call read from its body: the result is always the
// full parser's (the same value, or a refusal of the same bodies), except that
// a body whose parse opens more than the bound's arrays and objects before
// any syntax error is refused as too deep; and an answer string is written as
// the serializer writes it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "framework/ipc/json_body.hpp"
#include "fuzz/json_model.hpp"
#include "fuzz/support.hpp"

using namespace velmora;
using velmora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::text({data, size}));

  auto got = fw::parse_json_body(body);
  auto [want, deepest] = fuzz::model_parse(body);
  if (deepest > fw::kJsonMaxDepth) {
    require(got.too_deep && !got.value, "a body deeper than the bound is refused as too deep",
            std::to_string(deepest));
  } else {
    require(!got.too_deep, "a body within the bound is not refused as too deep");
    require(got.value.has_value() == !want.is_discarded(),
            "a body is refused exactly when the parser refuses it");
    if (got.value) require(*got.value == want, "a body reads as the parser reads it", want.dump());
  }

  // The body's bytes as an answer string, and every string member read.
  const auto replace = nlohmann::json::error_handler_t::replace;
  nlohmann::json answer = body;
  require(fw::json_text(answer) == answer.dump(-1, ' ', false, replace),
          "an answer string is written as the serializer writes it");
  if (got.value && got.value->is_object())
    for (const auto& [key, value] : got.value->items())
      require(fw::json_text(value) == value.dump(-1, ' ', false, replace),
              "an argument value is written as the serializer writes it", key);
  return 0;
}
