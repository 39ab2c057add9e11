/*
 * Every setter here that can touch a screen stores its value first, so the record stays right when
 * no screen can show it. The game state from `UserData` then picks the target: the host's match
 * screen takes names, scores, turn and result, the guest's match screen takes names alone, and the
 * ready screen takes the ready flags. `playerId` decides which side's label belongs to the
 * opponent. `Result` and the ready flags ignore a repeated value, while name, score and turn are
 * written out again each time. `SessionReset` goes through the same setters, so clearing the
 * record can change an open screen.
 */
#include "services/room_data.h"

#include "services/db_layout.h"
#include "services/db_manager.h"
#include "services/match_screen.h"
#include "services/transaction.h"
#include "services/user_data.h"

namespace salvo {

namespace {

const Color kReadyGreen = Color::FromBytes(65, 203, 41, 255);

void SetText(Text* t, const std::string& value) {
  if (t) t->set_text(value);
}

void ShowMark(Image* mark, bool shown) {
  if (mark) mark->object().set_active(shown);
}

}  // namespace

void RoomData::Start() {
  if (!user) user = UserData::Instance(engine());
}

// May still give nullptr, because the singleton lookup refuses once a `UserData` has been
// destroyed. Go through `StateOf` before using the result.
UserData* RoomData::User() {
  if (!user) user = UserData::Instance(engine());
  return user;
}

// A missing user counts as `Login`, a state no setter acts on, so the screen effects switch off
// instead of reading through null.
static GameState StateOf(UserData* u) { return u ? u->gameState : GameState::Login; }

void RoomData::OtherUsername(std::string value) {
  _otherUsername = std::move(value);
  const GameState state = StateOf(User());
  if (state == GameState::GamePlayABO) {
    if (MatchController* m = FindMatchController(engine(), true)) {
      // The local player's role names the opposite label: as PlayerA, the opponent "bob" goes into
      // player B's text. With an empty role neither label changes.
      if (playerId == db::kRolePlayerA)
        SetText(m->playerBUsernameText(), _otherUsername);
      else if (playerId == db::kRolePlayerB)
        SetText(m->playerAUsernameText(), _otherUsername);
    }
  }
  if (state == GameState::GamePlayABOB) {
    if (MatchController* m = FindMatchController(engine(), false)) {
      if (playerId == db::kRolePlayerA)
        SetText(m->playerBUsernameText(), _otherUsername);
      else if (playerId == db::kRolePlayerB)
        SetText(m->playerAUsernameText(), _otherUsername);
    }
  }
}

void RoomData::OtherScore(int32_t value) {
  _otherScore = value;
  if (StateOf(User()) != GameState::GamePlayABO) return;
  MatchController* m = FindMatchController(engine(), true);
  if (!m) return;
  if (playerId == db::kRolePlayerA)
    SetText(m->playerBScoreText(), std::to_string(_otherScore));
  else if (playerId == db::kRolePlayerB)
    SetText(m->playerAScoreText(), std::to_string(_otherScore));
}

void RoomData::Turn(std::string value) {
  _turn = std::move(value);
  if (StateOf(User()) != GameState::GamePlayABO) return;
  MatchController* m = FindMatchController(engine(), true);
  if (!m) return;
  if (_turn == db::kRolePlayerA) {
    ShowMark(m->playerATurnImage(), true);
    ShowMark(m->playerBTurnImage(), false);
  } else if (_turn == db::kRolePlayerB) {
    ShowMark(m->playerATurnImage(), false);
    ShowMark(m->playerBTurnImage(), true);
  }
}

void RoomData::Result(std::string value) {
  if (value == _result) return;
  _result = std::move(value);
  if (StateOf(User()) != GameState::GamePlayABO) return;
  // Both are false without a role. A result value then logs nothing but still ends the match
  // below.
  const bool a = playerId == db::kRolePlayerA, b = playerId == db::kRolePlayerB;
  if (_result == db::kRolePlayerA) {
    if (a) engine().LogInfo("Kazandın..");
    if (b) engine().LogInfo("Kaybettin..");
  } else if (_result == db::kRolePlayerB) {
    if (a) engine().LogInfo("Kaybettin..");
    if (b) engine().LogInfo("Kazandın..");
  } else if (_result == db::kResultDraw) {
    if (a) engine().LogInfo("Berabere Kaldınız..");
    if (b) engine().LogInfo("Berabere Kaldınız....");
  } else {
    return;
  }
  if (DBManager* db = DBManager::Instance(engine())) db->FinishGame();
}

void RoomData::PlayerAReady(bool value) {
  if (value == _playerAReady) return;
  _playerAReady = value;
  if (!value || StateOf(User()) != GameState::Transaction) return;
  Transaction* t = engine().Find<Transaction>();
  if (!t || !t->playerAReadyText) return;
  // `User()` cannot be null here, since only an existing user can report the state `Transaction`.
  t->playerAReadyText->set_text(User()->username + " Ready!. Waiting for the second Player.");
  t->playerAReadyText->set_color(kReadyGreen);
}

void RoomData::PlayerBReady(bool value) {
  if (value == _playerBReady) return;
  _playerBReady = value;
  if (!value || StateOf(User()) != GameState::Transaction) return;
  Transaction* t = engine().Find<Transaction>();
  if (!t || !t->playerBReadyText) return;
  t->playerBReadyText->set_text("PlayerB is Ready!");
  t->playerBReadyText->set_color(kReadyGreen);
}

void RoomData::SessionReset() {
  roomId.clear();
  playerId.clear();
  _otherUserId.clear();
  // The role is already empty at this point, so the name and score setters leave the labels of an
  // open match screen as they were. `Turn` does not look at the role and does move the mark back
  // to player A on the host's screen.
  OtherUsername("");
  OtherScore(0);
  Turn(db::kRolePlayerA);
  Result("");
  roomList = std::vector<Room>();
  PlayerAReady(false);
  PlayerBReady(false);
}

void RoomData::Describe(Describer& d) {
  d.Field("roomId", roomId);
  d.Field("playerId", playerId);
  d.Field("OtherUserId", _otherUserId);
  d.Field("user", user);
  d.Field("OtherUsername", _otherUsername);
  d.Field("OtherScore", _otherScore);
  d.Field("Turn", _turn);
  d.Field("Result", _result);
  d.Field("PlayerAReady", _playerAReady);
  d.Field("PlayerBReady", _playerBReady);
}

}  // namespace salvo
