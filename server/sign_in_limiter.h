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

}  // namespace salvo::server
