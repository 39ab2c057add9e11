// The result screen opened by name after a match recorded under "Result":
// the result table by role, the won match added to the score, and the
// session closed (and nothing written when it is opened again).
#include "screens/result.h"

#include <gtest/gtest.h>

#include "services/db_layout.h"
#include "services/online_test_support.h"

namespace salvo::testing_online {
namespace {

struct Outcome {
  const char* role;
  const char* result;
  const char* shown;
  int score;
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.role << " / \"" << o.result << "\""; }

class ResultScreenTest : public OnlineTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(ResultScreenTest, ShowsTheOutcomeOnceAndClosesTheSession) {
  const Outcome& o = GetParam();
  Phone& p = AddPhone();
  p.db->set_access_rules(false);
  p.DB();
  ASSERT_TRUE(RunUntil([&] { return p.screen() == "Login"; }));
  p.user()->userId = "u1";
  p.user()->username = "alice";
  p.user()->score = 2;
  p.room()->roomId = "-R";
  p.room()->playerId = o.role;
  p.room()->Result(o.result);
  backend_.WithStore([&](tree::TreeStore& s) {
    s.Update(db::UserPath("u1"), {{db::kUsername, "alice"}, {db::kScore, 2}});
    s.Update(db::RoomPath("-R"), {{db::kResult, o.result}});
    s.Update(db::OrtakDBPath("-R"), {{"besli1", 3}});
    s.Update(db::InviteGroupPath("-R"), {{"u2", "u2"}});
    s.Update(db::AcceptedInvitePath("u1"), {{db::kRoomID, "-R"}});
  });
  ASSERT_EQ(p.game.LoadScreen("Result").message, "");
  EXPECT_EQ(p.user()->gameState, GameState::Result);
  EXPECT_EQ(p.Text("resultText"), o.shown);
  Frames(3);
  EXPECT_EQ(At(db::UserPath("u1") + "/Score"), Value(o.score));
  EXPECT_TRUE(At(db::RoomPath("-R")).is_null());
  EXPECT_TRUE(At(db::OrtakDBPath("-R")).is_null());
  // The host's invitations go with a host's session, a guest's acceptance
  // with a guest's.
  const bool host = std::string(o.role) == "PlayerA";
  EXPECT_EQ(At(db::InviteGroupPath("-R")).is_null(), host);
  EXPECT_EQ(At(db::AcceptedInvitePath("u1")).is_null(), !host);
  EXPECT_TRUE(p.room()->roomId.empty());
  EXPECT_TRUE(p.room()->playerId.empty());

  // Opened again, the session is already empty: nothing is written.
  ASSERT_EQ(p.game.LoadScreen("Result").message, "");
  Frames(3);
  EXPECT_EQ(p.Text("resultText"), "NO RESULT");
  EXPECT_EQ(At(db::UserPath("u1") + "/Score"), Value(o.score));
  ASSERT_TRUE(p.Press("LobbyButton"));
  Frames(1);
  EXPECT_EQ(p.screen(), "Lobby");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResultScreenTest,
    ::testing::Values(Outcome{"PlayerA", "PlayerA", "KAZANDIN  alice", 3},
                      Outcome{"PlayerA", "PlayerB", "KAYBETTİN   alice", 2},
                      Outcome{"PlayerB", "PlayerB", "KAZANDIN    alice", 3},
                      Outcome{"PlayerB", "PlayerA", "KAYBETTİN   alice", 2},
                      Outcome{"PlayerA", "PlayerAPlayerB", "BERABERE KALDINIZ  alice", 2},
                      Outcome{"PlayerB", "PlayerAPlayerB", "BERABERE KALDINIZ  alice", 2},
                      Outcome{"PlayerA", "none", "NO RESULT", 2},
                      Outcome{"PlayerB", "", "NO RESULT", 2}));

}  // namespace
}  // namespace salvo::testing_online
