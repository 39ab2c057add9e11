/*
 * Obtains a frontend's two leases, writes its liveness key and entry, then renews them from
 * callbacks on the client's thread. Start waits for each etcd answer in turn and hands the results
 * to a Core, where Schedule and Renew call each other: the next round is timed only once the
 * current one is answered, so rounds don't overlap. The callbacks hold the Core by shared_ptr, so
 * it can outlive the FrontendLease, and the flags under `mu` end the renewals.
 */
#include "store_etcd/frontend_lease.h"

#include <future>
#include <mutex>

namespace salvo::etcd {

struct FrontendLease::Core : std::enable_shared_from_this<FrontendLease::Core> {
  Client& client;
  FrontendLeaseOptions options;
  std::function<void(const std::string&)> on_lost;
  // Filled in by Start before the first Schedule and unchanged after, so the callbacks read them
  // without `mu`.
  int64_t live_lease = 0, leftover_lease = 0, live_revision = 0;
  std::string live_key, entry_key;
  std::mutex mu;
  bool stopped = false, lost = false;

  Core(Client& c, FrontendLeaseOptions o, std::function<void(const std::string&)> l)
      : client(c), options(std::move(o)), on_lost(std::move(l)) {}

  // A ttl of 10 s gives 10000 / 3 = 3333 ms, so a round can fail and be tried again before the
  // lease runs out.
  std::chrono::milliseconds period() const {
    return std::max(std::chrono::milliseconds(200),
                    std::chrono::duration_cast<std::chrono::milliseconds>(options.ttl) / 3);
  }

  void Lose(const std::string& why) {
    {
      std::lock_guard lock(mu);
      if (stopped || lost) return;
      lost = true;
    }
    // Called with `mu` released, since Stop and the destructor lock the same non-recursive mutex.
    if (on_lost) on_lost(why);
  }

  void Schedule() {
    auto keep = shared_from_this();
    client.RunAfter(period(), [keep](bool run) {
      if (run) keep->Renew();
    });
  }

  void Renew() {
    {
      std::lock_guard lock(mu);
      if (stopped || lost) return;
    }
    auto keep = shared_from_this();
    client.LeaseKeepAliveOnce(live_lease, [keep](const Status& s, int64_t ttl) {
      if (s.error == Error::Canceled) return;
      if (s.ok() && ttl == 0) return keep->Lose("etcd says the frontend's lease has expired");
      // Tried again. etcd extends every lease when a new leader is elected,
      // so a cluster that cannot answer for a while ends no lease meanwhile;
      // a lease that did end is reported once etcd answers again.
      if (!s.ok()) return keep->Schedule();
      keep->client.LeaseKeepAliveOnce(keep->leftover_lease, [](const Status&, int64_t) {});
      // The entry's mod_revision moves on: the frontend was alive at it.
      TxnRequest t;
      t.compares.push_back({keep->live_key, Compare::Target::ModRevision, keep->live_revision, {}});
      t.success.push_back(Op::Put(keep->entry_key, "{}"));
      keep->client.Txn(std::move(t), [keep](const Status& ts, TxnResult& r) {
        if (ts.error == Error::Canceled) return;
        if (ts.ok() && !r.succeeded) return keep->Lose("the frontend's liveness key is gone");
        keep->Schedule();
      });
    });
  }
};

FrontendLease::FrontendLease(Client& client, FrontendLeaseOptions options,
                             std::function<void(const std::string&)> on_lost)
    : client_(client), options_(std::move(options)), on_lost_(std::move(on_lost)) {}

FrontendLease::~FrontendLease() {
  if (core_) {
    // Nothing is revoked here: without a Stop, the liveness key stays until its lease runs out.
    std::lock_guard lock(core_->mu);
    core_->stopped = true;
  }
}

std::string FrontendLease::Incarnation(const std::string& frontend_id, int64_t lease) {
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  // Sixteen digits, highest first, leading zeros kept: lease 26 gives "000000000000001a".
  for (int shift = 60; shift >= 0; shift -= 4) hex += kHex[(static_cast<uint64_t>(lease) >> shift) & 15];
  return frontend_id + "/" + hex;
}

bool FrontendLease::Start(std::string* error) {
  auto grant = [this](std::chrono::seconds ttl, int64_t* id, std::string* error) {
    auto p = std::make_shared<std::promise<std::pair<Status, int64_t>>>();
    auto f = p->get_future();
    client_.LeaseGrant(ttl.count(), [p](const Status& s, int64_t id, int64_t) { p->set_value({s, id}); });
    auto [s, got] = f.get();
    if (!s.ok()) *error = "etcd granted no lease: " + s.message;
    *id = got;
    return s.ok();
  };
  if (!grant(options_.ttl, &live_lease_, error) || !grant(options_.leftover_ttl, &leftover_lease_, error)) return false;
  // Set before the Txn is built, because live_key() and entry_key() are made from it.
  incarnation_ = Incarnation(options_.frontend_id, live_lease_);
  TxnRequest t;
  t.success.push_back(Op::Put(live_key(), "", live_lease_));
  t.success.push_back(Op::Put(entry_key(), "{}"));
  auto p = std::make_shared<std::promise<std::pair<Status, int64_t>>>();
  auto f = p->get_future();
  client_.Txn(std::move(t), [p](const Status& s, TxnResult& r) { p->set_value({s, r.revision}); });
  auto [s, revision] = f.get();
  if (!s.ok()) {
    *error = "the frontend's liveness key was not written: " + s.message;
    return false;
  }
  // The Txn's revision is the liveness key's mod_revision, which Renew compares against.
  live_revision_ = revision;
  core_ = std::make_shared<Core>(client_, options_, on_lost_);
  core_->live_lease = live_lease_;
  core_->leftover_lease = leftover_lease_;
  core_->live_revision = live_revision_;
  core_->live_key = live_key();
  core_->entry_key = entry_key();
  core_->Schedule();
  return true;
}

void FrontendLease::Stop() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopped) return;
    // Set before the revoke, so a renewal that finds the lease gone because of it is not reported
    // through `on_lost`.
    core_->stopped = true;
  }
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  client_.LeaseRevoke(live_lease_, [p](const Status&) { p->set_value(); });
  // The callback shares the promise, so an answer later than 5 s still has one to set.
  f.wait_for(std::chrono::seconds(5));
}

}  // namespace salvo::etcd
