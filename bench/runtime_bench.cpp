// What recording the stack of every throw costs: a throw caught three frames up, from a
// shallow and from a deep stack, against the same exception raised again from an
// exception_ptr, which unwinds the same frames but records nothing.
#include <benchmark/benchmark.h>

#include <exception>
#include <stdexcept>

namespace {

enum class How { Rethrow, Throw };

[[gnu::noinline]] void raise(How how, const std::exception_ptr& ready) {
  if (how == How::Rethrow) std::rethrow_exception(ready);
  throw std::runtime_error("bench");
}

[[gnu::noinline]] void middle(How how, const std::exception_ptr& ready) {
  raise(how, ready);
  benchmark::ClobberMemory();
}

[[gnu::noinline]] void catch_three_up(How how, const std::exception_ptr& ready) {
  try {
    middle(how, ready);
  } catch (const std::exception& e) {
    benchmark::DoNotOptimize(e.what());
  }
}

// Calls `body` from `depth` more frames down the stack.
[[gnu::noinline]] void nested(int depth, How how, benchmark::State& st) {
  if (depth > 0) {
    nested(depth - 1, how, st);
    benchmark::ClobberMemory();
    return;
  }
  for (auto _ : st) {
    auto ready = how == How::Rethrow ? std::make_exception_ptr(std::runtime_error("bench"))
                                     : std::exception_ptr();
    catch_three_up(how, ready);
  }
}

void BM_RethrowBaseline(benchmark::State& st) { nested(int(st.range(0)), How::Rethrow, st); }
void BM_Throw(benchmark::State& st) { nested(int(st.range(0)), How::Throw, st); }

BENCHMARK(BM_RethrowBaseline)->Arg(0)->Arg(40);
BENCHMARK(BM_Throw)->Arg(0)->Arg(40);

}  // namespace

#include "bench_main.hpp"

VELMORA_BASELINE("BM_Throw/0", "BM_RethrowBaseline/0");
VELMORA_BASELINE("BM_Throw/40", "BM_RethrowBaseline/40");
VELMORA_BASELINE("BM_RethrowBaseline/40", "BM_RethrowBaseline/0");
