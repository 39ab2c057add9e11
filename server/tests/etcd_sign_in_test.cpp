// Sign-in and sign-up limits shared through etcd: attempts spread over two
// frontends are refused at the same count as on one; a window ends with its
// lease; events counted at once on several frontends are all counted, and a
// capped count never passes its cap; with etcd out of reach each frontend
// limits with its own counts. And through the HTTP service of two
// salvo-servers on one cluster.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/etcd_sign_in_limiter.h"
#include "server/etcd_sign_up_limiter.h"
#include "server/server.h"
#include "server/tests/test_support.h"
#include "store_etcd/client.h"
#include "server/tests/etcd_fixture.h"
#include "store_etcd/tests/cluster.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
using Reason = SignInLimiter::Reason;

class SharedSignIns : public EtcdClusterTest {
 protected:
  std::unique_ptr<EtcdSignInLimiter> Frontend(const std::string& prefix, const Limits& limits) {
    return std::make_unique<EtcdSignInLimiter>(cluster_.endpoints(), prefix, limits);
  }
  std::unique_ptr<EtcdSignUpLimiter> SignUps(const Limits& limits,
                                             std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    return std::make_unique<EtcdSignUpLimiter>(
        std::make_shared<EtcdLimitCounts>(cluster_.endpoints(), "salvo/", timeout), limits);
  }
  // The stored count of a key, -1 when it is absent; its lease in `lease`.
  int StoredCount(const std::string& key, int64_t* lease = nullptr) {
    etcd::ClientOptions o;
    o.endpoints = cluster_.endpoints();
    etcd::Client c(o);
    auto p = std::make_shared<std::promise<etcd::RangeResult>>();
    auto f = p->get_future();
    etcd::RangeRequest read;
    read.key = key;
    c.Range(read, [p](const etcd::Status&, etcd::RangeResult& r) { p->set_value(std::move(r)); });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return -2;
    etcd::RangeResult r = f.get();
    if (r.kvs.empty()) return -1;
    if (lease) *lease = r.kvs[0].lease;
    return static_cast<int>(json::parse(r.kvs[0].value).at("count").as_int64());
  }
};

// One event of a limit's table, made through frontend `n` of `fronts`: the
// i-th attempt of a pattern that the limit refuses at some point.
struct Pattern {
  const char* name;
  Reason reason;
  // Makes attempt `i` through `l`; returns its verdict (Admit's).
  std::function<SignInLimiter::Verdict(SignInLimiter& l, int i)> attempt;
};

// The number of the first attempt refused (or -1 within 40).
int FirstRefused(const Pattern& p, const std::vector<SignInLimiter*>& fronts) {
  for (int i = 0; i < 40; ++i) {
    SignInLimiter::Verdict v = p.attempt(*fronts[i % fronts.size()], i);
    if (v.wait > 0) {
      EXPECT_EQ(v.reason, p.reason) << p.name;
      return i;
    }
  }
  return -1;
}

TEST_F(SharedSignIns, AttemptsSpreadOverTwoFrontendsAreRefusedAtTheCountOfOne) {
  Limits limits;
  limits.free_failures_per_email_address = 3;
  limits.free_failures_per_address = 6;
  limits.max_signins_per_address = 9;
  limits.max_signins_per_account = 4;
  const std::vector<Pattern> patterns = {
      {"wrong passwords for one account from one address", Reason::Failures,
       [](SignInLimiter& l, int) {
         auto v = l.Admit("victim@x.example", "10.0.0.1");
         if (v.wait == 0) l.Failed("victim@x.example", "10.0.0.1");
         return v;
       }},
      {"wrong passwords for many accounts from one address", Reason::Failures,
       [](SignInLimiter& l, int i) {
         std::string email = "a" + std::to_string(i) + "@x.example";
         auto v = l.Admit(email, "10.0.0.2");
         if (v.wait == 0) l.Failed(email, "10.0.0.2");
         return v;
       }},
      {"attempts of one address whatever their outcome", Reason::Attempts,
       [](SignInLimiter& l, int i) { return l.Admit("b" + std::to_string(i) + "@x.example", "10.0.0.3"); }},
      {"successful sign-ins of one account from many addresses", Reason::AccountSignIns,
       [](SignInLimiter& l, int i) {
         std::string address = "10.1.0." + std::to_string(i);
         auto v = l.Admit("owner@x.example", address);
         if (v.wait == 0) l.Succeeded("owner@x.example", address);
         return v;
       }},
  };
  auto alone = Frontend("one/", limits);
  auto a = Frontend("two/", limits), b = Frontend("two/", limits);
  for (const Pattern& p : patterns) {
    int one = FirstRefused(p, {alone.get()});
    EXPECT_GT(one, 0) << p.name;
    EXPECT_EQ(FirstRefused(p, {a.get(), b.get()}), one) << p.name;
  }
  EXPECT_EQ(alone->fallbacks() + a->fallbacks() + b->fallbacks(), 0);
}

TEST_F(SharedSignIns, AWindowEndsWithItsLease) {
  Limits limits;
  limits.failure_window = std::chrono::seconds(2);
  auto a = Frontend("salvo/", limits), b = Frontend("salvo/", limits);
  const std::string email = "w@x.example", address = "10.0.0.9";
  for (int i = 0; i < limits.free_failures_per_email_address; ++i) (i % 2 ? a : b)->Failed(email, address);
  int64_t lease = 0;
  const std::string key = a->KeyOf("failures", email + "\n" + address);
  EXPECT_EQ(StoredCount(key, &lease), limits.free_failures_per_email_address);
  EXPECT_NE(lease, 0);
  EXPECT_EQ(a->Admit(email, address).reason, Reason::Failures);
  EXPECT_EQ(b->Admit(email, address).reason, Reason::Failures);
  // etcd drops the key when the lease ends; the next attempt goes ahead on both.
  EXPECT_TRUE(etcd::testing::WaitFor([&] { return StoredCount(key) == -1; }, std::chrono::seconds(15)));
  EXPECT_EQ(a->Admit(email, address).wait, 0);
  EXPECT_EQ(b->Admit(email, address).wait, 0);
  // The next failure starts a window of its own, on a new lease.
  a->Failed(email, address);
  int64_t next = 0;
  EXPECT_EQ(StoredCount(key, &next), 1);
  EXPECT_NE(next, lease);
}

TEST_F(SharedSignIns, ConcurrentFailuresOnTwoFrontendsAreAllCounted) {
  Limits limits;
  auto a = Frontend("salvo/", limits), b = Frontend("salvo/", limits);
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) (t % 2 ? a : b)->Failed("c" + std::to_string(t) + "@x.example", "10.0.0.7");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(StoredCount(a->KeyOf("address-failures", "10.0.0.7")), 2 * kThreads * kEach);
  EXPECT_EQ(a->fallbacks() + b->fallbacks(), 0);
}

TEST_F(SharedSignIns, WithEtcdOutOfReachEachFrontendLimitsWithItsOwnCounts) {
  Limits limits;
  auto a = std::make_unique<EtcdSignInLimiter>(cluster_.endpoints(), "salvo/", limits, std::chrono::milliseconds(300));
  cluster_.Stop();
  const std::string email = "d@x.example";
  for (int i = 0; i < limits.free_failures_per_email_address; ++i) {
    EXPECT_EQ(a->Admit(email, "10.0.0.5").wait, 0);
    a->Failed(email, "10.0.0.5");
  }
  EXPECT_EQ(a->Admit(email, "10.0.0.5").reason, Reason::Failures);
  // Nobody else is held back by the outage.
  EXPECT_EQ(a->Admit(email, "10.0.0.6").wait, 0);
  EXPECT_EQ(a->Admit("e@x.example", "10.0.0.5").wait, 0);
  EXPECT_GT(a->fallbacks(), 0);
}

TEST_F(SharedSignIns, WrongPasswordsThroughTwoServersAreSlowedDownAtTheCountOfOne) {
  ServerOptions o;
  o.etcd_endpoints = cluster_.endpoints();
  o.store_prefix = "salvo/";
  TestServer a(o), b(o);
  Account owner = SignUp(a.port());
  const std::string wrong = json::serialize(json::object{{"email", owner.email}, {"password", "000000"}});
  Limits defaults;
  for (int i = 0; i < defaults.free_failures_per_email_address; ++i) {
    HttpReply r = HttpRequest((i % 2 ? a : b).port(), "POST", "/auth/signin", wrong);
    EXPECT_EQ(r.status, 401) << i << " " << r.text;
  }
  for (TestServer* s : {&a, &b}) {
    HttpReply r = HttpRequest(s->port(), "POST", "/auth/signin", wrong);
    EXPECT_EQ(r.status, 429) << r.text;
    EXPECT_GT(r.body.at("retry_after").as_int64(), 0);
  }
}

TEST_F(SharedSignIns, ConcurrentAttemptsOnTwoFrontendsNeverPassTheCap) {
  // Every admitted attempt and sign-up is counted in the same guarded
  // transaction that checks the cap: frontends racing on one address let
  // exactly the cap through, sign-ins and sign-ups alike.
  Limits limits;
  limits.max_signins_per_address = 10;
  limits.max_signups_per_peer = 10;
  auto in_a = Frontend("salvo/", limits), in_b = Frontend("salvo/", limits);
  auto up_a = SignUps(limits), up_b = SignUps(limits);
  const std::vector<std::pair<const char*, std::function<bool(int t, int i)>>> kinds = {
      {"sign-in attempts",
       [&](int t, int i) {
         return (t % 2 ? in_a : in_b)->Admit("r" + std::to_string(t * 100 + i) + "@x.example", "10.0.4.1").wait == 0;
       }},
      {"sign-ups", [&](int t, int) { return (t % 2 ? up_a : up_b)->TryCount("10.0.4.2") == 0; }},
  };
  for (const auto& [name, attempt] : kinds) {
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 4; ++i) admitted += attempt(t, i) ? 1 : 0;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted.load(), 10) << name;
  }
  EXPECT_EQ(StoredCount(in_a->KeyOf("attempts", "10.0.4.1")), 10);
  EXPECT_EQ(StoredCount(up_a->KeyOf("10.0.4.2")), 10);
  EXPECT_EQ(in_a->fallbacks() + in_b->fallbacks() + up_a->fallbacks() + up_b->fallbacks(), 0);
}

TEST_F(SharedSignIns, SignUpsSpreadOverTwoFrontendsHitOneLimit) {
  Limits limits;
  limits.max_signups_per_peer = 5;
  auto a = SignUps(limits), b = SignUps(limits);
  for (int i = 0; i < limits.max_signups_per_peer; ++i)
    EXPECT_EQ((i % 2 ? a : b)->TryCount("10.0.1.1"), 0) << i;
  for (EtcdSignUpLimiter* l : {a.get(), b.get()}) {
    const int wait = l->TryCount("10.0.1.1");
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, limits.signup_window.count());
  }
  // Refused sign-ups are not counted, and other addresses have their own count.
  EXPECT_EQ(StoredCount(a->KeyOf("10.0.1.1")), limits.max_signups_per_peer);
  EXPECT_EQ(a->TryCount("10.0.1.2"), 0);
  EXPECT_EQ(a->fallbacks() + b->fallbacks(), 0);
}

TEST_F(SharedSignIns, ASignUpWindowEndsWithItsLease) {
  Limits limits;
  limits.max_signups_per_peer = 2;
  limits.signup_window = std::chrono::seconds(2);
  auto a = SignUps(limits), b = SignUps(limits);
  EXPECT_EQ(a->TryCount("10.0.2.1"), 0);
  EXPECT_EQ(b->TryCount("10.0.2.1"), 0);
  int64_t lease = 0;
  EXPECT_EQ(StoredCount(a->KeyOf("10.0.2.1"), &lease), 2);
  EXPECT_NE(lease, 0);
  EXPECT_GT(a->TryCount("10.0.2.1"), 0);
  EXPECT_TRUE(etcd::testing::WaitFor([&] { return StoredCount(a->KeyOf("10.0.2.1")) == -1; }, std::chrono::seconds(15)));
  // A new window on both frontends, on a new lease.
  EXPECT_EQ(b->TryCount("10.0.2.1"), 0);
  EXPECT_EQ(a->TryCount("10.0.2.1"), 0);
  int64_t next = 0;
  EXPECT_EQ(StoredCount(a->KeyOf("10.0.2.1"), &next), 2);
  EXPECT_NE(next, lease);
}

TEST_F(SharedSignIns, WithEtcdOutOfReachSignUpsAreLimitedByTheFrontendsOwnCounts) {
  Limits limits;
  limits.max_signups_per_peer = 3;
  auto a = SignUps(limits, std::chrono::milliseconds(300));
  EXPECT_EQ(a->TryCount("10.0.3.1"), 0);  // counted in etcd and here
  cluster_.Stop();
  for (int i = 1; i < limits.max_signups_per_peer; ++i) EXPECT_EQ(a->TryCount("10.0.3.1"), 0) << i;
  EXPECT_GT(a->TryCount("10.0.3.1"), 0);
  EXPECT_EQ(a->TryCount("10.0.3.2"), 0) << "nobody else is held back by the outage";
  EXPECT_GT(a->fallbacks(), 0);
}

TEST_F(SharedSignIns, SignUpsThroughTwoServersHitOneLimit) {
  ServerOptions o;
  o.etcd_endpoints = cluster_.endpoints();
  o.store_prefix = "salvo/";
  o.limits.max_signups_per_peer = 3;
  TestServer a(o), b(o);
  auto signup = [](TestServer& s, int i) {
    return HttpRequest(s.port(), "POST", "/auth/signup",
                       json::serialize(json::object{{"email", "s" + std::to_string(i) + "@x.example"},
                                                    {"password", "482916"}}));
  };
  for (int i = 0; i < o.limits.max_signups_per_peer; ++i) {
    HttpReply r = signup(i % 2 ? a : b, i);
    EXPECT_EQ(r.status, 200) << i << " " << r.text;
  }
  int n = 100;
  for (TestServer* s : {&a, &b}) {
    HttpReply r = signup(*s, ++n);
    EXPECT_EQ(r.status, 429) << r.text;
    EXPECT_EQ(r.body.at("error").at("code").as_string(), "too_many_attempts");
    EXPECT_GT(r.body.at("retry_after").as_int64(), 0);
  }
}

}  // namespace
}  // namespace salvo::server::testing
