#include "screens/game_play.h"

#include "online_board/online_board.h"
#include "platform/kvstore.h"
#include "screens/count_time_timer.h"
#include "screens/match_session.h"
#include "services/auth_manager.h"
#include "services/db_layout.h"
#include "services/db_manager.h"
#include "services/room_data.h"
#include "services/user_data.h"

namespace salvo {

namespace {

constexpr const char* kListenerName = "ListenOrtakDB";

}  // namespace

// ---- Shared -------------------------------------------------------------------

void MatchControllerBase::TakeServices() {
  auth = AuthManager::Instance(engine());
  DB = DBManager::Instance(engine());
  user = UserData::Instance(engine());
  room = RoomData::Instance(engine());
}

void MatchControllerBase::ListenToTurnCode() {
  ReachOrtakDB(engine(), Lifetime(), [this](DatabaseReference ortak) {
    ortakDBReference = std::move(ortak);
    if (!room || room->roomId.empty() || !listenPath_.empty()) return;
    listenPath_ = db::UstPath(room->roomId);
    engine().database().Listen(listenPath_, ListenerKey{this, kListenerName},
                               [this](const ValueChange& change) { ListenOrtakDB(change); });
  });
}

void MatchControllerBase::ListenOrtakDB(const ValueChange& change) {
  if (change.error) return;
  // The record removed at the end of the match carries no code.
  if (!change.snapshot.HasChild(db::kAbMi)) return;
  const std::optional<int32_t> code = change.snapshot.Child(db::kAbMi).AsInt32();
  if (!code) return;
  kimde = *code;
  OnTurnCode();
}

void MatchControllerBase::CloseListenOrtakDB() {
  if (listenPath_.empty()) return;
  engine().database().Unlisten(listenPath_, ListenerKey{this, kListenerName});
  listenPath_.clear();
}

void MatchControllerBase::OnDestroyed() { CloseListenOrtakDB(); }

void MatchControllerBase::MarkTurn(bool player_a) {
  if (playerATurn) playerATurn->set_color(player_a ? Color::Green() : Color::Red());
  if (playerBTurn) playerBTurn->set_color(player_a ? Color::Red() : Color::Green());
  if (AudioSource* audio = object().audio()) {
    audio->set_clip(myClipDeg);
    audio->Play();
  }
}

void MatchControllerBase::PrintResult() {
  if (user && room && DB) match::PrintResult(*user, *room, *DB, resultText);
}

void MatchControllerBase::CloseSession() {
  if (room && DB) match::CloseSession(*room, *DB, /*by_role=*/host());
}

void MatchControllerBase::GoLobby() {
  CloseSession();
  PanelGiris_Kapat();
  engine().LoadScreen("Lobby");
}

void MatchControllerBase::QuitFromApp() {
  engine().store().DeleteAll();
  CloseSession();
  if (DB && user) DB->BuKullaniciyiSil(user->userId);
  engine().Quit();
}

void MatchControllerBase::ExitButton() {
  if (DB) DB->SetResult(0);
}

void MatchControllerBase::PanelGiris_Ac() {
  if (panelGiris) panelGiris->Show();
}

void MatchControllerBase::PanelGiris_Kapat() {
  if (panelGiris) panelGiris->Hide();
}

void MatchControllerBase::DescribeController(Describer& d) {
  std::string ortak_path = ortakDBReference.Path();  // shown in the dump only
  d.Field("ortakDBReference", ortak_path);
  d.Field("auth", auth);
  d.Field("user", user);
  d.Field("room", room);
  d.Field("DB", DB);
  d.Field("noticeText", noticeText);
  d.Field("playerAUsername", playerAUsername);
  d.Field("playerBUsername", playerBUsername);
  d.Field("playerAScore", playerAScore);
  d.Field("playerBScore", playerBScore);
  d.Field("playerATurn", playerATurn);
  d.Field("playerBTurn", playerBTurn);
  d.Field("panelGiris", panelGiris);
  d.Field("resultText", resultText);
  d.Field("myClipDeg", myClipDeg);
  d.Field("kimde", kimde);
  d.Method("CloseListenOrtakDB", [this] { CloseListenOrtakDB(); });
  d.Method("PrintResult", [this] { PrintResult(); });
  d.Method("CloseSession", [this] { CloseSession(); });
  d.Method("GoLobby", [this] { GoLobby(); });
  d.Method("QuitFromApp", [this] { QuitFromApp(); });
  d.Method("ExitButton", [this] { ExitButton(); });
  d.Method("PanelGiris_Ac", [this] { PanelGiris_Ac(); });
  d.Method("PanelGiris_Kapat", [this] { PanelGiris_Kapat(); });
}

// ---- Host -----------------------------------------------------------------------

void GamePlay::Describe(Describer& d) {
  DescribeController(d);
  d.Method("AktifPasif", [this] { AktifPasif(); });
  d.Method("OrtakDBGuncelle", [this] { OrtakDBGuncelle(); });
  d.Method("OrtakDBGuncellePata", [this] { OrtakDBGuncellePata(); });
}

void GamePlay::Start() {
  TakeServices();
  user->gameState = GameState::GamePlayABO;
  DB->GetOtherUserInformation();
  if (noticeText) noticeText->set_text("You: " + user->username);
  if (playerAUsername) playerAUsername->set_text(user->username);
  if (CreateFields* board = engine().Find<CreateFields>()) {
    if (board->text1) board->text1->set_text(db::kRolePlayerA);
    if (board->text2) board->text2->set_text(db::kRolePlayerA);
  }
  ListenToTurnCode();
}

void GamePlay::AktifPasif() {
  CreateFields* board = engine().Find<CreateFields>();
  CountTimeTimer* clock = engine().Find<CountTimeTimer>();
  switch (kimde) {
    case 0:
    case 2:
      MarkTurn(true);
      if (board) board->durum = 0;
      if (clock) {
        if (kimde == 0)
          clock->BayrakDegistir();
        else
          clock->BayrakDegistirAc();
      }
      break;
    case 1:
      MarkTurn(false);
      break;
    case 3:
      if (board) board->GameOver3();
      break;
    case 5:
      if (board) board->GameOver5();
      break;
    case 7:
      if (board) board->GameOver7();
      break;
    default:  // 4 and 6 are the host's own; others mean nothing
      break;
  }
}

void GamePlay::OrtakDBGuncelle() {
  if (DB && room && !room->roomId.empty()) DB->GuncelleOrtakDBAB(room->roomId, 1);
}

void GamePlay::OrtakDBGuncellePata() {
  if (DB && room && !room->roomId.empty()) DB->GuncelleOrtakDBAB(room->roomId, 7);
}

// ---- Guest ----------------------------------------------------------------------

void GamePlayB::Describe(Describer& d) {
  DescribeController(d);
  std::string rooms_path = roomsDBReference.Path();  // shown in the dump only
  d.Field("roomsDBReference", rooms_path);
  d.Field("playerAName", playerAName);
  d.Method("AktifPasif", [this] { AktifPasif(); });
  d.Method("OrtakDBGuncelle", [this] { OrtakDBGuncelle(); });
}

void GamePlayB::Start() {
  TakeServices();
  user->gameState = GameState::GamePlayABOB;
  ListenToTurnCode();
  if (playerBUsername) playerBUsername->set_text(user->username);
  if (CreateFieldsB* board = engine().Find<CreateFieldsB>()) {
    if (board->text1) board->text1->set_text(db::kRolePlayerB);
    if (board->text2) board->text2->set_text(db::kRolePlayerB);
  }
  if (noticeText) noticeText->set_text(" You: " + user->username);
  ReadHostName();
}

void GamePlayB::ReadHostName() {
  std::weak_ptr<int> alive = Lifetime();
  engine().database().CheckDependencies([this, alive](DependencyStatus status) {
    if (alive.expired() || status != DependencyStatus::Available) return;
    roomsDBReference = engine().database().Reference(db::kRooms);
    if (!room || room->roomId.empty()) return;
    roomsDBReference.Child(room->roomId).GetValue([this, alive](const ReadResult& r) {
      if (alive.expired() || r.outcome != Outcome::Completed) return;
      const DataSnapshot name = r.snapshot.Child(db::kUsernameA);
      if (!name.Exists()) return;
      playerAName = name.Text();
      if (playerAUsername) playerAUsername->set_text(playerAName);
    });
  });
}

void GamePlayB::AktifPasif() {
  ++changes_;
  StartRoutine(BirazBekle(1));
}

Routine GamePlayB::BirazBekle(float zaman) {
  const int64_t change = changes_;
  co_await WaitSeconds{zaman};
  // A later change has its own reaction pending: that one acts.
  if (change != changes_) co_return;
  Act();
}

void GamePlayB::Act() {
  CreateFieldsB* board = engine().Find<CreateFieldsB>();
  CountTimeTimerB* clock = engine().Find<CountTimeTimerB>();
  switch (kimde) {
    case 0:
      MarkTurn(true);
      break;
    case 1:
      MarkTurn(false);
      if (board) board->durum = 0;
      if (clock) clock->BayrakDegistir();
      // Code 1 only follows a published layout: a guest that missed code 2
      // reads it now.
      if (board && !board->atabilirsin) board->atabilirsin = true;
      break;
    case 2:
      if (board) board->atabilirsin = true;
      break;
    case 4:
      if (board) board->GameOver4();
      break;
    case 6:
      if (board) board->GameOver6();
      break;
    case 7:
      if (board) board->GameOver7();
      break;
    default:  // 3 and 5 are the guest's own; others mean nothing
      break;
  }
}

void GamePlayB::OrtakDBGuncelle() {
  if (DB && room && !room->roomId.empty()) DB->GuncelleOrtakDBAB(room->roomId, 0);
}

}  // namespace salvo
