// Base64 and binary16 throughput, each beside a plain memory copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "framework/codec/base64.hpp"
#include "framework/codec/half.hpp"

using namespace velmora::fw;

namespace {
// One MiB (1 << 20 = 1048576 bytes) per iteration. Every benchmark reports this same count, so its
// bytes per second read directly against memcpy.
constexpr std::size_t kBytes = 1 << 20;

// A fixed seed of 1 gives the same bytes on every run, so runs compare.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = std::uint8_t(rng());
  return v;
}

void BM_MemcpyBaseline(benchmark::State& st) {
  auto src = random_bytes(kBytes);
  std::vector<std::uint8_t> dst(kBytes);
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::DoNotOptimize(dst.data());
    // Without the clobber the copy's result is never read, and the copy may be dropped.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(std::int64_t(st.iterations()) * kBytes);
}

void BM_Base64Encode(benchmark::State& st) {
  auto src = random_bytes(kBytes);
  for (auto _ : st) benchmark::DoNotOptimize(base64::encode(src));
  st.SetBytesProcessed(std::int64_t(st.iterations()) * kBytes);
}

void BM_Base64Decode(benchmark::State& st) {
  // The 1 MiB input encodes to 4 × ceil(1048576 / 3) = 1398104 characters, but the decoded 1 MiB
  // is what is reported.
  auto text = base64::encode(random_bytes(kBytes));
  for (auto _ : st) benchmark::DoNotOptimize(base64::decode(text));
  st.SetBytesProcessed(std::int64_t(st.iterations()) * kBytes);
}

void BM_HalfFromFloats(benchmark::State& st) {
  // kBytes / 4 = 262144 floats, which is 1 MiB of float input.
  std::vector<float> in(kBytes / 4);
  std::mt19937 rng(2);
  for (auto& f : in) f = float(rng()) / float(rng.max());
  std::vector<std::uint16_t> out(in.size());
  for (auto _ : st) {
    half::from_floats(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(std::int64_t(st.iterations()) * kBytes);
}

void BM_HalfToFloats(benchmark::State& st) {
  std::vector<std::uint16_t> in(kBytes / 4);
  // Since 7 is odd, any 65536 consecutive values of i give every 16-bit pattern once, so the
  // 262144 entries hold each pattern four times.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::uint16_t(i * 7);
  std::vector<float> out(in.size());
  for (auto _ : st) {
    half::to_floats(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(std::int64_t(st.iterations()) * kBytes);
}
}  // namespace

BENCHMARK(BM_MemcpyBaseline);
BENCHMARK(BM_Base64Encode);
BENCHMARK(BM_Base64Decode);
BENCHMARK(BM_HalfFromFloats);
BENCHMARK(BM_HalfToFloats);

#include "bench_main.hpp"
