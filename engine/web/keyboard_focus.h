// Where the keyboard's focus goes among the controls it reaches (in the order
// SceneBuilder::Focusable gives): Tab (`step` 1) to the next, Shift+Tab
// (`step` -1) to the previous, wrapping around at either end; from no focus,
// or from one no longer reachable, Tab starts at the first and Shift+Tab at
// the last. Nothing when no control is reachable.
#pragma once

#include <vector>

#include "platform/object.h"

namespace salvo::web {

const Object* NextFocus(const std::vector<const Object*>& reachable, const Object* focused, int step);

}  // namespace salvo::web
