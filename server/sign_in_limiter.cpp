/*
 * Decides how long a sign-in or sign-up must wait, from counters keyed by address, account or
 * both. For sign-ins, Admit comes first and yields the longest wait of four checks; the caller
 * then reports the outcome through Failed or Succeeded, which feed the checks of later attempts.
 * Sign-ups are checked and counted in one call, or separately with Wait and Count. Each limiter
 * guards its tables with its own mutex.
 */
#include "server/sign_in_limiter.h"

#include <algorithm>

namespace salvo::server {
namespace {

std::string PairKey(const std::string& email, const std::string& address) { return email + '\n' + address; }

// Whole seconds, at least one, until the entry's window ends.
int UntilWindowEnd(const CounterTable::Entry& e, CounterTable::Clock::duration window,
                   CounterTable::Clock::time_point now) {
  return SecondsLeft(e.first + window, now);
}

}  // namespace

MemorySignInLimiter::MemorySignInLimiter(const Limits& limits)
    : limits_(limits),
      failures_by_pair_(limits.failure_window, limits.limiter_memory_bytes / 5),
      failures_by_address_(limits.failure_window, limits.limiter_memory_bytes / 5),
      attempts_by_address_(limits.signin_window, limits.limiter_memory_bytes / 5),
      successes_by_account_(limits.signin_window, limits.limiter_memory_bytes / 5) {}

// Needs mu_ held by the caller. The delay runs from the last failure: with free = 5, a count of 4
// waits 0 seconds, 5 waits 1 and 7 waits 4, up to failure_max_delay.
int MemorySignInLimiter::Backoff(CounterTable& t, const std::string& key, int free, Clock::time_point now) const {
  const CounterTable::Entry* e = t.Find(key, now);
  if (!e) return 0;
  return FailureBackoff(e->count, free, e->last, now, limits_.failure_max_delay);
}

SignInLimiter::Verdict MemorySignInLimiter::Admit(const std::string& email, const std::string& address,
                                            Clock::time_point now) {
  std::lock_guard lock(mu_);
  Verdict v;
  auto consider = [&](int wait, Reason why) {
    // Strictly greater, so on a tie the earlier reason stays: waits of 4 for Failures and 30 for
    // Attempts give 30 and Attempts.
    if (wait > v.wait) v = Verdict{wait, why};
  };
  consider(Backoff(failures_by_pair_, PairKey(email, address), limits_.free_failures_per_email_address, now),
           Reason::Failures);
  consider(Backoff(failures_by_address_, address, limits_.free_failures_per_address, now), Reason::Failures);
  if (auto* e = successes_by_account_.Find(email, now); e && e->count >= limits_.max_signins_per_account)
    consider(UntilWindowEnd(*e, successes_by_account_.window(), now), Reason::AccountSignIns);
  if (auto* e = attempts_by_address_.Find(address, now); e && e->count >= limits_.max_signins_per_address)
    consider(UntilWindowEnd(*e, attempts_by_address_.window(), now), Reason::Attempts);
  // Only admitted attempts count, so retrying during a wait does not use up the address's
  // allowance.
  if (v.wait == 0) attempts_by_address_.Count(address, now);
  return v;
}

void MemorySignInLimiter::Failed(const std::string& email, const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  failures_by_pair_.Count(PairKey(email, address), now);
  failures_by_address_.Count(address, now);
}

void MemorySignInLimiter::Succeeded(const std::string& email, const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // The address's own failure count stays, so one correct sign-in does not wipe out its failures
  // on other accounts.
  failures_by_pair_.Erase(PairKey(email, address));
  successes_by_account_.Count(email, now);
}

std::size_t MemorySignInLimiter::bytes() const {
  std::lock_guard lock(mu_);
  return failures_by_pair_.bytes() + failures_by_address_.bytes() + attempts_by_address_.bytes() +
         successes_by_account_.bytes();
}

// The caller holds mu_, as the mutex cannot be locked twice by one thread.
int MemorySignUpLimiter::WaitLocked(const std::string& address, Clock::time_point now) {
  if (const CounterTable::Entry* e = table_.Find(address, now); e && e->count >= per_window_)
    return UntilWindowEnd(*e, table_.window(), now);
  return 0;
}

int MemorySignUpLimiter::TryCount(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Checking and counting under one lock keeps two threads from both taking the last place in a
  // window.
  if (int wait = WaitLocked(address, now)) return wait;
  table_.Count(address, now);
  return 0;
}

int MemorySignUpLimiter::Wait(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  return WaitLocked(address, now);
}

void MemorySignUpLimiter::Count(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  table_.Count(address, now);
}

}  // namespace salvo::server
