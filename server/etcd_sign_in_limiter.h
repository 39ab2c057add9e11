// The sign-in limits (sign_in_limiter.h) counted in etcd, so every frontend
// of a cluster sees the same counts: a load balancer that spreads one
// address's attempts over n frontends gives it the attempts of one server,
// not n times as many.
//
// Each count is one key of EtcdLimitCounts (etcd_limit_counts.h), under
// "<prefix>-accounts/limits/":
//
//   failures/<hex>           failed sign-ins of one (e-mail, address)
//   address-failures/<hex>   failed sign-ins of one address
//   attempts/<hex>           sign-in attempts of one address
//   signins/<hex>            successful sign-ins of one account
//
// each on a lease of its window. The attempts of an address are counted only
// while under their cap, in the same guarded transaction, so frontends
// racing on one address never let it pass the cap.
//
// When etcd cannot be reached (or does not answer within `timeout`), the
// limiter decides with the counts of this frontend alone, which it keeps in
// memory beside etcd's for that purpose (and logs the change). So an outage
// neither locks everyone out nor lifts the limit: each frontend still holds
// its own share to the single server's limits. While etcd answers, an
// attempt must pass both counts (this frontend's are a part of etcd's).
//
// Threads: every method may be called from any thread; each waits for etcd
// (Remote), so the accounts service calls them from its worker pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/etcd_limit_counts.h"
#include "server/limits.h"
#include "server/sign_in_limiter.h"

namespace salvo::server {

class EtcdSignInLimiter final : public SignInLimiter {
 public:
  // `counts` may be shared with the sign-up limiter (one etcd connection).
  EtcdSignInLimiter(std::shared_ptr<EtcdLimitCounts> counts, const Limits& limits);
  // `prefix` is the tree's ("salvo/"): the counts go under "salvo-accounts/limits/".
  EtcdSignInLimiter(std::vector<std::string> endpoints, const std::string& prefix, const Limits& limits,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  Verdict Admit(const std::string& email, const std::string& address) override;
  void Failed(const std::string& email, const std::string& address) override;
  void Succeeded(const std::string& email, const std::string& address) override;
  bool Remote() const override { return true; }

  // How many calls decided with this frontend's own counts (etcd out of reach).
  int fallbacks() const { return fallbacks_.load(); }
  // The etcd key of a count (tests): `table` is "failures", "address-failures",
  // "attempts" or "signins", `what` the text counted.
  std::string KeyOf(const std::string& table, const std::string& what) const { return counts_->KeyOf(table, what); }

 private:
  void Reached(bool ok, const char* what);

  const std::shared_ptr<EtcdLimitCounts> counts_;
  const Limits limits_;
  MemorySignInLimiter local_;
  std::atomic<int> fallbacks_{0};
};

}  // namespace salvo::server
