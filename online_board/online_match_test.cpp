// Online matches between two phones sharing one in-process database, on the
// real match screens: the layout published by the host and copied by the
// guest, turns passing salvo by salvo, and every way a match ends.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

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
  for (const char* key : db::kLayoutKeys)
    published.push_back(static_cast<int>(At(db::OrtakDBPath(roomId_) + "/" + key).as_int()));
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

bool Shown(PanelGroup* p) { return p->alpha() == 1 && p->interactable() && p->blocks(); }
bool Hidden(PanelGroup* p) { return p->alpha() == 0 && !p->interactable() && !p->blocks(); }

bool Played(const std::vector<std::string>& sounds, const std::string& clip) {
  for (const std::string& s : sounds)
    if (s == clip) return true;
  return false;
}

TEST_F(MatchTest, TurnsPassSalvoBySalvo) {
  ReachFirstTurn();
  CreateFields* host = HostBoard();
  CreateFieldsB* guest = GuestBoard();
  // The host's turn: A green, B red on both screens; the guest's clock off.
  EXPECT_EQ(MarkColour(*host_, "playerATurn"), Color::Green());
  EXPECT_EQ(MarkColour(*host_, "playerBTurn"), Color::Red());
  EXPECT_EQ(MarkColour(*guest_, "playerATurn"), Color::Green());
  EXPECT_EQ(MarkColour(*guest_, "playerBTurn"), Color::Red());
  EXPECT_FALSE(GuestClock()->oynayayimmi);
  EXPECT_EQ(host_->object("TurnClockIndicator")->image()->sprite().name, "turn_play");
  EXPECT_EQ(guest_->object("TurnClockIndicator")->image()->sprite().name, "turn_idle");
  EXPECT_EQ(host_->Text("zorluk21"), host_->Text("zorluk22"));

  // A tap on the guest's board out of turn changes nothing, not even the
  // tile's copy of the mode.
  guest->durum = 1;
  GuestTap(10);
  EXPECT_FALSE(guest->TileAt(10)->tileRevealed);
  EXPECT_EQ(guest->TileAt(10)->durumTile, 0);
  guest->durum = 0;

  // The host's salvo: reported, the host's clock stops, the turn is B's.
  host_->game.TakeSounds();
  guest_->game.TakeSounds();
  HostSalvo(0, 10, 46);
  EXPECT_EQ(host->tiles[10]->sprite()->sprite().name, "BosDortBes");
  EXPECT_EQ(host->tiles[0]->child("NewSprite")->sprite()->sprite().name, "AtSay1");
  EXPECT_EQ(host_->Text("SalvoCount"), "1");
  EXPECT_FALSE(HostClock()->oynayayimmi);
  EXPECT_EQ(host_->object("TurnClockIndicator")->image()->sprite().name, "turn_idle");
  EXPECT_EQ(TurnCode(), 1);
  Frames(2);
  EXPECT_EQ(MarkColour(*host_, "playerATurn"), Color::Red());
  EXPECT_EQ(MarkColour(*host_, "playerBTurn"), Color::Green());
  EXPECT_TRUE(Played(host_->game.TakeSounds(), "turn_change"));
  // The guest reacts one second after the change.
  EXPECT_EQ(MarkColour(*guest_, "playerBTurn"), Color::Red());
  Seconds(0.9);
  EXPECT_FALSE(GuestClock()->oynayayimmi);
  Seconds(0.2);
  EXPECT_EQ(MarkColour(*guest_, "playerATurn"), Color::Red());
  EXPECT_EQ(MarkColour(*guest_, "playerBTurn"), Color::Green());
  EXPECT_TRUE(Played(guest_->game.TakeSounds(), "turn_change"));
  ASSERT_TRUE(GuestClock()->oynayayimmi);
  EXPECT_EQ(guest->durum, 0);
  Frames(1);
  EXPECT_EQ(guest_->Text("zorluk21"), "1000");
  // The host cannot play meanwhile.
  HostTap(2);
  EXPECT_FALSE(host->TileAt(2)->tileRevealed);

  // The guest's salvo on the same fleet reports the same; "Kimim" is stored
  // and the turn is A's again.
  GuestSalvo(46, 0, 10);
  EXPECT_EQ(guest->tiles[46]->sprite()->sprite().name, "BosDortBes");
  EXPECT_EQ(guest_->game.store().GetInt("Kimim"), 1);
  EXPECT_FALSE(GuestClock()->oynayayimmi);
  EXPECT_EQ(TurnCode(), 0);
  Frames(2);
  EXPECT_TRUE(HostClock()->oynayayimmi);
  EXPECT_EQ(host->durum, 0);
  EXPECT_EQ(MarkColour(*host_, "playerATurn"), Color::Green());
  Seconds(1.1);
  EXPECT_EQ(MarkColour(*guest_, "playerATurn"), Color::Green());
  EXPECT_EQ(MarkColour(*guest_, "playerBTurn"), Color::Red());
  EXPECT_FALSE(GuestClock()->oynayayimmi);

  // Opening a tile never passes the turn.
  ASSERT_TRUE(host_->Press("ModeToggle"));
  EXPECT_EQ(host->durum, 1);
  HostTap(46);
  EXPECT_EQ(host->tiles[46]->sprite()->sprite().name, "kind_dort");
  Frames(2);
  EXPECT_EQ(TurnCode(), 0);
  EXPECT_TRUE(HostClock()->oynayayimmi);
  // The board's mode toggle leaves the clock's indicator alone.
  EXPECT_EQ(host_->object("ModeToggle")->image()->sprite().name, "mode_open");
  EXPECT_EQ(host_->object("TurnClockIndicator")->image()->sprite().name, "turn_play");
}

class MatchEndTest;

// One end of a match: what the players do, and what each screen then shows.
struct Ending {
  const char* name;
  std::function<void(MatchEndTest&)> play;
  const char* host_text;   // on the result panel; unused when the host quits
  const char* guest_text;  // the same for the guest
  bool host_quits = false;
  bool guest_quits = false;
  int host_score = 0;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class MatchEndTest : public MatchTest, public ::testing::WithParamInterface<Ending> {
 public:
  using MatchTest::guest_;
  using MatchTest::GuestBoard;
  using MatchTest::GuestClock;
  using MatchTest::GuestTap;
  using MatchTest::host_;
  using MatchTest::HostBoard;
  using MatchTest::HostSalvo;
  using MatchTest::HostTap;
  using MatchTest::RunUntil;
  using MatchTest::Seconds;

  void OpenAll(bool host) {
    for (int cell : kFleetLayout) host ? HostTap(cell) : GuestTap(cell);
  }
  void ToGuestsTurn() {
    HostSalvo(0, 2, 3);
    ASSERT_TRUE(RunUntil([&] { return GuestClock()->oynayayimmi; }, 120));
  }
};

TEST_P(MatchEndTest, ShowsOnBothScreensAndLeavesNothingOfTheRoom) {
  const Ending& e = GetParam();
  ReachFirstTurn();
  // Another room's records, which no end of this match may touch.
  backend_.WithStore([](tree::TreeStore& s) {
    s.Update(db::RoomPath("-Other"), {{db::kPlayerA, "someone"}});
    s.Update(db::OrtakDBPath("-Other"), {{"besli1", 5}});
    s.Update(db::InviteGroupPath("-Other"), {{"g", "g"}});
  });
  const size_t accounts = backend_.account_count();
  e.play(*this);
  if (HasFatalFailure()) return;
  Seconds(8);
  if (!e.host_quits) {
    EXPECT_EQ(ResultText(*host_), e.host_text);
  }
  if (!e.guest_quits) {
    EXPECT_EQ(ResultText(*guest_), e.guest_text);
  }
  EXPECT_EQ(At(db::UserPath(hostId_) + "/Score"), e.host_quits ? Value() : Value(e.host_score));
  EXPECT_EQ(At(db::UserPath(guestId_) + "/Score"), e.guest_quits ? Value() : Value(0));
  EXPECT_EQ(backend_.account_count(), accounts - (e.host_quits || e.guest_quits ? 1 : 0));
  // Whoever is still there goes back to the lobby.
  for (Phone* p : {host_, guest_}) {
    if (!p->game.quit_requested()) {
      ASSERT_TRUE(p->Press("LobbyButton"));
    }
  }
  Seconds(2);
  for (Phone* p : {host_, guest_}) {
    if (p->game.quit_requested()) continue;
    EXPECT_EQ(p->screen(), "Lobby");
    EXPECT_TRUE(p->room()->roomId.empty());
  }
  ExpectRoomGone();
  EXPECT_FALSE(At(db::RoomPath("-Other")).is_null());
  EXPECT_FALSE(At(db::OrtakDBPath("-Other")).is_null());
  EXPECT_FALSE(At(db::InviteGroupPath("-Other")).is_null());
}

const Ending kEndings[] = {
    {"HostOpensWater",
     [](MatchEndTest& m) {
       ASSERT_TRUE(m.host_->Press("ModeToggle"));
       m.HostTap(0);
       EXPECT_TRUE(Shown(m.HostBoard()->lostPanel));
       m.Seconds(1.9);
       EXPECT_EQ(m.host_->Text("resultText"), "");
       m.Seconds(0.2);
       EXPECT_EQ(m.host_->Text("resultText"), "YOU LOSE...");
       EXPECT_TRUE(Shown(m.HostBoard()->panelGiris));
       EXPECT_EQ(m.HostBoard()->tiles[10]->sprite()->sprite().name, "kind_bes");
       EXPECT_TRUE(m.host_->room()->roomId.empty());
       m.Seconds(1);
       EXPECT_TRUE(Hidden(m.HostBoard()->lostPanel));
       EXPECT_TRUE(Shown(m.HostBoard()->panelGiris));
       // The fleet shows on the winner's board too.
       EXPECT_EQ(m.GuestBoard()->tiles[10]->sprite()->sprite().name, "kind_bes");
       // Taps on the finished board do nothing.
       ASSERT_TRUE(m.host_->Press("ModeToggle"));
       m.HostTap(46);
       EXPECT_EQ(m.HostBoard()->dortluSayisi, 0);
     },
     "YOU LOSE...", "YOU WIN..."},
    {"GuestOpensWater",
     [](MatchEndTest& m) {
       m.ToGuestsTurn();
       ASSERT_TRUE(m.guest_->Press("ModeToggle"));
       m.GuestTap(4);
       EXPECT_TRUE(Shown(m.GuestBoard()->lostPanel));
     },
     "YOU WIN...", "YOU LOSE..."},
    {"HostOpensEveryPieceCell",
     [](MatchEndTest& m) {
       ASSERT_TRUE(m.host_->Press("ModeToggle"));
       // A piece cell opened twice counts once.
       m.HostTap(kFleetLayout[0]);
       m.HostTap(kFleetLayout[0]);
       EXPECT_EQ(m.HostBoard()->besliSayisi, 1);
       m.OpenAll(true);
       EXPECT_EQ(m.HostBoard()->durum, 3);
       EXPECT_TRUE(Shown(m.HostBoard()->winPanel));
       m.Seconds(0.1);
       // The winner keeps its session until it leaves.
       EXPECT_FALSE(m.host_->room()->roomId.empty());
       m.Seconds(3);
       EXPECT_EQ(m.HostBoard()->durum, 0);
       EXPECT_TRUE(Hidden(m.HostBoard()->winPanel));
     },
     "YOU WIN...", "YOU LOSE..."},
    {"GuestOpensEveryPieceCell",
     [](MatchEndTest& m) {
       m.ToGuestsTurn();
       ASSERT_TRUE(m.guest_->Press("ModeToggle"));
       m.OpenAll(false);
       // The winning guest closes its session at once.
       EXPECT_TRUE(m.guest_->room()->roomId.empty());
     },
     "YOU LOSE...", "YOU WIN..."},
    {"HostConcedes",
     [](MatchEndTest& m) {
       ASSERT_TRUE(m.host_->Press("ConcedeButton"));
       ASSERT_TRUE(m.host_->Press("ConcedeQuestionYes"));
       m.Seconds(5.9);
       EXPECT_EQ(m.host_->Text("resultText"), "");
       m.Seconds(0.2);
       EXPECT_EQ(m.host_->Text("resultText"), "KAYBETTİN   alice");
       EXPECT_TRUE(m.host_->room()->roomId.empty());
     },
     "KAYBETTİN   alice", ""},
    // The guest's screen never shows a concession.
    {"GuestConcedes",
     [](MatchEndTest& m) {
       ASSERT_TRUE(m.guest_->Press("ConcedeButton"));
       ASSERT_TRUE(m.guest_->Press("ConcedeQuestionYes"));
     },
     "KAZANDIN  alice", "", false, false, 1},
    {"HostQuits",
     [](MatchEndTest& m) {
       ASSERT_TRUE(m.host_->Press("QuitButton"));
       ASSERT_TRUE(m.host_->Press("QuitQuestionYes"));
       EXPECT_TRUE(m.host_->game.quit_requested());
       EXPECT_TRUE(m.host_->game.store().All().empty());
     },
     "", "YOU WIN...", true},
    {"GuestQuits",
     [](MatchEndTest& m) {
       m.ToGuestsTurn();
       ASSERT_TRUE(m.guest_->Press("QuitButton"));
       ASSERT_TRUE(m.guest_->Press("QuitQuestionYes"));
       EXPECT_TRUE(m.guest_->game.quit_requested());
       EXPECT_TRUE(m.guest_->game.store().All().empty());
     },
     "YOU WIN...", "", false, true},
};

INSTANTIATE_TEST_SUITE_P(Ends, MatchEndTest, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(MatchTest, TheHostsSalvoLimitEndsTheMatchAsADraw) {
  ReachFirstTurn();
  CreateFields* host = HostBoard();
  // 33 salvos each way but the last: the host fires at tiles 0..98 in order,
  // the guest at 0..95.
  int next_host = 0, next_guest = 0;
  for (int salvo = 1; salvo <= 33; ++salvo) {
    ASSERT_TRUE(RunUntil([&] { return HostClock()->oynayayimmi; }, 30)) << salvo;
    HostSalvo(next_host, next_host + 1, next_host + 2);
    next_host += 3;
    if (salvo == 33) break;
    ASSERT_TRUE(RunUntil([&] { return GuestClock()->oynayayimmi; }, 120)) << salvo;
    GuestSalvo(next_guest, next_guest + 1, next_guest + 2);
    next_guest += 3;
  }
  EXPECT_EQ(host->ciftAtisSayisi, 33);
  EXPECT_EQ(host_->Text("SalvoCount"), "33");
  EXPECT_EQ(host->tiles[98]->child("NewSprite")->sprite()->sprite().name, "AtSay33");
  EXPECT_EQ(GuestBoard()->ciftAtisSayisi, 32);
  ASSERT_TRUE(RunUntil([&] { return GuestClock()->oynayayimmi; }, 120));
  GuestSalvo(96, 97, 98);
  ASSERT_TRUE(RunUntil([&] { return HostClock()->oynayayimmi; }, 30));

  // The tap that would begin salvo 34 is a draw instead.
  HostTap(99);
  EXPECT_EQ(TurnCode(), 7);
  EXPECT_EQ(host->tiles[99]->sprite()->sprite().name, "tile_selected");
  EXPECT_FALSE(host->TileAt(99)->tileRevealed);
  EXPECT_TRUE(host->basim.empty());
  host_->game.TakeSounds();
  guest_->game.TakeSounds();
  Seconds(1.2);
  EXPECT_EQ(ResultText(*host_), "YOU DREW...");
  EXPECT_EQ(ResultText(*guest_), "YOU DREW...");
  EXPECT_TRUE(Played(host_->game.TakeSounds(), "match_win"));
  EXPECT_TRUE(Played(guest_->game.TakeSounds(), "match_win"));
  ExpectRoomGone();
}

// The winning host keeps its session; quitting then, before the guest has
// reacted to the win, does not hand the guest a win of its own.
TEST_F(MatchTest, AHostWhoQuitsAfterWinningLeavesTheGuestsLossStanding) {
  ReachFirstTurn();
  ASSERT_TRUE(host_->Press("ModeToggle"));
  for (int cell : kFleetLayout) HostTap(cell);
  ASSERT_EQ(ResultText(*host_), "YOU WIN...");
  ASSERT_FALSE(host_->room()->roomId.empty());
  ASSERT_TRUE(host_->Press("QuitButton"));
  ASSERT_TRUE(host_->Press("QuitQuestionYes"));
  Seconds(2);
  EXPECT_EQ(GuestController()->kimde, 6);
  EXPECT_EQ(ResultText(*guest_), "YOU LOSE...");
  ExpectRoomGone();
}

// Once a player's session is closed (here the host's, by the guest's
// concession), its quit writes no code: no record of the removed room comes
// back. The database's access rules are off so that only the game decides.
TEST_F(MatchTest, AQuitAfterTheSessionHasClosedWritesNothing) {
  ReachFirstTurn();
  ASSERT_TRUE(guest_->Press("ConcedeButton"));
  ASSERT_TRUE(guest_->Press("ConcedeQuestionYes"));
  Seconds(6.5);
  ASSERT_EQ(ResultText(*host_), "KAZANDIN  alice");
  ASSERT_TRUE(host_->room()->roomId.empty());
  ASSERT_TRUE(At(db::OrtakDBPath(roomId_)).is_null());
  host_->db->set_access_rules(false);
  ASSERT_TRUE(host_->Press("QuitButton"));
  ASSERT_TRUE(host_->Press("QuitQuestionYes"));
  Seconds(1);
  EXPECT_TRUE(At(db::OrtakDBPath(roomId_)).is_null()) << backend_.Dump();
  EXPECT_TRUE(At(db::RoomPath(roomId_)).is_null()) << backend_.Dump();
}

// The result panel's ways on from a finished match: the same screen again,
// the lobby at once, or out of the application.
TEST_F(MatchTest, TheResultPanelLeadsToANewShowingTheLobbyOrOut) {
  ReachFirstTurn();
  // Hidden while the match is on.
  EXPECT_FALSE(host_->Press("NewGameButton"));
  EXPECT_FALSE(guest_->Press("PanelLobbyButton"));
  ASSERT_TRUE(host_->Press("ModeToggle"));
  HostTap(0);
  Seconds(3.5);
  ASSERT_EQ(ResultText(*host_), "YOU LOSE...");
  ASSERT_EQ(ResultText(*guest_), "YOU WIN...");

  ASSERT_TRUE(host_->Press("NewGameButton"));
  Frames(2);
  EXPECT_EQ(host_->screen(), "GamePlayABO");
  ASSERT_NE(HostBoard(), nullptr);
  EXPECT_FALSE(HostBoard()->matchEnded);
  EXPECT_FALSE(HostBoard()->TileAt(10)->tileRevealed);
  EXPECT_TRUE(Hidden(HostBoard()->panelGiris));
  EXPECT_TRUE(Hidden(HostBoard()->lostPanel));

  ASSERT_TRUE(guest_->Press("PanelLobbyButton"));
  Frames(2);
  EXPECT_EQ(guest_->screen(), "Lobby");

  // The new showing has no room; its end shows the panel again, and its
  // quit ends the application and the account.
  const size_t accounts = backend_.account_count();
  ASSERT_TRUE(RunUntil([&] { return HostClock()->oynayayimmi; }, 120));
  ASSERT_TRUE(host_->Press("ModeToggle"));
  HostTap(0);
  Seconds(2.5);
  ASSERT_TRUE(host_->Press("PanelQuitButton"));
  ASSERT_TRUE(host_->Press("QuitQuestionYes"));
  EXPECT_TRUE(host_->game.quit_requested());
  EXPECT_TRUE(host_->game.store().All().empty());
  Frames(3);
  EXPECT_EQ(backend_.account_count(), accounts - 1);
  EXPECT_TRUE(At(db::UserPath(hostId_)).is_null());
}

TEST_F(MatchTest, AConcessionFindsNoMatchScreenOnceTheHostHasLeft) {
  ReachFirstTurn();
  ASSERT_TRUE(guest_->Press("ConcedeButton"));
  ASSERT_TRUE(guest_->Press("ConcedeQuestionYes"));
  Seconds(1);
  ASSERT_TRUE(host_->Press("LobbyButton"));
  Seconds(6);
  EXPECT_EQ(host_->screen(), "Lobby");
  EXPECT_EQ(At(db::UserPath(hostId_) + "/Score"), Value(0));
  ASSERT_TRUE(guest_->Press("LobbyButton"));
  Seconds(2);
  ExpectRoomGone();
}

}  // namespace
}  // namespace salvo::testing_online
