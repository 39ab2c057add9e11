#include "engine/web/frame_pacer.h"

#include <algorithm>

namespace salvo::web {

void FramePacer::Begin(double now) {
  if (last_now_ < 0) last_now_ = now;
  banked_ += std::min(now - last_now_, kStep * kMaxSteps);
  last_now_ = now;
  steps_ = 0;
}

bool FramePacer::TakeStep() {
  // A hair of slack: 1/60 s frames of a 60 Hz display run one step each
  // despite rounding.
  if (banked_ + 1e-9 < kStep || steps_ >= kMaxSteps) return false;
  banked_ -= kStep;
  ++steps_;
  return true;
}

void RedrawRule::Ads(const std::string& state) {
  if (state == drawn_ads_) return;
  drawn_ads_ = state;
  asked_ = true;
}

bool RedrawRule::Draw(uint64_t digest, bool force) {
  if (!force && !asked_ && digest == drawn_digest_) return false;
  asked_ = false;
  drawn_digest_ = digest;
  ++draws_;
  return true;
}

}  // namespace salvo::web
