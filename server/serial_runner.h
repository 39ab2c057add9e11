// Runs work one item at a time, in the order it was handed in, like a strand,
// but on the thread that hands it in whenever nothing else is running.
//
// A strand on a context of its own makes every request a hand-off: the
// connection's thread posts, the strand's thread wakes, runs a few
// microseconds of work and sleeps again. Run() does that work on the calling
// thread instead when the runner is idle, and only queues it when another
// thread is running work already; that thread takes the queued items before
// it lets go. So an idle server wakes no other thread for a request, and a
// busy one hands requests to whichever thread is already inside.
//
// A caller that finds the runner idle runs its own item, then what was queued
// meanwhile, one batch at a time (a batch: everything queued at that moment),
// up to `batches` of them; the rest moves to the home context (one post), so a
// busy runner never holds a connection's thread for long. The home context
// runs a few batches a turn, as a strand would. Post() never runs the work on
// the calling thread: it is queued, and when the runner is idle the home
// context runs it.
//
// Items never run at the same time, and each one sees everything the items
// before it did (the queue's mutex orders them). An item handed in by an item
// runs after it, never inside it.
//
// Threads: Run and Post from any thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace salvo::server {

class SerialRunner {
 public:
  using Item = std::function<void()>;

  explicit SerialRunner(boost::asio::io_context& home) : home_(home) {}
  SerialRunner(const SerialRunner&) = delete;
  SerialRunner& operator=(const SerialRunner&) = delete;

  // Runs `item` here and now when the runner is idle, then up to `batches`
  // batches of what was queued meanwhile; queues it otherwise.
  void Run(Item item, std::size_t batches = 1);
  // Queues `item`; the home context runs it when the runner is idle.
  void Post(Item item);
  // Whether the calling thread is running an item of this runner.
  bool RunningHere() const;

  boost::asio::io_context& home() { return home_; }

 private:
  // Runs queued batches until the queue is empty or `batches` have run;
  // hands the rest to the home context. The caller owns the runner.
  void Drain(std::size_t batches);
  void PostDrain();

  boost::asio::io_context& home_;
  std::mutex mu_;
  std::deque<Item> queue_;  // under mu_
  bool running_ = false;    // under mu_: some thread owns the runner
};

}  // namespace salvo::server
