/*
 * Moves the focus by its index in the reachable list, wrapping at both ends.
 */
#include "engine/web/keyboard_focus.h"

namespace salvo::web {

const Object* NextFocus(const std::vector<const Object*>& reachable, const Object* focused, int step) {
  if (reachable.empty()) return nullptr;
  const int n = static_cast<int>(reachable.size());
  int at = -1;
  for (int i = 0; i < n; ++i)
    if (reachable[i] == focused) at = i;
  // `%` keeps the sign in C++, so n is added back: of three controls, step -1 from index 0 gives
  // -1, then 2.
  at = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
  return reachable[at];
}

}  // namespace salvo::web
