#include "framework/codec/json_read.hpp"

#include <string>

namespace velmora::fw {

using nlohmann::json;

namespace {

// Hands every event on to the parser that builds the value, and stops the
// parse at the first array or object past `max` levels.
template <class Inner>
class DepthBound {
 public:
  DepthBound(Inner& inner, std::size_t max) : inner_(inner), max_(max) {}

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return inner_.number_float(v, s);
  }
  bool string(json::string_t& v) { return inner_.string(v); }
  bool binary(json::binary_t& v) { return inner_.binary(v); }
  bool key(json::string_t& v) { return inner_.key(v); }
  bool start_object(std::size_t n) { return open() && inner_.start_object(n); }
  bool start_array(std::size_t n) { return open() && inner_.start_array(n); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return inner_.parse_error(at, token, e);
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool open() {
    if (++depth_ <= max_) return true;
    too_deep_ = true;
    return false;
  }

  Inner& inner_;
  std::size_t max_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

// As nlohmann::json::parse without exceptions: the parse is strict, and a
// syntax error leaves the builder marked as errored.
template <class Builder>
JsonRead run(std::string_view text, Builder& builder, json& value, std::size_t max_depth) {
  DepthBound<Builder> bound(builder, max_depth);
  json::sax_parse(text, &bound);
  JsonRead out;
  if (bound.too_deep()) {
    out.too_deep = true;
  } else if (!builder.is_errored()) {
    out.value = std::move(value);
  }
  return out;
}

}  // namespace

JsonRead read_json(std::string_view text, std::size_t max_depth) {
  json value;
  nlohmann::detail::json_sax_dom_parser<json> builder(value, false);
  return run(text, builder, value, max_depth);
}

JsonRead read_json(std::string_view text, const json::parser_callback_t& callback,
                   std::size_t max_depth) {
  json value;
  nlohmann::detail::json_sax_dom_callback_parser<json> builder(value, callback, false);
  JsonRead out = run(text, builder, value, max_depth);
  // A top-level value the callback discarded reads as null, as with parse.
  if (out.value && out.value->is_discarded()) *out.value = nullptr;
  return out;
}

}  // namespace velmora::fw
