/*
 * Durations are cut to whole microseconds and counted in buckets that widen with size; quantiles
 * come back as a bucket's middle, in milliseconds. BucketOf and MiddleOf mirror each other and
 * must change together.
 */
#include "store_etcd/timing.h"

#include <bit>
#include <cstdio>

namespace salvo::etcd {

size_t Timing::BucketOf(uint64_t us) {
  if (us < 8) return us;
  // 8 << k .. (16 << k) - 1 is split in four.
  const int e = std::bit_width(us) - 1;  // >= 3
  // The two bits below the leading one pick the quarter: 100 us has e = 6, sub = 2, so bucket 22.
  const size_t sub = (us >> (e - 2)) & 3;
  const size_t b = 8 + static_cast<size_t>(e - 3) * 4 + sub;
  // The last bucket also takes everything longer.
  return b < kBuckets ? b : kBuckets - 1;
}

double Timing::MiddleOf(size_t bucket) {
  if (bucket < 8) return static_cast<double>(bucket) + 0.5;
  const size_t e = (bucket - 8) / 4 + 3, sub = (bucket - 8) % 4;
  // Bucket 22 gives low 96 and width 16, so middle 104.
  const double low = static_cast<double>((4 + sub) << (e - 2));
  return low + static_cast<double>(1ull << (e - 2)) / 2;
}

void Timing::Add(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  const uint64_t v = us < 0 ? 0 : static_cast<uint64_t>(us);
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_us_.fetch_add(v, std::memory_order_relaxed);
  buckets_[BucketOf(v)].fetch_add(1, std::memory_order_relaxed);
}

double Timing::Mean() const {
  const uint64_t n = count();
  return n == 0 ? 0 : static_cast<double>(sum_us_.load(std::memory_order_relaxed)) / 1000.0 / static_cast<double>(n);
}

double Timing::Quantile(double q) const {
  uint64_t total = 0;
  std::array<uint64_t, kBuckets> at{};
  // Totalling this copy rather than reading count_ keeps the rank within the counts scanned while
  // other threads add.
  for (size_t i = 0; i < kBuckets; ++i) total += at[i] = buckets_[i].load(std::memory_order_relaxed);
  if (total == 0) return 0;
  // Zero-based: of 3 samples, q = 0.5 gives rank 1, the second smallest.
  const auto rank = static_cast<uint64_t>(q * static_cast<double>(total - 1));
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += at[i];
    if (seen > rank) return MiddleOf(i) / 1000.0;
  }
  return MiddleOf(kBuckets - 1) / 1000.0;
}

std::string Timing::Describe() const {
  if (count() == 0) return "none";
  char out[96];
  std::snprintf(out, sizeof out, "mean %.2f, p50 %.2f, p99 %.2f ms (%llu)", Mean(), Quantile(0.5), Quantile(0.99),
                static_cast<unsigned long long>(count()));
  return out;
}

}  // namespace salvo::etcd
