// The native client of salvo-server: the client core (backends/dbclient,
// protocol version 2) on an Asio transport: accounts over HTTP, the tree
// over the WebSocket /db, push keys made locally, a readiness check that
// asks the server's /healthz, the kept account in a file.
//
// TLS: with an https:// or wss:// server address every call goes over TLS
// (Beast's SSL streams over OpenSSL): the server's name is sent (SNI), its
// certificate must chain to a trusted one and carry the address's host name
// or IP address. Trusted are the system's certificates, or those of
// `Options::ca_file` alone. A certificate that fails is logged with its
// reason (and an account call's failure message carries it); the attempt
// counts as a failed connection and is retried as one, never in the clear.
//
// Threads: the network runs on a Network (an io_context with its threads)
// that several clients share; each client's core and transport run on a
// strand of it, so one client is single-threaded and many clients need no
// thread of their own. Every completion and listener report is posted to the
// given Dispatcher and so runs on the game's frame loop; none runs on a
// network thread and none runs after the client is destroyed. The public
// calls are made from the frame loop's thread. A listener removed (or
// replaced) on the frame loop hears nothing more, not even a report already
// on its way.
//
// Connection, order, queueing, replay with write ids, on-disconnect writes
// and kept accounts: as the core says (backends/dbclient/client_core.h). The
// kept account's token is a file `salvo-account` in `Options::account_folder`
// (nothing is kept when it is empty), readable by its owner only.
//
// FlushPendingWrites blocks the calling thread until every write issued
// before it and any account deletion have been answered, or the timeout:
// the game deletes the account right before it quits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/auth.h"
#include "platform/database.h"
#include "platform/engine.h"

namespace boost::asio {
class io_context;
}

namespace salvo::netclient {

// An io_context and the threads that run it, shared by clients.
class Network {
 public:
  explicit Network(int threads = 1);
  // Stops and joins the threads; every client on it must be gone.
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;
  boost::asio::io_context& context();
  // One network for the whole process, made on first use.
  static std::shared_ptr<Network> Shared();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Options {
  // Where salvo-server listens: "ws://host:port" or "http://host:port"
  // (port 80 when left out), "wss://host:port" or "https://host:port" for
  // TLS (port 443 when left out). An IPv6 address goes in brackets.
  std::string server_url = "ws://127.0.0.1:8080";
  // With TLS: a PEM file of the certificates to trust instead of the
  // system's (a server whose certificate was made for a home network);
  // "" trusts the system's. One that cannot be read makes the address
  // unusable (CheckDependencies says UnavailableInvalid).
  std::string ca_file;
  // Backoff between connection attempts: the first wait, doubled after each
  // failed attempt up to the cap; each wait is drawn from [wait/2, wait].
  std::chrono::milliseconds reconnect_min{200};
  std::chrono::milliseconds reconnect_max{5000};
  // How long an issued operation may wait for a connection.
  std::chrono::milliseconds offline_write_limit{30000};
  std::chrono::milliseconds read_wait_limit{10000};
  // Operations that may wait for a connection at once; one more is Faulted.
  std::size_t queue_limit = 10000;
  // One HTTP request (accounts, /healthz) or connection attempt at most.
  std::chrono::milliseconds request_timeout{10000};
  // How long the readiness check keeps trying to reach /healthz.
  std::chrono::milliseconds check_limit{3000};
  // How long an account deletion waits for earlier writes to be answered.
  std::chrono::milliseconds delete_flush_limit{5000};
  // A connection with no frame for this long is closed (the client pings at
  // half of it), so a vanished server is noticed.
  std::chrono::milliseconds idle_timeout{20000};
  // The folder of the kept account's file; "" keeps nothing.
  std::string account_folder;
  // Where connection trouble is told, on the frame loop (the engine's log);
  // standard error when empty.
  std::function<void(LogLevel, const std::string&)> log;
};

class NetClient final : public Database, public Auth {
 public:
  // `network`: the shared network to run on; Network::Shared() when null.
  NetClient(Dispatcher& dispatcher, Options options, std::shared_ptr<Network> network = nullptr);
  // Stops the client's connection; completions not yet run are dropped.
  ~NetClient() override;
  NetClient(const NetClient&) = delete;
  // Both the database's and the accounts' Stop: nothing reaches the
  // dispatcher afterwards (the connection itself goes with the client).
  void Stop() override;
  NetClient& operator=(const NetClient&) = delete;

  // Database. CheckDependencies reports Available when the server answers
  // /healthz with 200 (no account is needed), UnavailableInvalid for a server
  // address that cannot be used, UnavailableOther otherwise.
  void CheckDependencies(std::function<void(DependencyStatus)> done) override;
  std::string NewPushKey() override;
  void Update(const std::string& path, Value::Map values, WriteDone done) override;
  void UpdateIf(const std::string& path, Value::Map expected, Value::Map values,
                ConditionalDone done) override;
  void Remove(const std::string& path, WriteDone done) override;
  void Get(const std::string& path, ReadDone done) override;
  void GetWhere(const std::string& path, ChildFilter filter, ReadDone done) override;
  void Listen(const std::string& path, ListenerKey key, ValueHandler handler) override;
  void Unlisten(const std::string& path, const ListenerKey& key) override;
  void OnDisconnectUpdate(const std::string& path, Value::Map values, WriteDone done) override;
  void OnDisconnectRemove(const std::string& path, WriteDone done) override;
  void CancelOnDisconnect(const std::string& path, WriteDone done) override;
  bool FlushPendingWrites(int timeout_ms) override;

  // Auth.
  void CreateUser(const std::string& email, const std::string& password, AuthDone done) override;
  void SignIn(const std::string& email, const std::string& password, AuthDone done) override;
  void RestoreKeptUser(AuthDone done) override;
  std::optional<AuthUser> CurrentUser() const override;
  bool DeleteCurrentUser(std::function<void(Outcome)> done = {}) override;

  // Whether the WebSocket is open and authenticated right now (for tests and
  // tools; the game never needs it).
  bool Connected() const;

  struct Impl;

 private:
  std::shared_ptr<Network> network_;  // outlives impl_
  std::shared_ptr<Impl> impl_;
};

}  // namespace salvo::netclient
