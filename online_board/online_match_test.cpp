// Online matches between two phones sharing one in-process database, on the
// real match screens: the layout published by the host and copied by the
// guest, turns passing salvo by salvo, and every way a match ends.
#include <gtest/gtest.h>

#include <set>

#include "online_board/match_test_support.h"
#include "platform/kvstore.h"

namespace salvo::testing_online {
namespace {

std::set<int> PieceCells() { return std::set<int>(kFleetLayout.begin(), kFleetLayout.end()); }

TEST_F(MatchTest, TheGuestSearchesTheHostsFleetCellForCell) {
  ReachMatch();
  CreateFields* host = HostBoard();
  CreateFieldsB* guest = GuestBoard();
  ASSERT_NE(host, nullptr);
  ASSERT_NE(guest, nullptr);

  // The host published its fleet, in key order, under the room.
  std::vector<int> published;
  for (const char* key : db::kLayoutKeys) published.push_back(static_cast<int>(At(db::OrtakDBPath(roomId_) + "/" + key).as_int()));
  EXPECT_EQ(published, kFleetLayout);
  EXPECT_EQ(host->ortakDBId, roomId_);
  EXPECT_EQ(host->besli6, 1);
  EXPECT_EQ(host->ikili32, 53);
  // The raised grid.
  EXPECT_EQ(host->tiles[0]->position(), (Vec3{-4.5f, 5.5f, 0}));
  EXPECT_EQ(guest->tiles[99]->position(), (Vec3{4.5f, -3.5f, 0}));

  // Turn code 2 comes 1.5 s after the layout, once; the guest reads on it.
  EXPECT_EQ(TurnCode(), 0);
  ASSERT_TRUE(RunUntil([&] { return TurnCode() == 2; }, 120));
  EXPECT_TRUE(HostClock()->oynayayimmi);
  ASSERT_TRUE(RunUntil([&] { return guest->almayiBekle; }, 120));
  EXPECT_EQ(guest->ortakDBId, roomId_);
  // Between the read and the copy no guest tile is a piece cell, and the
  // guest's clock is off.
  ASSERT_TRUE(RunUntil([&] { return guest->ikili32 == 53; }, 30));
  EXPECT_FALSE(GuestClock()->oynayayimmi);
  for (Object* t : guest->tiles) EXPECT_FALSE(guest->TileOf(t)->isMine);
  Seconds(1.9);
  EXPECT_FALSE(guest->layoutCopied);
  Seconds(0.2);
  ASSERT_TRUE(guest->layoutCopied);

  // Every guest tile carries exactly what the host's tile carries.
  const std::set<int> pieces = PieceCells();
  for (int i = 0; i < board::kTileCount; ++i) {
    const TileStats* h = host->TileAt(i);
    const TileStatsB* g = guest->TileAt(i);
    EXPECT_EQ(h->isMine, pieces.count(i) == 1) << i;
    EXPECT_EQ(g->isMine, h->isMine) << i;
    EXPECT_EQ(g->kind(), h->kind()) << i;
  }

  // The labels of both screens.
  EXPECT_EQ(host_->Text("noticeText"), "You: alice");
  EXPECT_EQ(guest_->Text("noticeText"), " You: bob");
  EXPECT_EQ(host_->Text("playerAUsername"), "alice");
  EXPECT_EQ(host_->Text("playerBUsername"), "bob");
  EXPECT_EQ(host_->Text("playerBScore"), "0");
  EXPECT_EQ(guest_->Text("playerAUsername"), "alice");
  EXPECT_EQ(guest_->Text("playerBUsername"), "bob");
  EXPECT_EQ(guest_->Text("playerAScore"), "");
  for (const char* label : {"text1", "text2"}) {
    EXPECT_EQ(host_->Text(label), "PlayerA");
    EXPECT_EQ(guest_->Text(label), "PlayerB");
  }
  EXPECT_EQ(host_->user()->gameState, GameState::GamePlayABO);
  EXPECT_EQ(guest_->user()->gameState, GameState::GamePlayABOB);
}

}  // namespace
}  // namespace salvo::testing_online
