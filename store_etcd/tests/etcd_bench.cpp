// Not a test: prints the committer's batched throughput and the feed's
// delivery latency on a local three-member cluster.
//
//   salvo_store_etcd_bench [WRITES]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "store_etcd/client.h"
#include "store_etcd/committer.h"
#include "store_etcd/records.h"
#include "store_etcd/replica.h"
#include "store_etcd/tests/cluster.h"
#include "tree/tree_store.h"

using namespace salvo;
using namespace salvo::etcd;
using Clock = std::chrono::steady_clock;

namespace {

struct Latency : ReplicaObserver {
  std::mutex mu;
  std::map<std::string, Clock::time_point> sent;  // record -> when submitted
  std::vector<double> ms;
  void OnChange(const RecordChange& c) override {
    auto now = Clock::now();
    std::lock_guard l(mu);
    auto it = sent.find(c.record);
    if (it == sent.end()) return;
    ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    sent.erase(it);
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  int writes = argc > 1 ? std::atoi(argv[1]) : 50000;
  testing::LocalCluster cluster;
  if (!testing::StartOrSay(cluster)) return 1;
  ClientOptions o;
  o.endpoints = cluster.endpoints();
  Client writer(o), reader(o);
  testing::Strand strand;
  tree::TreeStore store;
  Latency latency;
  Replica replica(
      reader, store, [&](std::function<void()> f) { strand.Post(std::move(f)); }, latency);
  replica.Start();

  // Throughput: every write queued at once; batches of up to 1,000 records.
  // Under a prefix of its own, so the feed below starts from a small tree.
  {
    CommitterOptions co;
    co.marker_key = "salvo-commit/bench";
    co.max_ops = 1000;
    Committer committer(writer, co);
    std::atomic<int> done{0}, failed{0};
    std::promise<void> all;
    auto start = Clock::now();
    for (int i = 0; i < writes; ++i) {
      std::string key = RecordKey("bench/", "Rooms", "t" + std::to_string(i));
      committer.Submit({key, R"({"PlayerA":"u","PlayerAReady":true,"PlayerB":"none"})", 0, {}},
                       [&](const WriteResult& r) {
                         if (!r.status.ok()) failed++;
                         if (++done == writes) all.set_value();
                       });
    }
    all.get_future().wait();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    auto st = committer.stats();
    std::printf(
        "committer: %d record writes in %.2f s = %.0f writes/s, %llu txns (%.0f records each), %d "
        "failed\n",
        writes, s, writes / s, static_cast<unsigned long long>(st.txns),
        static_cast<double>(writes) / st.txns, failed.load());
  }

  // Latency: a steady 2,000 writes/s from one frontend, seen by another's feed.
  {
    CommitterOptions co;
    co.marker_key = "salvo-commit/bench-latency";
    Committer committer(writer, co);
    const int n = 4000;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(500 * i));
      std::string record = "l" + std::to_string(i);
      {
        std::lock_guard l(latency.mu);
        latency.sent[record] = Clock::now();
      }
      committer.Submit({RecordKey("salvo/", "Rooms", record), R"({"PlayerA":"u"})", 0, {}},
                       nullptr);
    }
    testing::WaitFor(
        [&] {
          std::lock_guard l(latency.mu);
          return latency.sent.empty();
        },
        std::chrono::seconds(30));
    std::lock_guard l(latency.mu);
    std::printf(
        "feed delivery (submit on frontend A -> applied on frontend B) at 2,000 writes/s: "
        "p50 %.2f ms, p99 %.2f ms over %zu writes\n",
        Percentile(latency.ms, 0.50), Percentile(latency.ms, 0.99), latency.ms.size());
  }
  return 0;
}
