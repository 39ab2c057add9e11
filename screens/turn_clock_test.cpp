// The turn clocks on their match screens: the toggle by picture name, the
// 1000-second count and its labels, the stop at zero, and what the clock
// lets the tiles do.
#include <gtest/gtest.h>

#include "online_board/match_test_support.h"
#include "screens/count_time_timer.h"

namespace salvo::testing_online {
namespace {

TEST(TurnClockFormat, RoundsToAtLeastTwoDigits) {
  struct Case {
    float seconds;
    const char* shown;
  };
  for (const Case& c :
       {Case{1000.0f, "1000"}, Case{999.983f, "1000"}, Case{999.5f, "1000"}, Case{999.4f, "999"},
        Case{100.0f, "100"}, Case{9.5f, "10"}, Case{7.2f, "07"}, Case{0.4f, "00"}, Case{0.0f, "00"},
        Case{-0.3f, "00"}, Case{-1.2f, "-01"}})
    EXPECT_EQ(turn_clock::FormatSeconds(c.seconds), c.shown) << c.seconds;
}

class TurnClockTest : public MatchTest {
 protected:
  // The guest's screen, code 0: the host's turn, the guest's clock untouched.
  void SetUp() override {
    OpenAlone("GamePlayABOB", 0, FleetRecord());
    Seconds(1.1);
    clock_ = GuestClock();
    ASSERT_NE(clock_, nullptr);
  }
  std::string Indicator() { return guest_->object("TurnClockIndicator")->image()->sprite().name; }
  std::string Badge() { return guest_->object("TurnClockBadge")->image()->sprite().name; }

  CountTimeTimerB* clock_ = nullptr;
};

TEST_F(TurnClockTest, StartsStoppedAndTogglesByThePictureItShows) {
  EXPECT_FALSE(clock_->oynayayimmi);
  EXPECT_EQ(Indicator(), "turn_idle");
  EXPECT_EQ(Badge(), "turn_idle");

  GuestBoard()->durum = 1;
  clock_->BayrakDegistir();  // idle picture: on, and the guest's board fires
  EXPECT_TRUE(clock_->oynayayimmi);
  EXPECT_EQ(clock_->currenTime, 1000.0f);
  EXPECT_EQ(Indicator(), "turn_play");
  EXPECT_EQ(Badge(), "turn_play");
  EXPECT_EQ(GuestBoard()->durum, 0);
  Seconds(5);
  clock_->BayrakDegistir();  // the three-shot picture: off
  EXPECT_FALSE(clock_->oynayayimmi);
  EXPECT_EQ(Indicator(), "turn_idle");
  const std::string left = guest_->Text("zorluk21");
  EXPECT_EQ(left, "995");
  Seconds(1);
  EXPECT_EQ(guest_->Text("zorluk21"), left);  // stopped, the labels keep the last time
  clock_->BayrakDegistir();                   // on again, with a fresh count
  EXPECT_TRUE(clock_->oynayayimmi);
  Frames(1);
  EXPECT_EQ(guest_->Text("zorluk21"), "1000");
  EXPECT_EQ(guest_->Text("zorluk22"), "1000");

  // Any picture but the idle one switches off.
  clock_->image22->set_sprite(Sprite{"mode_open"});
  clock_->BayrakDegistir();
  EXPECT_FALSE(clock_->oynayayimmi);
  // With idle and three-shot pictures of one name the toggle only switches on.
  clock_->mineSprite3lu = clock_->mineSpriteDummy;
  clock_->BayrakDegistir();
  clock_->BayrakDegistir();
  EXPECT_TRUE(clock_->oynayayimmi);
}

TEST_F(TurnClockTest, SwitchingOnWhileRunningRestartsTheCount) {
  clock_->BayrakDegistirAc();
  Seconds(3);
  EXPECT_EQ(guest_->Text("zorluk21"), "997");
  clock_->BayrakDegistirAc();
  EXPECT_TRUE(clock_->oynayayimmi);
  EXPECT_EQ(clock_->currenTime, 1000.0f);
  Seconds(2);
  clock_->OynaBakalim();  // a fresh count, the pictures as they are
  EXPECT_EQ(clock_->currenTime, 1000.0f);
  EXPECT_EQ(Indicator(), "turn_play");
  clock_->Oynatma();
  EXPECT_FALSE(clock_->oynayayimmi);
  EXPECT_EQ(Indicator(), "turn_idle");
  clock_->OynaBakalim();
  EXPECT_TRUE(clock_->oynayayimmi);
  EXPECT_EQ(Indicator(), "turn_idle");
}

// Running out of time loses the match as quitting would: the player's loss
// code goes out with the reason, and the clock never runs again.
TEST_F(TurnClockTest, RunningOutLosesTheMatchAndHaltsTheClock) {
  clock_->BayrakDegistirAc();
  clock_->currenTime = 7.4f;
  Frames(1);
  EXPECT_EQ(guest_->Text("zorluk21"), "07");
  Seconds(7.3);
  EXPECT_TRUE(clock_->oynayayimmi);
  Seconds(0.2);
  EXPECT_FALSE(clock_->oynayayimmi);
  EXPECT_EQ(clock_->currenTime, 0.0f);
  EXPECT_EQ(guest_->Text("zorluk21"), "00");
  EXPECT_EQ(guest_->Text("zorluk22"), "00");
  EXPECT_EQ(Indicator(), "turn_idle");
  EXPECT_EQ(guest_->Text("resultText"), "YOU LOSE...");
  EXPECT_EQ(guest_->Text("TurnLine"), "Time is up — you lose");
  EXPECT_TRUE(guest_->room()->roomId.empty());
  // The code reached the record before the session removed it.
  EXPECT_TRUE(At(db::UstPath(roomId_)).is_null());
  clock_->BayrakDegistirAc();
  clock_->OynaBakalim();
  EXPECT_FALSE(clock_->oynayayimmi);
  // The finished board ignores taps.
  GuestBoard()->layoutCopied = true;
  GuestTap(10);
  EXPECT_FALSE(GuestBoard()->TileAt(10)->opened);
}

TEST_F(TurnClockTest, TheBoardsModeToggleLeavesTheClocksToggleAlone) {
  // Stopped clock; the player switches the board to opening mode.
  ASSERT_TRUE(guest_->Press("ModeToggle"));
  EXPECT_EQ(GuestBoard()->durum, 1);
  EXPECT_EQ(Indicator(), "turn_idle");
  // The guest's turn begins: the clock's toggle still switches on, and the
  // board's mode indicator shows the firing mode now in force.
  WriteCode(1);
  Seconds(1.1);
  EXPECT_TRUE(clock_->oynayayimmi);
  EXPECT_EQ(GuestBoard()->durum, 0);
  EXPECT_EQ(guest_->object("ModeBadge")->image()->sprite().name,
            GuestBoard()->mineSpriteDummy.name);
}

TEST_F(MatchTest, TheHostsClockTogglesAtBoardStartAndOnCodeZeroThenCodeTwoOpensIt) {
  OpenAlone("GamePlayABO", 0, FleetRecord());
  // The board's toggle switched the clock on; the first report, code 0,
  // toggled it off again.
  CountTimeTimer* clock = HostClock();
  EXPECT_FALSE(clock->oynayayimmi);
  EXPECT_EQ(host_->Text("playerBUsername"), "bob");
  EXPECT_EQ(host_->Text("playerBScore"), "4");
  EXPECT_EQ(HostBoard()->durum, 0);
  HostTap(0);
  EXPECT_FALSE(HostBoard()->TileAt(0)->tileRevealed);
  Seconds(1.5);
  EXPECT_EQ(TurnCode(), 2);
  EXPECT_TRUE(clock->oynayayimmi);
  Frames(1);
  EXPECT_EQ(host_->Text("zorluk21"), "1000");
  // The host's clock switching on leaves the board's mode alone.
  HostBoard()->durum = 1;
  clock->BayrakDegistirAc();
  EXPECT_EQ(HostBoard()->durum, 1);
}

}  // namespace
}  // namespace salvo::testing_online
