/*
 * Checks that queued values come out in order, that misfits are skipped, and that the device takes
 * over afterwards.
 */
#include "engine/web/queued_random.h"

#include <gtest/gtest.h>

namespace salvo::web {
namespace {

TEST(QueuedRandom, DrawsTheQueuedValuesThatFitTheRangeThenTheDevices) {
  QueuedRandom r;
  r.Queue({3, 12, 7});
  // A second Queue appends, so -1 and 0 wait behind 7.
  r.Queue({-1, 0});
  EXPECT_EQ(r.Range(0, 10), 3);
  EXPECT_EQ(r.Range(0, 10), 7) << "12 lies outside [0, 10) and is skipped";
  EXPECT_EQ(r.Range(0, 10), 0) << "so is -1";
  // The queue is empty by now, so these values come from the device.
  for (int i = 0; i < 50; ++i) {
    const int v = r.Range(5, 8);
    EXPECT_GE(v, 5);
    EXPECT_LT(v, 8);
  }
}

}  // namespace
}  // namespace salvo::web
