// salvo-server as a child process for tests that talk to the real binary over
// loopback: a free port and a fresh data folder picked up front, so the server
// can be killed and started again on the same port and data.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace salvo::testing {

// A loopback TCP port nobody listens on right now.
int FreePort();

// Whether GET /healthz on the loopback port answers 200.
bool Healthy(int port);

class ServerProcess {
 public:
  // `binary` is the salvo-server executable; empty when this build has none,
  // and then Start() fails.
  explicit ServerProcess(std::string binary);
  ~ServerProcess();  // stops the server and removes its data folder
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Arguments added to every start (for example "--ondisconnect-grace", "1").
  void set_extra_args(std::vector<std::string> args) { extra_args_ = std::move(args); }
  // Starts the server and waits (up to ten seconds) until it answers /healthz.
  bool Start();
  // Ends the server at once, as a crash would.
  void Kill();
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  std::string binary_;
  std::vector<std::string> extra_args_;
  int port_;
  std::string data_;
  pid_t pid_ = -1;
};

}  // namespace salvo::testing
