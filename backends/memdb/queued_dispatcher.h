// A Dispatcher that queues posted work until asked to run it: the frame
// loop's step 2 in tests that have no engine.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "platform/engine.h"

namespace salvo::memdb {

class QueuedDispatcher : public Dispatcher {
 public:
  void Post(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(work));
  }

  // Runs the work queued before the call (one frame); work posted meanwhile
  // waits for the next call. Returns how many ran.
  std::size_t RunOnce() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      batch.swap(queue_);
    }
    for (auto& w : batch) w();
    return batch.size();
  }

  // Runs until nothing is queued, work posted meanwhile included. Returns how
  // many ran; stops after `limit` frames (work that keeps posting itself).
  std::size_t Drain(std::size_t limit = 10000) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < limit; ++i) {
      const std::size_t ran = RunOnce();
      if (ran == 0) break;
      n += ran;
    }
    return n;
  }

  std::size_t pending() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace salvo::memdb
