// The sign-in limits (sign_in_limiter.h) counted in etcd, so every frontend
// of a cluster sees the same counts: a load balancer that spreads one
// address's attempts over n frontends gives it the attempts of one server,
// not n times as many.
//
// Each count is one key under "<prefix>-accounts/limits/" (beside the
// accounts, out of the tree's feed), named by a SHA-256 of what it counts
// (an address, an e-mail address and an address, an e-mail address), never
// the text itself:
//
//   failures/<hex>           failed sign-ins of one (e-mail, address)
//   address-failures/<hex>   failed sign-ins of one address
//   attempts/<hex>           sign-in attempts of one address
//   signins/<hex>            successful sign-ins of one account
//
// holding {"count", "first", "last"} (milliseconds of the wall clock: the
// frontends' clocks are compared, so keep them in step, as NTP does). A key
// is put on a lease of its window when its window starts, so etcd drops it
// when the window ends. Every increment is a transaction guarded by the
// key's mod_revision: one that loses a race reads the new count and tries
// again, so concurrent failures on several frontends are all counted.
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

#include "server/limits.h"
#include "server/sign_in_limiter.h"

namespace salvo::etcd {
class Client;
}  // namespace salvo::etcd

namespace salvo::server {

class EtcdSignInLimiter final : public SignInLimiter {
 public:
  // `prefix` is the tree's ("salvo/"): the counts go under "salvo-accounts/limits/".
  EtcdSignInLimiter(std::vector<std::string> endpoints, const std::string& prefix, const Limits& limits,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  ~EtcdSignInLimiter() override;

  Verdict Admit(const std::string& email, const std::string& address) override;
  void Failed(const std::string& email, const std::string& address) override;
  void Succeeded(const std::string& email, const std::string& address) override;
  bool Remote() const override { return true; }

  // How many calls decided with this frontend's own counts (etcd out of reach).
  int fallbacks() const { return fallbacks_.load(); }
  // The etcd key of a count (tests): `table` is "failures", "address-failures",
  // "attempts" or "signins", `what` the text counted.
  std::string KeyOf(const std::string& table, const std::string& what) const;

 private:
  struct Count;
  // Reads the counts of `keys` at one revision; false when etcd did not answer.
  bool Read(const std::vector<std::string>& keys, std::vector<Count>* out);
  // Counts one event of `key` in a window of `window`; false when etcd did not answer.
  bool Add(const std::string& key, std::chrono::seconds window);
  bool Erase(const std::string& key);
  // Notes whether etcd answered; logs each change between answering and not.
  void Reached(bool ok, const char* what);

  const std::string root_;
  const Limits limits_;
  const std::chrono::milliseconds timeout_;
  MemorySignInLimiter local_;
  std::unique_ptr<etcd::Client> client_;
  std::atomic<int> fallbacks_{0};
  std::atomic<bool> out_of_reach_{false};
};

}  // namespace salvo::server
