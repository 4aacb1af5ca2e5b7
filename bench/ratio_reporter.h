// A console reporter that also keeps each benchmark's time per iteration, so a
// bench's main can print how it compares with its reference after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // In seconds: a benchmark and its reference may report in different
    // units.
    for (const auto& r : runs)
      times_[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of a benchmark in seconds (its median with
  // --benchmark_repetitions), 0 when it did not run.
  double time(const std::string& name) const {
    if (auto it = times_.find(name + "_median"); it != times_.end()) return it->second;
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }
  // a's time over b's, 0 when either did not run.
  double ratio(const std::string& a, const std::string& b) const {
    double ta = time(a), tb = time(b);
    return ta > 0 && tb > 0 ? ta / tb : 0.0;
  }

 private:
  std::map<std::string, double> times_;
};

// One benchmark beside its reference, with the goal the comparison is held to.
struct Ratio {
  const char* name;
  const char* reference;
  const char* goal;
};

// Runs the benchmarks, then hands their times to `report`, which prints what
// the bench compares.
template <class Report>
int runAndReport(int argc, char** argv, Report report) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  report(reporter);
  benchmark::Shutdown();
  return 0;
}

// Prints each ratio that both sides ran for.
inline void printRatios(const RatioReporter& reporter, std::initializer_list<Ratio> ratios) {
  for (const auto& r : ratios)
    if (double x = reporter.ratio(r.name, r.reference); x > 0)
      std::printf("%-30s %6.2fx %-22s (goal: %s)\n", r.name, x, r.reference, r.goal);
}

// Runs the benchmarks, then prints each ratio that both sides ran for.
inline int runAndPrintRatios(int argc, char** argv, std::initializer_list<Ratio> ratios) {
  return runAndReport(argc, argv, [ratios](const RatioReporter& r) { printRatios(r, ratios); });
}

}  // namespace bench
