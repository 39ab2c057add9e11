/*
 * Keeps one socket session with salvo-server for the signed-in account and carries reads, writes,
 * listeners and on-disconnect writes over it as JSON frames; accounts and health checks go over
 * HTTP. A request waits as an Op in `ops_` until its answer, its time limit or a refusal ends it,
 * while `listeners_` and `held_` hold lasting registrations that OnReady sends afresh on a new
 * connection. Socket callbacks and Tick move the state through Closed, Connecting, Authenticating
 * and Ready, and operations are sent only in Ready. Completions and handlers go through Post to
 * the dispatcher, not straight out of the call that caused them. Tick has to be called regularly:
 * reconnects, time limits and readiness retries depend on it.
 */
#include "backends/dbclient/client_core.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdio>

#include "tree/path.h"
#include "tree/value_json.h"

namespace salvo::dbclient {

namespace json = boost::json;

// The fields of one answer frame that the core uses.
struct ClientCore::AnswerData {
  bool ok = false;
  DatabaseError error;
  // Points into the JSON parsed in OnSocketMessage and is valid only while Answer runs; a posted
  // closure must copy what it needs.
  const json::object* frame = nullptr;
};

namespace {

// The server closes a connection on a larger frame; such a request would be
// sent again after every reconnect, so it is refused here.
constexpr std::size_t kMaxFrame = 262144;
// Sent with the sign-in frame. A server that answers "unsupported_protocol" to it ends the
// automatic reconnects, see OnAuthRefused.
constexpr int kProtocol = 2;

// No value means the path is usable. Callers ask before anything is sent, so a bad path costs no
// traffic.
std::optional<DatabaseError> PathError(const std::string& path) {
  auto parsed = tree::ParsePath(path);
  if (parsed.ok()) return std::nullopt;
  return DatabaseError{"invalid_path", parsed.error};
}

// Code and message are taken independently: an answer of just {"ok": false} to a request gives the
// fallback code with the stock message, and an error with only a code keeps the stock message.
DatabaseError ErrorOf(const json::object& o, const char* fallback_code) {
  DatabaseError e{fallback_code, "the server's answer has no error"};
  if (auto* err = o.if_contains("error"); err && err->is_object()) {
    auto& eo = err->get_object();
    if (auto* c = eo.if_contains("code"); c && c->is_string()) e.code = std::string(c->get_string());
    if (auto* m = eo.if_contains("message"); m && m->is_string())
      e.message = std::string(m->get_string());
  }
  return e;
}

// A missing field and one of another type both give an empty string, which the callers treat as
// absent.
std::string StringField(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

DataSnapshot SnapshotOf(const std::string& path, Value v) {
  return DataSnapshot(std::string(tree::LastKey(path)), std::make_shared<const Value>(std::move(v)));
}

// Sixteen random bytes become 32 hex digits, high half first: 0xa7 gives "a7". The prefix keeps
// the write ids of separate clients apart, since each of them counts its writes on its own.
std::string RandomPrefix() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    const unsigned b = rd() & 0xff;
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// Opens no socket: Connect needs an account, and that comes from SignedIn or RestoreKeptUser.
ClientCore::ClientCore(Transport& transport, Dispatcher& dispatcher, std::function<double()> clock,
                       Options options, TokenStorage* storage)
    : transport_(transport),
      dispatcher_(dispatcher),
      clock_(std::move(clock)),
      options_(std::move(options)),
      storage_(storage),
      wid_prefix_(RandomPrefix()) {
  backoff_ = options_.reconnect_min;
}

ClientCore::~ClientCore() {
  // Ended first, so that HTTP answers still on their way see a dead guard and do not touch this
  // object. Operations still waiting are dropped without a completion.
  life_.End();
  for (auto& l : listeners_) l->active = false;
  if (socket_ >= 0) transport_.Close(socket_);
}

void ClientCore::Log(LogLevel level, const std::string& text) {
  if (options_.log) {
    options_.log(level, text);
  } else {
    std::fprintf(stderr, "salvo client: %s\n", text.c_str());
  }
}

// Ends the callbacks but does not close the socket; that is left to the destructor. Listeners are
// switched off as well because events already posted hold them by shared pointer and look at
// `active` when they run.
void ClientCore::Stop() {
  life_.End();
  for (auto& l : listeners_) l->active = false;
  options_.log = nullptr;  // the game's log: later trouble goes to standard error
}

void ClientCore::Post(std::function<void()> fn) {
  if (life_.ended()) return;  // stopped: the dispatcher may be gone
  dispatcher_.Post(life_.guard().Bind(std::move(fn)));
}

void ClientCore::PostUser(std::optional<AuthUser> user, std::function<void()> then) {
  // At once: an ending page runs no more frames, yet shows who is signed in.
  {
    std::lock_guard lock(told_->mu);
    told_->user = std::move(user);
  }
  // Posted after the lock is released and after the user is stored, so `then` can call CurrentUser
  // and sees the new value.
  if (then) Post(std::move(then));
}

// The id is written into the frame once, so a write sent again after a reconnect carries the same
// id as at its first try.
std::string ClientCore::NextWriteId() { return wid_prefix_ + "-" + std::to_string(next_wid_++); }

// ---- Connection ----

void ClientCore::Connect() {
  // Does nothing unless the state is Closed, so a caller that wants a fresh connection calls
  // Disconnect first.
  if (!account_ || state_ != State::Closed) return;
  reconnect_at_ = -1;
  state_ = State::Connecting;
  socket_ = transport_.OpenSocket();
  if (socket_ < 0) {
    state_ = State::Closed;
    // A restore gets a single try. The account is dropped from memory only; the stored record
    // stays for a later RestoreKeptUser.
    if (restoring_) {
      account_.reset();
      FinishRestore({status_code::kUnavailable, "salvo-server cannot be reached"});
      return;
    }
    ScheduleReconnect();
  }
}

// Puts the connection state back to the start and leaves account_ and backoff_ to the caller. With
// `reconnect` false nothing is scheduled, so the client stays offline until something calls
// Connect.
void ClientCore::Disconnect(bool reconnect) {
  if (socket_ >= 0) transport_.Close(socket_);
  socket_ = -1;
  state_ = State::Closed;
  auth_id_ = -1;
  // Unanswered requests go again on the next connection, first and in order;
  // listener registrations are made afresh from the table instead.
  for (auto it = ops_.begin(); it != ops_.end();) {
    // An uncounted on-disconnect operation was made by SendHeld and will be made again. A counted
    // one is the caller's original request and may still carry its completion, so it stays.
    if (it->kind == Kind::Listen || it->kind == Kind::Unlisten ||
        (it->kind == Kind::OnDisconnect && !it->counted)) {
      it = ops_.erase(it);  // registrations made afresh from their tables
    } else {
      // The issue time is not renewed. With a limit of 30 s, a request issued 40 s ago that loses
      // its connection here fails at the next Tick unless it is sent again before.
      it->sent = false;
      ++it;
    }
  }
  // Server ids belong to one connection. At -1 no event matches the listener, and Unlisten has
  // nothing to send.
  for (auto& l : listeners_) l->server_id = -1;
  if (reconnect) ScheduleReconnect();
}

void ClientCore::ScheduleReconnect() {
  if (!account_) return;
  // The wait is random between half and all of the current backoff, which then doubles up to the
  // maximum. From 1 s with a maximum of 30 s the waits lie in 0.5 to 1, 1 to 2, 2 to 4 and finally
  // 15 to 30 s; OnReady starts over at the minimum.
  std::uniform_real_distribution<double> d(backoff_ / 2, backoff_);
  reconnect_at_ = clock_() + d(jitter_);
  backoff_ = std::min(backoff_ * 2, options_.reconnect_max);
}

void ClientCore::OnSocketOpen(int socket) {
  // An event of a socket that has been replaced meanwhile does not match and is ignored.
  if (socket != socket_ || state_ != State::Connecting || !account_) return;
  state_ = State::Authenticating;
  // Taken from the same counter as the operations' ids, so the sign-in answer cannot be confused
  // with another one. Until it arrives the queue is held back.
  auth_id_ = next_id_++;
  json::object o{{"op", "auth"}, {"id", auth_id_}, {"token", account_->token}, {"protocol", kProtocol}};
  transport_.Send(socket_, json::serialize(o));
}

void ClientCore::OnSocketClosed(int socket, int code) {
  // Disconnect forgets the socket it closes, so the late close event of a connection ended on
  // purpose does not start a reconnect.
  if (socket != socket_) return;
  socket_ = -1;  // already closed: nothing to close
  if (code != 1000)
    Log(LogLevel::Warning, "salvo-server connection closed (code " + std::to_string(code) + ")");
  if (restoring_ && state_ != State::Ready) {
    // The server could not be asked: the kept token stays for another try.
    account_.reset();
    Disconnect(false);
    FinishRestore({status_code::kUnavailable, "salvo-server cannot be reached"});
    return;
  }
  Disconnect(true);
}

// The order matters. Waiting registrations are folded into held_ before SendHeld goes through that
// table, and what SendHeld and SendListen queue is already marked as sent, so FlushQueue
// afterwards sends just the waiting requests.
void ClientCore::OnReady() {
  state_ = State::Ready;
  backoff_ = options_.reconnect_min;
  // The held registrations are the truth about on-disconnect writes: waiting
  // registrations go as part of them, waiting cancellations are already in.
  for (auto it = ops_.begin(); it != ops_.end();) {
    if (it->kind == Kind::OnDisconnect) {
      auto h = std::find_if(held_.begin(), held_.end(), [&](const Held& x) { return x.serial == it->held; });
      if (h != held_.end()) {
        // The completion moves to the table entry; HeldAnswered calls it when the fresh
        // registration is answered.
        if (it->write_done) h->waiting.push_back(std::move(it->write_done));
      } else if (it->write_done) {
        // The entry has left the table in the meantime, for example by CancelOnDisconnect. There
        // is nothing left to register, so the request counts as done.
        Post([done = std::move(it->write_done)] { done(Outcome::Completed, {}); });
      }
      // The operation leaves the queue without FinishWrite, so its share of the count is taken
      // back here; otherwise an account deletion would keep waiting for it.
      if (it->counted) --pending_writes_;
      it = ops_.erase(it);
    } else if (it->kind == Kind::Cancel) {
      // CancelOnDisconnect removed the entries from held_ when it was called, so the replay below
      // leaves them out and no frame is needed.
      Op op = std::move(*it);
      it = ops_.erase(it);
      FinishWrite(op, Outcome::Completed, {}, true);
    } else {
      ++it;
    }
  }
  for (auto& h : held_) SendHeld(h);
  for (auto& l : listeners_)
    if (l->active) {
      // Listening anew can bring the value already told. If the last one was 5, a first 5 is
      // swallowed and a 6 is passed on; a listener that has had no value yet skips nothing.
      l->skip_if_unchanged = l->last.has_value();
      SendListen(l);
    }
  FlushQueue();
  if (restoring_) FinishRestore(Status::Ok());
  MaybeSendDelete();
}

// The frame is kept after sending, because Disconnect may put the operation back in line to be
// sent unchanged.
void ClientCore::SendNow(Op& op) {
  op.sent = true;
  transport_.Send(socket_, op.frame);
}

// Bypasses Issue: the registration is neither held to the queue limit nor counted as a pending
// write, and after a disconnect it is rebuilt from listeners_. Call it only in Ready, since it
// sends at once.
void ClientCore::SendListen(const std::shared_ptr<Listener>& l) {
  Op op;
  op.kind = Kind::Listen;
  op.path = l->path;
  op.listener = l;
  op.id = next_id_++;
  op.issued = clock_();
  json::object o{{"op", "listen"}, {"id", op.id}, {"path", l->path}};
  op.frame = json::serialize(o);
  SendNow(op);
  ops_.push_back(std::move(op));
}

// Makes an uncounted operation without a completion of its own; the callers' completions are in
// h.waiting, found again by the serial. Each replay gets a new write id.
void ClientCore::SendHeld(Held& h) {
  Op op;
  op.kind = Kind::OnDisconnect;
  op.path = h.path;
  op.held = h.serial;
  op.id = next_id_++;
  op.issued = clock_();
  json::object o{{"op", "ondisconnect"}, {"id", op.id}, {"path", h.path}, {"wid", NextWriteId()}};
  if (h.remove) {
    o["remove"] = true;
  } else {
    o["value"] = tree::ToJson(Value(h.values));
  }
  op.frame = json::serialize(o);
  SendNow(op);
  ops_.push_back(std::move(op));
}

void ClientCore::FlushQueue() {
  if (state_ != State::Ready) return;
  for (auto& op : ops_)
    if (!op.sent) SendNow(op);
}

void ClientCore::Tick() {
  const double now = clock_();
  if (state_ == State::Closed && account_ && reconnect_at_ >= 0 && now >= reconnect_at_) Connect();
  // Bounds of operations that wait for a connection.
  for (auto it = ops_.begin(); it != ops_.end();) {
    const double limit = it->is_write() ? options_.offline_write_limit : options_.read_wait_limit;
    // Only unsent operations run out of time. A sent one waits for its answer, or for a disconnect
    // that makes it unsent again.
    if (!it->sent && now - it->issued > limit) {
      Op op = std::move(*it);
      it = ops_.erase(it);
      FailOp(op, {"disconnected", "salvo-server could not be reached in time"});
    } else {
      ++it;
    }
  }
  // Asked every frame because the wait for pending writes can end by time alone, with no answer to
  // trigger it.
  MaybeSendDelete();
  // Readiness checks waiting for their next try.
  auto checks = std::move(checks_);
  checks_.clear();
  for (auto& c : checks) {
    if (now >= c.retry_at) {
      Check(c.done, c.started);
    } else {
      checks_.push_back(std::move(c));
    }
  }
}

// ---- Answers and events ----

void ClientCore::OnSocketMessage(int socket, const std::string& text) {
  if (socket != socket_) return;
  // Numbers are read exactly (a double the server sends arrives bit for bit);
  // the frame's own nesting adds a few levels above the tree's.
  tree::JsonFromText parsed_frame = tree::ParseJson(text, tree::kMaxDepth + 8);
  if (!parsed_frame.ok() || !parsed_frame.json.is_object()) {
    Log(LogLevel::Warning, "salvo-server sent a frame that is no JSON object");
    return;
  }
  auto& o = parsed_frame.json.get_object();
  // The answer to a listen request carries `listen` as well, together with `id`; a frame without
  // `id` is therefore an event.
  if (auto* lid = o.if_contains("listen"); lid && lid->is_int64() && !o.contains("id")) {
    // A listener's event.
    const int64_t id = lid->get_int64();
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](auto& l) { return l->server_id == id; });
    if (it == listeners_.end()) return;  // ended meanwhile
    // A copy of the shared pointer: it keeps the listener alive after the erase below and in the
    // posted closures.
    auto l = *it;
    if (!l->active) return;
    ValueChange change;
    if (o.contains("error")) {
      change.error = ErrorOf(o, "permission_denied");
      listeners_.erase(it);
      // Ends it; the error itself is still told.
      Post([l, change = std::move(change)] {
        // The exchange lets the error through once, and not at all if Unlisten came between this
        // frame and the run of the closure.
        const bool live = l->active.exchange(false);
        if (live && l->handler) l->handler(change);
      });
      return;
    }
    auto* jv = o.if_contains("value");
    // A missing value is read as JSON null.
    auto parsed = tree::FromJson(jv ? *jv : json::value());
    if (!parsed.ok()) {
      Log(LogLevel::Warning, "salvo-server sent a value that is not usable: " + parsed.status.message);
      return;
    }
    const bool repeat = l->skip_if_unchanged && l->last && *l->last == parsed.value;
    // Cleared by the first usable value after a reconnect, so that equal values later on the same
    // connection are passed on.
    l->skip_if_unchanged = false;
    if (repeat) return;
    // Copied here, because the next line moves the value into the snapshot.
    l->last = parsed.value;
    change.snapshot = SnapshotOf(l->path, std::move(parsed.value));
    Post([l, change = std::move(change)] {
      // Checked again when the closure runs: Unlisten may have been called since it was posted.
      if (l->active && l->handler) l->handler(change);
    });
    return;
  }
  // Without an id the frame cannot be matched to an operation, so an error in it is just logged.
  auto* idv = o.if_contains("id");
  if (!idv || !idv->is_int64()) {
    if (o.contains("error"))
      Log(LogLevel::Warning, "salvo-server refused a request: " + ErrorOf(o, "internal").message);
    return;
  }
  const int64_t id = idv->get_int64();
  AnswerData a;
  a.frame = &o;
  auto* okv = o.if_contains("ok");
  // Success takes a boolean true; a missing `ok` or one of another type counts as a refusal.
  a.ok = okv && okv->is_bool() && okv->get_bool();
  if (!a.ok) a.error = ErrorOf(o, "internal");
  // The sign-in has no entry in ops_, so its answer is picked out before Answer searches there.
  if (id == auth_id_ && state_ == State::Authenticating) {
    if (a.ok) {
      OnReady();
    } else {
      OnAuthRefused(a.error);
    }
    return;
  }
  Answer(id, a);
}

// "invalid_token" ends the account and its stored record. The other refusals leave the record: a
// restore gives up, an unsupported protocol stops the reconnects, and anything else tries again
// with the growing backoff.
void ClientCore::OnAuthRefused(const DatabaseError& e) {
  Log(LogLevel::Error, "salvo-server refused the sign-in token: " + e.message);
  if (e.code == "invalid_token") {
    // The account is gone or its token expired: stay offline, forget it.
    ForgetToken();
    // Must follow ForgetToken, which compares the stored record with account_ and does nothing
    // without it.
    account_.reset();
    held_.clear();
    // Also marks the remaining operations as unsent; Tick passes over sent ones, so the back-dated
    // issue times below would not take effect without it.
    Disconnect(false);
    for (auto& op : ops_) op.issued = -1e18;  // fail every waiting operation at the next tick
    if (restoring_) {
      FinishRestore({status_code::kInvalidToken, "session expired"});
    } else {
      PostUser(std::nullopt, {});
    }
    return;
  }
  if (restoring_) {
    account_.reset();
    Disconnect(false);
    FinishRestore({e.code, "salvo-server refused the kept account: " + e.message});
    return;
  }
  if (e.code == "unsupported_protocol") {
    // A server too old for this client: asking again changes nothing. The
    // account stays; a new sign-in tries again.
    Disconnect(false);
    for (auto& op : ops_) op.issued = -1e18;
    return;
  }
  Disconnect(true);
}

void ClientCore::Answer(int64_t id, const AnswerData& a) {
  // An answer with no matching operation is ignored, such as the reply to an unlisten frame, which
  // is sent without an Op. The operation is taken out before it is finished, so a second answer
  // finds nothing.
  auto it = std::find_if(ops_.begin(), ops_.end(), [&](const Op& op) { return op.id == id && op.sent; });
  if (it == ops_.end()) return;
  Op op = std::move(*it);
  ops_.erase(it);
  switch (op.kind) {
    case Kind::Update:
    case Kind::Remove:
    case Kind::Cancel:
      FinishWrite(op, a.ok ? Outcome::Completed : Outcome::Faulted, a.ok ? DatabaseError{} : a.error, a.ok);
      break;
    case Kind::UpdateIf: {
      // A condition that did not hold is no error: ok true with applied false is reported as
      // Completed with `applied` false. Without the field, `applied` follows ok.
      bool applied = a.ok;
      if (auto* ap = a.frame->if_contains("applied"); a.ok && ap && ap->is_bool()) applied = ap->get_bool();
      FinishWrite(op, a.ok ? Outcome::Completed : Outcome::Faulted, a.ok ? DatabaseError{} : a.error,
                  applied);
      break;
    }
    case Kind::OnDisconnect:
      // Serves both origins of the operation: after SendHeld the completions wait in the table
      // entry, while a request sent straight from Issue has its own in write_done, called by
      // FinishWrite.
      HeldAnswered(op.held, a.ok, a.error);
      FinishWrite(op, a.ok ? Outcome::Completed : Outcome::Faulted, a.ok ? DatabaseError{} : a.error, a.ok);
      break;
    case Kind::Get: {
      ReadResult r;
      if (a.ok) {
        auto* jv = a.frame->if_contains("value");
        auto parsed = tree::FromJson(jv ? *jv : json::value());
        if (parsed.ok()) {
          r.outcome = Outcome::Completed;
          // Applied here although the request carried the filter too, so the result does not rest
          // on the server having applied it.
          if (op.filter) parsed.value = FilterChildren(parsed.value, *op.filter);
          r.snapshot = SnapshotOf(op.path, std::move(parsed.value));
        } else {
          r.outcome = Outcome::Faulted;
          r.error = parsed.status;
        }
      } else {
        r.outcome = Outcome::Faulted;
        r.error = a.error;
      }
      if (op.read_done) Post([done = std::move(op.read_done), r] { done(r); });
      break;
    }
    case Kind::Listen: {
      auto& l = op.listener;
      if (!a.ok) {
        if (l->active) {
          listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
          ValueChange change;
          change.error = a.error;
          Post([l, change] {
            const bool live = l->active.exchange(false);
            if (live && l->handler) l->handler(change);
          });
        }
        break;
      }
      auto* lid = a.frame->if_contains("listen");
      if (!lid || !lid->is_int64()) break;
      if (!l->active) {
        // Removed while its registration was on the way.
        json::object o{{"op", "unlisten"}, {"id", next_id_++}, {"listen", lid->get_int64()}};
        if (state_ == State::Ready) transport_.Send(socket_, json::serialize(o));
        break;
      }
      l->server_id = lid->get_int64();
      break;
    }
    case Kind::Unlisten:
      break;
  }
}

// Takes the operation out of the pending count once, posts its completion, and last of all looks
// at a waiting account deletion, which may have been held up by just this write.
void ClientCore::FinishWrite(Op& op, Outcome outcome, const DatabaseError& e, bool applied) {
  if (op.counted) --pending_writes_;
  op.counted = false;
  if (op.write_done) Post([done = std::move(op.write_done), outcome, e] { done(outcome, e); });
  if (op.cond_done)
    Post([done = std::move(op.cond_done), outcome, e, applied] { done(outcome, e, applied); });
  MaybeSendDelete();
}

// An unknown serial, as of a registration cancelled meanwhile, is ignored. The completions are
// taken out first so that the answer of a later connection does not call them again.
void ClientCore::HeldAnswered(uint64_t serial, bool ok, const DatabaseError& e) {
  auto h = std::find_if(held_.begin(), held_.end(), [&](const Held& x) { return x.serial == serial; });
  if (h == held_.end()) return;
  auto waiting = std::move(h->waiting);
  h->waiting.clear();
  for (auto& done : waiting)
    Post([done = std::move(done), ok, e] { done(ok ? Outcome::Completed : Outcome::Faulted, e); });
  // An accepted registration stays in the table for the next connection; a refused one is removed
  // below, so it is not sent again.
  if (ok) return;
  if (waiting.empty())
    Log(LogLevel::Warning, "salvo-server no longer takes the on-disconnect write at " + h->path + ": " + e.message);
  held_.erase(h);
}

void ClientCore::FailOp(Op& op, const DatabaseError& e) {
  switch (op.kind) {
    case Kind::OnDisconnect:
      // A failed registration needs both steps: its table entry goes, and then its completion is
      // called like that of the other writes.
      HeldAnswered(op.held, false, e);
      [[fallthrough]];
    case Kind::Update:
    case Kind::UpdateIf:
    case Kind::Remove:
    case Kind::Cancel:
      FinishWrite(op, Outcome::Faulted, e, false);
      break;
    case Kind::Get: {
      ReadResult r;
      r.outcome = Outcome::Faulted;
      r.error = e;
      if (op.read_done) Post([done = std::move(op.read_done), r] { done(r); });
      break;
    }
    default:
      break;
  }
}

// ---- Operations ----

void ClientCore::Issue(Op op) {
  // Numbers and serializes the request once; repeats use the stored frame. Refusals for size or
  // queue length also reach the caller through Post, not as a return value.
  op.id = next_id_++;
  op.issued = clock_();
  op.request["id"] = op.id;
  op.frame = json::serialize(op.request);
  op.request = {};
  // Counted before the limits are checked, because FailOp leads to FinishWrite, which takes the
  // count back.
  op.counted = op.is_write();
  if (op.counted) ++pending_writes_;
  if (op.frame.size() > kMaxFrame) return FailOp(op, {"too_large", "the request is larger than the server takes"});
  // The limit covers unanswered requests as well as unsent ones, since both stay in ops_.
  if (ops_.size() >= options_.queue_limit)
    return FailOp(op, {"queue_full", "too many operations wait for salvo-server"});
  ops_.push_back(std::move(op));
  // `op` has been moved from, so the queued copy is the one to send.
  if (state_ == State::Ready) SendNow(ops_.back());
}

// A bad path faults the write at once (on the frame loop); a good one joins
// the ordered queue of operations with a write id of its own.
void ClientCore::IssueWrite(Kind kind, const std::string& path, json::object request, Op op) {
  op.kind = kind;
  op.path = path;
  if (auto err = PathError(path)) {
    // No traffic; told on the frame loop as any completion.
    op.counted = false;
    if (kind == Kind::OnDisconnect) HeldAnswered(op.held, false, *err);
    FinishWrite(op, Outcome::Faulted, *err, false);
    return;
  }
  // Added after the path check, so a refused path uses up no write id.
  request["wid"] = NextWriteId();
  op.request = std::move(request);
  Issue(std::move(op));
}

void ClientCore::Update(const std::string& path, Value::Map values, WriteDone done) {
  Op op;
  op.write_done = std::move(done);
  IssueWrite(Kind::Update, path,
             {{"op", "update"}, {"path", path}, {"value", tree::ToJson(Value(std::move(values)))}},
             std::move(op));
}

void ClientCore::UpdateIf(const std::string& path, Value::Map expected, Value::Map values,
                          ConditionalDone done) {
  json::object conditions;
  // The relative path is used as one flat key: a condition on "a/b" is sent as {"a/b": ...}, not
  // as nested objects.
  for (auto& [rel, v] : expected) conditions[rel] = tree::ToJson(v);
  Op op;
  op.cond_done = std::move(done);
  IssueWrite(Kind::UpdateIf, path,
             {{"op", "update"},
              {"path", path},
              {"value", tree::ToJson(Value(std::move(values)))},
              {"if", std::move(conditions)}},
             std::move(op));
}

void ClientCore::Remove(const std::string& path, WriteDone done) {
  Op op;
  op.write_done = std::move(done);
  IssueWrite(Kind::Remove, path, {{"op", "remove"}, {"path", path}}, std::move(op));
}

void ClientCore::OnDisconnectUpdate(const std::string& path, Value::Map values, WriteDone done) {
  Op op;
  op.write_done = std::move(done);
  // The serial ties the operation to its table entry, so two registrations at the same path stay
  // separate.
  op.held = next_held_++;
  // Stored before sending, so that a connection lost before the answer repeats it. `values` is
  // copied here because the request below moves it.
  if (!PathError(path)) held_.push_back({op.held, path, false, values, {}});
  IssueWrite(Kind::OnDisconnect, path,
             {{"op", "ondisconnect"}, {"path", path}, {"value", tree::ToJson(Value(std::move(values)))}},
             std::move(op));
}

void ClientCore::OnDisconnectRemove(const std::string& path, WriteDone done) {
  Op op;
  op.write_done = std::move(done);
  op.held = next_held_++;
  if (!PathError(path)) held_.push_back({op.held, path, true, {}, {}});
  IssueWrite(Kind::OnDisconnect, path, {{"op", "ondisconnect"}, {"path", path}, {"remove", true}},
             std::move(op));
}

void ClientCore::CancelOnDisconnect(const std::string& path, WriteDone done) {
  Op op;
  op.write_done = std::move(done);
  // An empty path means all registrations. The frame then names no path, so it skips the path
  // check in IssueWrite and takes its write id here.
  if (path.empty()) {
    held_.clear();
    op.kind = Kind::Cancel;
    op.request = {{"op", "cancel_ondisconnect"}, {"wid", NextWriteId()}};
    Issue(std::move(op));
    return;
  }
  // Removed at once, not on the answer, so a reconnect in between does not register them again.
  // Paths are compared whole: cancelling "a" leaves an entry for "a/b" in this table.
  if (!PathError(path))
    std::erase_if(held_, [&](const Held& h) { return h.path == path; });
  IssueWrite(Kind::Cancel, path, {{"op", "cancel_ondisconnect"}, {"path", path}}, std::move(op));
}

void ClientCore::Get(const std::string& path, ReadDone done) { GetOp(path, std::nullopt, std::move(done)); }

void ClientCore::GetWhere(const std::string& path, ChildFilter filter, ReadDone done) {
  GetOp(path, std::move(filter), std::move(done));
}

void ClientCore::GetOp(const std::string& path, std::optional<ChildFilter> filter, ReadDone done) {
  if (auto err = PathError(path)) {
    ReadResult r;
    r.outcome = Outcome::Faulted;
    r.error = *err;
    if (done) Post([done = std::move(done), r] { done(r); });
    return;
  }
  Op op;
  op.kind = Kind::Get;
  op.path = path;
  op.read_done = std::move(done);
  op.request = {{"op", "get"}, {"path", path}};
  if (filter) {
    // A filter for key "state" equal to "open" becomes "where": {"state": "open"}; `fields` is
    // left out when the filter names none.
    op.request["where"] = json::object{{filter->key, tree::ToJson(filter->equals)}};
    if (!filter->fields.empty()) {
      json::array fields;
      for (const std::string& f : filter->fields) fields.emplace_back(f);
      op.request["fields"] = std::move(fields);
    }
    // Moved last, since the lines above read it; Answer uses it on the value that comes back.
    op.filter = std::move(filter);
  }
  Issue(std::move(op));
}

void ClientCore::Listen(const std::string& path, ListenerKey key, ValueHandler handler) {
  // The later registration replaces the earlier (platform/database.h).
  Unlisten(path, key);
  auto l = std::make_shared<Listener>();
  l->path = path;
  l->key = std::move(key);
  l->handler = std::move(handler);
  if (auto err = PathError(path)) {
    // The handler is told the error once, and the listener does not enter the table, so no later
    // connection tries the path.
    ValueChange change;
    change.error = *err;
    Post([l, change] {
      if (l->handler) l->handler(change);
    });
    return;
  }
  listeners_.push_back(l);
  // In other states the table entry is enough: OnReady registers it.
  if (state_ == State::Ready) SendListen(l);
}

void ClientCore::Unlisten(const std::string& path, const ListenerKey& key) {
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    auto& l = *it;
    if (l->path != path || !(l->key == key)) {
      ++it;
      continue;
    }
    l->active = false;
    // With no server id yet, the registration may still be on its way; Answer then sees the
    // inactive listener and sends the unlisten itself.
    if (l->server_id >= 0 && state_ == State::Ready) {
      json::object o{{"op", "unlisten"}, {"id", next_id_++}, {"listen", l->server_id}};
      transport_.Send(socket_, json::serialize(o));
    }
    it = listeners_.erase(it);
  }
}

// Does not wait and ignores its argument: it reports how things stand at the moment of the call.
bool ClientCore::FlushPendingWrites(int) { return !Busy(); }

// ---- Accounts over HTTP ----

void ClientCore::StartHttp(const std::string& method, const std::string& path, const std::string& body,
                           const std::string& bearer, std::function<void(int, const std::string&)> done) {
  const int id = next_request_++;
  // Stored before the request starts, so that an answer arriving during the call finds it.
  http_[id] = std::move(done);
  transport_.Http(id, method, path, body, bearer);
}

void ClientCore::OnHttpDone(int request, int status, const std::string& body) {
  auto it = http_.find(request);
  if (it == http_.end()) return;
  auto done = std::move(it->second);
  // Erased before the call, because `done` may start another request and change the map.
  http_.erase(it);
  if (done) done(status, body);
}

void ClientCore::Account(const std::string& path, const std::string& email, const std::string& password,
                         AuthDone done) {
  json::object body{{"email", email}, {"password", password}};
  StartHttp("POST", path, json::serialize(body), "",
            [this, alive = life_.guard(), done = std::move(done)](int status,
                                                                                const std::string& text) {
              if (!alive) return;
              AuthResult r;
              json::error_code ec;
              json::value v = text.empty() ? json::value() : json::parse(text, ec);
              // Null when the body is empty, is no JSON or is no object, so the branches below
              // need one test for a usable answer.
              const json::object* o = !ec && v.is_object() ? &v.get_object() : nullptr;
              r.outcome = Outcome::Faulted;
              if (status == 0) {
                r.status = {status_code::kUnavailable, "salvo-server cannot be reached"};
                if (!text.empty()) r.status.message += ": " + text;
              } else if (status != 200 || !o) {
                // The server's code ("wrong_credentials", "email_taken", ...) and message.
                r.status = o ? ErrorOf(*o, "internal")
                             : Status::Error("internal", "salvo-server answered " + std::to_string(status));
                // A refusal for too many attempts says how long to wait.
                if (auto* wait = o ? o->if_contains("retry_after") : nullptr; wait && wait->is_int64())
                  r.status.message += " (retry after " + std::to_string(wait->get_int64()) + " seconds)";
              } else {
                AuthUser user{StringField(*o, "uid"), StringField(*o, "email")};
                const std::string token = StringField(*o, "token");
                // A 200 answer without a uid or token does not sign in; the account in use until
                // then stays as it was.
                if (user.uid.empty() || token.empty()) {
                  r.status = {"internal", "salvo-server's answer has no account"};
                } else {
                  r.outcome = Outcome::Completed;
                  r.user = user;
                  // Comes before the completion is posted, so operations the caller issues from
                  // `done` find the account set and the connection already begun.
                  SignedIn(user, token);
                  PostUser(user, [done, r] {
                    if (done) done(r);
                  });
                  return;
                }
              }
              if (done) Post([done, r] { done(r); });
            });
}

void ClientCore::SignedIn(const AuthUser& user, const std::string& token) {
  // Signing in again as the same user keeps the on-disconnect registrations, and the new
  // connection repeats them.
  if (account_ && account_->user.uid != user.uid) held_.clear();  // another account's
  // Failing the restore sets the told user to none. It must come before the PostUser in Account,
  // which then puts the new user in place.
  if (restoring_) FinishRestore({status_code::kUnavailable, "another account signed in meanwhile"});
  account_ = Account_{user, token};
  KeepToken();
  // A new sign-in: a new connection with the new token.
  Disconnect(false);
  backoff_ = options_.reconnect_min;
  Connect();
}

void ClientCore::CreateUser(const std::string& email, const std::string& password, AuthDone done) {
  Account("/auth/signup", email, password, std::move(done));
}

void ClientCore::SignIn(const std::string& email, const std::string& password, AuthDone done) {
  Account("/auth/signin", email, password, std::move(done));
}

void ClientCore::KeepToken() {
  if (!storage_ || !account_) return;
  // RestoreKeptUser reads these same three fields; uid and token must be non-empty for the record
  // to count.
  json::object o{{"uid", account_->user.uid}, {"email", account_->user.email}, {"token", account_->token}};
  storage_->Save(json::serialize(o));
}

void ClientCore::ForgetToken() {
  if (!storage_ || !account_) return;
  // Only the record of this account's token: another run may have kept a newer one.
  json::error_code ec;
  json::value v = json::parse(storage_->Load(), ec);
  if (!ec && v.is_object() && StringField(v.get_object(), "token") != account_->token) return;
  storage_->Save("");
}

void ClientCore::RestoreKeptUser(AuthDone done) {
  auto fail = [&](Status status) {
    AuthResult r;
    r.outcome = Outcome::Faulted;
    r.status = std::move(status);
    if (done) Post([done, r] { done(r); });
  };
  if (restoring_) return fail({status_code::kUnavailable, "the kept account is being restored already"});
  const std::string record = storage_ ? storage_->Load() : std::string();
  json::error_code ec;
  json::value v = record.empty() ? json::value() : json::parse(record, ec);
  const json::object* o = !ec && v.is_object() ? &v.get_object() : nullptr;
  Account_ kept;
  if (o) kept = {{StringField(*o, "uid"), StringField(*o, "email")}, StringField(*o, "token")};
  if (kept.user.uid.empty() || kept.token.empty()) return fail({status_code::kInvalidToken, "no kept account"});
  // Already connected with this very token: answered at once, without dropping a working
  // connection.
  if (account_ && account_->token == kept.token && state_ == State::Ready) {
    AuthResult r;
    r.outcome = Outcome::Completed;
    r.user = kept.user;
    PostUser(kept.user, [done, r] {
      if (done) done(r);
    });
    return;
  }
  if (account_ && account_->user.uid != kept.user.uid) held_.clear();
  account_ = std::move(kept);
  restoring_ = std::move(done);
  // A non-empty restoring_ also marks a restore as under way, so a caller without a completion
  // gets an empty function in its place.
  if (!restoring_) restoring_ = [](const AuthResult&) {};
  Disconnect(false);
  backoff_ = options_.reconnect_min;
  Connect();
}

void ClientCore::FinishRestore(Status status) {
  if (!restoring_) return;
  AuthDone done = std::move(restoring_);
  // Set to null explicitly because a moved-from std::function has no specified value, and this
  // member is tested as a flag.
  restoring_ = nullptr;
  AuthResult r;
  r.outcome = status.ok() ? Outcome::Completed : Outcome::Faulted;
  r.status = std::move(status);
  if (r.status.ok() && account_) {
    r.user = account_->user;
    PostUser(r.user, [done, r] { done(r); });
    return;
  }
  // Any failure leaves no user told, so CurrentUser is empty even if somebody was signed in before
  // the restore.
  PostUser(std::nullopt, [done, r] { done(r); });
}

std::optional<AuthUser> ClientCore::CurrentUser() const {
  // Returns a copy of what PostUser told last, not account_, which a restore sets before the
  // server has accepted the token.
  std::lock_guard lock(told_->mu);
  return told_->user;
}

bool ClientCore::DeleteCurrentUser(std::function<void(Outcome)> done) {
  // False means the call had no effect and `done` will not be called: nobody is signed in, or a
  // deletion is already under way.
  if (!account_ || delete_) return false;
  // Token and uid are copied because another account may sign in before the request is sent or
  // answered.
  delete_ = PendingDelete{account_->token, account_->user.uid, std::move(done), clock_()};
  MaybeSendDelete();
  return true;
}

void ClientCore::MaybeSendDelete() {
  if (!delete_ || delete_->asked < 0) return;
  // Waits for counted writes to finish, but not for ever: with a limit of 5 s, a deletion asked at
  // 100 s goes out at 105 s even if a write is still open.
  if (pending_writes_ > 0 && clock_() - delete_->asked < options_.delete_flush_limit) return;
  // delete_ itself stays until the answer, so a second deletion is refused; the negative time
  // keeps the frequent calls of this method from sending the request twice.
  delete_->asked = -1;  // sent
  StartHttp("POST", "/auth/delete", "", delete_->token,
            [this, alive = life_.guard()](int status, const std::string&) {
              if (!alive || !delete_) return;
              auto d = std::move(*delete_);
              delete_.reset();
              const Outcome outcome = status == 200 ? Outcome::Completed : Outcome::Faulted;
              if (outcome != Outcome::Completed) {
                Log(LogLevel::Warning, "account deletion failed (HTTP " + std::to_string(status) + ")");
              } else if (account_ && account_->user.uid == d.uid) {
                ForgetToken();
                account_.reset();
                held_.clear();
                Disconnect(false);
                PostUser(std::nullopt, [done = std::move(d.done), outcome] {
                  if (done) done(outcome);
                });
                return;
              }
              if (d.done) Post([done = std::move(d.done), outcome] { done(outcome); });
            });
}

// ---- Readiness ----

void ClientCore::CheckDependencies(std::function<void(DependencyStatus)> done) {
  // Shared, so that all retries hold the same completion; the start time goes along, which makes
  // the limit cover the whole check and not a single try.
  Check(std::make_shared<std::function<void(DependencyStatus)>>(std::move(done)), clock_());
}

void ClientCore::Check(std::shared_ptr<std::function<void(DependencyStatus)>> done, double started) {
  StartHttp("GET", "/healthz", "", "",
            [this, alive = life_.guard(), done, started](int status, const std::string&) {
              if (!alive) return;
              if (status == 200) {
                Post([done] {
                  if (*done) (*done)(DependencyStatus::Available);
                });
                return;
              }
              // Gives up when the next try would fall beyond the limit. With a retry of 1 s and a
              // limit of 10 s, a failure after 8.5 s is tried again and one after 9.5 s is final.
              if (clock_() - started + options_.check_retry > options_.check_limit) {
                Log(LogLevel::Warning, "salvo-server is not available (HTTP " + std::to_string(status) + ")");
                Post([done] {
                  if (*done) (*done)(DependencyStatus::UnavailableOther);
                });
                return;
              }
              checks_.push_back({done, started, clock_() + options_.check_retry});
            });
}

}  // namespace salvo::dbclient
