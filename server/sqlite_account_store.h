// Accounts and tokens in the same SQLite file as the tree (its own
// connection).
//
// Threads: every method is safe to call from any thread (one mutex).
#pragma once

#include <mutex>

#include "server/account_store.h"
#include "server/sqlite.h"

namespace salvo::server {

class SqliteAccountStore : public AccountStore {
 public:
  bool Open(const std::string& file, std::string* error);

  Insert CreateAccount(const std::string& uid, const std::string& email, const std::string& password_hash,
                       int64_t now, std::string* error) override;
  std::optional<AccountRow> FindByEmail(const std::string& email, std::string* error) override;
  bool AddToken(const TokenHash& hash, const std::string& uid, int64_t expires_at, std::size_t keep,
                std::string* error) override;
  std::optional<std::string> TokenAccount(const TokenHash& hash, int64_t now, std::string* error) override;
  bool DeleteAccount(const std::string& uid, std::string* error) override;
  void PurgeExpiredTokens(int64_t now) override;

 private:
  std::mutex mu_;
  Db db_;
  Stmt insert_account_, find_email_, insert_token_, trim_tokens_, find_token_, delete_tokens_, delete_account_, purge_;
};

}  // namespace salvo::server
