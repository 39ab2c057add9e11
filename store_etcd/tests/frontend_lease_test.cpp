// A frontend's leases against a real cluster: its liveness key and entry
// while it runs, the entry's revision moving on as proof of life, the
// liveness key gone at once after a clean stop, and `on_lost` when the lease
// or the key is taken away underneath it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "store_etcd/client.h"
#include "store_etcd/frontend_lease.h"
#include "store_etcd/tests/cluster.h"

namespace salvo::etcd {
namespace {

using namespace std::chrono_literals;
using testing::LocalCluster;
using testing::WaitFor;

class Lease : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = LocalCluster::Missing(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(cluster_.Start(&error)) << error;
    ClientOptions o;
    o.endpoints = cluster_.endpoints();
    client_ = std::make_unique<Client>(o);
  }
  FrontendLeaseOptions Options(const std::string& id) {
    FrontendLeaseOptions o;
    o.live_prefix = "t-live/";
    o.entry_prefix = "t-frontends/";
    o.frontend_id = id;
    o.ttl = 2s;
    o.leftover_ttl = 30s;
    return o;
  }
  // The key's KeyValue; mod_revision 0 when absent.
  KeyValue Get(const std::string& key) {
    RangeRequest r;
    r.key = key;
    std::promise<KeyValue> p;
    client_->Range(r, [&](const Status& s, RangeResult& res) {
      EXPECT_TRUE(s.ok()) << s.message;
      p.set_value(res.kvs.empty() ? KeyValue{} : res.kvs[0]);
    });
    return p.get_future().get();
  }
  Status Do(TxnRequest t) {
    std::promise<Status> p;
    client_->Txn(std::move(t), [&](const Status& s, TxnResult&) { p.set_value(s); });
    return p.get_future().get();
  }
  LocalCluster cluster_;
  std::unique_ptr<Client> client_;
};

TEST_F(Lease, KeysWhileRunningAndTheLivenessKeyGoneAtOnceAfterAStop) {
  std::atomic<int> lost{0};
  FrontendLease lease(*client_, Options("fe1"), [&](const std::string&) { ++lost; });
  std::string error;
  ASSERT_TRUE(lease.Start(&error)) << error;
  EXPECT_EQ(lease.incarnation().rfind("fe1/", 0), 0u) << lease.incarnation();
  KeyValue live = Get(lease.live_key());
  ASSERT_NE(live.mod_revision, 0);
  EXPECT_EQ(live.lease, lease.live_lease());
  KeyValue entry = Get(lease.entry_key());
  ASSERT_NE(entry.mod_revision, 0);
  EXPECT_EQ(entry.lease, 0);  // it outlasts the frontend
  // Past several lease times: still there, kept alive; the entry rewritten.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(Get(lease.live_key()).mod_revision, live.mod_revision);
  EXPECT_GT(Get(lease.entry_key()).mod_revision, entry.mod_revision);
  EXPECT_EQ(lost.load(), 0);

  lease.Stop();
  EXPECT_EQ(Get(lease.live_key()).mod_revision, 0);
  EXPECT_NE(Get(lease.entry_key()).mod_revision, 0);
  EXPECT_EQ(lost.load(), 0);
}

TEST_F(Lease, ALeaseTakenAwayUnderneathIsReportedLost) {
  struct Case {
    const char* name;
    std::function<TxnRequest(const FrontendLease&)> take;  // what happens to it
    bool revoke = false;
  } cases[] = {
      {"its liveness key deleted", [](const FrontendLease& l) {
         TxnRequest t;
         t.success.push_back(Op::Delete(l.live_key()));
         return t;
       }, false},
      {"its lease revoked", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> lost{0};
    FrontendLease lease(*client_, Options(std::string("fe-") + (c.revoke ? "revoked" : "deleted")),
                        [&](const std::string&) { ++lost; });
    std::string error;
    ASSERT_TRUE(lease.Start(&error)) << error;
    if (c.revoke) {
      std::promise<Status> p;
      client_->LeaseRevoke(lease.live_lease(), [&](const Status& s) { p.set_value(s); });
      ASSERT_TRUE(p.get_future().get().ok());
    } else {
      ASSERT_TRUE(Do(c.take(lease)).ok());
    }
    EXPECT_TRUE(WaitFor([&] { return lost.load() > 0; }, 5s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(lost.load(), 1);  // once
    // A lost run never brings its liveness key back.
    EXPECT_EQ(Get(lease.live_key()).mod_revision, 0);
  }
}

}  // namespace
}  // namespace salvo::etcd
