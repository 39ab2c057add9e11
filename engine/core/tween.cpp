/*
 * Holds at most one scale tween per object and sets scales from the engine clock, not from summed
 * frame steps. Starting a tween drops the running one and goes on from the scale reached so far.
 * Finished tweens are marked with a null target and swept after the loop.
 */
#include "engine/core/tween.h"

#include <algorithm>

namespace salvo {

namespace {
constexpr double kEpsilon = 1e-6;

float Lerp(float a, float b, double t) { return static_cast<float>(a + (b - a) * t); }
}  // namespace

void ScaleTweener::ScaleTo(Object& target, Vec3 end, float seconds) {
  Forget(&target);
  tweens_.push_back({&target, target.scale(), end, engine_.Time(), static_cast<double>(seconds)});
}

bool ScaleTweener::Running(const Object& target) const {
  return std::any_of(tweens_.begin(), tweens_.end(), [&](const Tween& t) { return t.target == &target; });
}

void ScaleTweener::Advance() {
  const double now = engine_.Time();
  for (auto& t : tweens_) {
    // The entry of a destroyed object stays, untouched, until Forget removes it.
    if (t.target->destroyed()) continue;
    // A duration of zero or less ends here, which keeps it out of the division below.
    const bool over = t.seconds <= 0 || now + kEpsilon >= t.start + t.seconds;
    if (over) {
      t.target->set_scale(t.to);
      t.target = nullptr;
      continue;
    }
    const double x = std::clamp((now - t.start) / t.seconds, 0.0, 1.0);
    const double inv = 1 - x;
    const double eased = 1 - inv * inv * inv;
    t.target->set_scale({Lerp(t.from.x, t.to.x, eased), Lerp(t.from.y, t.to.y, eased), Lerp(t.from.z, t.to.z, eased)});
  }
  tweens_.erase(std::remove_if(tweens_.begin(), tweens_.end(), [](const Tween& t) { return t.target == nullptr; }),
                tweens_.end());
}

void ScaleTweener::Forget(const Object* o) {
  tweens_.erase(std::remove_if(tweens_.begin(), tweens_.end(), [&](const Tween& t) { return t.target == o; }),
                tweens_.end());
}

}  // namespace salvo
