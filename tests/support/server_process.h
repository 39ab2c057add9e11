// salvo-server as a child process for tests that talk to the real binary over
// loopback: a free port and a fresh data folder picked up front, so the server
// can be killed and started again on the same port and data.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace salvo::testing {

// A loopback TCP port nobody listens on, handed to no other test process
// while this one holds it (port_lease.h): until the process ends, or until a
// ServerProcess gives its own port back when it goes.
int FreePort();

// Whether GET /healthz on the loopback port answers 200.
bool Healthy(int port);

// A self-signed certificate for 127.0.0.1 and localhost, made with the
// openssl command: `dir`/`name`.crt and `dir`/`name`.key.
bool MakeCertificate(const std::filesystem::path& dir, const std::string& name);

class ServerProcess {
 public:
  // `binary` is the salvo-server executable; empty when this build has none,
  // and then Start() fails.
  explicit ServerProcess(std::string binary);
  ~ServerProcess();  // stops the server and removes its data folder
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Arguments after --listen and --data, for the next Start().
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }
  // Starts the server and waits (up to 30 seconds) until it answers /healthz
  // (with TLS on, until plain HTTP is answered with the redirect to HTTPS).
  bool Start();
  // Ends the server at once, as a crash would.
  void Kill();
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  std::string binary_;
  int port_;
  std::string data_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  bool started_ = false;

  bool StartOnce();
};

}  // namespace salvo::testing
