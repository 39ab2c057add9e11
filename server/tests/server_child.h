// salvo-server as a child process for tests that need the real binary: a
// kill -9, a SIGTERM under load, its resident memory. Started with
// --listen 127.0.0.1:0 on a given data folder plus any further arguments; the
// port is read from the line the binary prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

namespace salvo::server::testing {

class ServerChild {
 public:
  ServerChild(std::string binary, std::filesystem::path data, std::vector<std::string> args = {});
  ~ServerChild();  // SIGTERM and wait, if still running
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  // Starts (again); false when the binary did not print its port.
  bool Start();
  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  void Kill9();
  // SIGTERM; the exit status (-1 when killed by a signal or not stopped
  // within `limit`, then it is killed).
  int Terminate(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // VmRSS of the running child in KiB (0 if unknown).
  long ResidentKiB() const;
  // Everything the child has printed so far (its log goes to stdout).
  std::string Output() const;

 private:
  int Wait(std::chrono::milliseconds limit);
  void JoinReader();
  std::string binary_;
  std::filesystem::path data_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  // Reads the child's output until it ends, so the child never writes into
  // a closed pipe.
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool ended_ = false;
};

}  // namespace salvo::server::testing
