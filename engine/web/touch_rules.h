// How the page's pointer events (touch and mouse, in canvas CSS pixels)
// become the engine's pointer and the presses of buttons and toggles. No
// browser is needed: what lies under a point comes from a hit test.
//
// A down remembers what it began on (a control, the advertisement's close
// button, or nothing). A release (an up while down) lands at its point: on the
// control the press began on, it presses it; on the close button the press
// began on, it closes the advertisement; on nothing, after a press that began
// on nothing, it is a tap on the world there (also when the point lies outside
// the canvas). Any other release (slid off a control, or onto one) does
// nothing. A cancel forgets the press and ends the hover. A mouse hovering is
// the pointer too; a finger only while it touches. The page passes on only
// the first finger; a later down while one is held starts the press anew.
#pragma once

#include <functional>

#include "engine/web/scene.h"

namespace salvo::web {

class TouchRules {
 public:
  enum Kind { kMove = 0, kDown = 1, kUp = 2, kCancel = 3, kLeave = 4 };
  using HitTest = std::function<TapTarget(float x, float y)>;

  struct Release {
    enum class Action { Nothing, PressControl, CloseAd, WorldTap };
    Action action = Action::Nothing;
    Object* control = nullptr;  // PressControl: the button or toggle
    float x = 0, y = 0;         // WorldTap: where
  };

  explicit TouchRules(HitTest hit_test) : hit_test_(std::move(hit_test)) {}

  // One pointer event; true when it released a press (the engine frame's
  // input ends there, so a release lands in exactly one frame).
  bool Feed(int kind, float x, float y);
  // What the release just fed does; the press is forgotten.
  Release TakeRelease();
  // Forgets the control the press began on (its screen went).
  void ForgetPressTarget() { press_target_ = nullptr; }

  // The pointer is on the canvas: a mouse over it or a finger on it.
  bool active() const { return hovering_ || finger_down_; }
  bool hovering() const { return hovering_; }
  bool finger_down() const { return finger_down_; }
  float x() const { return x_; }
  float y() const { return y_; }
  // The control held down now (it looks pressed), or nullptr.
  Object* held() const { return finger_down_ ? press_target_ : nullptr; }

 private:
  HitTest hit_test_;
  bool finger_down_ = false, hovering_ = false;
  float x_ = 0, y_ = 0;
  Object* press_target_ = nullptr;  // the control under the pointer when it went down
  bool press_on_ad_close_ = false;
};

}  // namespace salvo::web
