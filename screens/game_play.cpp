/*
 * Runs the screen's side of an online match for host and guest. Start fetches the services and has
 * the match session begin; each turn code then arrives in ListenOrtakDB, is stored in kimde and
 * goes through OnTurnCode to the side's own reaction, at once on the host and after a one-second
 * wait on the guest. Reactions drive the board and clock that the session holds, and the
 * opponent's end codes go back to the session. Leaving and quitting forfeit through the session
 * before closing it.
 */
#include "screens/game_play.h"

#include "online_board/online_board.h"
#include "platform/kvstore.h"
#include "screens/match_session.h"
#include "services/auth_manager.h"
#include "services/db_layout.h"
#include "services/db_manager.h"
#include "services/room_data.h"
#include "services/user_data.h"

namespace salvo {

namespace {

constexpr int kTurnVibrationMs = 60;

}  // namespace

// ---- Shared -------------------------------------------------------------------

void MatchControllerBase::Awake() {
  session = MatchSession::Instance(engine());
  // The cast names the controller side of this object, since the session attaches clocks through
  // the same call.
  if (session) session->Attach(static_cast<MatchController*>(this));
}

// Must run first in Start: ListenToTurnCode and the name labels use the pointers set here.
void MatchControllerBase::TakeServices() {
  auth = AuthManager::Instance(engine());
  DB = DBManager::Instance(engine());
  user = UserData::Instance(engine());
  room = RoomData::Instance(engine());
  if (!session) session = MatchSession::Instance(engine());
}

void MatchControllerBase::ListenToTurnCode() {
  if (session) session->Begin(host(), [this](TurnCode code) { ListenOrtakDB(code); });
}

void MatchControllerBase::ListenOrtakDB(TurnCode code) {
  if (!ortakDBReference.valid()) ortakDBReference = engine().database().Reference(db::kOrtakDB);
  // Stored before OnTurnCode because the reactions take no argument and read kimde; the guest
  // reads it again a second later.
  kimde = Raw(code);
  OnTurnCode();
}

void MatchControllerBase::CloseListenOrtakDB() {
  // Detaches only while the session still shows this controller, so a late call can't remove the
  // one that replaced it.
  if (session && session->view() == this) session->Detach(static_cast<MatchController*>(this));
}

void MatchControllerBase::OnDestroyed() {
  // Asks the engine again instead of using the stored pointer, so a session that is already gone
  // is simply skipped.
  if (MatchSession* s = MatchSession::Instance(engine()))
    s->Detach(static_cast<MatchController*>(this));
}

std::string MatchControllerBase::OpponentName() const {
  return room ? room->OtherUsername() : std::string();
}

// Green marks the player whose turn it is. The local player's turn is found by comparing with
// host(): on the guest, player_a false equals host() false, so the line reads "Your turn".
void MatchControllerBase::MarkTurn(bool player_a) {
  if (playerATurn) playerATurn->set_color(player_a ? Color::Green() : Color::Red());
  if (playerBTurn) playerBTurn->set_color(player_a ? Color::Red() : Color::Green());
  if (AudioSource* audio = object().audio()) {
    audio->set_clip(myClipDeg);
    audio->Play();
  }
  // After the end the marks and sound still follow the code, but the turn line keeps its ending
  // text and the phone stays still.
  if (session && session->ended()) return;
  const bool ours = player_a == host();
  const std::string other = OpponentName().empty() ? std::string("Opponent") : OpponentName();
  if (turnLine) turnLine->set_text(ours ? std::string("Your turn") : other + "'s turn");
  // shownTurn_ starts empty, which is unequal to either value, so a first turn of ours vibrates
  // too. The same turn reported twice vibrates once.
  if (ours && shownTurn_ != player_a) engine().Vibrate(kTurnVibrationMs);
  shownTurn_ = player_a;
}

void MatchControllerBase::TapRefused() {
  const std::string other = OpponentName().empty() ? std::string("your opponent") : OpponentName();
  if (turnLine) turnLine->set_text("Wait for " + other);
}

void MatchControllerBase::MatchEnded(const MatchEnding& ending) {
  if (turnLine) turnLine->set_text(EndingLine(ending));
  if (concedeButton) concedeButton->set_interactable(false);
}

void MatchControllerBase::OpponentEnded(TurnCode code) {
  if (session && session->active()) {
    session->OnOpponentEnd(code);
    return;
  }
  // No match on (a screen opened by name): the board's end method alone.
  if (MatchBoard* board = Board()) {
    MatchEnding e;
    // The outcome is the local player's: the opponent's loss, code 3 or 4, is a win here, and a
    // fleet found by the opponent, 5 or 6, is a loss. This holds because callers pass only the
    // opponent's end codes or a draw.
    e.outcome = code == TurnCode::Draw                                 ? Outcome3::Drew
                : (code == TurnCode::BLost || code == TurnCode::ALost) ? Outcome3::Won
                                                                       : Outcome3::Lost;
    board->ShowEnding(e);
  }
}

void MatchControllerBase::PrintResult() {
  if (user && room && DB) match::PrintResult(*user, *room, *DB, resultText);
}

void MatchControllerBase::CloseSession() {
  if (session) session->CloseSession();
}

void MatchControllerBase::GoLobby() {
  // A match still on is lost as if the player had quit.
  if (session) session->Forfeit(EndReason::Left);
  CloseSession();
  PanelGiris_Kapat();
  engine().LoadScreen("Lobby");
}

void MatchControllerBase::QuitFromApp() {
  // The loss has to go out while the session is open, so this precedes both the close and the
  // quit.
  if (session) session->Forfeit(EndReason::Left);
  engine().store().DeleteAll();
  CloseSession();
  if (DB && user) DB->BuKullaniciyiSil(user->userId);
  engine().Quit();
}

void MatchControllerBase::ExitButton() {
  // Once the match has ended there is nothing to concede.
  if (!session || !session->active() || session->ended()) return;
  if (DB) DB->SetResult(0);
  // The conceding player sees its loss at once, and the opponent's board
  // ends as on a quit (with the reason, so it says "Opponent conceded").
  session->Forfeit(EndReason::Conceded);
}

void MatchControllerBase::PanelGiris_Ac() {
  if (panelGiris) panelGiris->Show();
}

void MatchControllerBase::PanelGiris_Kapat() {
  if (panelGiris) panelGiris->Hide();
}

void MatchControllerBase::DescribeController(Describer& d) {
  // The describer gets a local copy of the path, so whatever it does to the text leaves the
  // reference alone.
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
  d.Field("turnLine", turnLine);
  d.Field("concedeButton", concedeButton);
  d.Field("newGameText", newGameText);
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
  // Start relies on the user and DB services being there and uses them directly; the labels and
  // the board may be absent.
  TakeServices();
  user->gameState = GameState::GamePlayABO;
  DB->GetOtherUserInformation();
  if (noticeText) noticeText->set_text("You: " + user->username);
  if (playerAUsername) playerAUsername->set_text(user->username);
  if (auto* board = dynamic_cast<CreateFields*>(Board())) board->ShowRole(db::kRolePlayerA);
  // Listening starts last, once the names and the role are on screen, ready for the first code.
  ListenToTurnCode();
}

void GamePlay::AktifPasif() {
  MatchBoard* board = Board();
  MatchClock* clock = Clock();
  const std::optional<TurnCode> code = TurnCodeOf(kimde);
  // A value outside 0 to 7 gives no code and changes nothing on screen.
  if (!code) return;
  switch (*code) {
    case TurnCode::ATurn:
    case TurnCode::LayoutPublished:
      MarkTurn(true);
      if (board) board->ForceFiringMode();
      // Code 0 toggles: a clock showing the idle picture starts again from 1000 seconds, a running
      // one stops. Code 2 switches on whatever the picture, restarting the count. A halted clock
      // stays stopped either way.
      if (clock) {
        if (*code == TurnCode::ATurn)
          clock->Toggle();
        else
          clock->SwitchOn();
      }
      break;
    case TurnCode::BTurn:
      MarkTurn(false);
      break;
    case TurnCode::BLost:
    case TurnCode::BFoundFleet:
    case TurnCode::Draw:
      OpponentEnded(*code);
      break;
    default:  // 4 and 6 are the host's own
      break;
  }
}

void GamePlay::OrtakDBGuncelle() {
  if (session) session->WriteTurnCode(TurnCode::BTurn);
}

void GamePlay::OrtakDBGuncellePata() {
  if (session) session->WriteTurnCode(TurnCode::Draw);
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
  if (auto* board = dynamic_cast<CreateFieldsB*>(Board())) board->ShowRole(db::kRolePlayerB);
  if (noticeText) noticeText->set_text(" You: " + user->username);
  ReadHostName();
}

void GamePlayB::ReadHostName() {
  // Both database callbacks may come after the screen has closed. The weak pointer expires with
  // this controller, so each callback tests it before touching a member.
  std::weak_ptr<int> alive = Lifetime();
  engine().database().CheckDependencies([this, alive](DependencyStatus status) {
    if (alive.expired() || status != DependencyStatus::Available) return;
    roomsDBReference = engine().database().Reference(db::kRooms);
    if (!room || room->roomId.empty()) return;
    roomsDBReference.Child(room->roomId).GetValue([this, alive](const ReadResult& r) {
      if (alive.expired() || r.outcome != Outcome::Completed) return;
      const DataSnapshot name = r.snapshot.Child(db::kUsernameA);
      if (!name.Exists()) return;
      // From here on OpponentName prefers this name to the one the room service gives.
      playerAName = name.Text();
      if (playerAUsername) playerAUsername->set_text(playerAName);
    });
  });
}

void GamePlayB::AktifPasif() {
  // Counted before the routine starts, so the routine remembers the number of its own change.
  ++changes_;
  StartRoutine(BirazBekle(1));
}

Routine GamePlayB::BirazBekle(float zaman) {
  const int64_t change = changes_;
  // With changes at 0 s and 0.4 s the routines hold 1 and 2. At 1.0 s the first finds changes_ at
  // 2 and ends; at 1.4 s the second still matches and acts.
  co_await WaitSeconds{zaman};
  // A later change has its own reaction pending: that one acts.
  if (change != changes_) co_return;
  Act();
}

std::string GamePlayB::OpponentName() const {
  // The name read from the room record arrives late or not at all; until then the shared lookup
  // answers.
  if (!playerAName.empty()) return playerAName;
  return MatchControllerBase::OpponentName();
}

void GamePlayB::Act() {
  MatchBoard* board = Board();
  MatchClock* clock = Clock();
  // Decoded after the wait, so the reaction fits the latest code received.
  const std::optional<TurnCode> code = TurnCodeOf(kimde);
  if (!code) return;
  switch (*code) {
    case TurnCode::ATurn:
      MarkTurn(true);
      break;
    case TurnCode::BTurn:
      MarkTurn(false);
      if (board) board->ForceFiringMode();
      // A second toggle for the same turn would stop the clock again, which is why BirazBekle lets
      // only the last change act.
      if (clock) clock->Toggle();
      // Code 1 only follows a published layout: a guest that missed code 2
      // reads it now.
      if (board && board->WaitsForLayout()) board->LayoutPublished();
      break;
    case TurnCode::LayoutPublished:
      if (board) board->LayoutPublished();
      break;
    case TurnCode::ALost:
    case TurnCode::AFoundFleet:
    case TurnCode::Draw:
      OpponentEnded(*code);
      break;
    default:  // 3 and 5 are the guest's own
      break;
  }
}

void GamePlayB::OrtakDBGuncelle() {
  if (session) session->WriteTurnCode(TurnCode::ATurn);
}

}  // namespace salvo
