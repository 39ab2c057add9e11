#include "server/etcd_tree.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "server/etcd_on_disconnect.h"
#include "server/protocol.h"
#include "store_etcd/client.h"
#include "store_etcd/committer.h"
#include "store_etcd/frontend_lease.h"
#include "store_etcd/records.h"
#include "store_etcd/replica.h"

namespace salvo::server {

// The replica's reports, handed on to the tree service's observer (on run_on).
class EtcdTree::Feed : public etcd::ReplicaObserver {
 public:
  explicit Feed(SharedTree::Observer& to) : to_(to) {}
  void OnLoaded(int64_t revision, size_t records) override {
    spdlog::info("etcd: the tree is in, {} records at revision {}", records, revision);
    to_.OnSnapshot();
  }
  void OnChange(const etcd::RecordChange& c) override { to_.OnRecord(c.top, c.record, *c.value); }
  void OnReloaded(int64_t compacted, int64_t revision, const std::vector<etcd::RecordChange>& diffs) override {
    spdlog::warn("etcd: history up to {} was compacted past this frontend's feed; reloaded at {}, {} records differ",
                 compacted, revision, diffs.size());
    to_.OnSnapshot();
  }
  void OnProblem(const std::string& what) override { spdlog::warn("etcd: {}", what); }

 private:
  SharedTree::Observer& to_;
};

// Runs jobs one at a time, in the order given, on a thread of its own: the
// records' JSON is made there rather than on the tree's strand, and the
// writes reach the committer in the order the strand computed them.
class EtcdTree::Encoder {
 public:
  Encoder() : thread_([this] { Run(); }) {}
  ~Encoder() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;  // what is left is dropped: the tree is stopping
      std::deque<std::function<void()>> now;
      now.swap(jobs_);
      lock.unlock();
      for (auto& job : now) job();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // under mu_
  bool stop_ = false;                       // under mu_
  std::thread thread_;
};

EtcdTree::EtcdTree(EtcdTreeOptions options) : options_(std::move(options)) {}

EtcdTree::~EtcdTree() { Stop(); }

std::string EtcdTree::OptionsError(const EtcdTreeOptions& o) {
  if (o.endpoints.empty()) return "no etcd endpoint";
  if (std::string e = etcd::PrefixError(o.prefix); !e.empty()) return "--store-prefix: " + e;
  if (o.frontend_id.empty() || o.frontend_id.find('/') != std::string::npos)
    return "the frontend id must be non-empty and hold no \"/\"";
  return "";
}

bool EtcdTree::Start(tree::TreeStore& store, Executor run_on, Observer& observer, std::string* error) {
  if (std::string e = OptionsError(options_); !e.empty()) {
    *error = e;
    return false;
  }
  run_on_ = std::move(run_on);
  etcd::ClientOptions co;
  co.endpoints = options_.endpoints;
  client_ = std::make_unique<etcd::Client>(co);
  feed_ = std::make_unique<Feed>(observer);
  etcd::ReplicaOptions ro;
  ro.prefix = options_.prefix;
  replica_ = std::make_unique<etcd::Replica>(*client_, store, run_on_, *feed_, ro);
  const std::string base = options_.prefix.substr(0, options_.prefix.size() - 1);
  etcd::FrontendLeaseOptions lo;
  lo.live_prefix = base + "-live/";
  lo.entry_prefix = base + "-frontends/";
  lo.frontend_id = options_.frontend_id;
  lo.ttl = options_.lease_ttl;
  lo.leftover_ttl = options_.leftover_ttl;
  lease_ = std::make_unique<etcd::FrontendLease>(*client_, lo, [lost = options_.on_lease_lost](const std::string& why) {
    spdlog::critical("etcd: {}; this frontend stops (the others take its work over)", why);
    if (lost) lost();
  });
  if (!lease_->Start(error)) return false;
  spdlog::info("etcd: frontend run {} (lease {} s, leftovers {} s)", lease_->incarnation(), options_.lease_ttl.count(),
               options_.leftover_ttl.count());
  etcd::CommitterOptions cm;
  cm.marker_key = base + "-commit/" + options_.frontend_id;
  cm.max_ops = options_.max_txn_ops;
  cm.lease = lease_->leftover_lease();
  committer_ = std::make_unique<etcd::Committer>(*client_, cm);
  encoder_ = std::make_unique<Encoder>();
  EtcdOnDisconnectOptions od;
  od.base = base;
  od.run = lease_->incarnation();
  od.live_lease = lease_->live_lease();
  od.leftover_lease = lease_->leftover_lease();
  od.live_prefix = lo.live_prefix;
  od.entry_prefix = lo.entry_prefix;
  od.poll = options_.takeover_poll;
  ondisconnect_ = std::make_unique<EtcdOnDisconnect>(
      *client_, od, run_on_, [&observer](std::vector<OnDisconnectEntry> e) { observer.OnTakenOver(std::move(e)); });
  {
    std::lock_guard lock(*mu_);
    *alive_ = true;
  }
  replica_->Start();
  ondisconnect_->Start();
  return true;
}

void EtcdTree::Stop() {
  {
    std::lock_guard lock(*mu_);
    *alive_ = false;
  }
  encoder_.reset();
  if (committer_) {
    etcd::Committer::Stats st = committer_->stats();
    spdlog::info("etcd: {} Txns sent for {} committed writes; {} conflicts, {} batches split, {} outcomes read back "
                 "({} found applied)",
                 st.txns, st.committed, st.conflicts, st.splits, st.unknown, st.late_applied);
    const etcd::Committer::Timings& c = committer_->timings();
    spdlog::info("etcd: a write's stages: to the committer {}; queued {}; Txn {}; the feed after the answer {}; "
                 "the strand after the feed {}; in all {}",
                 stages_->encode.Describe(), c.queued.Describe(), c.txn.Describe(), stages_->feed.Describe(),
                 stages_->strand.Describe(), stages_->commit.Describe());
  }
  if (replica_) {
    const etcd::Replica::Timings& f = replica_->timings();
    spdlog::info("etcd: the feed's messages: waiting for the strand {}; applied in {}", f.wait.Describe(),
                 f.apply.Describe());
  }
  if (ondisconnect_) ondisconnect_->Stop();
  // A clean stop: the others take this frontend's on-disconnect writes over now.
  if (lease_) lease_->Stop();
  replica_.reset();
  committer_.reset();
  ondisconnect_.reset();
  lease_.reset();
  client_.reset();
  feed_.reset();
}

int64_t EtcdTree::RevisionOf(std::string_view top, std::string_view id) const {
  return replica_ ? replica_->ModRevision(top, id) : 0;
}

std::shared_ptr<const Value> EtcdTree::PendingValue(std::string_view top, std::string_view id) const {
  std::string path(top);
  path += '/';
  path += id;
  auto it = pending_.find(path);
  return it == pending_.end() ? nullptr : it->second.value;
}

std::string EtcdTree::WriteIdKey(const std::string& uid, const std::string& wid) const {
  // A uid holds no "/", so the key names one account's id unambiguously.
  return options_.prefix.substr(0, options_.prefix.size() - 1) + "-wid/" + uid + "/" + wid;
}

void EtcdTree::LookUpWriteId(const std::string& uid, const std::string& wid,
                             std::function<void(std::optional<std::string>)> done) {
  etcd::RangeRequest r;
  r.key = WriteIdKey(uid, wid);
  client_->Range(r, [mu = mu_, alive = alive_, run_on = run_on_, done = std::move(done)](const etcd::Status& s,
                                                                                          etcd::RangeResult& res) {
    std::lock_guard lock(*mu);
    if (!*alive) return;
    std::optional<std::string> answer;
    if (s.ok()) answer = res.kvs.empty() ? std::string() : res.kvs[0].value;
    else spdlog::warn("etcd: a write id could not be read: {}", s.message);
    run_on([done, answer = std::move(answer)] { done(answer); });
  });
}

void EtcdTree::ForgetWriteId(const std::string& uid, const std::string& wid) {
  etcd::TxnRequest t;
  t.success.push_back(etcd::Op::Delete(WriteIdKey(uid, wid)));
  client_->Txn(std::move(t), [](const etcd::Status& s, etcd::TxnResult&) {
    if (!s.ok() && s.error != etcd::Error::Canceled) spdlog::warn("etcd: a write id was not dropped: {}", s.message);
  });
}

void EtcdTree::Commit(Write w, std::function<void(const Outcome&)> done) {
  const auto begun = Timing::Clock::now();
  etcd::RecordWrite rw;
  const bool record = !w.top.empty();
  if (record) {
    rw.key = etcd::RecordKey(options_.prefix, w.top, w.id);
    rw.mod_revision = w.revision;
    if (w.on_pending) {
      // Chained on the pending write in the committer. Should that one be
      // gone from it already, no revision matches: the write conflicts and
      // is computed again, never applied on top of a value that may have
      // failed.
      rw.after_queued = true;
      rw.mod_revision = -1;
    }
    // Counted until its answer is back here. The latest write's value is
    // the next one's base; should that write not commit, the next is
    // computed from the replica again.
    std::string path = w.top + "/" + w.id;
    Pending& p = pending_[path];
    p.writes++;
    p.value = w.value;
    uint64_t seq = ++p.latest;
    done = [this, path, seq, done = std::move(done)](const Outcome& o) {
      auto it = pending_.find(path);
      if (it != pending_.end()) {
        if (o.kind != Outcome::Kind::Committed && seq == it->second.latest) it->second.value = nullptr;
        if (--it->second.writes == 0) pending_.erase(it);
      }
      done(o);
    };
  }
  if (!w.wid.empty()) {
    rw.once_key = WriteIdKey(w.uid, w.wid);
    rw.once_value = std::move(w.answer);
  }
  const std::string self = w.top + "/" + w.id;
  for (const std::string& read : w.reads) {
    auto slash = read.find('/');
    if (read == self || slash == std::string::npos) continue;
    std::string_view top(read.data(), slash), id(read.data() + slash + 1, read.size() - slash - 1);
    rw.guards.push_back({etcd::RecordKey(options_.prefix, top, id), replica_->ModRevision(top, id)});
  }
  auto written = [mu = mu_, alive = alive_, state = state_, replica = replica_.get(), client = client_.get(), record,
                  run_on = run_on_, stages = stages_, begun, done = std::move(done)](const etcd::WriteResult& r) {
    std::lock_guard lock(*mu);
    if (!*alive) return;
    const auto answered = Timing::Clock::now();
    if (r.status.ok() || r.conflict) {
      if (r.status.ok()) state->store(StoreState::Ok);
      Outcome o;
      o.kind = r.status.ok() ? Outcome::Kind::Committed : Outcome::Kind::Conflict;
      // Only an id was written: no record event to wait for.
      if (r.status.ok() && !record) return run_on([done, o] { done(o); });
      if (r.status.ok())
        return replica->WhenApplied(r.revision, [replica, stages, begun, answered, done, o] {
          // The feed message may have come before the Txn's answer.
          const auto received = std::max(replica->received(), answered);
          stages->feed.Add(received - answered);
          stages->strand.Since(received);
          stages->commit.Since(begun);
          done(o);
        });
      // A conflict: computed again once the replica holds what etcd showed.
      // The cluster's revision also moves through keys outside the prefix
      // (write ids, leases, sign-in counts), which never reach the replica,
      // so on a quiet tree that revision may never come: the write is then
      // computed again after a short wait (at worst it conflicts again).
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto again = [once, done, o] {
        if (!once->exchange(true)) done(o);
      };
      replica->WhenApplied(r.revision, again);
      client->RunAfter(std::chrono::milliseconds(250), [mu, alive, run_on, again](bool run) {
        std::lock_guard lock(*mu);
        if (run && *alive) run_on(again);
      });
      return;
    }
    Outcome o;
    if (r.status.error == etcd::Error::NoSpace) {
      state->store(StoreState::Full);
      o.code = code::kStorageFull;
      o.message = "the store refuses writes: it is out of space (" + r.status.message + ")";
    } else {
      if (r.status.error == etcd::Error::Unavailable) state->store(StoreState::Unavailable);
      o.code = code::kUnavailable;
      o.message = std::string("the store did not take the write (") + etcd::ErrorName(r.status.error) + ": " +
                  r.status.message + ")";
      if (r.status.error == etcd::Error::Unknown) o.message += "; it may have been applied";
    }
    run_on([done, o] { done(o); });
  };
  // The value's JSON is made on the encoder's thread, which submits the
  // writes in the order they were computed here.
  encoder_->Post([committer = committer_.get(), value = record ? w.value : nullptr, stages = stages_.get(), begun,
                  rw = std::move(rw), written = std::move(written)]() mutable {
    if (value && !value->is_null()) rw.value = etcd::EncodeRecord(*value);
    stages->encode.Since(begun);
    committer->Submit(std::move(rw), std::move(written));
  });
}

void EtcdTree::StoreOnDisconnect(int64_t number, OnDisconnectEntry& entry, const std::string& wid,
                                 const std::string& answer, std::function<void(Stored)> done) {
  ondisconnect_->Store(number, entry, wid.empty() ? std::string() : WriteIdKey(entry.uid, wid), answer,
                       std::move(done));
}

void EtcdTree::DropOnDisconnect(std::vector<std::string> keys, std::function<void(bool)> done) {
  ondisconnect_->Drop(std::move(keys), std::move(done));
}

void EtcdTree::CancelOnDisconnect(std::vector<std::string> keys, const std::string& uid, const std::string& wid,
                                  const std::string& answer, std::function<void(Stored)> done) {
  ondisconnect_->Cancel(std::move(keys), wid.empty() ? std::string() : WriteIdKey(uid, wid), answer, std::move(done));
}

void EtcdTree::Authenticated(const std::string& uid) { ondisconnect_->Authenticated(uid); }

int64_t EtcdTree::Revision() const { return replica_ ? replica_->revision() : 0; }

void EtcdTree::CancelledSince(const OnDisconnectEntry& entry, std::function<void(std::optional<bool>)> done) {
  ondisconnect_->CancelledSince(entry, std::move(done));
}

const char* EtcdTree::State() const {
  switch (state_->load()) {
    case StoreState::Ok: return "ok";
    case StoreState::Full: return code::kStorageFull;
    case StoreState::Unavailable: return code::kUnavailable;
  }
  return "ok";
}

}  // namespace salvo::server
