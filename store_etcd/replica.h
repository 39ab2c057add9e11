// Replica: the whole tree of one frontend, kept in a tree::TreeStore and fed
// from etcd in revision order.
//
// Start() reads every record under the prefix at one revision (in pages,
// all at that revision), puts them into the store with Reset(), and then
// watches the prefix from the next revision: each event becomes an Update of
// its record (a put: the record's value; a deletion: null), applied in the
// order etcd made them and reported to the observer with its revision. So
// `revision()` always means: every change up to it is applied, none after it.
//
// When the feed's resume point has been compacted away (the frontend was cut
// off for longer than etcd keeps history), the replica reads the whole prefix
// again at a new revision, applies the differences record by record, and
// reports them at once (OnReloaded), so listeners of the store hear about
// everything they missed, if not about each step in between.
//
// Threads: the store and the observer are touched only inside `run_on`
// (for the server: posts to the tree's strand), in order. Everything else runs
// on the client's thread, the feed's reading and JSON decoding included: the
// executor is handed records ready to apply. Start, WhenApplied and revision() may be called from
// any thread. Destroying the replica waits for a running apply to finish;
// never destroy it from inside an observer call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/database.h"
#include "store_etcd/client.h"
#include "timing/timing.h"
#include "tree/tree_store.h"

namespace salvo::etcd {

struct RecordChange {
  std::string top;
  std::string record;
  std::shared_ptr<const Value> value;  // never nullptr; a null Value when removed
  int64_t revision = 0;
};

class ReplicaObserver {
 public:
  virtual ~ReplicaObserver() = default;
  // The snapshot is in the store.
  virtual void OnLoaded(int64_t revision, size_t records) { (void)revision, (void)records; }
  // One record changed (already applied to the store).
  virtual void OnChange(const RecordChange& change) = 0;
  // History past the feed had been compacted (at `compacted`): the store now
  // matches `revision`; `differences` (in key order) were applied.
  virtual void OnReloaded(int64_t compacted, int64_t revision,
                          const std::vector<RecordChange>& differences) {
    (void)compacted, (void)revision, (void)differences;
  }
  // A key under the prefix that is no record, an unreadable value, a feed that
  // ended for good. The replica goes on without it.
  virtual void OnProblem(const std::string& what) { (void)what; }
};

// Runs a function where the store lives, in the order given.
using Executor = std::function<void(std::function<void()>)>;

struct ReplicaOptions {
  std::string prefix = "salvo/";
  int64_t page = 1000;  // records per snapshot read
  // After a failed snapshot read, the next try waits this long.
  std::chrono::milliseconds retry_every{500};
};

class Replica {
 public:
  Replica(Client& client, tree::TreeStore& store, Executor run_on, ReplicaObserver& observer,
          ReplicaOptions options = {});
  ~Replica();
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  void Start();
  // The last revision applied (0 before the snapshot is in).
  int64_t revision() const;
  // Runs `fn` inside run_on once revision() >= `revision`: an answer to a
  // write leaves only after the frontend's own tree holds it.
  void WhenApplied(int64_t revision, std::function<void()> fn);
  // How many full reloads compaction has caused.
  int reloads() const;
  // The mod_revision of a record as the store holds it (0: absent). Inside
  // run_on only, like the store: it moves with every apply.
  int64_t ModRevision(std::string_view top, std::string_view record) const;
  // Inside run_on: when the feed message being applied (or the last one)
  // reached this frontend, on the client's thread.
  Timing::Clock::time_point received() const;
  // The feed's messages: from their arrival to the start of their apply
  // inside run_on (the wait for the tree's strand), and the apply itself
  // (the store's updates and the observer's reports).
  struct Timings {
    Timing wait, apply;
  };
  const Timings& timings() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace salvo::etcd
