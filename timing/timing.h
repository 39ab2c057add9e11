// Timing: a histogram of durations, cheap enough to keep on every write and
// every feed message (a clock read and three relaxed atomic adds), read at
// any time from any thread. Buckets grow by a quarter of a power of two, so
// a quantile is good to about 12 %.
//
// The etcd frontends keep one per stage a write goes through (queued in the
// committer, its Txn, the feed bringing it back, the wait for the tree's
// strand) and log them when they stop; salvo-server keeps one per stage of
// an update (server/stage_stamps.h). Counts are a copy taken at one moment:
// the difference of two is what happened between them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace salvo {

class Timing {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kBuckets = 100;

  // A plain copy of a histogram.
  struct Counts {
    uint64_t count = 0, sum_us = 0;
    std::array<uint64_t, kBuckets> buckets{};
    // In milliseconds; 0 when empty.
    double Mean() const;
    double Quantile(double q) const;
    // What was added after `earlier` (a copy of the same histogram).
    Counts operator-(const Counts& earlier) const;
  };

  void Add(Clock::duration d);
  void AddMicros(uint64_t us);
  void Since(Clock::time_point start) { Add(Clock::now() - start); }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  Counts counts() const;
  double Mean() const { return counts().Mean(); }
  double Quantile(double q) const { return counts().Quantile(q); }
  // "mean M, p50 P, p99 Q ms (N)" or "none".
  std::string Describe() const;

  // The bucket of a duration in microseconds, and a bucket's middle.
  static size_t BucketOf(uint64_t us);
  static double MiddleOf(size_t bucket);
  // Microseconds of a duration, negative ones (clocks read on two threads) as 0.
  static uint64_t Micros(Clock::duration d);

 private:
  std::atomic<uint64_t> count_{0}, sum_us_{0};
  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
};

}  // namespace salvo
