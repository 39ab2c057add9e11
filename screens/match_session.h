// The end of an online session, shared by the match controllers and the
// result screen: the result text of a match recorded under "Result" of the
// room record, and the close-session that removes the room's records.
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

// Ends the session: the room listener closed and the room's records removed,
// the invitation records of the role (`by_role`: the host's invitations for
// "PlayerA", the own accepted invitation for "PlayerB"; otherwise always the
// accepted invitation), then the session reset. With no room left (already
// closed) only the reset runs: nothing in the database is touched.
void CloseSession(RoomData& room, DBManager& db, bool by_role);

}  // namespace match
}  // namespace salvo
