// The sign-up limit (sign_in_limiter.h) counted in etcd, so every frontend
// of a cluster sees the same counts: a load balancer that spreads one
// address's sign-ups over n frontends gives it the accounts of one server
// per window, not n times as many.
//
// One key of EtcdLimitCounts per address, "signups/<hex>" under
// "<prefix>-accounts/limits/", on a lease of the sign-up window. A sign-up is
// counted only while the address is under its cap, in the same guarded
// transaction, so frontends racing on one address never let it pass the cap.
//
// When etcd does not answer, the sign-up is decided with this frontend's own
// counts, kept in memory beside etcd's (and the change is logged): an outage
// neither stops every sign-up nor lifts the limit, each frontend still holds
// an address to the single server's limit meanwhile. While etcd answers, a
// sign-up must pass both (this frontend's counts are a part of etcd's, so
// they refuse only what etcd's would, and without a round trip).
//
// The hashing pool's places per address (Accounts, `max_hashing_per_address`)
// stay per frontend: they share out one frontend's own pool, which no other
// frontend's jobs use, and they hold only while a job runs or waits.
//
// Threads: safe from any thread; it waits for etcd (Remote), so the accounts
// service calls it from its worker pool.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "server/etcd_limit_counts.h"
#include "server/limits.h"
#include "server/sign_in_limiter.h"

namespace salvo::server {

class EtcdSignUpLimiter final : public SignUpLimiter {
 public:
  // Uses `max_signups_per_peer` and `signup_window` of `limits`; `counts` may
  // be shared with the sign-in limiter.
  EtcdSignUpLimiter(std::shared_ptr<EtcdLimitCounts> counts, const Limits& limits);

  int TryCount(const std::string& address) override;
  bool Remote() const override { return true; }

  // How many sign-ups were decided with this frontend's own counts.
  int fallbacks() const { return fallbacks_.load(); }
  // The etcd key of an address's count (tests).
  std::string KeyOf(const std::string& address) const { return counts_->KeyOf("signups", address); }

 private:
  const std::shared_ptr<EtcdLimitCounts> counts_;
  const int per_window_;
  const std::chrono::seconds window_;
  MemorySignUpLimiter local_;
  std::atomic<int> fallbacks_{0};
};

}  // namespace salvo::server
