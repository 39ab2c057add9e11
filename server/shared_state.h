// What every session shares: the limits, the tree service, the accounts
// service, the web root, the TLS settings, the proxies whose forwarded client
// addresses are believed, the places under the connection limits (in total,
// per client address, per account), and the registry of open WebSocket
// sessions (for the per-account limit, for closing an account's connections
// when it is deleted, and for closing all of them when the server stops).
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

#include <boost/asio/ip/address.hpp>

#include <vector>

#include "server/address_slots.h"
#include "server/limits.h"

namespace salvo::server {

class Accounts;
class Connection;
class TlsContext;
class TreeService;

// The error code of an `auth` over the per-account connection limit.
inline constexpr const char* kTooManyAccountConnections = "too_many_connections";

class SharedState {
 public:
  SharedState(const Limits& limits, TreeService& tree, Accounts& accounts, std::optional<std::filesystem::path> web_root,
              TlsContext* tls = nullptr, std::vector<boost::asio::ip::address> trusted_proxies = {});

  const Limits& limits() const { return limits_; }
  TreeService& tree() { return tree_; }
  Accounts& accounts() { return accounts_; }
  const std::optional<std::filesystem::path>& web_root() const { return web_root_; }
  bool healthy() const;
  // The TLS settings when the server speaks HTTPS, else nullptr.
  TlsContext* tls() const { return tls_; }
  // Whether a peer is a proxy whose X-Forwarded-For / X-Real-IP is believed.
  bool IsTrustedProxy(const boost::asio::ip::address& peer) const;

  // Reserves a place for one more WebSocket connection; false at the limit.
  bool TryAddConnection();
  void RemoveConnection();
  std::size_t connections() const { return connections_; }
  // A place for a TCP connection speaking HTTP (before any upgrade) from
  // `address`; a trusted proxy counts towards the total only. Empty at a limit.
  AddressSlots::Slot AdmitHttp(const boost::asio::ip::address& address);
  // A place for one more WebSocket connection of a client address (besides
  // TryAddConnection's total); empty at the per-address limit.
  AddressSlots::Slot AdmitWebsocket(const std::string& address);

  // Sessions that have finished the WebSocket handshake, with their account
  // once authenticated.
  void Join(Connection* c, std::weak_ptr<Connection> w);
  // False, and nothing recorded, when the account already has
  // max_connections_per_account authenticated connections.
  bool SetAccount(Connection* c, const std::string& uid);
  void Leave(Connection* c);
  void CloseAccount(const std::string& uid);
  void CloseAll(uint16_t code, const std::string& reason);

 private:
  struct Entry {
    std::weak_ptr<Connection> conn;
    // Once authenticated, the account's id as per_account_ keeps it: one
    // copy an account, however many connections it has.
    const std::string* uid = nullptr;
  };
  const Limits& limits_;
  TreeService& tree_;
  Accounts& accounts_;
  std::optional<std::filesystem::path> web_root_;
  TlsContext* tls_;
  const std::vector<boost::asio::ip::address> trusted_proxies_;
  std::atomic<std::size_t> connections_{0};
  AddressSlots http_slots_, ws_slots_;
  mutable std::mutex mu_;
  std::unordered_map<Connection*, Entry> sessions_;      // guarded by mu_
  std::unordered_map<std::string, std::size_t> per_account_;  // guarded by mu_
};

}  // namespace salvo::server
