/*
 * Carries one online match from Begin to its end, and then a possible rematch. Begin listens to
 * the room's turn record and arms the writes that count a lost connection as a loss; reports pass
 * through OnTurnCodeReport to the screen's callback. Every ending, local or from the opponent,
 * goes through End, which acts once per match, stops clock and listener, and tells the view and
 * board. CloseSession then removes the room's records, while the remembered opponent outlives it
 * so that AskRematch and OnOpponentRecord can still pair the same two players.
 */
#include "services/match_session.h"

#include <utility>

#include "services/db_layout.h"
#include "services/db_manager.h"
#include "services/match_screen.h"
#include "services/room_data.h"
#include "services/user_data.h"

namespace salvo {

namespace {
constexpr const char* kRematchListener = "rematch";
}  // namespace

std::optional<TurnCode> TurnCodeOf(int64_t raw) {
  // Codes 0 to 7 pass; -1 or 8 gives nullopt, and OnTurnCodeReport then ignores the report.
  if (raw < 0 || raw > 7) return std::nullopt;
  return static_cast<TurnCode>(raw);
}

std::string EndingLine(const MatchEnding& e) {
  const std::string other = e.opponent.empty() ? std::string("Opponent") : e.opponent;
  // `own` says whose act ended the match and picks the line for Left, Conceded and TimeUp. Water
  // and Fleet go by the outcome instead, so for those two `own` has no effect.
  switch (e.reason) {
    case EndReason::Left:
      return e.own ? "You left — you lose" : "Opponent left — you win";
    case EndReason::Conceded:
      return e.own ? "You conceded" : "Opponent conceded";
    case EndReason::TimeUp:
      return e.own ? "Time is up — you lose" : other + "'s time is up — you win";
    case EndReason::Water:
      return e.outcome == Outcome3::Won ? other + " opened water" : "You opened water";
    case EndReason::Fleet:
      return e.outcome == Outcome3::Won ? "You found the whole fleet"
                                        : other + " found the whole fleet";
    case EndReason::Draw:
      return "Salvo limit reached — a draw";
  }
  return "";
}

void MatchSession::Describe(Describer& d) {
  d.Field("active", active_);
  d.Field("ended", ended_);
  d.Field("host", host_);
  d.Field("roomId", roomId_);
  d.Field("presence", presence_);
  d.Method("CloseSession", [this] { CloseSession(); });
}

bool MatchSession::Services() {
  // Each service is looked up until found and then kept, so a call that fails early can succeed
  // later.
  if (!DB) DB = DBManager::Instance(engine());
  if (!room) room = RoomData::Instance(engine());
  if (!user) user = UserData::Instance(engine());
  return DB && room && user;
}

void MatchSession::Detach(const void* part) {
  // Parts are compared by address, so a part that has already been replaced by another clears
  // nothing when it detaches.
  if (board_ == part) board_ = nullptr;
  if (clock_ == part) clock_ = nullptr;
  if (view_ == part) {
    view_ = nullptr;
    // The match screen has gone: nothing of it listens any more.
    turnListener_.Reset();
    onCode_ = nullptr;
  }
}

void MatchSession::Begin(bool host, std::function<void(TurnCode)> onCode) {
  if (!Services()) return;
  // Without a room there is no online match: the state is still reset, but nothing listens, and
  // Forfeit finds `active_` false and ends nothing.
  active_ = !room->roomId.empty();
  ended_ = false;
  host_ = host;
  roomId_ = room->roomId;
  onCode_ = std::move(onCode);
  lastReason_.clear();
  lastCode_.reset();
  if (!active_) return;
  // A new match: the answer to the last one's rematch is over.
  rematchAsked_ = opponentLeft_ = false;
  Drop(kRematchListener);
  // RememberOpponent armed a "left" write at the end of the last match. It is cancelled before the
  // old answer is removed, or a later disconnect would write that answer back.
  if (DatabaseReference own = OwnRematch(); own.valid()) {
    own.CancelOnDisconnect();
    own.RemoveValue();
  }
  Database& database = engine().database();
  std::weak_ptr<int> alive = lifetime();
  database.CheckDependencies([this, alive, roomId = roomId_](DependencyStatus status) {
    // The check may complete late. By then the session may be gone, another room may have begun,
    // or the match may have ended, and arming presence would then leave a loss pending for a match
    // that is over.
    if (alive.expired() || roomId != roomId_ || ended_) return;
    if (status != DependencyStatus::Available) {
      engine().LogError(std::string("Hata ") + DependencyStatusName(status));
      return;
    }
    Database& db = engine().database();
    // The listener captures a bare `this`; Detach, End and CloseSession stop it by resetting
    // `turnListener_`.
    turnListener_ = db.Reference(db::UstPath(roomId_)).Listen([this](const ValueChange& c) {
      OnTurnCodeReport(c);
    });
    // Presence: gone past the grace time, the local player loses as if it
    // had left (the same write for the whole match; see the header).
    db.Reference(db::UstPath(roomId_))
        .OnDisconnectUpdate({{db::kAbMi, Raw(LossCode(host_))}, {db::kReason, db::kReasonLeft}});
    // And the records only this player may remove go with it (the opponent's
    // close-session removes the room's own).
    db.Reference(PresenceCleanupPath()).OnDisconnectRemove();
    // Set only once the disconnect writes are armed, as CancelPresence does nothing while it is
    // false.
    presence_ = true;
  });
}

void MatchSession::OnTurnCodeReport(const ValueChange& change) {
  if (change.error) return;
  // The record removed at the end of the match carries no code.
  if (!change.snapshot.HasChild(db::kAbMi)) return;
  const std::optional<int32_t> raw = change.snapshot.Child(db::kAbMi).AsInt32();
  if (!raw) return;
  const std::optional<TurnCode> code = TurnCodeOf(*raw);
  if (!code) return;
  // Stored before `onCode_` runs, because OnOpponentEnd reads it to tell why the opponent lost. A
  // report without a reason leaves it empty, so an older reason does not linger.
  lastReason_ = change.snapshot.Child(db::kReason).Text();
  lastCode_ = code;
  if (onCode_) onCode_(*code);
}

void MatchSession::WriteTurnCode(TurnCode code, const char* reason) {
  if (!Services() || room->roomId.empty()) return;
  if (!DB->usersReference.valid()) return;
  // Code and reason travel in one update, since OnTurnCodeReport reads both from the same
  // snapshot.
  Value::Map ust{{db::kAbMi, Raw(code)}};
  if (reason) ust.emplace(db::kReason, reason);
  DB->ortakDBReference.Child(room->roomId).UpdateChildren({{db::kUst, std::move(ust)}});
}

void MatchSession::End(const MatchEnding& ending, std::optional<TurnCode> code, bool close_session,
                       bool board_shown) {
  if (ended_) return;
  // Set before anything else, so that a call coming back here from the steps below returns at
  // once.
  ended_ = true;
  // Written while the room is still known: WriteTurnCode gives up on an empty room id, and
  // CloseSession resets the room. Water, Fleet and Draw carry no reason.
  if (code) {
    const char* reason = nullptr;
    if (ending.reason == EndReason::Left) reason = db::kReasonLeft;
    if (ending.reason == EndReason::Conceded) reason = db::kReasonConceded;
    if (ending.reason == EndReason::TimeUp) reason = db::kReasonTime;
    WriteTurnCode(*code, reason);
  }
  if (clock_) clock_->Halt();
  CancelPresence();
  turnListener_.Reset();
  // Must come before CloseSession, as the opponent's id is read from the room data.
  RememberOpponent();
  MatchEnding shown = ending;
  // The name comes from the caller, else the view, else the room; if all are empty, EndingLine
  // says "Opponent".
  if (shown.opponent.empty() && view_) shown.opponent = view_->OpponentName();
  if (shown.opponent.empty() && room) shown.opponent = room->OtherUsername();
  if (view_) view_->MatchEnded(shown);
  if (!board_shown && board_) board_->ShowEnding(shown);
  if (close_session) CloseSession();
}

void MatchSession::OnOpponentEnd(TurnCode code) {
  MatchEnding e;
  e.own = false;
  switch (code) {
    // Either loss code means a win here, so callers must pass only codes the opponent wrote. A
    // loss with the time reason becomes Won and TimeUp; one with an empty or unknown reason counts
    // as Water.
    case TurnCode::BLost:
    case TurnCode::ALost:
      e.outcome = Outcome3::Won;
      e.reason = lastReason_ == db::kReasonLeft       ? EndReason::Left
                 : lastReason_ == db::kReasonConceded ? EndReason::Conceded
                 : lastReason_ == db::kReasonTime     ? EndReason::TimeUp
                                                      : EndReason::Water;
      break;
    case TurnCode::BFoundFleet:
    case TurnCode::AFoundFleet:
      e.outcome = Outcome3::Lost;
      e.reason = EndReason::Fleet;
      break;
    case TurnCode::Draw:
      e.outcome = Outcome3::Drew;
      e.reason = EndReason::Draw;
      break;
    default:
      return;
  }
  // A host that wins by concession keeps its session for the concession's
  // own finish (the result printed and the win counted six seconds later).
  const bool keep = host_ && e.reason == EndReason::Conceded;
  // No code is passed, as the opponent's is already in the record.
  End(e, std::nullopt, !keep, /*board_shown=*/false);
}

void MatchSession::Forfeit(EndReason reason, bool close_session) {
  if (ended_) MarkLeft();  // leaving the result panel: no rematch
  if (!active_ || ended_) return;
  MatchEnding e;
  e.outcome = Outcome3::Lost;
  e.reason = reason;
  e.own = true;
  End(e, LossCode(host_), close_session, /*board_shown=*/false);
}

std::string MatchSession::PresenceCleanupPath() const {
  // Begin and CancelPresence must get the same path, so the side, room id and user id may not
  // change between them.
  return host_ ? db::InviteGroupPath(roomId_) : db::AcceptedInvitePath(user ? user->userId : "");
}

void MatchSession::CancelPresence() {
  // End and CloseSession both come here; the flag makes the second call harmless. The session's
  // own `roomId_` is used, not the one in the room data.
  if (!presence_ || roomId_.empty()) return;
  presence_ = false;
  Database& db = engine().database();
  db.Reference(db::UstPath(roomId_)).CancelOnDisconnect();
  db.Reference(PresenceCleanupPath()).CancelOnDisconnect();
}

void MatchSession::Hold(const std::string& name, ListenerHandle handle) {
  held_[name] = std::move(handle);
}

void MatchSession::Drop(const std::string& name) {
  auto it = held_.find(name);
  if (it != held_.end()) held_.erase(it);
}

bool MatchSession::Holds(const std::string& name) const {
  auto it = held_.find(name);
  // A handle that is kept but no longer active counts as not held.
  return it != held_.end() && it->second.active();
}

DatabaseReference MatchSession::OwnRematch() {
  if (!Services() || user->userId.empty() || !DB->usersReference.valid()) return {};
  return DB->usersReference.Child(user->userId).Child(db::kRematch);
}

void MatchSession::RememberOpponent() {
  if (!Services() || room->OtherUserId().empty()) return;
  // Copied out of the room data, which CloseSession resets, so that a rematch can still be asked
  // for afterwards.
  lastOpponentId_ = room->OtherUserId();
  lastOpponentName_ = view_ ? view_->OpponentName() : room->OtherUsername();
  if (lastOpponentName_.empty()) lastOpponentName_ = room->OtherUsername();
  lastHost_ = host_;
  rematchAsked_ = opponentLeft_ = false;
  // Gone past the grace time, this player has left as far as a rematch goes.
  if (DatabaseReference own = OwnRematch(); own.valid())
    own.OnDisconnectUpdate(
        {{db::kRematchWith, lastOpponentId_}, {db::kRematchState, db::kRematchLeft}});
}

void MatchSession::MarkLeft() {
  if (lastOpponentId_.empty()) return;
  Drop(kRematchListener);
  if (DatabaseReference own = OwnRematch(); own.valid()) {
    own.CancelOnDisconnect();
    own.UpdateChildren(
        {{db::kRematchWith, lastOpponentId_}, {db::kRematchState, db::kRematchLeft}});
  }
  // With the id empty, a repeated call does nothing and AskRematch leads to the lobby.
  lastOpponentId_.clear();
}

void MatchSession::AskRematch() {
  if (!Services()) return;
  if (lastOpponentId_.empty() || opponentLeft_ || !DB->usersReference.valid()) {
    MarkLeft();
    engine().LoadScreen("Lobby");
    return;
  }
  if (rematchAsked_) return;
  rematchAsked_ = true;
  OwnRematch().UpdateChildren(
      {{db::kRematchWith, lastOpponentId_}, {db::kRematchState, db::kRematchAsked}});
  // The guest of the last match waits for the host's acceptance.
  if (!lastHost_) DB->OpenListenAcceptedInvites();
  if (view_) view_->ShowRematch("Waiting for " + lastOpponentName_ + "…");
  // Listens to the opponent's whole record, not just its rematch answer, because a missing user
  // name is how OnOpponentRecord notices a deleted account.
  Hold(kRematchListener,
       DB->usersReference.Child(lastOpponentId_).Listen([this](const ValueChange& c) {
         OnOpponentRecord(c);
       }));
}

void MatchSession::OnOpponentRecord(const ValueChange& change) {
  if (change.error || lastOpponentId_.empty()) return;
  const DataSnapshot& s = change.snapshot;
  const DataSnapshot answer = s.Child(db::kRematch);
  const bool mine = answer.Child(db::kRematchWith).Text() == user->userId;
  const std::string state = answer.Child(db::kRematchState).Text();
  // A record gone (the account deleted by a quit) or an answer of "left".
  if (!s.HasChild(db::kUsername) || (mine && state == db::kRematchLeft)) {
    opponentLeft_ = true;
    Drop(kRematchListener);
    if (view_) view_->ShowRematch(lastOpponentName_ + " has left — LOBBY");
    return;
  }
  // An answer naming another player, or one that is not "asked", is ignored and the listener keeps
  // waiting.
  if (!mine || state != db::kRematchAsked) return;
  // Both have asked: the same host makes the new room and takes the same guest.
  Drop(kRematchListener);
  // Kept for AcceptInvite below; the member is cleared at once so that a further report or
  // MarkLeft finds no opponent and does nothing.
  const std::string opponent = lastOpponentId_;
  lastOpponentId_.clear();
  if (DatabaseReference own = OwnRematch(); own.valid()) own.CancelOnDisconnect();
  if (!lastHost_) return;                     // the acceptance brings the guest to the ready screen
  // CloseSession removes whichever room the room data holds, so it must run before CreateRoom.
  if (!room->roomId.empty()) CloseSession();  // a winner's session still open
  DB->CreateRoom();
  DB->AcceptInvite(opponent);
}

void MatchSession::CloseSession() {
  if (!Services()) return;
  CancelPresence();
  turnListener_.Reset();
  // Drops every named listener, a waiting rematch one included.
  held_.clear();
  if (!room->roomId.empty()) {
    DB->RemoveRoom();
    if (room->playerId == db::kRolePlayerA) {
      DB->RemoveAllInvites();
    } else if (room->playerId == db::kRolePlayerB) {
      DB->RemoveAllAcceptedInvites();
    }
  }
  active_ = false;
  // Last, because the removals above depend on the room id and the player's role.
  room->SessionReset();
}

}  // namespace salvo
