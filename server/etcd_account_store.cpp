/*
 * Keeps accounts and sign-in tokens as linked etcd keys and blocks its callers on an asynchronous
 * client, apart from the callback form of the token check. An address leads to a uid and the uid
 * to the account's record; a token's hash also leads to a uid, whose account must still exist.
 * Keys that must agree are written or deleted in one transaction, and guards on versions or
 * revisions settle races between frontends. Where a lookup or a deletion comes back empty or false
 * with no error text, etcd answered but there was nothing to return or delete. Open has to succeed
 * before deletions are reported.
 */
#include "server/etcd_account_store.h"

#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <future>

#include "server/etcd_await.h"
#include "store_etcd/client.h"

namespace salvo::server {
namespace json = boost::json;
using etcd::Op;

namespace {

// Two lowercase digits a byte, high half first: 0xaf gives "af". Stored keys are named by this
// text, so another encoding would no longer find the tokens already in etcd.
std::string Hex(const TokenHash& h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : h) out += kDigits[c >> 4], out += kDigits[c & 15];
  return out;
}

}  // namespace

// Deletions of accounts, seen on the feed of accounts/.
class EtcdAccountStore::Deletions : public etcd::WatchHandler {
 public:
  Deletions(std::string prefix, std::function<void(const std::string&)> on_deleted)
      : prefix_(std::move(prefix)), on_deleted_(std::move(on_deleted)) {}
  void OnEvents(const std::vector<etcd::WatchEvent>& events) override {
    // Writes of accounts arrive on the same feed and are passed over. The uid is what follows the
    // prefix, so "salvo-accounts/accounts/u1" reports "u1"; a key no longer than the prefix has no
    // uid and is skipped. An empty on_deleted_ would throw if called, hence its test.
    for (const auto& e : events)
      if (e.type == etcd::WatchEvent::Type::Delete && e.kv.key.size() > prefix_.size() && on_deleted_)
        on_deleted_(e.kv.key.substr(prefix_.size()));
  }
  void OnProgress(int64_t) override {}
  void OnCompacted(int64_t revision) override {
    spdlog::warn("accounts: the feed of deletions was compacted at {}; deletions in between are not seen here",
                 revision);
  }
  // Canceled is the expected end when the destructor cancels the watch, so it is not logged.
  void OnEnded(const etcd::Status& s) override {
    if (s.error != etcd::Error::Canceled) spdlog::warn("accounts: the feed of deletions ended: {}", s.message);
  }

 private:
  std::string prefix_;
  std::function<void(const std::string&)> on_deleted_;
};

// The last character of `prefix` is dropped unchecked, so it has to be the slash: "salvo/" becomes
// "salvo-accounts/".
EtcdAccountStore::EtcdAccountStore(std::vector<std::string> endpoints, const std::string& prefix,
                                   std::function<void(const std::string&)> on_deleted)
    : root_(prefix.substr(0, prefix.empty() ? 0 : prefix.size() - 1) + "-accounts/") {
  etcd::ClientOptions o;
  o.endpoints = std::move(endpoints);
  client_ = std::make_unique<etcd::Client>(o);
  // The same prefix as the key watched in Open; the handler cuts the uid out by this length, so
  // the two must change together.
  deletions_ = std::make_unique<Deletions>(root_ + "accounts/", std::move(on_deleted));
}

EtcdAccountStore::~EtcdAccountStore() {
  // Null when Open was not called or failed.
  if (watch_) watch_->Cancel();
  client_.reset();  // joins its thread: no report reaches deletions_ after this
}

bool EtcdAccountStore::Open(std::string* error) {
  // One read first: a cluster out of reach is an error at start, not at the first sign-in.
  etcd::RangeRequest r;
  r.key = root_ + "accounts/";
  r.range_end = etcd::PrefixEnd(r.key);
  // One key without its value is enough: the read is for reachability and for the revision it
  // reports, and an empty result is fine.
  r.limit = 1;
  r.keys_only = true;
  etcd::RangeResult res;
  etcd::Status s = Await<etcd::RangeResult>([&](auto done) { client_->Range(r, done); }, timeout_, &res);
  if (!s.ok()) {
    *error = Describe("reading the accounts in etcd", s);
    return false;
  }
  etcd::WatchRequest w;
  w.key = root_ + "accounts/";
  w.range_end = etcd::PrefixEnd(w.key);
  // The feed starts right behind the read, so no deletion falls between them: a read at revision
  // 41 is followed from 42.
  w.start_revision = res.revision + 1;
  watch_ = client_->StartWatch(w, deletions_.get());
  return true;
}

AccountStore::Insert EtcdAccountStore::CreateAccount(const std::string& uid, const std::string& email,
                                                     const std::string& password_hash, int64_t now,
                                                     std::string* error) {
  etcd::TxnRequest t;
  // Version 0 means the key does not exist. Both keys must be absent, so two frontends signing up
  // one address at once cannot both succeed.
  t.compares.push_back({root_ + "emails/" + email, etcd::Compare::Target::Version, 0, ""});
  t.compares.push_back({root_ + "accounts/" + uid, etcd::Compare::Target::Version, 0, ""});
  t.success.push_back(Op::Put(root_ + "emails/" + email, uid));
  t.success.push_back(Op::Put(root_ + "accounts/" + uid,
                              json::serialize(json::object{
                                  {"email", email}, {"password_hash", password_hash}, {"created_at", now}})));
  // Read in the same transaction when a guard fails; whether the address is found tells below
  // which of the two keys was taken.
  t.failure.push_back(Op::Get(root_ + "emails/" + email, true));
  etcd::TxnResult res;
  etcd::Status s = Await<etcd::TxnResult>([&](auto done) { client_->Txn(t, done); }, timeout_, &res);
  if (!s.ok()) {
    *error = Describe("creating an account", s);
    return Insert::Failed;
  }
  if (res.succeeded) return Insert::Ok;
  // A clash of uids is practically impossible (120 random bits); a clash
  // of addresses is the ordinary case.
  if (!res.ranges.empty() && !res.ranges[0].kvs.empty()) return Insert::EmailTaken;
  *error = "creating an account: its uid is taken";
  return Insert::Failed;
}

std::optional<AccountRow> EtcdAccountStore::FindByEmail(const std::string& email, std::string* error) {
  etcd::RangeRequest r;
  r.key = root_ + "emails/" + email;
  etcd::RangeResult res;
  etcd::Status s = Await<etcd::RangeResult>([&](auto done) { client_->Range(r, done); }, timeout_, &res);
  if (!s.ok()) {
    *error = Describe("reading an account", s);
    return std::nullopt;
  }
  if (res.kvs.empty()) return std::nullopt;
  // Copied out before the second read, which reuses `res`.
  std::string uid = res.kvs[0].value;
  r.key = root_ + "accounts/" + uid;
  s = Await<etcd::RangeResult>([&](auto done) { client_->Range(r, done); }, timeout_, &res);
  if (!s.ok()) {
    *error = Describe("reading an account", s);
    return std::nullopt;
  }
  if (res.kvs.empty()) return std::nullopt;  // deleted in between
  json::error_code ec;
  json::value v = json::parse(res.kvs[0].value, ec);
  // Each test protects the next: at() throws on a missing member, and as_string() on one of
  // another type.
  if (ec || !v.is_object() || !v.as_object().contains("password_hash") ||
      !v.at("password_hash").is_string()) {
    *error = "reading an account: the record of " + uid + " is not readable";
    return std::nullopt;
  }
  return AccountRow{uid, std::string(v.at("password_hash").as_string())};
}

bool EtcdAccountStore::AddToken(const TokenHash& hash, const std::string& uid, int64_t expires_at, std::size_t keep,
                                std::string* error) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  // Shared with the callback, so a grant that comes after the wait has timed out still has a live
  // promise to set.
  auto granted = std::make_shared<std::promise<std::pair<etcd::Status, int64_t>>>();
  auto lease_f = granted->get_future();
  // A lease lasts at least a second, even for a token at or past its expiry: with expires_at 1000
  // and now 1000 the difference is 0 and 1 is asked for.
  client_->LeaseGrant(std::max<int64_t>(1, expires_at - now), [granted](const etcd::Status& s, int64_t id, int64_t) {
    granted->set_value({s, id});
  });
  if (lease_f.wait_for(timeout_) != std::future_status::ready) {
    *error = "storing a token: etcd did not grant a lease in time";
    return false;
  }
  auto [ls, lease] = lease_f.get();
  if (!ls.ok()) {
    *error = Describe("storing a token", ls);
    return false;
  }
  const std::string hex = Hex(hash);
  etcd::TxnRequest t;
  // Without compares these writes are unconditional. Both keys hang on one lease, so the token and
  // its entry in the account's list expire together.
  t.success.push_back(Op::Put(root_ + "tokens/" + hex,
                              json::serialize(json::object{{"uid", uid}, {"expires_at", expires_at}}), lease));
  t.success.push_back(Op::Put(root_ + "account-tokens/" + uid + "/" + hex, "", lease));
  etcd::TxnResult res;
  etcd::Status s = Await<etcd::TxnResult>([&](auto done) { client_->Txn(t, done); }, timeout_, &res);
  if (!s.ok()) {
    *error = Describe("storing a token", s);
    return false;
  }
  // The newest `keep` stay.
  etcd::RangeRequest r;
  r.key = root_ + "account-tokens/" + uid + "/";
  r.range_end = etcd::PrefixEnd(r.key);
  r.keys_only = true;
  etcd::RangeResult all;
  s = Await<etcd::RangeResult>([&](auto done) { client_->Range(r, done); }, timeout_, &all);
  if (!s.ok()) {
    *error = Describe("revoking old tokens", s);
    return false;
  }
  if (all.kvs.size() <= keep) return true;
  // etcd returns the keys in key order, which here is the order of the hashes; the creation
  // revision gives the age.
  std::sort(all.kvs.begin(), all.kvs.end(),
            [](const etcd::KeyValue& a, const etcd::KeyValue& b) { return a.create_revision < b.create_revision; });
  etcd::TxnRequest trim;
  // Written as a sum because the sizes are unsigned. With 12 tokens and keep 10, i takes 0 and 1,
  // and the two oldest go.
  for (size_t i = 0; i + keep < all.kvs.size(); ++i) {
    trim.success.push_back(Op::Delete(all.kvs[i].key));
    // What follows the list's prefix is the token's hex, which names its record under tokens/.
    trim.success.push_back(Op::Delete(root_ + "tokens/" + all.kvs[i].key.substr(r.key.size())));
  }
  s = Await<etcd::TxnResult>([&](auto done) { client_->Txn(trim, done); }, timeout_, &res);
  if (!s.ok()) {
    *error = Describe("revoking old tokens", s);
    return false;
  }
  return true;
}

namespace {

// The account a token's record names while it is unexpired; nullopt for a
// record that is absent, expired or not one of ours.
std::optional<std::string> TokenUid(const etcd::RangeResult& res, int64_t now) {
  if (res.kvs.empty()) return std::nullopt;
  json::error_code ec;
  json::value v = json::parse(res.kvs[0].value, ec);
  if (ec || !v.is_object() || !v.as_object().contains("uid") || !v.at("uid").is_string() ||
      !v.as_object().contains("expires_at") || !v.at("expires_at").is_int64())
    return std::nullopt;
  // A token ends at the very second of expires_at. The lease alone would not ensure this: it runs
  // from the moment of the grant and may outlast the token.
  if (v.at("expires_at").as_int64() <= now) return std::nullopt;
  return std::string(v.at("uid").as_string());
}

}  // namespace

void EtcdAccountStore::TokenAccountAsync(const TokenHash& hash, int64_t now, TokenDone done) {
  etcd::RangeRequest r;
  // The callbacks capture copies and the client's pointer, not `this`. `done` is moved along the
  // chain, and each path calls it once: with error text if etcd failed, with "" and no uid if the
  // token is not valid.
  r.key = root_ + "tokens/" + Hex(hash);
  // The second read is made from the first one's completion; a client that
  // is closing completes it at once with Canceled.
  client_->Range(std::move(r), [client = client_.get(), accounts = root_ + "accounts/", now,
                                done = std::move(done)](const etcd::Status& s, etcd::RangeResult& res) mutable {
    if (!s.ok()) return done(std::nullopt, Describe("reading a token", s));
    std::optional<std::string> uid = TokenUid(res, now);
    if (!uid) return done(std::nullopt, "");
    etcd::RangeRequest account;
    // Tokens are stored without checking the account, so one may outlive it, for instance when
    // added while the account was being deleted. This read refuses such a token; existence is all
    // that matters, so the value is left out.
    account.key = accounts + *uid;
    account.keys_only = true;
    client->Range(std::move(account), [uid = std::move(*uid), done = std::move(done)](
                                          const etcd::Status& s, etcd::RangeResult& res) mutable {
      if (!s.ok()) return done(std::nullopt, Describe("reading a token", s));
      done(res.kvs.empty() ? std::nullopt : std::optional<std::string>(std::move(uid)), "");
    });
  });
}

std::optional<std::string> EtcdAccountStore::TokenAccount(const TokenHash& hash, int64_t now, std::string* error) {
  auto p = std::make_shared<std::promise<std::pair<std::optional<std::string>, std::string>>>();
  auto f = p->get_future();
  TokenAccountAsync(hash, now, [p](std::optional<std::string> uid, std::string e) {
    p->set_value({std::move(uid), std::move(e)});
  });
  // One wait covers both reads. A later answer goes into the shared promise and is dropped.
  if (f.wait_for(timeout_) != std::future_status::ready) {
    *error = "reading a token: etcd did not answer within " + std::to_string(timeout_.count()) + " ms";
    return std::nullopt;
  }
  // The error text is overwritten on success too, with "".
  auto [uid, e] = f.get();
  *error = std::move(e);
  return uid;
}

bool EtcdAccountStore::DeleteAccount(const std::string& uid, std::string* error) {
  etcd::RangeRequest r;
  r.key = root_ + "accounts/" + uid;
  etcd::RangeResult account;
  etcd::Status s = Await<etcd::RangeResult>([&](auto done) { client_->Range(r, done); }, timeout_, &account);
  if (!s.ok()) {
    *error = Describe("deleting an account", s);
    return false;
  }
  if (account.kvs.empty()) return false;
  json::error_code ec;
  json::value v = json::parse(account.kvs[0].value, ec);
  // With an unreadable record the address stays empty; the account and its tokens are still
  // deleted, but the address key cannot be named and is left out below.
  std::string email = !ec && v.is_object() && v.as_object().contains("email") && v.at("email").is_string()
                          ? std::string(v.at("email").as_string())
                          : "";
  r.key = root_ + "account-tokens/" + uid + "/";
  r.range_end = etcd::PrefixEnd(r.key);
  r.keys_only = true;
  etcd::RangeResult tokens;
  s = Await<etcd::RangeResult>([&](auto done) { client_->Range(r, done); }, timeout_, &tokens);
  if (!s.ok()) {
    *error = Describe("deleting an account", s);
    return false;
  }
  // One transaction, and only if the account is still the one read.
  etcd::TxnRequest t;
  // If the record was rewritten or deleted since the read, its revision differs (0 for an absent
  // key) and nothing is deleted.
  t.compares.push_back({root_ + "accounts/" + uid, etcd::Compare::Target::ModRevision, account.kvs[0].mod_revision, ""});
  t.success.push_back(Op::Delete(root_ + "accounts/" + uid));
  if (!email.empty()) t.success.push_back(Op::Delete(root_ + "emails/" + email));
  for (const auto& kv : tokens.kvs) {
    t.success.push_back(Op::Delete(kv.key));
    t.success.push_back(Op::Delete(root_ + "tokens/" + kv.key.substr(r.key.size())));
  }
  etcd::TxnResult res;
  s = Await<etcd::TxnResult>([&](auto done) { client_->Txn(t, done); }, timeout_, &res);
  if (!s.ok()) {
    *error = Describe("deleting an account", s);
    return false;
  }
  // False here means the guard failed; `error` is left untouched, as for an account that was not
  // found.
  return res.succeeded;
}

}  // namespace salvo::server
