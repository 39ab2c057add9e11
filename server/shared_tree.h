// Where the tree is kept when several servers share it: a store outside this
// process, one record ("Top/id") at a time, each record with a revision.
//
// The tree service keeps the tree in memory either way. With the embedded
// store (DiskTree) it applies each write itself and commits the changes; with
// a shared tree the store it holds is a replica that the SharedTree feeds
// (every server's writes, in the store's order, this one's included), and a
// write is computed against the replica and committed as the new value of
// one record, guarded by the revisions it was computed from. Listener reports
// come from the feed, so they are the same on every server.
//
// Threads: Start, State and Stop from any thread. Everything that touches the
// tree store, and every callback, runs through `run_on` (the tree's strand),
// where RevisionOf and Commit are called too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/database.h"
#include "tree/tree_store.h"

namespace salvo::server {

class SharedTree {
 public:
  // An on-disconnect write kept in the store, by the server that registered
  // it (`owner`, one run of one server) until it is cancelled or performed.
  struct OnDisconnectEntry {
    std::string key;    // its name in the store
    std::string owner;  // the run of the server that registered it
    std::string uid, path;
    bool remove = false;
    std::string value;  // the map's JSON text ("{}" for a removal)
    // The store's revision when the write became pending, as far as known:
    // a sign-in of `uid` through another server after it cancels the write.
    int64_t since = 0;
  };
  class Observer {
   public:
    virtual ~Observer() = default;
    // The store holds a whole snapshot (the first, or one after the feed's
    // history was gone: then the differences were applied as changes).
    virtual void OnSnapshot() = 0;
    // One record changed in the store (already applied).
    virtual void OnRecord(const std::string& top, const std::string& id, const Value& value) = 0;
    // On-disconnect writes of a server that vanished, taken over by this
    // one: pending from now, as if their connections had just ended.
    virtual void OnTakenOver(std::vector<OnDisconnectEntry> entries) { (void)entries; }
  };

  struct Write {
    std::string top, id;
    std::shared_ptr<const Value> value;  // the record's new value; a null Value removes it
    int64_t revision = 0;                // the record's revision it was computed from (0: absent)
    // Computed on top of PendingValue(top, id) rather than the store's copy:
    // it holds only if that write commits first (and fails with it).
    bool on_pending = false;
    // Whether it may be computed on top of a pending write at all. A write
    // computed again after a conflict is not: it starts from the store's copy,
    // so two writes of this server that keep failing never go on building on
    // each other's doomed values.
    bool may_build_on_pending = true;
    // Other records the write's rules and conditions read ("Top/id"): the
    // write holds only if they are still what they were.
    std::vector<std::string> reads;
    // The write's id and its answer, stored with it (`wid` empty: none). A
    // write whose id the store holds already is not applied: it ends in
    // Conflict, and LookUpWriteId then finds the answer. With `top` empty
    // the write stores only its id (an answer that changed nothing).
    std::string uid, wid, answer;
  };
  struct Outcome {
    enum class Kind { Committed, Conflict, Failed } kind = Kind::Failed;
    const char* code = "";  // Failed: a protocol error code
    std::string message;
  };
  using Executor = std::function<void(std::function<void()>)>;


  virtual ~SharedTree() = default;
  // Starts the feed into `store`; OnSnapshot tells when the first snapshot is in.
  virtual bool Start(tree::TreeStore& store, Executor run_on, Observer& observer, std::string* error) = 0;
  // Stops the feed and the writes; nothing runs through run_on afterwards.
  virtual void Stop() = 0;
  // On run_on: the revision of a record as the store holds it (0: absent).
  virtual int64_t RevisionOf(std::string_view top, std::string_view id) const = 0;
  // On run_on: the value of this server's latest write of a record that is
  // not in the store yet, when the next write may be computed on top of it;
  // nullptr when there is none (or that one failed: then compute from the
  // store).
  virtual std::shared_ptr<const Value> PendingValue(std::string_view top, std::string_view id) const = 0;
  // On run_on. `done` runs through run_on: Committed once the store holds the
  // write (its listener reports are out before), Conflict once the store
  // holds what the write collided with (compute it again), Failed otherwise.
  virtual void Commit(Write write, std::function<void(const Outcome&)> done) = 0;
  // On run_on. `done` runs through run_on with the answer stored for the
  // account's write id ("" when there is none), or nullopt when the store
  // could not be read.
  virtual void LookUpWriteId(const std::string& uid, const std::string& wid,
                             std::function<void(std::optional<std::string>)> done) = 0;
  // Drops a write id's answer from the store (nothing waits for it).
  virtual void ForgetWriteId(const std::string& uid, const std::string& wid) = 0;
  // On-disconnect writes (on run_on; every `done` runs through run_on).
  // Stores one of this server's registrations under its number; Stored::Yes
  // once it is durable. `entry.key` gets its name in the store. With a
  // `wid`, the request's id goes with it, holding `answer` (as a write's
  // does), and only while the store holds no such id of the account:
  // Stored::IdTaken (nothing stored) when it does, another server having
  // taken it first (LookUpWriteId then finds its answer).
  enum class Stored { Yes, IdTaken, No };
  virtual void StoreOnDisconnect(int64_t number, OnDisconnectEntry& entry, const std::string& wid,
                                 const std::string& answer, std::function<void(Stored)> done) = 0;
  // Drops stored registrations (cancelled, or performed); done(true) once gone.
  virtual void DropOnDisconnect(std::vector<std::string> keys, std::function<void(bool dropped)> done) = 0;
  // A cancellation: drops `keys` as DropOnDisconnect does, and with a `wid`
  // stores the request's id holding `answer` with the last of them, only
  // while the store holds no such id of the account (Stored::IdTaken when it
  // does: that last part is not dropped, and LookUpWriteId finds the answer).
  virtual void CancelOnDisconnect(std::vector<std::string> keys, const std::string& uid, const std::string& wid,
                                  const std::string& answer, std::function<void(Stored)> done) = 0;
  // `uid` completed a sign-in here: pending writes of it on other servers
  // are cancelled (they look at this when their grace ends).
  virtual void Authenticated(const std::string& uid) = 0;
  // The revision the feed has reached (what a write pending from now is
  // compared with).
  virtual int64_t Revision() const = 0;
  // At the end of its grace: whether `entry` was cancelled by a sign-in of
  // its account through another server since it became pending (nullopt:
  // the store could not tell).
  virtual void CancelledSince(const OnDisconnectEntry& entry, std::function<void(std::optional<bool>)> done) = 0;
  // The write id an on-disconnect write is performed with: performed again
  // (by another server, after a crash) it is not applied twice.
  static std::string PerformWriteId(const OnDisconnectEntry& entry) { return "ondisconnect " + entry.key; }
  // "ok", "storage_full" (the store refuses writes for space), "unavailable".
  virtual const char* State() const = 0;
};

}  // namespace salvo::server
