// The network client of salvo-server: the game's Database and Auth over the
// wire protocol (docs/protocol.md, version 1).
//
// Offers: accounts over HTTP JSON (sign-up, sign-in, delete with the bearer
// token), the tree over the WebSocket /db, push keys made locally, and a
// readiness check that asks the server's /healthz.
//
// Threads: the network runs on one background thread per client. Every
// completion and listener report is posted to the given Dispatcher and so runs
// on the game's frame loop; none runs on the network thread and none runs
// after the client is destroyed. The public calls are made from the frame
// loop's thread.
//
// Connection: the WebSocket opens once an account is signed in (CreateUser or
// SignIn) and again after each new sign-in. A dropped connection is opened
// again with exponential backoff (jittered, capped); the client then
// authenticates with its token, registers every live listener again and
// reports each one's current value, unless that value equals the last one it
// reported. So a game survives a restart of the server.
//
// Order and queueing: operations leave in the order they were issued. While
// there is no authenticated connection they wait in a queue: writes up to
// `offline_write_limit`, reads up to `read_wait_limit`, at most `queue_limit`
// operations; past a bound an operation completes Faulted ("disconnected" or
// "queue_full"), never silently dropped. Writes and reads that were sent but
// not answered when the connection dropped are sent again, first and in their
// original order, on the next connection. Replaying in order is safe for this
// protocol's writes (a merge and a removal set given paths to given values, so
// applying a sequence again in order gives the same tree), with one accepted
// risk: if the first send was applied and the server's answer was lost, a
// write another client made in between to the same path is overwritten by the
// replay. Failing such writes instead would lose every write caught by a
// restart of the server before it reached the disk, which is the common case.
//
// Deleting the account waits (up to `delete_flush_limit`) until the writes
// issued before it are answered, so "remove my record, then delete me" keeps
// its order although the two travel on different connections.
// FlushPendingWrites waits for account deletions too: the game deletes the
// account right before it quits.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/auth.h"
#include "platform/database.h"
#include "platform/engine.h"

namespace salvo::netclient {

struct Options {
  // Where salvo-server listens: "ws://host:port" (port 80 when left out).
  std::string server_url = "ws://127.0.0.1:8080";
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
  // Where connection trouble is told, on the frame loop (the engine's log);
  // standard error when empty.
  std::function<void(LogLevel, const std::string&)> log;
};

class NetClient final : public Database, public Auth {
 public:
  NetClient(Dispatcher& dispatcher, Options options);
  // Stops the network thread; completions not yet run are dropped.
  ~NetClient() override;
  NetClient(const NetClient&) = delete;
  NetClient& operator=(const NetClient&) = delete;

  // Database. CheckDependencies reports Available when the server answers
  // /healthz with 200 (no account is needed), UnavailableInvalid for a server
  // address that cannot be used, UnavailableOther otherwise.
  void CheckDependencies(std::function<void(DependencyStatus)> done) override;
  std::string NewPushKey() override;
  void Update(const std::string& path, Value::Map values, WriteDone done) override;
  void Remove(const std::string& path, WriteDone done) override;
  void Get(const std::string& path, ReadDone done) override;
  // Registering the same path and ListenerKey again replaces the earlier
  // registration; Unlisten removes it.
  void Listen(const std::string& path, ListenerKey key, ValueHandler handler) override;
  void Unlisten(const std::string& path, const ListenerKey& key) override;
  void UpdateIf(const std::string& path, Value::Map expected, Value::Map values,
                ConditionalDone done) override;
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
  std::unique_ptr<Impl> impl_;
};

}  // namespace salvo::netclient
