/*
 * Serves queued values first and falls back to the device.
 */
#include "engine/web/queued_random.h"

namespace salvo::web {

int QueuedRandom::Range(int min, int max) {
  while (!queue_.empty()) {
    int v = queue_.front();
    // Removed before the range test, so a value that does not fit is gone for later calls too.
    queue_.pop_front();
    if (v >= min && v < max) return v;
  }
  return device_.Range(min, max);
}

}  // namespace salvo::web
