// Accounts and tokens in etcd, shared by every frontend of the cluster,
// under "<prefix>-accounts/" (beside the tree's prefix, out of its feed):
//
//   emails/<address>              the account's uid; created only while absent,
//                                 so an address is taken once across frontends
//   accounts/<uid>                {"email", "password_hash", "created_at"}
//   tokens/<sha-256 hex>          {"uid", "expires_at"}, on a lease of the
//                                 token's lifetime: etcd drops it when it expires
//   account-tokens/<uid>/<hex>    "" (an account's tokens, oldest first by
//                                 creation), on the same lease
//
// Deleting an account removes its four kinds of keys in one transaction.
// Every frontend watches accounts/: a deletion made through any of them
// calls `on_deleted(uid)` on each, so each closes that account's sockets.
//
// Threads: every method may be called from any thread; each but
// TokenAccountAsync waits for etcd (at most `timeout`). on_deleted runs on
// the client's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/account_store.h"

namespace salvo::etcd {
class Client;
class Watch;
}  // namespace salvo::etcd

namespace salvo::server {

class EtcdAccountStore : public AccountStore {
 public:
  // `prefix` is the tree's ("salvo/"): the accounts go under "salvo-accounts/".
  EtcdAccountStore(std::vector<std::string> endpoints, const std::string& prefix,
                   std::function<void(const std::string& uid)> on_deleted);
  ~EtcdAccountStore() override;

  // Starts the watch of deletions.
  bool Open(std::string* error);

  Insert CreateAccount(const std::string& uid, const std::string& email, const std::string& password_hash,
                       int64_t now, std::string* error) override;
  std::optional<AccountRow> FindByEmail(const std::string& email, std::string* error) override;
  bool AddToken(const TokenHash& hash, const std::string& uid, int64_t expires_at, std::size_t keep,
                std::string* error) override;
  std::optional<std::string> TokenAccount(const TokenHash& hash, int64_t now, std::string* error) override;
  // Two reads in a row (the token, then its account), answered on the
  // client's thread: the WebSocket's threads never wait for etcd.
  void TokenAccountAsync(const TokenHash& hash, int64_t now, TokenDone done) override;
  bool DeleteAccount(const std::string& uid, std::string* error) override;
  // etcd's leases expire the tokens: nothing to do.
  void PurgeExpiredTokens(int64_t) override {}

 private:
  class Deletions;
  std::string root_;
  std::chrono::milliseconds timeout_{10000};
  std::unique_ptr<etcd::Client> client_;
  std::unique_ptr<Deletions> deletions_;
  std::shared_ptr<etcd::Watch> watch_;
};

}  // namespace salvo::server
