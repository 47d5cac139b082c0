// Adapting a 128 MB model (almost all initializer bytes) against one copy of
// the same bytes into a fresh buffer of the kind adapt returns (same allocation,
// huge pages advised), which pays the page faults any fresh result meets.
// Beside it, for scale, one memory copy into a buffer already in use.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "src/native_net.hpp"

using namespace velmora;
using B = std::vector<std::uint8_t>;

namespace {

// 64 tensors of 2 << 20 = 2,097,152 bytes each give 128 MiB of raw weight data, which is almost
// the whole model.
constexpr std::size_t kWeights = 64;
constexpr std::size_t kWeightBytes = 2 << 20;

// Both overloads forward to put_bytes under the given field number; the string_view one
// reinterprets the characters as bytes, so names and op types go through the same call as raw
// payloads.
void put(B& out, std::uint32_t number, const B& payload) {
  native_net::put_bytes(out, number, payload);
}
void put(B& out, std::uint32_t number, std::string_view s) {
  native_net::put_bytes(out, number, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Each input becomes its own field-1 entry, in the order given, followed by the output name and
// then the op type.
B node(const std::vector<std::string>& in, const std::string& out, std::string_view op) {
  B n;
  for (const auto& i : in) put(n, 1, i);
  put(n, 2, out);
  put(n, 4, op);
  return n;
}

// A KataGo-like graph: bin_input, 64 weight tensors of 2 MB, a chain of
// MatMul nodes with Softplus -> Tanh heads, and the five outputs plus extras.
const B& model() {
  // Built once, on the first call, as a static local, so every benchmark reuses the same bytes and
  // the build cost stays outside the timed loops; the fixed seed 7 gives the same content on every
  // run.
  static const B m = [] {
    std::mt19937 rng(7);
    B graph;
    B info;
    put(info, 1, "bin_input");
    B tensor_type = {0x08, 0x01};
    B type;
    put(type, 1, tensor_type);
    put(info, 2, type);
    put(graph, 11, info);
    B raw(kWeightBytes);
    for (std::size_t i = 0; i < kWeights; ++i) {
      // The buffer is refilled for every tensor, so each tensor carries its own random bytes
      // rather than a shared copy.
      for (auto& b : raw) b = std::uint8_t(rng());
      B t = {0x08, 0x80, 0x04, 0x08, 0x80, 0x01, 0x10, 0x01};  // dims 512 x 256, float
      put(t, 8, "w" + std::to_string(i));
      put(t, 9, raw);
      put(graph, 5, t);
    }
    // The MatMul chain feeds each MatMul the previous MatMul's output, not the Tanh: h1 =
    // MatMul(h0, w1), and each Softplus then Tanh pair hangs off its h as a side branch.
    std::string prev = "bin_input";
    for (std::size_t i = 0; i < kWeights; ++i) {
      const std::string h = "h" + std::to_string(i);
      put(graph, 1, node({prev, "w" + std::to_string(i)}, h, "MatMul"));
      put(graph, 1, node({h}, h + "/sp", "Softplus"));
      put(graph, 1, node({h + "/sp"}, h + "/tanh", "Tanh"));
      prev = h;
    }
    // Six Relu nodes read the last h (h63), and each is also listed as a graph output under field
    // 12; "extra" is the one output the pruned benchmark leaves out.
    for (const char* out :
         {"policy", "value", "miscvalue", "moremiscvalue", "ownership", "extra"}) {
      put(graph, 1, node({prev}, out, "Relu"));
      B o;
      put(o, 1, out);
      put(graph, 12, o);
    }
    B m = {0x08, 0x08};
    put(m, 7, graph);
    return m;
  }();
  return m;
}

void BM_CopyIntoFreshOutputBuffer(benchmark::State& st) {
  const B& m = model();
  for (auto _ : st) {
    // The model is appended at the end of what output_buffer returns, so the fresh allocation's
    // pages are first touched inside the timed loop.
    B copy = native_net::output_buffer(m.size());
    copy.insert(copy.end(), m.begin(), m.end());
    benchmark::DoNotOptimize(copy.data());
  }
  // Bytes processed is iterations times model size for all four benchmarks, so their throughputs
  // compare directly.
  st.SetBytesProcessed(std::int64_t(st.iterations() * model().size()));
}

void BM_MemcpyBaseline(benchmark::State& st) {
  const B& m = model();
  // The destination is sized once, outside the loop, so after the first pass its pages are already
  // mapped; ClobberMemory keeps repeated copies from being dropped.
  B dst(m.size());
  for (auto _ : st) {
    std::memcpy(dst.data(), m.data(), m.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * model().size()));
}

void BM_AdaptWholeGraphMin(benchmark::State& st) {
  const B& m = model();
  for (auto _ : st) {
    // No output list means the whole graph is kept; a failure marks the run as errored instead of
    // timing the error path.
    auto r = native_net::adapt(m, native_net::CapOp::Min, std::nullopt);
    if (!r.ok()) st.SkipWithError(r.error().alternate().c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * model().size()));
}

void BM_AdaptPrunedClip(benchmark::State& st) {
  const B& m = model();
  // The list names five of the six outputs, so "extra" and its Relu are pruned away.
  const std::vector<std::string> outs = {"policy", "value", "miscvalue", "moremiscvalue",
                                         "ownership"};
  for (auto _ : st) {
    auto r = native_net::adapt(m, native_net::CapOp::Clip, outs);
    if (!r.ok()) st.SkipWithError(r.error().alternate().c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * model().size()));
}

}  // namespace

// Milliseconds suit iterations that move about 128 MB each; MinTime 1.0 makes each benchmark run
// for at least a second.
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CopyIntoFreshOutputBuffer)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AdaptWholeGraphMin)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AdaptPrunedClip)->Unit(benchmark::kMillisecond)->MinTime(1.0);

#include "bench_main.hpp"
// Each adapt benchmark is paired with the fresh-buffer copy rather than the memcpy, so both sides
// pay the same page faults.
VELMORA_BASELINE("BM_AdaptWholeGraphMin", "BM_CopyIntoFreshOutputBuffer");
VELMORA_BASELINE("BM_AdaptPrunedClip", "BM_CopyIntoFreshOutputBuffer");
VELMORA_NOTE(
    "BM_Adapt* against one copy into a fresh output buffer of the same kind: about 1.0x "
    "means adapting costs what copying the model once costs");
