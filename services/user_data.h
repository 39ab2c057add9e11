// `UserData`: the signed-in user of this run, and which screen the online
// flow is on. A single-instance record with no behaviour of its own: the
// account and database services fill it, the screens set `gameState`.
#pragma once

#include <cstdint>
#include <string>

#include "platform/engine.h"
#include "services/game_state.h"
#include "services/singleton.h"

namespace salvo {

class UserData : public Singleton<UserData> {
  SALVO_COMPONENT(UserData)

 public:
  GameState gameState = GameState::Login;
  std::string userId;    // the accounts service's id; the key under Users
  std::string username;  // the name typed at sign-up
  int32_t score = 0;     // the win count as stored under Users/<userId>/Score

  void Describe(Describer& d) override;
};

}  // namespace salvo
