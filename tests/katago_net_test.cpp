// KataGo network sessions and evaluation on the real ONNX Runtime, over the
// networks that tests/fixtures/make_nets.py writes.
#include "src/katago_net.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "framework/codec/half.hpp"
#include "framework/runtime/log.hpp"
#include "src/native_net.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Log target used to filter captured messages: Debug records under it are counted as build
// attempts, and Warn records as discards.
constexpr const char* kTarget = "velmora_lib::katago_net";

// Fixtures are found under VELMORA_BUILD_DIR, or under the working directory when that variable is
// unset.
fs::path fixture(const std::string& name) {
  const char* build = std::getenv("VELMORA_BUILD_DIR");
  return fs::path(build ? build : ".") / "fixtures" / "katago" / name;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The failure is non-fatal. The test goes on with whatever bytes the stream yields.
  if (!in) ADD_FAILURE() << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> model(const std::string& name) {
  return read_file(fixture(name + ".onnx"));
}

const fs::path& compiled_dir() {
  // Created once per process. The directory name carries the pid, and any leftover directory of
  // that name is cleared first. It is removed again at process exit.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("katago-net-test-{}", ::getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    std::atexit([] { fs::remove_all(compiled_dir()); });
    return d;
  }();
  return dir;
}

// The one environment of this test program.
const NativeRuntime& runtime() {
  // Every test needs this environment, so a failed load aborts the program instead of failing one
  // test. Compiled entries go to compiled_dir(), which SecondEnvironmentIsRefused checks.
  static const NativeRuntime rt = [] {
    auto loaded = NativeRuntime::load("/nonexistent-runtime-dir", compiled_dir());
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      std::abort();
    }
    return std::move(*loaded);
  }();
  return rt;
}

// Aborts with the alternate form of the error when the net cannot be built. Backend defaults to
// Cpu.
KataGoNet load(const std::string& name, NetShape shape, Backend backend = Backend::Cpu) {
  auto net = runtime().load_net(model(name), backend, shape);
  if (!net) {
    ADD_FAILURE() << name << ": " << net.error().alternate();
    std::abort();
  }
  return std::move(*net);
}

// Inputs and expected outputs for one fixture, read from its .ref.json. `meta` stays empty when
// the JSON holds null there, and outputs are kept by name.
struct Reference {
  NetShape shape;
  std::vector<float> spatial, global;
  std::optional<std::vector<float>> meta;
  std::map<std::string, std::vector<float>> outputs;
};

Reference reference(const std::string& name) {
  std::ifstream in(fixture(name + ".ref.json"));
  const auto doc = nlohmann::json::parse(in);
  Reference r;
  // The shape is built positionally as {batch, board_size}.
  r.shape = {doc.at("batch").get<std::uint64_t>(), doc.at("board_size").get<std::uint64_t>()};
  r.spatial = doc.at("spatial").get<std::vector<float>>();
  r.global = doc.at("global").get<std::vector<float>>();
  if (!doc.at("meta").is_null()) r.meta = doc.at("meta").get<std::vector<float>>();
  for (const auto& [k, v] : doc.at("outputs").items()) r.outputs[k] = v.get<std::vector<float>>();
  return r;
}

std::vector<f16> to_half(const std::vector<float>& v) {
  std::vector<f16> out(v.size());
  fw::half::from_floats(v, out);
  return out;
}

std::vector<float> widen(const std::vector<f16>& v) {
  std::vector<float> out(v.size());
  fw::half::to_floats(v, out);
  return out;
}

// The span borrows from `v`, so the vector must outlive every use of the view.
template <class T>
std::optional<std::span<const T>> opt(const std::optional<std::vector<T>>& v) {
  if (!v) return std::nullopt;
  return std::span<const T>(*v);
}

// Tolerance is abs_tol + rel_tol × |want|: for want 2.0 with 1e-4 and 1e-4 that is 3e-4. The
// negated comparison also flags NaN.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, double abs_tol,
                  double rel_tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  int reported = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double tol = abs_tol + rel_tol * std::fabs(want[i]);
    // Because of &&, `reported` grows only on a mismatch, so at most five failures are printed per
    // array.
    if (!(std::fabs(double(got[i]) - want[i]) <= tol) && reported++ < 5)
      ADD_FAILURE() << what << "[" << i << "]: got " << got[i] << ", want " << want[i];
  }
}

// moremiscvalue is left to the callers, since some nets have no such output.
void expect_matches_reference(const RawOutputs<float>& out, const Reference& ref, double abs_tol,
                              double rel_tol) {
  expect_close(out.policy, ref.outputs.at("policy"), abs_tol, rel_tol, "policy");
  expect_close(out.value, ref.outputs.at("value"), abs_tol, rel_tol, "value");
  expect_close(out.miscvalue, ref.outputs.at("miscvalue"), abs_tol, rel_tol, "miscvalue");
  expect_close(out.ownership, ref.outputs.at("ownership"), abs_tol, rel_tol, "ownership");
}

// ---- numbers ------------------------------------------------------------------------------

TEST(KataGoNetForward, Float32NetMatchesNumpy) {
  for (const char* name : {"tiny-f32", "tiny-meta-f32", "policy-6ch-f32"}) {
    SCOPED_TRACE(name);
    const auto ref = reference(name);
    const auto net = load(name, ref.shape);
    EXPECT_FALSE(net.uses_float16);
    EXPECT_EQ(net.has_meta_input, ref.meta.has_value());
    auto out = net.forward(std::span<const float>(ref.spatial), std::span<const float>(ref.global),
                           opt(ref.meta));
    ASSERT_TRUE(out) << out.error().message();
    // Each batch entry holds board² + 1 policy values per channel, the extra one for passing. For
    // batch 2 on 5x5, 104 values give 2 channels.
    const std::uint64_t pc = ref.outputs.at("policy").size() /
                             (ref.shape.batch * (ref.shape.board_size * ref.shape.board_size + 1));
    EXPECT_EQ(out->policy_channels, pc);
    // The misc widths 10 and 8 are those of these fixtures.
    EXPECT_EQ(out->misc_width, 10u);
    EXPECT_EQ(out->more_misc_width, 8u);
    expect_matches_reference(*out, ref, 1e-4, 1e-4);
    expect_close(out->moremiscvalue, ref.outputs.at("moremiscvalue"), 1e-4, 1e-4, "moremisc");
  }
}

TEST(KataGoNetForward, NetWithoutMoreMiscHasEmptyWidth) {
  const auto ref = reference("tiny-nomore-f32");
  const auto net = load("tiny-nomore-f32", ref.shape);
  EXPECT_FALSE(net.has_more_misc);
  auto out = net.forward(std::span<const float>(ref.spatial), std::span<const float>(ref.global),
                         std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  // A net without the more-misc output reports width 0 and an empty array rather than failing.
  EXPECT_EQ(out->more_misc_width, 0u);
  EXPECT_TRUE(out->moremiscvalue.empty());
  expect_matches_reference(*out, ref, 1e-4, 1e-4);
}

// A bare run of the session on ready binary16 tensors, outputs by name.
std::map<std::string, std::vector<f16>> bare_run(const KataGoNet& net, std::vector<f16> spatial,
                                                 std::vector<f16> global) {
  // check records a failure and frees the status but lets the run go on, so a later null handle
  // shows up as further failures.
  const OrtApi& api = *OrtGetApiBase()->GetApi(ORT_API_VERSION);
  auto check = [&](OrtStatus* s) {
    if (s) {
      ADD_FAILURE() << api.GetErrorMessage(s);
      api.ReleaseStatus(s);
    }
  };
  OrtMemoryInfo* memory = nullptr;
  check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  const auto b = int64_t(net.batch), n = int64_t(net.board_size);
  // Inputs are 22 channels per board point and 19 globals per batch entry. The byte counts above
  // are element counts × 2 for binary16.
  const int64_t sshape[] = {b, 22, n, n}, gshape[] = {b, 19};
  OrtValue* inputs[2] = {};
  // The tensors wrap the caller's buffers. spatial and global are taken by value so those buffers
  // live until after Run.
  check(api.CreateTensorWithDataAsOrtValue(memory, spatial.data(), spatial.size() * 2, sshape, 4,
                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, &inputs[0]));
  check(api.CreateTensorWithDataAsOrtValue(memory, global.data(), global.size() * 2, gshape, 2,
                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, &inputs[1]));
  OrtAllocator* allocator = nullptr;
  check(api.GetAllocatorWithDefaultOptions(&allocator));
  std::size_t count = 0;
  // Output names come from the session itself, so every output the net has is fetched.
  check(api.SessionGetOutputCount(net.session(), &count));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    check(api.SessionGetOutputName(net.session(), i, allocator, &name));
    names.emplace_back(name);
    check(api.AllocatorFree(allocator, name));
  }
  std::vector<const char*> cnames;
  for (const auto& s : names) cnames.push_back(s.c_str());
  const char* in_names[] = {"bin_input", "global_input"};
  std::vector<OrtValue*> outputs(count);
  check(api.Run(net.session(), nullptr, in_names, inputs, 2, cnames.data(), count, outputs.data()));
  std::map<std::string, std::vector<f16>> result;
  for (std::size_t i = 0; i < count; ++i) {
    if (!outputs[i]) continue;
    std::size_t elements = 0;
    OrtTensorTypeAndShapeInfo* info = nullptr;
    check(api.GetTensorTypeAndShape(outputs[i], &info));
    check(api.GetTensorShapeElementCount(info, &elements));
    api.ReleaseTensorTypeAndShapeInfo(info);
    void* data = nullptr;
    check(api.GetTensorMutableData(outputs[i], &data));
    const auto* p = static_cast<const f16*>(data);
    // Data is copied out before ReleaseValue frees the tensor.
    result[names[i]].assign(p, p + elements);
    api.ReleaseValue(outputs[i]);
  }
  api.ReleaseValue(inputs[0]);
  api.ReleaseValue(inputs[1]);
  api.ReleaseMemoryInfo(memory);
  return result;
}

TEST(KataGoNetForward, Float16NetPassesValuesThroughBitForBit) {
  const auto ref = reference("tiny-f16");
  const auto net = load("tiny-f16", ref.shape);
  ASSERT_TRUE(net.uses_float16);
  const auto spatial = to_half(ref.spatial), global = to_half(ref.global);
  auto out = net.forward(std::span<const f16>(spatial), std::span<const f16>(global), std::nullopt);
  ASSERT_TRUE(out) << out.error().message();

  // Equality with a bare library run shows that forward adds no conversion when a binary16 net
  // gets binary16 arrays.
  const auto bare = bare_run(net, spatial, global);
  EXPECT_EQ(out->policy, bare.at("policy"));
  EXPECT_EQ(out->value, bare.at("value"));
  EXPECT_EQ(out->miscvalue, bare.at("miscvalue"));
  EXPECT_EQ(out->moremiscvalue, bare.at("moremiscvalue"));
  EXPECT_EQ(out->ownership, bare.at("ownership"));
  EXPECT_EQ(out->policy_channels, 2u);

  // The session computes in binary16: close to the numpy reference, not equal.
  RawOutputs<float> wide;
  wide.policy = widen(out->policy);
  wide.value = widen(out->value);
  wide.miscvalue = widen(out->miscvalue);
  wide.ownership = widen(out->ownership);
  expect_matches_reference(wide, ref, 0.02, 0.02);

  // binary32 arrays on a binary16 net: the inputs are exact in binary16, the outputs widen exactly.
  auto out32 = net.forward(std::span<const float>(ref.spatial), std::span<const float>(ref.global),
                           std::nullopt);
  ASSERT_TRUE(out32) << out32.error().message();
  // Exact equality: the binary32 path must give the same numbers as widening the binary16 outputs.
  EXPECT_EQ(out32->policy, wide.policy);
  EXPECT_EQ(out32->value, wide.value);
  EXPECT_EQ(out32->ownership, wide.ownership);
  EXPECT_EQ(out32->moremiscvalue, widen(out->moremiscvalue));
}

// A binary32 net given binary16 arrays must equal running it on the widened arrays and rounding
// each output to binary16.
TEST(KataGoNetForward, Float32NetWithHalfArraysWidensAndRounds) {
  const auto ref = reference("tiny-f32");
  const auto net = load("tiny-f32", ref.shape);
  const auto spatial = to_half(ref.spatial), global = to_half(ref.global);
  auto half_out =
      net.forward(std::span<const f16>(spatial), std::span<const f16>(global), std::nullopt);
  ASSERT_TRUE(half_out) << half_out.error().message();
  const auto wide_spatial = widen(spatial), wide_global = widen(global);
  auto float_out = net.forward(std::span<const float>(wide_spatial),
                               std::span<const float>(wide_global), std::nullopt);
  ASSERT_TRUE(float_out);
  EXPECT_EQ(half_out->policy, to_half(float_out->policy));
  EXPECT_EQ(half_out->value, to_half(float_out->value));
  EXPECT_EQ(half_out->miscvalue, to_half(float_out->miscvalue));
  EXPECT_EQ(half_out->moremiscvalue, to_half(float_out->moremiscvalue));
  EXPECT_EQ(half_out->ownership, to_half(float_out->ownership));
  EXPECT_EQ(half_out->misc_width, 10u);
}

TEST(KataGoNetForward, PolicyChannels) {
  const NetShape shape{2, 5};
  const auto inputs = *katago_net::warmup_inputs(2, 5);
  for (const auto& [name, channels] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"policy-flat-f32", 1}, {"policy-6ch-f32", 6}}) {
    SCOPED_TRACE(name);
    const auto net = load(name, shape);
    auto out = net.forward(std::span<const float>(inputs.spatial),
                           std::span<const float>(inputs.global), std::nullopt);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->policy_channels, channels);
    // On 5x5 each channel holds 25 + 1 values per batch entry: 2 × channels × 26.
    EXPECT_EQ(out->policy.size(), 2 * channels * 26);
  }
}

// Seven meta values are passed to a net without a meta input; they must change nothing.
TEST(KataGoNetForward, MetaArrayOfAPlainNetIsIgnored) {
  const auto ref = reference("tiny-f32");
  const auto net = load("tiny-f32", ref.shape);
  const std::vector<float> meta(7, 1.0f);
  auto with = net.forward(std::span<const float>(ref.spatial), std::span<const float>(ref.global),
                          std::span<const float>(meta));
  auto without = net.forward(std::span<const float>(ref.spatial),
                             std::span<const float>(ref.global), std::nullopt);
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->policy, without->policy);
  EXPECT_EQ(with->value, without->value);
}

// ---- failures of a run -----------------------------------------------------------------------

TEST(KataGoNetForward, InputChecks) {
  const NetShape shape{2, 5};
  const auto plain = load("tiny-f32", shape);
  const auto meta_net = load("tiny-meta-f32", shape);
  const auto in = *katago_net::warmup_inputs(2, 5);
  std::vector<float> short_spatial(in.spatial.begin(), in.spatial.end() - 1);
  // One value too few in spatial or one too many in global is enough to be caught.
  std::vector<float> long_global(in.global);
  long_global.push_back(0);
  // A valid meta array holds 192 values per batch entry; 191 per entry gives 382, which is
  // refused.
  const std::vector<float> meta191(2 * 191, 0.0f), meta192(2 * 192, 0.0f);
  struct Case {
    const char* what;
    const KataGoNet* net;
    const std::vector<float>* spatial;
    const std::vector<float>* global;
    const std::vector<float>* meta;
    const char* message;
  } cases[] = {
      {"spatial one short", &plain, &short_spatial, &in.global, nullptr,
       "input lengths do not match batch 2 on a 5x5 board"},
      {"global one long", &plain, &in.spatial, &long_global, nullptr,
       "input lengths do not match batch 2 on a 5x5 board"},
      {"lengths before meta", &meta_net, &short_spatial, &in.global, nullptr,
       "input lengths do not match batch 2 on a 5x5 board"},
      {"no meta", &meta_net, &in.spatial, &in.global, nullptr,
       "the Human SL net needs a metadata input"},
      {"meta of 191 per position", &meta_net, &in.spatial, &in.global, &meta191,
       "meta length 382 does not match batch 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::span<const float>> meta;
    if (c.meta) meta = std::span<const float>(*c.meta);
    auto out =
        c.net->forward(std::span<const float>(*c.spatial), std::span<const float>(*c.global), meta);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
    // binary16 arrays take the same checks.
    auto spatial16 = to_half(*c.spatial), global16 = to_half(*c.global);
    std::vector<f16> meta16;
    std::optional<std::span<const f16>> meta16_view;
    if (c.meta) {
      meta16 = to_half(*c.meta);
      meta16_view = std::span<const f16>(meta16);
    }
    auto out16 = c.net->forward(std::span<const f16>(spatial16), std::span<const f16>(global16),
                                meta16_view);
    ASSERT_FALSE(out16);
    EXPECT_EQ(out16.error().message(), c.message);
  }
  // The net is unchanged by the failed runs.
  auto ok = meta_net.forward(std::span<const float>(in.spatial), std::span<const float>(in.global),
                             std::span<const float>(meta192));
  EXPECT_TRUE(ok) << ok.error().message();
}

// These broken nets load, and the problem appears only when warm_up runs them. With batch 2 on
// 5x5, "policy-no-pass" gives 2 × 2 × 25 = 100 values against 2 × 2 × 26 = 104. "ownership-2ch"
// gives 2 × 2 × 25 = 100 against 2 × 25 = 50.
TEST(KataGoNetForward, OutputChecks) {
  const NetShape shape{2, 5};
  const struct {
    const char* net;
    const char* message;
  } cases[] = {
      {"broken-no-ownership", "the net has no ownership output"},
      {"broken-misc-rank1", "unexpected output shape [2] for batch 2"},
      {"broken-misc-rank3", "unexpected output shape [2, 2, 5] for batch 2"},
      {"broken-misc-batch", "unexpected output shape [4, 5] for batch 2"},
      {"broken-policy-no-pass", "policy holds 100 values, expected 104"},
      {"broken-ownership-2ch", "ownership holds 100 values, expected 50"},
      {"odd-f16-in-f32-out", "cannot extract a tensor of float16 from a tensor of float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.net);
    const auto net = load(c.net, shape);
    auto status = net.warm_up();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
  }
}

TEST(KataGoNetForward, LibraryFailureOfARun) {
  // "bin_input" is float64: the net is not float16, and the run rejects binary32 tensors.
  const auto net = load("odd-bin-input-f64", {1, 5});
  // Only a float16 bin_input marks a net as float16, so a float64 one leaves the flag false.
  EXPECT_FALSE(net.uses_float16);
  auto status = net.warm_up();
  ASSERT_FALSE(status);
  // Only part of the message is checked, since the rest of this text is the library's own.
  EXPECT_THAT(status.error().message(), HasSubstr("Unexpected input data type"));
}

TEST(KataGoNetForward, WarmUpRunsEveryNetKind) {
  for (const char* name :
       {"tiny-f32", "tiny-f16", "tiny-meta-f32", "tiny-meta-f16", "tiny-nomore-f32"}) {
    SCOPED_TRACE(name);
    // The same 3x9 shape is used for every kind, including the meta nets.
    const auto net = load(name, {3, 9});
    auto status = net.warm_up();
    EXPECT_TRUE(status) << status.error().message();
  }
}

TEST(KataGoNetWarmup, Inputs) {
  // Batch 1 on 2x2 gives 22 × 4 = 88 values. Only the first channel, the first four, is set to 1
  // and every global is 0.
  const auto one = *katago_net::warmup_inputs(1, 2);
  ASSERT_EQ(one.spatial.size(), 88u);
  for (std::size_t i = 0; i < 88; ++i) EXPECT_EQ(one.spatial[i], i < 4 ? 1.0f : 0.0f) << i;
  EXPECT_EQ(one.global, std::vector<float>(19, 0.0f));

  const auto two = *katago_net::warmup_inputs(2, 3);
  ASSERT_EQ(two.spatial.size(), 2u * 22 * 9);
  for (std::size_t i = 0; i < two.spatial.size(); ++i) {
    // Each batch entry is a block of 22 × 9 values whose first 9 values, the first channel, are 1.
    const std::size_t point = i % (22 * 9);
    EXPECT_EQ(two.spatial[i], point < 9 ? 1.0f : 0.0f) << i;
  }
  // Globals are 19 per batch entry: 2 × 19 = 38.
  EXPECT_EQ(two.global.size(), 38u);
}

TEST(KataGoNetWarmup, ShapesWhoseInputsCannotBeSized) {
  const struct {
    std::uint64_t batch, board;
    std::string error;
  } cases[] = {
      {16, 1073741824, "warm-up inputs of batch 16 on 1073741824x1073741824 cannot be sized"},
      {1, std::uint64_t(1) << 32,
       "warm-up inputs of batch 1 on 4294967296x4294967296 cannot be sized"},
      {std::uint64_t(1) << 62, 1,
       "warm-up inputs of batch 4611686018427387904 on 1x1 cannot be sized"},
      // Every factor fits; only batch times the values of one position does not
      // (22 * 2^64, which would wrap to an empty buffer).
      {std::uint64_t(1) << 24, std::uint64_t(1) << 20,
       "warm-up inputs of batch 16777216 on 1048576x1048576 cannot be sized"},
  };
  for (const auto& c : cases) {
    auto inputs = katago_net::warmup_inputs(c.batch, c.board);
    ASSERT_FALSE(inputs.ok()) << c.batch << " " << c.board;
    EXPECT_EQ(inputs.error().message(), c.error);
  }
}

// ---- building sessions ---------------------------------------------------------------------

TEST(KataGoNetLoad, FlagsAndMetadata) {
  const auto f32 = load("tiny-f32", {1, 19});
  EXPECT_EQ(f32.batch, 1u);
  EXPECT_EQ(f32.board_size, 19u);
  EXPECT_FALSE(f32.uses_float16);
  EXPECT_FALSE(f32.has_meta_input);
  // The fixture has the more-misc output, so the flag is set.
  EXPECT_TRUE(f32.has_more_misc);
  using Map = std::unordered_map<std::string, std::string>;
  // "bad" holds a value and "bad\xff" a key that are not UTF-8: both are left out.
  EXPECT_EQ(f32.metadata, (Map{{"name", "tiny-f32"}, {"version", "15"}}));

  const auto f16 = load("tiny-f16", {4, 9});
  EXPECT_TRUE(f16.uses_float16);
  EXPECT_EQ(f16.metadata, (Map{{"name", "tiny-f16"}, {"version", "15"}}));

  const auto meta = load("tiny-meta-f16", {2, 5});
  EXPECT_TRUE(meta.has_meta_input);
  EXPECT_TRUE(meta.uses_float16);
  // A net whose metadata holds none of these entries gives an empty map, not a failure.
  EXPECT_TRUE(meta.metadata.empty());

  const auto nomore = load("tiny-nomore-f32", {2, 5});
  EXPECT_FALSE(nomore.has_more_misc);

  // A moved net keeps its session.
  KataGoNet moved = load("tiny-f32", {1, 5});
  KataGoNet target = std::move(moved);
  // The moved-from net holds a null session, so only `target` can run.
  EXPECT_EQ(moved.session(), nullptr);
  EXPECT_TRUE(target.warm_up());
}

TEST(KataGoNetLoad, Failures) {
  auto no_bin = runtime().load_net(model("broken-no-bin-input"), Backend::Cpu, {1, 5});
  ASSERT_FALSE(no_bin);
  // A model without bin_input is refused when loaded, before any run.
  EXPECT_EQ(no_bin.error().message(), "not a quarnel-format KataGo export (no bin_input)");

  // An adapter failure comes back unchanged.
  const std::vector<std::uint8_t> garbage = {0x08, 0x08, 0x3a, 0x05, 0x01};
  auto bad = runtime().load_net(garbage, Backend::Cpu, {1, 5});
  ASSERT_FALSE(bad);
  auto adapted = native_net::adapt(garbage, native_net::CapOp::Min, std::nullopt);
  ASSERT_FALSE(adapted);
  // The bytes are compared through the adapter called directly with Min, and the two errors must
  // read alike in alternate form.
  EXPECT_EQ(bad.error().alternate(), adapted.error().alternate());

  // The adapter takes this model as it is; the library refuses it.
  const std::vector<std::uint8_t> not_onnx = {0x3a, 0x02, 0x0a, 0x00, 0x08, 0xff, 0x01};
  auto refused = runtime().load_net(not_onnx, Backend::Cpu, {1, 5});
  ASSERT_FALSE(refused);
  // "configuring" prefixes backend configuration failures, as the CoreMl tests show. This failure
  // must come from the library itself, with a non-empty message.
  EXPECT_THAT(refused.error().message(), Not(StartsWith("configuring")));
  EXPECT_FALSE(refused.error().message().empty());
}

TEST(KataGoNetLoad, SecondEnvironmentIsRefused) {
  (void)runtime();
  auto again = NativeRuntime::load("/", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "only one environment is allowed per process");
  // The refused load leaves the existing environment, and its compiled folder, as they were.
  EXPECT_EQ(runtime().compiled_dir(), std::optional<fs::path>(compiled_dir()));
  EXPECT_NE(runtime().environment(), nullptr);
}

// Path where a compiled net for these bytes and shape would sit. The key is computed from the
// bytes adapted with Clip and the five outputs named, not from the raw file.
fs::path entry_for(const std::vector<std::uint8_t>& bytes, NetShape shape) {
  const std::vector<std::string> outputs = {"policy", "value", "miscvalue", "moremiscvalue",
                                            "ownership"};
  auto adapted = native_net::adapt(bytes, native_net::CapOp::Clip, outputs);
  EXPECT_TRUE(adapted);
  return compiled_dir() / katago_net::compiled_net_key(*adapted, shape);
}

std::size_t attempts(const fw::log::Capture& capture) {
  return capture.messages(fw::log::Level::Debug, kTarget).size();
}

// With no entry in place a CoreMl build is tried once. It warns nothing and leaves no entry behind
// on failure, and its error carries a detail after the prefix.
TEST(KataGoNetLoad, CoreMlWithoutAnEntryFailsOnce) {
  const auto bytes = model("tiny-f32");
  fw::log::Capture capture;
  auto net = runtime().load_net(bytes, Backend::CoreMl, {2, 5});
  ASSERT_FALSE(net);
  EXPECT_THAT(net.error().message(), StartsWith("configuring CoreMl: "));
  EXPECT_GT(net.error().message().size(), std::string("configuring CoreMl: ").size());
  EXPECT_TRUE(capture.messages(fw::log::Level::Warn, kTarget).empty());
  EXPECT_EQ(attempts(capture), 1u);
  EXPECT_FALSE(fs::exists(entry_for(bytes, {2, 5})));
}

TEST(KataGoNetLoad, CoreMlDiscardsItsEntryAndRetriesOnce) {
  const auto bytes = model("tiny-f16");
  const NetShape shape{8, 19};
  const fs::path entry = entry_for(bytes, shape);
  // The key ends with the batch and the board size, so each shape gets its own folder.
  EXPECT_THAT(entry.filename().string(), testing::EndsWith("-b8-19"));
  fs::create_directories(entry / "compiled");
  // A stale model file stands in the entry so the first attempt meets it.
  std::ofstream(entry / "compiled" / "model.mlmodel") << "stale";
  // Entries of other shapes of the same net are other folders and stay.
  const fs::path other_batch = entry_for(bytes, {4, 19});
  const fs::path other_board = entry_for(bytes, {8, 13});
  EXPECT_NE(other_batch, entry);
  EXPECT_NE(other_board, entry);
  fs::create_directories(other_batch);

  fw::log::Capture capture;
  auto net = runtime().load_net(bytes, Backend::CoreMl, shape);
  ASSERT_FALSE(net);
  EXPECT_THAT(net.error().message(), StartsWith("configuring CoreMl: "));
  const auto warns = capture.messages(fw::log::Level::Warn, kTarget);
  ASSERT_EQ(warns.size(), 1u);
  // The warning names the discarded entry and the error of the build.
  EXPECT_EQ(warns[0], fmt::format("discarding compiled net {}: {:#}", entry.string(), net.error()));
  // Two attempts: the one with the stale entry, then one retry after it is removed. Only that
  // entry is deleted, and the folder of the other batch stays.
  EXPECT_EQ(attempts(capture), 2u);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(other_batch));

  // The same build again finds no entry: no record, no retry.
  capture.clear();
  auto again = runtime().load_net(bytes, Backend::CoreMl, shape);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), net.error().message());
  EXPECT_TRUE(capture.messages(fw::log::Level::Warn, kTarget).empty());
  // With the entry gone, a repeat makes a single attempt that fails the same way, and it logs no
  // warning.
  EXPECT_EQ(attempts(capture), 1u);
}

TEST(KataGoNetLoad, CpuBuildUsesNoEntry) {
  fw::log::Capture capture;
  // Folders in compiled_dir are counted before and after, so a Cpu build must add none.
  const auto before = std::distance(fs::directory_iterator(compiled_dir()), {});
  const auto net = load("tiny-f32", {2, 5});
  EXPECT_EQ(attempts(capture), 1u);
  EXPECT_TRUE(capture.messages(fw::log::Level::Warn, kTarget).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(compiled_dir()), {}), before);
}

TEST(KataGoNetKey, Names) {
  const std::string abc = "abc";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), 3);
  // The key is a 64-digit hexadecimal digest of the bytes, then "-b" with the batch and "-" with
  // the board size. An empty span still gives a full digest.
  EXPECT_EQ(katago_net::compiled_net_key(bytes, {8, 19}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad-b8-19");
  EXPECT_EQ(katago_net::compiled_net_key({}, {1, 9}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855-b1-9");
}

// ---- value types -------------------------------------------------------------------------

TEST(NetShapeForms, DebugAndJson) {
  EXPECT_EQ(debug(NetShape{8, 19}), "NetShape { batch: 8, board_size: 19 }");
  EXPECT_EQ(to_json(NetShape{8, 19}).dump(), R"({"batch":8,"board_size":19})");
  EXPECT_STREQ(debug(Backend::Cpu), "Cpu");
  EXPECT_STREQ(debug(Backend::CoreMl), "CoreMl");
  EXPECT_EQ(std::hash<NetShape>()({8, 19}), std::hash<NetShape>()({8, 19}));
  // UINT64_MAX must survive the round trip through JSON unchanged.
  const NetShape big{UINT64_MAX, 1};
  auto round = net_shape_from_json(to_json(big));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, big);
}

TEST(NetShapeForms, Reader) {
  const struct {
    const char* json;
    std::optional<NetShape> shape;
    const char* message;
  } cases[] = {
      {R"({"batch":8,"board_size":19})", NetShape{8, 19}, ""},
      {R"({"board_size":19,"batch":8})", NetShape{8, 19}, ""},
      {R"({"name":"x","batch":1,"extra":[1],"board_size":9})", NetShape{1, 9}, ""},
      {R"([4,13])", NetShape{4, 13}, ""},
      {R"({"batch":8})", std::nullopt, "missing field `board_size`"},
      {R"({"board_size":8})", std::nullopt, "missing field `batch`"},
      {R"({"batch":-1,"board_size":19})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"batch":1.5,"board_size":19})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"batch":"8","board_size":19})", std::nullopt,
       R"(invalid type: string "8", expected u64)"},
      {R"([4])", std::nullopt, "invalid length 1, expected struct NetShape with 2 elements"},
      {R"([4,13,1])", std::nullopt, "invalid length 3, expected struct NetShape with 2 elements"},
      {R"("8x19")", std::nullopt, R"(invalid type: string "8x19", expected struct NetShape)"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected struct NetShape"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct NetShape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = net_shape_from_json(nlohmann::json::parse(c.json));
    if (c.shape) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.shape);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

// ---- CPU threads --------------------------------------------------------------------------

TEST(KataGoNetThreads, PhysicalCoresOfTheAllowedCpus) {
  // Fake sysfs trees are built under compiled_dir, so they are removed with it at exit.
  const fs::path root = compiled_dir() / "sysfs-cpu";
  // Each case writes cpuN/topology/thread_siblings_list for the CPUs of `lists`
  // (nullopt: no file) and asks about `allowed`.
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> lists;
    std::vector<int> allowed;
    std::size_t want;
  } cases[] = {
      {"one thread per core", {"0", "1", "2", "3"}, {0, 1, 2, 3}, 4},
      {"two threads per core, pairs apart",
       {"0,4", "1,5", "2,6", "3,7", "0,4", "1,5", "2,6", "3,7"},
       {0, 1, 2, 3, 4, 5, 6, 7},
       4},
      {"two threads per core, ranges", {"0-1", "0-1", "2-3", "2-3\n"}, {0, 1, 2, 3}, 2},
      {"affinity to both threads of one core", {"0,4", "1,5", "2,6", "3,7", "0,4"}, {0, 4}, 1},
      {"affinity to one thread of each core", {"0,2", "1,3", "0,2", "1,3"}, {2, 3}, 2},
      {"no topology counts logical CPUs", {std::nullopt, std::nullopt, std::nullopt}, {0, 1, 2}, 3},
      {"an unreadable list counts alone", {"0-1", "x"}, {0, 1}, 2},
      {"a list without its own CPU counts alone", {"0-1", "2-3"}, {0, 1}, 2},
      {"no CPUs still gives one", {}, {}, 1},
      {"capped", std::vector<std::optional<std::string>>(40),
       [] {
         std::vector<int> all(40);
         for (int i = 0; i < 40; ++i) all[i] = i;
         return all;
       }(),
       katago_net::kMaxCpuThreads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is rebuilt for each case so files of an earlier case cannot leak into the next.
    fs::remove_all(root);
    fs::create_directories(root);
    for (std::size_t cpu = 0; cpu < c.lists.size(); ++cpu) {
      if (!c.lists[cpu]) continue;
      const fs::path dir = root / fmt::format("cpu{}", cpu) / "topology";
      fs::create_directories(dir);
      std::ofstream(dir / "thread_siblings_list") << *c.lists[cpu];
    }
    EXPECT_EQ(katago_net::physical_cores(c.allowed, root), c.want);
  }
  fs::remove_all(root);
}

// Counts the entries of /proc/self/task, one per thread of this process on Linux.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A Cpu session runs on a pool of the given size (the library starts all but one of its
// threads with the session); the same evaluation matches the one-thread session.
TEST(KataGoNetThreads, CpuSessionsUseTheirThreadCount) {
  const std::size_t cores = katago_net::cpu_session_threads();
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, katago_net::kMaxCpuThreads);
  const auto ref = reference("tiny-f32");
  const auto bytes = model("tiny-f32");
  (void)runtime();  // the environment has threads of its own
  const std::size_t before = thread_count();
  auto one = runtime().load_net(bytes, Backend::Cpu, ref.shape, 1);
  ASSERT_TRUE(one) << one.error().alternate();
  // A one-thread session adds no thread, and a four-thread one adds three.
  EXPECT_EQ(thread_count(), before);
  auto four = runtime().load_net(bytes, Backend::Cpu, ref.shape, 4);
  ASSERT_TRUE(four) << four.error().alternate();
  EXPECT_EQ(thread_count(), before + 3);
  {
    auto own = runtime().load_net(bytes, Backend::Cpu, ref.shape);
    ASSERT_TRUE(own) << own.error().alternate();
    // Without a count the session takes cpu_session_threads(), adding cores - 1 threads. These are
    // gone once `own` is destroyed at the end of the block.
    EXPECT_EQ(thread_count(), before + 3 + (cores - 1));
  }
  EXPECT_EQ(thread_count(), before + 3);

  auto run = [&](const KataGoNet& net) {
    auto out = net.forward(std::span<const float>(ref.spatial), std::span<const float>(ref.global),
                           std::nullopt);
    EXPECT_TRUE(out) << out.error().message();
    // A failed run yields empty outputs, so the comparisons fail on size instead of reading an
    // empty result.
    return out ? std::move(*out) : RawOutputs<float>{};
  };
  const auto single = run(*one);
  const auto pooled = run(*four);
  expect_matches_reference(pooled, ref, 1e-4, 1e-4);
  // The pooled run must stay within 1e-5 of the one-thread run, not only within the reference
  // tolerance.
  expect_close(pooled.policy, single.policy, 1e-5, 1e-5, "policy against one thread");
  expect_close(pooled.ownership, single.ownership, 1e-5, 1e-5, "ownership against one thread");
}

}  // namespace
}  // namespace velmora
