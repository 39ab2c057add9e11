// salvo-server as a child process for tests that need the real binary: a
// kill -9, a SIGTERM under load, its resident memory. Started with
// --listen 127.0.0.1:0 on a given data folder plus any further arguments; the
// port is read from the line the binary prints.
#pragma once

#include <sys/types.h>

#include <chrono>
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

 private:
  int Wait(std::chrono::milliseconds limit);
  std::string binary_;
  std::filesystem::path data_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace salvo::server::testing
