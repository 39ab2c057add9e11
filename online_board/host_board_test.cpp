// The host's board alone on its match screen: the fleet it draws and
// publishes, and a database that is not ready.
#include <gtest/gtest.h>

#include <set>

#include "online_board/match_test_support.h"

namespace salvo::testing_online {
namespace {

TEST_F(MatchTest, TheHostPublishesEveryFleetItDraws) {
  // Random fleets: whatever is drawn, the published cells are the board's
  // piece cells, kind for kind.
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    phones_.clear();
    OpenAlone("GamePlayABO", 0, FleetRecord(),
              [&](Phone& p) { p.game.random().Seed(seed * 7919); });
    CreateFields* b = HostBoard();
    std::set<int> cells;
    auto fields = b->LayoutFields();
    for (int i = 0; i < db::kLayoutSize; ++i) {
      const int cell = *fields[i];
      ASSERT_GE(cell, 0);
      ASSERT_LT(cell, board::kTileCount);
      cells.insert(cell);
      const board::Kind kind = i < 7    ? board::Kind::Bes
                               : i < 11 ? board::Kind::Dort
                               : i < 17 ? board::Kind::Uc
                                        : board::Kind::Iki;
      EXPECT_EQ(b->TileAt(cell)->kind(), kind) << db::kLayoutKeys[i];
      EXPECT_EQ(At(db::OrtakDBPath(roomId_) + "/" + db::kLayoutKeys[i]), Value(cell));
    }
    EXPECT_EQ(cells.size(), 23u);
    int mines = 0;
    for (Object* t : b->tiles) mines += b->TileOf(t)->isMine ? 1 : 0;
    EXPECT_EQ(mines, 23);
    // The scratch cells hold the last piece placed, first cell first.
    EXPECT_EQ(b->sifirInt, b->ikili31);
    EXPECT_EQ(b->birInt, b->ikili32);
  }
}

TEST_F(MatchTest, AHostWhoseDatabaseIsNotReadyStillDealsButHearsNoTurnCode) {
  OpenAlone("GamePlayABO", 0, FleetRecord(), [](Phone& p) {
    p.db->InjectFault(memdb::MemoryOp::Check,
                      memdb::Fault::Unavailable(DependencyStatus::UnavailablePermission));
    p.game.TakeLog();
  });
  // The board's check and the controller's check each log once.
  int lines = 0;
  for (const LogRecord& r : host_->game.log())
    if (r.level == LogLevel::Error) {
      EXPECT_EQ(r.text, "Hata UnavailablePermission");
      ++lines;
    }
  EXPECT_EQ(lines, 2);
  EXPECT_FALSE(HostBoard()->ortakDBReference.valid());
  // The layout and code 2 still go out (the service's own references were
  // set before); the controller never learns of code 2.
  EXPECT_EQ(At(db::OrtakDBPath(roomId_) + "/besli1"), Value(HostBoard()->besli1));
  host_->game.TakeSounds();
  Seconds(1.6);
  EXPECT_EQ(TurnCode(), 2);
  EXPECT_TRUE(host_->game.TakeSounds().empty());  // no turn sound: no code acted on
  EXPECT_EQ(HostController()->kimde, 0);
}

TEST_F(MatchTest, AHostWithoutARoomPublishesNothingButItsTurnStillOpens) {
  OpenAlone("GamePlayABO", 0, FleetRecord(), [](Phone& p) { p.room()->roomId.clear(); });
  const Value before = At(db::kOrtakDB);
  CountTimeTimer* clock = HostClock();
  // No room, no turn code: the clock is where the board's toggle left it.
  ASSERT_TRUE(clock->oynayayimmi);
  Seconds(1.3);
  EXPECT_LT(clock->currenTime, 998.8f);
  // 1.5 s after the board started, the turn opens with a fresh count.
  Seconds(0.3);
  EXPECT_TRUE(clock->oynayayimmi);
  EXPECT_GT(clock->currenTime, 999.6f);
  // A salvo passes no turn either: nothing reaches the shared record.
  HostSalvo(0, 2, 3);
  EXPECT_EQ(HostBoard()->ciftAtisSayisi, 1);
  Frames(3);
  EXPECT_EQ(At(db::kOrtakDB), before) << backend_.Dump();
}

}  // namespace
}  // namespace salvo::testing_online
