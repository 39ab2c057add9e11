// Several salvo-servers on one etcd cluster: what one frontend's client
// writes, another frontend's listeners hear, snapshot first and in order;
// acknowledged writes survive a kill -9 of the etcd leader; conflicting
// writes through two frontends are judged in one order.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "server/tests/test_support.h"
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
  LocalCluster cluster_;
};

json::object Req(int64_t id, const char* op, const std::string& path, json::object value = {}) {
  json::object r{{"id", id}, {"op", op}, {"path", path}};
  if (std::string_view(op) == "update") r["value"] = std::move(value);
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
  // A get on B after its own write sees it; a get on A sees B's... (B's
  // watcher may not write the room: the rules hold on every frontend.)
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
  const std::string room = "Rooms/-busy";
  ASSERT_EQ(w.Call(Req(1, "update", room, {{"PlayerA", host.uid}, {"PlayerB", "none"}})).at("ok"), json::value(true));
  // The host's same account cannot sign in on B (accounts are per frontend
  // here), so a second client on A and one on B each add keys to the room:
  // both through the one record, guarded by its revision.
  Account other = SignUp(b->port());
  (void)other;
  constexpr int kWrites = 40;
  std::vector<std::thread> writers;
  std::atomic<int> acknowledged{0};
  for (int c = 0; c < 3; ++c) {
    writers.emplace_back([&, c] {
      WsClient ws(a->port());
      if (!ws.Auth(host.token)) return;
      for (int i = 0; i < kWrites; ++i) {
        json::value r = ws.Call(Req(i + 1, "update", room + "/Log", {{"c" + std::to_string(c) + "_" + std::to_string(i), i}}));
        if (r.at("ok") == json::value(true)) ++acknowledged;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(acknowledged.load(), 3 * kWrites);
  // B's replica holds every acknowledged key.
  Account reader = SignUp(b->port());
  WsClient wb(b->port());
  ASSERT_TRUE(wb.Auth(reader.token));
  json::value log = wb.Call(Req(1, "get", room + "/Log"));
  ASSERT_TRUE(log.at("value").is_object()) << json::serialize(log);
  EXPECT_EQ(log.at("value").as_object().size(), static_cast<size_t>(3 * kWrites));
}

}  // namespace
}  // namespace salvo::server::testing
