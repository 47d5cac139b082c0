// The model adapter: the wire reader on hand-built bytes, the rewrite on
// hand-built graphs, and real models checked by onnx and run in ONNX Runtime.
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/native_net.hpp"

using namespace velmora;
using native_net::Bytes;
using native_net::CapOp;
using B = std::vector<std::uint8_t>;
using Names = std::optional<std::vector<std::string>>;

namespace {

// ---- protobuf bytes by hand ----

B varint_bytes(std::uint64_t v) {
  // Emits seven value bits per byte, low bits first, setting the top bit on every byte but the
  // last. For example, 150 becomes 0x96 then 0x01, because 150 & 0x7F is 0x16, the continuation
  // bit makes it 0x96, and 150 >> 7 leaves 1.
  B out;
  while (v >= 0x80) {
    out.push_back(std::uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(std::uint8_t(v));
  return out;
}

// Joins the parts in the given order into one new buffer, so callers can build messages from
// nested helper calls.
B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the characters without a terminating zero, because protobuf strings carry their length in
// the field.
B str(std::string_view s) { return B(s.begin(), s.end()); }

// Builds a length-delimited field: the key is the field number shifted left three with wire type
// 2, then the payload size as a varint, then the payload. For example, ld(1, "a") gives 0a 01 61.
B ld(std::uint32_t number, const B& payload) {
  return cat({varint_bytes(std::uint64_t(number) << 3 | 2), varint_bytes(payload.size()), payload});
}
B ld(std::uint32_t number, std::string_view s) { return ld(number, str(s)); }
// Builds a wire type 0 field, whose key is just the field number shifted left three. For example,
// vint(1, 8) gives 08 08.
B vint(std::uint32_t number, std::uint64_t v) {
  return cat({varint_bytes(std::uint64_t(number) << 3), varint_bytes(v)});
}

// Lays out a node as repeated field 1 inputs, then repeated field 2 outputs, then the op_type in
// field 4. The expected graphs in the tests rely on this field order.
B node(std::vector<std::string> inputs, std::vector<std::string> outputs, std::string_view op) {
  B out;
  for (const auto& i : inputs) out = cat({out, ld(1, i)});
  for (const auto& o : outputs) out = cat({out, ld(2, o)});
  return cat({out, ld(4, op)});
}

// Builds a graph input with its name in field 1 and a type in field 2. Inside the type, field 1
// holds the tensor type, whose field 1 is the element type the rewrite reads from bin_input.
B tensor_input(std::string_view name, std::uint64_t elem) {
  return cat({ld(1, name), ld(2, ld(1, vint(1, elem)))});
}

B graph_of(std::initializer_list<B> fields) { return cat(fields); }
// Wraps a graph as a model whose fields are, in order, field 1 set to 8, the graph in field 7, and
// a field 8 message whose field 2 is 17. The rewrite tests compare against this exact layout.
B model_of(const B& graph) { return cat({vint(1, 8), ld(7, graph), ld(8, vint(2, 17))}); }

// Builds the initializer the rewrite is expected to append as graph field 5. It has data_type in
// field 2 (key 0x10), the 20-byte name in field 8 (key 0x42, length 20), raw data in field 9, and
// no dims, so it is a scalar.
B cap_initializer(std::uint8_t type, const B& ten) {
  return ld(5, cat({B{0x10, type, 0x42, 20}, str("velmora/softplus_cap"), ld(9, ten)}));
}

// Returns an engaged optional even for an empty list. The adapter treats an empty list as "prune
// to nothing" and std::nullopt as "no pruning", as PrunesToTheListedOutputs shows.
Names list(std::initializer_list<std::string> names) { return std::vector<std::string>(names); }

// Writes two lowercase hex digits per byte. Failure messages then show readable bytes, and string
// comparisons of whole models print a usable diff.
std::string hex(const B& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// ---- the fixture models and the onnx checker ----

std::string fixture_dir() {
  // Uses the current directory when VELMORA_BUILD_DIR is unset, so the fixtures must then sit
  // under ./fixtures/native_net.
  const char* d = std::getenv("VELMORA_BUILD_DIR");
  return std::string(d ? d : ".") + "/fixtures/native_net";
}

B read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // An EXPECT rather than an ASSERT, so a missing file still returns empty bytes. Callers catch
  // this either with an emptiness check or when adapt or the checker fails.
  EXPECT_TRUE(f) << "missing fixture " << path;
  return B(std::istreambuf_iterator<char>(f), {});
}

B fixture(std::string_view name) { return read_file(fixture_dir() + "/" + std::string(name)); }

// The output list used by the pruning variants: the five heads that later tests compare against
// the unpruned model.
std::vector<std::string> five() {
  return {"policy", "value", "miscvalue", "moremiscvalue", "ownership"};
}

// Runs the checker script on the bytes: the graph as JSON, or the script's error output.
struct Inspection {
  // True only when the script exited with status zero; graph is parsed only in that case.
  bool ok = false;
  nlohmann::json graph;
  // Holds stdout and stderr together, because the command redirects 2>&1. On failure this text is
  // what the assertions print.
  std::string output;
};

// Writes the model to a unique temp file from mkstemp, runs the fixture script on it with
// --inspect, and removes the file after pclose. Passing check=false adds --no-check so the script
// only describes the graph.
Inspection inspect(const B& model, bool check = true) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  char path[] = "/tmp/native_net_test_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, model.data(), model.size()), ssize_t(model.size()));
  close(fd);
  const std::string cmd =
      fmt::format("/usr/bin/python3 {}/tests/fixtures/make_adapter_models.py --inspect {} {} 2>&1",
                  src ? src : ".", check ? "" : "--no-check", path);
  Inspection r;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // pclose returns the child's wait status, so any nonzero exit, or a failure to run python at
  // all, leaves ok false and graph unparsed.
  r.ok = pclose(p) == 0;
  unlink(path);
  if (r.ok) r.graph = nlohmann::json::parse(r.output);
  return r;
}

// With a key, takes that string member from each object in the array; without one, the array
// elements must themselves be strings.
std::vector<std::string> names(const nlohmann::json& list, const char* key = nullptr) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(key ? v[key].get<std::string>() : v.get<std::string>());
  return out;
}

// Returns the first node with that name, or nullptr. The pointer refers into g and stays valid
// only while g does.
const nlohmann::json* find_node(const nlohmann::json& g, std::string_view name) {
  for (const auto& n : g["nodes"])
    if (n["name"] == name) return &n;
  return nullptr;
}

// ---- ONNX Runtime ----

const OrtApi& ort() { return *OrtGetApiBase()->GetApi(ORT_API_VERSION); }

// FAIL() returns only from this helper, so the caller keeps running after a failed status. This is
// why run checks the session for null before using it.
void check(OrtStatus* st) {
  if (!st) return;
  std::string msg = ort().GetErrorMessage(st);
  ort().ReleaseStatus(st);
  FAIL() << "ONNX Runtime: " << msg;
}

// Creates one environment on first use and shares it across every session in the test binary. It
// is never released.
OrtEnv* env() {
  static OrtEnv* e = [] {
    OrtEnv* e = nullptr;
    check(ort().CreateEnv(ORT_LOGGING_LEVEL_ERROR, "native_net_test", &e));
    return e;
  }();
  return e;
}

using Outputs = std::map<std::string, std::vector<float>>;

// Loads the model from memory, feeds bin_input [1,4] and global_input [1,2], returns `wanted`.
Outputs run(const B& model, const std::vector<float>& bin, const std::vector<std::string>& wanted) {
  // Builds a session from the bytes, wraps the two inputs in caller-owned buffers, runs for the
  // wanted names, and copies each output into the map under its name. An empty map means no
  // session could be made, and the callers' size assertions then fail.
  Outputs result;
  const OrtApi& api = ort();
  OrtSessionOptions* opts = nullptr;
  check(api.CreateSessionOptions(&opts));
  OrtSession* session = nullptr;
  OrtStatus* st = api.CreateSessionFromArray(env(), model.data(), model.size(), opts, &session);
  // Releases the options before checking the status, so they are freed whether or not the session
  // was created.
  api.ReleaseSessionOptions(opts);
  check(st);
  if (!session) return result;

  OrtMemoryInfo* mem = nullptr;
  check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem));
  // CreateTensorWithDataAsOrtValue takes a non-const buffer and does not own it. The copies must
  // therefore stay alive until Run returns. global_input is always {0.5, -0.5}.
  std::vector<float> bin_copy = bin, global = {0.5f, -0.5f};
  const int64_t bin_shape[] = {1, 4}, global_shape[] = {1, 2};
  OrtValue* inputs[2] = {nullptr, nullptr};
  // The byte length is the element count times 4, the size of a float. For example, four bin
  // values give 16 bytes.
  check(api.CreateTensorWithDataAsOrtValue(mem, bin_copy.data(), bin_copy.size() * 4, bin_shape, 2,
                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]));
  check(api.CreateTensorWithDataAsOrtValue(mem, global.data(), global.size() * 4, global_shape, 2,
                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1]));
  const char* in_names[] = {"bin_input", "global_input"};
  std::vector<const char*> out_names;
  for (const auto& w : wanted) out_names.push_back(w.c_str());
  // Null entries ask Run to allocate each output; those values are released below after their data
  // has been copied.
  std::vector<OrtValue*> outs(wanted.size(), nullptr);
  check(api.Run(session, nullptr, in_names, inputs, 2, out_names.data(), out_names.size(),
                outs.data()));
  for (std::size_t i = 0; i < outs.size(); ++i) {
    // A missing output is skipped, so result then has fewer entries than wanted and the callers'
    // size checks catch it.
    if (!outs[i]) continue;
    OrtTensorTypeAndShapeInfo* info = nullptr;
    check(api.GetTensorTypeAndShape(outs[i], &info));
    size_t count = 0;
    check(api.GetTensorShapeElementCount(info, &count));
    api.ReleaseTensorTypeAndShapeInfo(info);
    float* data = nullptr;
    check(api.GetTensorMutableData(outs[i], reinterpret_cast<void**>(&data)));
    // Treats every output as float data, which holds for the heads these tests request.
    result[wanted[i]] = std::vector<float>(data, data + count);
    api.ReleaseValue(outs[i]);
  }
  for (auto* v : inputs) api.ReleaseValue(v);
  api.ReleaseMemoryInfo(mem);
  api.ReleaseSession(session);
  return result;
}

// The tolerance is absolute 1e-5 while |want| is at most 1, and relative beyond that. For example,
// want = 200 allows a difference of 2e-3.
void expect_near_all(const std::vector<float>& got, const std::vector<float>& want,
                     const std::string& what) {
  // ASSERT returns from this helper, so mismatched sizes skip the element loop instead of indexing
  // past the shorter vector.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0f, std::fabs(want[i])))
        << what << "[" << i << "]";
}

std::string error_text(const fw::Error& e) { return fmt::format("{:#}", e); }

}  // namespace

// ---------------- reader ----------------

TEST(Varint, ReadsAndAdvances) {
  // Each case gives the input bytes, the decoded value, and how many bytes varint must consume
  // from the front of the view.
  struct Case {
    B bytes;
    std::uint64_t value;
    std::size_t used;
  };
  // Nine 0xFF bytes carry 63 value bits, so only the lowest bit of a tenth byte can still count.
  const B max9(9, 0xFF);
  const Case cases[] = {
      {{0x00}, 0, 1},
      {{0x96, 0x01, 0xAA}, 150, 2},
      {cat({max9, {0x01}}), ~std::uint64_t(0), 10},
      {cat({max9, {0x7F}}), ~std::uint64_t(0), 10},  // bits 1..6 of the tenth byte ignored
      {cat({B(9, 0x80), {0x01, 0x05}}), std::uint64_t(1) << 63, 10},
  };
  for (const auto& c : cases) {
    // Copies the view, not the bytes. varint shrinks it from the front, so the remaining size
    // shows how much was consumed: 0x96 0x01 0xAA leaves one byte.
    Bytes cursor = c.bytes;
    auto v = native_net::varint(cursor);
    ASSERT_TRUE(v.ok()) << hex(c.bytes) << ": " << error_text(v.error());
    EXPECT_EQ(*v, c.value) << hex(c.bytes);
    EXPECT_EQ(cursor.size(), c.bytes.size() - c.used) << hex(c.bytes);
  }
}

TEST(Varint, Failures) {
  // A run that ends while the continuation bit is still set is truncated. A tenth byte that still
  // sets the continuation bit is too long, even when an 0x00 follows it.
  const std::pair<B, std::string> cases[] = {
      {{}, "truncated varint"},
      {{0x80}, "truncated varint"},
      {B(9, 0x80), "truncated varint"},
      {B(9, 0xFF), "truncated varint"},
      {cat({B(9, 0xFF), {0x80}}), "varint too long"},
      {cat({B(9, 0xFF), {0x81, 0x00}}), "varint too long"},
  };
  for (const auto& [bytes, text] : cases) {
    Bytes cursor = bytes;
    auto v = native_net::varint(cursor);
    ASSERT_FALSE(v.ok()) << hex(bytes);
    EXPECT_EQ(error_text(v.error()), text) << hex(bytes);
  }
}

TEST(Fields, PayloadAndRawOfEachWireType) {
  // payload_at and payload_len locate the payload inside the buffer. The check against msg.data()
  // proves that payload and raw are views into the input rather than copies.
  struct Case {
    B bytes;
    std::uint32_t number;
    std::uint8_t wire;
    std::size_t payload_at, payload_len;
  };
  // Keys used: 0x08 is field 1 varint, 0x11 field 2 fixed64, 0x1A field 3 length-delimited, 0x25
  // field 4 fixed32, and 0x7A field 15 with an empty payload. The last key needs five bytes for
  // field number 0xFFFFFFFF, so its payload starts at offset 5.
  const Case cases[] = {
      {{0x08, 0x96, 0x01}, 1, 0, 1, 2},
      // a wire type 0 value has no length limit
      {cat({{0x08}, B(12, 0x80), {0x01}}), 1, 0, 1, 13},
      {cat({{0x11}, B(8, 0xAB)}), 2, 1, 1, 8},
      {cat({{0x1A, 0x03}, str("abc")}), 3, 2, 2, 3},
      {cat({{0x25}, B(4, 0xCD)}), 4, 5, 1, 4},
      {{0x7A, 0x00}, 15, 2, 2, 0},
      {cat({varint_bytes(std::uint64_t(0xFFFFFFFF) << 3), {0x05}}), 0xFFFFFFFF, 0, 5, 1},
  };
  for (const auto& c : cases) {
    // The trailing field checks that each field's raw bytes end exactly where the next field's key
    // starts.
    const B msg = cat({c.bytes, {0x08, 0x01}});  // a second field follows
    auto all = native_net::Fields::collect(msg);
    ASSERT_TRUE(all.ok()) << hex(c.bytes) << ": " << error_text(all.error());
    ASSERT_EQ(all->size(), 2u) << hex(c.bytes);
    const auto& f = (*all)[0];
    EXPECT_EQ(f.number, c.number) << hex(c.bytes);
    EXPECT_EQ(f.wire_type, c.wire) << hex(c.bytes);
    EXPECT_EQ(f.payload.data(), msg.data() + c.payload_at) << hex(c.bytes);
    EXPECT_EQ(f.payload.size(), c.payload_len) << hex(c.bytes);
    EXPECT_EQ(f.raw.data(), msg.data()) << hex(c.bytes);
    EXPECT_EQ(f.raw.size(), c.bytes.size()) << hex(c.bytes);
    EXPECT_EQ((*all)[1].raw.data(), msg.data() + c.bytes.size());
  }
  // An empty message yields an empty list, not an error.
  auto none = native_net::Fields::collect(B{});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(Fields, MalformedFieldsEndTheSequence) {
  // Key 0x0A with length varint_bytes(~0) claims far more bytes than remain, and is reported as
  // plain truncation. A field number above 32 bits fails the conversion: 1 << 35 shifted down by
  // three is 1 << 32, one past the largest uint32.
  const std::pair<B, std::string> cases[] = {
      {{0x80}, "truncated varint"},                                   // key
      {cat({B(9, 0xFF), {0x80, 0x00}}), "varint too long"},           // key
      {{0x08}, "truncated"},                                          // no varint value
      {{0x08, 0x80, 0x80}, "truncated"},                              // varint value runs out
      {cat({{0x09}, B(7, 0)}), "truncated"},                          // fixed64
      {cat({{0x0D}, B(3, 0)}), "truncated"},                          // fixed32
      {{0x0A}, "truncated varint"},                                   // length missing
      {cat({{0x0A, 0x04}, str("abc")}), "truncated"},                 // length too long
      {cat({{0x0A}, varint_bytes(~std::uint64_t(0))}), "truncated"},  // huge length
      {{0x0B}, "unsupported wire type 3"},
      {{0x0C}, "unsupported wire type 4"},
      {{0x0E}, "unsupported wire type 6"},
      {{0x0F}, "unsupported wire type 7"},
      {cat({varint_bytes(std::uint64_t(1) << 35), {0x00}}),
       "number too large to fit in target type"},
      {cat({varint_bytes(~std::uint64_t(0) ^ 7), {0x00}}),
       "number too large to fit in target type"},
  };
  for (const auto& [bad, inner] : cases) {
    // The valid prefix field {0x10, 0x01} makes the error appear on the second next(). After that
    // error the iterator yields nothing more, so a bad field ends the sequence.
    const B msg = cat({{0x10, 0x01}, bad});
    native_net::Fields fs(msg);
    auto first = fs.next();
    ASSERT_TRUE(first && first->ok()) << hex(bad);
    auto second = fs.next();
    ASSERT_TRUE(second.has_value()) << hex(bad);
    ASSERT_FALSE(second->ok()) << hex(bad);
    EXPECT_EQ(second->error().message(), "malformed ONNX model") << hex(bad);
    EXPECT_EQ(error_text(second->error()), "malformed ONNX model: " + inner) << hex(bad);
    EXPECT_FALSE(fs.next().has_value()) << hex(bad);

    // collect stops at the same field and returns the same wrapped error instead of a partial
    // list.
    auto all = native_net::Fields::collect(msg);
    ASSERT_FALSE(all.ok()) << hex(bad);
    EXPECT_EQ(error_text(all.error()), "malformed ONNX model: " + inner);
  }
}

TEST(Fields, ChildAndPutBytes) {
  // Field 1 appears twice, first as the varint 7 and later as a string. child returns the payload
  // of the first field 1 whatever its wire type, so the result is the single byte 07.
  const B msg = cat({ld(2, "b"), vint(1, 7), ld(1, "a")});
  auto c = native_net::child(msg);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->has_value());
  EXPECT_EQ(hex(B((*c)->begin(), (*c)->end())), "07");  // first field 1, whatever its wire type

  auto none = native_net::child(ld(2, "b"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // A malformed field anywhere while scanning is an error, even though field 2 before it was read
  // without trouble.
  auto bad = native_net::child(cat({ld(2, "b"), {0x0B}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(error_text(bad.error()), "malformed ONNX model: unsupported wire type 3");

  B out = {0xEE};
  const B long_value(300, 0x61);
  // Appends after existing bytes. The key is 9 << 3 | 2 = 0x4A, and 300 encodes as 0xAC 0x02,
  // giving 1 + 1 + 2 + 300 bytes in all.
  native_net::put_bytes(out, 9, long_value);
  ASSERT_EQ(out.size(), 1u + 1 + 2 + 300);
  EXPECT_EQ(hex(B(out.begin(), out.begin() + 4)), "ee4aac02");
  // An empty value still writes its key and a zero length: 0x7A 0x00 for field 15.
  native_net::put_bytes(out, 15, {});
  EXPECT_EQ(hex(B(out.end() - 2, out.end())), "7a00");
}

// ---------------- rewrite on hand-built graphs ----------------

TEST(Adapt, EmptyAndGraphlessModelsComeBackUnchanged) {
  // Empty input bytes come back as an empty model, not as an error.
  auto empty = native_net::adapt({}, CapOp::Min, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // unknown fields, a field 7 that is not length-delimited, fixed-width fields
  const B graphless = cat({vint(1, 8),
                           ld(2, "producer"),
                           vint(7, 3),
                           {0x1D, 1, 2, 3, 4},
                           {0x19, 1, 2, 3, 4, 5, 6, 7, 8},
                           ld(8, vint(2, 17)),
                           ld(20, "x")});
  // Without a graph there is nothing to cap or prune, so every cap op and list combination returns
  // the bytes unchanged, unknown and fixed-width fields included.
  for (CapOp cap : {CapOp::Min, CapOp::Clip})
    for (const Names& outs : {Names(), Names(five())}) {
      auto r = native_net::adapt(graphless, cap, outs);
      ASSERT_TRUE(r.ok()) << error_text(r.error());
      EXPECT_EQ(*r, graphless);
    }
}

TEST(Adapt, GraphKeyAndLengthAreWrittenMinimal) {
  // The graph is small enough that its length fits in seven bits. The loose three-byte form below
  // relies on that, because it puts the whole length in the first byte.
  const B graph = graph_of({ld(1, node({"a"}, {"b"}, "Relu")), ld(12, ld(1, "b"))});
  // key 0x3A as a two-byte varint, length as a three-byte varint
  const B loose = cat({vint(1, 8),
                       {0xBA, 0x00},
                       {std::uint8_t(graph.size() | 0x80), 0x80, 0x00},
                       graph,
                       ld(8, vint(2, 17))});
  // The graph field is re-encoded even though nothing in it is capped or pruned. So a non-minimal
  // key or length comes back in minimal form and the result equals model_of(graph).
  auto r = native_net::adapt(loose, CapOp::Min, std::nullopt);
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  EXPECT_EQ(*r, model_of(graph));
}

TEST(Adapt, CapsSoftplusFeedingOnlyTanh) {
  // Two Softplus of x share one cap node, placed before the first of them;
  // later inputs and other node fields stay in place.
  const B sp1 = cat({ld(1, "x"), ld(1, "extra_in"), ld(2, "s1"), ld(3, "sp1"), ld(4, "Softplus"),
                     ld(5, ld(1, "attr")), ld(7, "ai.custom")});
  const B sp2 = node({"x"}, {"s2"}, "Softplus");
  const B graph = graph_of(
      {ld(11, tensor_input("bin_input", 1)), ld(1, node({"bin_input"}, {"x"}, "Relu")), ld(1, sp1),
       ld(1, node({"s1"}, {"y1"}, "Tanh")), ld(1, sp2), ld(1, node({"s2"}, {"y2"}, "Tanh")),
       ld(12, ld(1, "y1")), ld(12, ld(1, "y2")), ld(2, "graph-name")});
  for (CapOp cap : {CapOp::Min, CapOp::Clip}) {
    auto r = native_net::adapt(model_of(graph), cap, std::nullopt);
    ASSERT_TRUE(r.ok()) << error_text(r.error());
    // Min takes x and the cap. Clip takes x, an empty name for its minimum slot, and the cap as
    // its maximum, so only the upper bound applies.
    const B cap_inputs = cap == CapOp::Min
                             ? cat({ld(1, "x"), ld(1, "velmora/softplus_cap")})
                             : cat({ld(1, "x"), ld(1, ""), ld(1, "velmora/softplus_cap")});
    const B cap_node = cat({cap_inputs, ld(2, "x/capped"), ld(3, "x/capped"),
                            ld(4, cap == CapOp::Min ? "Min" : "Clip")});
    // Expected result: the cap node sits just before the first Softplus that reads x, and both
    // Softplus nodes read x/capped in their first input only. The initializer, with element type 1
    // from bin_input, comes after every existing graph field, including the name in field 2.
    const B want = graph_of(
        {ld(11, tensor_input("bin_input", 1)), ld(1, node({"bin_input"}, {"x"}, "Relu")),
         ld(1, cap_node),
         ld(1, cat({ld(1, "x/capped"), ld(1, "extra_in"), ld(2, "s1"), ld(3, "sp1"),
                    ld(4, "Softplus"), ld(5, ld(1, "attr")), ld(7, "ai.custom")})),
         ld(1, node({"s1"}, {"y1"}, "Tanh")), ld(1, node({"x/capped"}, {"s2"}, "Softplus")),
         ld(1, node({"s2"}, {"y2"}, "Tanh")), ld(12, ld(1, "y1")), ld(12, ld(1, "y2")),
         ld(2, "graph-name"), cap_initializer(1, {0x00, 0x00, 0x20, 0x41})});
    EXPECT_EQ(hex(*r), hex(model_of(want)));
  }
}

TEST(Adapt, SoftplusCapRules) {
  const B bin = ld(11, tensor_input("bin_input", 1));
  struct Case {
    const char* what;
    B graph;
    bool capped;
  };
  // As these cases show, a Softplus is capped only when each output it lists is read by at least
  // one node, every such reader is a Tanh, and no output is a graph output. A Softplus with no
  // outputs meets this trivially and is capped.
  const Case cases[] = {
      {"no output field", graph_of({bin, ld(1, node({"x"}, {}, "Softplus"))}), true},
      {"output read by nothing", graph_of({bin, ld(1, node({"x"}, {"s"}, "Softplus"))}), false},
      {"also a graph output",
       graph_of({bin, ld(1, node({"x"}, {"s"}, "Softplus")), ld(1, node({"s"}, {"y"}, "Tanh")),
                 ld(12, ld(1, "s"))}),
       false},
      {"also read by a Relu",
       graph_of({bin, ld(1, node({"x"}, {"s"}, "Softplus")), ld(1, node({"s"}, {"y"}, "Tanh")),
                 ld(1, node({"s"}, {"z"}, "Relu"))}),
       false},
      {"second output read by a Relu",
       graph_of({bin, ld(1, node({"x"}, {"s", "t"}, "Softplus")), ld(1, node({"s"}, {"y"}, "Tanh")),
                 ld(1, node({"t"}, {"z"}, "Relu"))}),
       false},
      {"read by a node without op_type",
       graph_of({bin, ld(1, node({"x"}, {"s"}, "Softplus")), ld(1, ld(1, "s"))}), false},
      {"op_type is matched exactly",
       graph_of({bin, ld(1, node({"x"}, {"s"}, "softplus")), ld(1, node({"s"}, {"y"}, "Tanh"))}),
       false},
      {"two outputs, both read by Tanh",
       graph_of({bin, ld(1, node({"x"}, {"s", "t"}, "Softplus")), ld(1, node({"s"}, {"y"}, "Tanh")),
                 ld(1, node({"t", "s"}, {"z"}, "Tanh"))}),
       true},
  };
  for (const auto& c : cases) {
    const B model = model_of(c.graph);
    auto r = native_net::adapt(model, CapOp::Min, std::nullopt);
    ASSERT_TRUE(r.ok()) << c.what << ": " << error_text(r.error());
    const std::string out = hex(*r);
    // Capping is detected by the cap node's name appearing in the bytes. An uncapped case must
    // also come back byte for byte equal to its input.
    EXPECT_EQ(out.find(hex(str("x/capped"))) != std::string::npos, c.capped) << c.what;
    EXPECT_EQ(*r == model, !c.capped) << c.what;
  }
}

TEST(Adapt, Failures) {
  const B bin = ld(11, tensor_input("bin_input", 1));
  const B capped_pair =
      cat({ld(1, node({"x"}, {"s"}, "Softplus")), ld(1, node({"s"}, {"y"}, "Tanh"))});
  struct Case {
    const char* what;
    B model;
    std::string error;
  };
  // Every model here has something to cap, so the bin_input checks are reached. "graph longer than
  // the model" claims 16 graph bytes, but the node that follows is only 12 bytes.
  const Case cases[] = {
      {"model field with wire type 3", cat({vint(1, 8), {0x0B}}),
       "malformed ONNX model: unsupported wire type 3"},
      {"graph longer than the model", cat({{0x3A, 0x10}, node({"a"}, {"b"}, "Relu")}),
       "malformed ONNX model: truncated"},
      {"truncated graph field", model_of(cat({bin, {0x0A, 0x05, 0x0A}})),
       "malformed ONNX model: truncated"},
      {"Softplus without an input",
       model_of(cat(
           {bin, ld(1, cat({ld(2, "s"), ld(4, "Softplus")})), ld(1, node({"s"}, {"y"}, "Tanh"))})),
       "a Softplus without an input"},
      {"no bin_input", model_of(cat({ld(11, tensor_input("other", 1)), capped_pair})),
       "the graph has no input bin_input"},
      {"nameless inputs only", model_of(cat({ld(11, ld(2, ld(1, vint(1, 1)))), capped_pair})),
       "the graph has no input bin_input"},
      {"bin_input without a type", model_of(cat({ld(11, ld(1, "bin_input")), capped_pair})),
       "bin_input is not a tensor"},
      {"bin_input a sequence",
       model_of(cat({ld(11, cat({ld(1, "bin_input"), ld(2, ld(4, B{}))})), capped_pair})),
       "bin_input is not a tensor"},
      {"bin_input without elem_type",
       model_of(cat({ld(11, cat({ld(1, "bin_input"), ld(2, ld(1, ld(2, B{})))})), capped_pair})),
       "bin_input is not a tensor"},
      {"bin_input of doubles", model_of(cat({ld(11, tensor_input("bin_input", 11)), capped_pair})),
       "bin_input has element type 11, not a float"},
      {"bin_input of 2^40",
       model_of(cat({ld(11, tensor_input("bin_input", 1ull << 40)), capped_pair})),
       "bin_input has element type 1099511627776, not a float"},
      // the element type's own read is not wrapped
      {"empty elem_type",
       model_of(cat({ld(11, cat({ld(1, "bin_input"), ld(2, ld(1, ld(1, B{})))})), capped_pair})),
       "truncated varint"},
      {"malformed type",
       model_of(cat({ld(11, cat({ld(1, "bin_input"), B{0x12, 0x01, 0x0B}})), capped_pair})),
       "malformed ONNX model: unsupported wire type 3"},
      {"invalid UTF-8 input",
       model_of(
           cat({bin, ld(1, node({"\xff"}, {"s"}, "Softplus")), ld(1, node({"s"}, {"y"}, "Tanh"))})),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"malformed field before op_type",
       model_of(cat({bin, ld(1, cat({ld(1, "a"), B{0x0B}, ld(4, "Relu")}))})),
       "malformed ONNX model: unsupported wire type 3"},
      {"malformed graph output name", model_of(cat({bin, ld(12, B{0x0A, 0x09})})),
       "malformed ONNX model: truncated"},
      // the output test stops quietly at the bad field, the rewrite then fails on it
      {"malformed field after a Softplus's outputs",
       model_of(cat({bin, ld(1, cat({ld(1, "x"), ld(2, "s"), ld(4, "Softplus"), B{0x0F}})),
                     ld(1, node({"s"}, {"y"}, "Tanh"))})),
       "malformed ONNX model: unsupported wire type 7"},
  };
  // Each case is run without a list and with a list that names a real output, an absent one, and
  // an empty one. The error must be the same either way.
  for (const auto& c : cases) {
    for (const Names& outs : {Names(), list({"y", "b", ""})}) {
      auto r = native_net::adapt(c.model, CapOp::Clip, outs);
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(error_text(r.error()), c.error) << c.what;
    }
  }
}

TEST(Adapt, MalformedFieldsThatNoPassReadsGoThrough) {
  // behind the op_type of a Relu; behind the output of a Softplus that fails the test
  const B relu = cat({ld(1, "a"), ld(2, "b"), ld(4, "Relu"), B{0x0B}});
  const B sp = cat({ld(1, "b"), ld(2, "s"), ld(4, "Softplus"), B{0x0F}});
  const B model = model_of(graph_of({ld(1, relu), ld(1, sp), ld(12, ld(1, "s"))}));
  auto r = native_net::adapt(model, CapOp::Min, std::nullopt);
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  EXPECT_EQ(*r, model);
}

TEST(Adapt, PrunesToTheListedOutputs) {
  // Graph field numbers used: 11 inputs, 5 initializers, 1 nodes, 12 outputs, 13 value_info. The
  // third output has an empty name.
  const B graph = graph_of({
      ld(11, tensor_input("bin_input", 1)),
      ld(5, cat({ld(8, "w"), ld(9, B(4, 1))})),
      ld(1, node({"bin_input", "w"}, {"h"}, "MatMul")),  // 2: needed by a
      ld(1, node({"h"}, {"a"}, "Relu")),                 // 3: output a
      ld(1, node({"h", ""}, {"d"}, "Sigmoid")),          // 4: feeds nothing wanted
      ld(1, node({"bin_input"}, {"c"}, "Relu")),         // 5: output c, not listed
      ld(12, ld(1, "a")),
      ld(12, ld(1, "c")),
      ld(12, ld(2, B{})),
      ld(13, ld(1, "h")),
  });
  // Keeps only the nodes that lead to a listed output, in their original order, and only the
  // listed outputs that exist. "missing" names nothing and is ignored. Inputs, initializers and
  // value_info stay even when unused.
  auto r = native_net::adapt(model_of(graph), CapOp::Min, list({"a", "missing"}));
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  const B want =
      graph_of({ld(11, tensor_input("bin_input", 1)), ld(5, cat({ld(8, "w"), ld(9, B(4, 1))})),
                ld(1, node({"bin_input", "w"}, {"h"}, "MatMul")), ld(1, node({"h"}, {"a"}, "Relu")),
                ld(12, ld(1, "a")), ld(13, ld(1, "h"))});
  EXPECT_EQ(hex(*r), hex(model_of(want)));

  // An engaged empty list drops every node and every graph output, but keeps inputs, initializers
  // and value_info.
  auto nothing = native_net::adapt(model_of(graph), CapOp::Min, list({}));
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(
      hex(*nothing),
      hex(model_of(graph_of({ld(11, tensor_input("bin_input", 1)),
                             ld(5, cat({ld(8, "w"), ld(9, B(4, 1))})), ld(13, ld(1, "h"))}))));
}

TEST(Adapt, EveryGraphFieldIsRewrittenByItself) {
  const B g = graph_of({ld(11, tensor_input("bin_input", 10)),
                        ld(1, node({"x"}, {"s"}, "Softplus")), ld(1, node({"s"}, {"y"}, "Tanh"))});
  // Two graph fields with a varint between them: each graph is rewritten separately, so both come
  // out identical and the varint stays where it was.
  const B model = cat({ld(7, g), vint(1, 8), ld(7, g)});
  auto r = native_net::adapt(model, CapOp::Min, std::nullopt);
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  auto top = native_net::Fields::collect(*r);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 3u);
  EXPECT_EQ(hex(B((*top)[0].raw.begin(), (*top)[0].raw.end())),
            hex(B((*top)[2].raw.begin(), (*top)[2].raw.end())));
  // bin_input's element type here is 10, so the appended initializer takes that type and two raw
  // bytes. Only the end of the rewritten graph is compared, because that is where the initializer
  // is appended.
  const std::string want_init = hex(cap_initializer(10, {0x00, 0x49}));
  const std::string got = hex(B((*top)[0].payload.begin(), (*top)[0].payload.end()));
  EXPECT_EQ(got.substr(got.size() - want_init.size()), want_init);
}

// ---------------- real models ----------------

TEST(AdaptModels, PrunedWithClipPassesTheChecker) {
  // The fixture is read from the build directory; an empty result means it was not found.
  const B model = fixture("net.onnx");
  ASSERT_FALSE(model.empty());
  auto r = native_net::adapt(model, CapOp::Clip, five());
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  // A second run on the same input must give identical bytes, so the result does not depend on
  // earlier calls.
  auto again = native_net::adapt(model, CapOp::Clip, five());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *r);

  auto in = inspect(*r);
  ASSERT_TRUE(in.ok) << in.output;
  const auto& g = in.graph;
  // Pruning to five() keeps these nodes in their original order. The one cap node is inserted just
  // before value_sp, the first Softplus that reads t1.
  EXPECT_EQ(
      names(g["nodes"], "name"),
      (std::vector<std::string>{"trunk", "policy_head", "value_pre", "t1/capped", "value_sp",
                                "value_tanh", "misc_sp", "misc_tanh", "moremisc_pre", "moremisc_sp",
                                "moremisc_tanh", "own_pre", "own_sp", "own_tanh"}));
  const auto* cap = find_node(g, "t1/capped");
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ((*cap)["op"], "Clip");
  EXPECT_EQ(names((*cap)["inputs"]), (std::vector<std::string>{"t1", "", "velmora/softplus_cap"}));
  EXPECT_EQ(names((*cap)["outputs"]), std::vector<std::string>{"t1/capped"});
  // The cap node carries no attributes; with Clip, the limit comes only from its third input.
  EXPECT_EQ((*cap)["attributes"], 0);
  for (const char* sp : {"value_sp", "misc_sp"})
    EXPECT_EQ(names((*find_node(g, sp))["inputs"]), std::vector<std::string>{"t1/capped"}) << sp;
  // read by a Relu that pruning drops; a graph output: both stay uncapped
  EXPECT_EQ(names((*find_node(g, "moremisc_sp"))["inputs"]), std::vector<std::string>{"t3"});
  EXPECT_EQ(names((*find_node(g, "own_sp"))["inputs"]), std::vector<std::string>{"t4"});

  EXPECT_EQ(names(g["outputs"]), five());
  EXPECT_EQ(names(g["inputs"]), (std::vector<std::string>{"bin_input", "global_input"}));
  // value_info and initializers survive pruning even when nothing reads them, such as "dead" and
  // "unused_w".
  EXPECT_EQ(names(g["value_info"]), (std::vector<std::string>{"h", "dead"}));
  EXPECT_EQ(names(g["initializers"], "name"),
            (std::vector<std::string>{"w_trunk", "w_policy", "w_value", "w_misc", "w_own", "w_aux",
                                      "unused_w", "velmora/softplus_cap"}));
  // The cap initializer is appended last, as a float scalar with no dims.
  const auto& init = g["initializers"].back();
  EXPECT_EQ(init["data_type"], 1);
  EXPECT_TRUE(init["dims"].empty());
  EXPECT_EQ(init["raw"], "00002041");
}

TEST(AdaptModels, WholeGraphWithMinPassesTheChecker) {
  const B model = fixture("net.onnx");
  auto r = native_net::adapt(model, CapOp::Min, std::nullopt);
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  auto in = inspect(*r);
  ASSERT_TRUE(in.ok) << in.output;
  const auto& g = in.graph;
  auto original = inspect(model);
  ASSERT_TRUE(original.ok) << original.output;
  // every node kept, two cap nodes added
  EXPECT_EQ(g["nodes"].size(), original.graph["nodes"].size() + 2);
  EXPECT_EQ(g["outputs"], original.graph["outputs"]);
  for (const char* x : {"t1", "t5"}) {
    const auto* cap = find_node(g, std::string(x) + "/capped");
    ASSERT_NE(cap, nullptr) << x;
    EXPECT_EQ((*cap)["op"], "Min");
    EXPECT_EQ(names((*cap)["inputs"]), (std::vector<std::string>{x, "velmora/softplus_cap"}));
  }
  EXPECT_EQ(names((*find_node(g, "aux_sp"))["inputs"]), std::vector<std::string>{"t5/capped"});
  // Two cap nodes share a single initializer.
  EXPECT_EQ(std::count_if(g["initializers"].begin(), g["initializers"].end(),
                          [](const auto& i) { return i["name"] == "velmora/softplus_cap"; }),
            1);

  // a list naming nothing the graph produces drops every node and graph output
  auto none = native_net::adapt(model, CapOp::Min, list({"nothing"}));
  ASSERT_TRUE(none.ok());
  // This graph is inspected with --no-check and only described, not validated.
  auto empty = inspect(*none, false);
  ASSERT_TRUE(empty.ok) << empty.output;
  EXPECT_TRUE(empty.graph["nodes"].empty());
  EXPECT_TRUE(empty.graph["outputs"].empty());
  EXPECT_EQ(empty.graph["initializers"].size(), original.graph["initializers"].size());
}

TEST(AdaptModels, OtherElementTypes) {
  // The net16 fixture's bin_input has element type 10, so the cap initializer takes that type with
  // two raw bytes.
  auto r16 = native_net::adapt(fixture("net16.onnx"), CapOp::Clip, std::nullopt);
  ASSERT_TRUE(r16.ok()) << error_text(r16.error());
  auto in = inspect(*r16);
  ASSERT_TRUE(in.ok) << in.output;
  const auto& init = in.graph["initializers"].back();
  EXPECT_EQ(init["name"], "velmora/softplus_cap");
  EXPECT_EQ(init["data_type"], 10);
  EXPECT_EQ(init["raw"], "0049");

  auto r64 = native_net::adapt(fixture("net64.onnx"), CapOp::Min, std::nullopt);
  ASSERT_FALSE(r64.ok());
  EXPECT_EQ(error_text(r64.error()), "bin_input has element type 11, not a float");

  auto rx = native_net::adapt(fixture("no_bin_input.onnx"), CapOp::Min, std::nullopt);
  ASSERT_FALSE(rx.ok());
  EXPECT_EQ(error_text(rx.error()), "the graph has no input bin_input");

  // no qualifying Softplus and no list: byte for byte unchanged
  const B plain = fixture("plain.onnx");
  auto rp = native_net::adapt(plain, CapOp::Min, std::nullopt);
  ASSERT_TRUE(rp.ok());
  EXPECT_EQ(*rp, plain);
}

TEST(AdaptModels, RunInOnnxRuntimeLikeTheOriginal) {
  const B model = fixture("net.onnx");
  // All eight named outputs of the fixture. The unpruned Min variant is compared on every one, the
  // pruned Clip variant only on five().
  const std::vector<std::string> all = {"policy",    "value",        "miscvalue", "moremiscvalue",
                                        "ownership", "ownership_sp", "extra",     "aux"};
  // With inputs this small, every adapted output must match the unadapted model within
  // expect_near_all's tolerance.
  const std::vector<float> small = {0.05f, -0.1f, 0.08f, 0.02f};
  const Outputs original = run(model, small, all);
  ASSERT_EQ(original.size(), all.size());

  struct Variant {
    CapOp cap;
    Names outputs;
  };
  for (const Variant& v : {Variant{CapOp::Clip, five()}, Variant{CapOp::Min, std::nullopt}}) {
    auto adapted = native_net::adapt(model, v.cap, v.outputs);
    ASSERT_TRUE(adapted.ok()) << error_text(adapted.error());
    const auto& wanted = v.outputs ? *v.outputs : all;
    const Outputs got = run(*adapted, small, wanted);
    ASSERT_EQ(got.size(), wanted.size());
    for (const auto& name : wanted) expect_near_all(got.at(name), original.at(name), name);
  }
}

TEST(AdaptModels, CapLimitsTheSoftplusInputInOnnxRuntime) {
  // The probe model also outputs t1 and the cap node's output t1/capped; it
  // becomes valid once adapted.
  const B probe = fixture("probe.onnx");
  const std::vector<float> large = {30.0f, -24.0f, 18.0f, 9.0f};
  const B plain_net = fixture("net.onnx");
  // The three heads compared against this run come from the unadapted net fixture, not the probe.
  const Outputs original = run(plain_net, large, {"policy", "moremiscvalue", "ownership"});

  struct Variant {
    CapOp cap;
    Names outputs;
  };
  std::vector<std::string> listed = five();
  listed.push_back("t1");
  listed.push_back("t1/capped");
  // Both variants request the listed names, including t1/capped. That name exists only after adapt
  // has added the cap node, and without it this probe would not load as a valid model.
  for (const Variant& v : {Variant{CapOp::Clip, listed}, Variant{CapOp::Min, std::nullopt}}) {
    auto adapted = native_net::adapt(probe, v.cap, v.outputs);
    ASSERT_TRUE(adapted.ok()) << error_text(adapted.error());
    auto in = inspect(*adapted);
    ASSERT_TRUE(in.ok) << in.output;
    const Outputs got = run(*adapted, large, listed);
    ASSERT_EQ(got.size(), listed.size());
    const auto& t1 = got.at("t1");
    const auto& capped = got.at("t1/capped");
    ASSERT_EQ(capped.size(), t1.size());
    ASSERT_TRUE(std::any_of(t1.begin(), t1.end(), [](float t) { return t > 10; }));
    ASSERT_TRUE(std::any_of(t1.begin(), t1.end(), [](float t) { return t < 10; }));
    for (std::size_t i = 0; i < t1.size(); ++i) {
      // Exact equality: both Min and Clip must pass t1 through unchanged below the cap and return
      // exactly 10 above it.
      EXPECT_EQ(capped[i], std::min(t1[i], 10.0f)) << i;
      // Softplus is computed as log1p(exp(x)) in double, then Tanh, as a reference for the two
      // capped heads value and miscvalue.
      const float want = float(std::tanh(std::log1p(std::exp(double(capped[i])))));
      EXPECT_NEAR(got.at("value")[i], want, 1e-6) << i;
      EXPECT_NEAR(got.at("miscvalue")[i], want, 1e-6) << i;
    }
    // These heads take no capped input, so they must still match the plain net on the same large
    // inputs.
    for (const char* name : {"policy", "moremiscvalue", "ownership"})
      expect_near_all(got.at(name), original.at(name), name);
  }
}
