// The result screen "Result": shows the outcome of an online match recorded
// under "Result" of the room record, adds a won match to the score and closes
// the session. No screen of the game opens it (matches show their outcome on
// the match screen); it is complete in itself and can be opened by name.
// Opened again with the session already closed, it writes nothing.
#pragma once

#include "platform/engine.h"

namespace salvo {

class DBManager;
class UserData;
class RoomData;

class Result : public Component {
  SALVO_COMPONENT(Result)

 public:
  DBManager* DB = nullptr;
  UserData* user = nullptr;
  RoomData* room = nullptr;
  Text* resultText = nullptr;

  void Describe(Describer& d) override;
  // The records, the state `Result`, the result printed, the session closed.
  void Start() override;

  void PrintResult();
  // As the host's match controller closes a session (by the own role).
  void CloseSession();
  void GoLobby();
};

}  // namespace salvo
