// The server's TLS settings: a certificate chain and its private key, read
// from PEM files at start and read again on request (SIGHUP) without
// touching open connections. A reload that fails keeps the certificate in
// use and says why; new connections take whatever context is current when
// they start.
//
// Threads: safe from any thread (one mutex around the current context).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace salvo::server {

class TlsContext {
 public:
  TlsContext(std::filesystem::path cert, std::filesystem::path key);

  // Reads both files; on failure keeps the current context and sets `error`.
  bool Load(std::string* error);
  std::shared_ptr<boost::asio::ssl::context> Current() const;

 private:
  const std::filesystem::path cert_, key_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;  // guarded by mu_
};

}  // namespace salvo::server
