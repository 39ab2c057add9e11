/*
 * Keeps on-disconnect writes as etcd keys, cancels or drops them on request, and picks up those of
 * runs that vanished. A poll round lists entries, liveness keys and takeover keys in turn and
 * Judge compares them; a run without a liveness key then moves through TryTakeOver, HandOver and,
 * in later rounds, FinishIfDone. The work is asynchronous: callbacks that need Core share its
 * ownership, so a request in flight may outlive the EtcdOnDisconnect object. Results reach the
 * caller through Post, which hands nothing more on after Stop.
 */
#include "server/etcd_on_disconnect.h"

#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "store_etcd/client.h"

namespace salvo::server {
namespace json = boost::json;
using etcd::Compare;
using etcd::Op;

namespace {
// Within etcd's operations per Txn (128 by default).
constexpr size_t kPerTxn = 100;
}  // namespace

// State shared by the object and its client callbacks. The mutex guards `stopped` alone; `busy`
// and `handed` have no lock and rely on staying on the client's thread. `client` is a plain
// reference, so it has to outlive every use made of it here.
struct EtcdOnDisconnect::Core : std::enable_shared_from_this<EtcdOnDisconnect::Core> {
  etcd::Client& client;
  EtcdOnDisconnectOptions options;
  SharedTree::Executor run_on;
  std::function<void(std::vector<Entry>)> taken_over;
  std::mutex mu;
  bool stopped = false;
  // On the client's thread only: runs with a step in flight, and runs whose
  // registrations were handed to the tree service.
  std::set<std::string> busy, handed;

  Core(etcd::Client& c, EtcdOnDisconnectOptions o, SharedTree::Executor r, std::function<void(std::vector<Entry>)> t)
      : client(c), options(std::move(o)), run_on(std::move(r)), taken_over(std::move(t)) {}

  // The closing "/" matters: without it a prefix read for run "f/1" would also return the
  // registrations of "f/12".
  std::string RegistrationsOf(const std::string& run) const { return options.base + "-ondisconnect/" + run + "/"; }
  std::string TakeoverKey(const std::string& run) const { return options.base + "-takeover/" + run; }
  std::string SignedInKey(const std::string& uid) const { return options.base + "-signed-in/" + uid; }

  // Runs `fn` on run_on unless stopped.
  void Post(std::function<void()> fn) {
    // run_on is called with the mutex held, so once Stop has returned nothing more is handed to
    // it. The executor has to queue `fn` rather than run it in place: a callback that came back to
    // Post would lock the mutex twice.
    std::lock_guard lock(mu);
    if (!stopped) run_on(std::move(fn));
  }
  bool Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  // A round calls this once, at its first failed read or after Judge, so the reads of one poll
  // chain do not overlap. The chain ends when the timer reports `run` as false.
  void Next() {
    auto keep = shared_from_this();
    client.RunAfter(options.poll, [keep](bool run) {
      if (run) keep->Poll();
    });
  }

  static etcd::RangeRequest Prefix(const std::string& prefix, bool keys_only) {
    etcd::RangeRequest r;
    r.key = prefix;
    r.range_end = etcd::PrefixEnd(prefix);
    r.keys_only = keys_only;
    return r;
  }

  void Poll() {
    if (Stopped()) return;
    auto keep = shared_from_this();
    // Entries are listed before liveness keys. A run whose entry appears between the two reads is
    // then just not in this list; the other order could show it with an entry and no liveness key,
    // as if it had vanished.
    client.Range(Prefix(options.entry_prefix, true), [keep](const etcd::Status& s, etcd::RangeResult& entries) {
      if (!s.ok()) return keep->Next();
      keep->client.Range(Prefix(keep->options.live_prefix, true), [keep, entries = std::move(entries)](
                                                                       const etcd::Status& s, etcd::RangeResult& live) {
        if (!s.ok()) return keep->Next();
        keep->client.Range(
            Prefix(keep->options.base + "-takeover/", false),
            [keep, entries, live = std::move(live)](const etcd::Status& s, etcd::RangeResult& takers) {
              if (!s.ok()) return keep->Next();
              keep->Judge(entries, live, takers);
              keep->Next();
            });
      });
    });
  }

  // Strips the prefixes so that the three lists compare by run, then starts at most one step per
  // run. With entries A, B and C, a liveness key for A and a takeover key of B that names this
  // run, A is skipped, B goes on to HandOver or FinishIfDone, and C to TryTakeOver.
  void Judge(const etcd::RangeResult& entries, const etcd::RangeResult& live, const etcd::RangeResult& takers) {
    std::set<std::string> alive;
    for (const auto& kv : live.kvs) alive.insert(kv.key.substr(options.live_prefix.size()));
    std::map<std::string, std::string> taker;
    const std::string takeover_prefix = options.base + "-takeover/";
    for (const auto& kv : takers.kvs) taker[kv.key.substr(takeover_prefix.size())] = kv.value;
    for (const auto& kv : entries.kvs) {
      std::string run = kv.key.substr(options.entry_prefix.size());
      if (run == options.run || alive.count(run) || busy.count(run)) continue;
      auto t = taker.find(run);
      if (t == taker.end()) {
        // Marked before the request goes out, because the next round may come before the answer
        // and would start the same step again. Every way a step ends has to erase the mark, or
        // later rounds would skip the run.
        busy.insert(run);
        TryTakeOver(run, kv.mod_revision);
      } else if (t->second == options.run) {
        busy.insert(run);
        // A takeover key of ours without a `handed` mark means that the answer to the takeover was
        // lost or that reading the registrations failed, so they are read again.
        if (handed.count(run))
          FinishIfDone(run, kv.mod_revision);
        else
          HandOver(run, kv.mod_revision, RegistrationsOf(run), {});
      }
      // Taken over by another run: if that one vanishes too, its takeover
      // key goes with its lease and the run is free again.
    }
  }

  // Version 0 matches only a key that does not exist. `proved_alive` is the entry's mod_revision
  // as listed, so an entry rewritten since then fails the Txn and the run is left alone.
  void TryTakeOver(const std::string& run, int64_t proved_alive) {
    etcd::TxnRequest t;
    t.compares.push_back({TakeoverKey(run), Compare::Target::Version, 0, {}});
    t.compares.push_back({options.live_prefix + run, Compare::Target::Version, 0, {}});
    t.compares.push_back({options.entry_prefix + run, Compare::Target::ModRevision, proved_alive, {}});
    t.success.push_back(Op::Put(TakeoverKey(run), options.run, options.live_lease));
    auto keep = shared_from_this();
    client.Txn(std::move(t), [keep, run, proved_alive](const etcd::Status& s, etcd::TxnResult& r) {
      if (s.ok() && r.succeeded) return keep->HandOver(run, proved_alive, keep->RegistrationsOf(run), {});
      // Another frontend was first, the run came back, or etcd did not
      // answer (an unknown outcome shows as our takeover key next time).
      keep->busy.erase(run);
    });
  }

  // Reads the run's registrations page by page from `from`, then hands them over.
  void HandOver(const std::string& run, int64_t proved_alive, std::string from, std::vector<Entry> got) {
    etcd::RangeRequest r = Prefix(RegistrationsOf(run), false);
    // Only the start moves from page to page; range_end stays that of the whole prefix.
    r.key = from;
    r.limit = 500;
    auto keep = shared_from_this();
    client.Range(r, [keep, run, proved_alive, got = std::move(got)](const etcd::Status& s,
                                                                   etcd::RangeResult& res) mutable {
      if (!s.ok()) return void(keep->busy.erase(run));  // read again on the next round
      for (const auto& kv : res.kvs) {
        Entry e;
        if (!Decode(kv.value, &e)) {
          spdlog::warn("etcd: dropping an unreadable on-disconnect write {}", kv.key);
          continue;
        }
        e.key = kv.key;
        e.owner = run;
        e.since = proved_alive;
        got.push_back(std::move(e));
      }
      // The last key plus a zero byte is the smallest key that sorts after it, so no registration
      // is read twice or skipped. 1200 of them come as pages of 500, 500 and 200.
      if (res.more && !res.kvs.empty())
        return keep->HandOver(run, proved_alive, res.kvs.back().key + std::string(1, '\0'), std::move(got));
      spdlog::info("etcd: frontend run {} has vanished; {} of its on-disconnect writes are taken over here", run,
                   got.size());
      // Set only after the last page: a read that fails midway starts over from the first page,
      // and no partial list is handed on. From here on, rounds that find our takeover key go to
      // FinishIfDone instead of handing the same writes over again.
      keep->handed.insert(run);
      keep->busy.erase(run);
      if (!got.empty()) keep->Post([keep, got = std::move(got)]() mutable { keep->taken_over(std::move(got)); });
    });
  }

  // Once the run has no registration left, its entry and takeover key go.
  void FinishIfDone(const std::string& run, int64_t proved_alive) {
    // One key is enough to show that something is left, hence the limit of 1 without values.
    etcd::RangeRequest r = Prefix(RegistrationsOf(run), true);
    r.limit = 1;
    auto keep = shared_from_this();
    client.Range(r, [keep, run, proved_alive](const etcd::Status& s, etcd::RangeResult& res) {
      if (!s.ok() || !res.kvs.empty()) return void(keep->busy.erase(run));
      etcd::TxnRequest t;
      // Both keys go or neither does. If another run holds the takeover key by now, or the entry
      // was rewritten, nothing is deleted and the `handed` mark stays.
      t.compares.push_back({keep->TakeoverKey(run), Compare::Target::Value, 0, keep->options.run});
      t.compares.push_back({keep->options.entry_prefix + run, Compare::Target::ModRevision, proved_alive, {}});
      t.success.push_back(Op::Delete(keep->options.entry_prefix + run));
      t.success.push_back(Op::Delete(keep->TakeoverKey(run)));
      keep->client.Txn(std::move(t), [keep, run](const etcd::Status& s, etcd::TxnResult& r) {
        if (s.ok() && r.succeeded) keep->handed.erase(run);
        keep->busy.erase(run);
      });
    });
  }
};

EtcdOnDisconnect::EtcdOnDisconnect(etcd::Client& client, EtcdOnDisconnectOptions options, SharedTree::Executor run_on,
                                   std::function<void(std::vector<Entry>)> taken_over)
    : core_(std::make_shared<Core>(client, std::move(options), std::move(run_on), std::move(taken_over))) {}

EtcdOnDisconnect::~EtcdOnDisconnect() { Stop(); }

// To be called once: Poll arms its own next round, so a second call would start a second chain
// beside the first.
void EtcdOnDisconnect::Start() { core_->Poll(); }

// Neither cancels requests in flight nor waits for them. The poll chain ends at its next Stopped
// check, and answers that come late are discarded in Post. Calling it again is harmless.
void EtcdOnDisconnect::Stop() {
  std::lock_guard lock(core_->mu);
  core_->stopped = true;
}

// The key, owner and `since` are not part of the text; HandOver fills them in from the etcd key,
// the run and its entry's revision. The value is embedded as JSON, not as a quoted string, and
// text that does not parse becomes {}, because Decode accepts only an object there.
std::string EtcdOnDisconnect::Encode(const Entry& e) {
  json::error_code ec;
  json::value value = json::parse(e.value, ec);
  if (ec) value = json::object{};
  return json::serialize(json::object{{"uid", e.uid}, {"path", e.path}, {"remove", e.remove}, {"value", value}});
}

bool EtcdOnDisconnect::Decode(const std::string& text, Entry* e) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  if (!o) return false;
  const json::value* uid = o->if_contains("uid");
  const json::value* path = o->if_contains("path");
  const json::value* remove = o->if_contains("remove");
  const json::value* value = o->if_contains("value");
  if (!uid || !uid->is_string() || !path || !path->is_string() || !remove || !remove->is_bool() || !value ||
      !value->is_object())
    return false;
  // Nothing is written to `e` until all four fields have passed, so a false answer leaves it as it
  // was.
  e->uid = uid->as_string();
  e->path = path->as_string();
  e->remove = remove->as_bool();
  e->value = json::serialize(*value);
  return true;
}

void EtcdOnDisconnect::Store(int64_t number, Entry& entry, const std::string& id_key, const std::string& id_value,
                             std::function<void(SharedTree::Stored)> done) {
  char digits[24];
  // Leading zeros make etcd's byte order the numeric order: 9 becomes 0000000000000009 and sorts
  // before 0000000000000010, while a bare "9" would sort after "10".
  std::snprintf(digits, sizeof digits, "%016lld", static_cast<long long>(number));
  // Set in the caller's entry before the Txn is sent, so the key for a later Drop or Cancel is
  // known whatever the outcome.
  entry.owner = core_->options.run;
  entry.key = core_->RegistrationsOf(entry.owner) + digits;
  etcd::TxnRequest t;
  if (!id_key.empty()) {
    // The id is taken once across frontends, as a write's is.
    t.compares.push_back({id_key, etcd::Compare::Target::Version, 0, ""});
    t.success.push_back(Op::Put(id_key, id_value, core_->options.leftover_lease));
  }
  t.success.push_back(Op::Put(entry.key, Encode(entry)));
  core_->client.Txn(std::move(t), [keep = core_, done = std::move(done)](const etcd::Status& s, etcd::TxnResult& r) {
    using Stored = SharedTree::Stored;
    if (!s.ok() && s.error != etcd::Error::Canceled) spdlog::warn("etcd: an on-disconnect write was not stored: {}", s.message);
    // No stands for a Txn that failed, IdTaken for one that was answered but found the id present.
    // Without an `id_key` there is no compare, so IdTaken cannot come up.
    const Stored outcome = !s.ok() ? Stored::No : r.succeeded ? Stored::Yes : Stored::IdTaken;
    keep->Post([done, outcome] { done(outcome); });
  });
}

void EtcdOnDisconnect::Drop(std::vector<std::string> keys, std::function<void(bool)> done) {
  if (keys.empty()) return core_->Post([done = std::move(done)] { done(true); });
  struct Count {
    size_t left;
    bool ok = true;
  };
  // The number of Txns, rounded up: 250 keys give (250 + 99) / 100 = 3, of 100, 100 and 50
  // deletes. It is set in full before the first is sent, so an early answer cannot bring it to
  // zero too soon. The counter is not atomic and relies on the callbacks sharing one thread.
  auto count = std::make_shared<Count>(Count{(keys.size() + kPerTxn - 1) / kPerTxn});
  for (size_t i = 0; i < keys.size(); i += kPerTxn) {
    etcd::TxnRequest t;
    for (size_t j = i; j < keys.size() && j < i + kPerTxn; ++j) t.success.push_back(Op::Delete(keys[j]));
    core_->client.Txn(std::move(t), [keep = core_, count, done](const etcd::Status& s, etcd::TxnResult&) {
      if (!s.ok()) {
        count->ok = false;
        if (s.error != etcd::Error::Canceled) spdlog::warn("etcd: on-disconnect writes were not dropped: {}", s.message);
      }
      // Runs once, after the last answer. False means that at least one batch failed, while the
      // keys of others may be gone; deleting an absent key is no error in etcd, so the whole list
      // can be dropped again.
      if (--count->left == 0 && done) keep->Post([done, ok = count->ok] { done(ok); });
    });
  }
}

void EtcdOnDisconnect::Cancel(std::vector<std::string> keys, const std::string& id_key, const std::string& id_value,
                              std::function<void(SharedTree::Stored)> done) {
  using Stored = SharedTree::Stored;
  if (id_key.empty())
    return Drop(std::move(keys), [done = std::move(done)](bool dropped) { done(dropped ? Stored::Yes : Stored::No); });
  // The id's Txn takes the last keys (one for the id itself); any before
  // them are dropped first, and the id is stored only once they are gone.
  const size_t last = keys.size() < kPerTxn ? 0 : keys.size() - (kPerTxn - 1);
  std::vector<std::string> first(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(last));
  keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(last));
  auto with_id = [keep = core_, keys = std::move(keys), id_key, id_value, done = std::move(done)](bool dropped) {
    // The id has to stay unwritten here, or a retry of the request would be answered IdTaken while
    // some of its keys still exist.
    if (!dropped) return done(Stored::No);  // already on run_on
    etcd::TxnRequest t;
    t.compares.push_back({id_key, Compare::Target::Version, 0, ""});
    t.success.push_back(Op::Put(id_key, id_value, keep->options.leftover_lease));
    for (const std::string& k : keys) t.success.push_back(Op::Delete(k));
    keep->client.Txn(std::move(t), [keep, done](const etcd::Status& s, etcd::TxnResult& r) {
      if (!s.ok() && s.error != etcd::Error::Canceled) spdlog::warn("etcd: a cancellation was not stored: {}", s.message);
      const Stored outcome = !s.ok() ? Stored::No : r.succeeded ? Stored::Yes : Stored::IdTaken;
      keep->Post([done, outcome] { done(outcome); });
    });
  };
  Drop(std::move(first), std::move(with_id));
}

void EtcdOnDisconnect::Authenticated(const std::string& uid) {
  etcd::TxnRequest t;
  // Even when the value stays the same, each Put raises the key's mod_revision, which is what
  // CancelledSince compares.
  t.success.push_back(Op::Put(core_->SignedInKey(uid), core_->options.run, core_->options.leftover_lease));
  core_->client.Txn(std::move(t), [](const etcd::Status& s, etcd::TxnResult&) {
    if (!s.ok() && s.error != etcd::Error::Canceled) spdlog::warn("etcd: a sign-in was not marked: {}", s.message);
  });
}

// Answers nullopt when the read failed, so that "unknown" is not taken for "no". With `since` 40,
// a key at revision 45 written by another run gives true; one at 38, one written by the owner, or
// no key at all gives false.
void EtcdOnDisconnect::CancelledSince(const Entry& entry, std::function<void(std::optional<bool>)> done) {
  etcd::RangeRequest r;
  r.key = core_->SignedInKey(entry.uid);
  core_->client.Range(r, [keep = core_, owner = entry.owner, since = entry.since, done = std::move(done)](
                             const etcd::Status& s, etcd::RangeResult& res) {
    std::optional<bool> cancelled;
    if (s.ok()) {
      // A sign-in through the run that registered it is that run's own
      // business (it cancels its pending writes itself).
      cancelled = !res.kvs.empty() && res.kvs[0].mod_revision > since && res.kvs[0].value != owner;
    }
    keep->Post([done, cancelled] { done(cancelled); });
  });
}

}  // namespace salvo::server
