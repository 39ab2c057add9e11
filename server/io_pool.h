// The server's threads, each running an io_context of its own.
//
// Context 0 carries the tree's strand, the listener, the timers and the
// signals; the others carry the connections, one context each, handed out
// round-robin to accepted sockets. A connection's reads, writes and the
// frames posted to it from the tree all run on its one thread, so a post
// wakes at most that thread, never an idle one of a shared pool. With a
// single thread everything shares context 0.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace salvo::server {

class IoPool {
 public:
  explicit IoPool(int threads);
  ~IoPool();

  // Context 0: the tree, the listener, timers and signals.
  boost::asio::io_context& main() { return *contexts_.front(); }
  // The context for the next accepted connection.
  boost::asio::io_context& next();
  int size() const { return static_cast<int>(contexts_.size()); }

  // Starts one thread per context; they run until Stop().
  void Run();
  // Stops every context and joins its thread.
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

}  // namespace salvo::server
