// Two phones in one process taken along the real road (sign-up, lobby, room,
// invitation, ready check) onto their match screens, with a known fleet on
// the host's board; and what the match tests look at on each side.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/board_rules.h"
#include "online_board/online_board.h"
#include "screens/count_time_timer.h"
#include "screens/game_play.h"
#include "services/db_layout.h"
#include "services/lobby.h"
#include "services/online_test_support.h"

namespace salvo::testing_online {

// Draws of a known fleet, in placement order (orientation, row, column):
//   seven-cell: lying, side cells across the second cell, at row 1 col 0
//               -> 10 11 12 13 14, 1, 21
//   four-cell:  standing at 4,6 -> 46 56 66 76
//   three-cell: lying at 7,0 -> 70 71 72; standing at 0,7 -> 07 17 27
//   two-cell:   lying at 3,0 -> 30 31; standing at 8,8 -> 88 98;
//               lying at 5,2 -> 52 53
inline const std::vector<int> kFleetDraws = {2, 1, 0, 1, 4, 6, 0, 7, 0, 1, 0,
                                             7, 0, 3, 0, 1, 8, 8, 0, 5, 2};
// The published layout of that fleet, in the order of db::kLayoutKeys.
inline const std::vector<int> kFleetLayout = {10, 11, 12, 13, 14, 1,  21, 46, 56, 66, 76, 70,
                                              71, 72, 7,  17, 27, 30, 31, 88, 98, 52, 53};
// Water tiles, for salvos and for losing.
inline const std::vector<int> kWater = {0,  2,  3,  4,  5,  6,  8,  9,  15,
                                        16, 18, 19, 20, 22, 23, 24, 25, 26};

class MatchTest : public OnlineTest {
 protected:
  // Both phones on their match screens, the host's fleet drawn from
  // kFleetDraws. Leaves the clock where the road has brought it: the host's
  // screen has just started.
  void ReachMatch(const std::string& host_name = "alice", const std::string& guest_name = "bob") {
    host_ = &AddPhone();
    guest_ = &AddPhone();
    SignUp(*host_, host_name);
    ASSERT_TRUE(host_->Press("createRoomButton"));
    ASSERT_TRUE(RunUntil([&] { return host_->screen() == "Transaction"; }));
    roomId_ = host_->room()->roomId;
    SignUp(*guest_, guest_name);
    ASSERT_TRUE(
        RunUntil([&] { return !guest_->object("gameListForm")->dropdown()->options().empty(); }));
    ASSERT_TRUE(guest_->Press("joinRoomButton"));
    ASSERT_TRUE(RunUntil([&] { return host_->game.FindAll<InviteManager>().size() == 1; }));
    Frames(1);  // the popup binds its buttons when it starts
    host_->game.QueueRandom(kFleetDraws);
    ASSERT_TRUE(host_->game.FindAll<InviteManager>()[0]->acceptInvite->Press());
    ASSERT_TRUE(RunUntil([&] { return guest_->screen() == "GamePlayABOB"; })) << Dump(*guest_);
    ASSERT_TRUE(RunUntil([&] { return host_->screen() == "GamePlayABO"; })) << Dump(*host_);
    ASSERT_EQ(host_->game.random().queued(), 0u);
    hostId_ = host_->user()->userId;
    guestId_ = guest_->user()->userId;
  }

  // Until both sides have had their first turn code 2 acted on and the
  // guest's tiles carry the fleet (the host's turn is open).
  void ReachFirstTurn() {
    ReachMatch();
    ASSERT_TRUE(RunUntil([&] { return GuestBoard()->layoutCopied; })) << Dump(*guest_);
    ASSERT_TRUE(HostClock()->oynayayimmi);
  }

  // One phone alone on a match screen ("GamePlayABO" or "GamePlayABOB") of
  // room kAloneRoom, set up directly: the session records filled in, the
  // shared record holding `record` and the turn code `code` (code < 0: no
  // code). Access rules are off; the other player is not there.
  static constexpr const char* kAloneRoom = "-Room1";
  // `before_load` runs just before the screen loads (fault injection).
  void OpenAlone(const std::string& screen, int code, Value::Map record,
                 const std::function<void(Phone&)>& before_load = {}) {
    const bool host = screen == "GamePlayABO";
    Phone*& p = host ? host_ : guest_;
    p = &AddPhone();
    p->db->set_access_rules(false);
    // The database service loads "Login" once it is ready; the match screen
    // comes after that.
    p->DB();
    ASSERT_TRUE(RunUntil([&] { return p->screen() == "Login"; }));
    p->user()->userId = host ? "host-uid" : "guest-uid";
    p->user()->username = host ? "alice" : "bob";
    p->room()->roomId = kAloneRoom;
    p->room()->playerId = host ? "PlayerA" : "PlayerB";
    p->room()->OtherUserId(host ? "guest-uid" : "host-uid");
    roomId_ = kAloneRoom;
    if (code >= 0) record[db::kUst] = Value::Map{{db::kAbMi, code}};
    backend_.WithStore([&](tree::TreeStore& s) {
      s.Update(db::OrtakDBPath(kAloneRoom), record);
      s.Update(db::RoomPath(kAloneRoom), {{db::kUsernameA, "alice"}, {db::kPlayerA, "host-uid"}});
      s.Update(db::UserPath("guest-uid"), {{db::kUsername, "bob"}, {db::kScore, 4}});
    });
    if (before_load) before_load(*p);
    ASSERT_EQ(p->game.LoadScreen(screen).message, "");
    Frames(3);  // the controller's readiness checks and its reads are done
  }
  static Value::Map FleetRecord() {
    Value::Map m;
    for (int i = 0; i < db::kLayoutSize; ++i) m[db::kLayoutKeys[i]] = kFleetLayout[i];
    return m;
  }
  void WriteCode(int code) {
    backend_.WithStore([&](tree::TreeStore& s) {
      s.Update(db::OrtakDBPath(roomId_), {{db::kUst, Value::Map{{db::kAbMi, code}}}});
    });
  }

  CreateFields* HostBoard() { return host_->game.Find<CreateFields>(); }
  CreateFieldsB* GuestBoard() { return guest_->game.Find<CreateFieldsB>(); }
  GamePlay* HostController() { return host_->game.Find<GamePlay>(); }
  GamePlayB* GuestController() { return guest_->game.Find<GamePlayB>(); }
  CountTimeTimer* HostClock() { return host_->game.Find<CountTimeTimer>(); }
  CountTimeTimerB* GuestClock() { return guest_->game.Find<CountTimeTimerB>(); }

  // A tap where the player would touch the tile: at its point on the screen,
  // routed through the camera and the screen's panels.
  template <class Board>
  static void TapTile(Phone& p, Board* board, int index) {
    ASSERT_NE(board, nullptr);
    float px = 0, py = 0;
    p.game.engine().WorldToScreen(board->tiles[index]->position(), &px, &py);
    Object* hit = p.game.TapScreen(px, py);
    ASSERT_EQ(hit, board->tiles[index]) << "tile " << index << " did not get the tap";
  }
  void HostTap(int index) { TapTile(*host_, HostBoard(), index); }
  void GuestTap(int index) { TapTile(*guest_, GuestBoard(), index); }
  void HostSalvo(int a, int b, int c) {
    HostTap(a);
    HostTap(b);
    HostTap(c);
  }
  void GuestSalvo(int a, int b, int c) {
    GuestTap(a);
    GuestTap(b);
    GuestTap(c);
  }

  // The code under OrtakDB/<roomId>/Ust/abMi; -1 when there is none.
  int TurnCode() {
    Value v = At(db::UstPath(roomId_) + "/" + db::kAbMi);
    return v.is_int() ? static_cast<int>(v.as_int()) : -1;
  }

  static std::string ResultText(Phone& p) { return p.Text("resultText"); }
  static Color MarkColour(Phone& p, const std::string& mark) {
    return p.object(mark)->image()->color();
  }

  // Nothing of the room is left in the shared tree.
  void ExpectRoomGone() {
    EXPECT_TRUE(At(db::RoomPath(roomId_)).is_null()) << backend_.Dump();
    EXPECT_TRUE(At(db::InviteGroupPath(roomId_)).is_null()) << backend_.Dump();
    EXPECT_TRUE(At(db::OrtakDBPath(roomId_)).is_null()) << backend_.Dump();
    EXPECT_TRUE(At(db::AcceptedInvitePath(guestId_)).is_null()) << backend_.Dump();
  }

  Phone* host_ = nullptr;
  Phone* guest_ = nullptr;
  std::string roomId_, hostId_, guestId_;
};

}  // namespace salvo::testing_online
