// The recent-sessions reader: any file contents are loaded as a reading of
// the file format says (a model reader over a tree that keeps repeated keys),
// and the loaded list, saved and read again, gives the same list, written
// compactly with the members in their fixed order.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "framework/codec/json_read.hpp"
#include "framework/runtime/file.hpp"
#include "fuzz/support.hpp"
#include "src/native_inference.hpp"

using namespace velmora;
using nlohmann::json;
using velmora::fuzz::require;

namespace {

// A JSON value with the members of objects in order, repeats kept.
struct Node {
  enum Kind { kScalar, kUnsigned, kString, kArray, kObject } kind = kScalar;
  std::uint64_t number = 0;
  std::string text;
  std::vector<Node> items;        // elements, or member values
  std::vector<std::string> keys;  // member names of an object, one per item

  static Node unsigned_number(std::uint64_t v) {
    Node n;
    n.kind = kUnsigned;
    n.number = v;
    return n;
  }
  static Node string_value(std::string v) {
    Node n;
    n.kind = kString;
    n.text = std::move(v);
    return n;
  }
};

class TreeBuilder final : public nlohmann::json_sax<json> {
 public:
  Node root;

  bool null() override { return add(Node{}); }
  bool boolean(bool) override { return add(Node{}); }
  bool number_integer(number_integer_t v) override {
    // Only a non-negative integer can be a shape field.
    return add(v >= 0 ? Node::unsigned_number(std::uint64_t(v)) : Node{});
  }
  bool number_unsigned(number_unsigned_t v) override { return add(Node::unsigned_number(v)); }
  bool number_float(number_float_t, const string_t&) override { return add(Node{}); }
  bool string(string_t& v) override { return add(Node::string_value(v)); }
  bool binary(binary_t&) override { return add(Node{}); }
  bool start_object(std::size_t) override { return open(Node::kObject); }
  bool key(string_t& v) override {
    key_ = v;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  Node* add(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node& top = *stack_.back();
    if (top.kind == Node::kObject) top.keys.push_back(key_);
    top.items.push_back(std::move(n));
    return &top.items.back();
  }
  // A file nested deeper than the bound is unreadable: the parse stops there.
  bool open(Node::Kind kind) {
    Node n;
    n.kind = kind;
    stack_.push_back(add(std::move(n)));
    return stack_.size() <= fw::kJsonMaxDepth;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Pointers stay valid: a container only grows while it is the innermost open one.
  std::vector<Node*> stack_;
  std::string key_;
};

// The one member named `key`; nothing when it is missing or repeated.
const Node* only(const Node& object, std::string_view key) {
  const Node* found = nullptr;
  for (std::size_t i = 0; i < object.keys.size(); ++i) {
    if (object.keys[i] != key) continue;
    if (found) return nullptr;
    found = &object.items[i];
  }
  return found;
}

std::optional<NetShape> model_shape(const Node& n) {
  const Node *batch = nullptr, *board = nullptr;
  if (n.kind == Node::kArray && n.items.size() == 2) {
    batch = &n.items[0];
    board = &n.items[1];
  } else if (n.kind == Node::kObject) {
    batch = only(n, "batch");
    board = only(n, "board_size");
  }
  if (!batch || !board || batch->kind != Node::kUnsigned || board->kind != Node::kUnsigned)
    return std::nullopt;
  return NetShape{batch->number, board->number};
}

std::optional<std::vector<RecentSession>> model_read(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    return std::nullopt;  // a byte order mark is not JSON whitespace
  TreeBuilder tree;
  if (!json::sax_parse(bytes.begin(), bytes.end(), &tree)) return std::nullopt;
  if (tree.root.kind != Node::kArray) return std::nullopt;
  std::vector<RecentSession> out;
  for (const Node& element : tree.root.items) {
    const Node *name = nullptr, *shape = nullptr;
    if (element.kind == Node::kObject) {
      name = only(element, "name");
      shape = only(element, "shape");
    } else if (element.kind == Node::kArray && element.items.size() == 2) {
      name = &element.items[0];
      shape = &element.items[1];
    }
    if (!name || !shape || name->kind != Node::kString) return std::nullopt;
    auto parsed = model_shape(*shape);
    if (!parsed) return std::nullopt;
    out.push_back(RecentSession{name->text, *parsed});
  }
  return out;
}

std::string model_text(const std::vector<RecentSession>& entries) {
  std::string out = "[";
  for (const auto& e : entries) {
    if (out.size() > 1) out += ",";
    out += fmt::format(R"({{"name":{},"shape":{{"batch":{},"board_size":{}}}}})",
                       json(e.name).dump(), e.shape.batch, e.shape.board_size);
  }
  return out + "]";
}

std::string show(const std::vector<RecentSession>& entries) {
  return entries.empty() ? "(empty)" : model_text(entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::scratch_dir() / "recent-sessions.json";
  require(fw::file::write(path, std::span(data, size)).ok(), "the file is written");

  // A file past the bound is not read: its list is empty.
  const auto expected = size > velmora::native_inference::kMaxRecentFile
                            ? std::vector<RecentSession>{}
                            : model_read({data, size}).value_or(std::vector<RecentSession>{});
  RecentSessions list = RecentSessions::load(path);
  require(list.path == path, "the list keeps its path");
  require(list.entries == expected, "the file is read as its format says",
          fmt::format("read {}, expected {}", show(list.entries), show(expected)));

  // Written and read again, the list is the same.
  list.save();
  auto saved = fw::file::read_text(path);
  require(saved.ok(), "the saved file reads back");
  require(*saved == model_text(list.entries), "the list is written compactly in its fixed form",
          *saved);
  require(RecentSessions::load(path).entries == list.entries, "a saved list reads back the same");
  return 0;
}
