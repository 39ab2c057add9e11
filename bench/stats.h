// The figures of one measured window: latency quantiles, medians of rounds.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

struct Quantiles {
  double p50_ms = 0, p99_ms = 0, p999_ms = 0, max_ms = 0;
  int64_t count = 0;
};

// Quantiles of latencies in microseconds (sorts `us`).
Quantiles LatencyQuantiles(std::vector<uint32_t>& us);

double Median(std::vector<double> v);

// x / y, or 0 when y is 0.
inline double Ratio(double x, double y) { return y > 0 ? x / y : 0.0; }

}  // namespace bench
