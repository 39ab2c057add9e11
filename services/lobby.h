// The lobby "Lobby": the signed-in user's name, the drop-down of open rooms
// (option text: host name, "/", room key), create, join, refresh, back to
// log-in and quit. And `InviteManager`, the component of the invitation
// popup that the host's ready screen gets for each guest asking to join.
#pragma once

#include <memory>
#include <string>

#include "platform/engine.h"
#include "services/singleton.h"

namespace salvo {

class AuthManager;
class DBManager;
class UserData;
class RoomData;

class Lobby : public Singleton<Lobby> {
  SALVO_COMPONENT(Lobby)

 public:
  AuthManager* auth = nullptr;
  DBManager* DB = nullptr;
  UserData* user = nullptr;
  RoomData* room = nullptr;
  Dropdown* gameListForm = nullptr;
  Button* joinRoomButton = nullptr;
  Button* createRoomButton = nullptr;
  Text* kullaniciIsmi = nullptr;

  void Describe(Describer& d) override;
  void Start() override;

  // Sends an invitation to the selected room. The room key is the text after
  // the last "/" of the option: a user name may hold "/", a room key never.
  void JoinRoom();
  void CreateRoom();
  void RefreshLobby();
  void LogineGit();
  void CloseSession();
  // Resets the session, removes the user's entry and account, quits. The
  // removal gets the engine's bounded flush before the application ends.
  void QuitFromApp();
};

class InviteManager : public Component {
  SALVO_COMPONENT(InviteManager)

 public:
  DBManager* DB = nullptr;
  Text* inviteMessages = nullptr;
  Button* acceptInvite = nullptr;
  Button* rejectInvite = nullptr;
  std::string otherUserId;  // the inviting guest's userId

  void Describe(Describer& d) override;
  void Start() override;

  void AcceptInvite();
  // Removes the popup; the invitation stays in the database.
  void RejectInvite();
};

}  // namespace salvo
