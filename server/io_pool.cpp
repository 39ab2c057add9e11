#include "server/io_pool.h"

namespace salvo::server {
namespace net = boost::asio;

IoPool::IoPool(int threads) {
  for (int i = 0; i < std::max(1, threads); ++i) contexts_.push_back(std::make_unique<net::io_context>(1));
}

IoPool::~IoPool() {
  Stop();
  // Handlers queued on the main context (the tree's) may hold connections of
  // any context: it goes first, while their contexts still exist.
  for (auto& c : contexts_) c.reset();
}

net::io_context& IoPool::next() {
  if (contexts_.size() == 1) return main();
  // Connections go to contexts 1..n-1: the tree's context stays free for
  // the serial work.
  unsigned n = static_cast<unsigned>(contexts_.size()) - 1;
  return *contexts_[1 + next_.fetch_add(1, std::memory_order_relaxed) % n];
}

void IoPool::Run() {
  for (auto& c : contexts_) guards_.push_back(net::make_work_guard(*c));
  for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
}

void IoPool::Stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace salvo::server
