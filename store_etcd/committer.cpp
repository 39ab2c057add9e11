#include "store_etcd/committer.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace salvo::etcd {

namespace {
using Clock = std::chrono::steady_clock;

struct Pending {
  RecordWrite write;
  std::function<void(const WriteResult&)> done;
  bool chained = false;  // builds on the previous pending write of its key
};

// How the last completed write of a key ended, for the chained one after it.
struct Outcome {
  WriteResult result;
  int64_t base = 0;  // the key's mod_revision after it: its revision, 0 once deleted
};

struct Batch {
  uint64_t id = 0;
  std::vector<Pending> writes;
  std::vector<std::string> compare_keys;  // distinct, in the order of the failure reads
  Clock::time_point unknown_since{};
};

// The keys and revisions a write depends on: its own record and its guards.
template <class F>
void ForEachGuard(const RecordWrite& w, F f) {
  if (!w.key.empty()) f(w.key, w.mod_revision);
  for (const auto& g : w.guards) f(g.key, g.mod_revision);
  if (!w.once_key.empty()) f(w.once_key, 0);
}
}  // namespace

struct Committer::Core : std::enable_shared_from_this<Committer::Core> {
  Client& client;
  CommitterOptions options;

  std::mutex mu;
  std::deque<Pending> queue;  // under mu
  bool busy = false;          // a batch is being formed or is in flight; under mu
  bool closing = false;       // under mu
  Stats stats;                // under mu
  // Per key: writes submitted and not completed; and, while some are left,
  // how the last completed one ended.
  std::map<std::string, int> pending_keys;  // under mu
  std::map<std::string, Outcome> outcomes;  // under mu

  // The client's thread only.
  int64_t marker_rev = -1;  // the marker's mod_revision after our last batch; -1: not read yet
  uint64_t next_id = 1;

  Core(Client& c, CommitterOptions o) : client(c), options(std::move(o)) {}

  // Every write ends here, once.
  void Finish(Pending& p, const WriteResult& r) {
    {
      std::lock_guard lock(mu);
      auto it = pending_keys.find(p.write.key);
      if (it != pending_keys.end() && --it->second == 0) {
        pending_keys.erase(it);
        outcomes.erase(p.write.key);
      } else if (it != pending_keys.end()) {
        outcomes[p.write.key] = {r, r.status.ok() && p.write.value ? r.revision : 0};
      }
    }
    if (p.done) p.done(r);
  }
  void Complete(std::vector<Pending>& writes, const WriteResult& r) {
    for (auto& p : writes) Finish(p, r);
  }

  void Kick() {
    auto keep = shared_from_this();
    client.RunAfter(std::chrono::milliseconds(0), [keep](bool run) {
      if (run) return keep->Pump();
      keep->FailQueued({Error::Canceled, "the etcd client is closing"});
    });
  }

  void FailQueued(const Status& s) {
    std::deque<Pending> gone;
    {
      std::lock_guard lock(mu);
      gone.swap(queue);
      busy = false;
    }
    WriteResult r;
    r.status = s;
    for (auto& p : gone) Finish(p, r);
  }

  // Takes the next batch from the queue and sends it (the client's thread).
  void Pump() {
    if (marker_rev < 0) return ReadMarker();
    Batch batch;
    // Chained writes whose predecessor failed, or that have nothing to do.
    std::vector<std::pair<Pending, WriteResult>> settled;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) {
        busy = false;
        return;
      }
      std::set<std::string> written;
      std::set<std::pair<std::string, int64_t>> compares;
      std::set<std::string> keys;
      size_t bytes = 0;
      while (!queue.empty()) {
        RecordWrite& w = queue.front().write;
        if ((!w.key.empty() && written.count(w.key)) || (!w.once_key.empty() && written.count(w.once_key))) break;
        if (queue.front().chained) {
          // Its predecessor has completed: every earlier write has, but for
          // those in this batch, and a write of the same key is not.
          auto o = outcomes.find(w.key);
          if (o != outcomes.end()) {
            const Outcome& before = o->second;
            if (!before.result.status.ok() || (!w.value && before.base == 0)) {
              // Failed with it; or removing what it removed: done at its revision.
              settled.push_back({std::move(queue.front()), before.result});
              queue.pop_front();
              continue;
            }
            w.mod_revision = before.base;
          }
          queue.front().chained = false;
        }
        // What this write adds to the batch, without copying the batch.
        std::vector<std::pair<std::string, int64_t>> new_compares;
        std::vector<std::string> new_keys;
        ForEachGuard(w, [&](const std::string& k, int64_t rev) {
          if (!compares.count({k, rev})) new_compares.push_back({k, rev});
          if (!keys.count(k)) new_keys.push_back(k);
        });
        size_t more_bytes = bytes + w.key.size() + (w.value ? w.value->size() : 0) + w.once_key.size() * 2 +
                            w.once_value.size();
        for (const auto& g : w.guards) more_bytes += g.key.size();
        bool fits = compares.size() + new_compares.size() + 1 <= options.max_ops &&
                    written.size() + 3 <= options.max_ops &&
                    keys.size() + new_keys.size() + 1 <= options.max_ops &&
                    more_bytes <= options.max_bytes;
        if (!fits && !batch.writes.empty()) break;
        // A write too large for any batch still goes alone; etcd judges it.
        compares.insert(new_compares.begin(), new_compares.end());
        keys.insert(new_keys.begin(), new_keys.end());
        bytes = more_bytes;
        if (!w.key.empty()) written.insert(w.key);
        if (!w.once_key.empty()) written.insert(w.once_key);
        batch.writes.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      batch.compare_keys.assign(keys.begin(), keys.end());
    }
    for (auto& [p, r] : settled) Finish(p, r);
    if (batch.writes.empty()) return Pump();
    batch.id = next_id++;
    Send(std::make_shared<Batch>(std::move(batch)));
  }

  void ReadMarker() {
    RangeRequest r;
    r.key = options.marker_key;
    auto keep = shared_from_this();
    client.Range(r, [keep](const Status& s, RangeResult& result) {
      if (!s.ok()) {
        if (s.error == Error::Canceled) return keep->FailQueued(s);
        // Nothing sent yet: the queued writes fail, later ones try again.
        keep->FailQueued(s);
        return;
      }
      keep->marker_rev = result.kvs.empty() ? 0 : result.kvs[0].mod_revision;
      keep->Pump();
    });
  }

  TxnRequest Build(const Batch& b) const {
    TxnRequest t;
    t.compares.push_back({options.marker_key, Compare::Target::ModRevision, marker_rev, {}});
    std::set<std::pair<std::string, int64_t>> seen;
    for (const auto& p : b.writes)
      ForEachGuard(p.write, [&](const std::string& k, int64_t rev) {
        if (seen.insert({k, rev}).second)
          t.compares.push_back({k, Compare::Target::ModRevision, rev, {}});
      });
    for (const auto& p : b.writes) {
      if (!p.write.key.empty())
        t.success.push_back(p.write.value ? Op::Put(p.write.key, *p.write.value) : Op::Delete(p.write.key));
      if (!p.write.once_key.empty())
        t.success.push_back(Op::Put(p.write.once_key, p.write.once_value, options.lease));
    }
    t.success.push_back(Op::Put(options.marker_key, std::to_string(b.id), options.lease));
    t.failure.push_back(Op::Get(options.marker_key));
    for (const auto& k : b.compare_keys) t.failure.push_back(Op::Get(k, true));
    return t;
  }

  void Send(std::shared_ptr<Batch> b) {
    {
      std::lock_guard lock(mu);
      stats.txns++;
    }
    auto keep = shared_from_this();
    client.Txn(Build(*b), [keep, b](const Status& s, TxnResult& r) { keep->OnTxn(b, s, r); });
  }

  void Committed(std::shared_ptr<Batch> b, int64_t revision) {
    marker_rev = revision;
    {
      std::lock_guard lock(mu);
      stats.committed += b->writes.size();
    }
    WriteResult r;
    r.revision = revision;
    Complete(b->writes, r);
  }

  void OnTxn(std::shared_ptr<Batch> b, const Status& s, TxnResult& r) {
    if (s.error == Error::Unknown) {
      {
        std::lock_guard lock(mu);
        stats.unknown++;
      }
      if (b->unknown_since == Clock::time_point{}) b->unknown_since = Clock::now();
      return ReadBack(b);
    }
    if (!s.ok()) {
      // Refused, no space, no endpoint answered: not applied.
      WriteResult out;
      out.status = s;
      Complete(b->writes, out);
      return Pump();
    }
    if (r.succeeded) {
      Committed(b, r.revision);
      return Pump();
    }
    // A guard failed. First: did an earlier send of ours land after all?
    const RangeResult& marker = r.ranges.at(0);
    int64_t marker_now = marker.kvs.empty() ? 0 : marker.kvs[0].mod_revision;
    if (marker_now != marker_rev) {
      std::string id = marker.kvs.empty() ? "" : marker.kvs[0].value;
      if (id == std::to_string(b->id)) {
        {
          std::lock_guard lock(mu);
          stats.late_applied++;
        }
        Committed(b, marker_now);
        return Pump();
      }
      // A batch we gave up on was applied; its writers were told so. Send
      // this one again against the marker as it is now.
      marker_rev = marker_now;
      return Send(b);
    }
    std::map<std::string, int64_t> now;
    for (size_t i = 0; i < b->compare_keys.size() && i + 1 < r.ranges.size(); ++i) {
      const RangeResult& range = r.ranges[i + 1];
      now[b->compare_keys[i]] = range.kvs.empty() ? 0 : range.kvs[0].mod_revision;
    }
    std::vector<Pending> again;
    size_t conflicts = 0;
    for (auto& p : b->writes) {
      WriteResult out;
      ForEachGuard(p.write, [&](const std::string& k, int64_t rev) {
        int64_t current = now.count(k) ? now[k] : 0;
        if (current != rev) out.current.push_back({k, current});
      });
      if (out.current.empty()) {
        again.push_back(std::move(p));
        continue;
      }
      out.conflict = true;
      out.revision = r.revision;
      out.status = {Error::Refused, "the record changed since the write was computed"};
      ++conflicts;
      Finish(p, out);
    }
    {
      std::lock_guard lock(mu);
      stats.splits++;
      stats.conflicts += conflicts;
      for (auto it = again.rbegin(); it != again.rend(); ++it) queue.push_front(std::move(*it));
    }
    Pump();
  }

  // After an unknown outcome: the marker says whether batch `b` was applied.
  void ReadBack(std::shared_ptr<Batch> b) {
    RangeRequest rr;
    rr.key = options.marker_key;
    auto keep = shared_from_this();
    client.Range(rr, [keep, b](const Status& s, RangeResult& result) {
      if (s.error == Error::Canceled) {
        WriteResult out;
        out.status = s;
        return keep->Complete(b->writes, out);
      }
      if (s.ok()) {
        int64_t now = result.kvs.empty() ? 0 : result.kvs[0].mod_revision;
        std::string id = result.kvs.empty() ? "" : result.kvs[0].value;
        if (now != keep->marker_rev && id == std::to_string(b->id)) {
          {
            std::lock_guard lock(keep->mu);
            keep->stats.late_applied++;
          }
          keep->Committed(b, now);
          return keep->Pump();
        }
        if (now == keep->marker_rev) {
          // Not applied (yet): send it again. The marker compare keeps the
          // two sends apart should the first still arrive.
          return keep->Send(b);
        }
        // Another batch of ours was applied: resend against the marker now.
        keep->marker_rev = now;
        return keep->Send(b);
      }
      if (Clock::now() - b->unknown_since > keep->options.unknown_for) {
        WriteResult out;
        out.status = {Error::Unknown, "the outcome of the write is unknown: " + s.message};
        keep->Complete(b->writes, out);
        keep->marker_rev = -1;  // read it again before the next batch
        return keep->Pump();
      }
      keep->client.RunAfter(keep->options.retry_every, [keep, b](bool run) {
        if (run) return keep->ReadBack(b);
        WriteResult out;
        out.status = {Error::Canceled, "the etcd client is closing"};
        keep->Complete(b->writes, out);
      });
    });
  }
};

Committer::Committer(Client& client, CommitterOptions options)
    : core_(std::make_shared<Core>(client, std::move(options))) {}

Committer::~Committer() {
  std::deque<Pending> gone;
  {
    std::lock_guard lock(core_->mu);
    core_->closing = true;
    gone.swap(core_->queue);
  }
  WriteResult r;
  r.status = {Error::Canceled, "the committer is closing"};
  for (auto& p : gone) core_->Finish(p, r);
}

void Committer::Submit(RecordWrite write, std::function<void(const WriteResult&)> done) {
  bool kick = false;
  bool closed = false;
  bool nothing = false;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->pending_keys.find(write.key);
    bool chained = write.after_queued && it != core_->pending_keys.end();
    closed = core_->closing;
    // Removing what is absent: nothing to write, nothing to wait for.
    nothing = !write.value && write.mod_revision == 0 && !chained;
    if (nothing && !write.once_key.empty()) {
      // Still creates its own key; the record is left out.
      write.key.clear();
      nothing = false;
    }
    if (!closed && !nothing) {
      core_->pending_keys[write.key]++;
      core_->queue.push_back({std::move(write), std::move(done), chained});
      if (!core_->busy) kick = core_->busy = true;
    }
  }
  if (closed || nothing) {
    WriteResult r;
    if (closed) r.status = {Error::Canceled, "the committer is closing"};
    if (done) done(r);
    return;
  }
  if (kick) core_->Kick();
}

Committer::Stats Committer::stats() const {
  std::lock_guard lock(core_->mu);
  return core_->stats;
}

}  // namespace salvo::etcd
