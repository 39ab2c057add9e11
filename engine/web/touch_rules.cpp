/*
 * Judges a release by comparing two hit tests, one taken at the down and one at the last point
 * fed. Feed keeps the point and what the press began on, and returns true when a press ended. The
 * caller then calls TakeRelease before feeding more events, because that call reads the last point
 * and clears the remembered press.
 */
#include "engine/web/touch_rules.h"

namespace salvo::web {

bool TouchRules::Feed(int kind, float x, float y) {
  x_ = x;
  y_ = y;
  switch (kind) {
    case kMove:
      hovering_ = true;
      return false;
    case kDown: {
      hovering_ = true;
      finger_down_ = true;
      TapTarget t = hit_test_(x, y);
      press_target_ = t.kind == TapTarget::Kind::Control ? t.object : nullptr;
      press_on_ad_close_ = t.kind == TapTarget::Kind::AdClose;
      return false;
    }
    case kUp: {
      // False after a cancel or a second up, since both find the finger already lifted.
      const bool released = finger_down_;
      finger_down_ = false;
      return released;
    }
    case kCancel:
      finger_down_ = false;
      press_target_ = nullptr;
      press_on_ad_close_ = false;
      hovering_ = false;
      return false;
    default:
      hovering_ = false;
      return false;
  }
}

TouchRules::Release TouchRules::TakeRelease() {
  Release r;
  TapTarget t = hit_test_(x_, y_);
  switch (t.kind) {
    case TapTarget::Kind::AdClose:
      if (press_on_ad_close_) r.action = Release::Action::CloseAd;
      break;
    case TapTarget::Kind::AdBody:
      break;
    case TapTarget::Kind::Control:
      // After ForgetPressTarget the remembered control is null, so a release on a button matches
      // nothing.
      if (t.object == press_target_) {
        r.action = Release::Action::PressControl;
        r.control = t.object;
      }
      break;
    case TapTarget::Kind::None:
      // A press that began on a control and slid off is no tap at all.
      if (!press_target_ && !press_on_ad_close_) {
        r.action = Release::Action::WorldTap;
        r.x = x_;
        r.y = y_;
      }
      break;
  }
  press_target_ = nullptr;
  press_on_ad_close_ = false;
  return r;
}

}  // namespace salvo::web
