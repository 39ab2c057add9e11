// `MatchController`: what the online services need of a match screen's turn
// controller (`GamePlay` on the host's screen "GamePlayABO", `GamePlayB` on
// the guest's "GamePlayABOB").
//
// The session records fill the controller's name, score and turn texts when
// they change, and the end of a match through the room record drives the
// host's controller. The controllers live in screens/, which builds on the
// services; this interface lets the services reach them without including
// them. A controller attaches itself to the match session (MatchSession,
// services/match_session.h) when its screen starts and leaves it when it
// goes, so a report that arrives after its screen has gone finds nothing.
#pragma once

#include <string>

#include "platform/engine.h"

namespace salvo {

struct MatchEnding;

class MatchController {
 public:
  virtual ~MatchController() = default;

  // True for the host's controller (`GamePlay`), false for the guest's.
  virtual bool host() const = 0;

  // The labels and turn marks of the screen (nullptr when the design has none).
  virtual Text* playerAUsernameText() const = 0;
  virtual Text* playerBUsernameText() const = 0;
  virtual Text* playerAScoreText() const = 0;
  virtual Text* playerBScoreText() const = 0;
  virtual Image* playerATurnImage() const = 0;
  virtual Image* playerBTurnImage() const = 0;

  // The end of a match through the room record (host only): shows the result
  // panel, prints the result and closes the session.
  virtual void PanelGiris_Ac() = 0;
  virtual void PrintResult() = 0;
  virtual void CloseSession() = 0;

  // The match has ended (any way): the screen says why, its clock and its
  // concession are done.
  virtual void MatchEnded(const MatchEnding& ending) = 0;
  // The turn marks, the turn line and the turn sound: player A's turn or B's.
  virtual void ShowTurn(bool player_a) = 0;
  // A tap on a tile while it is not the local player's turn.
  virtual void TapRefused() = 0;
  // What the result panel's NEW says of a rematch.
  virtual void ShowRematch(const std::string& text) = 0;
  // The opponent's name as the screen knows it ("" while unknown).
  virtual std::string OpponentName() const { return ""; }
};

// The live controller of the given side on the current screen, or nullptr.
MatchController* FindMatchController(Engine& engine, bool host);

}  // namespace salvo
