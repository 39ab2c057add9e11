#include "server/etcd_limit_counts.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>

#include "server/etcd_await.h"
#include "store_etcd/client.h"

namespace salvo::server {
namespace json = boost::json;
using etcd::Op;

namespace {

using WallTime = EtcdLimitCounts::WallTime;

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

EtcdLimitCounts::Count CountOf(const std::vector<etcd::KeyValue>& kvs) {
  EtcdLimitCounts::Count c;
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

}  // namespace

WallTime EtcdLimitCounts::Now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

EtcdLimitCounts::EtcdLimitCounts(std::vector<std::string> endpoints, const std::string& prefix,
                                 std::chrono::milliseconds timeout)
    : root_(prefix.substr(0, prefix.empty() ? 0 : prefix.size() - 1) + "-accounts/limits/"), timeout_(timeout) {
  // For the key hashes and the losers' random waits; already done by the
  // server, and harmless again. A library that cannot start must not be used.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  etcd::ClientOptions o;
  o.endpoints = std::move(endpoints);
  o.request_timeout = timeout;
  o.retry_for = timeout;
  client_ = std::make_unique<etcd::Client>(o);
}

EtcdLimitCounts::~EtcdLimitCounts() = default;

std::string EtcdLimitCounts::KeyOf(const std::string& table, const std::string& what) const {
  return root_ + table + "/" + Sha256Hex(what);
}

void EtcdLimitCounts::Reached(bool ok, const char* what) {
  if (out_of_reach_.exchange(!ok) == !ok) return;
  if (ok)
    spdlog::info("accounts: the sign-in and sign-up counts are shared through etcd again");
  else
    spdlog::warn("accounts: etcd did not answer ({}): sign-ins and sign-ups are limited by this frontend's own "
                 "counts meanwhile",
                 what);
}

bool EtcdLimitCounts::Read(const std::vector<std::string>& keys, std::vector<Count>* out) {
  etcd::TxnRequest t;
  for (const auto& k : keys) t.success.push_back(Op::Get(k));
  etcd::TxnResult res;
  etcd::Status s = Await<etcd::TxnResult>([&](auto done) { client_->Txn(t, done); }, timeout_, &res);
  if (!s.ok() || res.ranges.size() != keys.size()) return false;
  out->clear();
  for (const auto& r : res.ranges) out->push_back(CountOf(r.kvs));
  return true;
}

EtcdLimitCounts::Added EtcdLimitCounts::Add(const std::string& key, std::chrono::seconds window, int cap,
                                            WallTime* window_start) {
  int64_t granted = 0;  // a lease for a new window, kept over the tries
  auto release = [&](Added a) {
    if (granted) client_->LeaseRevoke(granted, [](const etcd::Status&) {});
    return a;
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
      if (!Read({key}, &read)) return release(Added::NoAnswer);
      c = read[0];
    }
    const WallTime now = Now();
    const bool fresh = !c.live(window, now);
    if (!fresh && cap > 0 && c.count >= cap) {
      if (window_start) *window_start = c.first;
      return release(Added::Full);
    }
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
      if (!s.ok()) return Added::NoAnswer;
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
        if (!fresh) release(Added::Counted);
        return Added::Counted;
      }
      if (!res.ranges.empty()) known = CountOf(res.ranges[0].kvs);
      continue;
    }
    // The key's lease ran out between the read and the write: its window
    // has ended, the next try starts a new one.
    if (s.error == etcd::Error::Refused && !fresh) continue;
    // It may have counted; counting it again errs on the strict side.
    if (s.error == etcd::Error::Unknown) continue;
    return release(Added::NoAnswer);
  }
  spdlog::warn("accounts: a limit's count kept losing its key to others; counted here only");
  return release(Added::NoAnswer);
}

bool EtcdLimitCounts::Erase(const std::string& key) {
  etcd::TxnRequest t;
  t.success.push_back(Op::Delete(key));
  etcd::TxnResult res;
  return Await<etcd::TxnResult>([&](auto done) { client_->Txn(t, done); }, timeout_, &res).ok();
}

}  // namespace salvo::server
