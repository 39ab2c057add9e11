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
  const char* host_text;   // on the result panel; unused when the host has gone
  const char* guest_text;  // the same for the guest
  const char* host_line;   // the turn line: why the match ended
  const char* guest_line;
  bool host_gone = false;  // quit, went to the lobby or vanished: not on its board
  bool guest_gone = false;
  int host_score = 0;
  bool quit = false;      // the gone player deleted its account
  bool vanished = false;  // the gone player's phone is gone: its session stays
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class MatchEndTest : public MatchTest, public ::testing::WithParamInterface<Ending> {
 public:
  using MatchTest::At;
  using MatchTest::backend_;
  using MatchTest::guest_;
  using MatchTest::GuestBoard;
  using MatchTest::GuestClock;
  using MatchTest::guestId_;
  using MatchTest::GuestTap;
  using MatchTest::host_;
  using MatchTest::HostBoard;
  using MatchTest::HostClock;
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
  // The other phone shows the end within two seconds of the event.
  void WithinTwoSeconds(Phone& p, const char* text) {
    EXPECT_TRUE(RunUntil([&] { return p.Text("resultText") == text; }, 120))
        << p.Text("resultText");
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
  if (!e.host_gone) {
    EXPECT_EQ(ResultText(*host_), e.host_text);
    EXPECT_EQ(host_->Text("TurnLine"), e.host_line);
    EXPECT_FALSE(host_->object("ConcedeButton")->button()->Press());
    EXPECT_FALSE(HostClock()->oynayayimmi);
  }
  if (!e.guest_gone) {
    EXPECT_EQ(ResultText(*guest_), e.guest_text);
    EXPECT_EQ(guest_->Text("TurnLine"), e.guest_line);
    EXPECT_FALSE(guest_->object("ConcedeButton")->button()->Press());
    EXPECT_FALSE(GuestClock()->oynayayimmi);
  }
  const bool host_deleted = e.host_gone && e.quit, guest_deleted = e.guest_gone && e.quit;
  EXPECT_EQ(At(db::UserPath(hostId_) + "/Score"), host_deleted ? Value() : Value(e.host_score));
  EXPECT_EQ(At(db::UserPath(guestId_) + "/Score"), guest_deleted ? Value() : Value(0));
  EXPECT_EQ(backend_.account_count(), accounts - (host_deleted || guest_deleted ? 1 : 0));
  // Whoever is still on its board goes back to the lobby.
  for (Phone* p : {host_, guest_}) {
    const bool vanished = e.vanished && p == (e.host_gone ? host_ : guest_);
    if (!p->game.quit_requested() && !vanished && p->screen() != "Lobby") {
      ASSERT_TRUE(p->Press("LobbyButton"));
    }
  }
  Seconds(2);
  for (Phone* p : {host_, guest_}) {
    if (p->game.quit_requested() || (e.vanished && p == (e.host_gone ? host_ : guest_))) continue;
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
     "YOU LOSE...", "YOU WIN...", "You opened water", "alice opened water"},
    {"GuestOpensWater",
     [](MatchEndTest& m) {
       m.ToGuestsTurn();
       ASSERT_TRUE(m.guest_->Press("ModeToggle"));
       m.GuestTap(4);
       EXPECT_TRUE(Shown(m.GuestBoard()->lostPanel));
     },
     "YOU WIN...", "YOU LOSE...", "bob opened water", "You opened water"},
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
     "YOU WIN...", "YOU LOSE...", "You found the whole fleet", "alice found the whole fleet"},
    {"GuestOpensEveryPieceCell",
     [](MatchEndTest& m) {
       m.ToGuestsTurn();
       ASSERT_TRUE(m.guest_->Press("ModeToggle"));
       m.OpenAll(false);
       // The winning guest closes its session at once.
       EXPECT_TRUE(m.guest_->room()->roomId.empty());
     },
     "YOU LOSE...", "YOU WIN...", "bob found the whole fleet", "You found the whole fleet"},
    {"Draw",
     [](MatchEndTest& m) {
       m.HostBoard()->ciftAtisSayisi = 33;
       m.HostTap(0);
       m.WithinTwoSeconds(*m.guest_, "YOU DREW...");
     },
     "YOU DREW...", "YOU DREW...", "Salvo limit reached — a draw", "Salvo limit reached — a draw"},
    // The conceding player sees its loss at once; the host that wins by a
    // concession shows the recorded result six seconds later and counts it.
    {"HostConcedes",
     [](MatchEndTest& m) {
       ASSERT_TRUE(m.host_->Press("ConcedeButton"));
       ASSERT_TRUE(m.host_->Press("ConcedeQuestionYes"));
       EXPECT_EQ(m.host_->Text("resultText"), "YOU LOSE...");
       EXPECT_TRUE(m.host_->room()->roomId.empty());
       m.WithinTwoSeconds(*m.guest_, "YOU WIN...");
       EXPECT_TRUE(m.guest_->room()->roomId.empty());
     },
     "YOU LOSE...", "YOU WIN...", "You conceded", "Opponent conceded"},
    {"GuestConcedes",
     [](MatchEndTest& m) {
       ASSERT_TRUE(m.guest_->Press("ConcedeButton"));
       ASSERT_TRUE(m.guest_->Press("ConcedeQuestionYes"));
       EXPECT_EQ(m.guest_->Text("resultText"), "YOU LOSE...");
       EXPECT_TRUE(m.guest_->room()->roomId.empty());
       EXPECT_TRUE(m.At(db::AcceptedInvitePath(m.guestId_)).is_null());
       m.WithinTwoSeconds(*m.host_, "YOU WIN...");
       m.Seconds(6.1);
       EXPECT_EQ(m.host_->Text("resultText"), "KAZANDIN  alice");
     },
     "KAZANDIN  alice", "YOU LOSE...", "Opponent conceded", "You conceded", false, false, 1},
    {"HostQuits",
     [](MatchEndTest& m) {
       ASSERT_TRUE(m.host_->Press("QuitButton"));
       ASSERT_TRUE(m.host_->Press("QuitQuestionYes"));
       EXPECT_TRUE(m.host_->game.quit_requested());
       EXPECT_TRUE(m.host_->game.store().All().empty());
       m.WithinTwoSeconds(*m.guest_, "YOU WIN...");
     },
     "", "YOU WIN...", "", "Opponent left — you win", true, false, 0, true},
    {"GuestQuits",
     [](MatchEndTest& m) {
       m.ToGuestsTurn();
       ASSERT_TRUE(m.guest_->Press("QuitButton"));
       ASSERT_TRUE(m.guest_->Press("QuitQuestionYes"));
       EXPECT_TRUE(m.guest_->game.quit_requested());
       EXPECT_TRUE(m.guest_->game.store().All().empty());
       m.WithinTwoSeconds(*m.host_, "YOU WIN...");
     },
     "YOU WIN...", "", "Opponent left — you win", "", false, true, 0, true},
    // LOBBY in the middle of a match ends it for the opponent as a quit does.
    {"HostGoesToTheLobby",
     [](MatchEndTest& m) {
       ASSERT_TRUE(m.host_->Press("LobbyButton"));
       EXPECT_EQ(m.host_->Text("resultText"), "YOU LOSE...");
       EXPECT_TRUE(m.host_->room()->roomId.empty());
       m.WithinTwoSeconds(*m.guest_, "YOU WIN...");
     },
     "", "YOU WIN...", "", "Opponent left — you win", true},
    {"GuestGoesToTheLobby",
     [](MatchEndTest& m) {
       m.ToGuestsTurn();
       ASSERT_TRUE(m.guest_->Press("LobbyButton"));
       m.WithinTwoSeconds(*m.host_, "YOU WIN...");
     },
     "YOU WIN...", "", "Opponent left — you win", "", false, true},
    // The turn clock running out loses the match as a quit would.
    {"HostRunsOutOfTime",
     [](MatchEndTest& m) {
       m.HostClock()->currenTime = 0.05f;
       m.Seconds(0.1);
       EXPECT_EQ(m.host_->Text("resultText"), "YOU LOSE...");
       m.WithinTwoSeconds(*m.guest_, "YOU WIN...");
     },
     "YOU LOSE...", "YOU WIN...", "Time is up — you lose", "alice's time is up — you win"},
    {"GuestRunsOutOfTime",
     [](MatchEndTest& m) {
       m.ToGuestsTurn();
       m.GuestClock()->currenTime = 0.05f;
       m.Seconds(0.1);
       EXPECT_EQ(m.guest_->Text("resultText"), "YOU LOSE...");
       m.WithinTwoSeconds(*m.host_, "YOU WIN...");
     },
     "YOU WIN...", "YOU LOSE...", "bob's time is up — you win", "Time is up — you lose"},
    // A phone that vanishes: within the grace time nothing happens; past it
    // the opponent wins and is told that the opponent left.
    {"HostVanishes",
     [](MatchEndTest& m) {
       m.host_->db->SimulateDisconnect();
       m.backend_.AdvanceClock(29);
       m.Seconds(2);
       EXPECT_EQ(m.guest_->Text("resultText"), "");
       m.backend_.AdvanceClock(2);
       m.WithinTwoSeconds(*m.guest_, "YOU WIN...");
     },
     "", "YOU WIN...", "", "Opponent left — you win", true, false, 0, false, true},
    {"GuestVanishes",
     [](MatchEndTest& m) {
       m.ToGuestsTurn();
       m.guest_->db->SimulateDisconnect();
       m.backend_.AdvanceClock(31);
       m.WithinTwoSeconds(*m.host_, "YOU WIN...");
     },
     "YOU WIN...", "", "Opponent left — you win", "", false, true, 0, false, true},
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

// NEW on the result panel of a finished match is a rematch: when both have
// asked, a new room with the same host and guest, and both on the ready
// screen and then their match screens again.
TEST_F(MatchTest, NewOnBothResultPanelsStartsARematch) {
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
  Seconds(1);
  EXPECT_EQ(host_->screen(), "GamePlayABO");
  EXPECT_EQ(host_->Text("NewGameButtonText"), "Waiting for bob…");
  ASSERT_TRUE(guest_->Press("NewGameButton"));
  ASSERT_TRUE(RunUntil([&] { return guest_->screen() == "Transaction"; })) << Dump(*guest_);
  ASSERT_TRUE(RunUntil([&] { return host_->screen() == "Transaction"; })) << Dump(*host_);
  ASSERT_TRUE(RunUntil([&] { return guest_->screen() == "GamePlayABOB"; })) << Dump(*guest_);
  ASSERT_TRUE(RunUntil([&] { return host_->screen() == "GamePlayABO"; })) << Dump(*host_);
  const std::string again = host_->room()->roomId;
  EXPECT_NE(again, roomId_);
  EXPECT_EQ(guest_->room()->roomId, again);
  EXPECT_EQ(host_->room()->playerId, "PlayerA");
  EXPECT_EQ(At(db::RoomPath(again) + "/PlayerB"), Value(guestId_));
  // Nothing of the first room is left.
  EXPECT_TRUE(At(db::RoomPath(roomId_)).is_null());
  EXPECT_TRUE(At(db::InviteGroupPath(roomId_)).is_null());
  EXPECT_TRUE(At(db::OrtakDBPath(roomId_)).is_null());
  // The new match plays: the guest gets the host's new fleet.
  roomId_ = again;
  ASSERT_TRUE(RunUntil([&] { return GuestBoard()->layoutCopied; })) << Dump(*guest_);
  EXPECT_EQ(TurnCode(), 2);
}

// An opponent that has left (to the lobby, or out of the application) turns
// NEW into the way to the lobby, and the button says why.
class RematchTest : public MatchTest {
 protected:
  // The host loses and then leaves the result panel by `button`; the guest,
  // which asked for a rematch, is told and goes to the lobby by NEW.
  void HostLeavesBy(const char* button) {
    ReachFirstTurn();
    ASSERT_TRUE(host_->Press("ModeToggle"));
    HostTap(0);
    Seconds(3.5);
    ASSERT_EQ(ResultText(*guest_), "YOU WIN...");
    ASSERT_TRUE(guest_->Press("NewGameButton"));
    Seconds(0.5);
    EXPECT_EQ(guest_->Text("NewGameButtonText"), "Waiting for alice…");
    ASSERT_TRUE(host_->Press(button));
    if (host_->object("QuitQuestion")->panel()->alpha() > 0) {
      ASSERT_TRUE(host_->Press("QuitQuestionYes"));
    }
    ASSERT_TRUE(RunUntil(
        [&] { return guest_->Text("NewGameButtonText") == "alice has left — LOBBY"; }, 120));
    EXPECT_EQ(guest_->screen(), "GamePlayABOB");
    ASSERT_TRUE(guest_->Press("NewGameButton"));
    Frames(2);
    EXPECT_EQ(guest_->screen(), "Lobby");
  }
};

TEST_F(RematchTest, AnOpponentGoneToTheLobbyTurnsNewIntoTheLobby) {
  HostLeavesBy("PanelLobbyButton");
}
TEST_F(RematchTest, AnOpponentThatQuitTurnsNewIntoTheLobby) { HostLeavesBy("PanelQuitButton"); }

// A vanished opponent is one that has left, once its grace time is over.
TEST_F(MatchTest, NewAfterTheOpponentVanishedLeadsToTheLobby) {
  ReachFirstTurn();
  ASSERT_TRUE(host_->Press("ModeToggle"));
  HostTap(0);
  Seconds(3.5);
  ASSERT_TRUE(guest_->Press("NewGameButton"));
  host_->db->SimulateDisconnect();
  backend_.AdvanceClock(31);
  ASSERT_TRUE(
      RunUntil([&] { return guest_->Text("NewGameButtonText") == "alice has left — LOBBY"; }, 120));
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

namespace salvo::testing_online {
namespace {

// Both boards say whose turn it is from the frame the turn changes, the
// marks change with the clock, the local player's turn starts with a short
// vibration, and a tap out of turn says why nothing happened.
TEST_F(MatchTest, BothBoardsSayWhoseTurnItIs) {
  ReachFirstTurn();
  EXPECT_EQ(host_->Text("TurnLine"), "Your turn");
  EXPECT_TRUE(RunUntil([&] { return guest_->Text("TurnLine") == "alice's turn"; }, 120));
  const size_t guest_vibrations = guest_->game.vibrations().size();
  EXPECT_FALSE(host_->game.vibrations().empty());
  // The host's salvo: in that frame its clock stops and its marks show B.
  HostTap(0);
  HostTap(2);
  HostTap(3);
  EXPECT_FALSE(HostClock()->oynayayimmi);
  EXPECT_EQ(MarkColour(*host_, "playerBTurn"), Color::Green());
  EXPECT_EQ(MarkColour(*host_, "playerATurn"), Color::Red());
  EXPECT_EQ(host_->Text("TurnLine"), "bob's turn");
  // The guest's turn opens with its clock, its marks and a vibration at once.
  ASSERT_TRUE(RunUntil([&] { return GuestClock()->oynayayimmi; }, 120));
  EXPECT_EQ(MarkColour(*guest_, "playerBTurn"), Color::Green());
  EXPECT_EQ(guest_->Text("TurnLine"), "Your turn");
  EXPECT_EQ(guest_->game.vibrations().size(), guest_vibrations + 1);
  // A tap out of turn does nothing and says so.
  HostTap(4);
  EXPECT_FALSE(HostBoard()->TileAt(4)->tileRevealed);
  EXPECT_EQ(host_->Text("TurnLine"), "Wait for bob");
}

// A player who switched to opening mode during the opponent's turn finds the
// indicator showing firing mode when its turn starts, and the tap fires.
TEST_F(MatchTest, ATurnStartShowsTheFiringModeItForces) {
  ReachFirstTurn();
  HostSalvo(0, 2, 3);
  ASSERT_TRUE(host_->Press("ModeToggle"));
  EXPECT_EQ(HostBoard()->durum, 1);
  ASSERT_TRUE(RunUntil([&] { return GuestClock()->oynayayimmi; }, 120));
  GuestTap(0);
  GuestTap(2);
  GuestTap(3);
  ASSERT_TRUE(RunUntil([&] { return HostClock()->oynayayimmi; }, 120));
  EXPECT_EQ(HostBoard()->durum, 0);
  EXPECT_EQ(host_->object("ModeToggle")->image()->sprite().name, HostBoard()->mineSpriteDummy.name);
  HostTap(46);  // a piece cell: fired at, not opened
  EXPECT_EQ(HostBoard()->basim.size(), 1u);
  EXPECT_EQ(HostBoard()->dortluSayisi, 0);
}

// The winner hears its win: the last clip given to the board's source in
// the frame of the win.
TEST_F(MatchTest, TheWinnerHearsTheWinClip) {
  ReachFirstTurn();
  ASSERT_TRUE(host_->Press("ModeToggle"));
  for (size_t i = 0; i + 1 < kFleetLayout.size(); ++i) HostTap(kFleetLayout[i]);
  host_->game.TakeSounds();
  HostTap(kFleetLayout.back());
  const std::vector<std::string> heard = host_->game.TakeSounds();
  EXPECT_NE(std::find(heard.begin(), heard.end(), "match_win"), heard.end());
  EXPECT_EQ(std::find(heard.begin(), heard.end(), "win_fanfare"), heard.end());
}

}  // namespace
}  // namespace salvo::testing_online

namespace salvo::testing_online {
namespace {

// A player who quits leaves no on-disconnect write behind: nothing of its
// account comes back after the grace time.
TEST_F(MatchTest, AQuitLeavesNoPendingWriteBehind) {
  ReachFirstTurn();
  ASSERT_TRUE(host_->Press("QuitButton"));
  ASSERT_TRUE(host_->Press("QuitQuestionYes"));
  ASSERT_TRUE(RunUntil([&] { return ResultText(*guest_) == "YOU WIN..."; }, 120));
  host_->db->SimulateDisconnect();
  backend_.AdvanceClock(31);
  Frames(3);
  EXPECT_TRUE(At(db::UserPath(hostId_)).is_null()) << backend_.Dump();
  EXPECT_EQ(backend_.pending_ondisconnect(), 0u);
}

}  // namespace
}  // namespace salvo::testing_online
