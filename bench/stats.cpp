/*
 * Sorts a window's samples to pick latency quantiles and medians.
 */
#include "bench/stats.h"

#include <algorithm>

namespace bench {

Quantiles LatencyQuantiles(std::vector<uint32_t>& us) {
  Quantiles q;
  q.count = static_cast<int64_t>(us.size());
  if (us.empty()) return q;
  std::sort(us.begin(), us.end());
  auto at = [&](double f) {
    // With 100 samples, 0.50 picks index 50 and 0.999 picks index 99; min keeps the index inside
    // the vector.
    auto i = std::min(us.size() - 1, static_cast<size_t>(f * static_cast<double>(us.size())));
    return us[i] / 1000.0;
  };
  q.p50_ms = at(0.50);
  q.p99_ms = at(0.99);
  q.p999_ms = at(0.999);
  q.max_ms = us.back() / 1000.0;
  return q;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace bench
