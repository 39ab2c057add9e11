// Not a test: what putting a frontend's write ids on its leftover lease
// costs. Committer writes that each create a write-id key (as the tree's
// writes with ids do), in rounds with the keys on no lease and on a lease,
// alternately; then the time etcd takes to revoke a lease holding them all
// (what happens once a vanished frontend's lease runs out).
//
//   salvo_store_etcd_lease_bench [WRITES_PER_ROUND] [ROUNDS]
#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "store_etcd/client.h"
#include "store_etcd/committer.h"
#include "store_etcd/records.h"
#include "store_etcd/tests/cluster.h"

using namespace salvo::etcd;
using Clock = std::chrono::steady_clock;

namespace {

int64_t Grant(Client& c, int64_t ttl) {
  std::promise<int64_t> p;
  c.LeaseGrant(ttl, [&](const Status& s, int64_t id, int64_t) { p.set_value(s.ok() ? id : 0); });
  return p.get_future().get();
}

// Seconds for `writes` record writes with a write-id key each, on `lease`.
double Round(Client& c, int round, int writes, int64_t lease, int* failed) {
  CommitterOptions co;
  co.marker_key = "bench-commit/lease-" + std::to_string(round);
  co.max_ops = 1000;
  co.lease = lease;
  Committer committer(c, co);
  std::atomic<int> done{0}, bad{0};
  std::promise<void> all;
  auto start = Clock::now();
  for (int i = 0; i < writes; ++i) {
    RecordWrite w;
    w.key = RecordKey("bench/", "Rooms", "r" + std::to_string(round) + "-" + std::to_string(i));
    w.value = R"({"PlayerA":"u","Turn":1})";
    w.once_key = "bench-wid/u/" + std::to_string(round) + "-" + std::to_string(i);
    w.once_value = R"({"sig":"update Rooms/r","answer":{"ok":true},"at":0})";
    committer.Submit(std::move(w), [&](const WriteResult& r) {
      if (!r.status.ok()) bad++;
      if (++done == writes) all.set_value();
    });
  }
  all.get_future().wait();
  *failed += bad.load();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int writes = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  testing::LocalCluster cluster;
  if (!testing::StartOrSay(cluster)) return 1;
  ClientOptions o;
  o.endpoints = cluster.endpoints();
  Client client(o);
  int64_t lease = Grant(client, 3600);
  if (!lease) {
    std::fprintf(stderr, "no lease\n");
    return 1;
  }
  double with = 0, without = 0;
  int failed = 0;
  for (int r = 0; r < 2 * rounds; ++r) {
    bool on_lease = r % 2 == 1;
    double s = Round(client, r, writes, on_lease ? lease : 0, &failed);
    (on_lease ? with : without) += s;
    std::printf("round %d, ids %s: %d writes in %.2f s = %.0f writes/s (%.1f us each)\n", r,
                on_lease ? "on a lease" : "on no lease", writes, s, writes / s, s * 1e6 / writes);
  }
  int total = writes * rounds;
  std::printf("on no lease: %.1f us per write; on a lease: %.1f us per write (%+.1f%%); %d failed\n",
              without * 1e6 / total, with * 1e6 / total, (with / without - 1) * 100, failed);
  // The lease's end: every key on it goes in one step.
  auto start = Clock::now();
  std::promise<Status> revoked;
  client.LeaseRevoke(lease, [&](const Status& s) { revoked.set_value(s); });
  Status s = revoked.get_future().get();
  std::printf("revoking the lease with %d write ids and %d markers on it: %.0f ms (%s)\n", total, rounds,
              std::chrono::duration<double, std::milli>(Clock::now() - start).count(), s.ok() ? "ok" : s.message.c_str());
  return 0;
}
