// The result text of a match recorded under "Result" of the room record,
// shared by the match controllers and the result screen. (The close-session
// is the match session's, services/match_session.h.)
#pragma once

#include "platform/engine.h"

namespace salvo {

class DBManager;
class RoomData;
class UserData;

namespace match {

// The result table, by the room record's `Result` and the own role:
//   Result            PlayerA                      PlayerB
//   "PlayerA"         "KAZANDIN  " + name, a win   "KAYBETTİN   " + name
//   "PlayerB"         "KAYBETTİN   " + name        "KAZANDIN    " + name, a win
//   "PlayerAPlayerB"  "BERABERE KALDINIZ  " + name (both)
// Any other result (or role) writes nothing and changes no score.
void PrintResult(const UserData& user, const RoomData& room, DBManager& db, Text* resultText);

}  // namespace match
}  // namespace salvo
