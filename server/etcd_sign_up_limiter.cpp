/*
 * Admits a sign-up, returning 0, or gives the seconds to wait, asking the local counts first, then
 * etcd, and falling back on the local ones when etcd gives no answer.
 */
#include "server/etcd_sign_up_limiter.h"

namespace salvo::server {

EtcdSignUpLimiter::EtcdSignUpLimiter(std::shared_ptr<EtcdLimitCounts> counts, const Limits& limits)
    : counts_(std::move(counts)),
      per_window_(limits.max_signups_per_peer),
      window_(limits.signup_window),
      local_(limits.max_signups_per_peer, limits.signup_window, limits.limiter_memory_bytes / 5) {}

int EtcdSignUpLimiter::TryCount(const std::string& address) {
  const auto now = MemorySignUpLimiter::Clock::now();
  if (int wait = local_.Wait(address, now)) return wait;
  EtcdLimitCounts::WallTime first;
  switch (counts_->Add(KeyOf(address), window_, per_window_, &first)) {
    case EtcdLimitCounts::Added::Counted:
      counts_->Reached(true, "");
      // Counted locally only once etcd has counted it, so a sign-up refused as Full leaves no
      // local trace.
      local_.Count(address, now);
      return 0;
    case EtcdLimitCounts::Added::Full:
      counts_->Reached(true, "");
      return SecondsLeft(first + window_, EtcdLimitCounts::Now());
    case EtcdLimitCounts::Added::NoAnswer:
      break;
  }
  ++fallbacks_;
  counts_->Reached(false, "counting a sign-up");
  // Unlike Wait above, this both decides and counts.
  return local_.TryCount(address, now);
}

}  // namespace salvo::server
