// Committer: writes records to etcd in batches, one Txn per batch (group
// commit), each write guarded by the revisions it was computed from.
//
// A RecordWrite carries the record's key, its new canonical JSON (or a
// deletion), the record's mod_revision the value was computed from (0: the
// record was absent) and guards on the other records its access rule read.
// Up to `in_flight` Txns are in flight at once; everything queued while they
// are forms the next batch, up to etcd's limits (operations and bytes per
// request). A key is written at most once per batch and by one batch in
// flight at a time: a second write of it waits until the batch holding the
// first has landed, so no Txn overtakes one it builds on (other writes go
// past it meanwhile).
//
// The Txn compares every guard and, when all hold, writes the batch and its
// marker; when one fails it writes nothing and reads back the guarded keys,
// and the committer splits the batch: writes whose guards all still hold go
// again at once, the others complete with `conflict` and the revisions etcd
// holds now (the caller recomputes them from its replica and submits again).
//
// The marker: one key of the committer's own per Txn in flight (outside the
// tree's prefix, unique per committer) that every batch through it writes,
// holding the batch's number, and that every batch also compares to the
// revision the previous batch through it left it at. So when a Txn fails mid-request (outcome unknown), reading the marker
// back tells exactly whether it was applied; a batch sent again can never be
// applied twice, and a late arrival of an earlier send is recognised by its
// number. An unknown outcome that cannot be resolved within `unknown_for`
// completes its writes with Error::Unknown.
//
// A write may also carry a key of its own outside the prefix (`once_key`,
// e.g. the write's id and its answer) that it creates: the Txn compares the
// key absent and puts it with the record, so of two writes with one such key
// at most one is ever applied; the other completes with `conflict` (with the
// key among `current`). A write with an empty `key` writes only that key: no
// record changes, so its revision reaches no replica's feed.
//
// A deletion of a record the caller saw absent (mod_revision 0) changes
// nothing and sends nothing: it completes at once with revision 0. So every
// batch changes a key under the prefix and its revision reaches every
// replica's feed as an event.
//
// Writes of one record that follow each other (a busy room) need not wait
// for each other: a write submitted `after_queued` is guarded by the outcome
// of the previous write of its key, so the two never conflict with each
// other.
//
// Each committed write completes with the batch's revision; the answer to a
// client should still wait until the frontend's replica has applied it
// (Replica::WhenApplied).
//
// Threads: Submit from any thread; completions run on the client's thread.
// Destroying the committer completes writes not yet sent with Canceled; a
// batch in flight completes when its Txn returns (or the client closes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store_etcd/client.h"
#include "timing/timing.h"

namespace salvo::etcd {

struct Guard {
  std::string key;
  int64_t mod_revision = 0;  // 0: the key must be absent
};

struct RecordWrite {
  std::string key;
  std::optional<std::string> value;  // nullopt deletes the record
  int64_t mod_revision = 0;          // of `key` when the value was computed
  std::vector<Guard> guards;         // other records the write depends on
  // The value was computed on top of the previous write of `key` submitted
  // here, which may still be pending: if it is, this write is guarded by the
  // revision that one gets (and fails with it, should it fail) instead of
  // `mod_revision`. With no write of the key pending, `mod_revision` holds.
  bool after_queued = false;
  // Created with the write, guarded absent; empty: none.
  std::string once_key, once_value;
};

struct WriteResult {
  Status status;          // ok: committed at `revision`
  bool conflict = false;  // a guard failed: nothing written
  int64_t revision = 0;         // on conflict: the revision etcd was at when it looked
  std::vector<Guard> current;  // on conflict: what etcd holds for the failed guards
};

struct CommitterOptions {
  std::string marker_key;          // required; outside the tree's prefix
  size_t max_ops = 128;            // etcd's --max-txn-ops (its default)
  size_t max_bytes = 1024 * 1024;  // below etcd's --max-request-bytes (1.5 MiB)
  std::chrono::milliseconds unknown_for{30000};
  std::chrono::milliseconds retry_every{100};
  // Txns in flight at once, each through a marker chain of its own (the
  // first is `marker_key`, the others `marker_key` + "/1", "/2"...).
  size_t in_flight = 2;
  // How long a Txn may take before its outcome counts as unknown and the
  // marker is read back: about an election's time, so a batch sent to a
  // leader that died moves on soon after the new one is elected.
  std::chrono::milliseconds txn_timeout{1500};
  // The markers and the writes' own keys (`once_key`) are put on this lease
  // (0: none), so they go once their frontend is gone for good.
  int64_t lease = 0;
};

class Committer {
 public:
  Committer(Client& client, CommitterOptions options);
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  void Submit(RecordWrite write, std::function<void(const WriteResult&)> done);

  struct Stats {
    uint64_t txns = 0;          // Txns sent (resends included)
    uint64_t committed = 0;     // writes committed
    uint64_t conflicts = 0;     // writes completed with conflict
    uint64_t splits = 0;        // batches split after a failed guard
    uint64_t unknown = 0;       // Txns whose outcome had to be read back
    uint64_t late_applied = 0;  // of those, found applied
  };
  Stats stats() const;
  // Where a write's time goes here: from Submit to its batch's first send
  // (per write), and each Txn from its send to its answer (per Txn).
  struct Timings {
    Timing queued, txn;
  };
  const Timings& timings() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace salvo::etcd
