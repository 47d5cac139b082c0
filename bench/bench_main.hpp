// The main of every benchmark program: runs the benchmarks, then prints each
// one's time as a ratio against its baseline, measured in the same run.
//
// A benchmark's baseline is the one named with VELMORA_BASELINE(name, baseline),
// else the first benchmark of the program whose name holds "Baseline".
#pragma once

#include <benchmark/benchmark.h>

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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      if (!times_.count(name)) order_.push_back(name);
      times_[name] = r.GetAdjustedRealTime();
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
    std::printf("\nratios (time per iteration against the baseline of the same run):\n");
    for (const auto& n : order_) {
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmora::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
