// The turn controllers of an online match: `GamePlay` on the host's screen
// "GamePlayABO", `GamePlayB` on the guest's "GamePlayABOB". The controller
// is the only listener to the turn code OrtakDB/<roomId>/Ust/abMi: it
// colours the turn marks, plays the turn sound, hands the board and the turn
// clock of its side what each code asks of them, and starts the board's end
// of the match on the opponent's end codes. It writes the codes that end a
// salvo turn, shows the result of a match ended by concession, adds a won
// match to the score and closes the session of the match.
//
// The match itself (its listeners, the turn code writes, its end and the
// close-session) belongs to the match session (services/match_session.h);
// the controller is the screen's side of it: the session hands it every turn
// code, and it shows what the match is at.
//
// Turn codes (0 to 7, `TurnCode`; any other value is ignored):
//   code  meaning            host (at once)              guest (one second later)
//   0     A's turn           marks A, firing, clock      marks A
//                            toggled
//   1     B's turn           marks B                     marks B, firing, clock
//                                                        toggled
//   2     layout published   marks A, firing, clock on   the board reads the layout
//   3     B lost or left     board GameOver3             -
//   4     A lost or left     -                           board GameOver4
//   5     B found the fleet  board GameOver5             -
//   6     A found the fleet  -                           board GameOver6
//   7     draw (A's limit)   board GameOver7             board GameOver7
//
// Decisions:
//   - The listener is removed when the screen closes (the session drops it
//     when the controller leaves), so no report ever acts on a closed screen.
//   - The turn line says whose turn it is ("Your turn", "bob's turn") from the
//     frame the marks change, with a short vibration when the turn becomes
//     the local player's; a tap out of turn says "Wait for bob"; the end of a
//     match says why ("Opponent left — you win", "Time is up — you lose",
//     "Opponent conceded", ...), and CONCEDE can no longer be pressed.
//   - The guest acts one second after a change on the code current then; of
//     several changes within that second only the last one's reaction acts,
//     so a toggle of the clock never runs twice for one turn.
//   - A guest that missed code 2 (it came and went within the guest's
//     second, or before the screen listened) reads the layout on code 1,
//     which only ever follows a published layout.
//   - Writes name the session's room; after the session has been closed
//     nothing is written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/database.h"
#include "platform/engine.h"
#include "services/match_screen.h"
#include "services/match_session.h"

namespace salvo {

class AuthManager;
class DBManager;
class UserData;
class RoomData;

// What the host's and the guest's controllers share.
class MatchControllerBase : public Component, public MatchController {
 public:
  DatabaseReference ortakDBReference;
  AuthManager* auth = nullptr;
  UserData* user = nullptr;
  RoomData* room = nullptr;
  DBManager* DB = nullptr;
  Text* noticeText = nullptr;
  Text* playerAUsername = nullptr;
  Text* playerBUsername = nullptr;
  Text* playerAScore = nullptr;
  Text* playerBScore = nullptr;
  Image* playerATurn = nullptr;
  Image* playerBTurn = nullptr;
  PanelGroup* panelGiris = nullptr;
  Text* resultText = nullptr;
  Clip myClipDeg;     // the turn sound
  int32_t kimde = 0;  // the last turn code received
  Text* turnLine = nullptr;         // whose turn, why a tap did nothing, why the match ended
  Button* concedeButton = nullptr;  // no longer pressable once the match has ended
  Text* newGameText = nullptr;      // the result panel's NEW: what a rematch is at

  void Awake() override;
  void OnDestroyed() override;

  // The turn code handed on by the match session (its listener of
  // OrtakDB/<roomId>/Ust): read into `kimde`, then acted on.
  void ListenOrtakDB(TurnCode code);
  void CloseListenOrtakDB();
  // Result text and score by the room record's result (concession).
  void PrintResult() override;
  void CloseSession() override;
  void GoLobby();
  void QuitFromApp();
  // Concession: the opponent is recorded as the winner.
  void ExitButton();
  void PanelGiris_Ac() override;
  void PanelGiris_Kapat();

  Text* playerAUsernameText() const override { return playerAUsername; }
  Text* playerBUsernameText() const override { return playerBUsername; }
  Text* playerAScoreText() const override { return playerAScore; }
  Text* playerBScoreText() const override { return playerBScore; }
  Image* playerATurnImage() const override { return playerATurn; }
  Image* playerBTurnImage() const override { return playerBTurn; }

  void MatchEnded(const MatchEnding& ending) override;
  void ShowTurn(bool player_a) override { MarkTurn(player_a); }
  void TapRefused() override;
  void ShowRematch(const std::string& text) override {
    if (newGameText) newGameText->set_text(text);
  }

  std::string OpponentName() const override;

 protected:
  void TakeServices();
  // The match session begins; its turn codes come to `ListenOrtakDB`.
  void ListenToTurnCode();
  // A received code, read into `kimde`.
  virtual void OnTurnCode() = 0;
  void MarkTurn(bool player_a);
  void DescribeController(Describer& d);
  std::weak_ptr<int> Lifetime() const { return life_; }
  MatchSession* session = nullptr;
  MatchBoard* Board() const { return session ? session->board() : nullptr; }
  MatchClock* Clock() const { return session ? session->clock() : nullptr; }
  // Acts on an end code: the session's end of the match.
  void OpponentEnded(TurnCode code);

 private:
  std::optional<bool> shownTurn_;  // the turn the marks show (true: A's)
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

class GamePlay : public MatchControllerBase {
  SALVO_COMPONENT(GamePlay)

 public:
  bool host() const override { return true; }
  void Describe(Describer& d) override;
  void Start() override;

  // Acts on `kimde` at once.
  void AktifPasif();
  // After the host's salvo: the guest's turn (code 1).
  void OrtakDBGuncelle();
  // The host's salvo limit: a draw (code 7).
  void OrtakDBGuncellePata();

 protected:
  void OnTurnCode() override { AktifPasif(); }
};

class GamePlayB : public MatchControllerBase {
  SALVO_COMPONENT(GamePlayB)

 public:
  DatabaseReference roomsDBReference;
  std::string playerAName;

  bool host() const override { return false; }
  void Describe(Describer& d) override;
  void Start() override;
  std::string OpponentName() const override;

  // Starts the delayed reaction.
  void AktifPasif();
  // Routine: waits `zaman` seconds, then acts on `kimde` as it is then.
  Routine BirazBekle(float zaman);
  // After the guest's salvo: the host's turn (code 0).
  void OrtakDBGuncelle();

 protected:
  void OnTurnCode() override { AktifPasif(); }

 private:
  void Act();
  // Reads player A's name from the room record once.
  void ReadHostName();
  int64_t changes_ = 0;  // turn-code reports received
};

}  // namespace salvo
