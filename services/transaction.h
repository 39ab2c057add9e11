// The ready screen "Transaction": between the lobby and the match. Each side
// marks itself ready in the room record when the screen starts and waits
// until its copy of the room record shows both players ready; then the host
// goes on to "GamePlayABO" three seconds later, the guest to "GamePlayABOB"
// at once. The host's invitation popups appear here (copies of
// `inviteObject` under the object "Canvas", see DBManager.ListenInvites).
#pragma once

#include <string>

#include "platform/engine.h"
#include "services/singleton.h"

namespace salvo {

class AuthManager;
class DBManager;
class UserData;
class RoomData;

class Transaction : public Singleton<Transaction> {
  SALVO_COMPONENT(Transaction)

 public:
  AuthManager* auth = nullptr;
  DBManager* DB = nullptr;
  UserData* user = nullptr;
  RoomData* room = nullptr;
  Text* playerAReadyText = nullptr;
  Text* playerBReadyText = nullptr;
  Text* notice = nullptr;
  const Template* inviteObject = nullptr;

  void Describe(Describer& d) override;
  void Start() override;

  Routine CheckReadyStatusA();
  Routine CheckReadyStatusB();
  void CloseSession();
  void QuitFromApp();
};

}  // namespace salvo
