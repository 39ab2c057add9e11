// The in-process database and accounts service, for tests and offline play.
//
// One MemoryBackend holds the tree (a TreeStore) and the accounts; several
// game instances in one process share it, each with its own MemoryDatabase
// and MemoryAuth, built on that instance's Dispatcher. So two games in one
// test see each other's writes exactly as two phones would.
//
// Threads and order: nothing runs inline in the caller. Every completion and
// every listener report is posted to the owning instance's dispatcher. A write
// is applied at once (under the backend's lock) and posts, in this order, the
// reports of every instance's listeners it reaches and then its own
// completion, so completions and reports keep the order of the writes across
// instances. Listener reports queued before Unlisten (or before the instance
// is destroyed) are dropped, not delivered. The dispatcher must outlive the
// MemoryDatabase/MemoryAuth built on it; the backend must outlive both.
//
// Access rules (tree/access_rules.h) are on by default, judged with the uid
// of the instance's signed-in account (none: everything is refused); tests of
// the database itself may switch them off. A refusal is a Faulted outcome
// (listeners: an error report) with code "permission_denied" (the same codes as salvo-server's wire protocol).
//
// Fault injection, per instance and per operation kind (LevelDB's SpecialEnv):
// InjectFault(op, fault) makes the next `times` operations of that kind (all
// of them with times = -1) fail, be cancelled, never complete, end
// Incomplete, be delayed by N posts, or (readiness check) report a chosen
// status. Failed, cancelled, incomplete and never-completing writes are not
// applied. A delayed write is applied at once (one client's writes stay in
// the order issued) and only its completion comes N posts later; a delayed
// read, listen, readiness check or account operation happens N posts later.
// With a dispatcher that runs, per frame, the work queued before the frame
// began (QueuedDispatcher::RunOnce in queued_dispatcher.h), N posts are N
// frames.
//
// Conditional updates (UpdateIf) are judged and applied under the backend's
// lock, so two instances racing on one condition see exactly one applied.
//
// Presence (on-disconnect writes): each MemoryDatabase is one connection.
// SimulateDisconnect() ends it: its on-disconnect registrations become
// pending on the backend, due after the grace time
// (MemoryBackend::set_ondisconnect_grace, 30 seconds by default). The backend
// has an explicit clock and no other: MemoryBackend::AdvanceClock(seconds)
// moves it on and performs what fell due, in the order the registrations were
// made, each as one ordinary write of the registering account (access rules
// judged again; a refused one is dropped), posting listener reports as any
// write. SimulateReconnect() comes back: the account's pending writes are
// cancelled (a sign-in of the same account on any instance cancels them too)
// and the instance's own registrations are live again, as the network client
// registers them again after a reconnect. While disconnected, the instance's
// other operations keep working (only presence is simulated); registrations
// made meanwhile go live at the reconnect. Destroying a MemoryDatabase ends
// its connection as SimulateDisconnect does.
//
// Kept accounts: a MemoryAuth built with a device name keeps its signed-in
// account under that name on the backend (a successful CreateUser or SignIn
// keeps it, a successful DeleteCurrentUser forgets it). A later MemoryAuth
// with the same device name resumes it with RestoreKeptUser, so a test can
// "reload" an instance: destroy it, build it again, restore. A kept account
// deleted meanwhile answers "session expired" and is forgotten.
//
// Reproducible runs: MemoryBackend::set_seed (or the constructor's seed)
// draws user ids and the random part of push keys from a generator seeded
// with it, and takes push keys' time from the backend's explicit clock
// (counted from 2026-01-01), so the same seed and the same calls give the
// same ids and keys. Unseeded, both come from the operating system's
// randomness and the wall clock, as on salvo-server.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/auth.h"
#include "platform/database.h"
#include "platform/engine.h"
#include "platform/guarded_dispatcher.h"
#include "platform/lifetime.h"
#include "platform/status.h"
#include "tree/push_key.h"
#include "tree/tree_store.h"

namespace salvo::memdb {

enum class MemoryOp {
  Check,
  Update,
  Remove,
  Get,
  Listen,
  CreateUser,
  SignIn,
  DeleteUser,
  UpdateIf,
  OnDisconnect,  // registering an on-disconnect update or removal
  CancelOnDisconnect,
  RestoreUser,
};
const char* MemoryOpName(MemoryOp op);

struct Fault {
  enum class Kind {
    Fail,         // Faulted with `message` (listen: an error report)
    Cancel,       // Canceled (listen: an error report "canceled")
    Never,        // nothing happens and no completion ever comes
    Incomplete,   // Outcome::Incomplete (listen: no registration, no report)
    Delay,        // as usual, `delay_posts` posts later
    Unavailable,  // readiness check: reports `status`
  };
  Kind kind = Kind::Fail;
  int delay_posts = 0;
  DependencyStatus status = DependencyStatus::UnavailableOther;
  std::string message = "injected failure";
  int times = -1;  // how many operations it hits; -1: every one until cleared

  static Fault Failing(std::string message = "injected failure");
  static Fault Canceled();
  static Fault NeverCompletes();
  static Fault Incomplete();
  static Fault Delayed(int posts);
  static Fault Unavailable(DependencyStatus status);
  Fault Times(int n) const;
};

// The faults switched on for one instance. Used on the instance's thread.
class FaultPlan {
 public:
  void Set(MemoryOp op, Fault f);
  void Clear(MemoryOp op);
  void ClearAll();
  // The fault that hits this operation, if any (counts it against `times`).
  std::optional<Fault> Take(MemoryOp op);

 private:
  std::map<MemoryOp, Fault> faults_;
};

// Runs `work` on `d` after `posts` extra posts (0: posted once, as usual).
void PostAfter(Dispatcher& d, int posts, std::function<void()> work);

// One on-disconnect registration.
struct OnDisconnectWrite {
  bool remove = false;
  std::string path;
  Value::Map values;  // the update's, when not a removal
  std::string uid;    // the account that registered it
};

class MemoryBackend {
 public:
  // Unseeded: operating-system randomness and the wall clock.
  MemoryBackend();
  explicit MemoryBackend(uint64_t seed);
  MemoryBackend(const MemoryBackend&) = delete;
  MemoryBackend& operator=(const MemoryBackend&) = delete;

  // The whole tree as indented JSON text ("null" when empty): the sim's `db`.
  std::string Dump() const;
  // The value at a path now (tests).
  Value Get(std::string_view path) const;
  // Runs `fn` on the store under the backend's lock (tests seeding data).
  // Listener reports it causes are posted as for any write.
  void WithStore(const std::function<void(tree::TreeStore&)>& fn);

  std::string NewPushKey();
  // Draws user ids and push keys from a generator seeded with `seed` from now
  // on (see the header comment).
  void set_seed(uint64_t seed);

  // Presence: the grace time, the explicit clock, and what is pending.
  void set_ondisconnect_grace(double seconds);
  // Moves the clock on and performs every pending on-disconnect write whose
  // grace has run out.
  void AdvanceClock(double seconds);
  double clock_seconds() const;
  std::size_t pending_ondisconnect() const;

  // Accounts. An error's message is what a failed completion carries; its
  // code is the one salvo-server answers with ("invalid_email",
  // "invalid_password", "email_taken", "wrong_credentials").
  struct Account {
    std::string uid;
    std::string email;
    std::string password;
  };
  // The new account in `*account` when ok.
  Status CreateAccount(const std::string& email, const std::string& password, Account* account);
  // The account of these credentials in `*account` when ok.
  Status CheckPassword(const std::string& email, const std::string& password, Account* account) const;
  bool DeleteAccount(const std::string& uid);
  std::size_t account_count() const;
  // The account with this uid now, if any.
  std::optional<Account> AccountOf(const std::string& uid) const;

  // The account kept on a device ("" for none).
  std::string KeptUid(const std::string& device) const;
  void Keep(const std::string& device, const std::string& uid);
  void Forget(const std::string& device);

 private:
  friend class MemoryDatabase;
  friend class MemoryAuth;
  struct Pending {
    uint64_t order = 0;
    double due = 0;
    bool rules = true;
    OnDisconnectWrite write;
  };
  // The connection's registrations become pending (its owner is gone).
  void MakePending(bool rules, const std::vector<OnDisconnectWrite>& writes);
  // Cancels the account's pending writes (the account authenticated again).
  void CancelPending(const std::string& uid);
  void PerformDueLocked();

  mutable std::mutex mu_;
  tree::TreeStore store_;                    // guarded by mu_
  std::map<std::string, Account> accounts_;  // by e-mail; guarded by mu_
  std::map<std::string, std::string> kept_;  // device -> uid; guarded by mu_
  std::vector<Pending> pending_;             // in order; guarded by mu_
  uint64_t next_pending_ = 1;                // guarded by mu_
  double grace_ = 30;                        // guarded by mu_
  std::atomic<int64_t> clock_ms_{0};
  std::shared_ptr<tree::PushKeyGenerator> push_keys_;  // guarded by mu_ (the pointer)
  std::mt19937_64 uid_rng_;                            // guarded by mu_
};

class MemoryDatabase : public Database {
 public:
  // `auth` gives the signed-in account the access rules judge; may be nullptr
  // (nobody signed in).
  MemoryDatabase(MemoryBackend& backend, Dispatcher& dispatcher, const Auth* auth);
  ~MemoryDatabase() override;
  // Ends its registrations and drops every completion still to come; the
  // connection itself stays until the instance goes.
  void Stop() override;

  void set_access_rules(bool on) { rules_ = on; }
  // Presence (see the header comment).
  void SimulateDisconnect();
  void SimulateReconnect();
  bool connected() const { return connected_; }
  // This instance's on-disconnect registrations, in order.
  const std::vector<OnDisconnectWrite>& ondisconnect_writes() const { return held_; }

  bool access_rules() const { return rules_; }
  void InjectFault(MemoryOp op, Fault f) { faults_.Set(op, std::move(f)); }
  void ClearFault(MemoryOp op) { faults_.Clear(op); }
  void ClearFaults() { faults_.ClearAll(); }
  std::string Dump() const { return backend_.Dump(); }

  void CheckDependencies(std::function<void(DependencyStatus)> done) override;
  std::string NewPushKey() override { return backend_.NewPushKey(); }
  void Update(const std::string& path, Value::Map values, WriteDone done) override;
  void UpdateIf(const std::string& path, Value::Map expected, Value::Map values,
                ConditionalDone done) override;
  void Remove(const std::string& path, WriteDone done) override;
  void Get(const std::string& path, ReadDone done) override;
  void Listen(const std::string& path, ListenerKey key, ValueHandler handler) override;
  void Unlisten(const std::string& path, const ListenerKey& key) override;
  void OnDisconnectUpdate(const std::string& path, Value::Map values, WriteDone done) override;
  void OnDisconnectRemove(const std::string& path, WriteDone done) override;
  void CancelOnDisconnect(const std::string& path, WriteDone done) override;
  // True when no completion of an issued write is still owed (delayed or
  // held by a Never fault); in-memory writes themselves apply at once.
  bool FlushPendingWrites(int timeout_ms) override;

 private:
  enum class WriteKind { Update, Remove, UpdateIf };
  void Write(WriteKind kind, const std::string& path, const Value::Map* values,
             const Value::Map* expected, ConditionalDone done);
  void RegisterOnDisconnect(OnDisconnectWrite w, WriteDone done);
  // The fault that hits a write: the posts its completion is delayed by, or
  // nullopt when the fault has ended the write (told through `done`, or never).
  std::optional<int> WriteFault(MemoryOp op, const ConditionalDone& done);
  void DoGet(const std::string& path, ReadDone done);
  void DoListen(const std::string& path, ListenerKey key, ValueHandler handler);
  std::string Uid() const;
  void PostWriteDone(const ConditionalDone& done, Outcome outcome, DatabaseError error,
                     bool applied, int delay);

  MemoryBackend& backend_;
  GuardedDispatcher dispatcher_;  // closed by Stop
  const Auth* auth_;
  bool rules_ = true;
  bool connected_ = true;
  std::vector<OnDisconnectWrite> held_;
  FaultPlan faults_;
  // Live registrations; a report checks its flag when it runs.
  std::map<std::tuple<std::string, const void*, std::string>, Lifetime> active_;
  std::shared_ptr<std::atomic<int>> owed_writes_ = std::make_shared<std::atomic<int>>(0);
  Lifetime life_;  // its guards tell late work that we are gone
};

class MemoryAuth : public Auth {
 public:
  // `device` names the device's storage for the kept account ("": none, so
  // nothing is kept and RestoreKeptUser answers "no kept account").
  MemoryAuth(MemoryBackend& backend, Dispatcher& dispatcher, std::string device = {});
  ~MemoryAuth() override;
  void Stop() override { dispatcher_.Close(); }

  void InjectFault(MemoryOp op, Fault f) { faults_.Set(op, std::move(f)); }
  void ClearFault(MemoryOp op) { faults_.Clear(op); }
  void ClearFaults() { faults_.ClearAll(); }

  void CreateUser(const std::string& email, const std::string& password, AuthDone done) override;
  void SignIn(const std::string& email, const std::string& password, AuthDone done) override;
  void RestoreKeptUser(AuthDone done) override;
  std::optional<AuthUser> CurrentUser() const override { return current_; }
  bool DeleteCurrentUser(std::function<void(Outcome)> done = {}) override;

 private:
  // What a completed account operation does to the signed-in account.
  enum class Effect { SignIn, SignOut };
  // Runs an account operation with its fault: `attempt` runs when the
  // completion is delivered, and the signed-in account changes with it.
  void Run(MemoryOp op, std::function<Status(MemoryBackend::Account*)> attempt, Effect effect, AuthDone done);

  MemoryBackend& backend_;
  GuardedDispatcher dispatcher_;  // closed by Stop
  std::string device_;
  FaultPlan faults_;
  std::optional<AuthUser> current_;
  Lifetime life_;
};

}  // namespace salvo::memdb
