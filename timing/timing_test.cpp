#include "timing/timing.h"

#include <gtest/gtest.h>

#include <cmath>

namespace salvo {
namespace {
using std::chrono::microseconds;

TEST(Timing, EveryDurationLandsInABucketWhoseMiddleIsNearIt) {
  size_t last = 0;
  for (uint64_t us = 0; us < (1ull << 22); us = us < 64 ? us + 1 : us + us / 7) {
    const size_t b = Timing::BucketOf(us);
    ASSERT_LT(b, Timing::kBuckets) << us;
    ASSERT_GE(b, last) << us;  // longer never lands lower
    last = b;
    const double mid = Timing::MiddleOf(b);
    if (us < 8)
      EXPECT_EQ(mid, static_cast<double>(us) + 0.5);
    else
      EXPECT_LE(std::abs(mid - static_cast<double>(us)) / static_cast<double>(us), 0.125) << us << " in " << b;
  }
  // Past the last bucket's range, still the last bucket.
  EXPECT_EQ(Timing::BucketOf(~0ull), Timing::kBuckets - 1);
}

TEST(Timing, QuantilesAndMeanOfKnownDurations) {
  Timing t;
  EXPECT_EQ(t.Describe(), "none");
  EXPECT_EQ(t.Quantile(0.5), 0);
  // 1 .. 1000 ms, one each: p50 near 500 ms, p99 near 990, mean 500.5.
  for (int ms = 1; ms <= 1000; ++ms) t.Add(microseconds(ms * 1000));
  EXPECT_EQ(t.count(), 1000u);
  EXPECT_NEAR(t.Mean(), 500.5, 1e-9);
  EXPECT_NEAR(t.Quantile(0.5), 500, 500 * 0.125);
  EXPECT_NEAR(t.Quantile(0.99), 990, 990 * 0.125);
  EXPECT_LE(t.Quantile(0.5), t.Quantile(0.99));
  // A negative duration (clocks read on two threads) counts as none.
  Timing z;
  z.Add(microseconds(-5));
  EXPECT_EQ(z.Mean(), 0);
  EXPECT_LT(z.Quantile(1), 0.001);
}

TEST(Timing, CountsTakenApartTellWhatCameBetween) {
  Timing t;
  for (int i = 0; i < 100; ++i) t.Add(microseconds(100));  // 0.1 ms
  const Timing::Counts before = t.counts();
  for (int i = 0; i < 10; ++i) t.Add(microseconds(20'000));  // 20 ms
  const Timing::Counts between = t.counts() - before;
  EXPECT_EQ(between.count, 10u);
  EXPECT_EQ(between.sum_us, 200'000u);
  EXPECT_NEAR(between.Quantile(0.5), 20, 20 * 0.125);
  EXPECT_NEAR(between.Mean(), 20, 1e-9);
  // The whole histogram still holds both.
  EXPECT_NEAR(t.Quantile(0.5), 0.1, 0.1 * 0.125);
  EXPECT_EQ((Timing::Counts{} - Timing::Counts{}).Quantile(0.99), 0);
}

}  // namespace
}  // namespace salvo
