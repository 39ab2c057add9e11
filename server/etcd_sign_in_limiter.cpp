#include "server/etcd_sign_in_limiter.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <optional>
#include <thread>

#include "server/etcd_await.h"
#include "store_etcd/client.h"

namespace salvo::server {
namespace json = boost::json;
using etcd::Op;

namespace {

using WallTime = std::chrono::sys_time<std::chrono::milliseconds>;

WallTime Now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

int64_t Ms(WallTime t) { return t.time_since_epoch().count(); }
WallTime FromMs(int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

std::string Sha256Hex(const std::string& text) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : h) out += kDigits[c >> 4], out += kDigits[c & 15];
  return out;
}

}  // namespace

struct EtcdSignInLimiter::Count {
  bool found = false;
  int count = 0;
  WallTime first, last;
  int64_t mod_revision = 0;
  int64_t lease = 0;

  // Whether it counts in a window of `window` at `now`.
  bool live(std::chrono::seconds window, WallTime now) const { return found && count > 0 && now - first < window; }

  static Count Of(const std::vector<etcd::KeyValue>& kvs) {
    Count c;
    if (kvs.empty()) return c;
    c.found = true;
    c.mod_revision = kvs[0].mod_revision;
    c.lease = kvs[0].lease;
    // An unreadable count is taken as a window that has ended: the next
    // event starts a new one over it (guarded by its revision like any other).
    json::error_code ec;
    json::value v = json::parse(kvs[0].value, ec);
    if (ec || !v.is_object()) return c;
    const json::object& o = v.get_object();
    const json::value *n = o.if_contains("count"), *f = o.if_contains("first"), *l = o.if_contains("last");
    if (!n || !f || !l || !n->is_int64() || !f->is_int64() || !l->is_int64()) return c;
    c.count = static_cast<int>(n->get_int64());
    c.first = FromMs(f->get_int64());
    c.last = FromMs(l->get_int64());
    return c;
  }
};

EtcdSignInLimiter::EtcdSignInLimiter(std::vector<std::string> endpoints, const std::string& prefix,
                                     const Limits& limits, std::chrono::milliseconds timeout)
    : root_(prefix.substr(0, prefix.empty() ? 0 : prefix.size() - 1) + "-accounts/limits/"),
      limits_(limits),
      timeout_(timeout),
      local_(limits) {
  (void)sodium_init();  // for the key hashes; already done by the server, and harmless again
  etcd::ClientOptions o;
  o.endpoints = std::move(endpoints);
  o.request_timeout = timeout;
  o.retry_for = timeout;
  client_ = std::make_unique<etcd::Client>(o);
}

EtcdSignInLimiter::~EtcdSignInLimiter() = default;

std::string EtcdSignInLimiter::KeyOf(const std::string& table, const std::string& what) const {
  return root_ + table + "/" + Sha256Hex(what);
}

namespace {
std::string PairText(const std::string& email, const std::string& address) { return email + '\n' + address; }
}  // namespace

void EtcdSignInLimiter::Reached(bool ok, const char* what) {
  if (!ok) ++fallbacks_;
  if (out_of_reach_.exchange(!ok) == !ok) return;
  if (ok)
    spdlog::info("accounts: sign-in counts are shared through etcd again");
  else
    spdlog::warn("accounts: etcd did not answer ({}): sign-ins are limited by this frontend's own counts meanwhile",
                 what);
}

bool EtcdSignInLimiter::Read(const std::vector<std::string>& keys, std::vector<Count>* out) {
  etcd::TxnRequest t;
  for (const auto& k : keys) t.success.push_back(Op::Get(k));
  etcd::TxnResult res;
  etcd::Status s = Await<etcd::TxnResult>([&](auto done) { client_->Txn(t, done); }, timeout_, &res);
  if (!s.ok() || res.ranges.size() != keys.size()) return false;
  out->clear();
  for (const auto& r : res.ranges) out->push_back(Count::Of(r.kvs));
  return true;
}

bool EtcdSignInLimiter::Add(const std::string& key, std::chrono::seconds window) {
  int64_t granted = 0;  // a lease for a new window, kept over the tries
  auto release = [&] {
    if (granted) client_->LeaseRevoke(granted, [](const etcd::Status&) {});
  };
  std::optional<Count> known;  // what a lost guard found
  // Each try loses only to another event of the same key, which counted.
  // A loser waits a random moment, longer after each loss, so a burst of
  // one address's events through several frontends spreads out.
  for (int attempt = 0; attempt < 64; ++attempt) {
    Count c;
    if (known) {
      const int most = std::min(1 << std::min(attempt, 6), 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(randombytes_uniform(static_cast<uint32_t>(most) + 1)));
      c = *known;
      known.reset();
    } else {
      std::vector<Count> read;
      if (!Read({key}, &read)) return release(), false;
      c = read[0];
    }
    const WallTime now = Now();
    const bool fresh = !c.live(window, now);
    if (fresh && !granted) {
      struct Grant {
        int64_t id = 0;
      } g;
      etcd::Status s = Await<Grant>(
          [&](auto done) {
            client_->LeaseGrant(window.count(), [done](const etcd::Status& st, int64_t id, int64_t) mutable {
              Grant r{id};
              done(st, r);
            });
          },
          timeout_, &g);
      if (!s.ok()) return false;
      granted = g.id;
    }
    json::object value{{"count", fresh ? 1 : c.count + 1},
                       {"first", Ms(fresh ? now : c.first)},
                       {"last", Ms(now)}};
    etcd::TxnRequest t;
    t.compares.push_back({key, etcd::Compare::Target::ModRevision, c.found ? c.mod_revision : 0, ""});
    t.success.push_back(Op::Put(key, json::serialize(value), fresh ? granted : c.lease));
    t.failure.push_back(Op::Get(key));
    etcd::TxnResult res;
    etcd::Status s = Await<etcd::TxnResult>([&](auto done) { client_->Txn(t, done); }, timeout_, &res);
    if (s.ok()) {
      if (res.succeeded) {
        if (!fresh) release();
        return true;
      }
      if (!res.ranges.empty()) known = Count::Of(res.ranges[0].kvs);
      continue;
    }
    // The key's lease ran out between the read and the write: its window
    // has ended, the next try starts a new one.
    if (s.error == etcd::Error::Refused && !fresh) continue;
    // It may have counted; counting it again errs on the strict side.
    if (s.error == etcd::Error::Unknown) continue;
    return release(), false;
  }
  spdlog::warn("accounts: a sign-in count kept losing its key to others; counted here only");
  return release(), false;
}

bool EtcdSignInLimiter::Erase(const std::string& key) {
  etcd::TxnRequest t;
  t.success.push_back(Op::Delete(key));
  etcd::TxnResult res;
  return Await<etcd::TxnResult>([&](auto done) { client_->Txn(t, done); }, timeout_, &res).ok();
}

SignInLimiter::Verdict EtcdSignInLimiter::Admit(const std::string& email, const std::string& address) {
  // This frontend's counts are a part of etcd's: what they refuse, etcd's
  // would too, and no round trip is needed.
  Verdict v = local_.Admit(email, address);
  if (v.wait > 0) return v;
  const std::string attempts = KeyOf("attempts", address);
  std::vector<Count> c;
  if (!Read({KeyOf("failures", PairText(email, address)), KeyOf("address-failures", address),
             KeyOf("signins", email), attempts},
            &c)) {
    Reached(false, "reading the sign-in counts");
    return v;
  }
  const WallTime now = Now();
  auto consider = [&](int wait, Reason why) {
    if (wait > v.wait) v = Verdict{wait, why};
  };
  auto backoff = [&](const Count& k, int free) {
    return k.live(limits_.failure_window, now)
               ? FailureBackoff(k.count, free, k.last, now, limits_.failure_max_delay)
               : 0;
  };
  auto capped = [&](const Count& k, int cap, Reason why) {
    if (k.live(limits_.signin_window, now) && k.count >= cap) consider(SecondsLeft(k.first + limits_.signin_window, now), why);
  };
  consider(backoff(c[0], limits_.free_failures_per_email_address), Reason::Failures);
  consider(backoff(c[1], limits_.free_failures_per_address), Reason::Failures);
  capped(c[2], limits_.max_signins_per_account, Reason::AccountSignIns);
  capped(c[3], limits_.max_signins_per_address, Reason::Attempts);
  if (v.wait == 0) Reached(Add(attempts, limits_.signin_window), "counting a sign-in attempt");
  else Reached(true, "");
  return v;
}

void EtcdSignInLimiter::Failed(const std::string& email, const std::string& address) {
  local_.Failed(email, address);
  bool ok = Add(KeyOf("failures", PairText(email, address)), limits_.failure_window);
  ok = Add(KeyOf("address-failures", address), limits_.failure_window) && ok;
  Reached(ok, "counting a failed sign-in");
}

void EtcdSignInLimiter::Succeeded(const std::string& email, const std::string& address) {
  local_.Succeeded(email, address);
  bool ok = Erase(KeyOf("failures", PairText(email, address)));
  ok = Add(KeyOf("signins", email), limits_.signin_window) && ok;
  Reached(ok, "counting a sign-in");
}

}  // namespace salvo::server
