#include "backends/memdb/memory_database.h"

#include <cctype>

#include "tree/access_rules.h"
#include "tree/path.h"
#include "tree/value_json.h"

namespace salvo::memdb {

namespace {
// The tree's own status codes, spelled as the server's wire protocol spells
// them, so a game sees the same codes from either database.
std::string WireCode(const std::string& tree_code) {
  std::string c = tree_code;
  for (char& ch : c)
    if (ch == '-') ch = '_';
  return c == "persistence" ? "unavailable" : c;
}
}  // namespace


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
  }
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
Fault Fault::Times(int n) const {
  Fault f = *this;
  f.times = n;
  return f;
}

void FaultPlan::Set(MemoryOp op, Fault f) { faults_.insert_or_assign(op, std::move(f)); }
void FaultPlan::Clear(MemoryOp op) { faults_.erase(op); }
void FaultPlan::ClearAll() { faults_.clear(); }

std::optional<Fault> FaultPlan::Take(MemoryOp op) {
  const auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  Fault f = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return f;
}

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
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- MemoryBackend -------------------------------------------------------------

MemoryBackend::MemoryBackend() : uid_rng_(std::random_device{}()) {}

std::string MemoryBackend::Dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tree::ToPrettyJsonText(*store_.Get(""));
}

Value MemoryBackend::Get(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto v = store_.Get(path);
  return v ? *v : Value();
}

void MemoryBackend::WithStore(const std::function<void(tree::TreeStore&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  fn(store_);
}

std::variant<MemoryBackend::Account, std::string> MemoryBackend::CreateAccount(
    const std::string& email, const std::string& password) {
  const std::size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == email.size()) {
    return std::string("The email address is badly formatted.");
  }
  if (password.size() < 6) {
    return std::string("The given password is invalid. Password should be at least 6 characters.");
  }
  std::lock_guard<std::mutex> lock(mu_);
  const std::string id = Lower(email);
  if (accounts_.contains(id)) {
    return std::string("The email address is already in use by another account.");
  }
  static constexpr char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string uid;
  do {
    uid.assign(28, '0');
    for (char& c : uid) c = kAlnum[uid_rng_() % 62];
  } while ([&] {
    for (const auto& [e, a] : accounts_) {
      if (a.uid == uid) return true;
    }
    return false;
  }());
  Account a{uid, email, password};
  accounts_.emplace(id, a);
  return a;
}

std::variant<MemoryBackend::Account, std::string> MemoryBackend::CheckPassword(
    const std::string& email, const std::string& password) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = accounts_.find(Lower(email));
  if (it == accounts_.end()) {
    return std::string(
        "There is no user record corresponding to this identifier. The user may have been "
        "deleted.");
  }
  if (it->second.password != password) {
    return std::string("The password is invalid or the user does not have a password.");
  }
  return it->second;
}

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

std::size_t MemoryBackend::account_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accounts_.size();
}

// ---- MemoryDatabase --------------------------------------------------------------

MemoryDatabase::MemoryDatabase(MemoryBackend& backend, Dispatcher& dispatcher, const Auth* auth)
    : backend_(backend), dispatcher_(dispatcher), auth_(auth) {}

MemoryDatabase::~MemoryDatabase() {
  std::lock_guard<std::mutex> lock(backend_.mu_);
  backend_.store_.UnlistenClient(this);
  for (auto& [k, flag] : active_) *flag = false;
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
      default:
        dispatcher_.Post([done, s = f->status] { done(s); });
        return;
    }
  }
  PostAfter(dispatcher_, delay, [done] { done(DependencyStatus::Available); });
}

void MemoryDatabase::Update(const std::string& path, Value::Map values, WriteDone done) {
  Write(WriteKind::Update, path, &values, std::move(done));
}

void MemoryDatabase::Remove(const std::string& path, WriteDone done) {
  Write(WriteKind::Remove, path, nullptr, std::move(done));
}

void MemoryDatabase::PostWriteDone(const WriteDone& done, Outcome outcome, DatabaseError error,
                                   int delay) {
  if (delay > 0) {
    ++*owed_writes_;
    PostAfter(dispatcher_, delay, [done, outcome, error, owed = owed_writes_] {
      --*owed;
      if (done) done(outcome, error);
    });
    return;
  }
  if (done) dispatcher_.Post([done, outcome, error] { done(outcome, error); });
}

void MemoryDatabase::Write(WriteKind kind, const std::string& path, const Value::Map* values,
                           WriteDone done) {
  int delay = 0;
  if (auto f = faults_.Take(kind == WriteKind::Update ? MemoryOp::Update : MemoryOp::Remove)) {
    switch (f->kind) {
      case Fault::Kind::Never:
        ++*owed_writes_;
        return;
      case Fault::Kind::Delay:
        delay = f->delay_posts;
        break;
      default:
        PostWriteDone(done, OutcomeOf(*f), Injected(*f), 0);
        return;
    }
  }
  const std::string uid = Uid();
  std::lock_guard<std::mutex> lock(backend_.mu_);
  tree::TreeStore& store = backend_.store_;
  if (rules_) {
    const tree::AccessDecision d = tree::CheckAccess(
        {uid, kind == WriteKind::Update ? tree::Operation::Write : tree::Operation::Remove, path,
         values},
        [&store](std::string_view p) { return store.Get(p); });
    if (!d.allowed) {
      PostWriteDone(done, Outcome::Faulted, {"permission_denied", d.reason}, delay);
      return;
    }
  }
  const tree::StoreStatus st =
      kind == WriteKind::Update ? store.Update(path, *values) : store.Remove(path);
  if (st.ok()) {
    PostWriteDone(done, Outcome::Completed, {}, delay);
  } else {
    PostWriteDone(done, Outcome::Faulted, {WireCode(st.code), st.message}, delay);
  }
}

void MemoryDatabase::Get(const std::string& path, ReadDone done) {
  if (auto f = faults_.Take(MemoryOp::Get)) {
    switch (f->kind) {
      case Fault::Kind::Never:
        return;
      case Fault::Kind::Delay:
        PostAfter(dispatcher_, f->delay_posts - 1,
                  [this, alive = std::weak_ptr<int>(life_), path, done] {
                    if (!alive.expired()) DoGet(path, done);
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
    if (rules_) {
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
  dispatcher_.Post([done = std::move(done), r = std::move(r)] { done(r); });
}

void MemoryDatabase::Listen(const std::string& path, ListenerKey key, ValueHandler handler) {
  if (auto f = faults_.Take(MemoryOp::Listen)) {
    switch (f->kind) {
      case Fault::Kind::Never:
      case Fault::Kind::Incomplete:
        return;
      case Fault::Kind::Delay:
        PostAfter(dispatcher_, f->delay_posts - 1,
                  [this, alive = std::weak_ptr<int>(life_), path, key, handler] {
                    if (!alive.expired()) DoListen(path, key, handler);
                  });
        return;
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
  if (rules_) {
    const tree::AccessDecision d =
        tree::CheckAccess({uid, tree::Operation::Listen, path, nullptr},
                          [&store](std::string_view p) { return store.Get(p); });
    if (!d.allowed) return post_error({"permission_denied", d.reason});
  }
  auto flag = std::make_shared<bool>(true);
  Dispatcher* d = &dispatcher_;
  std::string name(tree::LastKey(path));
  const tree::StoreStatus st = store.Listen(
      path, this, key, [d, flag, shared_handler, name](const std::shared_ptr<const Value>& v) {
        d->Post([flag, shared_handler, name, v] {
          if (!*flag) return;
          ValueChange c;
          c.snapshot = DataSnapshot(name, v);
          (*shared_handler)(c);
        });
      });
  if (!st.ok()) return post_error({WireCode(st.code), st.message});
  auto& slot = active_[{path, key.owner, key.handler}];
  if (slot) *slot = false;  // the registration it replaces reports no more
  slot = flag;
}

void MemoryDatabase::Unlisten(const std::string& path, const ListenerKey& key) {
  std::lock_guard<std::mutex> lock(backend_.mu_);
  backend_.store_.Unlisten(path, this, key);
  const auto it = active_.find({path, key.owner, key.handler});
  if (it == active_.end()) return;
  *it->second = false;
  active_.erase(it);
}

bool MemoryDatabase::FlushPendingWrites(int /*timeout_ms*/) { return *owed_writes_ == 0; }

// ---- MemoryAuth ------------------------------------------------------------------

MemoryAuth::MemoryAuth(MemoryBackend& backend, Dispatcher& dispatcher)
    : backend_(backend), dispatcher_(dispatcher) {}

MemoryAuth::~MemoryAuth() = default;

void MemoryAuth::Run(MemoryOp op,
                     std::function<std::variant<MemoryBackend::Account, std::string>()> attempt,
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
        if (r.outcome == Outcome::Faulted) r.message = f->message;
        dispatcher_.Post([done, r] {
          if (done) done(r);
        });
        return;
      }
    }
  }
  PostAfter(dispatcher_, delay,
            [this, alive = std::weak_ptr<int>(life_), attempt = std::move(attempt), effect, done] {
              if (alive.expired()) return;
              AuthResult r;
              auto result = attempt();
              if (auto* a = std::get_if<MemoryBackend::Account>(&result)) {
                r.outcome = Outcome::Completed;
                r.user = AuthUser{a->uid, a->email};
                if (effect == Effect::SignIn) {
                  current_ = r.user;
                } else if (current_ && current_->uid == a->uid) {
                  current_.reset();
                }
              } else {
                r.outcome = Outcome::Faulted;
                r.message = std::get<std::string>(result);
              }
              if (done) done(r);
            });
}

void MemoryAuth::CreateUser(const std::string& email, const std::string& password, AuthDone done) {
  Run(
      MemoryOp::CreateUser,
      [this, email, password] { return backend_.CreateAccount(email, password); }, Effect::SignIn,
      std::move(done));
}

void MemoryAuth::SignIn(const std::string& email, const std::string& password, AuthDone done) {
  Run(
      MemoryOp::SignIn, [this, email, password] { return backend_.CheckPassword(email, password); },
      Effect::SignIn, std::move(done));
}

bool MemoryAuth::DeleteCurrentUser(std::function<void(Outcome)> done) {
  if (!current_) return false;
  const std::string uid = current_->uid;
  Run(
      MemoryOp::DeleteUser,
      [this, uid]() -> std::variant<MemoryBackend::Account, std::string> {
        if (!backend_.DeleteAccount(uid)) return std::string("The account no longer exists.");
        return MemoryBackend::Account{uid, {}, {}};
      },
      Effect::SignOut,
      [done](const AuthResult& r) {
        if (done) done(r.outcome);
      });
  return true;
}

}  // namespace salvo::memdb
