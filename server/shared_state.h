// What every session shares: the limits, the tree service, the accounts
// service, the web root, and the registry of open WebSocket sessions (for the
// connection limit, for closing an account's connections when it is deleted,
// and for closing all of them when the server stops).
//
// Threads: every method is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/limits.h"

namespace salvo::server {

class Accounts;
class Connection;
class TreeService;

class SharedState {
 public:
  SharedState(const Limits& limits, TreeService& tree, Accounts& accounts, std::optional<std::filesystem::path> web_root);

  const Limits& limits() const { return limits_; }
  TreeService& tree() { return tree_; }
  Accounts& accounts() { return accounts_; }
  const std::optional<std::filesystem::path>& web_root() const { return web_root_; }
  bool healthy() const;

  // Reserves a place for one more WebSocket connection; false at the limit.
  bool TryAddConnection();
  void RemoveConnection();
  std::size_t connections() const { return connections_; }
  // The same for a TCP connection speaking HTTP (before any upgrade).
  bool TryAddHttpConnection();
  void RemoveHttpConnection();

  // Sessions that have finished the WebSocket handshake, with their account
  // once authenticated.
  void Join(Connection* c, std::weak_ptr<Connection> w);
  void SetAccount(Connection* c, const std::string& uid);
  void Leave(Connection* c);
  void CloseAccount(const std::string& uid);
  void CloseAll(uint16_t code, const std::string& reason);

 private:
  struct Entry {
    std::weak_ptr<Connection> conn;
    std::string uid;
  };
  const Limits& limits_;
  TreeService& tree_;
  Accounts& accounts_;
  std::optional<std::filesystem::path> web_root_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> http_connections_{0};
  mutable std::mutex mu_;
  std::unordered_map<Connection*, Entry> sessions_;  // guarded by mu_
};

}  // namespace salvo::server
