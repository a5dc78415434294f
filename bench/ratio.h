// Ratios printed after a benchmark binary has run: the real time of one
// benchmark over another's, against the target it should stay under. A
// benchmark file declares its own at namespace scope:
//   LUMARO_BENCH_RATIO("json::dump / boost::json::serialize", "bm_dump", "bm_serialize", 1.5);
#pragma once

#include <string>

namespace lumaro::bench {

// Registers a ratio; returns a dummy so it can initialise a static.
int add_ratio(std::string label, std::string numerator, std::string denominator, double target);

}  // namespace lumaro::bench

#define LUMARO_BENCH_CONCAT_INNER(a, b) a##b
#define LUMARO_BENCH_CONCAT(a, b) LUMARO_BENCH_CONCAT_INNER(a, b)
#define LUMARO_BENCH_RATIO(label, numerator, denominator, target)                        \
  [[maybe_unused]] static const int LUMARO_BENCH_CONCAT(lumaro_bench_ratio_, __LINE__) = \
      ::lumaro::bench::add_ratio(label, numerator, denominator, target)
