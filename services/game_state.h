// `GameState`: which screen of the online flow the game is on, kept in
// `UserData.gameState`. The values are stored and compared as integers.
#pragma once

#include <cstdint>

namespace salvo {

enum class GameState : int32_t {
  Login = 0,         // initial; the log-in screen
  Signup = 1,        // never set
  Lobby = 2,         // the lobby
  GamePlayABO = 3,   // the host's match screen (and the end-of-match routine)
  GamePlayABOB = 4,  // the guest's match screen
  GamePlay = 5,      // never set
  Result = 6,        // the result screen
  Transaction = 7,   // the ready screen
};

const char* GameStateName(GameState s);

}  // namespace salvo
