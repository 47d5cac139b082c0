// The main of every benchmark program: runs the benchmarks, then prints each
// one's time as a ratio against its baseline, measured in the same run.
//
// A benchmark's baseline is the one named with VELMORA_BASELINE(name, baseline),
// else the first benchmark of the program whose name holds "Baseline".
// VELMORA_NOTE(text) adds a line under the ratios. Of repeated runs the fastest
// counts.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace velmora::bench {

inline std::map<std::string, std::string>& baselines() {
  static std::map<std::string, std::string> m;
  return m;
}

struct Baseline {
  Baseline(const char* name, const char* baseline) { baselines()[name] = baseline; }
};

// Lines printed under the ratios: what a ratio is measured against, its goal.
inline std::vector<std::string>& notes() {
  static std::vector<std::string> n;
  return n;
}

struct Note {
  explicit Note(const char* text) { notes().push_back(text); }
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      // Of repeated runs (--benchmark_repetitions) the fastest counts.
      const double time = r.GetAdjustedRealTime();
      auto [it, fresh] = times_.emplace(name, time);
      if (fresh)
        order_.push_back(name);
      else
        it->second = std::min(it->second, time);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::string fallback;
    for (const auto& n : order_)
      if (n.find("Baseline") != std::string::npos) {
        fallback = n;
        break;
      }
    // A benchmark that is another's baseline gets no ratio of its own.
    auto is_baseline = [](const std::string& n) {
      for (const auto& [name, b] : baselines())
        if (n.rfind(b, 0) == 0 && (n.size() == b.size() || n[b.size()] == '/')) return true;
      return false;
    };
    std::printf("\nratios (time per iteration against the baseline of the same run):\n");
    for (const auto& n : order_) {
      if (is_baseline(n)) continue;
      std::string base = fallback;
      for (const auto& [prefix, b] : baselines())
        if (n.rfind(prefix, 0) == 0) base = b;
      if (base.empty() || base == n) continue;
      auto it = times_.find(base);
      if (it == times_.end()) {
        for (const auto& [k, v] : times_)
          if (k.rfind(base, 0) == 0) it = times_.find(k);
      }
      if (it == times_.end() || it->second <= 0) continue;
      std::printf("  %-48s %8.3fx  %s\n", n.c_str(), times_.at(n) / it->second, it->first.c_str());
    }
    for (const auto& note : notes()) std::printf("  note: %s\n", note.c_str());
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, double> times_;
};

}  // namespace velmora::bench

#define VELMORA_BASELINE_CAT2(a, b) a##b
#define VELMORA_BASELINE_CAT(a, b) VELMORA_BASELINE_CAT2(a, b)
#define VELMORA_BASELINE(name, baseline) \
  static velmora::bench::Baseline VELMORA_BASELINE_CAT(velmora_baseline_, __LINE__)(name, baseline)
#define VELMORA_NOTE(text) \
  static velmora::bench::Note VELMORA_BASELINE_CAT(velmora_note_, __LINE__)(text)

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmora::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
