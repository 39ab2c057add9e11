#include "server/shared_state.h"

#include <vector>

#include "server/connection.h"
#include "server/tree_service.h"

namespace salvo::server {

SharedState::SharedState(const Limits& limits, TreeService& tree, Accounts& accounts,
                         std::optional<std::filesystem::path> web_root)
    : limits_(limits), tree_(tree), accounts_(accounts), web_root_(std::move(web_root)) {}

bool SharedState::healthy() const { return tree_.healthy(); }

bool SharedState::TryAddConnection() {
  std::size_t n = connections_.load();
  do {
    if (n >= limits_.max_connections) return false;
  } while (!connections_.compare_exchange_weak(n, n + 1));
  return true;
}

void SharedState::RemoveConnection() { --connections_; }

bool SharedState::TryAddHttpConnection() {
  std::size_t n = http_connections_.load();
  do {
    if (n >= limits_.max_http_connections) return false;
  } while (!http_connections_.compare_exchange_weak(n, n + 1));
  return true;
}

void SharedState::RemoveHttpConnection() { --http_connections_; }

void SharedState::Join(Connection* c, std::weak_ptr<Connection> w) {
  std::lock_guard lock(mu_);
  sessions_[c] = Entry{std::move(w), {}};
}

void SharedState::SetAccount(Connection* c, const std::string& uid) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(c); it != sessions_.end()) it->second.uid = uid;
}

void SharedState::Leave(Connection* c) {
  std::lock_guard lock(mu_);
  sessions_.erase(c);
}

void SharedState::CloseAccount(const std::string& uid) {
  std::vector<std::shared_ptr<Connection>> doomed;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, e] : sessions_)
      if (e.uid == uid)
        if (auto c = e.conn.lock()) doomed.push_back(std::move(c));
  }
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
