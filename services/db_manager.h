// `DBManager`: the online game's database service (single instance). It
// starts the connection, keeps references to the five top-level nodes and
// offers every operation the game performs on them: the user record, rooms
// and the lobby listing, the shared layout record and its turn code, the
// ready flags and the result, the room listener that feeds `RoomData`, the
// invitations and their listeners, the end of a match on the host's side and
// the clean-ups at log-in and quit. Paths and keys: services/db_layout.h.
//
// Conventions of every operation:
//   - writes are started and not awaited; several writes of one operation
//     leave one after the other;
//   - a handled completion tests failure first, then cancellation, then uses
//     the result; failures are logged (fixed texts) and stop the operation,
//     nothing is retried and nothing is shown to the player;
//   - completions and listener reports run on the frame loop; a report or
//     completion meant for a screen that has gone since finds nothing and
//     does nothing.
// The node references exist once the readiness check has reported the
// database available (that completion also loads "Login"); before that every
// operation logs one error line and does nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/database.h"
#include "platform/engine.h"
#include "services/singleton.h"

namespace salvo {

class AuthManager;
class UserData;
class RoomData;
class ReklamSc;

class DBManager : public Singleton<DBManager> {
  SALVO_COMPONENT(DBManager)

 public:
  AuthManager* auth = nullptr;
  UserData* user = nullptr;
  RoomData* room = nullptr;
  ReklamSc* reklamAl = nullptr;

  DatabaseReference usersReference;
  DatabaseReference usersOtherReference;  // the invitation popup's name lookup
  DatabaseReference roomsReference;
  DatabaseReference invitesReference;
  DatabaseReference acceptedInvitesReference;
  DatabaseReference ortakDBReference;

  void Describe(Describer& d) override;
  void Start() override;

  // ---- Start-up ----
  // The readiness check; when available, the references and a load of "Login".
  void Initialization();
  // Where the readiness check stands: the sign-up screen tells the player
  // when the server cannot be reached, and asks again on the next sign-up.
  enum class Startup { Asking, Ready, Failed };
  Startup startup() const { return startup_; }
  // Waits `zaman` seconds, then loads "Lobby".
  Routine BekleVeAc(float zaman);

  // ---- The user record ----
  void CreateUser(const std::string& username);
  void GetUserInformation();
  // Reads the opponent (room.OtherUserId) into room.OtherUsername / OtherScore.
  void GetOtherUserInformation();
  void EditScore();
  // Removes Users/<userId>, then asks for the signed-in account's deletion.
  void BuKullaniciyiSil(const std::string& userId);

  // ---- Rooms ----
  void CreateRoom();
  // Appends "UsernameA/roomKey" of every open room to `roomList` once the read
  // of Rooms completes. `alive`, when given, is the caller's lifetime token:
  // an expired token drops the completion (the drop-down went with its screen).
  // `listed`, when given, is told the number of rooms listed (-1: the read
  // failed or was cancelled).
  void GetRoomList(Dropdown* roomList, std::optional<std::weak_ptr<void>> alive = std::nullopt,
                   std::function<void(int listed)> listed = {});
  // Removes the first room (in read order) hosted by `userId`.
  void FindTheRoomVeSil(const std::string& userId);
  void VarsaOdasiniSil(const std::string& roomId);
  void RemoveRoom();
  void SetReady();
  // `type` non-zero: the local player has won; zero: the opponent has.
  void SetResult(int32_t type);
  void SetResultPata();

  // ---- The shared layout record ----
  void CreateOrtakDB(const std::string& roomId);
  void GuncelleOrtakDB(const std::string& ortakDBId, int32_t besli1, int32_t besli2, int32_t besli3,
                       int32_t besli4, int32_t besli5, int32_t besli6, int32_t besli7,
                       int32_t dortlu1, int32_t dortlu2, int32_t dortlu3, int32_t dortlu4,
                       int32_t uclu11, int32_t uclu12, int32_t uclu13, int32_t uclu21,
                       int32_t uclu22, int32_t uclu23, int32_t ikili11, int32_t ikili12,
                       int32_t ikili21, int32_t ikili22, int32_t ikili31, int32_t ikili32);
  // The same, with the 23 cells in the order of db::kLayoutKeys.
  void GuncelleOrtakDB(const std::string& ortakDBId, const std::array<int32_t, 23>& cells);
  // Replaces OrtakDB/<ortakDBId>/Ust with {abMi: code}.
  void GuncelleOrtakDBAB(const std::string& ortakDBId, int32_t abMi);

  // ---- The room listener and the end of a match ----
  void OpenListenRoom();
  void ListenRoom(const ValueChange& args);
  void CloseListenRoom();
  // Closes the three listeners, then BirazBeklet.
  void FinishGame();
  // 6 seconds later, on the host's match controller: result panel, result,
  // close-session.
  Routine BirazBeklet();

  // ---- Invitations, guest side ----
  void SendInvite(const std::string& roomId);
  void OpenListenAcceptedInvites();
  void ListenAcceptedInvites(const ValueChange& args);
  void CloseListenAcceptedInvites();
  void RemoveAllAcceptedInvites();

  // ---- Invitations, host side ----
  void OpenListenInvites();
  void ListenInvites(const ValueChange& args);
  void CloseListenInvites();
  void RemoveAllInvites();
  void AcceptInvite(const std::string& inviteUserId);
  // The accepted guest is taken by another game: the room is open again, the
  // popup and the ready screen say so.
  void GuestTaken(const std::string& roomId, const std::string& guestId, const std::string& name);
  // The Username of Users/<idB>, or idB itself when it cannot be read.
  void GetOtherUserInformationB(const std::string& idB,
                                std::function<void(const std::string&)> result);

  // ---- Clean-ups at log-in ----
  void VarsaAcceptedInvitesSil(const std::string& userId);
  // Removes the user's own invitation from the first group that holds it.
  void FindTheInviteVeSil(const std::string& userId);
  // Removes Invites/<roomId>/<userId>: the user's own entry only.
  void BulunanInvitesSil(const std::string& roomId, const std::string& userId);

 private:
  Startup startup_ = Startup::Asking;
  // False (with an error line) while the references are not set.
  bool Ready(const char* operation);
  // An acceptance into `roomId` that this player, taken already, does not take.
  void Decline(const std::string& roomId);
  void ShowOnReadyScreen(const std::string& guestId, const std::string& text, bool waitAgain);
  // The room the guest was last sent to the ready screen for: a repeated
  // report of the same acceptance never reloads a screen.
  std::string acceptedRoomShown_;
};

// For the match screens' boards and controllers: the database's readiness
// check, then the reference to "OrtakDB" handed to `reached` while `alive`
// holds (the component may have gone meanwhile). An unusable database is
// logged as "Hata <status>" and nothing follows.
void ReachOrtakDB(Engine& engine, std::weak_ptr<int> alive,
                  std::function<void(DatabaseReference)> reached);

}  // namespace salvo
