#include "server/serial_runner.h"

#include <boost/asio/post.hpp>

namespace salvo::server {

namespace {
constexpr std::size_t kHomeSlice = 256;
// The runner the calling thread is running an item of, if any.
thread_local const SerialRunner* t_inside = nullptr;

struct Inside {
  explicit Inside(const SerialRunner* r) : before(t_inside) { t_inside = r; }
  ~Inside() { t_inside = before; }
  const SerialRunner* before;
};
}  // namespace

bool SerialRunner::RunningHere() const { return t_inside == this; }

void SerialRunner::Run(Item item, std::size_t limit) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(item));
    // Someone runs items (perhaps this thread, inside one): they take it.
    if (running_) return;
    running_ = true;
  }
  Drain(limit > 0 ? limit : inline_limit_);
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
  // In slices, so that the home context's other work (the listener, timers)
  // gets its turn while the runner stays busy.
  boost::asio::post(home_, [this] { Drain(kHomeSlice); });
}

void SerialRunner::Drain(std::size_t limit) {
  Inside inside(this);
  std::size_t ran = 0;
  while (true) {
    Item next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      if (ran == limit) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
    ++ran;
  }
  // Still owned: the home context carries on from here.
  PostDrain();
}

}  // namespace salvo::server
