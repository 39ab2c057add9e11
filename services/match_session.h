// `MatchSession`: the one owner of an online match (single instance, kept
// across screens). It holds what the match is made of and what ends it:
//
//   - the match's room and the local player's role, taken when a match screen
//     begins (`Begin`);
//   - the listeners of the room: the turn code OrtakDB/<roomId>/Ust and the
//     room record (a concession's "Result"), each a ListenerHandle dropped
//     when the match ends or its screen goes;
//   - the presence of the local player: an on-disconnect write of its own
//     loss code, registered when the match begins and cancelled when it ends;
//   - the turn code (`TurnCode`), written through `WriteTurnCode` only while
//     the match is on;
//   - the match's end (`End`): once per match, whatever ends it (water, a
//     found fleet, a draw, a concession, a quit, LOBBY, the clock running
//     out, the opponent gone); it stops the clock, tells the screen and the
//     board, and closes the session;
//   - the close-session (`CloseSession`), the only one of the game: the room's
//     listeners dropped, the room's records removed, the invitations of the
//     role removed, the session records reset.
//
// The match screen's parts register themselves with the session when they
// start and leave it when they go: the board (`MatchBoard`), the turn clock
// (`MatchClock`) and the turn controller (`MatchController`,
// services/match_screen.h). They reach each other only through it.
//
// The end code carries why the match ended under Ust/Reason (db_layout.h),
// written in the same update as the code, so the opponent's phone can say
// it: "left" (quit, LOBBY, or gone past the grace time), "conceded", "time".
//
// Presence: the on-disconnect write is {abMi: own loss code, Reason: "left"}
// at OrtakDB/<roomId>/Ust, then the removal of the records only this player
// may remove (the host's Invites/<roomId>, the guest's own AcceptedInvites
// entry), so the survivor's close-session leaves nothing of the room. It is the same for the whole
// match, so the database's re-registration after a reconnect registers the same write; it is
// cancelled by every end of the match. A late one cannot turn a finished match around: every end
// closes the session of at least one side, which removes the room record, and the access rules then
// refuse writes to the room's shared record (performed on-disconnect writes are judged again); an
// end code already in place is never answered by a phone whose match has ended (its session is
// closed and its listener gone).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/database.h"
#include "platform/engine.h"
#include "services/singleton.h"

namespace salvo {

class DBManager;
class MatchController;
class RoomData;
class UserData;

// The turn code under OrtakDB/<roomId>/Ust/abMi.
enum class TurnCode : int32_t {
  ATurn = 0,            // player A's turn
  BTurn = 1,            // player B's turn
  LayoutPublished = 2,  // the host's layout is there; A starts
  BLost = 3,            // B opened water, quit, left, conceded or ran out of time
  ALost = 4,            // the same for A
  BFoundFleet = 5,      // B opened every piece cell
  AFoundFleet = 6,      // A opened every piece cell
  Draw = 7,             // A's salvo limit
};

// The code of a stored value; nullopt for anything outside 0 to 7.
std::optional<TurnCode> TurnCodeOf(int64_t raw);
inline int32_t Raw(TurnCode c) { return static_cast<int32_t>(c); }
// The loss code of a side (the code that hands the opponent the win).
inline TurnCode LossCode(bool host) { return host ? TurnCode::ALost : TurnCode::BLost; }
inline TurnCode FleetFoundCode(bool host) {
  return host ? TurnCode::AFoundFleet : TurnCode::BFoundFleet;
}

// Why a match ended, as far as the texts need it.
enum class EndReason {
  Water,     // someone opened water
  Fleet,     // someone opened every piece cell
  Draw,      // the salvo limit
  Conceded,  // someone pressed CONCEDE
  Left,      // someone quit, went to the lobby, or was gone past the grace time
  TimeUp,    // someone's turn clock ran out
};

// The outcome from the local player's side.
enum class Outcome3 { Won, Lost, Drew };

struct MatchEnding {
  Outcome3 outcome = Outcome3::Drew;
  EndReason reason = EndReason::Water;
  bool own = false;      // the local player's own action ended it
  std::string opponent;  // the opponent's name, for the texts
};

// The plain line that says why a match ended, from the local side; "" where
// the board's result text says it all.
std::string EndingLine(const MatchEnding& e);

// What the session asks of the screen's board (online_board/).
class MatchBoard {
 public:
  virtual ~MatchBoard() = default;
  // A turn starts: firing mode, and the mode indicator shows it.
  virtual void ForceFiringMode() = 0;
  // The guest's board: the layout is published, read it (once).
  virtual void LayoutPublished() {}
  virtual bool WaitsForLayout() const { return false; }
  // The match has ended other than by the board's own taps: the board shows
  // the outcome (its end method: fleet revealed, result text, sound).
  virtual void ShowEnding(const MatchEnding& ending) = 0;
};

// What the session asks of the screen's turn clock (screens/).
class MatchClock {
 public:
  virtual ~MatchClock() = default;
  virtual bool Running() const = 0;
  virtual void SwitchOn() = 0;  // a fresh count
  virtual void SwitchOff() = 0;
  virtual void Toggle() = 0;  // by the picture it shows
  virtual void Halt() = 0;    // off for good: the match has ended
};

class MatchSession : public Singleton<MatchSession> {
  SALVO_COMPONENT(MatchSession)

 public:
  void Describe(Describer& d) override;

  // ---- The match screen's parts ----
  void Attach(MatchBoard* board) { board_ = board; }
  void Attach(MatchClock* clock) { clock_ = clock; }
  void Attach(MatchController* view) { view_ = view; }
  void Detach(const void* part);
  MatchBoard* board() const { return board_; }
  MatchClock* clock() const { return clock_; }
  MatchController* view() const { return view_; }

  // ---- The match ----
  // The match screen has started: the session's room is the match's; the
  // turn code and room listeners start, presence is registered. `onCode`
  // receives every turn code (the controller acts on it).
  void Begin(bool host, std::function<void(TurnCode)> onCode);
  bool active() const { return active_; }
  bool ended() const { return ended_; }
  bool host() const { return host_; }
  const std::string& roomId() const { return roomId_; }
  // The last turn code received (nullopt before the first).
  std::optional<TurnCode> lastCode() const { return lastCode_; }
  // Whether the local player may touch tiles: the match has not ended and its
  // clock runs.
  bool MayPlay() const { return !ended_ && clock_ && clock_->Running(); }
  // The turn code, with a reason when it ends the match; nothing once the
  // session names no room.
  void WriteTurnCode(TurnCode code, const char* reason = nullptr);
  // Ends the match once (later calls do nothing): `code` written first when
  // the local player's action ended it, the clock halted, presence
  // cancelled, the turn listener dropped, the board told unless
  // `board_shown`, the screen told, and the session closed when
  // `close_session` (a winning host keeps it until it leaves; a host that
  // wins by concession keeps it for the concession's own finish).
  void End(const MatchEnding& ending, std::optional<TurnCode> code, bool close_session,
           bool board_shown);
  // The opponent's end code, as the controller acts on it: the ending of the
  // local side by the code and the reason that came with it.
  void OnOpponentEnd(TurnCode code);

  // The local player leaves a match that is on (LOBBY, quit, concession,
  // time out): its loss code with the reason, its own board shows the loss.
  // Nothing once the match has ended (the outcome stands).
  void Forfeit(EndReason reason, bool close_session = true);

  // ---- Listeners of the session (the room's, the invitations') ----
  // Holds `handle` under `name`, ending the one held there before.
  void Hold(const std::string& name, ListenerHandle handle);
  void Drop(const std::string& name);
  bool Holds(const std::string& name) const;

  // ---- A rematch (NEW on the result panel) ----
  // Asks the last match's opponent for a rematch (Users/<me>/Rematch). When
  // both have asked, the last match's host makes a new room and accepts the
  // same guest, and both go to the ready screen. If the opponent has left
  // (gone to the lobby, quit, or vanished past the grace time), the button
  // says so and the next press leads to the lobby; with no last match it
  // leads there at once.
  void AskRematch();
  bool opponentLeft() const { return opponentLeft_; }

  // ---- The session ----
  // The close-session: listeners dropped, presence cancelled, the room's
  // records and the role's invitations removed, the session records reset.
  // With no room (already closed) only the reset runs.
  void CloseSession();

  // The listeners of this match (tests look at them).
  bool listening() const { return turnListener_.active(); }

 private:
  bool Services();
  void OnTurnCodeReport(const ValueChange& change);
  void StopListening();
  void CancelPresence();
  // The host's invitations, the guest's own accepted invitation.
  std::string PresenceCleanupPath() const;

  MatchBoard* board_ = nullptr;
  MatchClock* clock_ = nullptr;
  MatchController* view_ = nullptr;
  DBManager* DB = nullptr;
  RoomData* room = nullptr;
  UserData* user = nullptr;

  bool active_ = false;
  bool ended_ = false;
  bool host_ = false;
  std::string roomId_;
  std::function<void(TurnCode)> onCode_;
  std::string lastReason_;  // Ust/Reason of the last report
  std::optional<TurnCode> lastCode_;
  ListenerHandle turnListener_;
  std::map<std::string, ListenerHandle> held_;
  bool presence_ = false;

  // The last match, kept past its close-session for a rematch.
  std::string lastOpponentId_, lastOpponentName_;
  bool lastHost_ = false;
  bool rematchAsked_ = false, opponentLeft_ = false;
  void RememberOpponent();
  void MarkLeft();
  void OnOpponentRecord(const ValueChange& change);
  DatabaseReference OwnRematch();
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  std::weak_ptr<int> lifetime() const { return life_; }
};

}  // namespace salvo
