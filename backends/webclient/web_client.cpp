/*
 * Keeps one authenticated WebSocket to the server and runs database operations over it as JSON
 * frames, next to plain HTTP calls for accounts and health checks. Operations get an id and wait
 * in ops_ until the state is Ready; answers are matched back by that id, listener events by the
 * number the server gave the listener. A lost connection marks unanswered operations unsent and
 * plans a retry, and the next accepted sign-in registers the listener table again. Tick drives
 * reconnects, time limits, a delayed account deletion and repeated checks, so it has to be called
 * regularly. Results reach callers through Post.
 */
#include "backends/webclient/web_client.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "tree/path.h"
#include "tree/value_json.h"

namespace salvo::webclient {

namespace json = boost::json;

// The fields of one answer frame that the client uses.
struct AnswerData {
  bool ok = false;
  DatabaseError error;
  // Points into the JSON value parsed by OnSocketMessage, so it is valid only during that call;
  // Answer copies what its posted completions need.
  const json::object* frame = nullptr;
};

namespace {

// The server closes a connection on a larger frame; such a request would be
// sent again after every reconnect, so it is refused here.
constexpr std::size_t kMaxFrame = 262144;

std::optional<DatabaseError> PathError(const std::string& path) {
  auto parsed = tree::ParsePath(path);
  if (parsed.ok()) return std::nullopt;
  return DatabaseError{"invalid_path", parsed.error};
}

// Code and message are replaced separately, each only when present as a string. An error object
// with just a code keeps the default message, and a frame without one still gives a usable error.
DatabaseError ErrorOf(const json::object& o, const char* fallback_code) {
  DatabaseError e{fallback_code, "the server's answer has no error"};
  if (auto* err = o.if_contains("error"); err && err->is_object()) {
    auto& eo = err->get_object();
    if (auto* c = eo.if_contains("code"); c && c->is_string()) e.code = std::string(c->get_string());
    if (auto* m = eo.if_contains("message"); m && m->is_string()) e.message = std::string(m->get_string());
  }
  return e;
}

// A missing key and a value of another type both give an empty string; Account uses this to notice
// an answer without uid or token.
std::string StringField(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

DataSnapshot SnapshotOf(const std::string& path, Value v) {
  return DataSnapshot(std::string(tree::LastKey(path)), std::make_shared<const Value>(std::move(v)));
}

}  // namespace

WebClient::WebClient(Transport& transport, Dispatcher& dispatcher, std::function<double()> clock, Options options)
    : transport_(transport), dispatcher_(dispatcher), clock_(std::move(clock)), options_(std::move(options)) {
  backoff_ = options_.reconnect_min;
}

WebClient::~WebClient() {
  *alive_ = false;
  if (socket_ >= 0) transport_.Close(socket_);
}

void WebClient::Log(LogLevel level, const std::string& text) {
  if (options_.log) options_.log(level, text);
}

// ---- Connection ----

void WebClient::Connect() {
  if (!account_ || state_ != State::Closed) return;
  // -1 means that no retry is planned; Tick acts on times from 0 upward.
  reconnect_at_ = -1;
  state_ = State::Connecting;
  socket_ = transport_.OpenSocket();
  // A negative number means that no socket could be opened. The state goes back to Closed because
  // Tick starts the planned retry only from there.
  if (socket_ < 0) {
    state_ = State::Closed;
    ScheduleReconnect();
  }
}

// Returns to Closed from whatever state the connection is in. With `reconnect` false no new
// attempt is planned here: the caller stays offline or calls Connect itself.
void WebClient::Disconnect(bool reconnect) {
  if (socket_ >= 0) transport_.Close(socket_);
  socket_ = -1;
  state_ = State::Closed;
  auth_id_ = -1;
  // Unanswered requests go again on the next connection, first and in order;
  // listener registrations are made afresh from the table instead.
  for (auto it = ops_.begin(); it != ops_.end();) {
    if (it->kind == Kind::Listen || it->kind == Kind::Unlisten) {
      it = ops_.erase(it);
    } else {
      // The issue time is left alone, so the wait limits in Tick count from the original request
      // and not from the loss of the connection.
      it->sent = false;
      ++it;
    }
  }
  // With the server's numbers forgotten, no event is matched to these listeners until a new
  // registration is answered.
  for (auto& l : listeners_) l->server_id = -1;
  if (reconnect) ScheduleReconnect();
}

void WebClient::ScheduleReconnect() {
  if (!account_) return;
  // A random wait between half and all of the backoff, which then doubles up to the maximum. A
  // backoff of 4 waits 2 to 4, the next one 4 to 8 if the maximum allows it.
  std::uniform_real_distribution<double> d(backoff_ / 2, backoff_);
  reconnect_at_ = clock_() + d(jitter_);
  backoff_ = std::min(backoff_ * 2, options_.reconnect_max);
}

void WebClient::OnSocketOpen(int socket) {
  // Events of a socket that was replaced carry its old number and are dropped, here as in
  // OnSocketClosed and OnSocketMessage.
  if (socket != socket_ || state_ != State::Connecting || !account_) return;
  state_ = State::Authenticating;
  // The auth request is tracked by this id alone and does not enter ops_, so FlushQueue cannot
  // repeat it; each new socket gets a fresh one.
  auth_id_ = next_id_++;
  json::object o{{"op", "auth"}, {"id", auth_id_}, {"token", account_->token}, {"protocol", 1}};
  transport_.Send(socket_, json::serialize(o));
}

void WebClient::OnSocketClosed(int socket, int code) {
  if (socket != socket_) return;
  socket_ = -1;  // already closed: nothing to close
  if (code != 1000) Log(LogLevel::Warning, "salvo-server connection closed (code " + std::to_string(code) + ")");
  Disconnect(true);
}

void WebClient::OnReady() {
  state_ = State::Ready;
  // Reset here and not when the socket opens: a connection that opens but is then refused or
  // dropped keeps its growing delay.
  backoff_ = options_.reconnect_min;
  for (auto& l : listeners_)
    if (l->active) {
      // A listener that already has a value stays quiet if the first value after the reconnect is
      // the same; one without a value reports whatever comes.
      l->skip_if_unchanged = l->last.has_value();
      SendListen(l);
    }
  // Queued operations follow the listen frames, so a write that waited offline reaches the server
  // behind the registrations.
  FlushQueue();
}

void WebClient::SendListen(const std::shared_ptr<Listener>& l) {
  Op op;
  op.kind = Kind::Listen;
  op.path = l->path;
  op.listener = l;
  op.id = next_id_++;
  op.issued = clock_();
  json::object o{{"op", "listen"}, {"id", op.id}, {"path", l->path}};
  op.frame = json::serialize(o);
  // Marked as sent before it joins ops_; the FlushQueue at the end of OnReady would otherwise send
  // the registration a second time.
  op.sent = true;
  transport_.Send(socket_, op.frame);
  ops_.push_back(std::move(op));
}

void WebClient::FlushQueue() {
  if (state_ != State::Ready) return;
  for (auto& op : ops_)
    if (!op.sent) {
      op.sent = true;
      transport_.Send(socket_, op.frame);
    }
}

void WebClient::Tick() {
  const double now = clock_();
  if (state_ == State::Closed && account_ && reconnect_at_ >= 0 && now >= reconnect_at_) Connect();
  // Bounds of operations that wait for a connection.
  for (auto it = ops_.begin(); it != ops_.end();) {
    bool write = it->kind == Kind::Update || it->kind == Kind::Remove;
    double limit = write ? options_.offline_write_limit : options_.read_wait_limit;
    // Only unsent operations run out of time; a sent one waits for its answer or for the
    // connection to end. With a limit of 10, an operation issued at 100 fails at the first tick
    // after 110.
    if (!it->sent && now - it->issued > limit) {
      Op op = std::move(*it);
      it = ops_.erase(it);
      FailOp(op, {"disconnected", "salvo-server could not be reached in time"});
    } else {
      ++it;
    }
  }
  // Asked on each tick so that the deletion also goes out when its time limit passes without any
  // write being answered.
  MaybeSendDelete();
  // Readiness checks waiting for their next try.
  auto checks = std::move(checks_);
  // The answer to a check may append to checks_ again, so the loop works on a list moved aside and
  // puts back the entries that are not due.
  checks_.clear();
  for (auto& c : checks) {
    if (now >= c.retry_at) Check(c.done, c.started);
    else checks_.push_back(std::move(c));
  }
}

// ---- Answers and events ----

void WebClient::OnSocketMessage(int socket, const std::string& text) {
  if (socket != socket_) return;
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) {
    Log(LogLevel::Warning, "salvo-server sent a frame that is no JSON object");
    return;
  }
  auto& o = v.get_object();
  // The answer to a listen request has a `listen` field too; the missing `id` is what marks an
  // event.
  if (auto* lid = o.if_contains("listen"); lid && lid->is_int64() && !o.contains("id")) {
    // A listener's event.
    const int64_t id = lid->get_int64();
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](auto& l) { return l->server_id == id; });
    if (it == listeners_.end()) return;  // ended meanwhile
    // A copy of the shared pointer: the erase below destroys the one in the list, and the posted
    // lambda still needs the listener.
    auto l = *it;
    if (!l->active) return;
    ValueChange change;
    if (o.contains("error")) {
      change.error = ErrorOf(o, "permission_denied");
      l->active = false;
      listeners_.erase(it);
    } else {
      auto* jv = o.if_contains("value");
      auto parsed = tree::FromJson(jv ? *jv : json::value());
      if (!parsed.ok()) {
        Log(LogLevel::Warning, "salvo-server sent a value that is not usable: " + parsed.error);
        return;
      }
      // Compares just the first value after a reconnect. The flag is cleared on both ways out, so
      // later events are reported even when they equal the last value.
      if (l->skip_if_unchanged && l->last && *l->last == parsed.value) {
        l->skip_if_unchanged = false;
        return;
      }
      l->skip_if_unchanged = false;
      // Copied before the value is moved into the snapshot; the next reconnect compares against
      // this copy.
      l->last = parsed.value;
      change.snapshot = SnapshotOf(l->path, std::move(parsed.value));
    }
    Post([alive = std::weak_ptr<bool>(alive_), l, change = std::move(change)] {
      // Posted work may run after the client is destroyed. alive_ is gone by then, the weak
      // pointer no longer locks and the handler is not called.
      if (!alive.lock()) return;
      // Removed since: no more reports, except the error that ended it.
      if (!l->active && !change.error) return;
      if (l->handler) l->handler(change);
    });
    return;
  }
  auto* idv = o.if_contains("id");
  if (!idv || !idv->is_int64()) return;
  const int64_t id = idv->get_int64();
  AnswerData a;
  a.frame = &o;
  auto* okv = o.if_contains("ok");
  a.ok = okv && okv->is_bool() && okv->get_bool();
  if (!a.ok) a.error = ErrorOf(o, "internal");
  if (id == auth_id_ && state_ == State::Authenticating) {
    if (a.ok) {
      OnReady();
      return;
    }
    Log(LogLevel::Error, "salvo-server refused the sign-in token: " + a.error.message);
    if (a.error.code == "invalid_token") {
      // The account is gone or its token expired: stay offline.
      account_.reset();
      Disconnect(false);
      for (auto& op : ops_) op.issued = -1e18;  // fail every waiting operation at the next tick
    } else {
      // Any other refusal keeps the account, and a new attempt follows after the growing delay.
      Disconnect(true);
    }
    return;
  }
  Answer(id, a);
}

void WebClient::Answer(int64_t id, const AnswerData& a) {
  // Unlisten frames are sent without an entry in ops_, so their answers find nothing here and are
  // dropped like any unknown id.
  auto it = std::find_if(ops_.begin(), ops_.end(), [&](const Op& op) { return op.id == id && op.sent; });
  if (it == ops_.end()) return;
  Op op = std::move(*it);
  ops_.erase(it);
  switch (op.kind) {
    case Kind::Update:
    case Kind::Remove: {
      // Lowered before MaybeSendDelete runs, so the answer to the last pending write releases a
      // waiting account deletion at once.
      --pending_writes_;
      Outcome outcome = a.ok ? Outcome::Completed : Outcome::Faulted;
      DatabaseError e = a.ok ? DatabaseError{} : a.error;
      if (op.write_done) Post([done = std::move(op.write_done), outcome, e] { done(outcome, e); });
      MaybeSendDelete();
      break;
    }
    case Kind::Get: {
      ReadResult r;
      if (a.ok) {
        auto* jv = a.frame->if_contains("value");
        auto parsed = tree::FromJson(jv ? *jv : json::value());
        // A value that cannot be turned into a tree faults the read, although the server itself
        // reported success.
        if (parsed.ok()) {
          r.outcome = Outcome::Completed;
          r.snapshot = SnapshotOf(op.path, std::move(parsed.value));
        } else {
          r.outcome = Outcome::Faulted;
          r.error = {"invalid_value", parsed.error};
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
        // A listener that Unlisten took out meanwhile is already inactive and gets no error
        // report.
        if (l->active) {
          l->active = false;
          listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
          ValueChange change;
          change.error = a.error;
          Post([l, change] {
            if (l->handler) l->handler(change);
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
      // From here on events with this number find the listener, and Unlisten can name it to the
      // server.
      l->server_id = lid->get_int64();
      break;
    }
    case Kind::Unlisten:
      break;
  }
}

// Ends an operation without an answer, for the time limits in Tick and the refusals in Issue. It
// lowers pending_writes_, so a write must have been counted before it gets here. Listen
// registrations need no case: they are sent as soon as they are made, and Tick fails only unsent
// entries.
void WebClient::FailOp(Op& op, const DatabaseError& e) {
  switch (op.kind) {
    case Kind::Update:
    case Kind::Remove:
      --pending_writes_;
      if (op.write_done) Post([done = std::move(op.write_done), e] { done(Outcome::Faulted, e); });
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

void WebClient::Issue(Op op) {
  op.id = next_id_++;
  op.issued = clock_();
  // The id has to be in the request before it is serialized. The text is kept, so a resend after a
  // reconnect repeats the same id.
  op.request["id"] = op.id;
  op.frame = json::serialize(op.request);
  op.request = {};
  if (op.frame.size() > kMaxFrame) {
    // Counted only to balance the decrement in FailOp. Without it, a refused write with none
    // pending would leave the counter at -1, and FlushPendingWrites would report false with
    // nothing on its way.
    if (op.kind == Kind::Update || op.kind == Kind::Remove) ++pending_writes_;
    FailOp(op, {"too_large", "the request is larger than the server takes"});
    return;
  }
  // Sent but unanswered operations and listen registrations are in ops_ as well, so they count
  // towards the limit.
  if (ops_.size() >= options_.queue_limit) {
    if (op.kind == Kind::Update || op.kind == Kind::Remove) ++pending_writes_;
    FailOp(op, {"queue_full", "too many operations wait for salvo-server"});
    return;
  }
  if (op.kind == Kind::Update || op.kind == Kind::Remove) ++pending_writes_;
  ops_.push_back(std::move(op));
  // In any other state the operation stays unsent in its place in the order, and OnReady sends it
  // later.
  if (state_ == State::Ready) {
    ops_.back().sent = true;
    transport_.Send(socket_, ops_.back().frame);
  }
}

void WebClient::Update(const std::string& path, Value::Map values, WriteDone done) {
  IssueWrite(Kind::Update, path, std::move(done),
             {{"op", "update"}, {"path", path}, {"value", tree::ToJson(Value(std::move(values)))}});
}

void WebClient::Remove(const std::string& path, WriteDone done) {
  IssueWrite(Kind::Remove, path, std::move(done), {{"op", "remove"}, {"path", path}});
}

// A bad path faults the write at once (on the frame loop); a good one joins
// the ordered queue of operations.
void WebClient::IssueWrite(Kind kind, const std::string& path, WriteDone done, json::object request) {
  if (auto err = PathError(path)) {
    if (done) Post([done = std::move(done), e = *err] { done(Outcome::Faulted, e); });
    return;
  }
  Op op;
  op.kind = kind;
  op.path = path;
  op.write_done = std::move(done);
  op.request = std::move(request);
  Issue(std::move(op));
}

void WebClient::Get(const std::string& path, ReadDone done) {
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
  Issue(std::move(op));
}

void WebClient::Listen(const std::string& path, ListenerKey key, ValueHandler handler) {
  auto l = std::make_shared<Listener>();
  l->path = path;
  l->key = std::move(key);
  l->handler = std::move(handler);
  // A listener with a bad path does not enter the table; the posted lambda alone keeps it alive to
  // deliver the error.
  if (auto err = PathError(path)) {
    ValueChange change;
    change.error = *err;
    Post([l, change] {
      if (l->handler) l->handler(change);
    });
    return;
  }
  listeners_.push_back(l);
  // Before Ready the table entry is enough, as OnReady registers each active listener.
  if (state_ == State::Ready) SendListen(l);
}

void WebClient::Unlisten(const std::string& path, const ListenerKey& key) {
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    auto& l = *it;
    if (l->path != path || !(l->key == key)) {
      ++it;
      continue;
    }
    l->active = false;
    // A listener whose registration is still unanswered has no number to send; Answer ends it on
    // the server when the number arrives.
    if (l->server_id >= 0 && state_ == State::Ready) {
      json::object o{{"op", "unlisten"}, {"id", next_id_++}, {"listen", l->server_id}};
      transport_.Send(socket_, json::serialize(o));
    }
    it = listeners_.erase(it);
  }
}

bool WebClient::FlushPendingWrites(int) { return pending_writes_ == 0; }

// ---- Accounts over HTTP ----

void WebClient::StartHttp(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& bearer, std::function<void(int, const std::string&)> done) {
  const int id = next_request_++;
  // Stored before the transport is called, so an answer delivered during that call would still
  // find its entry.
  http_[id] = {std::move(done)};
  transport_.Http(id, method, path, body, bearer);
}

void WebClient::OnHttpDone(int request, int status, const std::string& body) {
  auto it = http_.find(request);
  if (it == http_.end()) return;
  // Moved out and erased first, because the callback may start another request and change http_
  // while it runs.
  auto call = std::move(it->second);
  http_.erase(it);
  if (call.done) call.done(status, body);
}

void WebClient::Account(const std::string& path, const std::string& email, const std::string& password,
                        AuthDone done) {
  json::object body{{"email", email}, {"password", password}};
  StartHttp("POST", path, json::serialize(body), "",
            [this, alive = std::weak_ptr<bool>(alive_), done = std::move(done)](int status, const std::string& text) {
              if (!alive.lock()) return;
              AuthResult r;
              json::error_code ec;
              json::value v = text.empty() ? json::value() : json::parse(text, ec);
              // Set only for a well-formed JSON object; an empty body, broken JSON and other JSON
              // types all leave it null.
              const json::object* o = !ec && v.is_object() ? &v.get_object() : nullptr;
              if (status == 0) {
                r.outcome = Outcome::Faulted;
                r.message = "salvo-server cannot be reached";
              } else if (status != 200 || !o) {
                r.outcome = Outcome::Faulted;
                r.message = o ? ErrorOf(*o, "internal").message : "salvo-server answered " + std::to_string(status);
              } else {
                Account_ a;
                a.user.uid = StringField(*o, "uid");
                a.user.email = StringField(*o, "email");
                a.token = StringField(*o, "token");
                if (a.user.uid.empty() || a.token.empty()) {
                  r.outcome = Outcome::Faulted;
                  r.message = "salvo-server's answer has no account";
                } else {
                  r.outcome = Outcome::Completed;
                  r.user = a.user;
                  account_ = std::move(a);
                  // A new sign-in: a new connection with the new token.
                  Disconnect(false);
                  // Delays that the previous account's attempts had stretched do not carry over.
                  // Connect acts only in the Closed state, which the Disconnect before it ensures.
                  backoff_ = options_.reconnect_min;
                  Connect();
                }
              }
              if (done) Post([done, r] { done(r); });
            });
}

void WebClient::CreateUser(const std::string& email, const std::string& password, AuthDone done) {
  Account("/auth/signup", email, password, std::move(done));
}

void WebClient::SignIn(const std::string& email, const std::string& password, AuthDone done) {
  Account("/auth/signin", email, password, std::move(done));
}

std::optional<AuthUser> WebClient::CurrentUser() const {
  if (!account_) return std::nullopt;
  return account_->user;
}

// False means that nothing was started: nobody is signed in, or a deletion is already under way.
// Token and uid are copied, so the request still names this account if another sign-in comes
// first.
bool WebClient::DeleteCurrentUser(std::function<void(Outcome)> done) {
  if (!account_ || delete_) return false;
  delete_ = PendingDelete{account_->token, account_->user.uid, std::move(done), clock_()};
  MaybeSendDelete();
  return true;
}

void WebClient::MaybeSendDelete() {
  if (!delete_ || delete_->asked < 0) return;
  // Waits for pending writes, but not beyond the limit. With a limit of 3, a deletion asked for at
  // 10 goes out once the counter is 0, or at the first call from 13 on.
  if (pending_writes_ > 0 && clock_() - delete_->asked < options_.delete_flush_limit) return;
  // delete_ itself stays set until the answer, which blocks a second deletion, while -1 keeps this
  // method from sending the request again.
  delete_->asked = -1;  // sent
  StartHttp("POST", "/auth/delete", "", delete_->token,
            [this, alive = std::weak_ptr<bool>(alive_)](int status, const std::string&) {
              if (!alive.lock() || !delete_) return;
              auto d = std::move(*delete_);
              delete_.reset();
              Outcome outcome = status == 200 ? Outcome::Completed : Outcome::Faulted;
              // Signs out only if the deleted account is still the current one; a session of
              // another user started meanwhile goes on.
              if (outcome == Outcome::Completed && account_ && account_->user.uid == d.uid) {
                account_.reset();
                Disconnect(false);
              }
              if (d.done) Post([done = std::move(d.done), outcome] { done(outcome); });
            });
}

// ---- Readiness ----

void WebClient::CheckDependencies(std::function<void(DependencyStatus)> done) {
  Check(std::make_shared<std::function<void(DependencyStatus)>>(std::move(done)), clock_());
}

void WebClient::Check(std::shared_ptr<std::function<void(DependencyStatus)>> done, double started) {
  StartHttp("GET", "/healthz", "", "",
            [this, alive = std::weak_ptr<bool>(alive_), done, started](int status, const std::string&) {
              if (!alive.lock()) return;
              if (status == 200) {
                Post([done] { if (*done) (*done)(DependencyStatus::Available); });
                return;
              }
              // Gives up when the next try would fall beyond the limit. With a retry of 1 and a
              // limit of 5, a failure 4 after the start is tried again, one at 4.5 is final.
              if (clock_() - started + options_.check_retry > options_.check_limit) {
                Post([done] { if (*done) (*done)(DependencyStatus::UnavailableOther); });
                return;
              }
              checks_.push_back({done, started, clock_() + options_.check_retry});
            });
}

// Not supported by this client yet: answered Faulted on the frame loop.
namespace {
DatabaseError NotYet() { return {"unavailable", "not supported by this client yet"}; }
}  // namespace

// Neither this nor the three disconnect methods below queue anything, so pending_writes_ does not
// change and an account deletion does not wait for them.
void WebClient::UpdateIf(const std::string&, Value::Map, Value::Map, ConditionalDone done) {
  Post([done] { if (done) done(Outcome::Faulted, NotYet(), false); });
}
void WebClient::OnDisconnectUpdate(const std::string&, Value::Map, WriteDone done) {
  Post([done] { if (done) done(Outcome::Faulted, NotYet()); });
}
void WebClient::OnDisconnectRemove(const std::string&, WriteDone done) {
  Post([done] { if (done) done(Outcome::Faulted, NotYet()); });
}
void WebClient::CancelOnDisconnect(const std::string&, WriteDone done) {
  Post([done] { if (done) done(Outcome::Faulted, NotYet()); });
}
void WebClient::RestoreKeptUser(AuthDone done) {
  Post([done] {
    AuthResult r;
    r.outcome = Outcome::Faulted;
    r.message = "no kept account";
    if (done) done(r);
  });
}

}  // namespace salvo::webclient
