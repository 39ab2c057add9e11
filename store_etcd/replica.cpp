#include "store_etcd/replica.h"

#include "store_etcd/records.h"

namespace salvo::etcd {

struct Replica::Core : WatchHandler, std::enable_shared_from_this<Replica::Core> {
  Client& client;
  tree::TreeStore& store;
  Executor run_on;
  ReplicaObserver& observer;
  ReplicaOptions options;

  // Held by every apply while it runs; the destructor takes it to stop them.
  std::mutex apply_mu;
  bool stopped = false;  // under apply_mu

  std::atomic<int64_t> applied{0};
  // "Top/record" -> mod_revision of what the store holds; on the executor only.
  std::unordered_map<std::string, int64_t> mod_revisions;
  std::atomic<int> reload_count{0};
  std::atomic<bool> closing{false};

  std::mutex wait_mu;
  std::multimap<int64_t, std::function<void()>> waiters;  // under wait_mu

  // The client's thread only.
  // The last revision handed to the executor (a snapshot's or an event's):
  // a feed that ends resumes after it, not after `applied`, which lags while
  // applies wait on the executor and would have their events applied twice.
  int64_t handed = 0;
  std::shared_ptr<Watch> watch;
  std::shared_ptr<Core> self;               // alive while a watch may report to us
  std::shared_ptr<Watch> watch_for_cancel;  // under wait_mu

  Core(Client& c, tree::TreeStore& s, Executor e, ReplicaObserver& o, ReplicaOptions opt)
      : client(c), store(s), run_on(std::move(e)), observer(o), options(std::move(opt)) {}

  // Runs `fn` on the executor unless the replica is gone by then.
  void Apply(std::function<void()> fn) {
    if (closing) return;  // the executor may be gone with the replica
    auto keep = shared_from_this();
    run_on([keep, fn = std::move(fn)] {
      std::lock_guard lock(keep->apply_mu);
      if (keep->stopped) return;
      fn();
    });
  }

  // Reads the whole prefix at one revision; `compacted` > 0 for a reload.
  void Load(int64_t compacted) {
    auto kvs = std::make_shared<std::vector<KeyValue>>();
    ReadPage(PrefixStart(), 0, kvs, compacted);
  }
  std::string PrefixStart() const { return options.prefix; }

  void ReadPage(std::string from, int64_t at, std::shared_ptr<std::vector<KeyValue>> kvs,
                int64_t compacted) {
    if (closing) return;
    RangeRequest r;
    r.key = from;
    r.range_end = PrefixEnd(options.prefix);
    r.revision = at;
    r.limit = options.page;
    auto keep = shared_from_this();
    client.Range(r, [keep, kvs, at, compacted](const Status& s, RangeResult& result) {
      if (keep->closing) return;
      if (!s.ok()) {
        if (s.error == Error::Canceled) return;
        // A failed read, or the snapshot's revision compacted mid-way: start over.
        keep->Apply([keep, s] { keep->observer.OnProblem("snapshot read failed: " + s.message); });
        keep->client.RunAfter(keep->options.retry_every, [keep, compacted](bool run) {
          if (run) keep->Load(compacted);
        });
        return;
      }
      int64_t revision = at ? at : result.revision;
      for (auto& kv : result.kvs) kvs->push_back(std::move(kv));
      if (result.more && !kvs->empty()) {
        keep->ReadPage(kvs->back().key + std::string(1, '\0'), revision, kvs, compacted);
        return;
      }
      keep->Loaded(revision, std::move(*kvs), compacted);
    });
  }

  // The snapshot as the tree: top-level node -> record -> value.
  Value SnapshotTree(const std::vector<KeyValue>& kvs, std::vector<std::string>* problems,
                     std::unordered_map<std::string, int64_t>* revisions) const {
    Value::Map root;
    for (const auto& kv : kvs) {
      RecordName name = ParseRecordKey(options.prefix, kv.key);
      if (!name.ok()) {
        problems->push_back("skipped key \"" + kv.key + "\": " + name.error);
        continue;
      }
      DecodedRecord d = DecodeRecord(kv.value);
      if (!d.ok()) {
        problems->push_back("skipped record \"" + kv.key + "\": " + d.error);
        continue;
      }
      if (revisions) (*revisions)[name.top + "/" + name.record] = kv.mod_revision;
      Value& top = root[name.top];
      if (!top.is_map()) top = Value(Value::Map{});
      top.as_map()[name.record] = *d.value;
    }
    return Value(std::move(root));
  }

  void Loaded(int64_t revision, std::vector<KeyValue> kvs, int64_t compacted) {
    auto keep = shared_from_this();
    auto data = std::make_shared<std::vector<KeyValue>>(std::move(kvs));
    Apply([keep, data, revision, compacted] {
      std::vector<std::string> problems;
      std::unordered_map<std::string, int64_t> revisions;
      Value root = keep->SnapshotTree(*data, &problems, &revisions);
      keep->mod_revisions = std::move(revisions);
      for (const auto& p : problems) keep->observer.OnProblem(p);
      if (compacted == 0) {
        keep->store.Reset(root);
        keep->applied = revision;
        keep->observer.OnLoaded(revision, data->size() - problems.size());
      } else {
        std::vector<RecordChange> diffs = keep->Differences(root, revision);
        for (const auto& d : diffs) keep->store.Update(d.top, Value::Map{{d.record, *d.value}});
        keep->applied = revision;
        keep->reload_count++;
        keep->observer.OnReloaded(compacted, revision, diffs);
      }
      keep->Wake();
    });
    // Events after the snapshot; queued on the executor behind it.
    handed = revision;
    StartWatch(revision + 1);
  }

  // What differs between the store now and `root`, record by record.
  std::vector<RecordChange> Differences(const Value& root, int64_t revision) const {
    std::vector<RecordChange> out;
    static const Value::Map kEmpty;
    auto null = std::make_shared<const Value>();
    for (std::string_view top : TopLevelNames()) {
      auto now = store.Get(top);
      const Value::Map& before = now && now->is_map() ? now->as_map() : kEmpty;
      auto it = root.as_map().find(top);
      const Value::Map& after =
          it != root.as_map().end() && it->second.is_map() ? it->second.as_map() : kEmpty;
      auto b = before.begin();
      auto a = after.begin();
      while (b != before.end() || a != after.end()) {
        if (a == after.end() || (b != before.end() && b->first < a->first)) {
          out.push_back({std::string(top), b->first, null, revision});
          ++b;
        } else if (b == before.end() || a->first < b->first) {
          out.push_back(
              {std::string(top), a->first, std::make_shared<const Value>(a->second), revision});
          ++a;
        } else {
          if (!(a->second == b->second))
            out.push_back(
                {std::string(top), a->first, std::make_shared<const Value>(a->second), revision});
          ++a, ++b;
        }
      }
    }
    return out;
  }

  void StartWatch(int64_t from) {
    if (closing) return;
    self = shared_from_this();
    WatchRequest w;
    w.key = options.prefix;
    w.range_end = PrefixEnd(options.prefix);
    w.start_revision = from;
    w.progress_notify = true;
    watch = client.StartWatch(w, this);
    std::lock_guard lock(wait_mu);
    watch_for_cancel = watch;
  }

  // One event as the store takes it: read and decoded on the client's
  // thread, so the executor only applies it. `update` is the store's Update
  // of the record's top-level node ({record: value}); `value` points into it.
  struct Decoded {
    RecordName name;
    std::shared_ptr<const Value::Map> update;
    std::shared_ptr<const Value> value;  // a null Value for a deletion (or an unreadable record)
    int64_t revision = 0;
    std::string problem;  // "" when the event is a record's
  };
  using Batch = std::vector<Decoded>;
  // Batches the executor has applied, freed on the client's thread with the
  // next batch: the decoded records go there, not on the executor.
  std::mutex spent_mu;
  std::vector<std::shared_ptr<Batch>> spent;  // under spent_mu

  Timings timings;
  Timing::Clock::time_point received{};  // inside run_on

  void OnEvents(const std::vector<WatchEvent>& events) override {
    const auto arrived = Timing::Clock::now();
    std::vector<std::shared_ptr<Batch>> done;
    {
      std::lock_guard lock(spent_mu);
      done.swap(spent);
    }
    done.clear();
    auto keep = shared_from_this();
    if (!events.empty()) handed = std::max(handed, events.back().kv.mod_revision);
    auto ready = std::make_shared<Batch>();
    ready->reserve(events.size());
    for (const auto& e : events) {
      Decoded d;
      d.name = ParseRecordKey(options.prefix, e.kv.key);
      d.revision = e.kv.mod_revision;
      auto update = std::make_shared<Value::Map>();
      Value* value = &update->emplace(d.name.ok() ? d.name.record : std::string(), Value()).first->second;
      if (!d.name.ok()) {
        d.problem = "skipped key \"" + e.kv.key + "\": " + d.name.error;
      } else if (e.type == WatchEvent::Type::Put) {
        std::string error = DecodeRecordInto(e.kv.value, value);
        // An unreadable record is applied as absent, as before.
        if (!error.empty()) {
          *value = Value();
          d.problem = "skipped record \"" + e.kv.key + "\": " + error;
        }
      }
      d.value = std::shared_ptr<const Value>(update, value);
      d.update = std::move(update);
      ready->push_back(std::move(d));
    }
    Apply([keep, ready, arrived] {
      const auto start = Timing::Clock::now();
      keep->timings.wait.Add(start - arrived);
      keep->received = arrived;
      for (const Decoded& d : *ready) {
        if (!d.problem.empty()) keep->observer.OnProblem(d.problem);
        if (!d.name.ok()) {
          keep->applied = d.revision;
          continue;
        }
        keep->store.Update(d.name.top, *d.update);
        std::string path = d.name.top + "/" + d.name.record;
        if (d.value->is_null())
          keep->mod_revisions.erase(path);
        else
          keep->mod_revisions[std::move(path)] = d.revision;
        keep->applied = d.revision;
        keep->observer.OnChange({d.name.top, d.name.record, d.value, d.revision});
      }
      keep->Wake();
      keep->timings.apply.Since(start);
      std::lock_guard lock(keep->spent_mu);
      keep->spent.push_back(ready);
    });
  }

  // etcd 3.4.23 (Debian 12's; etcd issue 15220, fixed later) may answer a progress request ahead of
  // events still on their way, so a progress report moves nothing here: the applied revision
  // follows the events alone. Every committed batch changes a key under the prefix (the committer
  // sends no deletion of an absent record), so a write's revision always arrives as an event.
  void OnProgress(int64_t) override {}

  void OnCompacted(int64_t compact_revision) override {
    auto keep = std::move(self);
    watch.reset();
    {
      std::lock_guard lock(wait_mu);
      watch_for_cancel.reset();
    }
    if (closing) return;
    keep->Load(compact_revision);
  }

  void OnEnded(const Status& status) override {
    auto keep = std::move(self);
    if (closing || status.error == Error::Canceled) return;
    Apply([keep, status] { keep->observer.OnProblem("the feed ended: " + status.message); });
    // Try again from where the feed stopped.
    keep->client.RunAfter(keep->options.retry_every, [keep](bool run) {
      if (run) keep->StartWatch(keep->handed + 1);
    });
  }

  // Runs the waiters the applied revision has reached (on the executor).
  void Wake() {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(wait_mu);
      auto end = waiters.upper_bound(applied.load());
      for (auto it = waiters.begin(); it != end; ++it) ready.push_back(std::move(it->second));
      waiters.erase(waiters.begin(), end);
    }
    for (auto& fn : ready) fn();
  }
};

Replica::Replica(Client& client, tree::TreeStore& store, Executor run_on, ReplicaObserver& observer,
                 ReplicaOptions options)
    : core_(
          std::make_shared<Core>(client, store, std::move(run_on), observer, std::move(options))) {}

Replica::~Replica() {
  core_->closing = true;
  {
    std::lock_guard lock(core_->apply_mu);
    core_->stopped = true;
  }
  // Ending the watch happens on the client's thread; the core stays alive
  // through the callbacks that still hold it, and they find it stopped.
  std::shared_ptr<Watch> w;
  {
    std::lock_guard lock(core_->wait_mu);
    w = std::move(core_->watch_for_cancel);
    core_->waiters.clear();
  }
  if (w) w->Cancel();
}

void Replica::Start() {
  auto core = core_;
  core->client.RunAfter(std::chrono::milliseconds(0), [core](bool run) {
    if (run) core->Load(0);
  });
}

int64_t Replica::revision() const { return core_->applied.load(); }

int Replica::reloads() const { return core_->reload_count.load(); }

int64_t Replica::ModRevision(std::string_view top, std::string_view record) const {
  std::string key(top);
  key += '/';
  key += record;
  auto it = core_->mod_revisions.find(key);
  return it == core_->mod_revisions.end() ? 0 : it->second;
}

Timing::Clock::time_point Replica::received() const { return core_->received; }

const Replica::Timings& Replica::timings() const { return core_->timings; }

void Replica::WhenApplied(int64_t revision, std::function<void()> fn) {
  auto core = core_;
  {
    std::lock_guard lock(core->wait_mu);
    if (core->closing) return;
    if (revision > core->applied.load()) {
      core->waiters.emplace(revision, std::move(fn));
      fn = nullptr;
    }
  }
  if (fn) return core->Apply(std::move(fn));
  // The revision may have been reached between the check and the insert.
  core->Apply([core] { core->Wake(); });
}

}  // namespace salvo::etcd
