// main() of every benchmark binary: runs the benchmarks as Google Benchmark
// does, then prints the declared ratios from the fastest repetition of each.
#include "ratio.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace lumaro::bench {
namespace {

// One ratio to print. Numerator and denominator are full benchmark names as the reporter records
// them, and target is the highest ratio that passes.
struct Ratio {
  std::string label, numerator, denominator;
  double target;
};

// A function-local static is built on first call, so add_ratio works even when called during
// another file's static initialisation.
std::vector<Ratio>& ratios() {
  static std::vector<Ratio> all;
  return all;
}

// Console output as usual, plus each benchmark's best real time in seconds.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Uses coloured default output on a terminal and plain tabular output when stdout is piped.
  RecordingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Aggregate rows such as means are skipped, and so are errored runs, so only individual
      // repetitions compete for the minimum.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // Converts from the run's time unit to seconds; for example, 2.5 ms divided by a multiplier
      // of 1000 gives 0.0025.
      const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto [it, fresh] = seconds_.emplace(run.benchmark_name(), seconds);
      // Repetitions share one name, so each later repetition keeps the smaller of the two times.
      if (!fresh) it->second = std::min(it->second, seconds);
    }
  }
  const std::map<std::string, double>& seconds() const { return seconds_; }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int add_ratio(std::string label, std::string numerator, std::string denominator, double target) {
  ratios().push_back({std::move(label), std::move(numerator), std::move(denominator), target});
  return 0;
}

}  // namespace lumaro::bench

int main(int argc, char** argv) {
  using namespace lumaro::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& seconds = reporter.seconds();
  for (const auto& r : ratios()) {
    auto num = seconds.find(r.numerator);
    auto den = seconds.find(r.denominator);
    if (num == seconds.end() || den == seconds.end() || den->second <= 0) continue;  // filtered out
    const double ratio = num->second / den->second;
    // Ratios above target are flagged, but the exit code stays 0. For example, 8 ms over 2 ms
    // prints 4.00 and passes a target of 4.0.
    std::printf("ratio %-48s %6.2f  (target <= %.2f)%s\n", r.label.c_str(), ratio, r.target,
                ratio <= r.target ? "" : "  ABOVE TARGET");
  }
  return 0;
}
