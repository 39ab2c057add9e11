// A dispatcher in front of another one that can be closed: a service posts
// through it, and once it is closed nothing reaches the dispatcher behind it
// any more, and work posted before that but not yet run is dropped when its
// turn comes. So a stopped service never touches the frame loop it was
// built on, even while that is being torn down.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "platform/engine.h"
#include "platform/lifetime.h"

namespace salvo {

class GuardedDispatcher : public Dispatcher {
 public:
  explicit GuardedDispatcher(Dispatcher& d) : d_(d) {}

  // Any thread, as Dispatcher::Post.
  void Post(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (open_.ended()) return;
    d_.Post(open_.guard().Bind(std::move(work)));
  }
  // On the frame loop's thread, where the posted work runs.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_.End();
  }
  bool open() const {
    std::lock_guard<std::mutex> lock(mu_);
    return !open_.ended();
  }

 private:
  Dispatcher& d_;
  mutable std::mutex mu_;
  Lifetime open_;
};

}  // namespace salvo
