// On-disconnect writes with frontends on etcd: a frontend killed with -9 (or
// stopped cleanly) leaves its clients' registrations in etcd; once its lease
// has ended one live frontend takes them over and performs them once (its
// listeners hear them), unless the client signed in again through another
// frontend within the grace; a frontend restarted with the same id does not perform them a
// second time; a registration replayed through another frontend is answered
// from its write id in etcd and not registered twice, and a cancellation
// replayed so is not applied twice; and a vanished frontend
// leaves no write ids, marker or bookkeeping of its own behind once its
// leases have run out.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/etcd_on_disconnect.h"
#include "server/server.h"
#include "server/tests/etcd_fixture.h"
#include "server/tests/server_child.h"
#include "server/tests/test_support.h"
#include "store_etcd/client.h"
#include "store_etcd/tests/cluster.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
using etcd::testing::WaitFor;
using namespace std::chrono_literals;

constexpr auto kLease = 2s;  // the frontends' liveness lease
constexpr auto kGrace = 2s;  // their on-disconnect grace

json::object Req(int64_t id, const char* op, const std::string& path, json::object value = {}) {
  json::object r{{"id", id}, {"op", op}, {"path", path}};
  if (!value.empty()) r["value"] = std::move(value);
  return r;
}

json::object Remove(int64_t id, const std::string& path) {
  json::object r{{"id", id}, {"op", "ondisconnect"}, {"path", path}, {"remove", true}};
  return r;
}

bool AuthV2(WsClient& ws, const std::string& token) {
  json::value r = ws.Call(json::object{{"op", "auth"}, {"id", "auth"}, {"token", token}, {"protocol", 2}});
  return r.is_object() && r.as_object().contains("ok") && r.at("protocol") == json::value(2);
}

bool Ok(const json::value& v) { return v.is_object() && v.as_object().contains("ok") && v.at("ok") == json::value(true); }

// `got` is ok when `code` is "", else that error.
void ExpectAnswer(const json::value& got, const char* code, const char* what) {
  if (*code)
    EXPECT_EQ(got.at("error").at("code"), json::value(code)) << what << ": " << json::serialize(got);
  else
    EXPECT_TRUE(Ok(got)) << what << ": " << json::serialize(got);
}

struct Scene;

class OnDisconnectOnEtcd : public EtcdClusterTest {
 protected:
  void SetUp() override {
    EtcdClusterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    etcd::ClientOptions co;
    co.endpoints = cluster_.endpoints();
    etcd_ = std::make_unique<etcd::Client>(co);
  }
  // A frontend in this process.
  std::unique_ptr<TestServer> Live() {
    ServerOptions o;
    o.etcd_endpoints = cluster_.endpoints();
    o.frontend_lease = kLease;
    o.limits.ondisconnect_grace = kGrace;
    return std::make_unique<TestServer>(o);
  }
  // A frontend as a child process, to be killed with -9.
  std::unique_ptr<ServerChild> Child(const std::string& id, const std::string& leftover = "900") {
    return std::make_unique<ServerChild>(
        SALVO_SERVER_BINARY, dir_.path() / id,
        std::vector<std::string>{"--store", cluster_.store(), "--frontend-id", id, "--frontend-lease",
                                 std::to_string(kLease.count()), "--ondisconnect-grace",
                                 std::to_string(kGrace.count()), "--leftover-lease", leftover});
  }
  // The keys under `prefix` now.
  std::vector<etcd::KeyValue> Keys(const std::string& prefix) {
    etcd::RangeRequest r;
    r.key = prefix;
    r.range_end = etcd::PrefixEnd(prefix);
    auto p = std::make_shared<std::promise<std::vector<etcd::KeyValue>>>();
    auto f = p->get_future();
    etcd_->Range(r, [p](const etcd::Status& s, etcd::RangeResult& res) {
      EXPECT_TRUE(s.ok()) << s.message;
      p->set_value(res.kvs);
    });
    if (f.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from etcd";
      return {};
    }
    return f.get();
  }
  void Begin(Scene& s, const std::string& id, const std::string& leftover = "900");
  bool GoneWithin(const std::string& prefix, std::chrono::milliseconds limit) {
    return WaitFor([&] { return Keys(prefix).empty(); }, limit);
  }

  TempDir dir_;
  std::unique_ptr<etcd::Client> etcd_;
};

// A player whose connection went through a frontend: its Users record says
// it is online and typing; its on-disconnect writes say it is offline and
// no longer typing.
struct Player {
  Account account;
  std::string record;
  std::unique_ptr<WsClient> ws;

  void Register(unsigned short port) {
    ws = std::make_unique<WsClient>(port);
    ASSERT_TRUE(AuthV2(*ws, account.token));
    ASSERT_TRUE(Ok(ws->Call(Req(1, "update", record, {{"Online", true}, {"Typing", 1}}))));
    ASSERT_TRUE(Ok(ws->Call(Req(2, "ondisconnect", record, {{"Online", false}}))));
    ASSERT_TRUE(Ok(ws->Call(Remove(3, record + "/Typing"))));
  }
};

// Another account that listens to the player's record and keeps every report.
struct Watcher {
  std::unique_ptr<WsClient> ws;
  std::vector<json::value> heard;
  int64_t asked = 100;

  void Listen(unsigned short port, const Account& who, const std::string& record) {
    ws = std::make_unique<WsClient>(port);
    ASSERT_TRUE(ws->Auth(who.token));
    json::value l = ws->Call(Req(1, "listen", record));
    ASSERT_TRUE(Ok(l)) << json::serialize(l);
    auto first = ws->Recv();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->at("value"), (json::value{{"Online", true}, {"Typing", 1}})) << json::serialize(*first);
  }
  // The reports that came within `wait`. (A read that times out would end
  // the test client's connection: it sleeps, then asks for the record and
  // takes the reports that arrived before the answer.)
  void Hear(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    ws->Send(Req(++asked, "get", "Rooms/-none"));
    for (int i = 0; i < 100; ++i) {
      auto f = ws->Recv(30s);
      if (!f) return void(ADD_FAILURE() << "the watcher's connection ended");
      if (f->as_object().contains("listen")) heard.push_back(f->at("value"));
      else if (f->as_object().contains("id") && f->at("id") == json::value(asked)) return;
    }
  }
  // Listens until the record is `value`, at most `limit`.
  bool HearUntil(const json::value& value, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && (heard.empty() || heard.back() != value)) Hear(200ms);
    return !heard.empty() && heard.back() == value;
  }
  std::string Heard() const {
    std::string out;
    for (const auto& v : heard) out += json::serialize(v) + " ";
    return out;
  }
};

// What the two on-disconnect writes make of the record, one report each.
const json::value kAfterFirst = {{"Online", false}, {"Typing", 1}};
const json::value kOffline = {{"Online", false}};

// The player comes back through `port` and says it is online again; the
// watcher hears that. Afterwards no second performance may turn it offline.
void ComeBackAndStayOnline(Player& p, Watcher& w, unsigned short port) {
  WsClient again(port);
  ASSERT_TRUE(AuthV2(again, p.account.token));
  ASSERT_TRUE(Ok(again.Call(Req(1, "update", p.record, {{"Online", true}}))));
  const json::value online = {{"Online", true}};
  ASSERT_TRUE(w.HearUntil(online, 10s)) << w.Heard();
  w.heard.clear();
  // Long enough for another lease, takeover and grace.
  w.Hear(kLease + kGrace + 4s);
  EXPECT_TRUE(w.heard.empty()) << "performed again: " << w.Heard();
}


// A frontend to be killed (`a`), a live one (`b`), a player whose writes are
// registered through `a`, and a watcher of its record on `b`.
struct Scene {
  std::unique_ptr<ServerChild> a;
  std::unique_ptr<TestServer> b;
  Player p;
  Watcher w;
};

void OnDisconnectOnEtcd::Begin(Scene& s, const std::string& id, const std::string& leftover) {
  s.a = Child(id, leftover);
  ASSERT_TRUE(s.a->Start()) << s.a->Output();
  s.b = Live();
  s.p.account = SignUp(s.b->port());
  s.p.record = "Users/" + s.p.account.uid;
  ASSERT_NO_FATAL_FAILURE(s.p.Register(s.a->port()));
  ASSERT_NO_FATAL_FAILURE(s.w.Listen(s.b->port(), SignUp(s.b->port()), s.p.record));
}

TEST_F(OnDisconnectOnEtcd, AGoneFrontendsWritesArePerformedOnceByAnother) {
  struct Case {
    const char* id;
    bool killed;  // kill -9; else a clean stop (SIGTERM), which gives its lease back at once
  } cases[] = {{"fe-killed", true}, {"fe-stopped", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Scene s;
    ASSERT_NO_FATAL_FAILURE(Begin(s, c.id));
    auto& [a, b, p, w] = s;
    const std::string run = std::string(c.id) + "/";
    ASSERT_EQ(Keys("salvo-ondisconnect/" + run).size(), 2u);

    if (c.killed) {
      a->Kill9();
    } else {
      EXPECT_EQ(a->Terminate(), 0);
      // It gave its lease back: the others need not wait for it to run out.
      EXPECT_TRUE(Keys("salvo-live/" + run).empty());
    }
    // Nothing before the grace has passed (after the lease, for a kill).
    w.Hear(c.killed ? kLease : kGrace - 500ms);
    EXPECT_TRUE(w.heard.empty()) << w.Heard();
    ASSERT_TRUE(w.HearUntil(kOffline, 20s)) << w.Heard();
    // Both writes, in registration order, each heard once.
    EXPECT_EQ(w.heard, (std::vector<json::value>{kAfterFirst, kOffline})) << w.Heard();
    // Performed, they are gone from etcd, and so is the vanished run's bookkeeping.
    EXPECT_TRUE(GoneWithin("salvo-ondisconnect/" + run, 10s));
    EXPECT_TRUE(GoneWithin("salvo-frontends/" + run, 10s));
    EXPECT_TRUE(GoneWithin("salvo-takeover/" + run, 10s));
    ComeBackAndStayOnline(p, w, b->port());
  }
}

TEST_F(OnDisconnectOnEtcd, SigningInThroughAnotherFrontendWithinTheGraceCancelsThem) {
  struct Case {
    const char* name;
    bool after_takeover;  // signs in once another frontend has taken the writes over, else at once
  } cases[] = {{"before the lease ends", false}, {"after the takeover, within the grace", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("fe-back-") + (c.after_takeover ? "late" : "soon");
    Scene s;
    ASSERT_NO_FATAL_FAILURE(Begin(s, id));
    auto& [a, b, p, w] = s;

    a->Kill9();
    if (c.after_takeover) {
      ASSERT_TRUE(WaitFor([&] { return !Keys("salvo-takeover/" + id + "/").empty(); }, 15s));
    }
    // The player's client reconnects through B and registers its writes again.
    WsClient again(b->port());
    ASSERT_TRUE(AuthV2(again, p.account.token));
    ASSERT_TRUE(Ok(again.Call(Req(1, "ondisconnect", p.record, {{"Online", false}}))));
    // Past the lease, the takeover and the grace: nothing was performed.
    w.Hear(kLease + kGrace + 4s);
    EXPECT_TRUE(w.heard.empty()) << w.Heard();
    EXPECT_TRUE(GoneWithin("salvo-ondisconnect/" + id + "/", 5s));
    EXPECT_TRUE(GoneWithin("salvo-frontends/" + id + "/", 5s));
    // B keeps the one registered through it.
    EXPECT_EQ(Keys("salvo-ondisconnect/").size(), 1u);
  }
}

TEST_F(OnDisconnectOnEtcd, OfTwoLiveFrontendsOneTakesOverAndTheWritesApplyOnce) {
  Scene s;
  ASSERT_NO_FATAL_FAILURE(Begin(s, "fe-raced"));
  auto& [a, b, p, wb] = s;
  // A second live frontend, with a listener of its own.
  auto c = Live();
  Watcher wc;
  ASSERT_NO_FATAL_FAILURE(wc.Listen(c->port(), SignUp(c->port()), p.record));

  a->Kill9();
  ASSERT_TRUE(wb.HearUntil(kOffline, 20s)) << wb.Heard();
  ASSERT_TRUE(wc.HearUntil(kOffline, 10s)) << wc.Heard();
  EXPECT_EQ(wb.heard, (std::vector<json::value>{kAfterFirst, kOffline})) << wb.Heard();
  EXPECT_EQ(wc.heard, (std::vector<json::value>{kAfterFirst, kOffline})) << wc.Heard();
  EXPECT_TRUE(GoneWithin("salvo-ondisconnect/fe-raced/", 10s));
  ComeBackAndStayOnline(p, wb, c->port());
}

TEST_F(OnDisconnectOnEtcd, AFrontendRestartedWithTheSameIdDoesNotPerformThemTwice) {
  Scene s;
  ASSERT_NO_FATAL_FAILURE(Begin(s, "fe-restarted"));
  auto& [a, b, p, w] = s;

  a->Kill9();
  // Back at once, on the same data, before its old lease has ended.
  ASSERT_TRUE(a->Start()) << a->Output();
  ASSERT_TRUE(w.HearUntil(kOffline, 20s)) << w.Heard();
  EXPECT_EQ(w.heard, (std::vector<json::value>{kAfterFirst, kOffline})) << w.Heard();
  EXPECT_TRUE(GoneWithin("salvo-ondisconnect/fe-restarted/", 10s));
  ComeBackAndStayOnline(p, w, b->port());
  // Once more: killed and started again, it still performs nothing.
  a->Kill9();
  ASSERT_TRUE(a->Start()) << a->Output();
  w.Hear(kLease + kGrace + 3s);
  EXPECT_TRUE(w.heard.empty()) << w.Heard();
}

TEST_F(OnDisconnectOnEtcd, ARegistrationReplayedThroughAnotherFrontendIsNotRegisteredAgain) {
  // The registration's write id is kept in etcd with it: a replay through
  // another frontend (after a failover) gets the first answer, as a write's
  // replay does, and leaves one registration, not two.
  auto a = Live(), b = Live();
  Account player = SignUp(a->port());
  const std::string record = "Users/" + player.uid;
  auto registration = [&](int64_t id, const std::string& wid, const std::string& path) {
    json::object r = Req(id, "ondisconnect", path, {{"Online", false}});
    r["wid"] = wid;
    return r;
  };
  WsClient first(a->port()), second(b->port());
  ASSERT_TRUE(AuthV2(first, player.token));
  ASSERT_TRUE(AuthV2(second, player.token));
  ASSERT_TRUE(Ok(first.Call(registration(1, "od-1", record))));
  ASSERT_EQ(Keys("salvo-ondisconnect/").size(), 1u);
  ASSERT_EQ(Keys("salvo-wid/" + player.uid + "/").size(), 1u);
  struct Case {
    const char* what;
    WsClient* via;
    std::string wid, path;
    const char* code;  // "" for ok
    size_t registrations;
  };
  const std::vector<Case> cases = {
      {"the same id and registration through the other frontend: the first answer", &second, "od-1", record, "", 1},
      {"the same id for another path", &second, "od-1", record + "/Typing", "invalid_argument", 1},
      {"a new id through the other frontend: registered", &second, "od-2", record, "", 2},
      {"that one replayed through the first frontend", &first, "od-2", record, "", 2},
  };
  int64_t id = 10;
  for (const Case& c : cases) {
    json::value got = c.via->Call(registration(++id, c.wid, c.path));
    ExpectAnswer(got, c.code, c.what);
    EXPECT_EQ(Keys("salvo-ondisconnect/").size(), c.registrations) << c.what;
  }
}

TEST_F(OnDisconnectOnEtcd, ACancellationReplayedThroughAnotherFrontendIsAppliedOnce) {
  // A client cancels through A, loses the answer, reconnects through B,
  // registers again and resends the cancellation: B answers it from the id
  // kept in etcd, and the new registration stays.
  auto a = Live(), b = Live();
  Account player = SignUp(a->port());
  const std::string record = "Users/" + player.uid;
  auto cancel = [&](int64_t id, const std::string& wid, const std::string* path) {
    json::object r{{"id", id}, {"op", "cancel_ondisconnect"}, {"wid", wid}};
    if (path) r["path"] = *path;
    return r;
  };
  WsClient first(a->port());
  ASSERT_TRUE(AuthV2(first, player.token));
  ASSERT_TRUE(Ok(first.Call(Req(1, "ondisconnect", record, {{"Online", false}}))));
  ASSERT_TRUE(Ok(first.Call(cancel(2, "cancel-1", &record))));
  EXPECT_TRUE(Keys("salvo-ondisconnect/").empty());
  ASSERT_EQ(Keys("salvo-wid/" + player.uid + "/cancel-1").size(), 1u);

  WsClient second(b->port());
  ASSERT_TRUE(AuthV2(second, player.token));
  ASSERT_TRUE(Ok(second.Call(Req(1, "ondisconnect", record, {{"Online", false}}))));
  const std::string typing = record + "/Typing";
  struct Case {
    const char* what;
    WsClient* via;
    std::string wid;
    const std::string* path;
    const char* code;  // "" for ok
    size_t registrations;
  };
  const std::vector<Case> cases = {
      {"the same id and cancellation through the other frontend: the first answer", &second, "cancel-1", &record, "",
       1},
      {"the same id for a cancellation of another path", &second, "cancel-1", &typing, "invalid_argument", 1},
      {"the same id for a cancellation of every path", &second, "cancel-1", nullptr, "invalid_argument", 1},
      {"replayed through the first frontend, which knows it", &first, "cancel-1", &record, "", 1},
  };
  int64_t id = 10;
  for (const Case& c : cases) {
    json::value got = c.via->Call(cancel(++id, c.wid, c.path));
    ExpectAnswer(got, c.code, c.what);
    EXPECT_EQ(Keys("salvo-ondisconnect/").size(), c.registrations) << c.what;
  }
  // A new id through B cancels B's registration, and stores that id too.
  ASSERT_TRUE(Ok(second.Call(cancel(20, "cancel-2", nullptr))));
  EXPECT_TRUE(Keys("salvo-ondisconnect/").empty());
  EXPECT_EQ(Keys("salvo-wid/" + player.uid + "/cancel-2").size(), 1u);
}

TEST_F(OnDisconnectOnEtcd, AVanishedFrontendLeavesNothingBehindOnceItsLeasesEnd) {
  Scene s;
  ASSERT_NO_FATAL_FAILURE(Begin(s, "fe-gone", "4"));
  auto& [a, b, p, w] = s;
  json::object with_id = Req(4, "update", p.record, {{"Score", 3}});
  with_id["wid"] = "gone-1";
  ASSERT_TRUE(Ok(p.ws->Call(with_id)));
  const std::string wid = "salvo-wid/" + p.account.uid + "/gone-1";
  // What the run keeps in etcd while it runs.
  for (const std::string& prefix : {wid, std::string("salvo-commit/fe-gone"), std::string("salvo-live/fe-gone/"),
                                   std::string("salvo-frontends/fe-gone/"), std::string("salvo-ondisconnect/fe-gone/"),
                                   std::string("salvo-signed-in/") + p.account.uid})
    EXPECT_FALSE(Keys(prefix).empty()) << prefix;

  a->Kill9();
  for (const std::string& prefix : {wid, std::string("salvo-commit/fe-gone"), std::string("salvo-live/fe-gone/"),
                                   std::string("salvo-frontends/fe-gone/"), std::string("salvo-ondisconnect/fe-gone/"),
                                   std::string("salvo-takeover/fe-gone/"),
                                   std::string("salvo-signed-in/") + p.account.uid})
    EXPECT_TRUE(GoneWithin(prefix, 30s)) << prefix << " is still there";
  // The write itself stays.
  WsClient reader(b->port());
  ASSERT_TRUE(reader.Auth(SignUp(b->port()).token));
  EXPECT_EQ(reader.Call(Req(1, "get", p.record + "/Score")).at("value"), json::value(3));
}


TEST_F(OnDisconnectOnEtcd, OfTwoFrontendsLookingForVanishedRunsExactlyOneTakesEachOver) {
  constexpr int kRuns = 12, kEach = 3;
  // Two live frontends' takers, polling often so that they race.
  struct Taker {
    std::mutex mu;
    std::vector<SharedTree::OnDisconnectEntry> got;
  } takers[2];
  std::vector<std::unique_ptr<EtcdOnDisconnect>> looking;
  for (int i = 0; i < 2; ++i) {
    int64_t lease = 0;
    auto p = std::make_shared<std::promise<int64_t>>();
    etcd_->LeaseGrant(30, [p](const etcd::Status&, int64_t id, int64_t) { p->set_value(id); });
    lease = p->get_future().get();
    ASSERT_NE(lease, 0);
    EtcdOnDisconnectOptions o;
    o.base = "salvo";
    o.run = "live/" + std::to_string(i);
    o.live_lease = o.leftover_lease = lease;
    o.live_prefix = "salvo-live/";
    o.entry_prefix = "salvo-frontends/";
    o.poll = std::chrono::milliseconds(20);
    Taker& t = takers[i];
    looking.push_back(std::make_unique<EtcdOnDisconnect>(
        *etcd_, o, [](std::function<void()> fn) { fn(); },
        [&t](std::vector<SharedTree::OnDisconnectEntry> e) {
          std::lock_guard lock(t.mu);
          t.got.insert(t.got.end(), e.begin(), e.end());
        }));
  }
  for (auto& l : looking) l->Start();
  std::this_thread::sleep_for(200ms);
  // Runs that vanished, all at once: an entry, no liveness key, a few
  // registrations each.
  etcd::TxnRequest t;
  for (int r = 0; r < kRuns; ++r) {
    const std::string run = "ghost/" + std::to_string(r);
    t.success.push_back(etcd::Op::Put("salvo-frontends/" + run, "{}"));
    for (int i = 0; i < kEach; ++i) {
      SharedTree::OnDisconnectEntry e;
      e.uid = "u" + std::to_string(r);
      e.path = "Users/u" + std::to_string(r) + "/k" + std::to_string(i);
      e.remove = true;
      e.value = "{}";
      t.success.push_back(etcd::Op::Put("salvo-ondisconnect/" + run + "/" + std::to_string(i), EtcdOnDisconnect::Encode(e)));
    }
  }
  auto written = std::make_shared<std::promise<bool>>();
  etcd_->Txn(std::move(t), [written](const etcd::Status& s, etcd::TxnResult&) { written->set_value(s.ok()); });
  ASSERT_TRUE(written->get_future().get());
  auto total = [&] {
    size_t n = 0;
    for (auto& t : takers) {
      std::lock_guard lock(t.mu);
      n += t.got.size();
    }
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return total() >= kRuns * kEach; }, 20s)) << total();
  std::this_thread::sleep_for(500ms);  // room for a second, wrong, takeover
  for (auto& l : looking) l->Stop();
  std::set<std::string> keys;
  for (auto& t : takers)
    for (const auto& e : t.got) {
      EXPECT_TRUE(keys.insert(e.key).second) << e.key << " was taken over twice";
      EXPECT_EQ(e.path.rfind("Users/" + e.uid + "/k", 0), 0u) << e.path;
      EXPECT_EQ(e.owner + "/", e.key.substr(std::string("salvo-ondisconnect/").size(), e.owner.size() + 1));
    }
  EXPECT_EQ(keys.size(), static_cast<size_t>(kRuns * kEach));
  std::printf("taken over: %zu and %zu\n", takers[0].got.size(), takers[1].got.size());
}

}  // namespace
}  // namespace salvo::server::testing
