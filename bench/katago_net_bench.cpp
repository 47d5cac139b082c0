// KataGoNet::forward against a bare OrtApi::Run of the same session on ready
// tensors: 8 positions on 19x19, binary16 arrays, a network of six residual
// blocks of 96 channels. Beside it the program's Cpu session (one intra-op thread
// per physical core) against a session of the same net with one intra-op thread.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "framework/codec/half.hpp"
#include "src/katago_net.hpp"

namespace {

using velmora::f16;
using velmora::KataGoNet;

// Positions per evaluation; the evals/s counter is iterations × kBatch.
constexpr std::uint64_t kBatch = 8;
constexpr std::uint64_t kBoard = 19;

// Any set-up or run failure ends the program with status 1, and nothing is measured past it.
void die(const std::string& what) {
  std::fprintf(stderr, "katago_net_bench: %s\n", what.c_str());
  std::exit(1);
}

// The API table for the header's ORT_API_VERSION.
const OrtApi& api() { return *OrtGetApiBase()->GetApi(ORT_API_VERSION); }

// A non-null status is an error, and its message is printed before exiting.
void check(OrtStatus* status) {
  if (status) die(api().GetErrorMessage(status));
}

// Loaded once, on first use; the static's initialiser runs once even when called from several
// threads.
const velmora::NativeRuntime& runtime() {
  static const velmora::NativeRuntime rt = [] {
    auto loaded = velmora::NativeRuntime::load("/", std::nullopt);
    if (!loaded) die(loaded.error().message());
    return std::move(*loaded);
  }();
  return rt;
}

struct Fixture {
  KataGoNet net;
  std::vector<f16> spatial, global;
};

// `threads`: the session's intra-op threads, 0 for the program's own count.
Fixture& fixture(const std::string& name, std::size_t threads = 0) {
  // Keyed by net name and thread count, so benchmarks with the same pair share one loaded net and
  // one set of inputs. Entries are never erased, so returned references stay valid.
  static std::map<std::pair<std::string, std::size_t>, std::unique_ptr<Fixture>> nets;
  auto& slot = nets[{name, threads}];
  if (slot) return *slot;
  std::ifstream in(std::string(VELMORA_KATAGO_FIXTURES) + "/" + name + ".onnx", std::ios::binary);
  if (!in) die("cannot read " + name);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  std::optional<std::size_t> cpu_threads;
  // Only a non-zero count is passed on; 0 leaves the option empty.
  if (threads) cpu_threads = threads;
  auto net = runtime().load_net(bytes, velmora::Backend::Cpu, {kBatch, kBoard}, cpu_threads);
  if (!net) die(net.error().alternate());
  // One warm-up run before any timing keeps first-run costs out of the results.
  if (auto warm = net->warm_up(); !warm) die(warm.error().message());

  std::mt19937 rng(7);
  std::bernoulli_distribution stone(0.3);
  std::normal_distribution<float> scalar(0.0f, 0.5f);
  // 8 × 22 × 361 = 63536 spatial values and 8 × 19 = 152 global ones.
  std::vector<float> spatial(kBatch * 22 * kBoard * kBoard), global(kBatch * 19);
  for (std::size_t i = 0; i < spatial.size(); ++i)
    spatial[i] = (i / (kBoard * kBoard)) % 22 == 0 || stone(rng) ? 1.0f : 0.0f;
  for (auto& g : global) g = scalar(rng);
  // The net moves into the cache first, and the half arrays are filled afterwards from the float
  // arrays.
  slot = std::make_unique<Fixture>(Fixture{std::move(*net), {}, {}});
  slot->spatial.resize(spatial.size());
  slot->global.resize(global.size());
  velmora::fw::half::from_floats(spatial, slot->spatial);
  velmora::fw::half::from_floats(global, slot->global);
  return *slot;
}

void evaluate(benchmark::State& state, Fixture& f) {
  for (auto _ : state) {
    auto out = f.net.forward(std::span<const f16>(f.spatial), std::span<const f16>(f.global),
                             std::nullopt);
    if (!out) die(out.error().message());
    benchmark::DoNotOptimize(out->policy.data());
  }
  // Counts positions, not calls, since each iteration evaluates kBatch of them.
  state.counters["evals/s"] =
      benchmark::Counter(double(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}

void forward(benchmark::State& state, const std::string& name) { evaluate(state, fixture(name)); }

// The program's session against one with a single intra-op thread.
void threads(benchmark::State& state, const std::string& name, std::size_t count) {
  // The program's own session is labelled with its thread count, so the ratio can be read against
  // that count.
  if (count == 0)
    state.SetLabel(fmt::format("{} threads", velmora::katago_net::cpu_session_threads()));
  evaluate(state, fixture(name, count));
}

// The same session run directly on tensors made once, outputs released unread.
void bare_run(benchmark::State& state, const std::string& name) {
  // Uses the same cached session and inputs as forward, so only the wrapping around Run differs.
  Fixture& f = fixture(name);
  OrtMemoryInfo* memory = nullptr;
  check(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  // An f16 net takes the half arrays as they are; an f32 net takes float copies of them.
  const auto elem = f.net.uses_float16 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16
                                       : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  std::vector<float> spatial32(f.spatial.size()), global32(f.global.size());
  velmora::fw::half::to_floats(f.spatial, spatial32);
  velmora::fw::half::to_floats(f.global, global32);
  void* sdata = f.net.uses_float16 ? static_cast<void*>(f.spatial.data()) : spatial32.data();
  void* gdata = f.net.uses_float16 ? static_cast<void*>(f.global.data()) : global32.data();
  // Bytes per element; the f16 spatial tensor is 63536 × 2 = 127072 bytes.
  const std::size_t esize = f.net.uses_float16 ? 2 : 4;
  const int64_t sshape[] = {int64_t(kBatch), 22, int64_t(kBoard), int64_t(kBoard)};
  const int64_t gshape[] = {int64_t(kBatch), 19};
  OrtValue* inputs[2] = {};
  // The tensors wrap the given buffers without copying, so spatial32 and global32 must outlive
  // inputs, which are released at the end.
  check(api().CreateTensorWithDataAsOrtValue(memory, sdata, f.spatial.size() * esize, sshape, 4,
                                             elem, &inputs[0]));
  check(api().CreateTensorWithDataAsOrtValue(memory, gdata, f.global.size() * esize, gshape, 2,
                                             elem, &inputs[1]));
  OrtAllocator* allocator = nullptr;
  check(api().GetAllocatorWithDefaultOptions(&allocator));
  // Every output is requested. The names are copied to strings because each one is freed with the
  // allocator straight away.
  std::size_t count = 0;
  check(api().SessionGetOutputCount(f.net.session(), &count));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* n = nullptr;
    check(api().SessionGetOutputName(f.net.session(), i, allocator, &n));
    names.emplace_back(n);
    check(api().AllocatorFree(allocator, n));
  }
  std::vector<const char*> cnames;
  for (const auto& n : names) cnames.push_back(n.c_str());
  // Fixed input names; if the net does not declare them, Run fails and check exits the program.
  const char* in_names[] = {"bin_input", "global_input"};
  std::vector<OrtValue*> outputs(count);
  for (auto _ : state) {
    check(api().Run(f.net.session(), nullptr, in_names, inputs, 2, cnames.data(), count,
                    outputs.data()));
    // Run fills null slots with new values, so each one is released and reset to null before the
    // next run.
    for (auto*& v : outputs) {
      api().ReleaseValue(v);
      v = nullptr;
    }
  }
  api().ReleaseValue(inputs[0]);
  api().ReleaseValue(inputs[1]);
  api().ReleaseMemoryInfo(memory);
}

}  // namespace

// Each runs at least 3 seconds of real time, reported in milliseconds. The thread benchmarks run
// with a count of 1 and with 0, the program's own count.
BENCHMARK_CAPTURE(threads, f16_one_thread, std::string("bench-b6c96-f16"), 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(threads, f16_program_session, std::string("bench-b6c96-f16"), 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(threads, f32_one_thread, std::string("bench-b6c96-f32"), 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(threads, f32_program_session, std::string("bench-b6c96-f32"), 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(bare_run, Baseline_f16_net, std::string("bench-b6c96-f16"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(forward, f16_net_half_arrays, std::string("bench-b6c96-f16"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(bare_run, Baseline_f32_net, std::string("bench-b6c96-f32"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(forward, f32_net_half_arrays, std::string("bench-b6c96-f32"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

#include "bench_main.hpp"
// Each forward is set against the bare run of the same net, and each program session against one
// thread of the same net. The one-thread and bare-run benchmarks get no ratio of their own.
VELMORA_BASELINE("forward/f16_net_half_arrays", "bare_run/Baseline_f16_net");
VELMORA_BASELINE("forward/f32_net_half_arrays", "bare_run/Baseline_f32_net");
VELMORA_BASELINE("threads/f16_program_session", "threads/f16_one_thread");
VELMORA_BASELINE("threads/f32_program_session", "threads/f32_one_thread");
VELMORA_NOTE(
    "threads/*_program_session against *_one_thread: goal at most 0.286x (3.5x the "
    "evaluations per second) for 8 positions on an 8-core machine that is otherwise idle");
