/*
 * Checks NextFocus on a list of three made-up addresses: starting with no focus, stepping,
 * wrapping at both ends, a lost focus, and lists of one and of none.
 */
#include "engine/web/keyboard_focus.h"

#include <gtest/gtest.h>

namespace salvo::web {
namespace {

TEST(KeyboardFocus, TabAndShiftTabGoRoundTheReachableControls) {
  // Only the addresses matter: the objects are never read.
  const Object* a = reinterpret_cast<const Object*>(0x10);
  const Object* b = reinterpret_cast<const Object*>(0x20);
  const Object* c = reinterpret_cast<const Object*>(0x30);
  // Left out of `abc`, so the search finds no index and the step alone picks the end to start
  // from.
  const Object* gone = reinterpret_cast<const Object*>(0x40);
  const std::vector<const Object*> abc = {a, b, c};
  struct Case {
    const char* what;
    std::vector<const Object*> reachable;
    const Object* focused;
    int step;
    const Object* want;
  };
  // Wrapping by numbers: from c, index 2, Tab gives 3 % 3 = 0, which is a; from a, Shift+Tab gives
  // -1, brought back to 2, which is c.
  const Case cases[] = {
      {"Tab from nothing: the first", abc, nullptr, 1, a},
      {"Shift+Tab from nothing: the last", abc, nullptr, -1, c},
      {"Tab: the next", abc, a, 1, b},
      {"Shift+Tab: the previous", abc, b, -1, a},
      {"Tab past the last: the first", abc, c, 1, a},
      {"Shift+Tab before the first: the last", abc, a, -1, c},
      {"from a control no longer reachable, as from nothing", abc, gone, -1, c},
      {"one control keeps the focus", {b}, b, 1, b},
      {"nothing reachable: no focus", {}, a, 1, nullptr},
  };
  for (const Case& k : cases) EXPECT_EQ(NextFocus(k.reachable, k.focused, k.step), k.want) << k.what;
}

}  // namespace
}  // namespace salvo::web
