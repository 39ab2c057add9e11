// Accounts and tokens on disk, in the same SQLite file as the tree (its own
// connection). Only argon2id hashes of passwords and SHA-256 hashes of tokens
// are stored.
//
// Threads: every method is safe to call from any thread (one mutex).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "server/sqlite.h"

namespace salvo::server {

using TokenHash = std::array<unsigned char, 32>;

struct AccountRow {
  std::string uid;
  std::string password_hash;
};

class AccountStore {
 public:
  bool Open(const std::string& file, std::string* error);

  enum class Insert { Ok, EmailTaken, Failed };
  Insert CreateAccount(const std::string& uid, const std::string& email, const std::string& password_hash,
                       int64_t now, std::string* error);
  std::optional<AccountRow> FindByEmail(const std::string& email, std::string* error);
  // Stores a token and revokes the account's oldest ones beyond `keep`.
  bool AddToken(const TokenHash& hash, const std::string& uid, int64_t expires_at, std::size_t keep,
                std::string* error);
  // The account of an unexpired token.
  std::optional<std::string> TokenAccount(const TokenHash& hash, int64_t now, std::string* error);
  // Deletes the account and all its tokens; false when it did not exist.
  bool DeleteAccount(const std::string& uid, std::string* error);
  void PurgeExpiredTokens(int64_t now);

 private:
  std::mutex mu_;
  Db db_;
  Stmt insert_account_, find_email_, insert_token_, trim_tokens_, find_token_, delete_tokens_, delete_account_, purge_;
};

}  // namespace salvo::server
