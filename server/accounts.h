// The accounts service behind POST /auth/signup, /auth/signin and
// /auth/delete, and the token check of the WebSocket `auth` op.
//
// Password hashing (argon2id) is slow on purpose, so sign-up and sign-in run
// on a small worker pool of their own; `done` is called on a pool thread and
// the caller moves back to its own strand. At most `max_hashing_queued` jobs
// run or wait (more are answered 503 "busy" at once), and at most
// `max_hashing_per_address` of them for one client address (more are
// answered 429), so one address cannot fill the pool for everyone.
// Each account keeps at most `max_tokens_per_account` live tokens.
//
// No password or token is ever logged.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/account_store.h"
#include "server/limits.h"
#include "server/sign_in_limiter.h"

namespace salvo::server {

// An HTTP answer of the accounts service: status and JSON body.
struct AccountReply {
  int status = 200;
  boost::json::object body;
  int retry_after = 0;  // seconds, for 429
};

// Checks an address and a password against the documented rules; returns the
// error answer, or nullopt when both are acceptable.
std::optional<AccountReply> ValidateCredentials(const std::string& email, const std::string& password);
// The address as stored: ASCII letters in lower case.
std::string NormalizeEmail(std::string email);
AccountReply ErrorReply(int status, const char* code, std::string message);

class Accounts {
 public:
  static constexpr int64_t kTokenLifetimeSeconds = 30 * 24 * 3600;

  using Done = std::function<void(AccountReply)>;

  // `store` outlives this. `on_deleted(uid)` runs (on a pool thread) after an
  // account is deleted, so the server can end that account's connections.
  // The account limits come from `limits`; sign-ins are counted by
  // `limiter` and sign-ups by `signups` (in memory when none is given).
  Accounts(AccountStore& store, int threads, std::function<void(const std::string&)> on_deleted,
           const Limits& limits, std::unique_ptr<SignInLimiter> limiter = nullptr,
           std::unique_ptr<SignUpLimiter> signups = nullptr);
  ~Accounts();

  void SignUp(std::string email, std::string password, std::string peer, Done done);
  void SignIn(std::string email, std::string password, std::string peer, Done done);
  void Delete(std::string token, std::string peer, Done done);

  // The account of a valid, unexpired token of an existing account.
  std::optional<std::string> VerifyToken(std::string_view token);
  // The same without waiting for the store: `done` runs on any thread,
  // inline or later, and must not block (see AccountStore::TokenAccountAsync).
  void VerifyTokenAsync(std::string_view token, std::function<void(std::optional<std::string>)> done);

  // Waits for the running jobs; later calls answer 503.
  void Stop();

 private:
  bool Enqueue(Done& done, const std::string& peer, std::function<AccountReply()> job);
  AccountReply DoSignUp(const std::string& email, const std::string& password);
  // Asks the limiter whether a sign-in may go ahead: the refusal, or nullopt.
  std::optional<AccountReply> Admit(const std::string& email, const std::string& peer);
  AccountReply DoSignIn(const std::string& email, const std::string& password, const std::string& peer);
  AccountReply DoDelete(const std::string& token);
  // Makes, stores and answers a new token for `uid`.
  AccountReply IssueToken(const std::string& uid, const std::string& email);

  AccountStore& store_;
  const Limits limits_;
  std::function<void(const std::string&)> on_deleted_;
  std::unique_ptr<SignInLimiter> limiter_;
  std::unique_ptr<SignUpLimiter> signups_;
  std::string dummy_hash_;  // verified against for unknown addresses, so both cost the same
  std::atomic<int> queued_{0};
  std::mutex queued_mu_;
  std::unordered_map<std::string, int> queued_by_peer_;  // guarded by queued_mu_
  std::atomic<bool> stopped_{false};
  boost::asio::thread_pool pool_;
};

}  // namespace salvo::server
