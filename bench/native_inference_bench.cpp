// One Base64 request round trip through the command body against the network
// run alone, for the same positions, on the float32 benchmark network at 19x19
// (float16 convolutions are slow on the CPU provider).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <random>

#include "framework/codec/base64.hpp"
#include "framework/codec/half.hpp"
#include "src/native_inference.hpp"

using namespace velmora;

namespace {

using Bytes = std::vector<std::uint8_t>;
// Board side; kArea is 361 points per plane.
constexpr std::uint16_t kBoard = 19;
constexpr std::size_t kArea = kBoard * kBoard;

struct Positions {
  std::vector<f16> spatial;
  std::vector<f16> global;
  std::string request;  // Base64 of the evaluate request
};

// Set up once: a temporary directory holding the nets and compiled nets, a loaded runtime, and for
// batches 8 and 1 an opened session and one encoded request.
struct Bench {
  std::filesystem::path dir;
  std::shared_ptr<NativeInference> inference;
  std::map<std::uint16_t, Positions> positions;

  Bench() {
    // A random suffix keeps separate runs from sharing a directory.
    dir = std::filesystem::temp_directory_path() /
          ("velmora-inference-bench-" + std::to_string(std::random_device()()));
    State state;
    state.nets_dir = dir / "nets";
    state.compiled_dir = dir / "compiled-nets";
    state.recent = RecentSessions::load(dir / "recent-sessions.json");
    auto runtime = NativeRuntime::load("runtime", std::nullopt);
    if (!runtime) abort_with(runtime.error().alternate());
    state.runtime = std::move(*runtime);
    inference = std::make_shared<NativeInference>(
        NativeInference{std::nullopt, std::make_shared<fw::Mutex<State>>(std::move(state))});

    std::ifstream in(std::filesystem::path(VELMORA_INFERENCE_FIXTURES) / "bench-b6c96-f32.onnx",
                     std::ios::binary);
    Bytes model(std::istreambuf_iterator<char>(in), {});
    std::mt19937 rng(7);
    // Order matters: batch 8 sends op 2 with the model bytes, then batch 1 sends op 1 with no
    // payload and relies on the net that batch 8 stored.
    for (std::uint16_t batch : {8, 1}) {
      // Committed once, then opened in the second shape.
      auto reply = native_inference::reply(
          *inference->state, request(batch == 8 ? 2 : 1, batch, batch == 8 ? model : Bytes{}, 0));
      // A reply needs at least 4 bytes and a first byte of 0. Anything else is printed as text and
      // the program aborts.
      if (reply.size() < 4 || reply[0] != 0) abort_with(std::string(reply.begin(), reply.end()));
      Positions p;
      // Batch 8 gives 8 × 22 × 361 = 63536 spatial and 152 global values; batch 1 gives 7942 and
      // 19.
      p.spatial.resize(batch * 22 * kArea);
      p.global.resize(batch * 19);
      for (auto& v : p.spatial) v = fw::half::from_float(rng() % 3 == 0 ? 1.0f : 0.0f);
      for (auto& v : p.global) v = fw::half::from_float(float(rng() % 100) / 100.0f);
      Bytes payload;
      // Little-endian halves, spatial then global: for batch 8 that is (63536 + 152) × 2 = 127376
      // bytes.
      for (const auto* part : {&p.spatial, &p.global})
        for (f16 v : *part) {
          payload.push_back(static_cast<std::uint8_t>(v));
          payload.push_back(static_cast<std::uint8_t>(v >> 8));
        }
      p.request = fw::base64::encode(request(3, batch, payload, batch));
      positions[batch] = std::move(p);
    }
  }
  ~Bench() {
    // The error is collected rather than thrown, so a failed removal does not abort teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Layout: op, name length 5, the name, then batch and board as little-endian 16-bit values, rows
  // only for op 3, then the payload. Op 1 at batch 1 gives 1, 5, b, e, n, c, h, 1, 0, 19, 0.
  static Bytes request(std::uint8_t op, std::uint16_t batch, const Bytes& payload,
                       std::uint16_t rows) {
    Bytes out{op, 5, 'b', 'e', 'n', 'c', 'h'};
    for (std::uint16_t v : {batch, kBoard}) {
      out.push_back(static_cast<std::uint8_t>(v));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    if (op == 3) {
      out.push_back(static_cast<std::uint8_t>(rows));
      out.push_back(static_cast<std::uint8_t>(rows >> 8));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }

  [[noreturn]] static void abort_with(const std::string& why) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", why.c_str());
    std::abort();
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void Forward(benchmark::State& st, std::uint16_t batch) {
  Bench& b = bench();
  const Positions& p = b.positions.at(batch);
  // The state lock is held for the whole benchmark, so the command body cannot run beside it.
  // sessions.at throws if set-up did not open this shape.
  auto locked = b.inference->state->lock();
  const KataGoNet& net = locked.guard->sessions.at({"bench", {batch, kBoard}});
  for (auto _ : st) {
    auto out =
        net.forward(std::span<const f16>(p.spatial), std::span<const f16>(p.global), std::nullopt);
    if (!out) st.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}

void RoundTrip(benchmark::State& st, std::uint16_t batch) {
  Bench& b = bench();
  const Positions& p = b.positions.at(batch);
  for (auto _ : st) {
    // A promise carries the callback's result back, and get blocks until the callback has run.
    std::promise<fw::Result<std::string>> answer;
    native_inference_request(b.inference, p.request, [&answer](fw::Result<std::string> r) {
      answer.set_value(std::move(r));
    });
    auto result = answer.get_future().get();
    // Six leading 'A' characters are 36 zero bits, so the reply's first four bytes are zero.
    // Anything else, or a result under 8 characters, counts as a failure.
    if (!result || result->size() < 8 || result->substr(0, 6) != "AAAAAA")
      st.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(result);
  }
}

void BM_Forward8(benchmark::State& st) { Forward(st, 8); }
void BM_RoundTrip8(benchmark::State& st) { RoundTrip(st, 8); }
void BM_Forward1(benchmark::State& st) { Forward(st, 1); }
void BM_RoundTrip1(benchmark::State& st) { RoundTrip(st, 1); }

// Batch 8 runs for at least 2 seconds and batch 1 for at least 1.
BENCHMARK(BM_Forward8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTrip8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Forward1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RoundTrip1)->UseRealTime()->MinTime(1.0);

}  // namespace

#include "bench_main.hpp"

// Each round trip is divided by the network run alone for the same batch.
VELMORA_BASELINE("BM_RoundTrip8", "BM_Forward8");
VELMORA_BASELINE("BM_RoundTrip1", "BM_Forward1");
