/*
 * Signs accounts up and in, deletes them, and resolves tokens to account ids. SignUp, SignIn and
 * Delete pass through Enqueue, which reserves a place per address and overall before posting the
 * matching Do method to the pool; limiters are asked before that when they are in memory, inside
 * the job when they are remote. Sign-up and sign-in both end in IssueToken, and the token check
 * hashes what it is given and looks that hash up. Refusals made before posting call `done` inline
 * on the caller's thread.
 */
#include "server/accounts.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <ctime>

namespace salvo::server {
namespace {

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Unsalted and fast, unlike the password hash: a token is 32 random bytes, so guessing is
// hopeless, and the same token must always give the same hash to be found in the store.
TokenHash HashToken(std::string_view token) {
  TokenHash h;
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return h;
}

std::string NewUid() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string uid(20, ' ');
  // 62 leaves out the terminating NUL of kAlphabet, which has 63 elements. randombytes_uniform
  // avoids the bias a plain modulo would bring.
  for (auto& c : uid) c = kAlphabet[randombytes_uniform(62)];
  return uid;
}

std::string NewToken() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  // 32 bytes become 43 characters without padding; the length macro adds one for the NUL that the
  // conversion to std::string relies on.
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw, sizeof raw);
  return text;
}

// The resulting string carries its own salt and cost parameters, so verifying needs nothing else
// stored. On failure `out` is left untouched.
bool HashPassword(const std::string& password, std::string* out) {
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return false;  // out of memory
  *out = hash;
  return true;
}

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for bytes above 127.
bool LocalChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~.").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

}  // namespace

AccountReply ErrorReply(int status, const char* code, std::string message) {
  AccountReply r;
  r.status = status;
  r.body["error"] = boost::json::object{{"code", code}, {"message", std::move(message)}};
  return r;
}

std::string NormalizeEmail(std::string email) {
  for (auto& c : email)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return email;
}

std::optional<AccountReply> ValidateCredentials(const std::string& email, const std::string& password) {
  auto bad_email = [](std::string why) { return ErrorReply(400, "invalid_email", std::move(why)); };
  if (email.size() < 3 || email.size() > 254) return bad_email("an e-mail address has 3 to 254 characters");
  auto at = email.find('@');
  if (at == std::string::npos || email.find('@', at + 1) != std::string::npos)
    return bad_email("an e-mail address has exactly one \"@\"");
  std::string_view local(email.data(), at), domain(email.data() + at + 1, email.size() - at - 1);
  if (local.empty() || local.size() > 64) return bad_email("the part before \"@\" has 1 to 64 characters");
  for (unsigned char c : local)
    if (!LocalChar(c)) return bad_email("the part before \"@\" holds a character that is not allowed");
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return bad_email("misplaced \".\" before \"@\"");
  // The search for a dot also catches an empty domain, so front() and back() are reached only when
  // there is a character to read.
  if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.' ||
      domain.find("..") != std::string_view::npos)
    return bad_email("the domain needs dot-separated names");
  for (unsigned char c : domain)
    if (!(std::isalnum(c) || c == '-' || c == '.'))
      return bad_email("the domain holds a character that is not allowed");
  if (password.size() < 6 || password.size() > 128)
    return ErrorReply(400, "invalid_password", "a password has 6 to 128 bytes");
  return std::nullopt;
}

Accounts::Accounts(AccountStore& store, int threads, std::function<void(const std::string&)> on_deleted,
                   const Limits& limits, std::unique_ptr<SignInLimiter> limiter,
                   std::unique_ptr<SignUpLimiter> signups)
    : store_(store),
      limits_(limits),
      on_deleted_(std::move(on_deleted)),
      limiter_(limiter ? std::move(limiter) : std::make_unique<MemorySignInLimiter>(limits)),
      signups_(signups ? std::move(signups)
                       : std::make_unique<MemorySignUpLimiter>(limits.max_signups_per_peer, limits.signup_window,
                                                               limits.limiter_memory_bytes / 5)),
      pool_(threads) {
  // The password behind the comparison hash is random and discarded. It is made here, before a job
  // can be posted, so pool threads only ever read dummy_hash_.
  unsigned char random[16];
  randombytes_buf(random, sizeof random);
  std::string pw(reinterpret_cast<char*>(random), sizeof random);
  if (!HashPassword(pw, &dummy_hash_)) spdlog::error("accounts: cannot make the comparison hash");
}

Accounts::~Accounts() { Stop(); }

// The flag goes up before the join, so new requests are refused while posted jobs finish. Must not
// be called from a job or its `done`, as the pool would then wait for its own thread.
void Accounts::Stop() {
  stopped_ = true;
  pool_.join();
}

namespace {

AccountReply TooMany(const char* message, int wait) {
  AccountReply r = ErrorReply(429, "too_many_attempts", message);
  r.body["retry_after"] = wait;
  r.retry_after = wait;
  return r;
}

AccountReply TooManySignUps(int wait) {
  return TooMany("too many new accounts from here; wait before trying again", wait);
}

}  // namespace

// Returns false when the job was refused, with `done` already called; `done` is moved from only
// when the job is posted. The per-address refusal and the "busy" one call it with queued_mu_ held,
// so it must not start another request inline.
bool Accounts::Enqueue(Done& done, const std::string& peer, std::function<AccountReply()> job) {
  if (stopped_) {
    done(ErrorReply(503, "unavailable", "the server is stopping"));
    return false;
  }
  {
    // One address's share of the pool first, so a flood from one address is
    // told to slow down and leaves the shared places to the others.
    std::lock_guard lock(queued_mu_);
    // Creates a zero entry for a new address; the "busy" path below removes it again, so the map
    // keeps only addresses with jobs running or waiting.
    int& mine = queued_by_peer_[peer];
    if (mine >= limits_.max_hashing_per_address) {
      done(TooMany("too many account requests at once from here; wait for the answers", 1));
      return false;
    }
    // fetch_add returns the count before this job. With a limit of 8 and 8 jobs present it returns
    // 8, the job is refused and the addition is taken back.
    if (queued_.fetch_add(1) >= limits_.max_hashing_queued) {
      queued_.fetch_sub(1);
      if (mine == 0) queued_by_peer_.erase(peer);
      done(ErrorReply(503, "busy", "too many sign-ins at once; try again shortly"));
      return false;
    }
    ++mine;
  }
  boost::asio::post(pool_, [this, peer, done = std::move(done), job = std::move(job)] {
    AccountReply r = job();
    {
      // Both places are given back before `done` runs, so a client that sends its next request on
      // receiving the answer is not held up by the finished one.
      std::lock_guard lock(queued_mu_);
      if (auto it = queued_by_peer_.find(peer); it != queued_by_peer_.end() && --it->second <= 0)
        queued_by_peer_.erase(it);
      queued_.fetch_sub(1);
    }
    done(std::move(r));
  });
  return true;
}

void Accounts::SignUp(std::string email, std::string password, std::string peer, Done done) {
  // Malformed input is answered before the sign-up limiter is asked, so it does not use up the
  // address's allowance.
  if (auto bad = ValidateCredentials(email, password)) return done(std::move(*bad));
  // As with sign-ins: counts in memory are asked at once, counts on another
  // machine from the pool.
  const bool remote = signups_->Remote();
  // TryCount returns the seconds to wait, and 0 lets the sign-up go on.
  if (!remote)
    if (int wait = signups_->TryCount(peer)) return done(TooManySignUps(wait));
  Enqueue(done, peer, [this, remote, peer, email = NormalizeEmail(std::move(email)), password = std::move(password)] {
    if (remote)
      if (int wait = signups_->TryCount(peer)) return TooManySignUps(wait);
    return DoSignUp(email, password);
  });
}

std::optional<AccountReply> Accounts::Admit(const std::string& email, const std::string& peer) {
  SignInLimiter::Verdict v = limiter_->Admit(email, peer);
  switch (v.reason) {
    case SignInLimiter::Reason::None:
      return std::nullopt;
    case SignInLimiter::Reason::Failures:
      return TooMany("too many failed sign-ins; wait before trying again", v.wait);
    case SignInLimiter::Reason::Attempts:
      return TooMany("too many sign-ins from here; wait before trying again", v.wait);
    case SignInLimiter::Reason::AccountSignIns:
      return TooMany("too many sign-ins to this account; wait before trying again", v.wait);
  }
  return std::nullopt;
}

void Accounts::SignIn(std::string email, std::string password, std::string peer, Done done) {
  email = NormalizeEmail(std::move(email));
  // A limiter in memory answers at once, before the attempt takes a place in
  // the pool; one that asks another machine is asked from the pool.
  const bool remote = limiter_->Remote();
  if (!remote)
    if (auto refused = Admit(email, peer)) return done(std::move(*refused));
  // `peer` is copied, not moved, because Enqueue reads the same string by reference in this very
  // call.
  Enqueue(done, peer, [this, remote, email = std::move(email), password = std::move(password), peer = peer] {
    if (remote)
      if (auto refused = Admit(email, peer)) return std::move(*refused);
    return DoSignIn(email, password, peer);
  });
}

// Takes a place in the same queue as sign-ups and sign-ins, so it can also be answered 429 or 503
// "busy".
void Accounts::Delete(std::string token, std::string peer, Done done) {
  // No hashing here, but the store is blocking: keep it off the I/O threads.
  Enqueue(done, peer, [this, token = std::move(token)] { return DoDelete(token); });
}

AccountReply Accounts::DoSignUp(const std::string& email, const std::string& password) {
  std::string hash, error;
  // Hashed once, outside the loop, since a new uid does not change the password hash and hashing
  // is the expensive step.
  if (!HashPassword(password, &hash)) return ErrorReply(503, "busy", "out of memory for hashing");
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string uid = NewUid();
    switch (store_.CreateAccount(uid, email, hash, NowSeconds(), &error)) {
      case AccountStore::Insert::Ok:
        spdlog::info("accounts: signed up {}", uid);
        return IssueToken(uid, email);
      case AccountStore::Insert::EmailTaken:
        return ErrorReply(409, "email_taken", "this e-mail address already has an account");
      case AccountStore::Insert::Failed:
        // An error text means the store itself failed, and ends the sign-up. Only a failure
        // without one leads to another uid, at most three in all.
        if (!error.empty()) {
          spdlog::error("accounts: {}", error);
          return ErrorReply(503, "unavailable", "the account store failed");
        }
        break;  // uid clash: draw another
    }
  }
  return ErrorReply(503, "unavailable", "the account store failed");
}

AccountReply Accounts::DoSignIn(const std::string& email, const std::string& password, const std::string& peer) {
  std::string error;
  auto row = store_.FindByEmail(email, &error);
  // Checked before the row, so a store failure is not taken for an unknown address and counted
  // against the client as a failed sign-in.
  if (!error.empty()) {
    spdlog::error("accounts: {}", error);
    return ErrorReply(503, "unavailable", "the account store failed");
  }
  const std::string& hash = row ? row->password_hash : dummy_hash_;
  bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  // An unknown address and a wrong password get the same answer, so the reply does not reveal
  // which addresses have accounts.
  if (!row || !match) {
    limiter_->Failed(email, peer);
    return ErrorReply(401, "wrong_credentials", "wrong e-mail address or password");
  }
  limiter_->Succeeded(email, peer);
  // Expired tokens are cleared out on successful sign-ins; no timer here does it.
  store_.PurgeExpiredTokens(NowSeconds());
  return IssueToken(row->uid, email);
}

// The plain token exists only in this reply. The store receives its hash, so a lost token cannot
// be read back, only replaced by signing in again.
AccountReply Accounts::IssueToken(const std::string& uid, const std::string& email) {
  std::string token = NewToken(), error;
  if (!store_.AddToken(HashToken(token), uid, NowSeconds() + kTokenLifetimeSeconds, limits_.max_tokens_per_account,
                       &error)) {
    spdlog::error("accounts: {}", error);
    return ErrorReply(503, "unavailable", "the account store failed");
  }
  AccountReply r;
  r.body = {{"uid", uid}, {"email", email}, {"token", token}, {"expires_in", kTokenLifetimeSeconds}};
  return r;
}

AccountReply Accounts::DoDelete(const std::string& token) {
  auto uid = VerifyToken(token);
  if (!uid) return ErrorReply(401, "invalid_token", "no valid token");
  std::string error;
  bool deleted = store_.DeleteAccount(*uid, &error);
  if (!error.empty()) {
    spdlog::error("accounts: {}", error);
    return ErrorReply(503, "unavailable", "the account store failed");
  }
  // The account can vanish between the token check and the deletion, as when two delete requests
  // race; the later one gets the same answer as for a bad token.
  if (!deleted) return ErrorReply(401, "invalid_token", "no valid token");
  spdlog::info("accounts: deleted {}", *uid);
  // Runs only once the store has confirmed the deletion, and before the reply is handed back.
  if (on_deleted_) on_deleted_(*uid);
  AccountReply r;
  r.body = {{"ok", true}};
  return r;
}

void Accounts::VerifyTokenAsync(std::string_view token, std::function<void(std::optional<std::string>)> done) {
  // Tokens made here have 43 characters; the bound spares hashing and a lookup for oversized
  // input.
  if (token.empty() || token.size() > 256) return done(std::nullopt);
  store_.TokenAccountAsync(HashToken(token), NowSeconds(),
                           [done = std::move(done)](std::optional<std::string> uid, std::string error) {
                             if (!error.empty()) spdlog::error("accounts: {}", error);
                             done(std::move(uid));
                           });
}

// Blocks on the store. A store error is logged and gives nullopt, which the caller cannot tell
// from an unknown or expired token.
std::optional<std::string> Accounts::VerifyToken(std::string_view token) {
  if (token.empty() || token.size() > 256) return std::nullopt;
  std::string error;
  auto uid = store_.TokenAccount(HashToken(token), NowSeconds(), &error);
  if (!error.empty()) spdlog::error("accounts: {}", error);
  return uid;
}

}  // namespace salvo::server
