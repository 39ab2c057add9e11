#include "server/sign_in_limiter.h"

#include <algorithm>

namespace salvo::server {

int SignInLimiter::Wait(Table& t, const std::string& key, int free, Clock::time_point now) {
  auto it = t.find(key);
  if (it == t.end()) return 0;
  Entry& e = it->second;
  if (now - e.first > kWindow) {
    t.erase(it);
    return 0;
  }
  if (e.failures < free) return 0;
  int excess = std::min(e.failures - free, 16);
  auto delay = std::chrono::seconds(std::min(1 << excess, kMaxDelaySeconds));
  auto ready = e.last + delay;
  if (now >= ready) return 0;
  auto left = std::chrono::ceil<std::chrono::seconds>(ready - now).count();
  return static_cast<int>(std::max<decltype(left)>(left, 1));
}

void SignInLimiter::Count(Table& t, const std::string& key, Clock::time_point now) {
  // Bound the memory an attacker can make us spend on distinct keys.
  if (t.size() > 100000) {
    std::erase_if(t, [&](const auto& kv) { return now - kv.second.first > kWindow; });
  }
  Entry& e = t[key];
  if (e.failures == 0 || now - e.first > kWindow) {
    e = Entry{0, now, now};
  }
  ++e.failures;
  e.last = now;
}

int SignInLimiter::RetryAfter(const std::string& email, const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  return std::max(Wait(by_email_, email, kFreeFailures, now), Wait(by_peer_, peer, kFreePeerFailures, now));
}

void SignInLimiter::Failed(const std::string& email, const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Count(by_email_, email, now);
  Count(by_peer_, peer, now);
}

void SignInLimiter::Succeeded(const std::string& email) {
  std::lock_guard lock(mu_);
  by_email_.erase(email);
}

int SignUpLimiter::TryCount(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (by_peer_.size() > 100000) {
    std::erase_if(by_peer_, [&](const auto& kv) { return now - kv.second.first >= kWindow; });
  }
  Entry& e = by_peer_[peer];
  if (e.count == 0 || now - e.first >= kWindow) e = Entry{0, now};
  if (e.count >= per_window_) {
    auto left = std::chrono::ceil<std::chrono::seconds>(e.first + kWindow - now).count();
    return static_cast<int>(std::max<decltype(left)>(left, 1));
  }
  ++e.count;
  return 0;
}

}  // namespace salvo::server
