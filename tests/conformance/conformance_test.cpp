// One table of cases, run against every implementation of the database:
// the in-process database (backends/memdb), the client core over a fake
// transport with the real tree store and access rules behind it
// (backends/dbclient + wire_server.h), and the native client against a real
// salvo-server (backends/netclient). Every case expects the same of each;
// a case that needs a fault only one of them can script says so and is
// skipped by the others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/dbclient/client_core.h"
#include "backends/memdb/memory_database.h"
#include "backends/memdb/queued_dispatcher.h"
#include "tests/conformance/wire_server.h"
#include "tree/value_json.h"
#ifdef SALVO_CONFORMANCE_NETCLIENT
#include "backends/netclient/net_client.h"
#include "tests/support/server_process.h"
#endif
#ifdef SALVO_CONFORMANCE_ETCD
#include "store_etcd/tests/cluster.h"
#endif

namespace salvo {
inline void PrintTo(const Value& v, std::ostream* os) { *os << tree::ToJsonText(v); }
}  // namespace salvo

namespace salvo::conformance {
namespace {

using M = Value::Map;
#ifdef SALVO_CONFORMANCE_ETCD
// A frontend's restart and the client's sign-in again both go through etcd:
// the grace leaves room for them on a busy machine.
constexpr double kGrace = 4.0;  // seconds
#else
constexpr double kGrace = 1.5;  // seconds
#endif

// ---- The implementations under test ----------------------------------------------

class Subject {
 public:
  virtual ~Subject() = default;
  // Adds a client (a phone of its own device); returns its index.
  virtual int AddClient() = 0;
  virtual Database& db(int i) = 0;
  virtual Auth& auth(int i) = 0;
  // Runs the frame loop until `done` holds; false when a bound passes first.
  virtual bool RunUntil(const std::function<bool()>& done) = 0;
  // Lets what is on its way arrive.
  virtual void Settle() = 0;
  // The client's connection drops; it comes back by itself.
  virtual void Drop(int i) = 0;
  // The client is gone (destroyed), as a phone that was switched off.
  virtual void Vanish(int i) = 0;
  // The same device starts the game again: a new client with the device's storage.
  virtual void Reload(int i) = 0;
  // Time passes on the server beyond the on-disconnect grace.
  virtual void PastGrace() = 0;
  // Scripted network faults, where the subject has a network to script.
  virtual bool CanLoseAnswers() const { return false; }
  virtual void LoseNextWriteAnswer(int) {}
  virtual void SetOffline(int, bool) {}
};

class MemorySubject : public Subject {
 public:
  MemorySubject() { backend_.set_ondisconnect_grace(kGrace); }
  int AddClient() override {
    phones_.push_back(std::make_unique<Phone>(backend_, "device" + std::to_string(phones_.size())));
    return static_cast<int>(phones_.size()) - 1;
  }
  Database& db(int i) override { return phones_.at(i)->db; }
  Auth& auth(int i) override { return phones_.at(i)->auth; }
  bool RunUntil(const std::function<bool()>& done) override {
    for (int n = 0; n < 1000; ++n) {
      if (done()) return true;
      for (auto& p : phones_)
        if (p) p->frames.RunOnce();
    }
    return done();
  }
  void Settle() override {
    RunUntil([] { return false; });
  }
  void Drop(int i) override {
    phones_.at(i)->db.SimulateDisconnect();
    phones_.at(i)->db.SimulateReconnect();
  }
  void Vanish(int i) override { phones_.at(i).reset(); }
  void Reload(int i) override {
    const std::string device = phones_.at(i)->device;
    phones_.at(i).reset();
    phones_.at(i) = std::make_unique<Phone>(backend_, device);
  }
  void PastGrace() override { backend_.AdvanceClock(kGrace + 0.5); }

 private:
  struct Phone {
    Phone(memdb::MemoryBackend& b, std::string d) : device(std::move(d)), auth(b, frames, device), db(b, frames, &auth) {}
    std::string device;
    memdb::QueuedDispatcher frames;
    memdb::MemoryAuth auth;
    memdb::MemoryDatabase db;
  };
  memdb::MemoryBackend backend_;
  std::vector<std::unique_ptr<Phone>> phones_;
};

class KeptRecord : public dbclient::TokenStorage {
 public:
  std::string Load() override { return record; }
  void Save(const std::string& r) override { record = r; }
  std::string record;
};

class CoreSubject : public Subject {
 public:
  CoreSubject() { server_.set_grace(kGrace); }
  ~CoreSubject() override {
    for (auto& c : clients_) c.reset();
  }
  int AddClient() override {
    storages_.push_back(std::make_unique<KeptRecord>());
    clients_.push_back(Make(storages_.back().get()));
    return static_cast<int>(clients_.size()) - 1;
  }
  Database& db(int i) override { return *clients_.at(i)->core; }
  Auth& auth(int i) override { return *clients_.at(i)->core; }
  bool RunUntil(const std::function<bool()>& done) override {
    for (int n = 0; n < 2000; ++n) {
      if (done()) return true;
      Step();
    }
    return done();
  }
  void Settle() override {
    for (int n = 0; n < 100; ++n) Step();
  }
  void Drop(int i) override { clients_.at(i)->transport.Drop(); }
  void Vanish(int i) override { clients_.at(i).reset(); }
  void Reload(int i) override {
    clients_.at(i).reset();
    clients_.at(i) = Make(storages_.at(i).get());
  }
  void PastGrace() override { server_.Advance(kGrace + 0.5); }
  bool CanLoseAnswers() const override { return true; }
  void LoseNextWriteAnswer(int i) override { clients_.at(i)->transport.LoseNextWriteAnswer(); }
  void SetOffline(int i, bool offline) override { clients_.at(i)->transport.set_offline(offline); }

 private:
  struct Client {
    Client(WireServer& server, memdb::QueuedDispatcher& frames, std::function<double()> clock, KeptRecord* kept)
        : transport(server) {
      dbclient::Options o;
      o.reconnect_min = 0.05;
      o.reconnect_max = 0.2;
      o.log = [](LogLevel, const std::string&) {};
      core = std::make_unique<dbclient::ClientCore>(transport, frames, std::move(clock), o, kept);
      transport.Attach(core.get());
    }
    ~Client() { core.reset(); }  // before its transport
    FakeTransport transport;
    std::unique_ptr<dbclient::ClientCore> core;
  };
  std::unique_ptr<Client> Make(KeptRecord* kept) {
    return std::make_unique<Client>(server_, frames_, [this] { return now_; }, kept);
  }
  void Step() {
    for (auto& c : clients_) {
      if (!c) continue;
      c->transport.Deliver();
      c->core->Tick();
    }
    frames_.RunOnce();
    now_ += 0.02;
  }

  WireServer server_;
  memdb::QueuedDispatcher frames_;
  double now_ = 100;
  std::vector<std::unique_ptr<KeptRecord>> storages_;
  std::vector<std::unique_ptr<Client>> clients_;
};

#ifdef SALVO_CONFORMANCE_NETCLIENT
// Posted work waits until the test thread runs it.
class WaitingDispatcher : public Dispatcher {
 public:
  void Post(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    cv_.notify_all();
  }
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return done();
      std::function<void()> work;
      {
        // Wakes now and then: `done` may turn on state the network changes.
        std::unique_lock lock(mu_);
        const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        if (!cv_.wait_until(lock, slice, [&] { return !queue_.empty(); })) continue;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// The real salvo-server: one, or several frontends on one etcd cluster
// (client i on frontend i mod n).
class NetSubject : public Subject {
 public:
  explicit NetSubject(int frontends = 1) {
    std::vector<std::string> args = {"--ondisconnect-grace", std::to_string(kGrace)};
#ifdef SALVO_CONFORMANCE_ETCD
    std::string error;
    if (!cluster_.Start(&error)) return;
    args.insert(args.end(), {"--store", cluster_.store()});
#endif
    started_ = true;
    for (int f = 0; f < frontends; ++f) {
      servers_.push_back(std::make_unique<testing::ServerProcess>(SALVO_SERVER_BINARY));
      servers_.back()->SetArgs(args);
      started_ = started_ && servers_.back()->Start();
    }
    folder_ = std::filesystem::temp_directory_path() / ("salvo-conformance-" + std::to_string(getpid()) + "-" +
                                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
  }
  ~NetSubject() override {
    clients_.clear();
    servers_.clear();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  bool started() const { return started_; }
  int AddClient() override {
    clients_.push_back(Make(clients_.size()));
    return static_cast<int>(clients_.size()) - 1;
  }
  Database& db(int i) override { return *clients_.at(i); }
  Auth& auth(int i) override { return *clients_.at(i); }
  bool RunUntil(const std::function<bool()>& done) override {
    return frames_.RunUntil(done, std::chrono::seconds(10));
  }
  void Settle() override {
    frames_.RunUntil([] { return false; }, std::chrono::milliseconds(300));
  }
  // A restart of the client's server drops every connection to it; the
  // clients come back.
  void Drop(int i) override {
    testing::ServerProcess& server = *servers_.at(i % servers_.size());
    server.Kill();
    started_ = server.Start();
    RunUntil([&] {
      for (auto& c : clients_)
        if (c && c->CurrentUser() && !c->Connected()) return false;
      return true;
    });
  }
  void Vanish(int i) override { clients_.at(i).reset(); }
  void Reload(int i) override {
    clients_.at(i).reset();
    clients_.at(i) = Make(i);
  }
  void PastGrace() override {
    frames_.RunUntil([] { return false; }, std::chrono::milliseconds(int((kGrace + 1) * 1000)));
  }

 private:
  std::unique_ptr<netclient::NetClient> Make(std::size_t i) {
    netclient::Options o;
    o.server_url = servers_.at(i % servers_.size())->Url();
    o.reconnect_min = std::chrono::milliseconds(50);
    o.reconnect_max = std::chrono::milliseconds(200);
    o.account_folder = (folder_ / ("device" + std::to_string(i))).string();
    o.log = [](LogLevel, const std::string&) {};
    return std::make_unique<netclient::NetClient>(frames_, o, network_);
  }
#ifdef SALVO_CONFORMANCE_ETCD
  etcd::testing::LocalCluster cluster_;  // stopped after the servers
#endif
  std::vector<std::unique_ptr<testing::ServerProcess>> servers_;
  bool started_ = false;
  std::filesystem::path folder_;
  WaitingDispatcher frames_;
  std::shared_ptr<netclient::Network> network_ = std::make_shared<netclient::Network>(1);
  std::vector<std::unique_ptr<netclient::NetClient>> clients_;
};
#endif

// ---- What the cases use ----------------------------------------------------------------

struct World {
  Subject& s;

  std::string SignUp(int i) {
    static int n = 0;
    AuthResult got;
    const std::string email =
        "c" + std::to_string(getpid()) + "x" + std::to_string(++n) + "x" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000) + "@salvo.example";
    s.auth(i).CreateUser(email, "482916", [&](const AuthResult& r) { got = r; });
    EXPECT_TRUE(s.RunUntil([&] { return got.outcome != Outcome::Incomplete; }));
    EXPECT_EQ(got.outcome, Outcome::Completed) << got.status.message;
    emails[got.user.uid] = email;
    return got.user.uid;
  }
  std::string SignInAs(int i, const std::string& uid) {
    AuthResult got;
    s.auth(i).SignIn(emails[uid], "482916", [&](const AuthResult& r) { got = r; });
    EXPECT_TRUE(s.RunUntil([&] { return got.outcome != Outcome::Incomplete; }));
    return got.user.uid;
  }
  DatabaseError Write(int i, const std::string& path, M values) {
    std::optional<DatabaseError> got;
    s.db(i).Update(path, std::move(values), [&](Outcome o, const DatabaseError& e) {
      got = o == Outcome::Completed ? DatabaseError{} : e;
      if (o != Outcome::Completed && got->code.empty()) got->code = "?";
    });
    EXPECT_TRUE(s.RunUntil([&] { return got.has_value(); })) << path;
    return got.value_or(DatabaseError{"timeout", ""});
  }
  DatabaseError Remove(int i, const std::string& path) {
    std::optional<DatabaseError> got;
    s.db(i).Remove(path, [&](Outcome o, const DatabaseError& e) { got = o == Outcome::Completed ? DatabaseError{} : e; });
    EXPECT_TRUE(s.RunUntil([&] { return got.has_value(); })) << path;
    return got.value_or(DatabaseError{"timeout", ""});
  }
  // Applied (true/false), or the error's code.
  std::string WriteIf(int i, const std::string& path, M expected, M values) {
    std::optional<std::string> got;
    s.db(i).UpdateIf(path, std::move(expected), std::move(values),
                     [&](Outcome o, const DatabaseError& e, bool applied) {
                       got = o != Outcome::Completed ? e.code : applied ? "applied" : "not applied";
                     });
    EXPECT_TRUE(s.RunUntil([&] { return got.has_value(); })) << path;
    return got.value_or("timeout");
  }
  std::string OnDisconnect(int i, std::function<void(Database&, WriteDone)> op) {
    std::optional<std::string> got;
    op(s.db(i), [&](Outcome o, const DatabaseError& e) { got = o == Outcome::Completed ? "ok" : e.code; });
    EXPECT_TRUE(s.RunUntil([&] { return got.has_value(); }));
    return got.value_or("timeout");
  }
  ReadResult Read(int i, const std::string& path) {
    ReadResult got;
    s.db(i).Get(path, [&](const ReadResult& r) { got = r; });
    EXPECT_TRUE(s.RunUntil([&] { return got.outcome != Outcome::Incomplete; })) << path;
    return got;
  }
  Value ValueAt(int i, const std::string& path) { return Read(i, path).snapshot.GetValue(); }
  ReadResult ReadWhere(int i, const std::string& path, ChildFilter filter) {
    ReadResult got;
    s.db(i).GetWhere(path, std::move(filter), [&](const ReadResult& r) { got = r; });
    EXPECT_TRUE(s.RunUntil([&] { return got.outcome != Outcome::Incomplete; })) << path;
    return got;
  }

  std::map<std::string, std::string> emails;  // uid -> address
};

// A listener that writes down what it hears: a value's text, or "error CODE".
struct Heard {
  std::vector<std::string> seen;
  ValueHandler Handler(std::string child = "") {
    return [this, child](const ValueChange& c) {
      if (c.error) {
        seen.push_back("error " + c.error->code);
      } else {
        const DataSnapshot s = child.empty() ? c.snapshot : c.snapshot.Child(child);
        seen.push_back(s.Exists() ? s.Text() : "-");
      }
    };
  }
};

// ---- The cases --------------------------------------------------------------------------

void MergeRemoveAndRead(World& w) {
  const int a = w.s.AddClient();
  const std::string me = "Users/" + w.SignUp(a);
  ASSERT_EQ(w.Write(a, me, {{"Name", "Ali"}, {"Score", 3}, {"Ratio", 1.5}, {"M", M{{"x", 1}, {"y", 2}}}}).code, "");
  // Keys merge; a map replaces that child whole; null removes a child.
  ASSERT_EQ(w.Write(a, me, {{"M", M{{"z", 3}}}, {"Score", Value()}, {"Ok", true}}).code, "");
  EXPECT_EQ(w.ValueAt(a, me), Value(M{{"Name", "Ali"}, {"Ratio", 1.5}, {"M", M{{"z", 3}}}, {"Ok", true}}));
  EXPECT_TRUE(w.ValueAt(a, me + "/Ratio").is_double()) << "doubles stay doubles";
  EXPECT_EQ(w.Read(a, me + "/M/z").snapshot.Key(), "z");
  EXPECT_EQ(w.Remove(a, me + "/M").code, "");
  EXPECT_EQ(w.Remove(a, me + "/Nothing/Here").code, "") << "removing what is absent succeeds";
  EXPECT_EQ(w.ValueAt(a, me), Value(M{{"Name", "Ali"}, {"Ratio", 1.5}, {"Ok", true}}));
  EXPECT_EQ(w.Remove(a, me).code, "");
  EXPECT_FALSE(w.Read(a, me).snapshot.Exists());
}

void PushKeysAreOrderedAndWritable(World& w) {
  const int a = w.s.AddClient();
  const std::string me = "Users/" + w.SignUp(a);
  DatabaseReference list = w.s.db(a).Reference(me + "/List");
  const DatabaseReference k1 = list.Push(), k2 = list.Push();
  EXPECT_LT(k1.Key(), k2.Key());
  EXPECT_EQ(k1.Key().size(), 20u);
  ASSERT_EQ(w.Write(a, k2.Path(), {{"v", 2}}).code, "");
  ASSERT_EQ(w.Write(a, k1.Path(), {{"v", 1}}).code, "");
  const auto children = w.Read(a, me + "/List").snapshot.Children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].Key(), k1.Key());
}

void ListenersReportASnapshotThenEveryChangeInOrder(World& w) {
  const int a = w.s.AddClient(), b = w.s.AddClient();
  const std::string me = "Users/" + w.SignUp(a);
  w.SignUp(b);
  Heard heard;
  w.s.db(b).Listen(me, {&heard, "watch"}, heard.Handler("Score"));
  ASSERT_TRUE(w.s.RunUntil([&] { return heard.seen.size() == 1; }));
  for (int i = 1; i <= 5; ++i) w.s.db(a).Update(me, {{"Score", i}}, {});
  ASSERT_TRUE(w.s.RunUntil([&] { return heard.seen.size() == 6; }));
  EXPECT_EQ(heard.seen, (std::vector<std::string>{"-", "1", "2", "3", "4", "5"}));
  w.s.db(b).Unlisten(me, {&heard, "watch"});
  ASSERT_EQ(w.Write(a, me, {{"Score", 6}}).code, "");
  w.s.Settle();
  EXPECT_EQ(heard.seen.size(), 6u) << "nothing after Unlisten";
}

void ARepeatedListenReplacesTheFirst(World& w) {
  const int a = w.s.AddClient();
  const std::string me = "Users/" + w.SignUp(a);
  ASSERT_EQ(w.Write(a, me, {{"Score", 1}}).code, "");
  Heard first, second;
  int owner = 0;
  w.s.db(a).Listen(me, {&owner, "h"}, first.Handler("Score"));
  ASSERT_TRUE(w.s.RunUntil([&] { return first.seen.size() == 1; }));
  w.s.db(a).Listen(me, {&owner, "h"}, second.Handler("Score"));
  ASSERT_TRUE(w.s.RunUntil([&] { return second.seen.size() == 1; }));  // a fresh first report
  ASSERT_EQ(w.Write(a, me, {{"Score", 2}}).code, "");
  w.s.Settle();
  EXPECT_EQ(first.seen, (std::vector<std::string>{"1"}));
  EXPECT_EQ(second.seen, (std::vector<std::string>{"1", "2"})) << "exactly one stream continues";
}

void ErrorsCarryTheProtocolsCodes(World& w) {
  const int a = w.s.AddClient(), b = w.s.AddClient();
  const std::string me = "Users/" + w.SignUp(a);
  const std::string other = "Users/" + w.SignUp(b);
  EXPECT_EQ(w.Write(a, "Users//x", {{"k", 1}}).code, "invalid_path");
  EXPECT_EQ(w.Write(a, other, {{"k", 1}}).code, "permission_denied");
  EXPECT_EQ(w.Write(a, me, {{"bad.key", 1}}).code, "invalid_value");
  EXPECT_EQ(w.Read(a, "Users/a/").error.code, "invalid_path");
  EXPECT_EQ(w.WriteIf(a, other, {{"k", Value()}}, {{"k", 1}}), "permission_denied")
      << "refused whatever the condition";
  Heard heard;
  w.s.db(a).Listen("Rooms", {&heard, "all"}, heard.Handler());
  ASSERT_TRUE(w.s.RunUntil([&] { return !heard.seen.empty(); }));
  EXPECT_EQ(heard.seen, (std::vector<std::string>{"error permission_denied"}));
  EXPECT_EQ(w.ValueAt(b, other), Value());
}

void ConditionalUpdatesApplyOnlyWhenEveryConditionHolds(World& w) {
  const int a = w.s.AddClient(), b = w.s.AddClient();
  const std::string me = "Users/" + w.SignUp(a);
  w.SignUp(b);
  ASSERT_EQ(w.Write(a, me, {{"Score", 3}, {"Name", "Ali"}, {"M", M{{"p", 1}}}}).code, "");
  Heard heard;
  w.s.db(b).Listen(me, {&heard, "watch"}, heard.Handler("Tick"));
  ASSERT_TRUE(w.s.RunUntil([&] { return heard.seen.size() == 1; }));
  struct Case {
    M expected;
    bool applied;
  } cases[] = {
      {{{"Score", 3}}, true},
      {{{"Score", 4}}, false},
      {{{"Score", 3.0}}, false},  // an integer is not a double
      {{{"Missing", Value()}}, true},
      {{{"Score", Value()}}, false},
      {{{"M", M{{"p", 1}}}}, true},  // a map compares the whole subtree
      {{{"M", M{{"p", 1}, {"q", 2}}}}, false},
      {{{"M/p", 1}, {"Name", "Ali"}}, true},
      {{{"M/p", 1}, {"Name", "Ayse"}}, false},
      {{{"", Value()}}, false},  // the node itself exists
  };
  int tick = 0, applied = 0, last_applied = 0;
  for (const Case& c : cases) {
    ++tick;
    const std::string got = w.WriteIf(a, me, c.expected, {{"Tick", tick}});
    EXPECT_EQ(got, c.applied ? "applied" : "not applied") << "case " << tick;
    if (c.applied) ++applied, last_applied = tick;
    EXPECT_EQ(w.ValueAt(a, me + "/Tick"), last_applied ? Value(last_applied) : Value()) << "case " << tick;
  }
  w.s.Settle();
  // Listeners heard the applied ones only.
  EXPECT_EQ(heard.seen.size(), 1u + applied);
  EXPECT_EQ(heard.seen.back(), "8");
}

void TwoClientsRacingOnOneConditionApplyExactlyOnce(World& w) {
  // Two devices of one account claim the same slot.
  const int a = w.s.AddClient(), b = w.s.AddClient();
  const std::string uid = w.SignUp(a);
  ASSERT_EQ(w.SignInAs(b, uid), uid);
  const std::string me = "Users/" + uid;
  std::vector<std::string> got;
  auto claim = [&](int i, const char* who) {
    w.s.db(i).UpdateIf(me, {{"Claim", Value()}}, {{"Claim", who}},
                       [&got](Outcome o, const DatabaseError& e, bool applied) {
                         got.push_back(o != Outcome::Completed ? e.code : applied ? "applied" : "not applied");
                       });
  };
  claim(a, "a");
  claim(b, "b");  // both on their way before either is answered
  ASSERT_TRUE(w.s.RunUntil([&] { return got.size() == 2; }));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"applied", "not applied"}));
  const Value claimed = w.ValueAt(a, me + "/Claim");
  EXPECT_TRUE(claimed == Value("a") || claimed == Value("b"));
}

void OnDisconnectWritesArePerformedAfterTheGrace(World& w) {
  const int a = w.s.AddClient(), b = w.s.AddClient();
  const std::string me = "Users/" + w.SignUp(a);
  w.SignUp(b);
  ASSERT_EQ(w.Write(a, me, {{"Online", true}, {"Score", 3}}).code, "");
  EXPECT_EQ(w.OnDisconnect(a, [&](Database& d, WriteDone done) { d.OnDisconnectUpdate(me, {{"Online", false}}, done); }),
            "ok");
  EXPECT_EQ(w.OnDisconnect(a, [&](Database& d, WriteDone done) { d.OnDisconnectRemove(me + "/Score", done); }), "ok");
  EXPECT_EQ(w.OnDisconnect(a, [&](Database& d, WriteDone done) { d.OnDisconnectRemove("Users/someone/x", done); }),
            "ok")
      << "removing what is absent is allowed";
  EXPECT_EQ(w.OnDisconnect(a, [&](Database& d, WriteDone done) { d.OnDisconnectUpdate("Users/someone", {{"x", 1}}, done); }),
            "permission_denied");
  Heard heard;
  w.s.db(b).Listen(me, {&heard, "watch"}, heard.Handler("Online"));
  ASSERT_TRUE(w.s.RunUntil([&] { return heard.seen.size() == 1; }));
  w.s.Vanish(a);
  w.s.Settle();
  EXPECT_EQ(w.ValueAt(b, me), Value(M{{"Online", true}, {"Score", 3}})) << "not before the grace";
  w.s.PastGrace();
  ASSERT_TRUE(w.s.RunUntil([&] { return heard.seen.size() >= 2; }));
  EXPECT_EQ(w.ValueAt(b, me), Value(M{{"Online", false}}));
  EXPECT_EQ(heard.seen.front(), "True");
  EXPECT_EQ(heard.seen.back(), "False");
}

void AReconnectCancelsThemAndTheyAreRegisteredAgain(World& w) {
  const int a = w.s.AddClient(), b = w.s.AddClient();
  const std::string me = "Users/" + w.SignUp(a);
  w.SignUp(b);
  ASSERT_EQ(w.Write(a, me, {{"Online", true}}).code, "");
  EXPECT_EQ(w.OnDisconnect(a, [&](Database& d, WriteDone done) { d.OnDisconnectUpdate(me, {{"Online", false}}, done); }),
            "ok");
  EXPECT_EQ(w.OnDisconnect(a, [&](Database& d, WriteDone done) { d.OnDisconnectUpdate(me, {{"Gone", true}}, done); }),
            "ok");
  EXPECT_EQ(w.OnDisconnect(a, [&](Database& d, WriteDone done) { d.CancelOnDisconnect(me, done); }), "ok");
  EXPECT_EQ(w.OnDisconnect(a, [&](Database& d, WriteDone done) { d.OnDisconnectUpdate(me, {{"Online", false}}, done); }),
            "ok");
  w.s.Drop(a);
  w.s.Settle();
  w.s.PastGrace();
  w.s.Settle();
  EXPECT_EQ(w.ValueAt(b, me), Value(M{{"Online", true}})) << "back within the grace: cancelled";
  // Still held, and registered again on the new connection.
  w.s.Vanish(a);
  w.s.PastGrace();
  ASSERT_TRUE(w.s.RunUntil([&] { return w.ValueAt(b, me) == Value(M{{"Online", false}}); }))
      << "the cancelled registration stays cancelled; the later one is performed";
}

void ListenersComeBackWithCurrentValuesAfterADrop(World& w) {
  const int a = w.s.AddClient(), b = w.s.AddClient();
  const std::string me = "Users/" + w.SignUp(a);
  w.SignUp(b);
  ASSERT_EQ(w.Write(a, me, {{"Score", 1}}).code, "");
  Heard heard;
  w.s.db(b).Listen(me, {&heard, "watch"}, heard.Handler("Score"));
  ASSERT_TRUE(w.s.RunUntil([&] { return heard.seen.size() == 1; }));
  w.s.Drop(b);
  w.s.Settle();
  EXPECT_EQ(heard.seen, (std::vector<std::string>{"1"})) << "an unchanged value is not told again";
  ASSERT_EQ(w.Write(a, me, {{"Score", 2}}).code, "");
  ASSERT_TRUE(w.s.RunUntil([&] { return heard.seen.size() == 2; }));
  EXPECT_EQ(heard.seen.back(), "2");
}

void AReplayedWriteIsAppliedOnceEvenAfterANewerWrite(World& w) {
  if (!w.s.CanLoseAnswers()) GTEST_SKIP() << "needs a network whose answers can be lost on purpose";
  const int a = w.s.AddClient(), a2 = w.s.AddClient();
  const std::string uid = w.SignUp(a);
  ASSERT_EQ(w.SignInAs(a2, uid), uid);  // the same account on a second device
  const std::string me = "Users/" + uid;
  ASSERT_EQ(w.Write(a, me, {{"Turn", 0}}).code, "");
  w.s.LoseNextWriteAnswer(a);
  w.s.SetOffline(a, true);
  std::optional<Outcome> first;
  w.s.db(a).Update(me, {{"Turn", 1}}, [&](Outcome o, const DatabaseError&) { first = o; });
  // Applied; its answer lost with the connection. The other device then writes.
  ASSERT_EQ(w.Write(a2, me, {{"Turn", 2}}).code, "");
  w.s.SetOffline(a, false);
  ASSERT_TRUE(w.s.RunUntil([&] { return first.has_value(); }));
  EXPECT_EQ(*first, Outcome::Completed);
  EXPECT_EQ(w.ValueAt(a2, me + "/Turn"), Value(2)) << "the replay did not overwrite the newer write";
}

void AReloadedClientStaysSignedIn(World& w) {
  const int a = w.s.AddClient();
  AuthResult got;
  w.s.auth(a).RestoreKeptUser([&](const AuthResult& r) { got = r; });
  ASSERT_TRUE(w.s.RunUntil([&] { return got.outcome != Outcome::Incomplete; }));
  EXPECT_EQ(got.status.message, "no kept account");
  EXPECT_EQ(got.status.code, "invalid_token");
  const std::string uid = w.SignUp(a);
  w.s.Reload(a);
  EXPECT_FALSE(w.s.auth(a).CurrentUser());
  got = {};
  w.s.auth(a).RestoreKeptUser([&](const AuthResult& r) { got = r; });
  ASSERT_TRUE(w.s.RunUntil([&] { return got.outcome != Outcome::Incomplete; }));
  ASSERT_EQ(got.outcome, Outcome::Completed) << got.status.message;
  EXPECT_EQ(got.user.uid, uid);
  ASSERT_TRUE(w.s.auth(a).CurrentUser());
  EXPECT_EQ(w.Write(a, "Users/" + uid, {{"Back", true}}).code, "") << "the restored account writes as itself";
  std::optional<Outcome> deleted;
  ASSERT_TRUE(w.s.auth(a).DeleteCurrentUser([&](Outcome o) { deleted = o; }));
  ASSERT_TRUE(w.s.RunUntil([&] { return deleted.has_value(); }));
  EXPECT_EQ(*deleted, Outcome::Completed);
  w.s.Reload(a);
  got = {};
  w.s.auth(a).RestoreKeptUser([&](const AuthResult& r) { got = r; });
  ASSERT_TRUE(w.s.RunUntil([&] { return got.outcome != Outcome::Incomplete; }));
  EXPECT_EQ(got.status.message, "no kept account") << "a deleted account is forgotten";
}

void AFilteredReadGivesWhatAPlainReadFiltersTo(World& w) {
  const int a = w.s.AddClient();
  const std::string me = w.SignUp(a);
  DatabaseReference rooms = w.s.db(a).Reference("Rooms");
  const std::string open = rooms.Push().Key(), taken = rooms.Push().Key(), bare = rooms.Push().Key(),
                    odd = rooms.Push().Key(), nameless = rooms.Push().Key();
  ASSERT_EQ(w.Write(a, "Rooms/" + open, {{"PlayerA", me}, {"UsernameA", "h"}, {"PlayerBReady", false}, {"Result", "none"}}).code, "");
  ASSERT_EQ(w.Write(a, "Rooms/" + taken, {{"PlayerA", me}, {"UsernameA", "h"}, {"PlayerBReady", true}}).code, "");
  ASSERT_EQ(w.Write(a, "Rooms/" + bare, {{"PlayerA", me}, {"UsernameA", "h"}}).code, "");
  ASSERT_EQ(w.Write(a, "Rooms/" + odd, {{"PlayerA", me}, {"PlayerBReady", "false"}}).code, "");
  ASSERT_EQ(w.Write(a, "Rooms/" + nameless, {{"PlayerA", me}, {"PlayerBReady", false}}).code, "");
  const ChildFilter listing{"PlayerBReady", Value(false), {"PlayerA", "UsernameA", "PlayerBReady"}};
  const ReadResult r = w.ReadWhere(a, "Rooms", listing);
  ASSERT_EQ(r.outcome, Outcome::Completed) << r.error.message;
  EXPECT_EQ(r.snapshot.Key(), "Rooms");
  EXPECT_EQ(r.snapshot.GetValue(), FilterChildren(w.ValueAt(a, "Rooms"), listing));
  EXPECT_EQ(r.snapshot.GetValue(),
            Value(M{{open, M{{"PlayerA", me}, {"UsernameA", "h"}, {"PlayerBReady", false}}},
                    {nameless, M{{"PlayerA", me}, {"PlayerBReady", false}}}}));
  // Whole records without "fields"; none passing reads as absent.
  EXPECT_EQ(w.ReadWhere(a, "Rooms", {"PlayerBReady", Value(true), {}}).snapshot.GetValue(),
            Value(M{{taken, M{{"PlayerA", me}, {"UsernameA", "h"}, {"PlayerBReady", true}}}}));
  EXPECT_FALSE(w.ReadWhere(a, "Rooms", {"PlayerBReady", Value(7), {}}).snapshot.Exists());
  // Refused where a plain read is.
  EXPECT_EQ(w.ReadWhere(a, "AcceptedInvites/someone-else", listing).error.code, "permission_denied");
}

struct Case {
  const char* name;
  void (*run)(World&);
};
const Case kCases[] = {
    {"MergeRemoveAndRead", MergeRemoveAndRead},
    {"PushKeysAreOrderedAndWritable", PushKeysAreOrderedAndWritable},
    {"ListenersReportASnapshotThenEveryChangeInOrder", ListenersReportASnapshotThenEveryChangeInOrder},
    {"ARepeatedListenReplacesTheFirst", ARepeatedListenReplacesTheFirst},
    {"ErrorsCarryTheProtocolsCodes", ErrorsCarryTheProtocolsCodes},
    {"ConditionalUpdatesApplyOnlyWhenEveryConditionHolds", ConditionalUpdatesApplyOnlyWhenEveryConditionHolds},
    {"TwoClientsRacingOnOneConditionApplyExactlyOnce", TwoClientsRacingOnOneConditionApplyExactlyOnce},
    {"OnDisconnectWritesArePerformedAfterTheGrace", OnDisconnectWritesArePerformedAfterTheGrace},
    {"AReconnectCancelsThemAndTheyAreRegisteredAgain", AReconnectCancelsThemAndTheyAreRegisteredAgain},
    {"ListenersComeBackWithCurrentValuesAfterADrop", ListenersComeBackWithCurrentValuesAfterADrop},
    {"AReplayedWriteIsAppliedOnceEvenAfterANewerWrite", AReplayedWriteIsAppliedOnceEvenAfterANewerWrite},
    {"AReloadedClientStaysSignedIn", AReloadedClientStaysSignedIn},
    {"AFilteredReadGivesWhatAPlainReadFiltersTo", AFilteredReadGivesWhatAPlainReadFiltersTo},
};

enum class Kind { Memory, Core, Net };
const char* KindName(Kind k) {
  switch (k) {
    case Kind::Memory:
      return "memdb";
    case Kind::Core:
      return "core";
    case Kind::Net:
#ifdef SALVO_CONFORMANCE_ETCD
      return "etcd_frontends";
#else
      return "netclient";
#endif
  }
  return "?";
}

class Conformance : public ::testing::TestWithParam<std::tuple<Kind, int>> {};

TEST_P(Conformance, Case) {
  const auto [kind, index] = GetParam();
  std::unique_ptr<Subject> subject;
  switch (kind) {
    case Kind::Memory:
      subject = std::make_unique<MemorySubject>();
      break;
    case Kind::Core:
      subject = std::make_unique<CoreSubject>();
      break;
    case Kind::Net: {
#ifdef SALVO_CONFORMANCE_NETCLIENT
#ifdef SALVO_CONFORMANCE_ETCD
      // Two frontends on one three-member cluster.
      if (std::string why = etcd::testing::LocalCluster::Missing(); !why.empty()) GTEST_SKIP() << why;
      auto net = std::make_unique<NetSubject>(2);
#else
      auto net = std::make_unique<NetSubject>();
#endif
      ASSERT_TRUE(net->started()) << "salvo-server did not come up";
      subject = std::move(net);
#else
      GTEST_SKIP() << "salvo-server is not built in this configuration";
#endif
      break;
    }
  }
  World w{*subject, {}};
  kCases[index].run(w);
}

INSTANTIATE_TEST_SUITE_P(
    AllDatabases, Conformance,
#ifdef SALVO_CONFORMANCE_ETCD
    ::testing::Combine(::testing::Values(Kind::Net),
#else
    ::testing::Combine(::testing::Values(Kind::Memory, Kind::Core, Kind::Net),
#endif
                       ::testing::Range(0, static_cast<int>(std::size(kCases)))),
    [](const ::testing::TestParamInfo<std::tuple<Kind, int>>& info) {
      return std::string(KindName(std::get<0>(info.param))) + "_" + kCases[std::get<1>(info.param)].name;
    });

}  // namespace
}  // namespace salvo::conformance
