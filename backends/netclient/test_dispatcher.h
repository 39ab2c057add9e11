// The frame loop as the network client's tests see it: posted work waits in
// a queue until the test thread drains it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/engine.h"

namespace salvo::netclient {

// `inside` tells a handler that it runs from a drain.
class TestDispatcher : public Dispatcher {
 public:
  void Post(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    cv_.notify_all();
  }
  // Runs posted work on this thread until `done` holds; false on timeout.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done()) return true;
      std::function<void()> work;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return done();
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      inside = true;
      work();
      inside = false;
    }
  }
  // Runs whatever arrives during `d`.
  void RunFor(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    RunUntil([&] { return std::chrono::steady_clock::now() >= end; }, d + std::chrono::seconds(1));
  }
  // Waits, running nothing, until `n` pieces of work are queued; false on timeout.
  bool WaitQueued(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return queue_.size() >= n; });
  }
  bool inside = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace salvo::netclient
