/*
 * Keeps the online game's shared tree and the local session in step: user records, rooms,
 * invitations, acceptances and the layout record. Initialization has to succeed first, since it
 * fills the references the other methods use. Most methods send a request and go on in its
 * callback; RoomData and UserData are the state they share, and callbacks test it again because it
 * may have changed meanwhile. A host goes through CreateRoom, ListenInvites and AcceptInvite, a
 * guest through SendInvite and ListenAcceptedInvites. ListenRoom then follows the room for either
 * role, until FinishGame drops the listeners and the result is shown.
 */
#include "services/db_manager.h"

#include <utility>

#include "services/auth_manager.h"
#include "services/db_layout.h"
#include "services/game_state.h"
#include "services/lobby.h"
#include "services/match_screen.h"
#include "services/match_session.h"
#include "services/reklam.h"
#include "services/room_data.h"
#include "services/transaction.h"
#include "services/user_data.h"

namespace salvo {

namespace {

// The Open methods give MatchSession a listener under one of these names and the Close methods
// drop it by name, so each pair has to use the same one.
constexpr const char* kRoomListener = "room";
constexpr const char* kInvitesListener = "invites";
constexpr const char* kAcceptedListener = "accepted";

// The first InviteManager on the popup or under it.
InviteManager* FindInviteManager(Object* o) {
  // Searches depth first, an object before its children. A null object ends the search with null,
  // which ListenInvites handles by skipping that invitation.
  if (!o) return nullptr;
  if (auto* m = o->component<InviteManager>()) return m;
  for (Object* c : o->children())
    if (auto* m = FindInviteManager(c)) return m;
  return nullptr;
}

}  // namespace

void DBManager::Describe(Describer& d) {
  d.Field("auth", auth);
  d.Field("user", user);
  d.Field("room", room);
  d.Field("reklamAl", reklamAl);
  d.Method("Initialization", [this] { Initialization(); });
  d.Method("GetUserInformation", [this] { GetUserInformation(); });
  d.Method("GetOtherUserInformation", [this] { GetOtherUserInformation(); });
  d.Method("EditScore", [this] { EditScore(); });
  d.Method("CreateRoom", [this] { CreateRoom(); });
  d.Method("RemoveRoom", [this] { RemoveRoom(); });
  d.Method("SetReady", [this] { SetReady(); });
  d.Method("SetResultPata", [this] { SetResultPata(); });
  d.Method("OpenListenRoom", [this] { OpenListenRoom(); });
  d.Method("CloseListenRoom", [this] { CloseListenRoom(); });
  d.Method("FinishGame", [this] { FinishGame(); });
  d.Method("OpenListenAcceptedInvites", [this] { OpenListenAcceptedInvites(); });
  d.Method("CloseListenAcceptedInvites", [this] { CloseListenAcceptedInvites(); });
  d.Method("RemoveAllAcceptedInvites", [this] { RemoveAllAcceptedInvites(); });
  d.Method("OpenListenInvites", [this] { OpenListenInvites(); });
  d.Method("CloseListenInvites", [this] { CloseListenInvites(); });
  d.Method("RemoveAllInvites", [this] { RemoveAllInvites(); });
}

void DBManager::Start() {
  auth = AuthManager::Instance(engine());
  user = UserData::Instance(engine());
  room = RoomData::Instance(engine());
  reklamAl = ReklamSc::Instance(engine());
  Initialization();
}

// Gate for the operations below. It looks up `user` and `room` if they are still null and tests
// one reference for all, since Initialization fills them together. It does not test the room id or
// user id; methods that need one check it themselves.
bool DBManager::Ready(const char* operation) {
  if (!user) user = UserData::Instance(engine());
  if (!room) room = RoomData::Instance(engine());
  if (usersReference.valid() && user && room) return true;
  engine().LogError(std::string("DBManager.") + operation + ": the database is not ready");
  return false;
}

// ---- Start-up ----

void DBManager::Initialization() {
  // Set before the check is sent, so that during a retry the sign-up screen no longer sees the
  // earlier failure.
  startup_ = Startup::Asking;
  engine().database().CheckDependencies([this](DependencyStatus status) {
    if (status != DependencyStatus::Available) {
      startup_ = Startup::Failed;
      engine().LogError(std::string("Hata ") + DependencyStatusName(status));
      return;
    }
    startup_ = Startup::Ready;
    Database& database = engine().database();
    // The references are filled before ResumeOrLogIn runs, because its clean-ups go through Ready
    // and would be refused without them.
    usersReference = database.Reference(db::kUsers);
    usersOtherReference = database.Reference(db::kUsers);
    roomsReference = database.Reference(db::kRooms);
    invitesReference = database.Reference(db::kInvites);
    acceptedInvitesReference = database.Reference(db::kAcceptedInvites);
    ortakDBReference = database.Reference(db::kOrtakDB);
    // The "Login" screen, or the lobby of an account kept on this device.
    if (auth) auth->ResumeOrLogIn();
    else engine().LoadScreen("Login");
  });
}

Routine DBManager::BekleVeAc(float zaman) {
  co_await WaitSeconds{zaman};
  engine().LoadScreen("Lobby");
}

// ---- The user record ----

void DBManager::CreateUser(const std::string& username) {
  engine().LogWarning("CreateUser tayım");
  if (!Ready("CreateUser")) return;
  // user->userId has to be set by now, as it names the record. The write is not waited for: the
  // local copy is filled at once and the lobby follows after 1.5 seconds.
  usersReference.Child(user->userId).UpdateChildren({{db::kUsername, username}, {db::kScore, 0}});
  user->username = username;
  user->score = 0;
  if (reklamAl) reklamAl->ReklamZamani();
  StartRoutine(BekleVeAc(1.5f));
}

// Reads the record of user->userId into UserData and then opens the lobby. A failed read is logged
// and opens nothing.
void DBManager::GetUserInformation() {
  if (!Ready("GetUserInformation")) return;
  usersReference.Child(user->userId).GetValue([this](const ReadResult& r) {
    if (r.outcome == Outcome::Faulted) return engine().LogError("faulted");
    if (r.outcome == Outcome::Canceled) return engine().LogError("canceled");
    if (r.outcome != Outcome::Completed) return;
    // A record without a name or an integer score leaves the player here.
    if (!r.snapshot.HasChild(db::kUsername)) return;
    const std::string name = r.snapshot.Child(db::kUsername).Text();
    const std::optional<int32_t> score = r.snapshot.Child(db::kScore).AsInt32();
    if (!score) return;
    // Stored after both values have been read, so a bad score cannot leave a new name beside an
    // old score.
    user->username = name;
    user->score = *score;
    if (reklamAl) reklamAl->ReklamZamani();
    StartRoutine(BekleVeAc(1.5f));
  });
}

void DBManager::GetOtherUserInformation() {
  if (!Ready("GetOtherUserInformation")) return;
  if (room->OtherUserId().empty()) return;
  usersReference.Child(room->OtherUserId()).GetValue([this](const ReadResult& r) {
    if (r.outcome == Outcome::Faulted) return engine().LogError("faulted");
    if (r.outcome != Outcome::Completed) return;
    if (!r.snapshot.HasChild(db::kUsername)) return;
    const std::string name = r.snapshot.Child(db::kUsername).Text();
    // Unlike the player's own record, the opponent's name is kept even when the score turns out to
    // be missing.
    room->OtherUsername(name);
    const std::optional<int32_t> score = r.snapshot.Child(db::kScore).AsInt32();
    if (!score) return;
    room->OtherScore(*score);
    engine().LogInfo("Rakip Bilgiler..:" + name + " - " + std::to_string(*score));
  });
}

// The local score follows the stored one: with 4 points, 5 is written, and user->score becomes 5
// when the write completes. After a failed write it is still 4, so the next call writes 5 again.
void DBManager::EditScore() {
  if (!Ready("EditScore")) return;
  const int32_t newScore = user->score + 1;
  usersReference.Child(user->userId)
      .UpdateChildren({{db::kScore, newScore}}, [this, newScore](Outcome o, const DatabaseError&) {
        if (o == Outcome::Faulted) return engine().LogInfo("faulted");
        // A cancelled or unfinished write was not stored: the score stays.
        if (o != Outcome::Completed) return;
        user->score = newScore;
      });
}

// The record's removal is sent before the account's deletion, but its answer is not awaited. With
// an empty id the record step is skipped and the account is still deleted.
void DBManager::BuKullaniciyiSil(const std::string& userId) {
  if (!Ready("BuKullaniciyiSil")) return;
  // An account that goes leaves no write pending for its disconnect (it would
  // recreate records of a deleted user).
  engine().database().CancelOnDisconnect("", {});
  if (!userId.empty()) {
    usersReference.Child(userId).RemoveValue([this](Outcome o, const DatabaseError&) {
      if (o == Outcome::Faulted) return engine().LogInfo("faulted");
      if (o == Outcome::Completed) engine().LogInfo("Bu kişi Users tablosundan silindi..");
    });
  }
  if (!auth) auth = AuthManager::Instance(engine());
  if (auth) auth->DeleteUser();
}

// ---- Rooms ----

void DBManager::CreateRoom() {
  if (!Ready("CreateRoom")) return;
  DatabaseReference ref = roomsReference.Push();
  // The key is known as soon as Push returns, before anything is written. It has to be in RoomData
  // here because both listeners opened below return at once on an empty room id.
  room->roomId = ref.Key();
  // These starting values are conditions elsewhere: PlayerB "none" lets AcceptInvite put a guest
  // in, and PlayerBReady false makes GetRoomList offer the room.
  ref.UpdateChildren({{db::kPlayerA, user->userId},
                      {db::kUsernameA, user->username},
                      {db::kPlayerB, db::kNone},
                      {db::kPlayerAReady, false},
                      {db::kPlayerBReady, false},
                      {db::kResult, db::kNone},
                      {db::kUsernameB, db::kNone}});
  // The role comes before the listeners, since ListenRoom decides by playerId which player is the
  // opponent.
  room->playerId = db::kRolePlayerA;
  OpenListenRoom();
  OpenListenInvites();
  CreateOrtakDB(room->roomId);
  engine().LogInfo("Oda kuruldu, diğer oyuncu bekleniyor.  ---->>  Transaction sahnesine");
  engine().LoadScreen("Transaction");
}

void DBManager::GetRoomList(Dropdown* roomList, std::optional<Guard> alive,
                            std::function<void(int)> listed) {
  if (!Ready("GetRoomList")) return;
  // Only the rooms the scan below can keep (PlayerBReady false), with only
  // the keys it reads: the same listing as a read of all Rooms, without
  // carrying every taken room to the phone.
  ChildFilter open{db::kPlayerBReady, Value(false), {db::kPlayerA, db::kUsernameA, db::kPlayerBReady}};
  roomsReference.GetValueWhere(std::move(open), [this, roomList, alive, listed](const ReadResult& r) {
    // Tested before `roomList` is touched, because the screen with the dropdown may have been left
    // while the read ran. A caller that passes no guard has to keep the dropdown alive until the
    // answer comes.
    const bool gone = alive && !alive->alive();
    if (r.outcome == Outcome::Faulted) {
      engine().LogError("faulted");
      // -1 tells the caller that the read did not complete, as opposed to 0, which means no open
      // room was found.
      if (listed && !gone) listed(-1);
      return;
    }
    if (r.outcome != Outcome::Completed || gone) {
      if (listed && !gone) listed(-1);
      return;
    }
    std::vector<std::string> options;
    for (const DataSnapshot& child : r.snapshot.Children()) {
      // A record without the keys of a room (a late write to a removed room)
      // is no room: passed over.
      if (!child.HasChild(db::kPlayerA) || !child.HasChild(db::kUsernameA)) continue;
      // A missing or non-boolean flag gives an empty optional, and the room is passed over just
      // like a taken one.
      const std::optional<bool> taken = child.Child(db::kPlayerBReady).AsBool();
      if (!taken || *taken) continue;
      const std::string hostName = child.Child(db::kUsernameA).Text();
      // Adds to room->roomList without clearing it. Each entry added here has one option in the
      // same order; host "bob" in room "k1" shows as "bob/k1".
      room->roomList.emplace_back(child.Key(), child.Child(db::kPlayerA).Text(), hostName);
      options.push_back(hostName + "/" + child.Key());
    }
    if (roomList) roomList->AddOptions(options);
    if (listed) listed(static_cast<int>(options.size()));
  });
}

// Reads all rooms and removes the first one whose PlayerA is this user, then stops. Rooms where
// the user is merely the guest are left alone.
void DBManager::FindTheRoomVeSil(const std::string& userId) {
  if (!Ready("FindTheRoomVeSil")) return;
  roomsReference.GetValue([this, userId](const ReadResult& r) {
    if (r.outcome == Outcome::Faulted) return engine().LogError("faulted");
    if (r.outcome != Outcome::Completed) return;
    for (const DataSnapshot& child : r.snapshot.Children()) {
      if (!child.HasChild(db::kPlayerA)) continue;
      if (child.Child(db::kPlayerA).Text() == userId) {
        VarsaOdasiniSil(child.Key());
        return;
      }
    }
  });
}

// Removes the layout record and the room record as two separate requests. Neither waits for the
// other, so one can fail while the other succeeds.
void DBManager::VarsaOdasiniSil(const std::string& roomId) {
  if (!Ready("VarsaOdasiniSil") || roomId.empty()) return;
  ortakDBReference.Child(roomId).RemoveValue([this](Outcome o, const DatabaseError&) {
    if (o == Outcome::Faulted) return engine().LogInfo("faulted");
    if (o == Outcome::Completed) engine().LogInfo("Bu kişiye ait ortakDB silindi..");
  });
  roomsReference.Child(roomId).RemoveValue([this](Outcome o, const DatabaseError&) {
    if (o == Outcome::Faulted) return engine().LogInfo("faulted");
    if (o == Outcome::Completed) engine().LogInfo("Bu kişiye ait oyun silindi..");
  });
}

// Works on the session's current room whichever role the player has. RoomData itself is not
// changed, so the room id is still set afterwards.
void DBManager::RemoveRoom() {
  // After a session reset there is no room: nothing to remove.
  if (!Ready("RemoveRoom") || room->roomId.empty()) return;
  ortakDBReference.Child(room->roomId).RemoveValue();
  roomsReference.Child(room->roomId).RemoveValue();
}

// Each role raises its own flag and leaves the other's alone. Without a role nothing is written.
void DBManager::SetReady() {
  if (!Ready("SetReady") || room->roomId.empty()) return;
  if (room->playerId == db::kRolePlayerA) {
    roomsReference.Child(room->roomId).UpdateChildren({{db::kPlayerAReady, true}});
  } else if (room->playerId == db::kRolePlayerB) {
    roomsReference.Child(room->roomId).UpdateChildren({{db::kPlayerBReady, true}});
  }
}

// `type` is seen from this player's side: non-zero means it won, zero that it lost. A guest
// calling with 0 therefore writes "PlayerA", the host's role, as the winner.
void DBManager::SetResult(int32_t type) {
  if (!Ready("SetResult") || room->roomId.empty()) return;
  std::string winner;
  if (room->playerId == db::kRolePlayerA)
    winner = type != 0 ? db::kRolePlayerA : db::kRolePlayerB;
  else if (room->playerId == db::kRolePlayerB)
    winner = type != 0 ? db::kRolePlayerB : db::kRolePlayerA;
  else
    return;
  roomsReference.Child(room->roomId).UpdateChildren({{db::kResult, winner}});
}

// No role is needed here, since a draw is the same value from either side.
void DBManager::SetResultPata() {
  if (!Ready("SetResultPata") || room->roomId.empty()) return;
  roomsReference.Child(room->roomId).UpdateChildren({{db::kResult, db::kResultDraw}});
}

// ---- The shared layout record ----

void DBManager::CreateOrtakDB(const std::string& roomId) {
  if (!Ready("CreateOrtakDB") || roomId.empty()) return;
  // Prepares 23 zero cells under the published keys. The turn code is not one of them and is set
  // to 0 by a second write under Ust.
  Value::Map zeros;
  for (const char* key : db::kLayoutKeys) zeros.emplace(key, 0);
  ortakDBReference.Child(roomId).UpdateChildren(std::move(zeros));
  ortakDBReference.Child(roomId).Child(db::kUst).UpdateChildren({{db::kAbMi, 0}});
}

// The arguments are passed on by position, so their order has to stay that of db::kLayoutKeys; a
// swapped pair would compile and store cells under the wrong keys.
void DBManager::GuncelleOrtakDB(const std::string& ortakDBId, int32_t besli1, int32_t besli2,
                                int32_t besli3, int32_t besli4, int32_t besli5, int32_t besli6,
                                int32_t besli7, int32_t dortlu1, int32_t dortlu2, int32_t dortlu3,
                                int32_t dortlu4, int32_t uclu11, int32_t uclu12, int32_t uclu13,
                                int32_t uclu21, int32_t uclu22, int32_t uclu23, int32_t ikili11,
                                int32_t ikili12, int32_t ikili21, int32_t ikili22, int32_t ikili31,
                                int32_t ikili32) {
  GuncelleOrtakDB(ortakDBId, {besli1,  besli2,  besli3,  besli4,  besli5,  besli6,  besli7, dortlu1,
                              dortlu2, dortlu3, dortlu4, uclu11,  uclu12,  uclu13,  uclu21, uclu22,
                              uclu23,  ikili11, ikili12, ikili21, ikili22, ikili31, ikili32});
}

void DBManager::GuncelleOrtakDB(const std::string& ortakDBId,
                                const std::array<int32_t, 23>& cells) {
  if (!Ready("GuncelleOrtakDB") || ortakDBId.empty()) return;
  Value::Map values;
  // Cell i goes under key i: cells[7] to "dortlu1", cells[17] to "ikili11". The turn code under
  // Ust is not part of this update.
  for (int i = 0; i < db::kLayoutSize; ++i) values.emplace(db::kLayoutKeys[i], cells[i]);
  ortakDBReference.Child(ortakDBId).UpdateChildren(std::move(values));
}

void DBManager::GuncelleOrtakDBAB(const std::string& ortakDBId, int32_t abMi) {
  if (!Ready("GuncelleOrtakDBAB") || ortakDBId.empty()) return;
  ortakDBReference.Child(ortakDBId).UpdateChildren({{db::kUst, Value::Map{{db::kAbMi, abMi}}}});
}

// ---- The room listener and the end of a match ----

void DBManager::OpenListenRoom() {
  if (!Ready("OpenListenRoom") || room->roomId.empty()) return;
  // Without a MatchSession no listener is registered. Otherwise the session holds the registration
  // until CloseListenRoom drops it.
  if (MatchSession* session = MatchSession::Instance(engine()))
    session->Hold(
        kRoomListener,
        roomsReference.Child(room->roomId).Listen([this](const ValueChange& c) { ListenRoom(c); }));
}

// Applies a room report to RoomData in steps: the result while in GamePlayABO, then the opponent
// according to the role, then the ready flags in the other states. The role and state are read at
// the time of the report, not when the listener was opened.
void DBManager::ListenRoom(const ValueChange& args) {
  if (args.error) return engine().LogError("ListenRoom Error.. " + args.error->message);
  engine().LogInfo("Değişiklik algılandı. #1");
  const DataSnapshot& s = args.snapshot;
  // A key the report lacks ends its handling there; the steps before stand.
  if (user->gameState == GameState::GamePlayABO) {
    if (!s.HasChild(db::kResult)) return;
    room->Result(s.Child(db::kResult).Text());
  }
  if (room->playerId == db::kRolePlayerA) {
    if (!s.HasChild(db::kPlayerB)) return;
    const std::string guest = s.Child(db::kPlayerB).Text();
    // The accepted guest said it is not coming (it was taken meanwhile).
    if (user->gameState == GameState::Transaction && guest != db::kNone &&
        s.Child(db::kPlayerBReady).AsBool() == std::optional<bool>(false)) {
      // AcceptInvite writes the guest and PlayerBReady true in one step, so a named guest with an
      // explicit false is the mark Decline leaves. A missing flag does not match, because it
      // compares as an empty optional.
      GuestTaken(room->roomId, guest, s.Child(db::kUsernameB).Text());
      return;
    }
    // The stored "none" becomes an empty string, which is what other code tests for to see that
    // there is no opponent.
    room->OtherUserId(guest == db::kNone ? std::string() : guest);
  } else if (room->playerId == db::kRolePlayerB) {
    if (!s.HasChild(db::kPlayerA)) return;
    room->OtherUserId(s.Child(db::kPlayerA).Text());
  }
  if (user->gameState != GameState::GamePlayABO) {
    const std::optional<bool> a = s.Child(db::kPlayerAReady).AsBool();
    if (!a) return;
    // Applied before PlayerBReady is looked at, so a report without that key still updates the
    // host's flag.
    room->PlayerAReady(*a);
    const std::optional<bool> b = s.Child(db::kPlayerBReady).AsBool();
    if (!b) return;
    room->PlayerBReady(*b);
  }
}

void DBManager::CloseListenRoom() {
  if (!Ready("CloseListenRoom")) return;
  if (MatchSession* session = MatchSession::Instance(engine())) session->Drop(kRoomListener);
}

// The listeners go first, so room reports no longer reach the session during the wait that
// BirazBeklet begins.
void DBManager::FinishGame() {
  CloseListenAcceptedInvites();
  CloseListenInvites();
  CloseListenRoom();
  StartRoutine(BirazBeklet());
}

Routine DBManager::BirazBeklet() {
  co_await WaitSeconds{6};
  // Looked up after the six seconds rather than before them, because a pointer taken earlier could
  // belong to a screen that has since been left.
  MatchController* match = FindMatchController(engine(), true);
  if (!match) co_return;  // the host's match screen has gone meanwhile
  match->PanelGiris_Ac();
  user->gameState = GameState::GamePlayABO;
  match->PrintResult();
  match->CloseSession();
}

// ---- Invitations, guest side ----

void DBManager::SendInvite(const std::string& roomId) {
  if (!Ready("SendInvite") || roomId.empty()) return;
  // The guest's id is both key and value, and FindTheInviteVeSil checks both. Asking for the same
  // room twice writes the same entry again instead of adding a second.
  invitesReference.Child(roomId).UpdateChildren({{user->userId, user->userId}});
  OpenListenAcceptedInvites();
}

void DBManager::OpenListenAcceptedInvites() {
  if (!Ready("OpenListenAcceptedInvites") || user->userId.empty()) return;
  // The listener sits on this player's own entry, so acceptances of other guests are not reported
  // here.
  if (MatchSession* session = MatchSession::Instance(engine()))
    session->Hold(kAcceptedListener,
                  acceptedInvitesReference.Child(user->userId).Listen([this](const ValueChange& c) {
                    ListenAcceptedInvites(c);
                  }));
}

void DBManager::ListenAcceptedInvites(const ValueChange& args) {
  if (args.error) return engine().LogError(args.error->message);
  engine().LogInfo("Değişiklik algılandı. #2");
  // A report for an absent or removed entry has no RoomID and ends here, with the session
  // unchanged.
  if (!args.snapshot.HasChild(db::kRoomID)) return engine().LogError("RoomId yok...");
  const std::string roomId = args.snapshot.Child(db::kRoomID).Text();
  if (roomId.empty()) return;
  // A player whose session already names a room (a guest on or past its
  // ready screen, or a player hosting its own room) is taken: the acceptance
  // is not taken, the session stays as it is, and the accepting host learns
  // it (see Decline).
  if (!room->roomId.empty()) {
    // With the session in room r1, a repeated report of r1 does nothing, while an acceptance into
    // r2 is declined and the player stays in r1.
    if (roomId != room->roomId) Decline(roomId);
    return;
  }
  // From here on the test above sees a taken player, so the first acceptance to arrive is the one
  // that counts.
  room->roomId = roomId;
  room->playerId = db::kRolePlayerB;
  // One acceptance sends the guest to the ready screen once: a repeated report
  // (the listener registered again by the ready screen, or the same entry
  // written again) never reloads a screen the guest is on or past. A new
  // room (a rematch asked from a finished match) does.
  if (roomId == acceptedRoomShown_) return;
  // Kept apart from room->roomId, which a session reset empties; the same room reported again
  // after that still does not reload the screen.
  acceptedRoomShown_ = roomId;
  engine().LogInfo("Eşleşme Sağlandı.. transaction sahnesine yönlendiriliyorsunuz..");
  engine().LoadScreen("Transaction");
}

void DBManager::CloseListenAcceptedInvites() {
  if (!Ready("CloseListenAcceptedInvites")) return;
  if (MatchSession* session = MatchSession::Instance(engine())) session->Drop(kAcceptedListener);
}

// Removes the guest's own entry, which frees it for a new acceptance: AcceptInvite writes an entry
// only where there is none. A host's call does nothing.
void DBManager::RemoveAllAcceptedInvites() {
  if (!Ready("RemoveAllAcceptedInvites") || user->userId.empty()) return;
  if (room->playerId != db::kRolePlayerB) return;
  acceptedInvitesReference.Child(user->userId).RemoveValue();
}

// ---- Invitations, host side ----

void DBManager::OpenListenInvites() {
  if (!Ready("OpenListenInvites") || room->roomId.empty()) return;
  if (MatchSession* session = MatchSession::Instance(engine()))
    session->Hold(kInvitesListener,
                  invitesReference.Child(room->roomId).Listen([this](const ValueChange& c) {
                    ListenInvites(c);
                  }));
}

// A report carries the room's whole group of invitations, and the loop makes a popup for each one.
// Outside the ready screen, or without a popup template there, they are skipped.
void DBManager::ListenInvites(const ValueChange& args) {
  if (args.error) return engine().LogError("ListenInvites Error.. " + args.error->message);
  engine().LogInfo("Değişiklik algılandı.. #2");
  for (const DataSnapshot& child : args.snapshot.Children()) {
    const std::string inviteUserId = child.Key();
    if (user->gameState != GameState::Transaction) continue;
    Transaction* ready = engine().Find<Transaction>();
    if (!ready || !ready->inviteObject) continue;
    Object* popup =
        engine().Instantiate(*ready->inviteObject, Vec3{}, engine().FindObject("Canvas"));
    InviteManager* invite = FindInviteManager(popup);
    if (!invite) continue;
    // Set before the name is read, since ShowOnReadyScreen finds a guest's popups by this id.
    invite->otherUserId = inviteUserId;
    // Reads the whole Users node and picks out the guest. If the guest has no record, the popup
    // keeps the text it was created with.
    usersOtherReference.GetValue(
        [this, invite, alive = invite->guard(), inviteUserId](const ReadResult& r) {
          if (r.outcome == Outcome::Faulted) return engine().LogError("faulted");
          if (r.outcome != Outcome::Completed) return;
          if (!alive) return;  // the popup was dismissed or its screen left
          const DataSnapshot guest = r.snapshot.Child(inviteUserId);
          if (!guest.Exists() || !invite->inviteMessages) return;
          invite->inviteMessages->set_text(guest.Child(db::kUsername).Text() +
                                           " Waiting to be accepted into the game.");
        });
  }
}

void DBManager::CloseListenInvites() {
  if (!Ready("CloseListenInvites")) return;
  if (MatchSession* session = MatchSession::Instance(engine())) session->Drop(kInvitesListener);
}

// For the host only: one remove clears the invitations of all guests to this room.
void DBManager::RemoveAllInvites() {
  if (!Ready("RemoveAllInvites") || room->roomId.empty()) return;
  if (room->playerId != db::kRolePlayerA) return;
  invitesReference.Child(room->roomId).RemoveValue();
}

// Runs as a chain: read the guest's name, claim the room, then claim the guest's entry. If two
// hosts accept bob together, both rooms may take him, but AcceptedInvites/bob accepts one write;
// the other host gets applied2 false and GuestTaken reopens its room.
void DBManager::AcceptInvite(const std::string& inviteUserId) {
  if (!Ready("AcceptInvite")) return;
  if (room->playerId != db::kRolePlayerA || room->roomId.empty() || inviteUserId.empty()) return;
  // Copied because RoomData can name another room by the time an answer arrives; the callbacks
  // compare against this copy.
  const std::string roomId = room->roomId;
  GetOtherUserInformationB(inviteUserId, [this, inviteUserId, roomId](const std::string& name) {
    // The session may have ended while the name was read.
    if (room->roomId != roomId || room->playerId != db::kRolePlayerA) return;
    // One guest per room: the room takes the guest only while it has none,
    // checked and written in one step (two taps, or two popups, race here).
    roomsReference.Child(roomId).UpdateChildrenIf(
        {{db::kPlayerB, db::kNone}},
        {{db::kPlayerB, inviteUserId}, {db::kPlayerBReady, true}, {db::kUsernameB, name}},
        [this, inviteUserId, roomId, name](Outcome o, const DatabaseError& e, bool applied) {
          if (o != Outcome::Completed) return engine().LogError("AcceptInvite: " + e.message);
          // Not an error: an earlier tap or another popup has already filled the room, and its
          // guest stays.
          if (!applied) return engine().LogInfo("AcceptInvite: the room already has its guest");
          if (room->roomId != roomId) return;
          // One room per guest: the guest's entry is written only while it has
          // none (a guest accepted by another host keeps that acceptance).
          acceptedInvitesReference.Child(inviteUserId)
              .UpdateChildrenIf(
                  {{"", Value()}}, {{db::kRoomID, roomId}},
                  [this, inviteUserId, roomId, name](Outcome o2, const DatabaseError& e2,
                                                     bool applied2) {
                    if (o2 == Outcome::Completed && applied2) {
                      if (room->roomId != roomId) return;
                      room->OtherUserId(inviteUserId);
                      // Has to follow the line above, because it reads the record of
                      // room->OtherUserId().
                      GetOtherUserInformation();
                      ShowOnReadyScreen(inviteUserId, "Waiting for " + name + "…",
                                        /*waitAgain=*/false);
                      engine().LogInfo(
                          "Davet kabul edildi..   Oyun sahnesine yönlendiriliyorsunuz..");
                      return;
                    }
                    // A failed write is logged as well, but like a refused one it ends in
                    // GuestTaken, so the room does not stay reserved for a guest that was not
                    // told.
                    if (o2 != Outcome::Completed) engine().LogError("AcceptInvite: " + e2.message);
                    GuestTaken(roomId, inviteUserId, name);
                  });
        });
  });
}

// Reached from AcceptInvite when the guest's entry was refused, and from ListenRoom when the guest
// declined. The write depends on PlayerB still being this guest, so a second call, or one that
// comes late, cannot push out a newer guest.
void DBManager::GuestTaken(const std::string& roomId, const std::string& guestId,
                           const std::string& name) {
  if (room->roomId != roomId || room->playerId != db::kRolePlayerA) return;
  // The room is open again for another guest.
  roomsReference.Child(roomId).UpdateChildrenIf(
      {{db::kPlayerB, guestId}},
      {{db::kPlayerB, db::kNone}, {db::kPlayerBReady, false}, {db::kUsernameB, db::kNone}});
  // The same care for the local session: another opponent set meanwhile is kept.
  if (room->OtherUserId() == guestId) room->OtherUserId("");
  room->PlayerBReady(false);
  ShowOnReadyScreen(guestId, name + " is taken by another game", /*waitAgain=*/true);
}

void DBManager::Decline(const std::string& roomId) {
  // The acceptance names this player as the guest of `roomId`: saying "not
  // ready" there tells its host (the host's room listener), and the entry and
  // the invitation go.
  roomsReference.Child(roomId).UpdateChildren({{db::kPlayerBReady, false}});
  // With the entry gone, another acceptance of this player finds none and can apply again.
  acceptedInvitesReference.Child(user->userId).RemoveValue();
  invitesReference.Child(roomId).Child(user->userId).RemoveValue();
}

void DBManager::ShowOnReadyScreen(const std::string& guestId, const std::string& text,
                                  bool waitAgain) {
  if (user->gameState != GameState::Transaction) return;
  // A guest can have more than one popup on the screen, so all that carry its id get the text.
  for (InviteManager* popup : engine().FindAll<InviteManager>())
    if (popup->otherUserId == guestId && popup->inviteMessages)
      popup->inviteMessages->set_text(text);
  // Waiting again: the notice is back to what it says while waiting.
  if (Transaction* ready = engine().Find<Transaction>(); waitAgain && ready && ready->notice)
    ready->notice->set_text(user->username);
}

// Falls back to the id as the name when the read does not complete or the record has no name.
// `result` is thus called for every outcome of the read, and AcceptInvite goes on even without a
// name.
void DBManager::GetOtherUserInformationB(const std::string& idB,
                                         std::function<void(const std::string&)> result) {
  if (!Ready("GetOtherUserInformationB")) return;
  usersReference.GetValue([this, idB, result = std::move(result)](const ReadResult& r) {
    if (r.outcome == Outcome::Faulted) {
      engine().LogError("faulted");
      return result(idB);
    }
    if (r.outcome != Outcome::Completed) return result(idB);
    const DataSnapshot guest = r.snapshot.Child(idB);
    if (!guest.Exists() || !guest.HasChild(db::kUsername)) return result(idB);
    result(guest.Child(db::kUsername).Text());
  });
}

// ---- Clean-ups at log-in ----

void DBManager::VarsaAcceptedInvitesSil(const std::string& userId) {
  if (!Ready("VarsaAcceptedInvitesSil") || userId.empty()) return;
  // An entry left from an earlier run would make every new acceptance of this user fail its "no
  // entry yet" condition.
  acceptedInvitesReference.Child(userId).RemoveValue([this](Outcome o, const DatabaseError&) {
    if (o == Outcome::Faulted) return engine().LogInfo("faulted");
    if (o == Outcome::Completed) engine().LogInfo("Bu kişiye ait AcceptedInvites silindi..");
  });
}

// Goes through the invitation groups of all rooms and removes the user's entry from the first
// group that has one, then stops. The entry has to hold the id as its value too, as SendInvite
// writes it.
void DBManager::FindTheInviteVeSil(const std::string& userId) {
  if (!Ready("FindTheInviteVeSil") || userId.empty()) return;
  invitesReference.GetValue([this, userId](const ReadResult& r) {
    if (r.outcome == Outcome::Faulted) return engine().LogError("faulted");
    if (r.outcome != Outcome::Completed) return;
    for (const DataSnapshot& group : r.snapshot.Children()) {
      const DataSnapshot mine = group.Child(userId);
      if (mine.Exists() && mine.Text() == userId) {
        BulunanInvitesSil(group.Key(), userId);
        return;
      }
    }
  });
}

void DBManager::BulunanInvitesSil(const std::string& roomId, const std::string& userId) {
  if (!Ready("BulunanInvitesSil") || roomId.empty() || userId.empty()) return;
  // Only the user's own entry: the other guests' invitations to that room are
  // theirs, and the access rules let a guest remove only its own.
  invitesReference.Child(roomId).Child(userId).RemoveValue([this](Outcome o, const DatabaseError&) {
    if (o == Outcome::Faulted) return engine().LogInfo("faulted");
    if (o == Outcome::Completed) engine().LogInfo("Bu kişiye ait davet silindi..");
  });
}

// Does its own database check, so a caller needs no DBManager that has finished starting.
// `reached` is not called if the guard has gone or the database is unavailable. The engine is
// captured by reference and has to outlive the answer.
void ReachOrtakDB(Engine& engine, Guard alive,
                  std::function<void(DatabaseReference)> reached) {
  engine.database().CheckDependencies([&engine, alive = std::move(alive),
                                       reached = std::move(reached)](DependencyStatus status) {
    if (!alive) return;
    if (status != DependencyStatus::Available) {
      engine.LogError(std::string("Hata ") + DependencyStatusName(status));
      return;
    }
    reached(engine.database().Reference(db::kOrtakDB));
  });
}

}  // namespace salvo
