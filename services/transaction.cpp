/*
 * Start fetches the single-instance services and hands readiness to `DB`; from then on the waiting
 * routines only poll `room`, so nothing moves until both ready flags show there. The routine is
 * chosen once, from `room->playerId`, and runs until it loads the next screen. Leaving the screen
 * early goes through CloseSession, which QuitFromApp also uses as its first step.
 */
#include "services/transaction.h"

#include "platform/kvstore.h"
#include "services/auth_manager.h"
#include "services/db_layout.h"
#include "services/db_manager.h"
#include "services/game_state.h"
#include "services/match_session.h"
#include "services/room_data.h"
#include "services/user_data.h"

namespace salvo {

void Transaction::Describe(Describer& d) {
  d.Field("auth", auth);
  d.Field("DB", DB);
  d.Field("user", user);
  d.Field("room", room);
  d.Field("playerAReadyText", playerAReadyText);
  d.Field("playerBReadyText", playerBReadyText);
  d.Field("notice", notice);
  d.Field("inviteObject", inviteObject);
  d.Method("CloseSession", [this] { CloseSession(); });
  d.Method("QuitFromApp", [this] { QuitFromApp(); });
}

void Transaction::Start() {
  auth = AuthManager::Instance(engine());
  DB = DBManager::Instance(engine());
  user = UserData::Instance(engine());
  room = RoomData::Instance(engine());
  // With one of these three absent no routine is started, so the routines can use `room` without
  // testing it. `auth` is not needed to go on.
  if (!DB || !user || !room) return;
  user->gameState = GameState::Transaction;
  DB->SetReady();
  if (room->playerId == db::kRolePlayerB) {
    DB->OpenListenRoom();
    DB->OpenListenAcceptedInvites();
    if (playerAReadyText) playerAReadyText->object().set_active(false);
    if (playerBReadyText) playerBReadyText->object().set_active(false);
  }
  if (notice) notice->set_text(user->username);
  if (room->playerId == db::kRolePlayerA)
    StartRoutine(CheckReadyStatusA());
  else
    StartRoutine(CheckReadyStatusB());
}

Routine Transaction::CheckReadyStatusA() {
  // The host goes on only if its guest is still there after the three
  // seconds: a guest taken by another game meanwhile leaves it waiting for
  // another one.
  for (;;) {
    co_await WaitUntil{[this] { return room->PlayerAReady() && room->PlayerBReady(); }};
    if (notice) notice->set_text(notice->text() + " .. Trying to go to the game screen.");
    co_await WaitSeconds{3};
    // An empty OtherUserId also sends the loop back to waiting, even when both flags are still
    // set.
    if (room->PlayerAReady() && room->PlayerBReady() && !room->OtherUserId().empty()) break;
  }
  engine().LoadScreen("GamePlayABO");
}

Routine Transaction::CheckReadyStatusB() {
  co_await WaitUntil{[this] { return room->PlayerAReady() && room->PlayerBReady(); }};
  if (notice) notice->set_text(notice->text() + " .. Trying to go to the game screen.");
  engine().LoadScreen("GamePlayABOB");
}

void Transaction::CloseSession() {
  if (MatchSession* session = MatchSession::Instance(engine())) session->CloseSession();
}

// The session is closed before the user's id goes to the database call, and the key-value store is
// emptied before Quit. DeleteAll clears the whole store, not just what this screen uses.
void Transaction::QuitFromApp() {
  CloseSession();
  if (DB && user) DB->BuKullaniciyiSil(user->userId);
  engine().store().DeleteAll();
  engine().Quit();
}

}  // namespace salvo
