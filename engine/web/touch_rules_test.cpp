// How presses and releases become taps, on a small made-up layout: a canvas of
// 100 x 200 with two buttons along the top and an advertisement's close button
// and body along the bottom; the rest is the world.
#include "engine/web/touch_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/headless/headless_game.h"

namespace salvo::web {
namespace {

using Action = TouchRules::Release::Action;
// Plain int copies, so that the event tables can use the short names for the int that Feed takes.
constexpr int kMove = TouchRules::kMove, kDown = TouchRules::kDown, kUp = TouchRules::kUp,
              kCancel = TouchRules::kCancel, kLeave = TouchRules::kLeave;

struct Event {
  int kind;
  float x, y;
};

// The headless game is here to create two real objects: the rules compare controls by address, and
// the cases then check them by name. The layout itself lives in Hit and involves no screen.
class Touch : public ::testing::Test {
 protected:
  Touch() : game_(SALVO_ASSETS_DIR) {
    fire_ = game_.engine().CreateObject("fire");
    quit_ = game_.engine().CreateObject("quit");
  }
  // Edges belong to the area that starts there: x = 50 is already the quit button, y = 20 is
  // already the world and y = 180 is already the advertisement. A point outside the canvas gets
  // the default target, which the cases expect to act like the world.
  TapTarget Hit(float x, float y) const {
    TapTarget t;
    if (x < 0 || y < 0 || x >= 100 || y >= 200) return t;
    if (y < 20) {
      t.kind = TapTarget::Kind::Control;
      t.object = x < 50 ? fire_ : quit_;
    } else if (y >= 180) {
      t.kind = x < 20 ? TapTarget::Kind::AdClose : TapTarget::Kind::AdBody;
    }
    return t;
  }
  // The hit test captures the fixture, so the rules must not outlive the test that made them.
  TouchRules Rules() const {
    return TouchRules([this](float x, float y) { return Hit(x, y); });
  }
  // Feeds the events; true when one of them released a press.
  static bool Feed(TouchRules& rules, const std::vector<Event>& events) {
    bool released = false;
    // Feed stands before the "or" on purpose: the other way round, the events after a release
    // would be skipped and never reach the rules.
    for (const Event& e : events) released = rules.Feed(e.kind, e.x, e.y) || released;
    return released;
  }

  HeadlessGame game_;
  Object* fire_ = nullptr;
  Object* quit_ = nullptr;
};

// A table of gestures, each played on fresh rules so that no press leaks from one case into the
// next. All the events of a case are fed before the release is taken, so the outcome depends on
// the last point and on what the last down began on.
TEST_F(Touch, ReleasesBecomePressesTapsOrNothing) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    bool released;
    Action action;
    std::string control;  // PressControl: its name
    float x, y;           // WorldTap: where
  };
  // For example, a down at (-5, 10) hits nothing and remembers no control. The up at (10, 10) then
  // hits the fire button, which differs from the remembered null, so the action is Nothing. A down
  // at (10, 10) with an up at (-5, 10) fails the other way: the release hits nothing, but a
  // control is remembered, so it is no tap on the world either.
  const std::vector<Case> cases = {
      {"a tap on a button presses it", {{kDown, 10, 10}, {kUp, 10, 10}}, true, Action::PressControl, "fire", 0, 0},
      {"a press that moves within the button still presses it",
       {{kDown, 10, 10}, {kMove, 40, 15}, {kUp, 40, 15}},
       true,
       Action::PressControl,
       "fire",
       0,
       0},
      {"a slide off a button onto the world is no tap at all",
       {{kDown, 10, 10}, {kMove, 50, 100}, {kUp, 50, 100}},
       true,
       Action::Nothing,
       "",
       0,
       0},
      {"a slide from one button onto another presses neither",
       {{kDown, 10, 10}, {kUp, 60, 10}},
       true,
       Action::Nothing,
       "",
       0,
       0},
      {"a slide off a button and back onto it presses it",
       {{kDown, 10, 10}, {kMove, 50, 100}, {kMove, 20, 10}, {kUp, 20, 10}},
       true,
       Action::PressControl,
       "fire",
       0,
       0},
      {"a tap on the world is a tap there", {{kDown, 50, 100}, {kUp, 52, 101}}, true, Action::WorldTap, "", 52, 101},
      {"a world press released outside the canvas taps where it was let go",
       {{kDown, 50, 100}, {kUp, 150, 250}},
       true,
       Action::WorldTap,
       "",
       150,
       250},
      {"a button press released outside the canvas presses nothing",
       {{kDown, 10, 10}, {kUp, -5, 10}},
       true,
       Action::Nothing,
       "",
       0,
       0},
      {"a press outside the canvas released on a button does not press it",
       {{kDown, -5, 10}, {kUp, 10, 10}},
       true,
       Action::Nothing,
       "",
       0,
       0},
      {"a press outside the canvas released on the world taps there",
       {{kDown, -5, 100}, {kUp, 50, 100}},
       true,
       Action::WorldTap,
       "",
       50,
       100},
      {"a second finger down on the world while a button is held: the release taps the world",
       {{kDown, 10, 10}, {kDown, 50, 100}, {kUp, 50, 100}},
       true,
       Action::WorldTap,
       "",
       50,
       100},
      {"a second finger down on the other button: its release presses that one",
       {{kDown, 10, 10}, {kDown, 60, 10}, {kUp, 60, 10}},
       true,
       Action::PressControl,
       "quit",
       0,
       0},
      {"a tap on the advertisement's close button closes it",
       {{kDown, 10, 190}, {kUp, 10, 190}},
       true,
       Action::CloseAd,
       "",
       0,
       0},
      {"a press on the advertisement released on its close button does not close it",
       {{kDown, 50, 190}, {kUp, 10, 190}},
       true,
       Action::Nothing,
       "",
       0,
       0},
      {"a press on the close button released on the world is no tap",
       {{kDown, 10, 190}, {kUp, 50, 100}},
       true,
       Action::Nothing,
       "",
       0,
       0},
      {"a tap on the advertisement's body does nothing", {{kDown, 50, 190}, {kUp, 50, 190}}, true, Action::Nothing, "", 0, 0},
      {"a cancelled press is no release", {{kDown, 10, 10}, {kCancel, 10, 10}, {kUp, 10, 10}}, false, Action::Nothing, "", 0, 0},
      {"an up without a down is no release", {{kMove, 10, 10}, {kUp, 10, 10}}, false, Action::Nothing, "", 0, 0},
      {"a second up after the release is none", {{kDown, 10, 10}, {kUp, 10, 10}, {kUp, 10, 10}}, true, Action::PressControl, "fire", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TouchRules rules = Rules();
    // In the case with two ups, the first one makes this true. The second returns false but leaves
    // the remembered press alone, so the release below still presses the button.
    ASSERT_EQ(Feed(rules, c.events), c.released);
    // TakeRelease is meant to follow a release, so the cases without one end here and their
    // remaining columns are not checked.
    if (!c.released) continue;
    const TouchRules::Release r = rules.TakeRelease();
    EXPECT_EQ(r.action, c.action);
    // A null control counts as the empty name, so this also checks that the other actions carry no
    // control.
    EXPECT_EQ(r.control ? r.control->name() : "", c.control);
    if (c.action == Action::WorldTap) {
      EXPECT_EQ(r.x, c.x);
      EXPECT_EQ(r.y, c.y);
    }
    // Holds for every action: once the finger is up and the release taken, no control may still
    // look pressed.
    EXPECT_EQ(rules.held(), nullptr);
    EXPECT_FALSE(rules.finger_down());
  }
}

TEST_F(Touch, EachReleaseEndsItsOwnFrame) {
  // Two quick taps reported together: the first release stops the frame's
  // input, so each lands in a frame of its own.
  TouchRules rules = Rules();
  EXPECT_FALSE(rules.Feed(kDown, 10, 10));
  EXPECT_TRUE(rules.Feed(kUp, 10, 10));
  EXPECT_EQ(rules.TakeRelease().action, Action::PressControl);
  // Starts from a clean press, as TakeRelease has forgotten the fire button. The point x = 60 lies
  // in the right half of the top strip, so this tap belongs to quit.
  EXPECT_FALSE(rules.Feed(kDown, 60, 10));
  EXPECT_TRUE(rules.Feed(kUp, 60, 10));
  const TouchRules::Release second = rules.TakeRelease();
  EXPECT_EQ(second.action, Action::PressControl);
  EXPECT_EQ(second.control, quit_);
}

// Walks one set of rules through hovering, holding, cancelling and losing the pressed control,
// checking the state that the page draws from. The steps build on each other, so their order
// matters.
TEST_F(Touch, HoverHoldAndAForgottenPress) {
  TouchRules rules = Rules();
  EXPECT_FALSE(rules.active());
  rules.Feed(kMove, 30, 60);  // a mouse over the canvas is the pointer
  EXPECT_TRUE(rules.active());
  EXPECT_TRUE(rules.hovering());
  EXPECT_EQ(rules.x(), 30);
  EXPECT_EQ(rules.y(), 60);
  rules.Feed(kLeave, 30, 60);
  EXPECT_FALSE(rules.active());

  rules.Feed(kDown, 10, 10);  // a held button looks pressed
  EXPECT_EQ(rules.held(), fire_);
  // The held control is the one the press began on, not the one under the pointer, so moving to
  // the world at (50, 100) does not change it.
  rules.Feed(kMove, 50, 100);  // still held while the finger slides away
  EXPECT_EQ(rules.held(), fire_);
  // A cancel clears both the finger and the hover that the down had set, which is why the pointer
  // is no longer active.
  rules.Feed(kCancel, 50, 100);
  EXPECT_EQ(rules.held(), nullptr);
  EXPECT_FALSE(rules.active());

  // The screen changed under a held button: a release on it presses nothing.
  rules.Feed(kDown, 10, 10);
  rules.ForgetPressTarget();
  EXPECT_EQ(rules.held(), nullptr);
  // Forgetting the control does not lift the finger, so the up still counts as a release. It lands
  // on the fire button but has no remembered control to match.
  ASSERT_TRUE(rules.Feed(kUp, 10, 10));
  EXPECT_EQ(rules.TakeRelease().action, Action::Nothing);
}

}  // namespace
}  // namespace salvo::web
