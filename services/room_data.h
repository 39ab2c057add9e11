// `RoomData`: the current room of this run, the local player's role, the
// opponent, the ready flags, the result and the turn.
//
// The capitalised members are properties: `OtherUsername()` reads,
// `OtherUsername(value)` sets. Most setters have side effects on the screen
// open at that moment, decided by `UserData.gameState` and `playerId`:
//   - `OtherUsername`, `OtherScore`, `Turn`: the match screens' labels and
//     turn marks (through `MatchController`, services/match_screen.h);
//   - `PlayerAReady`, `PlayerBReady`: the ready screen's lines, only on a
//     change to true while on that screen;
//   - `Result`: on a change to a result value while on the host's match
//     screen, the end of the match (`DBManager.FinishGame`).
// The screens and listeners are looked up when the setter runs, never kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/engine.h"
#include "services/room.h"
#include "services/singleton.h"

namespace salvo {

class UserData;

class RoomData : public Singleton<RoomData> {
  SALVO_COMPONENT(RoomData)

 public:
  std::string roomId;    // key of the current room; "" after a session reset
  std::string playerId;  // "PlayerA" (host) or "PlayerB" (guest); "" after a reset
  UserData* user = nullptr;
  std::vector<Room> roomList;  // the open rooms of the last lobby listing

  const std::string& OtherUserId() const { return _otherUserId; }
  void OtherUserId(std::string value) { _otherUserId = std::move(value); }

  const std::string& OtherUsername() const { return _otherUsername; }
  void OtherUsername(std::string value);

  int32_t OtherScore() const { return _otherScore; }
  void OtherScore(int32_t value);

  const std::string& Turn() const { return _turn; }
  void Turn(std::string value);

  const std::string& Result() const { return _result; }
  void Result(std::string value);

  bool PlayerAReady() const { return _playerAReady; }
  void PlayerAReady(bool value);

  bool PlayerBReady() const { return _playerBReady; }
  void PlayerBReady(bool value);

  // The session reset of every close-session: ids and role cleared, the
  // opponent, turn and result set back through their setters, the room list
  // replaced, the ready flags false.
  void SessionReset();

  void Describe(Describer& d) override;
  void Start() override;

 private:
  // `user`, looked up if the component has not started yet.
  UserData* User();

  std::string _otherUserId;
  std::string _otherUsername;
  int32_t _otherScore = 0;
  std::string _turn = "PlayerA";
  std::string _result;
  bool _playerAReady = false;
  bool _playerBReady = false;
};

}  // namespace salvo
