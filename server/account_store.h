// Where accounts and tokens are kept: the embedded store (SqliteAccountStore,
// in the server's own SQLite file) or etcd (EtcdAccountStore, shared by every
// frontend of a cluster). Only argon2id hashes of passwords and SHA-256
// hashes of tokens are stored.
//
// Threads: every method may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace salvo::server {

using TokenHash = std::array<unsigned char, 32>;

struct AccountRow {
  std::string uid;
  std::string password_hash;
};

class AccountStore {
 public:
  virtual ~AccountStore() = default;

  enum class Insert { Ok, EmailTaken, Failed };
  virtual Insert CreateAccount(const std::string& uid, const std::string& email, const std::string& password_hash,
                               int64_t now, std::string* error) = 0;
  virtual std::optional<AccountRow> FindByEmail(const std::string& email, std::string* error) = 0;
  // Stores a token and revokes the account's oldest ones beyond `keep`.
  virtual bool AddToken(const TokenHash& hash, const std::string& uid, int64_t expires_at, std::size_t keep,
                        std::string* error) = 0;
  // The account of an unexpired token of an existing account.
  virtual std::optional<std::string> TokenAccount(const TokenHash& hash, int64_t now, std::string* error) = 0;
  // The same without waiting: `done` gets the account (or nullopt) and the
  // store's error ("" when none), on any thread, inline or later; it must
  // not block. This default answers inline, for a store quick enough to ask
  // on the caller's thread (the embedded one: one indexed lookup).
  using TokenDone = std::function<void(std::optional<std::string> uid, std::string error)>;
  virtual void TokenAccountAsync(const TokenHash& hash, int64_t now, TokenDone done) {
    std::string error;
    std::optional<std::string> uid = TokenAccount(hash, now, &error);
    done(std::move(uid), std::move(error));
  }
  // Deletes the account and all its tokens; false when it did not exist.
  virtual bool DeleteAccount(const std::string& uid, std::string* error) = 0;
  virtual void PurgeExpiredTokens(int64_t now) = 0;
};

}  // namespace salvo::server
