/*
 * Sorts durations in microseconds into fixed buckets: one per microsecond below 8, then four per
 * power of two. Adds are relaxed atomics without a lock, so a copy read meanwhile may hold a
 * count, sum and buckets that disagree slightly. Means and quantiles are worked out on such a
 * copy, in milliseconds.
 */
#include "timing/timing.h"

#include <bit>
#include <cstdio>

namespace salvo {

size_t Timing::BucketOf(uint64_t us) {
  if (us < 8) return us;
  // 8 << k .. (16 << k) - 1 is split in four.
  const int e = std::bit_width(us) - 1;  // >= 3
  // The two bits below the top one pick the quarter: 100 has e = 6 and sub = 2, so it lands in
  // bucket 22, which spans 96 to 111 with its middle at 104.
  const size_t sub = (us >> (e - 2)) & 3;
  const size_t b = 8 + static_cast<size_t>(e - 3) * 4 + sub;
  // Bucket 99 starts at 7 << 23, about 58.7 s, and takes everything longer too.
  return b < kBuckets ? b : kBuckets - 1;
}

double Timing::MiddleOf(size_t bucket) {
  if (bucket < 8) return static_cast<double>(bucket) + 0.5;
  const size_t e = (bucket - 8) / 4 + 3, sub = (bucket - 8) % 4;
  const double low = static_cast<double>((4 + sub) << (e - 2));
  return low + static_cast<double>(1ull << (e - 2)) / 2;
}

uint64_t Timing::Micros(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

void Timing::Add(Clock::duration d) { AddMicros(Micros(d)); }

void Timing::AddMicros(uint64_t us) {
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_us_.fetch_add(us, std::memory_order_relaxed);
  buckets_[BucketOf(us)].fetch_add(1, std::memory_order_relaxed);
}

Timing::Counts Timing::counts() const {
  Counts c;
  c.count = count_.load(std::memory_order_relaxed);
  c.sum_us = sum_us_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < kBuckets; ++i) c.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
  return c;
}

double Timing::Counts::Mean() const {
  return count == 0 ? 0 : static_cast<double>(sum_us) / 1000.0 / static_cast<double>(count);
}

double Timing::Counts::Quantile(double q) const {
  // The buckets, not `count`: read one by one while others add, they may
  // hold a few more or fewer.
  uint64_t total = 0;
  for (uint64_t n : buckets) total += n;
  if (total == 0) return 0;
  // Counted from 0 and cut down: 1000 samples at q = 0.99 give 989, the 990th smallest. `q` must
  // lie in 0 to 1.
  const auto rank = static_cast<uint64_t>(q * static_cast<double>(total - 1));
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += buckets[i];
    if (seen > rank) return MiddleOf(i) / 1000.0;
  }
  return MiddleOf(kBuckets - 1) / 1000.0;
}

Timing::Counts Timing::Counts::operator-(const Counts& earlier) const {
  Counts d;
  // Unsigned: with the copies swapped, the counts wrap round to huge values.
  d.count = count - earlier.count;
  d.sum_us = sum_us - earlier.sum_us;
  for (size_t i = 0; i < kBuckets; ++i) d.buckets[i] = buckets[i] - earlier.buckets[i];
  return d;
}

std::string Timing::Describe() const {
  const Counts c = counts();
  if (c.count == 0) return "none";
  char out[96];
  std::snprintf(out, sizeof out, "mean %.2f, p50 %.2f, p99 %.2f ms (%llu)", c.Mean(), c.Quantile(0.5),
                c.Quantile(0.99), static_cast<unsigned long long>(c.count));
  return out;
}

}  // namespace salvo
