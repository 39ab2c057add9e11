/*
 * Turns a screen state into its enumerator's spelling for text output.
 */
#include "services/game_state.h"

namespace salvo {

const char* GameStateName(GameState s) {
  switch (s) {
    case GameState::Login:
      return "Login";
    case GameState::Signup:
      return "Signup";
    case GameState::Lobby:
      return "Lobby";
    case GameState::GamePlayABO:
      return "GamePlayABO";
    case GameState::GamePlayABOB:
      return "GamePlayABOB";
    case GameState::GamePlay:
      return "GamePlay";
    case GameState::Result:
      return "Result";
    case GameState::Transaction:
      return "Transaction";
  }
  // Reached only by an integer cast to a value outside the enumeration; with no default label,
  // compilers can warn about a newly added state.
  return "?";
}

}  // namespace salvo
