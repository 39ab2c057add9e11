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
  // What is happening: no open rooms, waiting for the host's answer.
  Text* statusText = nullptr;
  // Seconds between two reads of the open rooms while the lobby shows.
  float refreshSeconds = 5;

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

 private:
  // Reads the open rooms again and again while the screen lives; the
  // selected room stays selected.
  Routine KeepListFresh();
  void ListRooms();
  void Listed(int count);
  // Lets a late read of Rooms know that this screen (and its drop-down) went.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  std::string waiting_for_;  // the host asked to let this player in
  std::string selected_;     // the option selected before a fresh read
  bool reading_ = false;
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

  // Expires when the popup goes: the name lookup that fills `inviteMessages`
  // completes later and must not write into a removed popup.
  std::weak_ptr<int> lifetime() const { return life_; }

 private:
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace salvo
