/*
 * Drives the lobby's room list and buttons, and the answer to an invitation popup. Start looks up
 * the shared services, wires the buttons and begins the first read; ListRooms asks the database,
 * the completion lands in Listed, and KeepListFresh repeats that round on a timer. `reading_`
 * keeps two reads from overlapping, and `waiting_for_` lasts across the timed reads so the status
 * line stays on the pending invitation. Absent widgets or services are skipped, not reported.
 */
#include "services/lobby.h"

#include "services/auth_manager.h"
#include "services/db_manager.h"
#include "services/game_state.h"
#include "services/room_data.h"
#include "services/user_data.h"

namespace salvo {

// ---- Lobby ----

void Lobby::Describe(Describer& d) {
  d.Field("auth", auth);
  d.Field("DB", DB);
  d.Field("user", user);
  d.Field("room", room);
  d.Field("gameListForm", gameListForm);
  d.Field("joinRoomButton", joinRoomButton);
  d.Field("createRoomButton", createRoomButton);
  d.Field("kullaniciIsmi", kullaniciIsmi);
  d.Field("statusText", statusText);
  d.Field("refreshSeconds", refreshSeconds);
  d.Method("JoinRoom", [this] { JoinRoom(); });
  d.Method("CreateRoom", [this] { CreateRoom(); });
  d.Method("RefreshLobby", [this] { RefreshLobby(); });
  d.Method("LogineGit", [this] { LogineGit(); });
  d.Method("QuitFromApp", [this] { QuitFromApp(); });
}

void Lobby::Start() {
  auth = AuthManager::Instance(engine());
  DB = DBManager::Instance(engine());
  user = UserData::Instance(engine());
  room = RoomData::Instance(engine());
  if (user) user->gameState = GameState::Lobby;
  if (joinRoomButton) joinRoomButton->OnPress([this] { JoinRoom(); });
  if (createRoomButton) createRoomButton->OnPress([this] { CreateRoom(); });
  if (kullaniciIsmi && user) kullaniciIsmi->set_text(user->username);
  ListRooms();
  // The list has been asked for once already; a period of zero or less only switches off the
  // repeats.
  if (refreshSeconds > 0) StartRoutine(KeepListFresh());
}

void Lobby::ListRooms() {
  if (!DB || reading_) return;
  reading_ = true;
  std::weak_ptr<int> alive = life_;
  // The completion may come after the screen has gone, so it tests the token before touching
  // `this`. Only this completion clears `reading_`; until it comes, ListRooms does nothing.
  DB->GetRoomList(gameListForm, std::weak_ptr<void>(life_), [this, alive](int count) {
    if (alive.expired()) return;
    reading_ = false;
    Listed(count);
  });
}

Routine Lobby::KeepListFresh() {
  for (;;) {
    co_await WaitSeconds{refreshSeconds};
    if (!gameListForm || reading_) continue;
    // Read afresh into an empty list; the selected room is found again by its
    // text when the new list comes (see Listed).
    const auto& options = gameListForm->options();
    const int v = gameListForm->value();
    // Copied before ClearOptions drops the text. An index outside the list, such as -1 or 4 with
    // four options, gives an empty string, and Listed then leaves the selection alone.
    selected_ = v >= 0 && v < static_cast<int>(options.size()) ? options[v] : std::string();
    gameListForm->ClearOptions();
    if (room) room->roomList.clear();
    ListRooms();
  }
}

void Lobby::Listed(int count) {
  if (gameListForm && !selected_.empty()) {
    const auto& options = gameListForm->options();
    // There is no break, so of two options with the same text the last one ends up selected.
    for (size_t i = 0; i < options.size(); ++i)
      if (options[i] == selected_) gameListForm->set_value(static_cast<int>(i));
  }
  if (!statusText) return;
  // Tested first, or the next timed read would wipe the waiting line.
  if (!waiting_for_.empty()) return statusText->set_text("Waiting for " + waiting_for_ + " to accept\xE2\x80\xA6");
  // A negative count stands for a failed read, while 0 is a read that found nothing.
  if (count < 0) return statusText->set_text("The rooms could not be read. Press REFRESH to try again.");
  statusText->set_text(count == 0 && gameListForm && gameListForm->options().empty()
                           ? "No open rooms \xE2\x80\x94 create one"
                           : "");
}

void Lobby::JoinRoom() {
  engine().LogInfo("Odaya katılma daveti gönderilme süreci başladı. ");
  if (!gameListForm || !DB) return;
  const auto& options = gameListForm->options();
  const int selected = gameListForm->value();
  if (selected < 0 || selected >= static_cast<int>(options.size())) return;
  const std::string& option = options[selected];
  // For "Ali/Veli/r7" the last slash is at 8: the key sent is "r7" and the host shown is
  // "Ali/Veli".
  const auto slash = option.rfind('/');
  if (slash == std::string::npos) return;
  DB->SendInvite(option.substr(slash + 1));
  waiting_for_ = option.substr(0, slash);
  if (statusText) statusText->set_text("Waiting for " + waiting_for_ + " to accept\xE2\x80\xA6");
}

void Lobby::CreateRoom() {
  if (DB) DB->CreateRoom();
}

void Lobby::RefreshLobby() { engine().LoadScreen("Lobby"); }

void Lobby::LogineGit() { engine().LoadScreen("Login"); }

void Lobby::CloseSession() {
  if (room) room->SessionReset();
}

void Lobby::QuitFromApp() {
  CloseSession();
  if (DB && user) DB->BuKullaniciyiSil(user->userId);
  engine().Quit();
}

// ---- InviteManager ----

void InviteManager::Describe(Describer& d) {
  d.Field("DB", DB);
  d.Field("inviteMessages", inviteMessages);
  d.Field("acceptInvite", acceptInvite);
  d.Field("rejectInvite", rejectInvite);
  d.Field("otherUserId", otherUserId);
  d.Method("AcceptInvite", [this] { AcceptInvite(); });
  d.Method("RejectInvite", [this] { RejectInvite(); });
}

void InviteManager::Start() {
  DB = DBManager::Instance(engine());
  if (acceptInvite) acceptInvite->OnPress([this] { AcceptInvite(); });
  if (rejectInvite) rejectInvite->OnPress([this] { RejectInvite(); });
}

void InviteManager::AcceptInvite() {
  if (DB) DB->AcceptInvite(otherUserId);
}

void InviteManager::RejectInvite() {
  // The popup is the object carrying this component, or the template's root
  // above it.
  Object* popup = &object();
  while (popup->parent() && popup->parent()->name() != "Canvas") popup = popup->parent();
  // With this component on Canvas/Popup/Panel the loop climbs from Panel to Popup and stops there,
  // so the whole popup goes and Canvas stays. With no Canvas above, the topmost object is
  // destroyed.
  engine().Destroy(popup);
}

}  // namespace salvo
