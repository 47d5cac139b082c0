#include "src/native_net.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "framework/codec/utf8.hpp"

namespace velmora::native_net {

namespace {

using fw::Error;
using fw::Result;

constexpr std::string_view kCapName = "velmora/softplus_cap";
constexpr std::string_view kMalformed = "malformed ONNX model";

std::string_view text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Bytes bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(std::uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(std::uint8_t(v));
}

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void append(std::vector<std::uint8_t>& out, Bytes b) { out.insert(out.end(), b.begin(), b.end()); }

// The payload of the first field numbered `number`, reading lazily; reader errors fail.
Result<std::optional<Bytes>> first_field(Bytes message, std::uint32_t number) {
  auto fs = fields(message);
  while (auto f = fs.next()) {
    if (!*f) return std::move(*f).error();
    if ((*f)->number == number) return std::optional<Bytes>((*f)->payload);
  }
  return std::optional<Bytes>();
}

// Calls `visit` with the payload of every field numbered `number`; a reader
// error quietly ends the walk. `visit` returns false to stop early.
template <class F>
void each_quiet(Bytes message, std::uint32_t number, F&& visit) {
  auto fs = fields(message);
  while (auto f = fs.next()) {
    if (!*f) return;
    if ((*f)->number == number && !visit((*f)->payload)) return;
  }
}

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The new graph as a list of pieces: unchanged fields are views into the
// input, rewritten ones index `owned`. Writing it out copies every byte once.
struct Pieces {
  static constexpr std::size_t kInput = std::size_t(-1);
  struct Piece {
    Bytes input;
    std::size_t owned = kInput;
  };
  std::vector<Piece> list;
  std::vector<std::vector<std::uint8_t>> owned;
  std::size_t size = 0;

  void add(Bytes b) {
    list.push_back({b});
    size += b.size();
  }
  void add(std::vector<std::uint8_t> b) {
    size += b.size();
    list.push_back({{}, owned.size()});
    owned.push_back(std::move(b));
  }
  Bytes bytes_of(const Piece& p) const {
    return p.owned == kInput ? p.input : Bytes(owned[p.owned]);
  }
};

std::string capped_name(std::string_view x) {
  std::string s;
  s.reserve(x.size() + 7);
  s += x;
  s += "/capped";
  return s;
}

Result<Pieces> rewrite_graph(Bytes graph, CapOp cap,
                             const std::optional<std::vector<std::string>>& outputs) {
  auto collected = Fields::collect(graph);
  if (!collected) return std::move(collected).error();
  const std::vector<Field>& gf = *collected;
  const std::size_t n = gf.size();

  // Pruning walk, last field to first.
  std::vector<bool> kept;
  if (outputs) {
    std::unordered_set<std::string_view, ViewHash, std::equal_to<>> wanted;
    for (const auto& o : *outputs) wanted.insert(o);
    kept.assign(n, false);
    for (std::size_t i = n; i-- > 0;) {
      if (gf[i].number != 1) continue;
      bool hit = false;
      each_quiet(gf[i].payload, 2, [&](Bytes out) {
        hit = !wanted.empty() && wanted.count(text(out)) > 0;
        return !hit;
      });
      if (!hit) continue;
      kept[i] = true;
      each_quiet(gf[i].payload, 1, [&](Bytes in) {
        wanted.insert(text(in));
        return true;
      });
    }
  }

  // Consumer map over the whole incoming graph. Its one use is asking whether
  // every reader of a name is a Tanh, so each entry keeps that answer alone.
  std::unordered_map<std::string_view, bool> only_tanh;
  const auto consumed = [&](std::string_view name, std::string_view op) {
    auto [it, fresh] = only_tanh.try_emplace(name, true);
    it->second = it->second && op == "Tanh";
  };
  for (const Field& f : gf) {
    if (f.number == 1) {
      auto op = first_field(f.payload, 4);
      if (!op) return std::move(op).error();
      std::string_view op_name = *op ? text(**op) : std::string_view();
      each_quiet(f.payload, 1, [&](Bytes in) {
        consumed(text(in), op_name);
        return true;
      });
    } else if (f.number == 12) {
      auto name = child(f.payload);
      if (!name) return std::move(name).error();
      if (*name) consumed(text(**name), std::string_view());
    }
  }

  // Emit pass.
  Pieces out;
  out.list.reserve(n + 16);
  std::unordered_set<std::string> capped_inputs;
  const std::string_view cap_op = cap == CapOp::Min ? "Min" : "Clip";
  for (std::size_t i = 0; i < n; ++i) {
    const Field& f = gf[i];
    if (f.number == 1) {
      if (outputs && !kept[i]) continue;
      auto op = first_field(f.payload, 4);
      if (!op) return std::move(op).error();
      if (!*op || text(**op) != "Softplus") {
        out.add(f.raw);
        continue;
      }
      bool passes = true;
      each_quiet(f.payload, 2, [&](Bytes o) {
        auto it = only_tanh.find(text(o));
        passes = it != only_tanh.end() && it->second;
        return passes;
      });
      if (!passes) {
        out.add(f.raw);
        continue;
      }

      // Cap: rewrite the first input, then emit the cap node and the node.
      std::vector<std::uint8_t> node;
      node.reserve(f.payload.size() + 16);
      std::optional<std::string_view> x;
      auto fs = fields(f.payload);
      while (auto nf = fs.next()) {
        if (!*nf) return std::move(*nf).error();
        const Field& g = **nf;
        if (g.number == 1 && !x) {
          if (auto st = fw::utf8::validate(text(g.payload)); !st) return std::move(st).error();
          x = text(g.payload);
          put_bytes(node, 1, bytes(capped_name(*x)));
        } else {
          append(node, g.raw);
        }
      }
      if (!x) return Error("a Softplus without an input");
      const std::string capped = capped_name(*x);
      if (capped_inputs.emplace(*x).second) {
        std::vector<std::uint8_t> cap_node;
        cap_node.reserve(2 * x->size() + kCapName.size() + 32);
        put_bytes(cap_node, 1, bytes(*x));
        if (cap == CapOp::Clip) put_bytes(cap_node, 1, {});
        put_bytes(cap_node, 1, bytes(kCapName));
        put_bytes(cap_node, 2, bytes(capped));
        put_bytes(cap_node, 3, bytes(capped));
        put_bytes(cap_node, 4, bytes(cap_op));
        std::vector<std::uint8_t> field;
        field.reserve(cap_node.size() + 11);
        put_bytes(field, 1, cap_node);
        out.add(std::move(field));
      }
      std::vector<std::uint8_t> field;
      field.reserve(node.size() + 11);
      put_bytes(field, 1, node);
      out.add(std::move(field));
    } else if (f.number == 12 && outputs) {
      auto name = child(f.payload);
      if (!name) return std::move(name).error();
      if (*name && std::find(outputs->begin(), outputs->end(), text(**name)) != outputs->end())
        out.add(f.raw);
    } else {
      out.add(f.raw);
    }
  }

  if (!capped_inputs.empty()) {
    auto type = input_type(graph, "bin_input");
    if (!type) return std::move(type).error();
    static constexpr std::uint8_t kTen32[] = {0x00, 0x00, 0x20, 0x41};
    static constexpr std::uint8_t kTen16[] = {0x00, 0x49};
    Bytes ten;
    if (*type == 1)
      ten = kTen32;
    else if (*type == 10)
      ten = kTen16;
    else
      return Error(fmt::format("bin_input has element type {}, not a float", *type));
    std::vector<std::uint8_t> tensor;
    tensor.push_back(0x10);
    tensor.push_back(std::uint8_t(*type));
    tensor.push_back(0x42);
    tensor.push_back(std::uint8_t(kCapName.size()));
    append(tensor, bytes(kCapName));
    put_bytes(tensor, 9, ten);
    std::vector<std::uint8_t> field;
    put_bytes(field, 5, tensor);
    out.add(std::move(field));
  }
  return out;
}

// A model of many megabytes is written into fresh memory, where page faults
// cost more than the copy itself: ask for transparent huge pages.
void prefer_huge_pages(std::uint8_t* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2 << 20;
  if (size < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// One step of the field reader, without the context.
Result<Field> read_field(Bytes& cursor) {
  const Bytes start = cursor;
  auto key = varint(cursor);
  if (!key) return std::move(key).error();
  const std::uint8_t wire = std::uint8_t(*key & 7);
  std::size_t len = 0;
  switch (wire) {
    case 0: {
      auto end =
          std::find_if(cursor.begin(), cursor.end(), [](std::uint8_t b) { return b < 0x80; });
      if (end == cursor.end()) return Error("truncated");
      len = std::size_t(end - cursor.begin()) + 1;
      break;
    }
    case 1:
      len = 8;
      break;
    case 2: {
      auto l = varint(cursor);
      if (!l) return std::move(l).error();
      if (*l > cursor.size()) return Error("truncated");
      len = std::size_t(*l);
      break;
    }
    case 5:
      len = 4;
      break;
    default:
      return Error(fmt::format("unsupported wire type {}", wire));
  }
  if (len > cursor.size()) return Error("truncated");
  Field f;
  f.payload = cursor.first(len);
  cursor = cursor.subspan(len);
  const std::uint64_t number = *key >> 3;
  if (number > std::numeric_limits<std::uint32_t>::max())
    return Error("number too large to fit in target type");
  f.number = std::uint32_t(number);
  f.wire_type = wire;
  f.raw = start.first(start.size() - cursor.size());
  return f;
}

}  // namespace

fw::Result<std::uint64_t> varint(Bytes& cursor) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < 10; ++k) {
    if (k >= cursor.size()) return Error("truncated varint");
    const std::uint8_t b = cursor[k];
    if (k == 9) {
      if (b & 0x80) return Error("varint too long");
      value |= std::uint64_t(b & 1) << 63;
    } else {
      value |= std::uint64_t(b & 0x7f) << (7 * k);
    }
    if (!(b & 0x80)) {
      cursor = cursor.subspan(k + 1);
      return value;
    }
  }
  return Error("varint too long");  // unreachable: the tenth byte always ends the loop
}

std::optional<fw::Result<Field>> Fields::next() {
  if (cursor_.empty()) return std::nullopt;
  auto f = read_field(cursor_);
  if (!f) {
    cursor_ = {};
    return fw::Result<Field>(std::move(f).error().context(std::string(kMalformed)));
  }
  return f;
}

fw::Result<std::vector<Field>> Fields::collect(Bytes message) {
  std::vector<Field> out;
  Fields fs(message);
  while (auto f = fs.next()) {
    if (!*f) return std::move(*f).error();
    out.push_back(**f);
  }
  return out;
}

fw::Result<std::optional<Bytes>> child(Bytes message) { return first_field(message, 1); }

void put_bytes(std::vector<std::uint8_t>& out, std::uint32_t number, Bytes b) {
  out.push_back(std::uint8_t(number * 8 + 2));
  put_varint(out, b.size());
  append(out, b);
}

fw::Result<std::uint64_t> input_type(Bytes graph, std::string_view name) {
  std::optional<Bytes> info;
  auto fs = fields(graph);
  while (auto f = fs.next()) {
    if (!*f) return std::move(*f).error();
    if ((*f)->number != 11) continue;
    auto n = child((*f)->payload);
    if (!n) return std::move(n).error();
    if (*n && text(**n) == name) {
      info = (*f)->payload;
      break;
    }
  }
  if (!info) return Error(fmt::format("the graph has no input {}", name));
  auto type = first_field(*info, 2);
  if (!type) return std::move(type).error();
  if (!*type) return Error(fmt::format("{} is not a tensor", name));
  auto tensor = child(**type);
  if (!tensor) return std::move(tensor).error();
  if (!*tensor) return Error(fmt::format("{} is not a tensor", name));
  auto elem = child(**tensor);
  if (!elem) return std::move(elem).error();
  if (!*elem) return Error(fmt::format("{} is not a tensor", name));
  Bytes cursor = **elem;
  return varint(cursor);
}

std::vector<std::uint8_t> output_buffer(std::size_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(size);
  prefer_huge_pages(out.data(), size);
  return out;
}

fw::Result<std::vector<std::uint8_t>> adapt(
    Bytes model, CapOp cap, const std::optional<std::vector<std::string>>& outputs) {
  // First rewrite every graph, then write the model out in one pass so the
  // weights are copied once, into a buffer of the exact size.
  struct Part {
    Bytes raw;
    std::optional<Pieces> graph;
  };
  std::vector<Part> parts;
  std::size_t total = 0;
  auto fs = fields(model);
  while (auto f = fs.next()) {
    if (!*f) return std::move(*f).error();
    const Field& field = **f;
    if (field.number == 7 && field.wire_type == 2) {
      auto g = rewrite_graph(field.payload, cap, outputs);
      if (!g) return std::move(g).error();
      total += 1 + varint_size(g->size) + g->size;
      parts.push_back({field.raw, std::move(*g)});
    } else {
      total += field.raw.size();
      parts.push_back({field.raw, std::nullopt});
    }
  }

  std::vector<std::uint8_t> out = output_buffer(total);
  for (const Part& p : parts) {
    if (!p.graph) {
      append(out, p.raw);
      continue;
    }
    out.push_back(0x3A);
    put_varint(out, p.graph->size);
    for (const auto& piece : p.graph->list) append(out, p.graph->bytes_of(piece));
  }
  return out;
}

}  // namespace velmora::native_net
