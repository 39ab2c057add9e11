// The client side of salvo-server's wire protocol (docs/protocol.md, version
// 2), written once and doing no I/O of its own: the game's Database and Auth
// on top of a Transport that the platform provides. The browser client
// (backends/webclient: the page's WebSocket and fetch) and the native client
// (backends/netclient: Asio) are transports under it. The load bench keeps a
// lean client of its own (bench/), on purpose.
//
// Single-threaded: every call (the game's, the transport's events and Tick)
// is made on one thread, or on one strand. Completions and listener reports
// are posted to the Dispatcher, never run inline; a report never runs after
// its listener was removed (or replaced) on the core's thread, nor after the
// core is destroyed.
//
// What it does:
// - Accounts over HTTP (sign-up, sign-in, delete with the bearer token). The
//   WebSocket opens once an account is signed in and again after each new
//   sign-in; it authenticates with the account's token and protocol 2. A
//   dropped connection is opened again with jittered exponential backoff
//   (capped).
// - Requests carry ids; writes (update, conditional update, remove,
//   on-disconnect registration and cancellation) carry write ids ("wid": a
//   random 16-byte prefix per client plus a counter). Operations leave in the
//   order they were issued. Without an authenticated connection they wait:
//   writes up to `offline_write_limit`, reads up to `read_wait_limit`, at
//   most `queue_limit` operations; past a bound an operation completes
//   Faulted ("disconnected", "queue_full"), never dropped silently. Those
//   sent but not answered when the connection dropped are sent again, first
//   and in their order, with the same write ids: the server recognises a
//   write it already applied and answers it without applying it again, so a
//   replay never overwrites a newer write another client made meanwhile.
// - After each authentication, in this order: the on-disconnect writes the
//   client holds are registered again (the server's earlier registrations of
//   this account are cancelled by the authentication itself), every live
//   listener is registered again (its first report is skipped when it equals
//   the last one reported, so the game sees current values and no
//   repeats), then the waiting operations leave.
// - Listen of a path and key that is already registered replaces it (see
//   platform/database.h): one report stream continues, with a fresh first
//   report for the new handler.
// - Deleting the account waits (up to `delete_flush_limit`) for the writes
//   issued before it to be answered.
// - The readiness check is Available when GET /healthz answers 200 within
//   `check_limit`, UnavailableOther otherwise.
// - The signed-in account's token is kept in a TokenStorage (the device's
//   storage, supplied by the platform) from a successful sign-up or sign-in
//   until a successful deletion or a refused token; RestoreKeptUser resumes
//   it.
// FlushPendingWrites does not block: it tells whether nothing is on its way
// (Busy); a transport that can block waits for that itself.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/auth.h"
#include "platform/database.h"
#include "platform/engine.h"
#include "platform/lifetime.h"
#include "tree/push_key.h"

namespace salvo::dbclient {

// How the core reaches the server. Every event comes back through the
// core's On* calls, on the core's thread, never inline inside these calls.
class Transport {
 public:
  virtual ~Transport() = default;
  // Opens a WebSocket to the server's /db; returns its handle (events name
  // it), or a negative number when none can be opened.
  virtual int OpenSocket() = 0;
  virtual void Send(int socket, const std::string& text) = 0;
  // Closes it; no event of it follows.
  virtual void Close(int socket) = 0;
  // An HTTP request to the server; its end comes back through
  // ClientCore::OnHttpDone with the same `request` (status 0 when it could
  // not be made or timed out, with why in the body when the transport knows:
  // an account call's failure message carries it).
  virtual void Http(int request, const std::string& method, const std::string& path,
                    const std::string& body, const std::string& bearer) = 0;
};

// The device's storage for the kept account: one small text record.
class TokenStorage {
 public:
  virtual ~TokenStorage() = default;
  // The record kept, "" when none (or it cannot be read).
  virtual std::string Load() = 0;
  // Keeps `record`; "" forgets it.
  virtual void Save(const std::string& record) = 0;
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
  // Where connection trouble is told (the engine's log); called on the core's
  // thread.
  std::function<void(LogLevel, const std::string&)> log;
};

class ClientCore final : public Database, public Auth {
 public:
  // `clock`: seconds, monotonic. `storage` may be nullptr (nothing is kept);
  // it must outlive the core.
  ClientCore(Transport& transport, Dispatcher& dispatcher, std::function<double()> clock,
             Options options = {}, TokenStorage* storage = nullptr);
  ~ClientCore() override;
  // Both the database's and the accounts' Stop: nothing reaches the
  // dispatcher afterwards.
  void Stop() override;

  // ---- From the transport ----
  void OnSocketOpen(int socket);
  void OnSocketMessage(int socket, const std::string& text);
  void OnSocketClosed(int socket, int code);
  void OnHttpDone(int request, int status, const std::string& body);
  // Timers (reconnects, bounds of waiting operations, readiness retries).
  // Called often (once per frame in the browser).
  void Tick();

  // Writes issued and not yet answered.
  int PendingWrites() const { return pending_writes_; }
  // Whether writes or an account deletion are still on their way (what an
  // ending application waits for).
  bool Busy() const { return pending_writes_ > 0 || delete_.has_value(); }
  // Whether the WebSocket is open and authenticated.
  bool Connected() const { return state_ == State::Ready; }
  // This client's write-id prefix (tests).
  const std::string& write_id_prefix() const { return wid_prefix_; }

  // ---- Database ----
  void CheckDependencies(std::function<void(DependencyStatus)> done) override;
  std::string NewPushKey() override { return push_keys_.Next(); }
  void Update(const std::string& path, Value::Map values, WriteDone done) override;
  void UpdateIf(const std::string& path, Value::Map expected, Value::Map values,
                ConditionalDone done) override;
  void Remove(const std::string& path, WriteDone done) override;
  void Get(const std::string& path, ReadDone done) override;
  // Asks the server for only the children that pass (a get with "where" and
  // "fields") and filters the answer once more, so a server that ignored the
  // option still gives the same snapshot.
  void GetWhere(const std::string& path, ChildFilter filter, ReadDone done) override;
  void Listen(const std::string& path, ListenerKey key, ValueHandler handler) override;
  void Unlisten(const std::string& path, const ListenerKey& key) override;
  void OnDisconnectUpdate(const std::string& path, Value::Map values, WriteDone done) override;
  void OnDisconnectRemove(const std::string& path, WriteDone done) override;
  void CancelOnDisconnect(const std::string& path, WriteDone done) override;
  bool FlushPendingWrites(int timeout_ms) override;

  // ---- Auth ----
  void CreateUser(const std::string& email, const std::string& password, AuthDone done) override;
  void SignIn(const std::string& email, const std::string& password, AuthDone done) override;
  void RestoreKeptUser(AuthDone done) override;
  // The signed-in account: it changes as the core learns of the change (a
  // completed sign-in, a deletion, a refused token), before the completion
  // that tells of it runs. Safe to call from any thread.
  std::optional<AuthUser> CurrentUser() const override;
  bool DeleteCurrentUser(std::function<void(Outcome)> done = {}) override;

 private:
  enum class State { Closed, Connecting, Authenticating, Ready };
  enum class Kind { Update, UpdateIf, Remove, Get, Listen, Unlisten, OnDisconnect, Cancel };
  struct Listener {
    std::string path;
    ListenerKey key;
    ValueHandler handler;
    // Read where its reports run (the game's thread) and written on the
    // core's thread.
    std::atomic<bool> active{true};
    int64_t server_id = -1;           // on the current connection
    std::optional<Value> last;        // last value reported
    bool skip_if_unchanged = false;   // the first report after a re-registration
  };
  // An on-disconnect registration the client holds.
  struct Held {
    uint64_t serial = 0;
    std::string path;
    bool remove = false;
    Value::Map values;
    // Completions of registrations not yet answered by the server.
    std::vector<WriteDone> waiting;
  };
  struct Op {
    int64_t id = 0;
    Kind kind = Kind::Update;
    std::string path;
    boost::json::object request;  // before it is issued
    std::string frame;            // the request's JSON text, its id and write id included
    double issued = 0;
    bool sent = false;
    WriteDone write_done;
    ConditionalDone cond_done;  // UpdateIf
    ReadDone read_done;
    std::optional<ChildFilter> filter;  // Get of the children that pass
    std::shared_ptr<Listener> listener;  // Listen
    uint64_t held = 0;                   // OnDisconnect: the registration it sends
    bool counted = false;                // counts in PendingWrites
    bool is_write() const { return kind != Kind::Get && kind != Kind::Listen && kind != Kind::Unlisten; }
  };
  struct AnswerData;

  void Log(LogLevel level, const std::string& text);
  void Connect();
  void Disconnect(bool reconnect);
  void ScheduleReconnect();
  void OnReady();
  void OnAuthRefused(const DatabaseError& e);
  void SendListen(const std::shared_ptr<Listener>& l);
  void SendHeld(Held& h);
  void SendNow(Op& op);
  void GetOp(const std::string& path, std::optional<ChildFilter> filter, ReadDone done);
  void Issue(Op op);
  void IssueWrite(Kind kind, const std::string& path, boost::json::object request, Op op);
  void FlushQueue();
  void Answer(int64_t id, const AnswerData& a);
  void FailOp(Op& op, const DatabaseError& e);
  void FinishWrite(Op& op, Outcome outcome, const DatabaseError& e, bool applied);
  void HeldAnswered(uint64_t serial, bool ok, const DatabaseError& e);
  void Account(const std::string& path, const std::string& email, const std::string& password,
               AuthDone done);
  void SignedIn(const AuthUser& user, const std::string& token);
  // Completes a restore: ok with the account, or Faulted with `status`.
  void FinishRestore(Status status);
  void KeepToken();
  void ForgetToken();
  void StartHttp(const std::string& method, const std::string& path, const std::string& body,
                 const std::string& bearer, std::function<void(int, const std::string&)> done);
  void MaybeSendDelete();
  void Check(std::shared_ptr<std::function<void(DependencyStatus)>> done, double started);
  void Post(std::function<void()> fn);
  // Sets the signed-in account as CurrentUser tells it, then posts `then`.
  void PostUser(std::optional<AuthUser> user, std::function<void()> then);
  std::string NextWriteId();

  Transport& transport_;
  Dispatcher& dispatcher_;
  std::function<double()> clock_;
  Options options_;
  TokenStorage* storage_;
  tree::PushKeyGenerator push_keys_;
  std::mt19937 jitter_{std::random_device{}()};
  std::string wid_prefix_;
  uint64_t next_wid_ = 1;

  struct Account_ {
    AuthUser user;
    std::string token;
  };
  std::optional<Account_> account_;
  // A RestoreKeptUser waiting for the server's word on the kept token.
  AuthDone restoring_;

  // The signed-in account as CurrentUser tells it, read from any thread.
  struct ToldUser {
    std::mutex mu;
    std::optional<AuthUser> user;  // guarded by mu
  };
  std::shared_ptr<ToldUser> told_ = std::make_shared<ToldUser>();

  State state_ = State::Closed;
  int socket_ = -1;
  int64_t auth_id_ = -1;
  double backoff_ = 0;
  double reconnect_at_ = -1;

  int64_t next_id_ = 1;
  std::deque<Op> ops_;  // issued, not answered, in issue order
  int pending_writes_ = 0;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::vector<Held> held_;  // on-disconnect registrations, in order
  uint64_t next_held_ = 1;

  int next_request_ = 1;
  std::map<int, std::function<void(int, const std::string&)>> http_;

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

  Lifetime life_;  // late completions check its guard
};

}  // namespace salvo::dbclient
