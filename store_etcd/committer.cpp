#include "store_etcd/committer.h"

#include <algorithm>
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
  Clock::time_point submitted = Clock::now();
  bool sent = false;  // its queue time is counted
};

// How the last completed write of a key ended, for the chained one after it.
struct Outcome {
  WriteResult result;
  int64_t base = 0;  // the key's mod_revision after it: its revision, 0 once deleted
};

struct Batch {
  uint64_t id = 0;
  size_t slot = 0;  // the marker chain it goes through
  std::vector<Pending> writes;
  std::vector<std::string> compare_keys;  // distinct, in the order of the failure reads
  Clock::time_point unknown_since{};
  Clock::time_point sent_at{};
};

// One chain of batches, one Txn in flight at a time, with its own marker.
struct Slot {
  std::string marker_key;
  int64_t marker_rev = -1;  // its mod_revision after our last batch; -1: not read yet (client's thread)
  bool busy = false;        // a batch is in flight; set on the client's thread, under mu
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
  std::vector<Slot> slots;
  size_t busy_slots = 0;        // under mu
  bool pump_scheduled = false;  // under mu
  bool closing = false;         // under mu
  Stats stats;                // under mu
  Timings timings;
  // Per key: writes submitted and not completed; and, while some are left,
  // how the last completed one ended.
  std::map<std::string, int> pending_keys;  // under mu
  std::map<std::string, Outcome> outcomes;  // under mu

  // The client's thread only.
  uint64_t next_id = 1;
  bool reading_markers = false;
  // Record and once keys of the batches in flight: a write of one of them
  // waits for its batch, so no Txn overtakes one it builds on.
  std::set<std::string> flying;

  Core(Client& c, CommitterOptions o) : client(c), options(std::move(o)) {
    size_t n = std::max<size_t>(1, options.in_flight);
    for (size_t i = 0; i < n; ++i)
      slots.push_back({i == 0 ? options.marker_key : options.marker_key + "/" + std::to_string(i)});
  }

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
      {
        std::lock_guard lock(keep->mu);
        keep->pump_scheduled = false;
      }
      if (run) return keep->Pump();
      keep->FailQueued({Error::Canceled, "the etcd client is closing"});
    });
  }

  void FailQueued(const Status& s) {
    std::deque<Pending> gone;
    {
      std::lock_guard lock(mu);
      gone.swap(queue);
    }
    WriteResult r;
    r.status = s;
    for (auto& p : gone) Finish(p, r);
  }

  void SetBusy(Slot& slot, bool busy) {
    std::lock_guard lock(mu);
    if (slot.busy != busy) {
      if (busy)
        ++busy_slots;
      else
        --busy_slots;
    }
    slot.busy = busy;
  }

  // A batch is done with (committed, failed or split): its keys and its slot
  // are free for the next.
  void Land(const Batch& b) {
    for (const auto& p : b.writes) {
      if (!p.write.key.empty()) flying.erase(p.write.key);
      if (!p.write.once_key.empty()) flying.erase(p.write.once_key);
    }
    SetBusy(slots[b.slot], false);
  }

  // Sends batches from the queue through the free slots (the client's thread).
  void Pump() {
    if (reading_markers) return;
    for (size_t s = 0; s < slots.size(); ++s) {
      {
        std::lock_guard lock(mu);
        if (queue.empty()) return;
      }
      if (slots[s].marker_rev < 0 && !slots[s].busy) {
        reading_markers = true;
        return ReadMarkers(0);
      }
    }
    for (size_t s = 0; s < slots.size(); ++s) {
      {
        std::lock_guard lock(mu);
        if (slots[s].busy) continue;
      }
      if (!FillSlot(s)) return;
    }
  }

  // Forms the next batch and sends it through slot `s`; false when the
  // queue holds nothing that can go now.
  bool FillSlot(size_t s) {
    Batch batch;
    // Chained writes whose predecessor failed, or that have nothing to do.
    std::vector<std::pair<Pending, WriteResult>> settled;
    {
      std::lock_guard lock(mu);
      std::set<std::string> written;
      std::set<std::pair<std::string, int64_t>> compares;
      std::set<std::string> keys;
      // Keys whose next write waits (in this batch or one in flight): every
      // later write of them waits too, so the writes of a key keep their order.
      std::set<std::string> blocked;
      std::deque<Pending> waiting;
      size_t bytes = 0;
      auto taken = [&](const std::string& k) {
        return !k.empty() && (written.count(k) || flying.count(k) || blocked.count(k));
      };
      while (!queue.empty()) {
        RecordWrite& w = queue.front().write;
        if (taken(w.key) || taken(w.once_key)) {
          if (!w.key.empty()) blocked.insert(w.key);
          if (!w.once_key.empty()) blocked.insert(w.once_key);
          waiting.push_back(std::move(queue.front()));
          queue.pop_front();
          continue;
        }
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
      for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) queue.push_front(std::move(*it));
      batch.compare_keys.assign(keys.begin(), keys.end());
    }
    for (auto& [p, r] : settled) Finish(p, r);
    if (batch.writes.empty()) return !settled.empty() && FillSlot(s);
    batch.id = next_id++;
    batch.slot = s;
    for (const auto& p : batch.writes) {
      if (!p.write.key.empty()) flying.insert(p.write.key);
      if (!p.write.once_key.empty()) flying.insert(p.write.once_key);
    }
    SetBusy(slots[s], true);
    Send(std::make_shared<Batch>(std::move(batch)));
    return true;
  }

  // Reads the markers of the idle slots not read yet, one after another,
  // before anything is sent through them.
  void ReadMarkers(size_t from) {
    size_t s = from;
    while (s < slots.size() && (slots[s].marker_rev >= 0 || slots[s].busy)) ++s;
    if (s == slots.size()) {
      reading_markers = false;
      return Pump();
    }
    RangeRequest r;
    r.key = slots[s].marker_key;
    auto keep = shared_from_this();
    client.Range(r, [keep, s](const Status& st, RangeResult& result) {
      if (!st.ok()) {
        // Nothing sent yet: the queued writes fail, later ones try again.
        keep->reading_markers = false;
        keep->FailQueued(st);
        return;
      }
      keep->slots[s].marker_rev = result.kvs.empty() ? 0 : result.kvs[0].mod_revision;
      keep->ReadMarkers(s + 1);
    });
  }

  TxnRequest Build(const Batch& b) const {
    const Slot& slot = slots[b.slot];
    TxnRequest t;
    t.timeout = options.txn_timeout;
    t.compares.push_back({slot.marker_key, Compare::Target::ModRevision, slot.marker_rev, {}});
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
    t.success.push_back(Op::Put(slot.marker_key, std::to_string(b.id), options.lease));
    t.failure.push_back(Op::Get(slot.marker_key));
    for (const auto& k : b.compare_keys) t.failure.push_back(Op::Get(k, true));
    return t;
  }

  void Send(std::shared_ptr<Batch> b) {
    {
      std::lock_guard lock(mu);
      stats.txns++;
    }
    b->sent_at = Clock::now();
    for (auto& p : b->writes)
      if (!p.sent) {
        p.sent = true;
        timings.queued.Add(b->sent_at - p.submitted);
      }
    auto keep = shared_from_this();
    client.Txn(Build(*b), [keep, b](const Status& s, TxnResult& r) {
      keep->timings.txn.Since(b->sent_at);
      keep->OnTxn(b, s, r);
    });
  }

  void Committed(std::shared_ptr<Batch> b, int64_t revision) {
    slots[b->slot].marker_rev = revision;
    {
      std::lock_guard lock(mu);
      stats.committed += b->writes.size();
    }
    Land(*b);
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
      Land(*b);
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
    Slot& slot = slots[b->slot];
    const RangeResult& marker = r.ranges.at(0);
    int64_t marker_now = marker.kvs.empty() ? 0 : marker.kvs[0].mod_revision;
    if (marker_now != slot.marker_rev) {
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
      slot.marker_rev = marker_now;
      return Send(b);
    }
    Land(*b);  // before the writes that go again are moved out of it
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
    rr.key = slots[b->slot].marker_key;
    auto keep = shared_from_this();
    client.Range(rr, [keep, b](const Status& s, RangeResult& result) {
      Slot& slot = keep->slots[b->slot];
      if (s.error == Error::Canceled) {
        keep->Land(*b);
        WriteResult out;
        out.status = s;
        return keep->Complete(b->writes, out);
      }
      if (s.ok()) {
        int64_t now = result.kvs.empty() ? 0 : result.kvs[0].mod_revision;
        std::string id = result.kvs.empty() ? "" : result.kvs[0].value;
        if (now != slot.marker_rev && id == std::to_string(b->id)) {
          {
            std::lock_guard lock(keep->mu);
            keep->stats.late_applied++;
          }
          keep->Committed(b, now);
          return keep->Pump();
        }
        if (now == slot.marker_rev) {
          // Not applied (yet): send it again. The marker compare keeps the
          // two sends apart should the first still arrive.
          return keep->Send(b);
        }
        // Another batch of ours was applied: resend against the marker now.
        slot.marker_rev = now;
        return keep->Send(b);
      }
      if (Clock::now() - b->unknown_since > keep->options.unknown_for) {
        slot.marker_rev = -1;  // read it again before the next batch
        keep->Land(*b);
        WriteResult out;
        out.status = {Error::Unknown, "the outcome of the write is unknown: " + s.message};
        keep->Complete(b->writes, out);
        return keep->Pump();
      }
      keep->client.RunAfter(keep->options.retry_every, [keep, b](bool run) {
        if (run) return keep->ReadBack(b);
        keep->Land(*b);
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
      // A busy committer pumps again as each batch lands.
      if (!core_->pump_scheduled && core_->busy_slots < core_->slots.size()) kick = core_->pump_scheduled = true;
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

const Committer::Timings& Committer::timings() const { return core_->timings; }

Committer::Stats Committer::stats() const {
  std::lock_guard lock(core_->mu);
  return core_->stats;
}

}  // namespace salvo::etcd
