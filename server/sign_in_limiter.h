// The account limits that keep one address or one account from wearing the
// accounts service down for everyone else (docs/protocol.md, section 1):
//
// - Failed sign-ins are counted per (e-mail, address) and per address over
//   the failure window. The first few cost nothing; after that an attempt
//   must wait 2^(excess) seconds after the last failure, at most the
//   maximum delay. Counting per (e-mail, address) rather than per e-mail
//   means that guesses at someone's password from elsewhere never lock the
//   owner out at their own address.
// - Sign-in attempts per address, whatever their outcome, and successful
//   sign-ins per account are capped per sign-in window: a loop of correct
//   sign-ins can no longer keep the password-hashing pool busy or pile up
//   tokens.
//
// SignInLimiter is what the accounts service asks; MemorySignInLimiter keeps
// the counts in this process (one server), EtcdSignInLimiter
// (etcd_sign_in_limiter.h) in etcd, shared by every frontend of a cluster, so
// a load balancer spreading one address's attempts over several frontends
// gives it no more attempts than one server would.
//
// Threads: safe from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "server/counter_table.h"
#include "server/limits.h"

namespace salvo::server {

class SignInLimiter {
 public:
  using Clock = CounterTable::Clock;
  // Why an attempt has to wait.
  enum class Reason { None, Failures, Attempts, AccountSignIns };
  struct Verdict {
    int wait = 0;  // seconds; 0: go ahead (and the attempt is counted)
    Reason reason = Reason::None;
  };

  virtual ~SignInLimiter() = default;
  virtual Verdict Admit(const std::string& email, const std::string& address) = 0;
  virtual void Failed(const std::string& email, const std::string& address) = 0;
  virtual void Succeeded(const std::string& email, const std::string& address) = 0;
  // Whether a call may wait for another machine (then the accounts service
  // calls it from its worker pool, never from an I/O thread).
  virtual bool Remote() const { return false; }
};

// The counts in memory, in tables bounded by memory (CounterTable). One mutex.
class MemorySignInLimiter final : public SignInLimiter {
 public:
  // Uses the sign-in and failure settings of `limits` and a fifth of its
  // limiter memory for each of its four tables.
  explicit MemorySignInLimiter(const Limits& limits);

  Verdict Admit(const std::string& email, const std::string& address) override {
    return Admit(email, address, Clock::now());
  }
  void Failed(const std::string& email, const std::string& address) override {
    Failed(email, address, Clock::now());
  }
  void Succeeded(const std::string& email, const std::string& address) override {
    Succeeded(email, address, Clock::now());
  }
  // The same at a given moment (tests).
  Verdict Admit(const std::string& email, const std::string& address, Clock::time_point now);
  void Failed(const std::string& email, const std::string& address, Clock::time_point now);
  void Succeeded(const std::string& email, const std::string& address, Clock::time_point now);

  std::size_t bytes() const;

 private:
  int Backoff(CounterTable& t, const std::string& key, int free, Clock::time_point now) const;

  const Limits limits_;
  mutable std::mutex mu_;
  CounterTable failures_by_pair_, failures_by_address_, attempts_by_address_, successes_by_account_;
};

// Whole seconds from `now` until `until`, at least 1 (a wait's answer).
template <class TimePoint>
int SecondsLeft(TimePoint until, TimePoint now) {
  auto left = std::chrono::ceil<std::chrono::seconds>(until - now).count();
  return static_cast<int>(std::max<decltype(left)>(left, 1));
}

// The wait after failures, shared by both limiters: 0 while `count` is
// within `free` or the delay since `last` has passed; the delay is
// 2^(count - free) seconds, at most `max_delay`.
template <class TimePoint>
int FailureBackoff(int count, int free, TimePoint last, TimePoint now, std::chrono::seconds max_delay) {
  if (count < free) return 0;
  int excess = std::min(count - free, 16);
  auto ready = last + std::min<std::chrono::seconds>(std::chrono::seconds(1 << excess), max_delay);
  return now >= ready ? 0 : SecondsLeft(ready, now);
}

// Bounds account creation from one address: at most `per_window` sign-ups in
// any window that starts with an address's first counted sign-up; the next
// ones wait for the window's end. Without it one address could create
// accounts as fast as the hashing pool runs.
//
// SignUpLimiter is what the accounts service asks; MemorySignUpLimiter keeps
// the counts in this process (one server), EtcdSignUpLimiter
// (etcd_sign_up_limiter.h) in etcd, shared by every frontend of a cluster.
//
// Threads: safe from any thread.
class SignUpLimiter {
 public:
  virtual ~SignUpLimiter() = default;
  // 0 and counts the sign-up when `address` may sign up now; otherwise the
  // seconds to wait (nothing counted).
  virtual int TryCount(const std::string& address) = 0;
  // Whether a call may wait for another machine (then the accounts service
  // calls it from its worker pool, never from an I/O thread).
  virtual bool Remote() const { return false; }
};

// The counts in memory, in a table bounded by memory (CounterTable). One mutex.
class MemorySignUpLimiter final : public SignUpLimiter {
 public:
  using Clock = CounterTable::Clock;

  MemorySignUpLimiter(int per_window, Clock::duration window, std::size_t max_bytes)
      : per_window_(per_window), table_(window, max_bytes) {}

  int TryCount(const std::string& address) override { return TryCount(address, Clock::now()); }
  // The same at a given moment (tests).
  int TryCount(const std::string& address, Clock::time_point now);
  // The wait alone (nothing counted), and the count alone.
  int Wait(const std::string& address, Clock::time_point now);
  void Count(const std::string& address, Clock::time_point now);

 private:
  int WaitLocked(const std::string& address, Clock::time_point now);

  const int per_window_;
  std::mutex mu_;
  CounterTable table_;
};

}  // namespace salvo::server
