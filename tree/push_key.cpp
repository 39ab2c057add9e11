#include "tree/push_key.h"

#include <cassert>
#include <chrono>

namespace salvo::tree {
namespace {

int64_t SystemMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint64_t OsSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

PushKeyGenerator::PushKeyGenerator() : PushKeyGenerator(SystemMillis, OsSeed()) {}

PushKeyGenerator::PushKeyGenerator(std::function<int64_t()> now_ms, uint64_t seed)
    : now_ms_(std::move(now_ms)), rng_(seed) {}

std::string PushKeyGenerator::Next() {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t now = now_ms_();
  if (now < 0) now = 0;
  if (now > last_ms_) {
    last_ms_ = now;
    for (int& d : random_) d = static_cast<int>(rng_() & 63);
  } else {
    // Same millisecond, or the clock went back: keep the last time and count
    // up, so keys stay strictly increasing.
    int i = 11;
    while (i >= 0 && random_[i] == 63) random_[i--] = 0;
    if (i >= 0) {
      ++random_[i];
    } else {
      ++last_ms_;  // 2^72 keys in one millisecond: borrow the next one
    }
  }
  std::string key(kPushKeyLength, '-');
  int64_t t = last_ms_;
  for (int i = 7; i >= 0; --i) {
    key[i] = kPushKeyAlphabet[t & 63];
    t >>= 6;
  }
  assert(t == 0 && "time beyond 48 bits");
  for (int i = 0; i < 12; ++i) key[8 + i] = kPushKeyAlphabet[random_[i]];
  return key;
}

}  // namespace salvo::tree
