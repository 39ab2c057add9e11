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
// The counts live in memory only, in tables bounded by memory
// (CounterTable).
//
// Threads: safe from any thread (one mutex).
#pragma once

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

  // Uses the sign-in and failure settings of `limits` and a quarter of its
  // limiter memory for each of its four tables.
  explicit SignInLimiter(const Limits& limits);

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

// Bounds account creation from one address: at most `per_window` sign-ups in
// any window that starts with an address's first counted sign-up; the next
// ones wait for the window's end. Without it one address could create
// accounts as fast as the hashing pool runs. The counts live in memory only.
//
// Threads: safe from any thread (one mutex).
class SignUpLimiter {
 public:
  using Clock = CounterTable::Clock;

  SignUpLimiter(int per_window, Clock::duration window, std::size_t max_bytes)
      : per_window_(per_window), table_(window, max_bytes) {}

  // 0 and counts the attempt when `address` may sign up now; otherwise the
  // seconds to wait (nothing counted).
  int TryCount(const std::string& address, Clock::time_point now);

 private:
  const int per_window_;
  std::mutex mu_;
  CounterTable table_;
};

}  // namespace salvo::server
