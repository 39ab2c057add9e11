// Floods of the database path against the real binary: each case attacks
// from one account while a bystander of another account keeps making round
// trips, which must stay served (each under 2 s); the server's resident
// memory (VmRSS) must stay under the case's bound and the attacker gets the
// documented answer. Then a stop under a write flood: it ends in time, with
// every acknowledged write on disk.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "server/tests/server_child.h"
#include "server/tests/test_support.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ErrorCode(const json::value& v) {
  if (!v.is_object() || !v.as_object().contains("error")) return "";
  return std::string(v.at("error").at("code").as_string());
}

std::string Text(std::size_t bytes, char c) { return std::string(bytes, c); }

// A map of `keys` keys of `bytes` bytes each.
json::object Filler(int keys, std::size_t bytes, const std::string& prefix = "k") {
  json::object m;
  for (int i = 0; i < keys; ++i) m[prefix + std::to_string(i)] = Text(bytes, static_cast<char>('a' + i % 26));
  return m;
}

// What an attack saw: the error codes and close codes it got.
struct Seen {
  std::mutex mu;
  std::set<std::string> errors;
  std::set<int> closes;
  void Error(const std::string& e) {
    std::lock_guard lock(mu);
    if (!e.empty()) errors.insert(e);
  }
  void Close(int c) {
    std::lock_guard lock(mu);
    closes.insert(c);
  }
};

// A request and its answer; null when none came (without quoting the
// request, which may be large).
json::value Ask(WsClient& c, const json::object& request) {
  c.Send(request);
  auto r = c.Recv(20s);
  return r ? *r : json::value(nullptr);
}

// How the server ended a connection that did not read: its close code, or
// kDropped when the connection ended without one (the close frame sat behind
// data the client never read); 0 when it was still open after 20 s.
constexpr int kDropped = -1;
int Ended(WsClient& c) {
  auto t0 = Clock::now();
  while (c.Recv(20s)) {
  }
  int code = c.WaitClose(1ms);
  if (code == 0 && Clock::now() - t0 < 19s) return kDropped;
  return code;
}

struct Env {
  unsigned short port;
  Seen seen;
};

// Registers 256 listeners on `path` on one connection; when `read`, reads
// everything until `events` events came or the connection ends.
void Listener(Env& e, const Account& a, const std::string& path, bool read, std::atomic<int>* ready) {
  WsClient c(e.port);
  if (!c.Auth(a.token)) return;
  for (int i = 0; i < 256; ++i) c.Send({{"op", "listen"}, {"id", i}, {"path", path}});
  ++*ready;
  if (!read) {
    std::this_thread::sleep_for(4s);
    e.seen.Close(Ended(c));
    return;
  }
  while (auto f = c.Recv(8s)) e.seen.Error(ErrorCode(*f));
}

void FanOut(Env& e) {
  Account a = SignUp(e.port);
  std::string rec = "Users/" + a.uid;
  WsClient w(e.port);
  ASSERT_TRUE(w.Auth(a.token));
  ASSERT_EQ(Ask(w, {{"op", "update"}, {"id", 1}, {"path", rec}, {"value", Filler(100, 2000)}}).at("ok"), true);
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { Listener(e, a, rec + "/k0", true, &ready); });
  // One connection of the whole record reads everything, the others never
  // read.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { Listener(e, a, rec, i == 0, &ready); });
  for (auto t0 = Clock::now(); ready < 16 && Clock::now() - t0 < 30s;) std::this_thread::sleep_for(10ms);
  if (ready < 16) {
    for (auto& t : ts) t.join();
    FAIL() << "only " << ready << " of 16 listening connections signed in and listened";
  }
  for (int i = 0; i < 5; ++i)
    e.seen.Error(ErrorCode(w.Call({{"op", "update"}, {"id", 2 + i}, {"path", rec}, {"value", {{"x", i}}}})));
  for (auto& t : ts) t.join();
}

void LargeRecord(Env& e) {
  Account a = SignUp(e.port);
  std::string rec = "Users/" + a.uid;
  WsClient w(e.port);
  ASSERT_TRUE(w.Auth(a.token));
  // Many small keys, a frame's worth at a time, until the record is full...
  for (int i = 0; i < 40; ++i) {
    json::value r = Ask(w, {{"op", "update"}, {"id", i}, {"path", rec}, {"value", Filler(2000, 40, "b" + std::to_string(i) + "-")}});
    e.seen.Error(ErrorCode(r));
    if (!ErrorCode(r).empty()) break;
  }
  // ...then one-key writes on it, pipelined, as fast as the server takes them.
  for (int i = 0; i < 300; ++i) w.Send({{"op", "update"}, {"id", 100 + i}, {"path", rec}, {"value", {{"one", i}}}});
  for (int i = 0; i < 300; ++i)
    if (auto f = w.Recv()) e.seen.Error(ErrorCode(*f));
}

void ManyRecords(Env& e) {
  Account a = SignUp(e.port);
  WsClient w(e.port);
  ASSERT_TRUE(w.Auth(a.token));
  for (int room = 0; room < 60; ++room) {
    std::string rec = "Rooms/flood" + std::to_string(room) + a.uid.substr(0, 6);
    json::object v = Filler(4, 60000, "s");
    v["PlayerA"] = a.uid;
    json::value r = Ask(w, {{"op", "update"}, {"id", room}, {"path", rec}, {"value", v}});
    e.seen.Error(ErrorCode(r));
    if (!ErrorCode(r).empty()) break;
  }
}

void SlowReader(Env& e) {
  Account a = SignUp(e.port);
  std::string rec = "Users/" + a.uid;
  WsClient w(e.port);
  ASSERT_TRUE(w.Auth(a.token));
  ASSERT_EQ(Ask(w, {{"op", "update"}, {"id", 1}, {"path", rec}, {"value", Filler(100, 2000)}}).at("ok"), true);
  // Reads of a large record asked for and never read.
  for (int i = 0; i < 2000; ++i) w.Send({{"op", "get"}, {"id", i}, {"path", rec}});
  std::this_thread::sleep_for(2s);
  e.seen.Close(Ended(w));
}

struct Case {
  const char* name;
  std::function<void(Env&)> attack;
  long max_rss_mib;
  std::set<std::string> errors;  // the attacker gets these (and no others)
  std::set<int> closes;          // how the server ends the attacker's connections (any of these; none if empty)
};

class Flood : public ::testing::TestWithParam<Case> {};

// Under AddressSanitizer freed memory is held in a quarantine of 256 MiB by
// default, which the resident memory would show; a small one keeps the
// figure about the server's own memory. (Without the sanitizer: no effect.)
void SmallQuarantine() {
  const char* now = std::getenv("ASAN_OPTIONS");
  std::string options = now ? std::string(now) + ":" : std::string();
  setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=16").c_str(), 1);
}

TEST_P(Flood, TheBystanderIsServedAndMemoryStaysBounded) {
  const Case& c = GetParam();
  SmallQuarantine();
  TempDir dir;
  // The attacks use many connections of one account; the per-account cap on
  // connections has floods of its own, so it is raised out of the way here.
  ServerChild server(SALVO_SERVER_BINARY, dir.path() / "data",
                     {"--threads", "4", "--limit", "max_connections_per_account=64"});
  ASSERT_TRUE(server.Start());
  Env env{server.port(), {}};
  Account by = SignUp(env.port);
  std::atomic<bool> stop{false};
  std::atomic<long> peak_kib{0};
  Clock::duration worst{};
  int trips = 0;
  std::thread bystander([&] {
    WsClient b(env.port);
    ASSERT_TRUE(b.Auth(by.token));
    while (!stop) {
      auto t0 = Clock::now();
      json::value r = b.Call({{"op", "update"}, {"id", trips}, {"path", "Users/" + by.uid}, {"value", {{"n", trips}}}});
      ASSERT_EQ(r.at("ok"), true) << json::serialize(r);
      worst = std::max(worst, Clock::now() - t0);
      ++trips;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread sampler([&] {
    while (!stop) {
      peak_kib = std::max(peak_kib.load(), server.ResidentKiB());
      std::this_thread::sleep_for(20ms);
    }
  });
  c.attack(env);
  std::this_thread::sleep_for(200ms);
  stop = true;
  bystander.join();
  sampler.join();
  std::printf("%s: %d round trips, the slowest %lld ms; resident memory peaked at %ld MiB\n", c.name, trips,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()),
              peak_kib.load() / 1024);
  EXPECT_GT(trips, 0);
  EXPECT_LT(worst, 2s) << "the bystander waited " << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()
                       << " ms";
  EXPECT_LT(peak_kib / 1024, c.max_rss_mib) << "resident memory peaked at " << peak_kib / 1024 << " MiB";
  EXPECT_EQ(env.seen.errors, c.errors);
  if (c.closes.empty()) {
    EXPECT_TRUE(env.seen.closes.empty());
  } else {
    EXPECT_FALSE(env.seen.closes.empty());
    for (int code : env.seen.closes) EXPECT_TRUE(c.closes.count(code)) << "ended with " << code;
  }
}

INSTANTIATE_TEST_SUITE_P(
    DatabasePath, Flood,
    ::testing::Values(
        // 2,048 listeners, 1,024 of them on a 200 KB record and most of those
        // never reading.
        Case{"fan_out", FanOut, 400, {}, {1008, kDropped}},
        // A record filled up to its bound, then one-key writes on it.
        Case{"large_record", LargeRecord, 300, {"record_too_large"}, {}},
        // Records under their bound each, until the account's bound.
        Case{"many_records", ManyRecords, 300, {"quota_exceeded"}, {}},
        // Answers of a large record asked for and never read.
        Case{"slow_reader", SlowReader, 300, {}, {1008, kDropped}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// One account pipelines large writes on many connections; SIGTERM stops the
// server within its deadline, refusing new writes at once, and every write
// that was acknowledged is on disk afterwards.
TEST(FloodStop, AStopUnderAWriteFloodEndsInTimeAndKeepsEveryAcknowledgedWrite) {
  TempDir dir;
  ServerChild server(SALVO_SERVER_BINARY, dir.path() / "data", {"--threads", "4"});
  ASSERT_TRUE(server.Start());
  Account a = SignUp(server.port());
  std::string rec = "Users/" + a.uid;
  std::mutex mu;
  std::vector<std::string> acked;
  std::atomic<bool> go{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      WsClient c(server.port());
      if (!c.Auth(a.token)) return;
      int sent = 0, in_flight = 0;
      auto send = [&] {
        std::string key = "w" + std::to_string(w) + "-" + std::to_string(sent);
        c.Send({{"op", "update"}, {"id", key}, {"path", rec + "/" + key}, {"value", {{"v", Text(100000, 'z')}}}});
        ++sent;
        ++in_flight;
      };
      for (int i = 0; i < 32; ++i) send();
      while (in_flight > 0) {
        auto f = c.Recv(20s);
        if (!f) break;
        if (!f->is_object() || !f->as_object().contains("id")) continue;
        --in_flight;
        if (f->at("ok") == true) {
          std::lock_guard lock(mu);
          acked.emplace_back(f->at("id").as_string());
        }
        if (go && sent < 2000) send();
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  auto t0 = Clock::now();
  int status = server.Terminate(60s);
  auto took = Clock::now() - t0;
  go = false;
  for (auto& t : writers) t.join();
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 10s) << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(server.Output().find("did not drain"), std::string::npos) << server.Output();
  ASSERT_FALSE(acked.empty());
  ASSERT_TRUE(server.Start());
  WsClient c(server.port());
  ASSERT_TRUE(c.Auth(a.token));
  for (const auto& key : acked) {
    json::value r = c.Call({{"op", "get"}, {"id", 1}, {"path", rec + "/" + key + "/v"}});
    ASSERT_EQ(r.at("value").is_string() ? r.at("value").as_string().size() : 0u, 100000u) << key << " was acknowledged";
  }
}

}  // namespace
}  // namespace salvo::server::testing
