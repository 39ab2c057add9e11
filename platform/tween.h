// The value tween: scales a screen rectangle towards an end scale over a
// duration, driven by the frame loop (step 7 of a frame). A tween ends with its
// object: leaving the screen ends the tweens of the screen's objects.
#pragma once

#include "platform/engine.h"

namespace salvo {

class Tweener {
 public:
  virtual ~Tweener() = default;
  // Starts scaling `target` from its present scale to `end` over `seconds`
  // with a smooth ease-out; a second tween of the same object replaces the
  // first.
  virtual void ScaleTo(Object& target, Vec3 end, float seconds) = 0;
  // Whether `target` has a tween running.
  virtual bool Running(const Object& target) const = 0;
};

}  // namespace salvo
