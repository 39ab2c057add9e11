/*
 * Keeps accounts and their tokens in two SQLite tables, through statements that Open prepares once
 * and the other methods reuse, so Open must have succeeded first. Each method holds the mutex for
 * its whole length, since the statements and the connection's last error are shared. It binds,
 * steps, copies what it needs out of the row and resets the statement. Tokens refer to accounts by
 * a foreign key, and the caller supplies the current time.
 */
#include "server/sqlite_account_store.h"

namespace salvo::server {

bool SqliteAccountStore::Open(const std::string& file, std::string* error) {
  std::lock_guard lock(mu_);
  if (!db_.Open(file, error)) return false;
  if (!db_.Exec("CREATE TABLE IF NOT EXISTS accounts("
                " uid TEXT PRIMARY KEY NOT NULL,"
                " email TEXT NOT NULL UNIQUE,"
                " password_hash TEXT NOT NULL,"
                " created_at INTEGER NOT NULL);"
                "CREATE TABLE IF NOT EXISTS tokens("
                " token_hash BLOB PRIMARY KEY NOT NULL,"
                " uid TEXT NOT NULL REFERENCES accounts(uid) ON DELETE CASCADE,"
                " expires_at INTEGER NOT NULL);"
                "CREATE INDEX IF NOT EXISTS tokens_uid ON tokens(uid);",
                error))
    return false;
  return insert_account_.Prepare(
             db_, "INSERT INTO accounts(uid, email, password_hash, created_at) VALUES(?1, ?2, ?3, ?4)", error) &&
         find_email_.Prepare(db_, "SELECT uid, password_hash FROM accounts WHERE email = ?1", error) &&
         insert_token_.Prepare(db_, "INSERT INTO tokens(token_hash, uid, expires_at) VALUES(?1, ?2, ?3)",
                               error) &&
         trim_tokens_.Prepare(db_,
                              "DELETE FROM tokens WHERE uid = ?1 AND rowid NOT IN"
                              " (SELECT rowid FROM tokens WHERE uid = ?1 ORDER BY rowid DESC LIMIT ?2)",
                              error) &&
         find_token_.Prepare(db_,
                             "SELECT t.uid FROM tokens t JOIN accounts a ON a.uid = t.uid"
                             " WHERE t.token_hash = ?1 AND t.expires_at > ?2",
                             error) &&
         delete_tokens_.Prepare(db_, "DELETE FROM tokens WHERE uid = ?1", error) &&
         delete_account_.Prepare(db_, "DELETE FROM accounts WHERE uid = ?1", error) &&
         purge_.Prepare(db_, "DELETE FROM tokens WHERE expires_at <= ?1", error);
}

AccountStore::Insert SqliteAccountStore::CreateAccount(const std::string& uid, const std::string& email,
                                                 const std::string& password_hash, int64_t now,
                                                 std::string* error) {
  std::lock_guard lock(mu_);
  insert_account_.Bind(1, uid);
  insert_account_.Bind(2, email);
  insert_account_.Bind(3, password_hash);
  insert_account_.Bind(4, now);
  int rc = insert_account_.Step();
  insert_account_.Reset();
  if (rc == SQLITE_DONE) return Insert::Ok;
  // UNIQUE can only come from email here, as a clash of uid reports PRIMARYKEY. Addresses are
  // compared byte by byte, so two that differ in letter case are two accounts.
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
    // A clash of uids is practically impossible (120 random bits); a clash
    // of addresses is the ordinary case.
    return rc == SQLITE_CONSTRAINT_UNIQUE ? Insert::EmailTaken : Insert::Failed;
  }
  *error = "creating an account: " + db_.LastError();
  return Insert::Failed;
}

std::optional<AccountRow> SqliteAccountStore::FindByEmail(const std::string& email, std::string* error) {
  std::lock_guard lock(mu_);
  find_email_.Bind(1, email);
  // An empty result with error untouched means no such account; with error set, the read failed.
  // One Step is enough because email is unique.
  std::optional<AccountRow> row;
  int rc = find_email_.Step();
  if (rc == SQLITE_ROW) {
    row = AccountRow{std::string(find_email_.Text(0)), std::string(find_email_.Text(1))};
  } else if (rc != SQLITE_DONE) {
    *error = "reading an account: " + db_.LastError();
  }
  // Also ends the read: a statement left on its row would keep its snapshot open and hold back WAL
  // checkpoints.
  find_email_.Reset();
  return row;
}

bool SqliteAccountStore::AddToken(const TokenHash& hash, const std::string& uid, int64_t expires_at, std::size_t keep,
                            std::string* error) {
  std::lock_guard lock(mu_);
  insert_token_.BindBlob(1, hash.data(), hash.size());
  insert_token_.Bind(2, uid);
  insert_token_.Bind(3, expires_at);
  int rc = insert_token_.Step();
  insert_token_.Reset();
  if (rc != SQLITE_DONE) {
    *error = "storing a token: " + db_.LastError();
    return false;
  }
  // Tokens get rowids in the order they are made: the newest `keep` stay.
  trim_tokens_.Bind(1, uid);
  // With keep 2, rowids 5, 8 and 9 for this uid and 9 the table's highest, the new token gets 10;
  // the subquery picks 10 and 9, and 5 and 8 go. Expired tokens count towards keep, too.
  trim_tokens_.Bind(2, static_cast<int64_t>(keep));
  rc = trim_tokens_.Step();
  trim_tokens_.Reset();
  if (rc != SQLITE_DONE) {
    *error = "revoking old tokens: " + db_.LastError();
    return false;
  }
  return true;
}

std::optional<std::string> SqliteAccountStore::TokenAccount(const TokenHash& hash, int64_t now, std::string* error) {
  std::lock_guard lock(mu_);
  find_token_.BindBlob(1, hash.data(), hash.size());
  // The comparison is strict: a token with expires_at 100 is found at now 99 but not at 100, where
  // the purge's <= takes over.
  find_token_.Bind(2, now);
  std::optional<std::string> uid;
  int rc = find_token_.Step();
  if (rc == SQLITE_ROW) {
    uid = std::string(find_token_.Text(0));
  } else if (rc != SQLITE_DONE) {
    *error = "reading a token: " + db_.LastError();
  }
  find_token_.Reset();
  return uid;
}

bool SqliteAccountStore::DeleteAccount(const std::string& uid, std::string* error) {
  std::lock_guard lock(mu_);
  // Takes the write lock at once, so the wait for another writer comes here and not between the
  // two deletes.
  if (!db_.Exec("BEGIN IMMEDIATE", error)) return false;
  delete_tokens_.Bind(1, uid);
  int rc1 = delete_tokens_.Step();
  delete_tokens_.Reset();
  delete_account_.Bind(1, uid);
  int rc2 = delete_account_.Step();
  delete_account_.Reset();
  // Counts just the last delete, the account's: 1 if uid existed, 0 if not, and 0 makes the method
  // return false without an error.
  int changed = sqlite3_changes(db_.handle());
  if (rc1 != SQLITE_DONE || rc2 != SQLITE_DONE) {
    *error = "deleting an account: " + db_.LastError();
    db_.Exec("ROLLBACK", nullptr);
    return false;
  }
  if (!db_.Exec("COMMIT", error)) {
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then be refused.
    db_.Exec("ROLLBACK", nullptr);
    return false;
  }
  return changed > 0;
}

void SqliteAccountStore::PurgeExpiredTokens(int64_t now) {
  std::lock_guard lock(mu_);
  purge_.Bind(1, now);
  // The result is dropped: expired rows that a failed purge leaves behind are still refused by
  // TokenAccount.
  purge_.Step();
  purge_.Reset();
}

}  // namespace salvo::server
