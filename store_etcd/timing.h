// Timing: a histogram of durations, cheap enough to keep on every write and
// every feed message (a clock read and three relaxed atomic adds), read at
// any time from any thread. Buckets grow by a quarter of a power of two, so
// a quantile is good to about 12 %.
//
// The frontends keep one per stage a write goes through (queued in the
// committer, its Txn, the feed bringing it back, the wait for the tree's
// strand) and log them when they stop: that is where a turn's time goes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace salvo::etcd {

class Timing {
 public:
  using Clock = std::chrono::steady_clock;
  void Add(Clock::duration d);
  void Since(Clock::time_point start) { Add(Clock::now() - start); }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  // In milliseconds; 0 when empty.
  double Mean() const;
  double Quantile(double q) const;
  // "mean M, p50 P, p99 Q ms (N)" or "none".
  std::string Describe() const;

  static constexpr size_t kBuckets = 100;
  // The bucket of a duration in microseconds, and a bucket's middle.
  static size_t BucketOf(uint64_t us);
  static double MiddleOf(size_t bucket);

 private:
  std::atomic<uint64_t> count_{0}, sum_us_{0};
  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
};

}  // namespace salvo::etcd
