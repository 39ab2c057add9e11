/*
 * Counts places and sessions for all connections. A place is taken before use: HTTP and
 * per-address WebSocket places go through AddressSlots, while the WebSocket total is an atomic
 * counter that needs no lock. A session then passes through Join, SetAccount and Leave in that
 * order, under mu_, which keeps sessions_ and per_account_ in step. The closing calls collect
 * connections under mu_ and close them after releasing it.
 */
#include "server/shared_state.h"

#include <vector>

#include "server/connection.h"
#include "server/tree_service.h"

namespace salvo::server {

// limits, tree, accounts and tls are kept by reference or pointer, so they must outlive this
// object. ws_slots_ has no total of its own (SIZE_MAX) because connections_ bounds that.
SharedState::SharedState(const Limits& limits, TreeService& tree, Accounts& accounts,
                         std::optional<std::filesystem::path> web_root, TlsContext* tls,
                         std::vector<boost::asio::ip::address> trusted_proxies)
    : limits_(limits),
      tree_(tree),
      accounts_(accounts),
      web_root_(std::move(web_root)),
      tls_(tls),
      trusted_proxies_(std::move(trusted_proxies)),
      http_slots_(limits.max_http_connections, limits.max_http_connections_per_address),
      ws_slots_(SIZE_MAX, limits.max_connections_per_address) {}

bool SharedState::IsTrustedProxy(const boost::asio::ip::address& peer) const {
  for (const auto& p : trusted_proxies_)
    if (p == peer) return true;
  return false;
}

bool SharedState::healthy() const { return tree_.healthy(); }

bool SharedState::TryAddConnection() {
  std::size_t n = connections_.load();
  // A failed exchange reloads n, so the limit is checked again: at 99 of 100, two racing threads
  // cannot both get in.
  do {
    if (n >= limits_.max_connections) return false;
  } while (!connections_.compare_exchange_weak(n, n + 1));
  return true;
}

void SharedState::RemoveConnection() { --connections_; }

AddressSlots::Slot SharedState::AdmitHttp(const boost::asio::ip::address& address) {
  return http_slots_.TryTake(address.to_string(), IsTrustedProxy(address));
}

AddressSlots::Slot SharedState::AdmitWebsocket(const std::string& address) { return ws_slots_.TryTake(address); }

void SharedState::Join(Connection* c, std::weak_ptr<Connection> w) {
  std::lock_guard lock(mu_);
  sessions_[c] = Entry{std::move(w), nullptr};
}

bool SharedState::SetAccount(Connection* c, const std::string& uid) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(c);
  if (it == sessions_.end()) return true;  // already leaving
  auto [account, added] = per_account_.try_emplace(uid, 0);
  if (account->second >= limits_.max_connections_per_account) {
    // Reached only with a limit of 0; without the erase, a refused account would leave a zero
    // entry behind.
    if (added) per_account_.erase(account);
    return false;
  }
  ++account->second;
  it->second.uid = &account->first;  // a key of an unordered_map stays where it is
  return true;
}

void SharedState::Leave(Connection* c) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(c);
  if (it == sessions_.end()) return;
  if (const std::string* uid = it->second.uid) {
    if (auto a = per_account_.find(*uid); a != per_account_.end() && --a->second == 0) per_account_.erase(a);
  }
  sessions_.erase(it);
}

void SharedState::CloseAccount(const std::string& uid) {
  std::vector<std::shared_ptr<Connection>> doomed;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, e] : sessions_)
      if (e.uid && *e.uid == uid)
        if (auto c = e.conn.lock()) doomed.push_back(std::move(c));
  }
  // Runs without mu_, which is not recursive, so closing may lead to Leave.
  for (auto& c : doomed) c->CloseWith(1008, "account deleted");
}

void SharedState::CloseAll(uint16_t code, const std::string& reason) {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, e] : sessions_)
      if (auto c = e.conn.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) c->CloseWith(code, reason);
}

}  // namespace salvo::server
