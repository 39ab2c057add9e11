// Acceptances: one guest per room, one room per guest, and a player already
// in a room is never moved by an acceptance; with several phones on one
// in-process database (access rules on).
#include <gtest/gtest.h>

#include "services/db_layout.h"
#include "services/lobby.h"
#include "services/online_test_support.h"

namespace salvo::testing_online {
namespace {

class AcceptanceTest : public OnlineTest {
 protected:
  // Two hosts (alice, carol) waiting in rooms r1_ and r2_, and a guest (bob)
  // that asked to join both; p1_ and p2_ are the hosts' popups for it.
  void TwoHostsAskedByOneGuest() {
    h1_ = &AddPhone();
    h2_ = &AddPhone();
    r1_ = HostWaiting(*h1_, "alice");
    r2_ = HostWaiting(*h2_, "carol");
    g_ = &AddPhone();
    SignUp(*g_, "bob");
    g_->DB()->SendInvite(r1_);
    g_->DB()->SendInvite(r2_);
    p1_ = Popup(*h1_, *g_);
    p2_ = Popup(*h2_, *g_);
    ASSERT_TRUE(p1_ && p2_);
  }
  Phone *h1_ = nullptr, *h2_ = nullptr, *g_ = nullptr;
  std::string r1_, r2_;
  InviteManager *p1_ = nullptr, *p2_ = nullptr;
  // The host's popup for `guest` once it is there and bound.
  InviteManager* Popup(Phone& host, Phone& guest) {
    InviteManager* found = nullptr;
    RunUntil([&] {
      for (InviteManager* m : host.game.FindAll<InviteManager>())
        if (m->otherUserId == guest.user()->userId) found = m;
      return found != nullptr;
    });
    Frames(1);  // the popup binds its buttons when it starts
    return found;
  }
  Value Room(const std::string& id, const char* key) { return At(db::RoomPath(id) + "/" + key); }
};

// Two hosts accept one guest at the same moment: exactly one acceptance
// applies, the other host is told and keeps waiting for another guest.
TEST_F(AcceptanceTest, TwoHostsAcceptingOneGuestTogetherGiveItToExactlyOne) {
  TwoHostsAskedByOneGuest();
  if (HasFatalFailure()) return;
  Phone &h1 = *h1_, &h2 = *h2_, &g = *g_;
  const std::string r1 = r1_, r2 = r2_;
  InviteManager *p1 = p1_, *p2 = p2_;
  // Both names are read first; then both conditional writes leave together.
  ASSERT_TRUE(p1->acceptInvite->Press());
  ASSERT_TRUE(p2->acceptInvite->Press());
  ASSERT_TRUE(RunUntil([&] { return g.screen() == "Transaction"; }));
  Seconds(4);
  const std::string won = g.room()->roomId;
  ASSERT_TRUE(won == r1 || won == r2);
  const std::string lost = won == r1 ? r2 : r1;
  Phone& winner = won == r1 ? h1 : h2;
  Phone& loser = won == r1 ? h2 : h1;
  EXPECT_EQ(At(db::AcceptedInvitePath(g.user()->userId)), Value(Value::Map{{db::kRoomID, won}}));
  EXPECT_EQ(Room(won, db::kPlayerB), Value(g.user()->userId));
  // The other room is open again; its host is told and still waits.
  EXPECT_EQ(Room(lost, db::kPlayerB), Value(db::kNone));
  EXPECT_EQ(Room(lost, db::kPlayerBReady), Value(false));
  EXPECT_EQ(loser.screen(), "Transaction");
  EXPECT_EQ(loser.Text("inviteMessages"), "bob is taken by another game");
  EXPECT_TRUE(loser.room()->OtherUserId().empty());
  EXPECT_TRUE(RunUntil([&] { return winner.screen() == "GamePlayABO"; }));
  EXPECT_EQ(g.screen(), "GamePlayABOB");
  EXPECT_EQ(loser.screen(), "Transaction");
}

// One room takes one guest: a second acceptance (another guest, or the same
// popup pressed twice) changes nothing.
TEST_F(AcceptanceTest, ARoomTakesOneGuestHoweverOftenTheHostAccepts) {
  Phone& h = AddPhone();
  const std::string r = HostWaiting(h, "alice");
  Phone& g1 = AddPhone();
  Phone& g2 = AddPhone();
  SignUp(g1, "bob");
  SignUp(g2, "dan");
  g1.DB()->SendInvite(r);
  g2.DB()->SendInvite(r);
  ASSERT_TRUE(Popup(h, g2));
  // The popup's accept, twice for the second guest, then for the first.
  h.DB()->AcceptInvite(g2.user()->userId);
  h.DB()->AcceptInvite(g2.user()->userId);
  h.DB()->AcceptInvite(g1.user()->userId);
  ASSERT_TRUE(RunUntil([&] { return g2.screen() == "Transaction"; }));
  Seconds(1);
  EXPECT_EQ(Room(r, db::kPlayerB), Value(g2.user()->userId));
  EXPECT_EQ(Room(r, db::kUsernameB), Value("dan"));
  EXPECT_TRUE(At(db::AcceptedInvitePath(g1.user()->userId)).is_null());
  EXPECT_EQ(g1.screen(), "Lobby");
  EXPECT_TRUE(g1.room()->roomId.empty());
}

// A guest on its ready screen accepted again by a second host stays in its
// room: its session is untouched, and the second host learns the guest is
// taken.
TEST_F(AcceptanceTest, AGuestAlreadyInARoomIsNotMovedByASecondHost) {
  TwoHostsAskedByOneGuest();
  if (HasFatalFailure()) return;
  Phone &h2 = *h2_, &g = *g_;
  const std::string r1 = r1_, r2 = r2_;
  InviteManager *p1 = p1_, *p2 = p2_;
  ASSERT_TRUE(p1->acceptInvite->Press());
  ASSERT_TRUE(RunUntil([&] { return g.screen() == "Transaction"; }));
  ASSERT_TRUE(p2->acceptInvite->Press());
  Seconds(1);
  EXPECT_EQ(g.room()->roomId, r1);
  EXPECT_EQ(g.room()->playerId, db::kRolePlayerB);
  EXPECT_EQ(Room(r2, db::kPlayerB), Value(db::kNone));
  EXPECT_EQ(h2.Text("inviteMessages"), "bob is taken by another game");
  // Both go on into the first room's match; the second host waits on.
  ASSERT_TRUE(RunUntil([&] { return g.screen() == "GamePlayABOB"; }));
  Seconds(4);
  EXPECT_EQ(h2.screen(), "Transaction");
  EXPECT_TRUE(h2.room()->OtherUserId().empty());
}

// A player who asked to join a room and then hosts its own is not made the
// guest of the first room: it declines there, and that host keeps waiting.
TEST_F(AcceptanceTest, APlayerHostingItsOwnRoomDeclinesAnEarlierRequest) {
  Phone& h1 = AddPhone();
  const std::string r1 = HostWaiting(h1, "alice");
  Phone& p = AddPhone();
  SignUp(p, "bob");
  p.DB()->SendInvite(r1);
  InviteManager* popup = Popup(h1, p);
  ASSERT_TRUE(popup);
  ASSERT_TRUE(p.Press("createRoomButton"));
  ASSERT_TRUE(RunUntil([&] { return p.screen() == "Transaction"; }));
  const std::string own = p.room()->roomId;
  ASSERT_TRUE(popup->acceptInvite->Press());
  Seconds(5);
  EXPECT_EQ(p.room()->roomId, own);
  EXPECT_EQ(p.room()->playerId, db::kRolePlayerA);
  EXPECT_EQ(p.screen(), "Transaction");
  EXPECT_EQ(h1.screen(), "Transaction");
  EXPECT_EQ(h1.Text("inviteMessages"), "bob is taken by another game");
  EXPECT_EQ(Room(r1, db::kPlayerB), Value(db::kNone));
  EXPECT_TRUE(At(db::AcceptedInvitePath(p.user()->userId)).is_null());
  EXPECT_TRUE(At(db::InvitePath(r1, p.user()->userId)).is_null());
}

}  // namespace
}  // namespace salvo::testing_online

namespace salvo::testing_online {
namespace {

// A second tap on SIGN UP while the first is on its way does nothing: one
// account, one user record, one way into the lobby.
TEST_F(AcceptanceTest, ADoubleTapOnSignUpMakesOneAccount) {
  Phone& p = AddPhone();
  ReachLogin(p);
  ASSERT_TRUE(p.Press("loginButtonForm"));
  ASSERT_TRUE(RunUntil([&] { return p.screen() == "Signup"; }));
  p.Type("usernameForm", "bob");
  ASSERT_TRUE(p.Press("signupButtonForm"));
  ASSERT_TRUE(p.Press("signupButtonForm"));
  Frames(2);
  ASSERT_TRUE(p.Press("signupButtonForm"));
  ASSERT_TRUE(RunUntil([&] { return p.screen() == "Lobby"; }));
  Seconds(2);
  EXPECT_EQ(backend_.account_count(), 1u);
  EXPECT_EQ(At(db::kUsers).as_map().size(), 1u);
}

}  // namespace
}  // namespace salvo::testing_online
