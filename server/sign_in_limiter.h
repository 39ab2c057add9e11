// Slows down guessing of passwords: failed sign-ins are counted per address
// and per peer over a 15-minute window. The first `kFreeFailures` (address)
// or `kFreePeerFailures` (peer) cost nothing; after that an attempt must wait
// 2^(excess) seconds after the last failure, at most 300 s.
// The counts live in memory only.
//
// Threads: safe from any thread (one mutex).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace salvo::server {

class SignInLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr int kFreePeerFailures = 20;
  static constexpr auto kWindow = std::chrono::minutes(15);
  static constexpr int kMaxDelaySeconds = 300;

  // Seconds the caller has to wait before this attempt may be tried; 0 when
  // it may be tried now.
  int RetryAfter(const std::string& email, const std::string& peer, Clock::time_point now);
  void Failed(const std::string& email, const std::string& peer, Clock::time_point now);
  void Succeeded(const std::string& email);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point first, last;
  };
  using Table = std::unordered_map<std::string, Entry>;
  static int Wait(Table& t, const std::string& key, int free, Clock::time_point now);
  static void Count(Table& t, const std::string& key, Clock::time_point now);

  std::mutex mu_;
  Table by_email_, by_peer_;
};

// Bounds account creation from one peer: at most `per_window` sign-ups in
// any window of kWindow that starts with a peer's first counted sign-up; the
// next ones wait for the window's end. Without it one peer could create
// accounts as fast as the hashing pool runs and keep the pool busy for
// everyone else. The counts live in memory only.
//
// Threads: safe from any thread (one mutex).
class SignUpLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kDefaultPerWindow = 30;
  static constexpr auto kWindow = std::chrono::minutes(10);

  explicit SignUpLimiter(int per_window = kDefaultPerWindow) : per_window_(per_window) {}

  // 0 and counts the attempt when `peer` may sign up now; otherwise the
  // seconds to wait (nothing counted).
  int TryCount(const std::string& peer, Clock::time_point now);

 private:
  struct Entry {
    int count = 0;
    Clock::time_point first;
  };
  const int per_window_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> by_peer_;
};

}  // namespace salvo::server
