/*
 * Turns the recorded match result and the player's own role into one line of text, and reports a
 * win to the score.
 */
#include "screens/match_session.h"

#include <string>

#include "services/db_layout.h"
#include "services/db_manager.h"
#include "services/room_data.h"
#include "services/user_data.h"

namespace salvo::match {

void PrintResult(const UserData& user, const RoomData& room, DBManager& db, Text* resultText) {
  const std::string& result = room.Result();
  const bool a = room.playerId == db::kRolePlayerA;
  const bool b = room.playerId == db::kRolePlayerB;
  if (!a && !b) return;
  std::string text;
  bool won = false;
  if (result == db::kRolePlayerA) {
    text = a ? "KAZANDIN  " : "KAYBETTİN   ";
    won = a;
  } else if (result == db::kRolePlayerB) {
    text = b ? "KAZANDIN    " : "KAYBETTİN   ";
    won = b;
  } else if (result == db::kResultDraw) {
    text = "BERABERE KALDINIZ  ";
  } else {
    return;
  }
  if (resultText) resultText->set_text(text + user.username);
  // Does not depend on resultText, so a win counts even without a label. No earlier call is
  // remembered: calling twice for one record runs EditScore twice.
  if (won) db.EditScore();
}

}  // namespace salvo::match
