// The engine's value tween (platform/tween.h): scales an object from its
// present scale to an end scale with an ease-out cubic, 1 - (1 - t)^3, so it
// starts fast and settles softly. Advanced at step 7 of each frame from the
// engine clock, so a tween of d seconds reaches its end scale exactly in the
// first frame at or after start + d. A tween ends with its object.
#pragma once

#include <vector>

#include "platform/tween.h"

namespace salvo {

class ScaleTweener : public Tweener {
 public:
  explicit ScaleTweener(Engine& engine) : engine_(engine) {}
  void ScaleTo(Object& target, Vec3 end, float seconds) override;
  bool Running(const Object& target) const override;

  // For the engine: step 7 of a frame, and the end of an object.
  void Advance();
  void Forget(const Object* o);

 private:
  struct Tween {
    Object* target;
    Vec3 from, to;
    double start, seconds;
  };
  Engine& engine_;
  std::vector<Tween> tweens_;
};

}  // namespace salvo
