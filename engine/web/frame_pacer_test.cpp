// How animation frames become engine steps and drawn frames, and when the
// page closes after a quit.
#include "engine/web/frame_pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace salvo::web {
namespace {

// The steps each animation frame at these page times runs.
std::vector<int> StepsAt(const std::vector<double>& times) {
  // A fresh pacer for each list keeps banked time from leaking between cases; its `last_now_` of
  // -1 makes the first Begin bank nothing.
  FramePacer pacer;
  std::vector<int> out;
  for (double now : times) {
    pacer.Begin(now);
    int n = 0;
    while (pacer.TakeStep()) ++n;
    // Begin set the pacer's own count back to 0, so it must match the steps counted here.
    EXPECT_EQ(n, pacer.steps());
    out.push_back(n);
  }
  return out;
}

TEST(FramePacer, RunsTheStepsTheRealTimeCallsForAndNoMoreThanFifteen) {
  const double s = FramePacer::kStep;
  struct Case {
    const char* what;
    std::vector<double> times;
    std::vector<int> steps;
  };
  // Begin caps what it banks, so the gap of nearly ten seconds adds 15 steps of time and the rest
  // is dropped; that is why the frame after it runs one step and not fifteen more. At 120 Hz two
  // half steps have to add up before TakeStep agrees.
  const Case cases[] = {
      {"the first frame only starts the clock", {5.0}, {0}},
      {"a 60 Hz display: one step a frame", {0, s, 2 * s, 3 * s}, {0, 1, 1, 1}},
      {"a 120 Hz display: a step every other frame", {0, s / 2, s, 1.5 * s, 2 * s}, {0, 0, 1, 0, 1}},
      {"a 30 Hz display: two steps a frame", {0, 2 * s, 4 * s}, {0, 2, 2}},
      {"a late frame catches up", {0, s, 4 * s, 5 * s}, {0, 1, 3, 1}},
      {"a hidden tab resumes rather than races", {0, s, 10.0, 10.0 + s}, {0, 1, 15, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(StepsAt(c.times), c.steps) << c.what;
}

TEST(FramePacer, LeavesTheStepsItDidNotTakeForTheNextFrame) {
  // The caller stops early (the engine asked to quit): the time is kept.
  FramePacer pacer;
  pacer.Begin(0);
  pacer.Begin(3 * FramePacer::kStep);
  EXPECT_TRUE(pacer.TakeStep());
  // The same time again banks nothing and only resets the step count; of the three steps banked,
  // two are left.
  pacer.Begin(3 * FramePacer::kStep);
  int n = 0;
  while (pacer.TakeStep()) ++n;
  EXPECT_EQ(n, 2);
}

TEST(RedrawRule, DrawsWhatChangedOrWasAskedForAndNothingElse) {
  RedrawRule r;
  EXPECT_TRUE(r.WorkOut(0, false)) << "the first frame is worked out";
  EXPECT_TRUE(r.Draw(7, false));
  EXPECT_FALSE(r.WorkOut(0, true)) << "no step ran: nothing changed";
  EXPECT_FALSE(r.WorkOut(2, false));
  EXPECT_TRUE(r.WorkOut(1, true));
  EXPECT_FALSE(r.Draw(7, false)) << "the same picture is not drawn again";
  EXPECT_TRUE(r.Draw(8, false));
  EXPECT_TRUE(r.Draw(8, true)) << "forced";
  r.Ask();
  EXPECT_TRUE(r.WorkOut(0, false));
  EXPECT_TRUE(r.Draw(8, false)) << "asked: a picture arrived";
  EXPECT_FALSE(r.Draw(8, false)) << "one ask, one draw";
  // The first report differs from the stored state, so it sets the ask that the next Draw uses up.
  r.Ads("none");
  EXPECT_TRUE(r.Draw(8, false)) << "the advertisements changed";
  r.Ads("none");
  EXPECT_FALSE(r.WorkOut(0, false));
  // Drawn: 7, 8, 8 forced, 8 asked for, and 8 after the advertisements changed.
  EXPECT_EQ(r.draws(), 5);
}

TEST(QuitFlush, ClosesOnceTheDatabaseIsIdleOrAfterTwoSeconds) {
  QuitFlush q;
  EXPECT_FALSE(q.Done(0, false)) << "no quit yet";
  q.Start(10);
  EXPECT_TRUE(q.started());
  EXPECT_TRUE(q.Done(10, false));
  // 1.9 s have passed, which is not more than 2; at 12.1 it is 2.1, and a busy database no longer
  // holds the page.
  EXPECT_FALSE(q.Done(11.9, true)) << "a write is on its way";
  EXPECT_TRUE(q.Done(12.1, true)) << "it waited long enough";
}

}  // namespace
}  // namespace salvo::web
