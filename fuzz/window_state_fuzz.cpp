// The window-state reader: an entry is kept exactly when each of its ten
// fields holds a value of its type (u32, i32 or bool) and then holds that
// value; every other entry is skipped, and a file nested deeper than the
// bound gives no entry. The table read, written and read again
// is the same, and writing it again gives the same text.
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "fmt/format.h"
#include "framework/codec/json_read.hpp"
#include "framework/plugins/window_state.hpp"
#include "fuzz/json_model.hpp"
#include "fuzz/support.hpp"

using namespace velmora;
using namespace velmora::fw::plugins::window_state;
using nlohmann::json;
using velmora::fuzz::require;

namespace {

// The value of an integer member when it lies in [lo, hi].
template <class T>
std::optional<T> model_int(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  if (it->is_number_unsigned()) {
    const std::uint64_t v = it->get_ref<const json::number_unsigned_t&>();
    if (v > std::uint64_t(hi)) return std::nullopt;
    return T(v);
  }
  if (it->is_number_integer()) {
    const std::int64_t v = it->get_ref<const json::number_integer_t&>();
    if (v < std::int64_t(lo) || (v >= 0 && std::uint64_t(v) > std::uint64_t(hi)))
      return std::nullopt;
    return T(v);
  }
  return std::nullopt;
}

std::optional<bool> model_bool(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::map<std::string, WindowState> model_decode(std::string_view text) {
  std::map<std::string, WindowState> out;
  // A file nested deeper than the bound is not read.
  auto [root, deepest] = fuzz::model_parse(text);
  if (deepest > fw::kJsonMaxDepth || root.is_discarded() || !root.is_object()) return out;
  for (const auto& [label, o] : root.items()) {
    if (!o.is_object()) continue;
    auto width = model_int<std::uint32_t>(o, "width");
    auto height = model_int<std::uint32_t>(o, "height");
    auto x = model_int<std::int32_t>(o, "x");
    auto y = model_int<std::int32_t>(o, "y");
    auto prev_x = model_int<std::int32_t>(o, "prev_x");
    auto prev_y = model_int<std::int32_t>(o, "prev_y");
    auto maximized = model_bool(o, "maximized");
    auto visible = model_bool(o, "visible");
    auto decorated = model_bool(o, "decorated");
    auto fullscreen = model_bool(o, "fullscreen");
    if (!width || !height || !x || !y || !prev_x || !prev_y || !maximized || !visible ||
        !decorated || !fullscreen)
      continue;
    out[label] = WindowState{*width,  *height,    *x,       *y,         *prev_x,
                             *prev_y, *maximized, *visible, *decorated, *fullscreen};
  }
  return out;
}

std::string show(const std::map<std::string, WindowState>& table) {
  return table.empty() ? "(empty)" : encode_file(table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text({data, size});
  const auto table = decode_file(text);
  const auto expected = model_decode(text);
  require(table == expected, "each entry is read with the values of its fields",
          fmt::format("read {}\nexpected {}", show(table), show(expected)));

  const std::string written = encode_file(table);
  const auto again = decode_file(written);
  require(again == table, "a written table reads back the same", written);
  require(encode_file(again) == written, "writing a table read back gives the same text");
  return 0;
}
