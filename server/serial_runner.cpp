#include "server/serial_runner.h"

#include <boost/asio/post.hpp>

namespace salvo::server {

namespace {
// Batches the home context runs before it lets its other work (the
// listener, timers) have a turn.
constexpr std::size_t kHomeBatches = 4;

// The runner the calling thread is running an item of, if any.
thread_local const SerialRunner* t_inside = nullptr;

struct Inside {
  explicit Inside(const SerialRunner* r) : before(t_inside) { t_inside = r; }
  ~Inside() { t_inside = before; }
  const SerialRunner* before;
};
}  // namespace

bool SerialRunner::RunningHere() const { return t_inside == this; }

void SerialRunner::Run(Item item, std::size_t batches) {
  {
    std::lock_guard lock(mu_);
    // Someone runs items (perhaps this thread, inside one): they take it.
    if (running_) return queue_.push_back(std::move(item));
    running_ = true;
  }
  {
    Inside inside(this);
    item();
  }
  Drain(batches);
}

void SerialRunner::Post(Item item) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(item));
    if (running_) return;
    running_ = true;
  }
  PostDrain();
}

void SerialRunner::PostDrain() {
  boost::asio::post(home_, [this] { Drain(kHomeBatches); });
}

void SerialRunner::Drain(std::size_t batches) {
  Inside inside(this);
  std::deque<Item> batch;
  for (std::size_t n = 0;; ++n) {
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      if (n == batches) break;
      // Everything queued so far, in one go: the callers' lock is taken once
      // a batch, not once an item.
      batch.swap(queue_);
    }
    for (auto& next : batch) next();
    batch.clear();
  }
  // Still owned: the home context carries on from here.
  PostDrain();
}

}  // namespace salvo::server
