// One whole online match through a real salvo-server: two phones (headless
// games with network clients) go from sign-up through the lobby, the room,
// the invitation and the ready check to their match screens, pass the turn
// salvo by salvo and end the match with an end code, on the server's tree.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/netclient/net_client.h"
#include "engine/headless/headless_game.h"
#include "game/components.h"
#include "online_board/online_board.h"
#include "screens/count_time_timer.h"
#include "screens/game_play.h"
#include "services/db_layout.h"
#include "services/db_manager.h"
#include "services/lobby.h"
#include "services/room_data.h"
#include "services/user_data.h"
#ifdef SALVO_ONLINE_ETCD
#include "store_etcd/tests/cluster.h"
#endif
#include "tests/support/server_process.h"

namespace salvo {
namespace {

using namespace std::chrono_literals;

using salvo::testing::ServerProcess;

// Hands the network client's completions to a game's frame loop while the
// game stands; once closed (the game is going), they are dropped.
class Gate : public Dispatcher {
 public:
  void Open(Dispatcher* target) {
    std::lock_guard lock(mu_);
    target_ = target;
  }
  void Close() { Open(nullptr); }
  void Post(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    if (target_) target_->Post(std::move(work));
  }

 private:
  std::mutex mu_;
  Dispatcher* target_ = nullptr;
};

struct NetPhone {
  NetPhone(const std::string& url, uint32_t seed)
      : game(SALVO_ASSETS_DIR, RegisterGameComponents, Opts(seed)) {
    gate.Open(&game.engine());
    netclient::Options o;
    o.server_url = url;
    o.reconnect_min = 50ms;
    o.reconnect_max = 200ms;
    o.log = [](LogLevel, const std::string&) {};
    client = &game.UseDatabaseAndAuth(std::make_unique<netclient::NetClient>(gate, o));
  }
  ~NetPhone() { gate.Close(); }
  static HeadlessGame::Options Opts(uint32_t seed) {
    HeadlessGame::Options o;
    o.seed = seed;
    return o;
  }

  const std::string& screen() { return game.engine().ActiveScreenName(); }
  Object* object(const std::string& name) { return game.FindObject(name); }
  bool Press(const std::string& name) {
    Object* o = object(name);
    return o && o->button() && o->button()->Press();
  }
  std::string Text(const std::string& name) {
    Object* o = object(name);
    return o && o->text() ? o->text()->text() : "<no text>";
  }
  std::string Log() const {
    std::string out;
    for (const LogRecord& r : game.log())
      out += std::string("\n  [") + LogLevelName(r.level) + "] " + r.text;
    return out;
  }

  Gate gate;  // outlives the game
  HeadlessGame game;
  netclient::NetClient* client = nullptr;  // owned by the game's engine
};

class MatchOverServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short grace time, so a vanished phone's on-disconnect writes fall due
    // within the test.
    std::vector<std::string> args = {"--ondisconnect-grace", "2"};
#ifdef SALVO_ONLINE_ETCD
    // Two frontends on one etcd cluster: the host's phone on one, the
    // guest's on the other.
    if (std::string why = salvo::etcd::testing::LocalCluster::Missing(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(cluster_.Start(&error)) << error;
    args.insert(args.end(), {"--store", cluster_.store()});
    other_.SetArgs(args);
    ASSERT_TRUE(other_.Start()) << "the second salvo-server did not come up";
#endif
    server_.SetArgs(args);
    ASSERT_TRUE(server_.Start()) << "salvo-server did not come up";
    host_ = AddPhone();
    guest_ = AddPhone();
  }
  NetPhone* AddPhone() {
#ifdef SALVO_ONLINE_ETCD
    const std::string url = phones_.size() % 2 ? other_.Url() : server_.Url();
#else
    const std::string url = server_.Url();
#endif
    phones_.push_back(std::make_unique<NetPhone>(url, 11 + static_cast<uint32_t>(phones_.size())));
    return phones_.back().get();
  }

  // Frames on both games, with a little wall time for the network between
  // them, until `done` holds (false after `limit` of wall time).
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      StepAll();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void StepAll() {
    for (auto& p : phones_)
      if (p) p->game.Step();
  }
  void Seconds(double s) {
    for (int i = 0; i < static_cast<int>(s * 60); ++i) {
      StepAll();
      std::this_thread::sleep_for(1ms);
    }
  }

  void SignUp(NetPhone& p, const std::string& name) {
    ASSERT_EQ(p.game.LoadScreen("Signup").message, "");
    ASSERT_TRUE(RunUntil([&] { return p.screen() == "Login"; })) << p.Log();
    ASSERT_TRUE(p.Press("loginButtonForm"));
    ASSERT_TRUE(RunUntil([&] { return p.screen() == "Signup"; })) << p.Log();
    p.object("usernameForm")->input()->set_text(name);
    ASSERT_TRUE(p.Press("signupButtonForm"));
    ASSERT_TRUE(RunUntil([&] { return p.screen() == "Lobby"; })) << p.Log();
  }

  template <class Board>
  static void Tap(NetPhone& p, Board* board, int index) {
    ASSERT_NE(board, nullptr);
    float px = 0, py = 0;
    p.game.engine().WorldToScreen(board->tiles[index]->position(), &px, &py);
    ASSERT_EQ(p.game.TapScreen(px, py), board->tiles[index]) << "tile " << index;
  }

  // The value at a path as the guest's client reads it now.
  Value Read(const std::string& path) {
    bool done = false;
    Value v;
    guest_->client->Get(path, [&](const ReadResult& r) {
      done = true;
      EXPECT_EQ(r.outcome, Outcome::Completed) << path << ": " << r.error.message;
      v = r.snapshot.GetValue();
    });
    EXPECT_TRUE(RunUntil([&] { return done; }, 5s));
    return v;
  }

  // Host and guest from sign-up to their match screens, the host's fleet
  // known; returns the room key.
  std::string ReachMatch() {
    SignUp(*host_, "alice");
    EXPECT_TRUE(host_->Press("createRoomButton"));
    EXPECT_TRUE(RunUntil([&] { return host_->screen() == "Transaction"; })) << host_->Log();
    const std::string roomId = RoomData::Instance(host_->game.engine())->roomId;
    SignUp(*guest_, "bob");
    EXPECT_TRUE(
        RunUntil([&] { return !guest_->object("gameListForm")->dropdown()->options().empty(); }));
    EXPECT_TRUE(guest_->Press("joinRoomButton"));
    EXPECT_TRUE(RunUntil([&] { return host_->game.FindAll<InviteManager>().size() == 1; }));
    Seconds(0.1);
    host_->game.QueueRandom({2, 1, 0, 1, 4, 6, 0, 7, 0, 1, 0, 7, 0, 3, 0, 1, 8, 8, 0, 5, 2});
    EXPECT_TRUE(host_->game.FindAll<InviteManager>()[0]->acceptInvite->Press());
    EXPECT_TRUE(RunUntil([&] { return guest_->screen() == "GamePlayABOB"; })) << guest_->Log();
    EXPECT_TRUE(RunUntil([&] { return host_->screen() == "GamePlayABO"; })) << host_->Log();
    EXPECT_TRUE(RunUntil([&] { return guest_->game.Find<CreateFieldsB>()->layoutCopied; }));
    EXPECT_TRUE(RunUntil([&] { return host_->game.Find<CountTimeTimer>()->oynayayimmi; }));
    return roomId;
  }
  void ExpectRoomGone(const std::string& roomId, NetPhone& reader) {
    NetPhone* keep = guest_;
    guest_ = &reader;
    EXPECT_TRUE(Read(db::RoomPath(roomId)).is_null());
    EXPECT_TRUE(Read(db::OrtakDBPath(roomId)).is_null());
    EXPECT_TRUE(Read(db::InviteGroupPath(roomId)).is_null());
    guest_ = keep;
  }

  // Two hosts (alice and carol) waiting in their rooms, and one guest (bob)
  // that asked to join both; each host has its popup.
  void TwoHostsAskedByOneGuest(std::string& r1, std::string& r2, std::string& guestId,
                               NetPhone*& other) {
    other = AddPhone();
    SignUp(*host_, "alice");
    ASSERT_TRUE(host_->Press("createRoomButton"));
    SignUp(*other, "carol");
    ASSERT_TRUE(other->Press("createRoomButton"));
    ASSERT_TRUE(RunUntil(
        [&] { return host_->screen() == "Transaction" && other->screen() == "Transaction"; }));
    r1 = RoomData::Instance(host_->game.engine())->roomId;
    r2 = RoomData::Instance(other->game.engine())->roomId;
    SignUp(*guest_, "bob");
    DBManager::Instance(guest_->game.engine())->SendInvite(r1);
    DBManager::Instance(guest_->game.engine())->SendInvite(r2);
    ASSERT_TRUE(RunUntil([&] {
      return !host_->game.FindAll<InviteManager>().empty() &&
             !other->game.FindAll<InviteManager>().empty();
    }));
    guestId = UserData::Instance(guest_->game.engine())->userId;
  }

#ifdef SALVO_ONLINE_ETCD
  salvo::etcd::testing::LocalCluster cluster_;  // stopped after the servers
  ServerProcess other_{SALVO_SERVER_BINARY};
#endif
  ServerProcess server_{SALVO_SERVER_BINARY};  // the host's
  std::vector<std::unique_ptr<NetPhone>> phones_;
  NetPhone* host_ = nullptr;
  NetPhone* guest_ = nullptr;
};

TEST_F(MatchOverServerTest, FromSignUpToAnEndCode) {
  SignUp(*host_, "alice");
  ASSERT_TRUE(host_->Press("createRoomButton"));
  ASSERT_TRUE(RunUntil([&] { return host_->screen() == "Transaction"; })) << host_->Log();
  const std::string roomId = RoomData::Instance(host_->game.engine())->roomId;
  SignUp(*guest_, "bob");
  ASSERT_TRUE(
      RunUntil([&] { return !guest_->object("gameListForm")->dropdown()->options().empty(); }));
  ASSERT_TRUE(guest_->Press("joinRoomButton"));
  ASSERT_TRUE(RunUntil([&] { return host_->game.FindAll<InviteManager>().size() == 1; }))
      << host_->Log();
  Seconds(0.1);  // the popup binds its buttons when it starts
  // A known fleet on the host's board: the seven-cell piece at 10..14, 1, 21.
  host_->game.QueueRandom({2, 1, 0, 1, 4, 6, 0, 7, 0, 1, 0, 7, 0, 3, 0, 1, 8, 8, 0, 5, 2});
  ASSERT_TRUE(host_->game.FindAll<InviteManager>()[0]->acceptInvite->Press());
  ASSERT_TRUE(RunUntil([&] { return guest_->screen() == "GamePlayABOB"; }))
      << guest_->Log() << host_->Log();
  ASSERT_TRUE(RunUntil([&] { return host_->screen() == "GamePlayABO"; })) << host_->Log();

  CreateFields* hostBoard = host_->game.Find<CreateFields>();
  CreateFieldsB* guestBoard = guest_->game.Find<CreateFieldsB>();
  ASSERT_TRUE(RunUntil([&] { return guestBoard->layoutCopied; })) << guest_->Log();
  for (int i = 0; i < board::kTileCount; ++i) {
    EXPECT_EQ(guestBoard->TileAt(i)->isMine, hostBoard->TileAt(i)->isMine) << i;
    EXPECT_EQ(guestBoard->TileAt(i)->kind(), hostBoard->TileAt(i)->kind()) << i;
  }
  EXPECT_EQ(host_->Text("playerBUsername"), "bob");
  EXPECT_EQ(guest_->Text("playerAUsername"), "alice");

  // One salvo each way.
  ASSERT_TRUE(RunUntil([&] { return host_->game.Find<CountTimeTimer>()->oynayayimmi; }));
  for (int t : {0, 10, 46}) Tap(*host_, hostBoard, t);
  ASSERT_TRUE(RunUntil([&] { return guest_->game.Find<CountTimeTimerB>()->oynayayimmi; }))
      << guest_->Log();
  EXPECT_EQ(guest_->object("playerBTurn")->image()->color(), Color::Green());
  for (int t : {46, 0, 10}) Tap(*guest_, guestBoard, t);
  EXPECT_EQ(guestBoard->tiles[46]->sprite()->sprite().name, "BosDortBes");
  ASSERT_TRUE(RunUntil([&] { return host_->game.Find<CountTimeTimer>()->oynayayimmi; }))
      << host_->Log();

  // The host opens water: end code 4, the guest wins.
  ASSERT_TRUE(host_->Press("ModeToggle"));
  Tap(*host_, hostBoard, 2);
  ASSERT_TRUE(RunUntil([&] { return guest_->Text("resultText") == "YOU WIN..."; }))
      << guest_->Log();
  EXPECT_EQ(host_->Text("resultText"), "YOU LOSE...");

  // Both back to the lobby: nothing of the room is left on the server.
  ASSERT_TRUE(host_->Press("LobbyButton"));
  ASSERT_TRUE(guest_->Press("LobbyButton"));
  ASSERT_TRUE(RunUntil([&] { return host_->screen() == "Lobby" && guest_->screen() == "Lobby"; }));
  const std::string guestId = UserData::Instance(guest_->game.engine())->userId;
  EXPECT_TRUE(Read(db::RoomPath(roomId)).is_null());
  EXPECT_TRUE(Read(db::OrtakDBPath(roomId)).is_null());
  EXPECT_TRUE(Read(db::InviteGroupPath(roomId)).is_null());
  EXPECT_TRUE(Read(db::AcceptedInvitePath(guestId)).is_null());
}

// Two hosts accept one guest at the same moment, through the server: the
// conditional writes let exactly one of them have it.
TEST_F(MatchOverServerTest, TwoAcceptsSentTogetherGiveTheGuestToOne) {
  std::string r1, r2, guestId;
  NetPhone* other = nullptr;
  TwoHostsAskedByOneGuest(r1, r2, guestId, other);
  if (HasFatalFailure()) return;
  DBManager::Instance(host_->game.engine())->AcceptInvite(guestId);
  DBManager::Instance(other->game.engine())->AcceptInvite(guestId);
  ASSERT_TRUE(RunUntil([&] { return guest_->screen() == "Transaction"; })) << guest_->Log();
  Seconds(1);
  ASSERT_TRUE(RunUntil([&] {
    return host_->Text("inviteMessages").find("taken") != std::string::npos ||
           other->Text("inviteMessages").find("taken") != std::string::npos;
  }));
  const std::string won = RoomData::Instance(guest_->game.engine())->roomId;
  ASSERT_TRUE(won == r1 || won == r2);
  NetPhone* loser = won == r1 ? other : host_;
  EXPECT_EQ(loser->Text("inviteMessages"), "bob is taken by another game");
  EXPECT_EQ(Read(db::RoomPath(won == r1 ? r2 : r1) + "/PlayerB"), Value("none"));
  EXPECT_EQ(Read(db::AcceptedInvitePath(guestId)), Value(Value::Map{{"RoomID", won}}));
  EXPECT_TRUE(RunUntil([&] { return guest_->screen() == "GamePlayABOB"; }));
  Seconds(1);
  EXPECT_EQ(loser->screen(), "Transaction");
}

// A guest on its ready screen accepted by a second host stays where it is.
TEST_F(MatchOverServerTest, AGuestInARoomIsNotMovedByAnotherAcceptance) {
  std::string r1, r2, guestId;
  NetPhone* other = nullptr;
  TwoHostsAskedByOneGuest(r1, r2, guestId, other);
  if (HasFatalFailure()) return;
  DBManager::Instance(host_->game.engine())->AcceptInvite(guestId);
  ASSERT_TRUE(RunUntil([&] { return guest_->screen() == "Transaction"; }));
  DBManager::Instance(other->game.engine())->AcceptInvite(guestId);
  ASSERT_TRUE(RunUntil([&] {
    return other->Text("inviteMessages") == "bob is taken by another game";
  })) << other->Log();
  EXPECT_EQ(RoomData::Instance(guest_->game.engine())->roomId, r1);
  EXPECT_TRUE(RunUntil(
      [&] { return guest_->screen() == "GamePlayABOB" && host_->screen() == "GamePlayABO"; }));
  EXPECT_EQ(other->screen(), "Transaction");
}

// LOBBY in the middle of a match ends it on the opponent's phone.
TEST_F(MatchOverServerTest, LeavingByLobbyEndsTheMatchForTheOpponent) {
  const std::string roomId = ReachMatch();
  ASSERT_TRUE(host_->Press("LobbyButton"));
  ASSERT_TRUE(RunUntil([&] { return guest_->Text("resultText") == "YOU WIN..."; }, 2s))
      << guest_->Log();
  EXPECT_EQ(guest_->Text("TurnLine"), "Opponent left — you win");
  ASSERT_TRUE(RunUntil([&] { return host_->screen() == "Lobby"; }));
  ASSERT_TRUE(guest_->Press("LobbyButton"));
  ASSERT_TRUE(RunUntil([&] { return guest_->screen() == "Lobby"; }));
  ExpectRoomGone(roomId, *host_);
}

// The turn clock running out loses the match; both phones say why.
TEST_F(MatchOverServerTest, RunningOutOfTimeLosesTheMatch) {
  ReachMatch();
  host_->game.Find<CountTimeTimer>()->currenTime = 0.05f;
  Seconds(0.1);
  EXPECT_EQ(host_->Text("resultText"), "YOU LOSE...");
  EXPECT_EQ(host_->Text("TurnLine"), "Time is up — you lose");
  ASSERT_TRUE(RunUntil([&] { return guest_->Text("resultText") == "YOU WIN..."; }, 2s))
      << guest_->Log();
  EXPECT_EQ(guest_->Text("TurnLine"), "alice's time is up — you win");
}

// A phone that vanishes for good: its on-disconnect write, stored durably,
// survives a kill -9 of the server and is performed after the grace time;
// the opponent wins and is told that the opponent left.
TEST_F(MatchOverServerTest, AVanishedGuestLosesEvenAcrossAServerCrash) {
  const std::string roomId = ReachMatch();
  Seconds(0.5);  // the registration is stored
  guest_->gate.Close();
  phones_[1].reset();  // the guest's phone is gone
  guest_ = nullptr;
  server_.Kill();
  ASSERT_TRUE(server_.Start());
  // The host's client comes back by itself (cancelling its own pending
  // writes); the guest's fall due two seconds after the start.
  ASSERT_TRUE(RunUntil([&] { return host_->Text("resultText") == "YOU WIN..."; }, 15s))
      << host_->Log();
  EXPECT_EQ(host_->Text("TurnLine"), "Opponent left — you win");
  EXPECT_TRUE(RoomData::Instance(host_->game.engine())->roomId.empty());
  ExpectRoomGone(roomId, *host_);
}

// A reconnect within the grace time continues the match.
TEST_F(MatchOverServerTest, AShortDropKeepsTheMatchGoing) {
  ReachMatch();
  Seconds(0.5);
  server_.Kill();
  ASSERT_TRUE(server_.Start());
  Seconds(4);  // past the grace time: both came back in time
  EXPECT_EQ(host_->Text("resultText"), "");
  EXPECT_EQ(guest_->Text("resultText"), "");
  CreateFields* hostBoard = host_->game.Find<CreateFields>();
  for (int t : {0, 10, 46}) Tap(*host_, hostBoard, t);
  ASSERT_TRUE(RunUntil([&] { return guest_->game.Find<CountTimeTimerB>()->oynayayimmi; }))
      << guest_->Log();
}

}  // namespace
}  // namespace salvo
