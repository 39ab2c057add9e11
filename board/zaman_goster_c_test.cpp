// The elapsed-time display.
#include "board/zaman_goster_c.h"

#include <gtest/gtest.h>

#include "engine/headless/headless_game.h"
#include "game/components.h"

namespace salvo {
namespace {

TEST(ElapsedTime, Text) {
  struct Case {
    float seconds;
    const char* shown;
  };
  // 59.6 and 61.99 prove that fractions are cut, not rounded; 3600 and 6000.5 prove that minutes
  // run on past 59 with no hours part.
  const Case cases[] = {{0, "0:0"},       {7, "0:7"},       {59.6f, "0:59"}, {60, "1:0"},
                        {61.99f, "1:1"},  {750, "12:30"},   {754, "12:34"},  {3600, "60:0"},
                        {6000.5f, "100:0"}};
  for (const Case& c : cases) {
    std::string m, s;
    EXPECT_EQ(ZamanGosterC::Format(c.seconds, &m, &s), c.shown) << c.seconds;
    EXPECT_EQ(m + ":" + s, c.shown);
  }
}

TEST(ElapsedTime, CountsFromTheScreensStartAndFreezesRed) {
  HeadlessGame game(SALVO_ASSETS_DIR, RegisterGameComponents);
  // With this lead, a display that ignored `startTime` would read 1:11 (71 seconds) below instead
  // of 1:1.
  game.Advance(10);  // the application's clock runs before the screen opens
  ASSERT_EQ(game.LoadScreen("Minesweeper").message, "");
  auto* clock = game.Find<ZamanGosterC>();
  ASSERT_NE(clock, nullptr);
  Text* a = clock->gecenZaman;
  Text* b = clock->gecenZaman1;
  game.Advance(61);
  EXPECT_EQ(a->text(), "1:1");
  EXPECT_EQ(b->text(), "1:1");
  EXPECT_EQ(clock->minutes, "1");
  EXPECT_EQ(clock->seconds, "1");
  EXPECT_NE(a->color(), Color::Red());
  clock->finished = true;
  // The colour is set in Update, so a frame must run after the flag changes.
  game.Step();
  EXPECT_EQ(a->color(), Color::Red());
  EXPECT_EQ(b->color(), Color::Red());
  // A clock still counting would have moved on by half a minute, to about 1:31.
  game.Advance(30);
  EXPECT_EQ(a->text(), "1:1");
  EXPECT_EQ(b->text(), "1:1");
}

}  // namespace
}  // namespace salvo
