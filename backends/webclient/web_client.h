// The browser's client of salvo-server: the game's Database and Auth over the
// wire protocol (docs/protocol.md, version 1), on top of a Transport that the
// page provides (a WebSocket to /db and HTTP requests to its own origin).
//
// Single-threaded: the transport's events and `Tick` (once per frame) come in
// on the frame loop's thread; every completion and listener report is posted
// to the Dispatcher, so the game sees them at step 2 of a frame.
//
// It behaves as the native client (backends/netclient):
// - The WebSocket opens once an account is signed in (CreateUser or SignIn)
//   and again after each new sign-in; it authenticates with the account's
//   token. A dropped connection is opened again with jittered exponential
//   backoff (capped); then every live listener is registered again and its
//   current value reported unless it equals the last one reported.
// - Operations leave in the order they were issued. Without an authenticated
//   connection they wait: writes up to `offline_write_limit`, reads up to
//   `read_wait_limit`, at most `queue_limit` operations; past a bound an
//   operation completes Faulted ("disconnected", "queue_full"), never dropped
//   silently. Those sent but not answered when the connection dropped are sent
//   again, first and in their order (see netclient's note on why replaying
//   this protocol's writes in order is safe).
// - Deleting the account waits (up to `delete_flush_limit`) for the writes
//   issued before it to be answered.
// - The readiness check is Available when GET /healthz answers 200 within
//   `check_limit`, UnavailableOther otherwise.
// A browser cannot block, so FlushPendingWrites only tells whether nothing
// is in flight; the web backend waits for that asynchronously before it shows
// its closed screen.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/auth.h"
#include "platform/database.h"
#include "platform/engine.h"
#include "tree/push_key.h"

namespace salvo::webclient {

// How the client reaches the server. The page's implementation talks to its
// own origin; tests use a fake.
class Transport {
 public:
  virtual ~Transport() = default;
  // Opens a WebSocket to /db; returns its handle (events name it).
  virtual int OpenSocket() = 0;
  virtual void Send(int socket, const std::string& text) = 0;
  virtual void Close(int socket) = 0;
  // An HTTP request to the server; its end comes back through
  // WebClient::OnHttpDone with the same `request` (status 0 when it could
  // not be made or timed out).
  virtual void Http(int request, const std::string& method, const std::string& path, const std::string& body,
                    const std::string& bearer) = 0;
};

struct Options {
  double reconnect_min = 0.2;  // seconds
  double reconnect_max = 5.0;
  double offline_write_limit = 30.0;
  double read_wait_limit = 10.0;
  std::size_t queue_limit = 10000;
  double check_limit = 3.0;
  double check_retry = 0.5;
  double delete_flush_limit = 5.0;
  // Where connection trouble is told (the engine's log).
  std::function<void(LogLevel, const std::string&)> log;
};

class WebClient final : public Database, public Auth {
 public:
  // `clock`: seconds, monotonic (the page's clock).
  WebClient(Transport& transport, Dispatcher& dispatcher, std::function<double()> clock, Options options = {});
  ~WebClient() override;

  // ---- From the transport ----
  void OnSocketOpen(int socket);
  void OnSocketMessage(int socket, const std::string& text);
  void OnSocketClosed(int socket, int code);
  void OnHttpDone(int request, int status, const std::string& body);
  // Timers (reconnects, bounds of waiting operations); once per frame.
  void Tick();

  // Writes issued and not yet answered.
  int PendingWrites() const { return pending_writes_; }
  // Whether writes or an account deletion are still on their way (what an
  // ending application waits for).
  bool Busy() const { return pending_writes_ > 0 || delete_.has_value(); }
  // Whether the WebSocket is open and authenticated.
  bool Connected() const { return state_ == State::Ready; }

  // ---- Database ----
  void CheckDependencies(std::function<void(DependencyStatus)> done) override;
  std::string NewPushKey() override { return push_keys_.Next(); }
  void Update(const std::string& path, Value::Map values, WriteDone done) override;
  void Remove(const std::string& path, WriteDone done) override;
  void Get(const std::string& path, ReadDone done) override;
  void Listen(const std::string& path, ListenerKey key, ValueHandler handler) override;
  void Unlisten(const std::string& path, const ListenerKey& key) override;
  void UpdateIf(const std::string& path, Value::Map expected, Value::Map values,
                ConditionalDone done) override;
  void OnDisconnectUpdate(const std::string& path, Value::Map values, WriteDone done) override;
  void OnDisconnectRemove(const std::string& path, WriteDone done) override;
  void CancelOnDisconnect(const std::string& path, WriteDone done) override;
  bool FlushPendingWrites(int timeout_ms) override;

  // ---- Auth ----
  void CreateUser(const std::string& email, const std::string& password, AuthDone done) override;
  void SignIn(const std::string& email, const std::string& password, AuthDone done) override;
  void RestoreKeptUser(AuthDone done) override;
  std::optional<AuthUser> CurrentUser() const override;
  bool DeleteCurrentUser(std::function<void(Outcome)> done = {}) override;

 private:
  enum class State { Closed, Connecting, Authenticating, Ready };
  enum class Kind { Update, Remove, Get, Listen, Unlisten };
  struct Listener {
    std::string path;
    ListenerKey key;
    ValueHandler handler;
    bool active = true;
    int64_t server_id = -1;                    // on the current connection
    std::optional<Value> last;                 // last value reported
    bool skip_if_unchanged = false;            // the first report after a re-registration
  };
  struct Op {
    int64_t id = 0;
    Kind kind = Kind::Update;
    std::string path;
    boost::json::object request;  // before it is issued
    std::string frame;            // the request's JSON text, its id included
    double issued = 0;
    bool sent = false;
    WriteDone write_done;
    ReadDone read_done;
    std::shared_ptr<Listener> listener;  // Listen
  };
  struct HttpCall {
    std::function<void(int, const std::string&)> done;
  };

  void Log(LogLevel level, const std::string& text);
  void Connect();
  void Disconnect(bool reconnect);
  void ScheduleReconnect();
  void OnReady();
  void SendListen(const std::shared_ptr<Listener>& l);
  void Issue(Op op);
  void IssueWrite(Kind kind, const std::string& path, WriteDone done, boost::json::object request);
  void FlushQueue();
  void Answer(int64_t id, const struct AnswerData& a);
  void FailOp(Op& op, const DatabaseError& e);
  void Account(const std::string& path, const std::string& email, const std::string& password, AuthDone done);
  void StartHttp(const std::string& method, const std::string& path, const std::string& body,
                 const std::string& bearer, std::function<void(int, const std::string&)> done);
  void MaybeSendDelete();
  void Check(std::shared_ptr<std::function<void(DependencyStatus)>> done, double started);
  void Post(std::function<void()> fn) { dispatcher_.Post(std::move(fn)); }

  Transport& transport_;
  Dispatcher& dispatcher_;
  std::function<double()> clock_;
  Options options_;
  tree::PushKeyGenerator push_keys_;
  std::mt19937 jitter_{std::random_device{}()};

  struct Account_ {
    AuthUser user;
    std::string token;
  };
  std::optional<Account_> account_;

  State state_ = State::Closed;
  int socket_ = -1;
  int64_t auth_id_ = -1;
  double backoff_ = 0;
  double reconnect_at_ = -1;

  int64_t next_id_ = 1;
  std::deque<Op> ops_;  // issued, not answered, in issue order
  int pending_writes_ = 0;
  std::vector<std::shared_ptr<Listener>> listeners_;

  int next_request_ = 1;
  std::map<int, HttpCall> http_;

  struct PendingDelete {
    std::string token;
    std::string uid;
    std::function<void(Outcome)> done;
    double asked = 0;
  };
  std::optional<PendingDelete> delete_;

  struct PendingCheck {
    std::shared_ptr<std::function<void(DependencyStatus)>> done;
    double started = 0;
    double retry_at = 0;
  };
  std::vector<PendingCheck> checks_;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace salvo::webclient
