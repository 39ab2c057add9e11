// Random numbers of the web test build: the values the page queued first
// (each one used only where it lies in the range asked for; the others are
// skipped), then the device's.
#pragma once

#include <deque>
#include <vector>

#include "engine/core/engine_core.h"

namespace salvo::web {

class QueuedRandom : public RandomSource {
 public:
  void Queue(const std::vector<int>& v) { queue_.insert(queue_.end(), v.begin(), v.end()); }
  int Range(int min, int max) override;

 private:
  std::deque<int> queue_;
  DeviceRandomSource device_;
};

}  // namespace salvo::web
