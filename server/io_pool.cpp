#include "server/io_pool.h"

#include <pthread.h>

#include <string>

namespace salvo::server {
namespace net = boost::asio;

IoPool::IoPool(int threads) {
  // Each context runs on one thread, yet not with the hint of one: with it,
  // Asio keeps what a context's own thread posts in a queue of that thread's
  // until the running handler returns, and work posted by other threads
  // meanwhile runs first. The tree hands a connection its frames from
  // whichever thread runs it (the connection's own among them), so frames
  // would overtake each other; with the locking hint every post joins the
  // one queue at once, in the order posted.
  for (int i = 0; i < std::max(1, threads); ++i)
    contexts_.push_back(std::make_unique<net::io_context>(BOOST_ASIO_CONCURRENCY_HINT_SAFE));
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
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    threads_.emplace_back([ctx = contexts_[i].get(), i] {
      // Named for profiles: "salvo-io-0" runs the tree's context.
      std::string name = "salvo-io-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      ctx->run();
    });
  }
}

void IoPool::Stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace salvo::server
