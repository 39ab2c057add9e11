// Push keys: child keys made without a round trip, for new records such as
// rooms.
//
// Form: 20 characters. The first 8 are the creation time in milliseconds since
// 1970, base 64 in the alphabet "-0-9A-Z_a-z" (ASCII order, so keys sort in
// creation order under plain byte comparison); the last 12 are random. Keys
// made in the same millisecond (or while the clock goes back) keep the last
// time and increment the random part, so one generator's keys are strictly
// increasing. Random parts make keys of different processes and of different
// runs distinct (72 random bits). Only key-safe characters, never "/".
//
// Thread-safe: Next() may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>

namespace salvo::tree {

inline constexpr char kPushKeyAlphabet[] =
    "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
inline constexpr std::size_t kPushKeyLength = 20;

class PushKeyGenerator {
 public:
  // Milliseconds since 1970 from the system clock, random seed from the OS.
  PushKeyGenerator();
  // For tests: a chosen clock and seed.
  PushKeyGenerator(std::function<int64_t()> now_ms, uint64_t seed);

  std::string Next();

 private:
  std::mutex mu_;
  std::function<int64_t()> now_ms_;
  std::mt19937_64 rng_;   // guarded by mu_
  int64_t last_ms_ = -1;  // guarded by mu_
  int random_[12] = {};   // guarded by mu_; digits 0..63
};

}  // namespace salvo::tree
