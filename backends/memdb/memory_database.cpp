/*
 * An in-memory database with accounts, whose answers reach the caller through a dispatcher.
 * MemoryBackend holds the shared tree, accounts, kept sign-ins and pending on-disconnect writes
 * under one mutex; MemoryDatabase and MemoryAuth are its clients. An operation first takes any
 * fault planned for it, then does its checks and its work, and posts the result instead of calling
 * back directly. On-disconnect writes are held by the connection, become pending when it ends, and
 * are performed once the explicit clock passes their grace, unless the account signs in or
 * reconnects first.
 */
#include "backends/memdb/memory_database.h"

#include <algorithm>
#include <cctype>

#include "tree/access_rules.h"
#include "tree/path.h"
#include "tree/value_json.h"

namespace salvo::memdb {


const char* MemoryOpName(MemoryOp op) {
  switch (op) {
    case MemoryOp::Check:
      return "check";
    case MemoryOp::Update:
      return "update";
    case MemoryOp::Remove:
      return "remove";
    case MemoryOp::Get:
      return "get";
    case MemoryOp::Listen:
      return "listen";
    case MemoryOp::CreateUser:
      return "create user";
    case MemoryOp::SignIn:
      return "sign in";
    case MemoryOp::DeleteUser:
      return "delete user";
    case MemoryOp::UpdateIf:
      return "update if";
    case MemoryOp::OnDisconnect:
      return "on disconnect";
    case MemoryOp::CancelOnDisconnect:
      return "cancel on disconnect";
    case MemoryOp::RestoreUser:
      return "restore user";
  }
  // Reached only by a value outside the cases above. With no default in the switch, a compiler can
  // warn when a new operation lacks its name.
  return "?";
}

// ---- Faults ------------------------------------------------------------------

Fault Fault::Failing(std::string message) {
  Fault f;
  f.kind = Kind::Fail;
  f.message = std::move(message);
  return f;
}
Fault Fault::Canceled() {
  Fault f;
  f.kind = Kind::Cancel;
  return f;
}
Fault Fault::NeverCompletes() {
  Fault f;
  f.kind = Kind::Never;
  return f;
}
Fault Fault::Incomplete() {
  Fault f;
  f.kind = Kind::Incomplete;
  return f;
}
Fault Fault::Delayed(int posts) {
  Fault f;
  f.kind = Kind::Delay;
  f.delay_posts = posts;
  return f;
}
Fault Fault::Unavailable(DependencyStatus status) {
  Fault f;
  f.kind = Kind::Unavailable;
  f.status = status;
  return f;
}
// Works on a copy, so the fault it is called on keeps its own count. Take reads the number: above
// zero it is counted down, otherwise the fault stays until it is cleared.
Fault Fault::Times(int n) const {
  Fault f = *this;
  f.times = n;
  return f;
}

// An operation has at most one fault: a second Set replaces the first together with its remaining
// count.
void FaultPlan::Set(MemoryOp op, Fault f) { faults_.insert_or_assign(op, std::move(f)); }
void FaultPlan::Clear(MemoryOp op) { faults_.erase(op); }
void FaultPlan::ClearAll() { faults_.clear(); }

// Hands out the fault for op and counts one use. With times 2, the first call leaves 1, the second
// reaches 0 and erases the entry, and the third finds nothing. The copy is made before the erase,
// which would otherwise destroy the fault being returned.
std::optional<Fault> FaultPlan::Take(MemoryOp op) {
  const auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  Fault f = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return f;
}

// Runs work after the given number of extra trips through the dispatcher. With posts 2, two tasks
// only post the next one and the third is the work itself; with 0 it is posted once. The
// dispatcher is captured by reference, so it must outlive the whole chain.
void PostAfter(Dispatcher& d, int posts, std::function<void()> work) {
  if (posts <= 0) {
    d.Post(std::move(work));
    return;
  }
  d.Post(
      [&d, posts, work = std::move(work)]() mutable { PostAfter(d, posts - 1, std::move(work)); });
}

namespace {

DatabaseError Injected(const Fault& f) {
  if (f.kind == Fault::Kind::Cancel) return {"canceled", "the operation was canceled"};
  return {"injected", f.message};
}

// Only Cancel and Incomplete have outcomes of their own; the other kinds that get here count as a
// plain failure.
Outcome OutcomeOf(const Fault& f) {
  switch (f.kind) {
    case Fault::Kind::Cancel:
      return Outcome::Canceled;
    case Fault::Kind::Incomplete:
      return Outcome::Incomplete;
    default:
      return Outcome::Faulted;
  }
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char above 127 can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- MemoryBackend -------------------------------------------------------------

namespace {
// Where the explicit clock starts for seeded push keys: 2026-01-01 00:00 UTC.
constexpr int64_t kSeededEpochMs = 1767225600000;
// Limits the writes one MemoryDatabase holds at a time: with 16 held the next is refused, and
// cancelling some makes room again.
constexpr std::size_t kMaxOnDisconnect = 16;
constexpr std::size_t kMaxConditions = 16;
}  // namespace

MemoryBackend::MemoryBackend()
    : push_keys_(std::make_shared<tree::PushKeyGenerator>()), uid_rng_(std::random_device{}()) {}

MemoryBackend::MemoryBackend(uint64_t seed) : MemoryBackend() { set_seed(seed); }

// The new generator reads the explicit clock instead of real time, so its time moves only with
// AdvanceClock. Its lambda captures this, so the generator must not be used after the backend is
// gone. Account ids are drawn from uid_rng_, which is reseeded here too.
void MemoryBackend::set_seed(uint64_t seed) {
  auto keys = std::make_shared<tree::PushKeyGenerator>(
      [this] { return kSeededEpochMs + clock_ms_.load(); }, seed);
  std::lock_guard<std::mutex> lock(mu_);
  push_keys_ = std::move(keys);
  uid_rng_.seed(seed ^ 0x9e3779b97f4a7c15ULL);
}

std::string MemoryBackend::NewPushKey() {
  std::shared_ptr<tree::PushKeyGenerator> keys;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The shared pointer is copied under the lock and Next runs outside it. The copy keeps the
    // generator alive if set_seed swaps in another one meanwhile.
    keys = push_keys_;
  }
  return keys->Next();
}

void MemoryBackend::set_ondisconnect_grace(double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  grace_ = seconds;
}

double MemoryBackend::clock_seconds() const { return static_cast<double>(clock_ms_.load()) / 1000; }

std::size_t MemoryBackend::pending_ondisconnect() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

// Adding 0.5 rounds to the nearest millisecond: 0.0004 s adds 0 and 0.0006 s adds 1. A zero or
// negative step leaves the clock alone but still performs what is due.
void MemoryBackend::AdvanceClock(double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  if (seconds > 0) clock_ms_ += static_cast<int64_t>(seconds * 1000 + 0.5);
  PerformDueLocked();
}

// Queues the writes of an ended connection for the current time plus the grace: at clock 5 with a
// grace of 10 they are due at 15. The running number keeps their order among equal times. It locks
// mu_, which is not recursive, so the caller must not hold it.
void MemoryBackend::MakePending(bool rules, const std::vector<OnDisconnectWrite>& writes) {
  if (writes.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  const double due = clock_seconds() + grace_;
  for (const OnDisconnectWrite& w : writes) pending_.push_back({next_pending_++, due, rules, w});
  PerformDueLocked();  // a grace of zero performs them at once
}

// Drops pending writes by the uid stored at registration, whichever connection they came from. An
// empty uid cancels nothing, so writes registered while nobody was signed in stay pending.
void MemoryBackend::CancelPending(const std::string& uid) {
  if (uid.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(pending_, [&](const Pending& p) { return p.write.uid == uid; });
}

// Performs the pending writes whose time has come; the caller must hold mu_. They are first moved
// out of pending_, then applied by due time and, for equal times, in the order they were queued.
// Being applied one by one, a later write has its rules checked against the tree the earlier ones
// left.
void MemoryBackend::PerformDueLocked() {
  const double now = clock_seconds();
  std::vector<Pending> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->due <= now) {
      due.push_back(std::move(*it));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
  for (const Pending& p : due) {
    const OnDisconnectWrite& w = p.write;
    if (p.rules) {
      // The rules are asked again at this moment, in the name of the uid from registration,
      // because the tree may have changed since then.
      const tree::AccessDecision d = tree::CheckAccess(
          {w.uid, w.remove ? tree::Operation::Remove : tree::Operation::Write, w.path,
           w.remove ? nullptr : &w.values},
          [this](std::string_view path) { return store_.Get(path); });
      if (!d.allowed) continue;  // refused now: dropped, as the server drops it
    }
    if (w.remove) {
      store_.Remove(w.path);
    } else {
      store_.Update(w.path, w.values);
    }
  }
}

std::string MemoryBackend::Dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tree::ToPrettyJsonText(*store_.Get(""));
}

// Reads straight from the tree, past rules and faults. Where the store gives no value, the caller
// gets a default Value.
Value MemoryBackend::Get(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto v = store_.Get(path);
  return v ? *v : Value();
}

// fn runs while mu_ is held, so it must work on the store it is given: calling a backend method
// that locks mu_ would deadlock.
void MemoryBackend::WithStore(const std::function<void(tree::TreeStore&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  fn(store_);
}

// Checks the form of the input before taking the lock, then stores the account under the
// lowercased email, so spellings that differ only in case name one account. The Account itself
// keeps the email as typed. The output is written only on success.
Status MemoryBackend::CreateAccount(const std::string& email, const std::string& password, Account* account) {
  const std::size_t at = email.find('@');
  // Asks for something on both sides of the first @: "@b" and "a@" are refused, "a@b" passes.
  if (at == std::string::npos || at == 0 || at + 1 == email.size()) {
    return Status::Error(status_code::kInvalidEmail, "The email address is badly formatted.");
  }
  if (password.size() < 6) {
    return Status::Error(status_code::kInvalidPassword,
                         "The given password is invalid. Password should be at least 6 characters.");
  }
  std::lock_guard<std::mutex> lock(mu_);
  const std::string id = Lower(email);
  if (accounts_.contains(id)) {
    return Status::Error(status_code::kEmailTaken, "The email address is already in use by another account.");
  }
  static constexpr char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string uid;
  // Draws 28 characters and repeats while an account already has that uid. The loop condition is a
  // lambda called on the spot that scans all accounts, since the map is keyed by email and not by
  // uid.
  do {
    uid.assign(28, '0');
    // The remainder is 0 to 61, which covers the 62 characters and leaves out the terminating
    // zero.
    for (char& c : uid) c = kAlnum[uid_rng_() % 62];
  } while ([&] {
    for (const auto& [e, a] : accounts_) {
      if (a.uid == uid) return true;
    }
    return false;
  }());
  Account a{uid, email, password};
  // Stored as a copy, because the local account is moved to the caller next.
  accounts_.emplace(id, a);
  *account = std::move(a);
  return Status::Ok();
}

// An unknown email and a wrong password give the same status code and differ only in the message.
Status MemoryBackend::CheckPassword(const std::string& email, const std::string& password,
                                    Account* account) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = accounts_.find(Lower(email));
  if (it == accounts_.end()) {
    return Status::Error(status_code::kWrongCredentials,
                         "There is no user record corresponding to this identifier. The user may have been "
                         "deleted.");
  }
  if (it->second.password != password) {
    return Status::Error(status_code::kWrongCredentials,
                         "The password is invalid or the user does not have a password.");
  }
  *account = it->second;
  return Status::Ok();
}

// Leaves kept_ alone: a device may still remember the uid, and RestoreKeptUser drops that entry
// when it finds no account for it.
bool MemoryBackend::DeleteAccount(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
    if (it->second.uid == uid) {
      accounts_.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<MemoryBackend::Account> MemoryBackend::AccountOf(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [e, a] : accounts_)
    if (a.uid == uid) return a;
  return std::nullopt;
}

std::string MemoryBackend::KeptUid(const std::string& device) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = kept_.find(device);
  // An empty string means that nothing is kept for the device.
  return it == kept_.end() ? std::string() : it->second;
}

void MemoryBackend::Keep(const std::string& device, const std::string& uid) {
  // A client without a device name is never remembered.
  if (device.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  kept_[device] = uid;
}

void MemoryBackend::Forget(const std::string& device) {
  std::lock_guard<std::mutex> lock(mu_);
  kept_.erase(device);
}

std::size_t MemoryBackend::account_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accounts_.size();
}

// ---- MemoryDatabase --------------------------------------------------------------

MemoryDatabase::MemoryDatabase(MemoryBackend& backend, Dispatcher& dispatcher, const Auth* auth)
    : backend_(backend), dispatcher_(dispatcher), auth_(auth) {}

// Ends the listeners before closing the dispatcher. Clearing active_ ends the registrations, so
// reports already queued are dropped when they run. With auth_ cleared, Uid gives an empty string
// from here on; the held writes carry their own uid and do not need it.
void MemoryDatabase::Stop() {
  std::lock_guard<std::mutex> lock(backend_.mu_);
  backend_.store_.UnlistenClient(this);
  active_.clear();
  dispatcher_.Close();
  auth_ = nullptr;  // the accounts service may go first from now on
}

// The inner block matters: MakePending locks the same mutex, so it has to be released first. After
// a simulated disconnect connected_ is false, and the held writes are not queued a second time.
MemoryDatabase::~MemoryDatabase() {
  {
    std::lock_guard<std::mutex> lock(backend_.mu_);
    backend_.store_.UnlistenClient(this);
    active_.clear();  // no report of a registration runs after this
  }
  // The connection ends with the instance.
  if (connected_) backend_.MakePending(rules_, held_);
}

void MemoryDatabase::SimulateDisconnect() {
  // A repeated call does nothing, so one lost connection queues its writes once.
  if (!connected_) return;
  connected_ = false;
  backend_.MakePending(rules_, held_);
}

void MemoryDatabase::SimulateReconnect() {
  if (connected_) return;
  connected_ = true;
  // Cancels by account, so pending writes that another connection registered for the same uid go
  // too. Writes already performed stay in the tree.
  backend_.CancelPending(Uid());
}

std::string MemoryDatabase::Uid() const {
  if (!auth_) return {};
  const auto user = auth_->CurrentUser();
  return user ? user->uid : std::string();
}

void MemoryDatabase::CheckDependencies(std::function<void(DependencyStatus)> done) {
  int delay = 0;
  if (auto f = faults_.Take(MemoryOp::Check)) {
    switch (f->kind) {
      case Fault::Kind::Never:
        return;
      case Fault::Kind::Delay:
        delay = f->delay_posts;
        break;
      // The remaining fault kinds are all answered with the fault's status field, whatever the
      // kind.
      default:
        dispatcher_.Post([done, s = f->status] { done(s); });
        return;
    }
  }
  PostAfter(dispatcher_, delay, [done] { done(DependencyStatus::Available); });
}

namespace {
// Adapts a plain callback to the conditional form by dropping the applied flag. An empty callback
// has to stay empty: wrapped, it would pass the test in PostWriteDone and throw when called.
ConditionalDone Unconditional(WriteDone done) {
  if (!done) return {};
  return [done = std::move(done)](Outcome o, const DatabaseError& e, bool) { done(o, e); };
}

// The numbers stand for WriteKind values, so the order of that enum must agree with these cases;
// otherwise a write would take another operation's fault.
MemoryOp OpOf(int kind) {
  switch (kind) {
    case 0:
      return MemoryOp::Update;
    case 1:
      return MemoryOp::Remove;
    default:
      return MemoryOp::UpdateIf;
  }
}

// What is wrong with a condition set, or "".
std::string ConditionError(const std::string& path, const Value::Map& expected) {
  if (expected.size() > kMaxConditions)
    return "at most " + std::to_string(kMaxConditions) + " conditions";
  for (const auto& [rel, v] : expected) {
    // An empty rel skips this test. A rel that is fine by itself can still fail the next one,
    // where it is joined to path and the whole depth counts.
    if (!rel.empty() && !tree::ParsePath(rel).ok()) return "condition path \"" + rel + "\" is not a path";
    if (!tree::ParsePath(tree::ChildPath(path, rel)).ok())
      return "condition path \"" + rel + "\" is too deep";
    if (v.is_map()) {
      const Status bad = tree::ValueError(v.as_map(), 0);
      if (!bad.ok()) return "condition value: " + bad.message;
    }
  }
  return {};
}
}  // namespace

// Passes a pointer to its own argument. That works because Write finishes with the values before
// it returns and only the answer is posted.
void MemoryDatabase::Update(const std::string& path, Value::Map values, WriteDone done) {
  Write(WriteKind::Update, path, &values, nullptr, Unconditional(std::move(done)));
}

void MemoryDatabase::UpdateIf(const std::string& path, Value::Map expected, Value::Map values,
                              ConditionalDone done) {
  Write(WriteKind::UpdateIf, path, &values, &expected, std::move(done));
}

void MemoryDatabase::Remove(const std::string& path, WriteDone done) {
  Write(WriteKind::Remove, path, nullptr, nullptr, Unconditional(std::move(done)));
}

// Posts the answer to a write. A delay postpones only the answer: whatever the write changed is in
// the tree already. Until a delayed answer runs it counts in owed_writes_, even without a
// callback. The task shares ownership of the counter, so it can count down after this database is
// gone.
void MemoryDatabase::PostWriteDone(const ConditionalDone& done, Outcome outcome,
                                   DatabaseError error, bool applied, int delay) {
  if (delay > 0) {
    ++*owed_writes_;
    PostAfter(dispatcher_, delay, [done, outcome, error, applied, owed = owed_writes_] {
      --*owed;
      if (done) done(outcome, error, applied);
    });
    return;
  }
  if (done) dispatcher_.Post([done, outcome, error, applied] { done(outcome, error, applied); });
}

// Tells the caller how to go on: 0 means no fault, a number means do the work and delay the answer
// by that much, and nullopt means stop, because the fault has settled the call and nothing may be
// written.
std::optional<int> MemoryDatabase::WriteFault(MemoryOp op, const ConditionalDone& done) {
  const auto f = faults_.Take(op);
  if (!f) return 0;
  switch (f->kind) {
    case Fault::Kind::Never:
      // Nothing lowers this count again, so FlushPendingWrites returns false from here on.
      ++*owed_writes_;
      return std::nullopt;
    case Fault::Kind::Delay:
      return f->delay_posts;
    default:
      PostWriteDone(done, OutcomeOf(*f), Injected(*f), false, 0);
      return std::nullopt;
  }
}

// The common path of Update, UpdateIf and Remove; values is null for a removal and expected is set
// only for UpdateIf. The lock is held from the rule check to the change, so rules, conditions and
// write all see the same tree. Answers are posted under that lock, which relies on Post not
// running the task on the spot: a callback that writes again would deadlock.
void MemoryDatabase::Write(WriteKind kind, const std::string& path, const Value::Map* values,
                           const Value::Map* expected, ConditionalDone done) {
  const std::optional<int> delay = WriteFault(OpOf(static_cast<int>(kind)), done);
  if (!delay) return;
  if (expected) {
    if (auto e = ConditionError(path, *expected); !e.empty())
      return PostWriteDone(done, Outcome::Faulted, {"invalid_argument", e}, false, *delay);
  }
  // A bad path is told as such before any rule is asked, as the server does.
  if (auto parsed = tree::ParsePath(path); !parsed.ok())
    return PostWriteDone(done, Outcome::Faulted, {"invalid_path", parsed.error}, false, *delay);
  const std::string uid = Uid();
  std::lock_guard<std::mutex> lock(backend_.mu_);
  tree::TreeStore& store = backend_.store_;
  if (rules_) {
    const tree::AccessDecision d = tree::CheckAccess(
        {uid, kind == WriteKind::Remove ? tree::Operation::Remove : tree::Operation::Write, path,
         values},
        [&store](std::string_view p) { return store.Get(p); });
    if (!d.allowed) {
      PostWriteDone(done, Outcome::Faulted, {"permission_denied", d.reason}, false, *delay);
      return;
    }
  }
  if (expected) {
    // All conditions must hold. One that does not is a normal result and no error: if 1 is
    // expected and 2 is stored, the answer is Completed with applied false, and the tree stays as
    // it was.
    for (const auto& [rel, want] : *expected) {
      const auto now = store.Get(tree::ChildPath(path, rel));
      if (!now || !(*now == tree::Normalized(want))) {
        // Still a valid write? A bad value is an error even when the condition fails.
        if (Status bad = tree::ValueError(*values, tree::ParsePath(path).keys.size()); !bad.ok())
          return PostWriteDone(done, Outcome::Faulted, bad, false, *delay);
        return PostWriteDone(done, Outcome::Completed, {}, false, *delay);
      }
    }
  }
  const Status st =
      kind == WriteKind::Remove ? store.Remove(path) : store.Update(path, *values);
  if (st.ok()) {
    PostWriteDone(done, Outcome::Completed, {}, true, *delay);
  } else {
    PostWriteDone(done, Outcome::Faulted, st, false, *delay);
  }
}

void MemoryDatabase::OnDisconnectUpdate(const std::string& path, Value::Map values,
                                        WriteDone done) {
  // The uid is fixed at registration, so a later sign-out or change of account does not alter in
  // whose name the write is performed.
  RegisterOnDisconnect({false, path, std::move(values), Uid()}, std::move(done));
}

void MemoryDatabase::OnDisconnectRemove(const std::string& path, WriteDone done) {
  RegisterOnDisconnect({true, path, {}, Uid()}, std::move(done));
}

// Checks path, values, limit and rules now, while there is a callback to tell: when the write is
// finally performed, its result is reported to nobody. Passing the rules here is no promise, as
// they are asked again then. Nothing reaches the tree yet; the write only joins held_.
void MemoryDatabase::RegisterOnDisconnect(OnDisconnectWrite w, WriteDone done) {
  const ConditionalDone finish = Unconditional(std::move(done));
  const std::optional<int> delay = WriteFault(MemoryOp::OnDisconnect, finish);
  if (!delay) return;
  const auto parsed = tree::ParsePath(w.path);
  if (!parsed.ok())
    return PostWriteDone(finish, Outcome::Faulted, {"invalid_path", parsed.error}, false, *delay);
  if (!w.remove) {
    if (Status bad = tree::ValueError(w.values, parsed.keys.size()); !bad.ok())
      return PostWriteDone(finish, Outcome::Faulted, bad, false, *delay);
  }
  if (held_.size() >= kMaxOnDisconnect) {
    return PostWriteDone(finish, Outcome::Faulted,
                         {"too_many_ondisconnect", "at most " + std::to_string(kMaxOnDisconnect) +
                                                       " on-disconnect writes per connection"},
                         false, *delay);
  }
  if (rules_) {
    std::lock_guard<std::mutex> lock(backend_.mu_);
    tree::TreeStore& store = backend_.store_;
    const tree::AccessDecision d = tree::CheckAccess(
        {w.uid, w.remove ? tree::Operation::Remove : tree::Operation::Write, w.path,
         w.remove ? nullptr : &w.values},
        [&store](std::string_view p) { return store.Get(p); });
    if (!d.allowed)
      return PostWriteDone(finish, Outcome::Faulted, {"permission_denied", d.reason}, false, *delay);
  }
  held_.push_back(std::move(w));
  PostWriteDone(finish, Outcome::Completed, {}, true, *delay);
}

// An empty path cancels all held writes. Otherwise the path must match exactly, so cancelling "a"
// keeps a write at "a/b". Having nothing to cancel is still a success, and writes already pending
// in the backend are not touched.
void MemoryDatabase::CancelOnDisconnect(const std::string& path, WriteDone done) {
  const ConditionalDone finish = Unconditional(std::move(done));
  const std::optional<int> delay = WriteFault(MemoryOp::CancelOnDisconnect, finish);
  if (!delay) return;
  if (!path.empty()) {
    if (auto parsed = tree::ParsePath(path); !parsed.ok())
      return PostWriteDone(finish, Outcome::Faulted, {"invalid_path", parsed.error}, false, *delay);
  }
  std::erase_if(held_, [&](const OnDisconnectWrite& w) { return path.empty() || w.path == path; });
  PostWriteDone(finish, Outcome::Completed, {}, true, *delay);
}

void MemoryDatabase::Get(const std::string& path, ReadDone done) {
  if (auto f = faults_.Take(MemoryOp::Get)) {
    switch (f->kind) {
      case Fault::Kind::Never:
        return;
      case Fault::Kind::Delay:
        // One trip fewer, because DoGet posts its answer itself: with a delay of 2 the answer is
        // the third task, as for a delayed write. The tree is read only at the end of the delay,
        // and not at all if this database is gone by then.
        PostAfter(dispatcher_, f->delay_posts - 1,
                  [this, alive = life_.guard(), path, done] {
                    if (alive) DoGet(path, done);
                  });
        return;
      default: {
        ReadResult r;
        r.outcome = OutcomeOf(*f);
        r.error = Injected(*f);
        dispatcher_.Post([done, r] { done(r); });
        return;
      }
    }
  }
  DoGet(path, std::move(done));
}

void MemoryDatabase::DoGet(const std::string& path, ReadDone done) {
  const std::string uid = Uid();
  ReadResult r;
  {
    std::lock_guard<std::mutex> lock(backend_.mu_);
    tree::TreeStore& store = backend_.store_;
    tree::AccessDecision d{true, {}};
    // An invalid path skips the rules, so it is reported as invalid_path below and not as a
    // refusal.
    if (rules_ && tree::ParsePath(path).ok()) {
      d = tree::CheckAccess({uid, tree::Operation::Read, path, nullptr},
                            [&store](std::string_view p) { return store.Get(p); });
    }
    if (!d.allowed) {
      r.outcome = Outcome::Faulted;
      r.error = {"permission_denied", d.reason};
    } else if (auto v = store.Get(path)) {
      r.outcome = Outcome::Completed;
      r.snapshot = DataSnapshot(std::string(tree::LastKey(path)), std::move(v));
    } else {
      r.outcome = Outcome::Faulted;
      r.error = {"invalid_path", tree::ParsePath(path).error};
    }
  }
  // The lock is released by now; the result was put together under it and is moved into the task.
  dispatcher_.Post([done = std::move(done), r = std::move(r)] { done(r); });
}

void MemoryDatabase::Listen(const std::string& path, ListenerKey key, ValueHandler handler) {
  if (auto f = faults_.Take(MemoryOp::Listen)) {
    switch (f->kind) {
      case Fault::Kind::Never:
      // The handler hears nothing, not even an error, and no listener is registered.
      case Fault::Kind::Incomplete:
        return;
      case Fault::Kind::Delay:
        PostAfter(dispatcher_, f->delay_posts - 1,
                  [this, alive = life_.guard(), path, key, handler] {
                    if (alive) DoListen(path, key, handler);
                  });
        return;
      // The handler gets one error and is not registered, so later changes do not reach it.
      default: {
        ValueChange c;
        c.error = Injected(*f);
        dispatcher_.Post([handler, c] { handler(c); });
        return;
      }
    }
  }
  DoListen(path, std::move(key), std::move(handler));
}

// Registers a listener whose reports go through the dispatcher. The handler sits behind a shared
// pointer, so the store's callback and all queued reports use one copy. Errors go to the same
// handler as a change with its error set, and leave no entry in active_.
void MemoryDatabase::DoListen(const std::string& path, ListenerKey key, ValueHandler handler) {
  const std::string uid = Uid();
  auto shared_handler = std::make_shared<const ValueHandler>(std::move(handler));
  std::lock_guard<std::mutex> lock(backend_.mu_);
  tree::TreeStore& store = backend_.store_;
  auto post_error = [&](DatabaseError e) {
    ValueChange c;
    c.error = std::move(e);
    dispatcher_.Post([shared_handler, c] { (*shared_handler)(c); });
  };
  if (auto parsed = tree::ParsePath(path); !parsed.ok())
    return post_error({"invalid_path", parsed.error});
  if (rules_) {
    const tree::AccessDecision d =
        tree::CheckAccess({uid, tree::Operation::Listen, path, nullptr},
                          [&store](std::string_view p) { return store.Get(p); });
    if (!d.allowed) return post_error({"permission_denied", d.reason});
  }
  // Its guard goes into each report. The guard is tested when the queued task runs, not when it is
  // posted, so a report still waiting is dropped once the registration has ended.
  Lifetime registration;
  Dispatcher* d = &dispatcher_;
  std::string name(tree::LastKey(path));
  const Status st = store.Listen(
      path, this, key,
      [d, live = registration.guard(), shared_handler, name](const std::shared_ptr<const Value>& v) {
        d->Post([live, shared_handler, name, v] {
          if (!live) return;
          ValueChange c;
          c.snapshot = DataSnapshot(name, v);
          (*shared_handler)(c);
        });
      });
  // On this return registration is destroyed, which ends its guard as well.
  if (!st.ok()) return post_error(st);
  // The registration it replaces reports no more.
  active_[{path, key.owner, key.handler}] = std::move(registration);
}

// Removing the listener from the store stops new reports; erasing the active_ entry ends its
// registration and so silences those already queued. A key that was never registered has no entry
// and changes nothing there.
void MemoryDatabase::Unlisten(const std::string& path, const ListenerKey& key) {
  std::lock_guard<std::mutex> lock(backend_.mu_);
  backend_.store_.Unlisten(path, this, key);
  const auto it = active_.find({path, key.owner, key.handler});
  if (it == active_.end()) return;
  active_.erase(it);
}

// Never waits: it only tells whether any write answer is still owed at this moment.
bool MemoryDatabase::FlushPendingWrites(int /*timeout_ms*/) { return *owed_writes_ == 0; }

// ---- MemoryAuth ------------------------------------------------------------------

MemoryAuth::MemoryAuth(MemoryBackend& backend, Dispatcher& dispatcher, std::string device)
    : backend_(backend), dispatcher_(dispatcher), device_(std::move(device)) {}

MemoryAuth::~MemoryAuth() = default;

// The common path of the account operations. The attempt runs inside a posted task, even without a
// delay, so nothing has changed yet when the caller gets control back. The effect is applied
// before done is called, so the callback already sees the new current user.
void MemoryAuth::Run(MemoryOp op, std::function<Status(MemoryBackend::Account*)> attempt,
                     Effect effect, AuthDone done) {
  int delay = 0;
  if (auto f = faults_.Take(op)) {
    switch (f->kind) {
      case Fault::Kind::Never:
        return;
      case Fault::Kind::Delay:
        delay = f->delay_posts;
        break;
      default: {
        AuthResult r;
        r.outcome = OutcomeOf(*f);
        // A canceled or incomplete call leaves the status at its default; only a failure carries
        // the injected error.
        if (r.outcome == Outcome::Faulted) r.status = Injected(*f);
        dispatcher_.Post([done, r] {
          if (done) done(r);
        });
        return;
      }
    }
  }
  PostAfter(dispatcher_, delay,
            [this, alive = life_.guard(), attempt = std::move(attempt), effect, done] {
              // If this object is gone by now, neither the attempt nor the callback runs.
              if (!alive) return;
              AuthResult r;
              MemoryBackend::Account account;
              const Status status = attempt(&account);
              if (status.ok()) {
                const MemoryBackend::Account* a = &account;
                r.outcome = Outcome::Completed;
                r.user = AuthUser{a->uid, a->email};
                if (effect == Effect::SignIn) {
                  current_ = r.user;
                  backend_.Keep(device_, a->uid);
                  // The account is back: its pending on-disconnect writes end.
                  backend_.CancelPending(a->uid);
                } else {
                  // Another account may have signed in between the call and this task, so current_
                  // and the kept uid are cleared only if they still name the deleted account.
                  if (current_ && current_->uid == a->uid) current_.reset();
                  if (!device_.empty() && backend_.KeptUid(device_) == a->uid)
                    backend_.Forget(device_);
                }
              } else {
                r.outcome = Outcome::Faulted;
                r.status = status;
              }
              if (done) done(r);
            });
}

// A new account is signed in at once and kept for the device, just as after SignIn.
void MemoryAuth::CreateUser(const std::string& email, const std::string& password, AuthDone done) {
  Run(
      MemoryOp::CreateUser,
      [this, email, password](MemoryBackend::Account* a) { return backend_.CreateAccount(email, password, a); },
      Effect::SignIn,
      std::move(done));
}

void MemoryAuth::SignIn(const std::string& email, const std::string& password, AuthDone done) {
  Run(
      MemoryOp::SignIn,
      [this, email, password](MemoryBackend::Account* a) { return backend_.CheckPassword(email, password, a); },
      Effect::SignIn, std::move(done));
}

// Signs in without a password, by the uid kept for the device. The lookup happens when the task
// runs, so it sees what is kept at that time.
void MemoryAuth::RestoreKeptUser(AuthDone done) {
  Run(
      MemoryOp::RestoreUser,
      [this](MemoryBackend::Account* a) {
        const std::string uid = device_.empty() ? std::string() : backend_.KeptUid(device_);
        if (uid.empty()) return Status::Error(status_code::kInvalidToken, "no kept account");
        auto account = backend_.AccountOf(uid);
        if (!account) {
          // The account was deleted after it was kept. Forgetting it makes the next try fail with
          // "no kept account" instead.
          backend_.Forget(device_);
          return Status::Error(status_code::kInvalidToken, "session expired");
        }
        *a = *account;
        return Status::Ok();
      },
      Effect::SignIn, std::move(done));
}

// Returns false, without ever calling done, when nobody is signed in; true means only that the
// deletion was started. The uid is copied now, so the account current at the call is the one
// deleted, even if another signs in before the task runs.
bool MemoryAuth::DeleteCurrentUser(std::function<void(Outcome)> done) {
  if (!current_) return false;
  const std::string uid = current_->uid;
  Run(
      MemoryOp::DeleteUser,
      [this, uid](MemoryBackend::Account* a) {
        // An account that is already gone counts as a failure, so Run skips the sign-out and
        // current_ stays set. On success only the uid is filled in, which is all the sign-out
        // compares.
        if (!backend_.DeleteAccount(uid)) return Status::Error(status_code::kInvalidToken, "The account no longer exists.");
        *a = MemoryBackend::Account{uid, {}, {}};
        return Status::Ok();
      },
      Effect::SignOut,
      [done](const AuthResult& r) {
        if (done) done(r.outcome);
      });
  return true;
}

}  // namespace salvo::memdb
