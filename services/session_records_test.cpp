// The session records' setters and the database service's writes that
// depend on the role, on one phone.
#include <gtest/gtest.h>

#include "services/db_layout.h"
#include "services/match_screen.h"
#include "services/match_session.h"
#include "services/online_test_support.h"
#include "services/transaction.h"

namespace salvo::testing_online {
namespace {

// A stand-in for a match screen's turn controller: the labels and marks the
// session records fill, and a count of the end-of-match calls.
class FakeMatch : public Component, public MatchController {
  SALVO_COMPONENT(FakeMatch)

 public:
  bool is_host = true;
  Text *aName = nullptr, *bName = nullptr, *aScore = nullptr, *bScore = nullptr;
  Image *aTurn = nullptr, *bTurn = nullptr;
  // Names of the recorded calls in the order they came, so a test can check the sequence as well
  // as the number.
  std::vector<std::string> calls;

  bool host() const override { return is_host; }
  Text* playerAUsernameText() const override { return aName; }
  Text* playerBUsernameText() const override { return bName; }
  Text* playerAScoreText() const override { return aScore; }
  Text* playerBScoreText() const override { return bScore; }
  Image* playerATurnImage() const override { return aTurn; }
  Image* playerBTurnImage() const override { return bTurn; }
  void PanelGiris_Ac() override { calls.push_back("PanelGiris_Ac"); }
  void PrintResult() override { calls.push_back("PrintResult"); }
  void CloseSession() override { calls.push_back("CloseSession"); }
  void MatchEnded(const MatchEnding&) override { calls.push_back("MatchEnded"); }
  // These three do nothing and are not recorded, so a call to one of them does not disturb a
  // comparison of `calls`.
  void ShowTurn(bool) override {}
  void TapRefused() override {}
  void ShowRematch(const std::string&) override {}

  // Builds a controller with its own labels and marks in the given game and attaches it to that
  // game's `MatchSession`. `is_host` is set before `Attach`, so the controller is never registered
  // with the wrong answer from `host()`.
  static FakeMatch* On(Engine& engine, bool host) {
    auto text = [&](const char* n) { return &engine.CreateObject(n)->add_text(); };
    auto image = [&](const char* n) { return &engine.CreateObject(n)->add_image(); };
    FakeMatch* m =
        engine.CreateObject(host ? "HostMatch" : "GuestMatch")->AddComponent<FakeMatch>();
    m->is_host = host;
    m->aName = text("aName");
    m->bName = text("bName");
    m->aScore = text("aScore");
    m->bScore = text("bScore");
    m->aTurn = image("aTurn");
    m->bTurn = image("bTurn");
    MatchSession::Instance(engine)->Attach(static_cast<MatchController*>(m));
    return m;
  }
};

class SessionTest : public OnlineTest {
 protected:
  // A phone whose database is ready, with a room "-R" in the tree.
  Phone& ReadyPhone(const std::string& playerId) {
    // Each call adds another phone, so a table row starts with fresh session records. The backend
    // is shared by all of them, and so is the room "-R": what one row writes there is still
    // present in the next unless the test removes it.
    Phone& p = AddPhone();
    ReachLogin(p);
    p.db->set_access_rules(false);  // these tables are about the roles, not the rights
    p.user()->userId = "me";
    p.user()->username = "me-name";
    p.room()->roomId = "-R";
    p.room()->playerId = playerId;
    backend_.WithStore([](tree::TreeStore& s) { s.Update("Rooms/-R", {{"PlayerA", "host"}}); });
    return p;
  }
};

// Type 0 means the local player lost and writes the other role; 1 and even -7 write the local
// role. A role that is neither PlayerA nor PlayerB writes nothing.
TEST_F(SessionTest, SetResultWritesTheWinnerByTheLocalRole) {
  struct Case {
    std::string playerId;
    int32_t type;
    Value written;
  };
  const Case cases[] = {
      {"PlayerA", 0, "PlayerB"}, {"PlayerA", 1, "PlayerA"}, {"PlayerA", -7, "PlayerA"},
      {"PlayerB", 0, "PlayerA"}, {"PlayerB", 1, "PlayerB"}, {"", 1, Value()},
      {"Someone", 0, Value()},
  };
  for (const Case& c : cases) {
    Phone& p = ReadyPhone(c.playerId);
    // Clears the previous row's result. Without this the row with the empty role would find the
    // "PlayerB" left by the row before it and not the expected null.
    backend_.WithStore([](tree::TreeStore& s) { s.Remove("Rooms/-R/Result"); });
    p.DB()->SetResult(c.type);
    Frames(1);
    EXPECT_EQ(At("Rooms/-R/Result"), c.written) << c.playerId << " " << c.type;
  }
  Phone& p = ReadyPhone("PlayerA");
  p.DB()->SetResultPata();
  Frames(1);
  // A draw is stored as both role names joined, the same value that the `Result` setter takes as a
  // draw.
  EXPECT_EQ(At("Rooms/-R/Result"), Value("PlayerAPlayerB"));
}

// Each role may raise its own flag only, so the other one must stay null. The reset rows repeat
// both roles after `SessionReset` and expect no write at all.
TEST_F(SessionTest, SetReadyWritesOnlyTheLocalFlagAndNothingAfterAReset) {
  struct Case {
    std::string playerId;
    bool reset;
    Value a, b;
  };
  const Case cases[] = {
      {"PlayerA", false, true, Value()},   {"PlayerB", false, Value(), true},
      {"", false, Value(), Value()},       {"PlayerA", true, Value(), Value()},
      {"PlayerB", true, Value(), Value()},
  };
  for (const Case& c : cases) {
    Phone& p = ReadyPhone(c.playerId);
    // Recreates the room with nothing but its host, so flags and results from earlier rows cannot
    // pass for writes of this one.
    backend_.WithStore([](tree::TreeStore& s) {
      s.Remove("Rooms/-R");
      s.Update("Rooms/-R", {{"PlayerA", "host"}});
    });
    // The reset empties the phone's `roomId` and `playerId`, while the room itself stays in the
    // tree. Any write that still reached it would therefore be seen below.
    if (c.reset) p.room()->SessionReset();
    p.DB()->SetReady();
    p.DB()->SetResult(1);
    Frames(1);
    EXPECT_EQ(At("Rooms/-R/PlayerAReady"), c.a) << c.playerId << " reset " << c.reset;
    EXPECT_EQ(At("Rooms/-R/PlayerBReady"), c.b) << c.playerId << " reset " << c.reset;
    // The result is checked only for the reset rows; what it holds for each role otherwise is the
    // subject of the test above.
    if (c.reset) {
      EXPECT_TRUE(At("Rooms/-R/Result").is_null());
    }
  }
}

// The rows vary the state, the role and the value. An empty role ends the match without a log
// line, "none" and "" are not results, and the guest's match screen and the ready screen never end
// it.
TEST_F(SessionTest, ResultEndsTheMatchOnlyOnTheHostScreenAndOnlyOnAChange) {
  struct Case {
    GameState state;
    std::string playerId, value, line;
    bool finishes;
  };
  const Case cases[] = {
      {GameState::GamePlayABO, "PlayerA", "PlayerA", "Kazandın..", true},
      {GameState::GamePlayABO, "PlayerA", "PlayerB", "Kaybettin..", true},
      {GameState::GamePlayABO, "PlayerB", "PlayerA", "Kaybettin..", true},
      {GameState::GamePlayABO, "PlayerB", "PlayerB", "Kazandın..", true},
      {GameState::GamePlayABO, "PlayerA", "PlayerAPlayerB", "Berabere Kaldınız..", true},
      {GameState::GamePlayABO, "PlayerB", "PlayerAPlayerB", "Berabere Kaldınız....", true},
      {GameState::GamePlayABO, "", "PlayerA", "", true},
      {GameState::GamePlayABO, "PlayerA", "none", "", false},
      {GameState::GamePlayABO, "PlayerA", "", "", false},
      {GameState::GamePlayABOB, "PlayerB", "PlayerB", "", false},
      {GameState::Transaction, "PlayerA", "PlayerB", "", false},
  };
  for (const Case& c : cases) {
    Phone& p = ReadyPhone(c.playerId);
    // A host controller is attached in every row, also those in another state. An empty `calls`
    // there shows that the state held the ending back, not that a screen was lacking.
    FakeMatch* host = FakeMatch::On(p.game.engine(), true);
    p.user()->gameState = c.state;
    // Drops the lines logged during setup, because the whole log is compared below and one extra
    // line would fail the row.
    p.game.TakeLog();
    p.room()->Result(c.value);
    p.room()->Result(c.value);  // the same value again changes nothing
    std::vector<LogRecord> expected;
    if (!c.line.empty()) expected.push_back({LogLevel::Info, c.line});
    EXPECT_EQ(p.game.TakeLog(), expected) << c.value << " as " << c.playerId;
    EXPECT_EQ(p.room()->Result(), c.value);
    // The ending comes about six seconds after the result: nothing has been called at 5.9 seconds,
    // and all three calls have been made, in this order, at 6.1.
    Seconds(5.9);
    EXPECT_TRUE(host->calls.empty());
    Seconds(0.2);
    const std::vector<std::string> finish = {"PanelGiris_Ac", "PrintResult", "CloseSession"};
    EXPECT_EQ(host->calls, c.finishes ? finish : std::vector<std::string>{})
        << c.value << " as " << c.playerId;
    if (c.finishes) {
      EXPECT_EQ(p.user()->gameState, GameState::GamePlayABO);
    }
  }
}

TEST_F(SessionTest, OpponentAndTurnFillTheOpenMatchScreen) {
  {
    Phone& p = ReadyPhone("PlayerA");
    FakeMatch* host = FakeMatch::On(p.game.engine(), true);
    p.user()->gameState = GameState::GamePlayABO;
    p.room()->OtherUsername("bob");
    p.room()->OtherScore(7);
    EXPECT_EQ(host->bName->text(), "bob");
    EXPECT_EQ(host->bScore->text(), "7");
    // The opponent's name must not reach the local player's own label.
    EXPECT_EQ(host->aName->text(), "");
    p.room()->Turn("PlayerB");
    EXPECT_FALSE(host->aTurn->object().active());
    EXPECT_TRUE(host->bTurn->object().active());
    // A value that is neither role is stored but moves no mark, so B's stays lit.
    p.room()->Turn("nobody");
    EXPECT_TRUE(host->bTurn->object().active());
    p.room()->SessionReset();  // turn back to A; no text changes with the role gone
    EXPECT_TRUE(host->aTurn->object().active());
    EXPECT_FALSE(host->bTurn->object().active());
    EXPECT_EQ(host->bName->text(), "bob");
    EXPECT_EQ(host->bScore->text(), "7");
  }
  {
    Phone& p = ReadyPhone("PlayerB");
    FakeMatch* guest = FakeMatch::On(p.game.engine(), false);
    p.user()->gameState = GameState::GamePlayABOB;
    p.room()->OtherUsername("alice");
    p.room()->OtherScore(3);
    p.room()->Turn("PlayerB");
    EXPECT_EQ(guest->aName->text(), "alice");
    // The guest's screen takes the opponent's name from the record but not the score. The 3 is
    // only stored, as the last check of this block shows.
    EXPECT_EQ(guest->aScore->text(), "");
    EXPECT_EQ(guest->bScore->text(), "");
    // `Turn` does not act on the guest's screen, so A's mark keeps the active state it was created
    // with although the turn is now B's.
    EXPECT_TRUE(guest->aTurn->object().active());
    EXPECT_EQ(p.room()->OtherScore(), 3);
  }
}

TEST_F(SessionTest, ReadyFlagsFillTheReadyScreenOnlyThereAndOnlyOnAChangeToTrue) {
  Phone& p = ReadyPhone("");
  ASSERT_EQ(p.game.LoadScreen("Transaction").message, "");
  Text* a = p.object("playerAReadyText")->text();
  Text* b = p.object("playerBReadyText")->text();
  // Kept to prove that the green found later was set by the flag and was not the label's colour
  // from the start.
  const Color before = a->color();

  p.user()->gameState = GameState::Lobby;
  p.room()->PlayerAReady(true);  // stored, not shown: not on the ready screen
  EXPECT_TRUE(p.room()->PlayerAReady());
  EXPECT_EQ(a->text(), "");
  p.user()->gameState = GameState::Transaction;
  p.room()->PlayerAReady(true);  // no change
  EXPECT_EQ(a->text(), "");
  // The flag is already true from the lobby, so it has to fall before a new true counts as a
  // change. The fall itself writes no text.
  p.room()->PlayerAReady(false);
  p.room()->PlayerAReady(true);
  EXPECT_EQ(a->text(), "me-name Ready!. Waiting for the second Player.");
  EXPECT_EQ(a->color(), Color::FromBytes(65, 203, 41, 255));
  EXPECT_NE(before, a->color());
  p.room()->PlayerBReady(true);
  EXPECT_EQ(b->text(), "PlayerB is Ready!");
  EXPECT_EQ(b->color(), Color::FromBytes(65, 203, 41, 255));
  // A role other than host or guest runs the guest's routine: on to the guest match screen.
  Frames(2);
  EXPECT_TRUE(p.OnOrAskedFor("GamePlayABOB"));
  // The setters change the local record and the screen only, so the room in the tree has no flags.
  // `SetReady` is what writes them.
  EXPECT_TRUE(At("Rooms/-R/PlayerAReady").is_null());
  EXPECT_TRUE(At("Rooms/-R/PlayerBReady").is_null());
}

// The values set here all differ from their defaults, so a field the reset skipped would show up
// below.
TEST_F(SessionTest, SessionResetClearsTheRoom) {
  Phone& p = ReadyPhone("PlayerA");
  RoomData* r = p.room();
  r->OtherUserId("x");
  r->OtherUsername("y");
  r->OtherScore(4);
  r->Turn("PlayerB");
  r->roomList.emplace_back("-R", "host", "alice");
  r->PlayerAReady(true);
  r->PlayerBReady(true);
  r->SessionReset();
  EXPECT_EQ(r->roomId, "");
  EXPECT_EQ(r->playerId, "");
  EXPECT_EQ(r->OtherUserId(), "");
  EXPECT_EQ(r->OtherUsername(), "");
  EXPECT_EQ(r->OtherScore(), 0);
  // The turn goes back to PlayerA, its starting value, and not to an empty string like the other
  // texts.
  EXPECT_EQ(r->Turn(), "PlayerA");
  EXPECT_EQ(r->Result(), "");
  EXPECT_TRUE(r->roomList.empty());
  EXPECT_FALSE(r->PlayerAReady());
  EXPECT_FALSE(r->PlayerBReady());
}

}  // namespace
}  // namespace salvo::testing_online
