// Several salvo-servers on one etcd cluster: what one frontend's client
// writes, another frontend's listeners hear, snapshot first and in order;
// writes of one record through two frontends all apply; one account on
// every frontend, and deleted through one it is gone on the others;
// acknowledged writes survive a kill -9 of the etcd leader, and the clients
// of a frontend killed with -9 go on through another; a write id replayed
// through another frontend (racing the first, or after its frontend died)
// gets the first answer and is applied once.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <future>

#include "server/server.h"
#include "server/tests/server_child.h"
#include "server/tests/test_support.h"
#include "store_etcd/client.h"
#include "store_etcd/tests/cluster.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
using etcd::testing::LocalCluster;

class Frontends : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = LocalCluster::Missing(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(cluster_.Start(&error)) << error;
  }
  // A frontend on the cluster, under `prefix`.
  std::unique_ptr<TestServer> Frontend(const std::string& prefix = "salvo/") {
    ServerOptions o;
    o.etcd_endpoints = cluster_.endpoints();
    o.store_prefix = prefix;
    return std::make_unique<TestServer>(o);
  }
  // The member (1..3) that leads now; 0 if none answers.
  int Leader() {
    etcd::ClientOptions o;
    o.endpoints = cluster_.endpoints();
    etcd::Client c(o);
    for (int m = 1; m <= 3; ++m) {
      auto p = std::make_shared<std::promise<std::pair<bool, bool>>>();
      auto f = p->get_future();
      c.GetMemberStatus(m - 1, [p](const etcd::Status& s, etcd::MemberStatus& st) {
        p->set_value({s.ok(), st.leader == st.member_id});
      });
      if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) continue;
      if (auto [ok, leads] = f.get(); ok && leads) return m;
    }
    return 0;
  }
  LocalCluster cluster_;
};

json::object Req(int64_t id, const char* op, const std::string& path, json::object value = {}) {
  json::object r{{"id", id}, {"op", op}, {"path", path}};
  if (std::string_view(op) == "update" || (std::string_view(op) == "push" && !value.empty()))
    r["value"] = std::move(value);
  return r;
}

// Reads frames until the answer of request `id`; events on the way go to `events`.
json::value AnswerOf(WsClient& ws, int64_t id, std::vector<json::value>* events) {
  for (int i = 0; i < 1000; ++i) {
    auto f = ws.Recv();
    if (!f) return nullptr;
    if (f->as_object().contains("listen")) {
      if (events) events->push_back(*f);
      continue;
    }
    if (f->as_object().contains("id") && f->at("id") == json::value(id)) return *f;
  }
  return nullptr;
}

TEST_F(Frontends, ListenerOnOneFrontendHearsWritesMadeOnAnotherInOrder) {
  auto a = Frontend(), b = Frontend();
  Account host = SignUp(a->port()), watcher = SignUp(b->port());
  WsClient wa(a->port()), wb(b->port());
  ASSERT_TRUE(wa.Auth(host.token));
  ASSERT_TRUE(wb.Auth(watcher.token));
  {
    // One account on every frontend: the host's token works on B, the
    // watcher's on A, and an address taken on A is taken on B.
    WsClient hb(b->port()), wa2(a->port());
    EXPECT_TRUE(hb.Auth(host.token));
    EXPECT_TRUE(wa2.Auth(watcher.token));
    HttpReply again = HttpRequest(b->port(), "POST", "/auth/signup",
                                  json::serialize(json::object{{"email", host.email}, {"password", "482916"}}));
    EXPECT_EQ(again.status, 409) << again.text;
    HttpReply in = HttpRequest(b->port(), "POST", "/auth/signin",
                               json::serialize(json::object{{"email", host.email}, {"password", "482916"}}));
    EXPECT_EQ(in.status, 200) << in.text;
  }

  const std::string room = "Rooms/-room1";
  json::value created = wa.Call(Req(1, "update", room, {{"PlayerA", host.uid}, {"PlayerB", "none"}, {"Turn", 0}}));
  ASSERT_EQ(created.at("ok"), json::value(true)) << json::serialize(created);

  // The snapshot first: what A's write left.
  json::value listen = wb.Call(Req(1, "listen", room));
  ASSERT_EQ(listen.at("ok"), json::value(true)) << json::serialize(listen);
  int64_t lid = listen.at("listen").as_int64();
  auto first = wb.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("listen").as_int64(), lid);
  EXPECT_EQ(first->at("value").at("Turn"), json::value(0));

  constexpr int kTurns = 60;
  for (int t = 1; t <= kTurns; ++t) {
    json::value ok = wa.Call(Req(1 + t, "update", room, {{"Turn", t}}));
    ASSERT_EQ(ok.at("ok"), json::value(true)) << json::serialize(ok);
  }
  // Every turn, in order, none missing or twice (each write changes the
  // record, so each is one event).
  for (int t = 1; t <= kTurns; ++t) {
    auto ev = wb.Recv();
    ASSERT_TRUE(ev) << "event " << t << " missing";
    ASSERT_EQ(ev->at("value").at("Turn"), json::value(t)) << json::serialize(*ev);
  }
  // The rules hold on every frontend: the watcher may not write the room.
  json::value denied = wb.Call(Req(100, "update", room, {{"Turn", 999}}));
  EXPECT_EQ(denied.at("error").at("code"), json::value("permission_denied")) << json::serialize(denied);
  json::value got = wa.Call(Req(200, "get", room + "/Turn"));
  EXPECT_EQ(got.at("value"), json::value(kTurns));
}

TEST_F(Frontends, ConcurrentWritesOfOneRecordThroughTwoFrontendsAllApplyOnce) {
  auto a = Frontend(), b = Frontend();
  Account host = SignUp(a->port());
  WsClient w(a->port());
  ASSERT_TRUE(w.Auth(host.token));
  ASSERT_EQ(w.Call(Req(1, "update", "Rooms/-busy", {{"PlayerA", host.uid}, {"PlayerB", "none"}})).at("ok"),
            json::value(true));
  struct Case {
    std::string record;
    int on_a, on_b;  // clients of the host on each frontend
  };
  const Case cases[] = {
      // The room's rules read the room itself: each write is computed from
      // the replica and guarded by the record's revision.
      {"Rooms/-busy", 2, 2},
      // The account's own record is judged without reading it: a frontend's
      // writes are computed on top of its own writes still on their way.
      {"Users/" + host.uid, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // The clients add keys to the record at once, all through the one record.
    constexpr int kWrites = 40;
    const int clients = c.on_a + c.on_b;
    std::vector<std::thread> writers;
    std::atomic<int> acknowledged{0};
    for (int k = 0; k < clients; ++k) {
      writers.emplace_back([&, k] {
        WsClient ws(k < c.on_a ? a->port() : b->port());
        if (!ws.Auth(host.token)) return;
        for (int i = 0; i < kWrites; ++i) {
          json::value r =
              ws.Call(Req(i + 1, "update", c.record + "/Log", {{"c" + std::to_string(k) + "_" + std::to_string(i), i}}));
          if (!r.is_object()) {
            ADD_FAILURE() << "no answer to write " << i << " of client " << k;
            return;
          }
          if (r.at("ok") == json::value(true))
            ++acknowledged;
          else
            ADD_FAILURE() << json::serialize(r);
        }
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(acknowledged.load(), clients * kWrites);
    // Both replicas hold every acknowledged key: none was lost to a write
    // computed on a value that did not commit.
    // (The other frontend's writes may still be on their way to a replica:
    // looked at again for up to 10 s.)
    for (TestServer* f : {a.get(), b.get()}) {
      WsClient ws(f->port());
      ASSERT_TRUE(ws.Auth(host.token));
      size_t keys = 0;
      for (int i = 0; i < 100 && keys != static_cast<size_t>(clients * kWrites); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        json::value log = ws.Call(Req(1, "get", c.record + "/Log"));
        ASSERT_TRUE(log.at("value").is_object()) << json::serialize(log);
        keys = log.at("value").as_object().size();
      }
      EXPECT_EQ(keys, static_cast<size_t>(clients * kWrites));
    }
  }
}

TEST_F(Frontends, AnAccountDeletedThroughOneFrontendCannotActThroughAnother) {
  auto a = Frontend(), b = Frontend();
  Account acc = SignUp(a->port());
  WsClient on_b(b->port());
  ASSERT_TRUE(on_b.Auth(acc.token));
  ASSERT_EQ(on_b.Call(Req(1, "update", "Users/" + acc.uid, {{"Name", "x"}})).at("ok"), json::value(true));

  HttpReply del = HttpRequest(a->port(), "POST", "/auth/delete", "", "application/json", acc.token);
  ASSERT_EQ(del.status, 200) << del.text;
  // B hears of it from etcd and ends the account's connection there.
  EXPECT_NE(on_b.WaitClose(std::chrono::seconds(10)), 0);
  WsClient again(b->port());
  EXPECT_FALSE(again.Auth(acc.token));
  HttpReply in = HttpRequest(b->port(), "POST", "/auth/signin",
                             json::serialize(json::object{{"email", acc.email}, {"password", "482916"}}));
  EXPECT_EQ(in.status, 401) << in.text;
  // The address is free again, on either frontend.
  HttpReply up = HttpRequest(b->port(), "POST", "/auth/signup",
                             json::serialize(json::object{{"email", acc.email}, {"password", "482916"}}));
  EXPECT_EQ(up.status, 200) << up.text;
}

using Clock = std::chrono::steady_clock;
long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A client that passes turns in one room through one frontend: each write
// moves Turn on by one, sent again (with its write id) after an error until
// it is acknowledged. It keeps when each turn was acknowledged and every
// error answer, for the report of a failure.
struct TurnWriter {
  unsigned short port;
  Account who;
  std::string room;
  int turns;
  Clock::time_point t0;
  std::atomic<int> acknowledged{0};
  std::vector<long long> acked_at;   // [turn - 1]: ms after t0
  std::vector<std::string> errors;   // "ms turn answer", every error answer
  std::chrono::milliseconds longest{0};  // the longest wait for one answer
  std::string failure;
  TurnWriter(unsigned short p, Account a, std::string r, int n, Clock::time_point t)
      : port(p), who(std::move(a)), room(std::move(r)), turns(n), t0(t) {}
  void Run(std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    auto ws = std::make_unique<WsClient>(port);
    bool authed = ws->Auth(who.token);
    int64_t id = 1;
    while (acknowledged < turns && Clock::now() < until) {
      if (!authed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ws = std::make_unique<WsClient>(port);
        authed = ws->Auth(who.token);
        continue;
      }
      int next = acknowledged + 1;
      int64_t rid = id++;
      json::object r = Req(rid, "update", room, {{"Turn", next}});
      r["wid"] = room + "-" + std::to_string(next);
      auto sent = Clock::now();
      ws->Send(r);
      // The answer of this request, by its id: no other frame is taken for it.
      json::value a = AnswerOf(*ws, rid, nullptr);
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
      if (a.is_object() && a.as_object().contains("ok") && a.at("ok") == json::value(true)) {
        acked_at.push_back(MsSince(t0));
        acknowledged = next;
      } else if (!a.is_object()) {
        errors.push_back(std::to_string(MsSince(t0)) + " turn " + std::to_string(next) + ": no answer");
        authed = false;  // the connection ended: connect again
      } else {
        errors.push_back(std::to_string(MsSince(t0)) + " turn " + std::to_string(next) + ": " + json::serialize(a));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (acknowledged < turns) failure = room + ": only " + std::to_string(acknowledged) + " turns acknowledged";
  }
};

// Listens to a room through another frontend and keeps every Turn it hears,
// with when, until it has heard the last or its time is up.
struct TurnListener {
  unsigned short port;
  Account who;
  std::string room;
  int turns;
  Clock::time_point t0;
  std::vector<std::pair<int, long long>> heard;  // Turn, ms after t0
  std::vector<std::string> frames;               // every frame, as it came
  std::string failure;
  TurnListener(unsigned short p, Account a, std::string r, int n, Clock::time_point t)
      : port(p), who(std::move(a)), room(std::move(r)), turns(n), t0(t) {}
  void Run(std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    WsClient ws(port);
    if (!ws.Auth(who.token)) return void(failure = "no auth");
    json::value l = ws.Call(Req(1, "listen", room));
    if (!l.is_object() || !l.as_object().contains("ok")) return void(failure = "no listen: " + json::serialize(l));
    while ((heard.empty() || heard.back().first < turns) && Clock::now() < until) {
      // One wait covers an election (a timeout ends the test client's connection).
      auto ev = ws.Recv(std::chrono::seconds(30));
      if (!ev) return void(failure = room + ": the listener's connection ended");
      frames.push_back(std::to_string(MsSince(t0)) + " " + json::serialize(*ev));
      const json::value* v = ev->as_object().if_contains("value");
      if (!v || !v->is_object() || !v->as_object().contains("Turn")) continue;
      heard.push_back({static_cast<int>(v->at("Turn").as_int64()), MsSince(t0)});
    }
  }
};

// What is wrong with what `l` heard of the turns `w` had acknowledged: each
// report one more than the one before, and every acknowledged turn from the
// first heard on among them. "" when nothing is; otherwise the turns around
// the first fault, with when each was acknowledged and heard.
std::string HeardEveryAcknowledgedTurn(const TurnWriter& w, const TurnListener& l) {
  std::string fault;
  size_t at = 0;
  for (size_t i = 1; i < l.heard.size() && fault.empty(); ++i)
    if (l.heard[i].first != l.heard[i - 1].first + 1) {
      fault = "after " + std::to_string(l.heard[i - 1].first) + " came " + std::to_string(l.heard[i].first);
      at = i;
    }
  if (fault.empty() && !l.heard.empty() && l.heard.back().first < w.acknowledged) {
    fault = "heard up to " + std::to_string(l.heard.back().first) + " of " + std::to_string(w.acknowledged) +
            " acknowledged";
    at = l.heard.size() - 1;
  }
  if (fault.empty() && l.heard.empty() && w.acknowledged > 0) fault = "heard nothing";
  if (fault.empty()) return "";
  std::string out = w.room + ": " + fault + "\n  heard (turn@ms):";
  for (size_t i = at > 4 ? at - 4 : 0; i < l.heard.size() && i < at + 4; ++i)
    out += " " + std::to_string(l.heard[i].first) + "@" + std::to_string(l.heard[i].second);
  int around = l.heard.empty() ? 1 : l.heard[at].first;
  out += "\n  acknowledged (turn@ms):";
  for (int t = std::max(1, around - 4); t <= std::min<int>(w.acked_at.size(), around + 3); ++t)
    out += " " + std::to_string(t) + "@" + std::to_string(w.acked_at[t - 1]);
  out += "\n  the writer's errors:";
  for (const auto& e : w.errors) out += "\n    " + e;
  out += "\n  the listener's frames around it:";
  size_t from = 0;
  long long near = l.heard.empty() ? 0 : l.heard[at].second;
  for (size_t i = 0; i < l.frames.size(); ++i)
    if (std::stoll(l.frames[i]) + 300 >= near) { from = i > 2 ? i - 2 : 0; break; }
  for (size_t i = from; i < l.frames.size() && i < from + 10; ++i) out += "\n    " + l.frames[i];
  return out;
}

TEST_F(Frontends, KillingTheEtcdLeaderLosesNoAcknowledgedWrite) {
  auto a = Frontend(), b = Frontend();
  constexpr int kRooms = 4, kTurns = 80;
  const Clock::time_point t0 = Clock::now();
  std::vector<std::unique_ptr<TurnWriter>> writers;
  std::vector<std::unique_ptr<TurnListener>> listeners;
  Account watcher = SignUp(b->port());
  for (int i = 0; i < kRooms; ++i) {
    // The sides of each room on different frontends.
    TestServer& mine = i % 2 ? *b : *a;
    TestServer& other = i % 2 ? *a : *b;
    Account host = SignUp(mine.port());
    std::string room = "Rooms/-lk" + std::to_string(i);
    WsClient ws(mine.port());
    ASSERT_TRUE(ws.Auth(host.token));
    ASSERT_EQ(ws.Call(Req(1, "update", room, {{"PlayerA", host.uid}, {"PlayerB", "none"}, {"Turn", 0}})).at("ok"),
              json::value(true));
    writers.push_back(std::make_unique<TurnWriter>(mine.port(), host, room, kTurns, t0));
    listeners.push_back(std::make_unique<TurnListener>(other.port(), watcher, room, kTurns, t0));
  }
  std::vector<std::thread> threads;
  for (auto& l : listeners) threads.emplace_back([&l] { l->Run(std::chrono::seconds(90)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& w : writers) threads.emplace_back([&w] { w->Run(std::chrono::seconds(90)); });
  // Mid-way, the leader goes.
  ASSERT_TRUE(etcd::testing::WaitFor([&] { return writers[0]->acknowledged >= kTurns / 3; }, std::chrono::seconds(30)));
  int leader = Leader();
  ASSERT_NE(leader, 0);
  std::printf("the etcd leader (member %d) killed at %lld ms\n", leader, MsSince(t0));
  cluster_.Kill(leader);
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < writers.size(); ++i) {
    const TurnWriter& w = *writers[i];
    EXPECT_EQ(w.failure, "");
    EXPECT_EQ(listeners[i]->failure, "");
    EXPECT_EQ(HeardEveryAcknowledgedTurn(w, *listeners[i]), "");
    std::printf("%s: longest answer %lld ms; %zu error answers\n", w.room.c_str(),
                static_cast<long long>(w.longest.count()), w.errors.size());
  }
  // Every acknowledged write is there, seen from either frontend.
  for (auto* f : {a.get(), b.get()}) {
    WsClient ws(f->port());
    ASSERT_TRUE(ws.Auth(watcher.token));
    for (const auto& w : writers)
      EXPECT_EQ(ws.Call(Req(1, "get", w->room + "/Turn")).at("value"), json::value(w->acknowledged.load())) << w->room;
  }
}

TEST_F(Frontends, ClientsOfAKilledFrontendGoOnThroughAnother) {
  TempDir dir;
  ServerChild killed(SALVO_SERVER_BINARY, dir.path() / "a", {"--store", cluster_.store()});
  ASSERT_TRUE(killed.Start()) << killed.Output();
  auto b = Frontend();
  Account host = SignUp(killed.port());
  const std::string room = "Rooms/-fk";
  WsClient w(killed.port());
  ASSERT_TRUE(w.Auth(host.token));
  ASSERT_EQ(w.Call(Req(1, "update", room, {{"PlayerA", host.uid}, {"PlayerB", "none"}, {"Turn", 7}})).at("ok"),
            json::value(true));
  json::value l = w.Call(Req(2, "listen", room));
  ASSERT_EQ(l.at("ok"), json::value(true));
  ASSERT_TRUE(w.Recv());  // the first report
  killed.Kill9();
  EXPECT_FALSE(w.Recv(std::chrono::seconds(5)));  // the connection is gone
  // The same token on the other frontend: listen again, the current value first, and write on.
  WsClient again(b->port());
  ASSERT_TRUE(again.Auth(host.token));
  json::value l2 = again.Call(Req(1, "listen", room));
  ASSERT_EQ(l2.at("ok"), json::value(true)) << json::serialize(l2);
  auto first = again.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("value").at("Turn"), json::value(7));
  again.Send(Req(2, "update", room, {{"Turn", 8}}));
  std::vector<json::value> events;
  json::value ok = AnswerOf(again, 2, &events);
  EXPECT_EQ(ok.at("ok"), json::value(true)) << json::serialize(ok);
  // Its report came before its answer.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("value").at("Turn"), json::value(8));
}

// A WebSocket auth looks its token up in etcd without holding the thread of
// the connections: while the cluster answers nothing, another connection on
// that thread still gets its reads answered from the frontend's replica.
TEST_F(Frontends, AnAuthWaitingForEtcdHoldsUpNoOtherConnection) {
  ServerOptions o;
  o.etcd_endpoints = cluster_.endpoints();
  o.io_threads = 2;  // the tree's thread and one for every connection
  TestServer server(o);
  Account a = SignUp(server.port());
  const std::string me = "Users/" + a.uid;
  WsClient ready(server.port());
  ASSERT_TRUE(ready.Auth(a.token));
  ASSERT_EQ(ready.Call(Req(1, "update", me, {{"Score", 7}})).at("ok"), json::value(true));
  WsClient waiting(server.port());
  ASSERT_TRUE(waiting.connected());
  for (int m = 1; m <= 3; ++m) cluster_.Pause(m);
  waiting.Send(json::object{{"op", "auth"}, {"id", 1}, {"token", a.token}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the auth is read and its lookup under way
  ready.Send(Req(2, "get", me + "/Score"));
  auto got = ready.Recv(std::chrono::seconds(3));
  for (int m = 1; m <= 3; ++m) cluster_.Resume(m);
  ASSERT_TRUE(got) << "a read waited for another connection's auth";
  EXPECT_EQ(got->at("value"), json::value(7)) << json::serialize(*got);
  // The auth itself goes through once etcd answers again.
  auto authed = waiting.Recv(std::chrono::seconds(20));
  ASSERT_TRUE(authed);
  EXPECT_EQ(authed->at("ok"), json::value(true)) << json::serialize(*authed);
}

// What a write with a write id answers, the request id left out.
std::string WithoutId(json::value answer) {
  json::object o = answer.is_object() ? answer.as_object() : json::object{{"none", true}};
  o.erase("id");
  return json::serialize(o);
}

// Write ids are a version-2 field.
bool AuthV2(WsClient& ws, const std::string& token) {
  json::value r = ws.Call(json::object{{"op", "auth"}, {"id", "auth"}, {"token", token}, {"protocol", 2}});
  return r.is_object() && r.as_object().contains("ok") && r.at("protocol") == json::value(2);
}

json::object WithWid(json::object r, const std::string& wid) {
  r["wid"] = wid;
  return r;
}

TEST_F(Frontends, AWriteIdReplayedThroughAnotherFrontendIsAnsweredOnceAndNotAppliedAgain) {
  auto a = Frontend(), b = Frontend();
  Account host = SignUp(a->port());
  WsClient wa(a->port()), wb(b->port());
  ASSERT_TRUE(AuthV2(wa, host.token));
  ASSERT_TRUE(AuthV2(wb, host.token));
  const std::string room = "Rooms/-wid";
  ASSERT_EQ(wa.Call(Req(1, "update", room, {{"PlayerA", host.uid}, {"PlayerB", "none"}, {"Turn", 0}})).at("ok"),
            json::value(true));

  json::object push = WithWid(Req(2, "push", room + "/Log", {{"m", 1}}), "w-push");
  json::object taken = Req(3, "update", room, {{"PlayerB", "guest1"}});
  taken["if"] = json::object{{"PlayerB", "none"}};
  taken = WithWid(taken, "w-if");
  json::object missed = Req(4, "update", room, {{"Turn", 5}});
  missed["if"] = json::object{{"Turn", 3}};  // Turn is 0: not applied
  missed = WithWid(missed, "w-if-missed");
  std::string first_push = WithoutId(wa.Call(push));
  std::string first_taken = WithoutId(wa.Call(taken));
  std::string first_missed = WithoutId(wa.Call(missed));
  ASSERT_NE(first_push.find("\"key\""), std::string::npos) << first_push;
  ASSERT_NE(first_taken.find("\"applied\":true"), std::string::npos) << first_taken;
  ASSERT_NE(first_missed.find("\"applied\":false"), std::string::npos) << first_missed;
  // The room changes so that the conditions would now read otherwise.
  ASSERT_EQ(wa.Call(Req(5, "update", room, {{"PlayerB", "none"}, {"Turn", 3}})).at("ok"), json::value(true));

  // Replayed through B, which never saw them: the first answers, nothing applied.
  struct Case {
    json::object request;
    const std::string& first;
  } cases[] = {{push, first_push}, {taken, first_taken}, {missed, first_missed}};
  int64_t id = 10;
  for (auto& c : cases) {
    c.request["id"] = ++id;
    EXPECT_EQ(WithoutId(wb.Call(c.request)), c.first) << json::serialize(c.request);
  }
  json::value now = wb.Call(Req(20, "get", room));
  ASSERT_TRUE(now.at("value").is_object()) << json::serialize(now);
  ASSERT_TRUE(now.at("value").as_object().contains("Log")) << json::serialize(now);
  EXPECT_EQ(now.at("value").at("Log").as_object().size(), 1u) << json::serialize(now);
  EXPECT_EQ(now.at("value").at("PlayerB"), json::value("none"));
  EXPECT_EQ(now.at("value").at("Turn"), json::value(3));
  // The same id for another write is refused on B too.
  json::value other = wb.Call(WithWid(Req(21, "update", room + "/Other", {{"x", 1}}), "w-push"));
  EXPECT_EQ(other.at("error").at("code"), json::value("invalid_argument")) << json::serialize(other);

  // One id sent through both frontends at once: applied once, one answer.
  for (int i = 0; i < 12; ++i) {
    std::string wid = "w-race-" + std::to_string(i);
    json::object r = WithWid(Req(100 + i, "push", room + "/Race", {{"i", i}}), wid);
    json::value on_a, on_b;
    std::thread ta([&] { on_a = wa.Call(r); });
    std::thread tb([&] { on_b = wb.Call(r); });
    ta.join();
    tb.join();
    ASSERT_NE(WithoutId(on_a).find("\"key\""), std::string::npos) << json::serialize(on_a);
    EXPECT_EQ(WithoutId(on_a), WithoutId(on_b)) << wid;
  }
  json::value race = wa.Call(Req(200, "get", room + "/Race"));
  ASSERT_TRUE(race.at("value").is_object()) << json::serialize(race);
  EXPECT_EQ(race.at("value").as_object().size(), 12u) << json::serialize(race);
}

TEST_F(Frontends, AWriteIdReplayedAfterItsFrontendWasKilledIsNotAppliedAgain) {
  TempDir dir;
  ServerChild killed(SALVO_SERVER_BINARY, dir.path() / "a", {"--store", cluster_.store()});
  ASSERT_TRUE(killed.Start()) << killed.Output();
  auto b = Frontend();
  Account host = SignUp(killed.port());
  const std::string room = "Rooms/-widk";
  std::string first_push, first_taken;
  json::object push = WithWid(Req(2, "push", room + "/Log", {{"m", 1}}), "k-push");
  json::object taken = Req(3, "update", room, {{"PlayerB", "guest1"}});
  taken["if"] = json::object{{"PlayerB", "none"}};
  taken = WithWid(taken, "k-if");
  {
    WsClient w(killed.port());
    ASSERT_TRUE(AuthV2(w, host.token));
    ASSERT_EQ(w.Call(Req(1, "update", room, {{"PlayerA", host.uid}, {"PlayerB", "none"}})).at("ok"), json::value(true));
    first_push = WithoutId(w.Call(push));
    first_taken = WithoutId(w.Call(taken));
    ASSERT_NE(first_push.find("\"key\""), std::string::npos) << first_push;
    ASSERT_NE(first_taken.find("\"applied\":true"), std::string::npos) << first_taken;
    killed.Kill9();
  }
  WsClient again(b->port());
  ASSERT_TRUE(AuthV2(again, host.token));
  // The guest leaves, so a second application of the conditional would take the seat again.
  ASSERT_EQ(again.Call(Req(1, "update", room, {{"PlayerB", "none"}})).at("ok"), json::value(true));
  push["id"] = 2;
  taken["id"] = 3;
  EXPECT_EQ(WithoutId(again.Call(push)), first_push);
  EXPECT_EQ(WithoutId(again.Call(taken)), first_taken);
  json::value now = again.Call(Req(4, "get", room));
  ASSERT_TRUE(now.at("value").is_object()) << json::serialize(now);
  EXPECT_EQ(now.at("value").at("Log").as_object().size(), 1u) << json::serialize(now);
  EXPECT_EQ(now.at("value").at("PlayerB"), json::value("none"));
}

}  // namespace
}  // namespace salvo::server::testing
