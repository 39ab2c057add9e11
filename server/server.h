// salvo-server as an object: the store, the accounts and tree services, the
// listener and the I/O threads. main() runs one; tests start one
// in-process on a free port.
//
// Start() opens the store (DIR/salvo.db), loads the tree, binds and starts
// the threads. Stop() stops cleanly: no new connections or requests, every
// write that was taken is committed and answered, connections are closed
// with 1001, threads joined. Every acknowledged write is on disk at any time,
// so a kill -9 loses nothing acknowledged either.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/limits.h"

namespace salvo::server {

class AccountStore;
class Accounts;
class DiskTree;
class SharedTree;
class IoPool;
class Listener;
class SharedState;
class TlsContext;
class TreeService;

// The I/O threads when none are asked for: one for the tree and five for
// the connections (docs/bench.md has the figures it was chosen by).
inline constexpr int kDefaultIoThreads = 6;

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 8080;  // 0: any free port (tests)
  std::filesystem::path data_dir = "data";
  // The tree in an etcd cluster shared with other servers ("host:port" of its
  // members) instead of the embedded store; data_dir then keeps this server's
  // copy of its write ids.
  std::vector<std::string> etcd_endpoints;
  std::string store_prefix = "salvo/";
  std::string frontend_id;  // this server's among the cluster's frontends
  size_t etcd_max_txn_ops = 128;  // the cluster's --max-txn-ops
  // The frontend's liveness lease, and how long its write ids and marker
  // outlast it (docs/scale-out.md).
  std::chrono::seconds frontend_lease{10};
  std::chrono::seconds leftover_lease{900};
  std::optional<std::filesystem::path> web_dir;
  // Threads, each with an io_context of its own: one for the tree (what
  // reaches it while it is busy, the listener, timers), the others for the
  // connections. 0: kDefaultIoThreads, or the number of cores when fewer,
  // at least 2.
  int io_threads = 0;
  int hash_threads = 2;  // argon2id workers
  // HTTPS and secure WebSocket on the listen address when both are set (PEM
  // files; read again by ReloadTls and on SIGHUP).
  std::optional<std::filesystem::path> tls_cert, tls_key;
  // Proxies whose X-Forwarded-For / X-Real-IP name the client.
  std::vector<std::string> trusted_proxies;
  Limits limits;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();

  bool Start(std::string* error);
  unsigned short port() const;
  // Blocks until SIGINT or SIGTERM (or a fatal store error), then stops;
  // SIGHUP meanwhile reloads the TLS certificate and key. Returns the
  // process's exit status.
  int RunUntilSignal();
  // Reads the certificate and key again; on failure the old ones stay in use.
  bool ReloadTls(std::string* error);
  void Stop();

 private:
  ServerOptions options_;
  std::unique_ptr<IoPool> pool_;
  std::unique_ptr<DiskTree> disk_;
  std::unique_ptr<SharedTree> shared_;
  std::unique_ptr<AccountStore> account_store_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<TreeService> tree_;
  std::unique_ptr<TlsContext> tls_;
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<Listener> listener_;
  std::atomic<bool> fatal_{false};
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace salvo::server
