// A local three-member etcd cluster for tests and the bench, run through
// scripts/etcd-cluster.sh on free loopback ports in a fresh directory, and
// stopped when this object goes (or, should the process die, by the script's
// own watch on it).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace salvo::etcd::testing {

class LocalCluster {
 public:
  LocalCluster() = default;
  ~LocalCluster();
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;

  // "" when the etcd binary is there; otherwise why not.
  static std::string Missing();
  bool Start(std::string* error);
  void Stop();
  // kill -9 of member 1..3, and its restart on the same data.
  void Kill(int member);
  bool Restart(int member);
  // SIGSTOP and SIGCONT of member 1..3: a member that hangs mid-request.
  void Pause(int member);
  void Resume(int member);

  std::vector<std::string> endpoints() const;
  std::string endpoint(int member) const;  // 1..3
  // salvo-server's `--store` value for this cluster: "etcd:HOST:PORT,...".
  std::string store() const;
  // The members' process ids (0 for one not running), for CPU figures.
  std::vector<int> pids() const;

 private:
  int Run(const std::string& args) const;
  std::string dir_;
  int base_port_ = 0;
  bool running_ = false;
};

// A one-thread executor, as the tree's strand is for the server.
class Strand {
 public:
  Strand() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
  ~Strand() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  void Post(std::function<void()> fn) { boost::asio::post(ioc_, std::move(fn)); }
  // Runs `fn` there and waits for it (at most 10 s).
  template <class F>
  auto Sync(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto f = task.get_future();
    Post([&task] { task(); });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      throw std::runtime_error("strand stuck");
    return f.get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// For the bench programs: starts `cluster`, or prints why it cannot; false then.
bool StartOrSay(LocalCluster& cluster);

// Polls `cond` every 10 ms until it holds or `limit` passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace salvo::etcd::testing
