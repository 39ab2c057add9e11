// A client of the server's edges for tests: HTTP or HTTPS requests and
// WebSocket or secure WebSocket connections, from a chosen local loopback
// address (127.0.0.2, 127.0.0.3... to play several clients from one
// machine), with extra headers, and with every wait bounded. Failures are
// results (status 0, not connected), not test failures: the flood tests
// expect many.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/tests/test_support.h"
#include "tests/support/server_process.h"

namespace salvo::server::testing {

struct EdgeOptions {
  std::string local = "127.0.0.1";  // the address the client's socket is bound to
  bool tls = false;
  std::string ca_file;  // with tls: the certificate to trust (the server's own, self-signed)
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10000};  // for each read or write
};

// One request on a connection of its own. status 0 and the reason in `text`
// when there is no answer.
HttpReply EdgeRequest(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body = "", const EdgeOptions& options = {});
// POST of {"email","password"} to /auth/signup or /auth/signin.
HttpReply EdgeAccount(unsigned short port, const std::string& op, const std::string& email,
                      const std::string& password, const EdgeOptions& options = {});

// The subject CN of the certificate the server presents on a new connection
// (empty when the handshake fails).
std::string PresentedCertificateName(unsigned short port, const std::string& ca_file);

class EdgeWs {
 public:
  EdgeWs(unsigned short port, const EdgeOptions& options = {});
  ~EdgeWs();
  bool connected() const { return connected_; }
  int refused_status() const { return refused_status_; }  // the HTTP status of a refused upgrade
  std::optional<boost::json::value> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Send(const boost::json::value& v);
  // Sends and returns the next frame; null when none comes.
  boost::json::value Call(const boost::json::value& request);
  // auth with `token`: the answer (null when none).
  boost::json::value Auth(const std::string& token);
  // Reads until the server closes; its close code, 0 if none in time.
  int WaitClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool connected_ = false;
  int refused_status_ = 0;
};

// The tests' self-signed certificate, shared with the network client's tests.
using salvo::testing::MakeCertificate;

// The resident memory of a process in KiB (VmRSS), 0 when unknown.
long ResidentKiB(int pid);

}  // namespace salvo::server::testing
