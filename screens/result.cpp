/*
 * Shows how a match ended and then ends its session, all from Start. The text and the score come
 * from the function shared with the match controllers, and GoLobby leaves the screen.
 */
#include "screens/result.h"

#include "screens/match_session.h"
#include "services/db_manager.h"
#include "services/match_session.h"
#include "services/room_data.h"
#include "services/user_data.h"

namespace salvo {

void Result::Describe(Describer& d) {
  d.Field("DB", DB);
  d.Field("user", user);
  d.Field("room", room);
  d.Field("resultText", resultText);
  d.Method("PrintResult", [this] { PrintResult(); });
  d.Method("CloseSession", [this] { CloseSession(); });
  d.Method("GoLobby", [this] { GoLobby(); });
}

void Result::Start() {
  DB = DBManager::Instance(engine());
  user = UserData::Instance(engine());
  room = RoomData::Instance(engine());
  if (user) user->gameState = GameState::Result;
  // Printing comes first because closing the session empties the room's playerId, and without a
  // role match::PrintResult returns before writing text or score.
  PrintResult();
  CloseSession();
}

void Result::PrintResult() {
  if (DB && user && room) match::PrintResult(*user, *room, *DB, resultText);
}

void Result::CloseSession() {
  if (MatchSession* session = MatchSession::Instance(engine())) session->CloseSession();
}

void Result::GoLobby() { engine().LoadScreen("Lobby"); }

}  // namespace salvo
