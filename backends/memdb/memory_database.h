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
#include <variant>

#include "platform/auth.h"
#include "platform/database.h"
#include "platform/engine.h"
#include "tree/push_key.h"
#include "tree/tree_store.h"

namespace salvo::memdb {

enum class MemoryOp { Check, Update, Remove, Get, Listen, CreateUser, SignIn, DeleteUser };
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

class MemoryBackend {
 public:
  MemoryBackend();
  MemoryBackend(const MemoryBackend&) = delete;
  MemoryBackend& operator=(const MemoryBackend&) = delete;

  // The whole tree as indented JSON text ("null" when empty): the sim's `db`.
  std::string Dump() const;
  // The value at a path now (tests).
  Value Get(std::string_view path) const;
  // Runs `fn` on the store under the backend's lock (tests seeding data).
  // Listener reports it causes are posted as for any write.
  void WithStore(const std::function<void(tree::TreeStore&)>& fn);

  std::string NewPushKey() { return push_keys_.Next(); }

  // Accounts. Errors are the message a failed completion carries.
  struct Account {
    std::string uid;
    std::string email;
    std::string password;
  };
  // The new account, or an error message.
  std::variant<Account, std::string> CreateAccount(const std::string& email,
                                                   const std::string& password);
  std::variant<Account, std::string> CheckPassword(const std::string& email,
                                                   const std::string& password) const;
  bool DeleteAccount(const std::string& uid);
  std::size_t account_count() const;

 private:
  friend class MemoryDatabase;
  mutable std::mutex mu_;
  tree::TreeStore store_;                    // guarded by mu_
  std::map<std::string, Account> accounts_;  // by e-mail; guarded by mu_
  tree::PushKeyGenerator push_keys_;         // thread-safe itself
  std::mt19937_64 uid_rng_;                  // guarded by mu_
};

class MemoryDatabase : public Database {
 public:
  // `auth` gives the signed-in account the access rules judge; may be nullptr
  // (nobody signed in).
  MemoryDatabase(MemoryBackend& backend, Dispatcher& dispatcher, const Auth* auth);
  ~MemoryDatabase() override;

  void set_access_rules(bool on) { rules_ = on; }
  bool access_rules() const { return rules_; }
  void InjectFault(MemoryOp op, Fault f) { faults_.Set(op, std::move(f)); }
  void ClearFault(MemoryOp op) { faults_.Clear(op); }
  void ClearFaults() { faults_.ClearAll(); }
  std::string Dump() const { return backend_.Dump(); }

  void CheckDependencies(std::function<void(DependencyStatus)> done) override;
  std::string NewPushKey() override { return backend_.NewPushKey(); }
  void Update(const std::string& path, Value::Map values, WriteDone done) override;
  void Remove(const std::string& path, WriteDone done) override;
  void Get(const std::string& path, ReadDone done) override;
  void Listen(const std::string& path, ListenerKey key, ValueHandler handler) override;
  void Unlisten(const std::string& path, const ListenerKey& key) override;
  // True when no completion of an issued write is still owed (delayed or
  // held by a Never fault); in-memory writes themselves apply at once.
  bool FlushPendingWrites(int timeout_ms) override;

 private:
  enum class WriteKind { Update, Remove };
  void Write(WriteKind kind, const std::string& path, const Value::Map* values, WriteDone done);
  void DoGet(const std::string& path, ReadDone done);
  void DoListen(const std::string& path, ListenerKey key, ValueHandler handler);
  std::string Uid() const;
  void PostWriteDone(const WriteDone& done, Outcome outcome, DatabaseError error, int delay);

  MemoryBackend& backend_;
  Dispatcher& dispatcher_;
  const Auth* auth_;
  bool rules_ = true;
  FaultPlan faults_;
  // Live registrations; a report checks its flag when it runs.
  std::map<std::tuple<std::string, const void*, std::string>, std::shared_ptr<bool>> active_;
  std::shared_ptr<std::atomic<int>> owed_writes_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<int> life_ = std::make_shared<int>(0);  // weak_ptrs tell if we are gone
};

class MemoryAuth : public Auth {
 public:
  MemoryAuth(MemoryBackend& backend, Dispatcher& dispatcher);
  ~MemoryAuth() override;

  void InjectFault(MemoryOp op, Fault f) { faults_.Set(op, std::move(f)); }
  void ClearFault(MemoryOp op) { faults_.Clear(op); }
  void ClearFaults() { faults_.ClearAll(); }

  void CreateUser(const std::string& email, const std::string& password, AuthDone done) override;
  void SignIn(const std::string& email, const std::string& password, AuthDone done) override;
  std::optional<AuthUser> CurrentUser() const override { return current_; }
  bool DeleteCurrentUser(std::function<void(Outcome)> done = {}) override;

 private:
  // What a completed account operation does to the signed-in account.
  enum class Effect { SignIn, SignOut };
  // Runs an account operation with its fault: `attempt` runs when the
  // completion is delivered, and the signed-in account changes with it.
  void Run(MemoryOp op, std::function<std::variant<MemoryBackend::Account, std::string>()> attempt,
           Effect effect, AuthDone done);

  MemoryBackend& backend_;
  Dispatcher& dispatcher_;
  FaultPlan faults_;
  std::optional<AuthUser> current_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace salvo::memdb
