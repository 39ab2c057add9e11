// What the host's board `CreateFields` and the guest's board `CreateFieldsB`
// share beyond the mechanics of every board (board/board_mechanics.h): the
// session services, the published layout fields, the result panel and the
// ends of an online match.
//
// `OnlineBoardMechanics<Derived, Tile>` is a CRTP base like the one it builds
// on, and the match session's board (services/match_session.h): the session
// hands it the turn starts and the ends the opponent's phone decides.
// `Derived` declares (found by name, no virtual calls):
//   void OpponentLost();        // GameOver3 (host) / GameOver4 (guest)
//   void OpponentFoundFleet();  // GameOver5 (host) / GameOver6 (guest)
//   void GameOver7();           // the draw
//
// Decisions that hold on both boards:
//   - A turn code is written only while the session still names a room: once
//     the match's session is closed (its room removed), a late end method or
//     quit writes nothing, so no record of a removed room is created again.
//   - Every end method ends the game on its board (taps on tiles do nothing
//     afterwards), as on the solo board.
//   - Quitting writes the loss code only while the match is still on: once an
//     end method has run on this board the outcome stands, and a player who
//     quits then (the winning host still holds its session) does not hand
//     the opponent a win.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "board/board_mechanics.h"
#include "platform/database.h"
#include "platform/engine.h"
#include "platform/kvstore.h"
#include "services/db_layout.h"
#include "services/db_manager.h"
#include "services/match_screen.h"
#include "services/match_session.h"
#include "services/reklam.h"
#include "services/room_data.h"
#include "services/user_data.h"

namespace salvo::online {

inline constexpr const char* kYouWin = "YOU WIN...";
inline constexpr const char* kYouLose = "YOU LOSE...";
inline constexpr const char* kYouDrew = "YOU DREW...";

// Whether the local player may touch tiles now; a tap that is refused is told
// why on the match screen (it is the opponent's turn).
inline bool MayTap(Engine& engine) {
  MatchSession* s = MatchSession::Instance(engine);
  if (!s) return false;
  if (s->MayPlay()) return true;
  if (engine.PointerReleased() && s->active() && !s->ended() && s->view()) s->view()->TapRefused();
  return false;
}

// The end of the local salvo: the clock stops and the marks show the
// opponent's turn in the same frame, then the code hands the turn over.
inline void PassTurn(MatchSession* s, TurnCode code) {
  if (!s) return;
  if (MatchClock* clock = s->clock()) clock->SwitchOff();
  if (s->view()) s->view()->ShowTurn(code == TurnCode::ATurn);
  s->WriteTurnCode(code);
}

template <class Derived, class Tile>
class OnlineBoardMechanics : public board::BoardMechanics<Derived, Tile>, public MatchBoard {
  using Base = board::BoardMechanics<Derived, Tile>;

 public:
  // The board is the match session's board while it lives.
  void Awake() override {
    if (MatchSession* s = Session()) s->Attach(static_cast<MatchBoard*>(this));
  }
  void OnDestroyed() override {
    if (MatchSession* s = MatchSession::Instance(this->engine()))
      s->Detach(static_cast<MatchBoard*>(this));
  }
  MatchSession* Session() { return MatchSession::Instance(this->engine()); }
  MatchClock* Clock() {
    MatchSession* s = Session();
    return s ? s->clock() : nullptr;
  }

  // ---- What the match session asks of the board ----
  // A turn starts in firing mode, and the mode indicator says so.
  void ForceFiringMode() override {
    this->durum = 0;
    this->ShowOnModeIndicator(this->mineSpriteDummy);
  }
  // The board's end method of the ending.
  void ShowEnding(const MatchEnding& e) override {
    if (e.outcome == Outcome3::Drew) return self().GameOver7();
    if (e.own) return EndMatch(std::nullopt, kYouLose, myClipKay, e);
    if (e.outcome == Outcome3::Won) return self().OpponentLost();
    self().OpponentFoundFleet();
  }
  // ---- Services, taken when the screen starts ----
  DatabaseReference ortakDBReference;  // "OrtakDB"; never written through
  RoomData* room = nullptr;
  DBManager* DB = nullptr;
  ReklamSc* reklamAl = nullptr;

  // ---- Screen objects beyond those of every board ----
  Image* image32 = nullptr;
  Sprite sekil1;  // shown on image31 and image32
  PanelGroup* panelGiris = nullptr;
  Text* resultText = nullptr;
  Clip myClipKaz;         // win and draw
  Clip myClipKay;         // loss
  Text* text1 = nullptr;  // player labels, filled by the match controller
  Text* text2 = nullptr;
  Button* LobbyeDon = nullptr;  // declared for the design; no code reads it

  // ---- Placement scratch cells: the piece being placed or copied ----
  int32_t sifirInt = 0, birInt = 0, ikiInt = 0, ucInt = 0, dortInt = 0, besInt = 0, altiInt = 0;

  // ---- The published layout, in the order of db::kLayoutKeys ----
  int32_t besli1 = 0, besli2 = 0, besli3 = 0, besli4 = 0, besli5 = 0, besli6 = 0, besli7 = 0;
  int32_t dortlu1 = 0, dortlu2 = 0, dortlu3 = 0, dortlu4 = 0;
  int32_t uclu11 = 0, uclu12 = 0, uclu13 = 0;
  int32_t uclu21 = 0, uclu22 = 0, uclu23 = 0;
  int32_t ikili11 = 0, ikili12 = 0;
  int32_t ikili21 = 0, ikili22 = 0;
  int32_t ikili31 = 0, ikili32 = 0;

  // The room id the layout belongs to (host: published under; guest: read from).
  std::string ortakDBId;

  // Set once an end method has run on this board: the match's outcome stands.
  bool matchEnded = false;

  // The 23 layout fields in key order.
  std::array<int32_t*, db::kLayoutSize> LayoutFields() {
    return {&besli1,  &besli2,  &besli3,  &besli4,  &besli5,  &besli6,  &besli7, &dortlu1,
            &dortlu2, &dortlu3, &dortlu4, &uclu11,  &uclu12,  &uclu13,  &uclu21, &uclu22,
            &uclu23,  &ikili11, &ikili12, &ikili21, &ikili22, &ikili31, &ikili32};
  }
  std::array<int32_t, db::kLayoutSize> LayoutValues() {
    std::array<int32_t, db::kLayoutSize> v{};
    auto fields = LayoutFields();
    for (int i = 0; i < db::kLayoutSize; ++i) v[i] = *fields[i];
    return v;
  }
  std::array<int32_t*, 7> ScratchCells() {
    return {&sifirInt, &birInt, &ikiInt, &ucInt, &dortInt, &besInt, &altiInt};
  }

  // ---- Start sequence blocks ----

  void TakeServices() {
    room = RoomData::Instance(this->engine());
    DB = DBManager::Instance(this->engine());
    reklamAl = ReklamSc::Instance(this->engine());
  }

  // Shot counter, grid size, the hard layout, the three-shot indicator, the
  // shape pictures, the salvo list, the counts and the camera.
  void PrepareOnlineBoard() {
    this->atisNo = 0;
    this->columns = board::kGridSize;
    this->rows = board::kGridSize;
    this->difficultyLevel = 3;
    this->UseThreeShotIndicator();
    assert(this->image31 && image32 && "the online board has two shape pictures");
    this->image31->set_sprite(sekil1);
    image32->set_sprite(sekil1);
    this->PrepareGrid();
  }

  // ---- Result panel ----

  void PanelGiris_Ac() { Base::ShowPanel(panelGiris); }
  void PanelGiris_Kapat() { Base::HidePanel(panelGiris); }

  // Routine: after `zaman` seconds the result panel goes and "Lobby" loads.
  Routine BekleVeAc(float zaman) {
    co_await WaitSeconds{zaman};
    PanelGiris_Kapat();
    this->engine().LoadScreen("Lobby");
  }

  // ---- Ends of the match ----

  // Writes a turn code for the session's room; nothing once the session has
  // been closed (see the top of this file).
  void WriteTurnCode(TurnCode code) {
    if (MatchSession* s = Session()) s->WriteTurnCode(code);
  }

  // The match ends on this board: the turn code (when the end is this
  // player's own), the whole fleet shown, the outcome on the result panel,
  // its sound, and the match's end (the session closed).
  void EndMatch(std::optional<TurnCode> code, const char* text, const Clip& clip,
                const MatchEnding& ending) {
    matchEnded = true;
    this->RevealAll();
    ShowResult(text);
    this->PlayOwnClip(clip);
    if (MatchSession* s = Session(); s && s->active()) {
      s->End(ending, code, /*close_session=*/true, /*board_shown=*/true);
    } else {
      if (code) WriteTurnCode(*code);
      self().CloseMatchSession();
    }
  }

  // Every piece cell opened: win panel and effects, the turn code, "YOU
  // WIN...", the session closed when `close_session`, and the won state
  // ending three seconds later. The calling tile sets `durum` 3 afterwards.
  void WinMatch(TurnCode code, bool close_session) {
    matchEnded = true;
    this->MarkGameEnded();
    Base::ShowPanel(this->winPanel);
    const Vec3 at = this->EffectPosition();
    for (Object* o : this->tiles)
      if (Base::TileOf(o)->isMine) this->PlaceWinEffects(at);
    ShowResult(kYouWin);
    this->PlayOwnClip(myClipKaz);
    MatchEnding e{Outcome3::Won, EndReason::Fleet, true, {}};
    if (MatchSession* s = Session(); s && s->active()) {
      s->End(e, code, close_session, /*board_shown=*/true);
    } else {
      WriteTurnCode(code);
      if (close_session) self().CloseMatchSession();
    }
    this->StartRoutine(this->BekleHepsiniAc(3));
  }

  static MatchEnding Ending(Outcome3 outcome, EndReason reason, bool own) {
    return MatchEnding{outcome, reason, own, {}};
  }

  // Water opened: the loss panel, hidden three seconds later.
  void Basarisiz() {
    Base::ShowPanel(this->lostPanel);
    this->StartRoutine(this->BekleAc(3));
  }

  // To the lobby: a match still on is lost as if the player had quit (its
  // loss code, so the opponent's board ends), then an interstitial, the
  // session closed, "Lobby" 1.5 s later.
  void GoLobby() {
    if (MatchSession* s = Session()) s->Forfeit(EndReason::Left);
    if (reklamAl) reklamAl->ReklamZamani();
    self().CloseMatchSession();
    this->StartRoutine(BekleVeAc(1.5f));
  }

  // Quitting: the opponent learns of the loss first (unless the match has
  // already ended), then the device's settings go, the session closes, the
  // account is deleted and the application ends (the engine gives the writes
  // a bounded time to leave).
  void LeaveApplication() {
    if (MatchSession* s = Session(); s && !matchEnded) s->Forfeit(EndReason::Left);
    this->engine().store().DeleteAll();
    self().CloseMatchSession();
    if (DB && DB->user) DB->BuKullaniciyiSil(DB->user->userId);
    this->engine().Quit();
  }

  // NEW on the result panel: a rematch with the same opponent (see
  // MatchSession::AskRematch), never a reload of the finished match.
  void YeniOyun() {
    if (MatchSession* s = Session()) s->AskRematch();
  }

  // The labels that name the board's side.
  void ShowRole(const std::string& role) {
    if (text1) text1->set_text(role);
    if (text2) text2->set_text(role);
  }

  // Closes the session of the match (the match controller's close-session).
  void CloseMatchSession() {
    if (MatchSession* s = Session()) s->CloseSession();
  }

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }

  void ShowResult(const char* text) {
    PanelGiris_Ac();
    assert(resultText && "the online board has its result text");
    resultText->set_text(text);
  }

  // Lives as long as the component; completions of the database check that
  // it is still there.
  std::weak_ptr<int> Lifetime() const { return life_; }

  void DescribeOnlineBoard(Describer& d) {
    this->DescribeBoard(d);
    std::string ortak_path = ortakDBReference.Path();  // shown in the dump only
    d.Field("ortakDBReference", ortak_path);
    d.Field("room", room);
    d.Field("DB", DB);
    d.Field("reklamAl", reklamAl);
    d.Field("image32", image32);
    d.Field("sekil1", sekil1);
    d.Field("panelGiris", panelGiris);
    d.Field("resultText", resultText);
    d.Field("myClipKaz", myClipKaz);
    d.Field("myClipKay", myClipKay);
    d.Field("text1", text1);
    d.Field("text2", text2);
    d.Field("LobbyeDon", LobbyeDon);
    auto scratch = ScratchCells();
    static constexpr std::array<const char*, 7> kScratchNames = {
        "sifirInt", "birInt", "ikiInt", "ucInt", "dortInt", "besInt", "altiInt"};
    for (int i = 0; i < 7; ++i) d.Field(kScratchNames[i], *scratch[i]);
    auto layout = LayoutFields();
    for (int i = 0; i < db::kLayoutSize; ++i) d.Field(db::kLayoutKeys[i], *layout[i]);
    d.Field("ortakDBId", ortakDBId);
    d.Field("matchEnded", matchEnded);

    d.Method("PanelGiris_Ac", [this] { PanelGiris_Ac(); });
    d.Method("PanelGiris_Kapat", [this] { PanelGiris_Kapat(); });
    d.Method("Basarili", [this] { self().Basarili(); });
    d.Method("Basarisiz", [this] { self().Basarisiz(); });
    d.Method("GameOver", [this] { self().GameOver(); });
    d.Method("GoLobby", [this] { self().GoLobby(); });
    d.Method("QuitFromApp", [this] { self().QuitFromApp(); });
  }

 private:
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace salvo::online
