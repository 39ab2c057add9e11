// A frontend's leases: one that says it is alive, one for what it leaves
// behind.
//
// The liveness lease is short (`ttl`): its key, `<live_prefix><frontend>/<lease>`,
// exists while this process keeps the lease alive and vanishes `ttl` after it
// dies. The frontend's entry `<entry_prefix><frontend>/<lease>` is not on a
// lease: it outlasts the process so that a live frontend can see which one
// vanished and take over what it left (its on-disconnect writes), and it is
// rewritten every `ttl / 3`, so its mod_revision is a revision at which the
// frontend was still alive. The rewrite is guarded by the liveness key, so a
// frontend that lost its lease never brings its entry back.
//
// The leftover lease is long (`leftover_ttl`): write ids, the commit marker
// and sign-in marks are put on it. It is kept alive with the other, so they
// stay while the frontend runs and go `leftover_ttl` after it stopped for good.
//
// "<frontend>/<lease in hex>" names one run of a frontend (its incarnation):
// a frontend restarted with the same id gets new leases, so its earlier run
// is one that vanished like any other.
//
// Both leases are renewed every `ttl / 3`. When etcd answers that the
// liveness lease is gone (or its key is), `on_lost` runs once (on the
// client's thread): others may already be doing this frontend's work, so it
// should stop. Renewals that get no answer are only tried again: etcd ends no
// lease while it has no leader and extends them all when one is elected, so
// a cluster that is down for a while does not stop every frontend.
//
// Threads: Start and Stop from any thread but the client's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "store_etcd/client.h"

namespace salvo::etcd {

struct FrontendLeaseOptions {
  std::string live_prefix;   // e.g. "salvo-live/"
  std::string entry_prefix;  // e.g. "salvo-frontends/"
  std::string frontend_id;   // holds no "/"
  std::chrono::seconds ttl{10};
  std::chrono::seconds leftover_ttl{900};
};

class FrontendLease {
 public:
  FrontendLease(Client& client, FrontendLeaseOptions options, std::function<void(const std::string& why)> on_lost);
  ~FrontendLease();
  FrontendLease(const FrontendLease&) = delete;
  FrontendLease& operator=(const FrontendLease&) = delete;

  // Grants both leases and writes the liveness key and the entry (waits for
  // etcd, at most the client's retry time); then keeps them alive.
  bool Start(std::string* error);
  // Stops the renewals and revokes the liveness lease (a clean stop: the
  // others take over at once). The leftover lease runs out by itself.
  void Stop();

  int64_t live_lease() const { return live_lease_; }
  int64_t leftover_lease() const { return leftover_lease_; }
  // "<frontend>/<lease in hex>".
  const std::string& incarnation() const { return incarnation_; }
  std::string live_key() const { return options_.live_prefix + incarnation_; }
  std::string entry_key() const { return options_.entry_prefix + incarnation_; }
  // The revision that created the liveness key (it is never rewritten).
  int64_t live_revision() const { return live_revision_; }

  // "<frontend>/<lease in hex>" of a lease.
  static std::string Incarnation(const std::string& frontend_id, int64_t lease);

  struct Core;

 private:
  Client& client_;
  FrontendLeaseOptions options_;
  std::function<void(const std::string&)> on_lost_;
  int64_t live_lease_ = 0, leftover_lease_ = 0, live_revision_ = 0;
  std::string incarnation_;
  std::shared_ptr<Core> core_;
};

}  // namespace salvo::etcd
