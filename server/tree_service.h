// The live tree of the server and the order of everything that touches it.
//
// Every request of every connection is applied one at a time, through one
// SerialRunner (the "strand" below: it runs a request on the connection's
// own thread when the tree is idle), so writes are applied in one order and
// listener reports come out in that order. The tree lives in memory (tree::TreeStore); each applied write
// becomes DiskChanges for the DiskTree. Nothing leaves before it is durable:
// answers and events produced on the strand are collected in the open batch;
// the batch's changes are committed in one transaction on the committer
// thread while the next batch collects (group commit), and only then are the
// batch's frames handed to their connections, in the order they were made.
// A batch without changes is released at once when no commit is in flight.
//
// Version 2: write ids (each account's recent answers, remembered with the
// write they belong to, so a replay is answered without being applied
// again), conditional updates (judged and applied in the one order) and
// on-disconnect writes (kept per connection and on disk; pending for the
// grace time once the connection is gone, cancelled by an `auth` of the same
// account, otherwise performed as ordinary writes of that account).
//
// With a shared tree (several servers on one store, shared_tree.h) the
// store is a replica the shared tree feeds: a write is judged and computed
// against it, committed as its record's new value, and answered once the
// replica holds it; listeners hear every server's writes from that feed. A
// connection's requests are then taken one after another: the next waits
// until the write before it is answered, so the order a client writes in is
// the order the store has. Write ids are kept in the shared store with their
// writes (and a copy on the server's own disk); on-disconnect writes are kept
// in the shared store, cancelled by a sign-in through any server, and taken
// over by a live server when theirs vanished (OnTakenOver).
//
// A failed commit is fatal: the batch is answered "unavailable", listeners
// hear nothing of it, every connection is closed (1011) and `on_fatal` runs;
// the server stops and a restart resumes from the disk.
//
// Threads: every public method may be called from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/connection.h"
#include "server/disk_tree.h"
#include "server/frame_handout.h"
#include "server/limits.h"
#include "server/serial_runner.h"
#include "server/stage_stamps.h"
#include "server/protocol.h"
#include "server/shared_tree.h"
#include "tree/access_rules.h"
#include "tree/child_index.h"
#include "tree/push_key.h"
#include "tree/tree_store.h"

namespace salvo::server {

struct ListenReport;

class TreeService : private SharedTree::Observer {
 public:
  // `shared`, when given, is where the tree is kept; `disk` then holds only
  // this server's copy of the write ids.
  TreeService(boost::asio::io_context& ioc, DiskTree& disk, const Limits& limits, std::function<void()> on_fatal,
              SharedTree* shared = nullptr);
  ~TreeService();

  // Rebuilds the tree from the disk (or waits for the shared tree's first
  // snapshot, running the strand's context meanwhile). Call once, before any
  // request and before the context runs elsewhere.
  bool Load(std::string* error);

  // Applies a decoded request of an authenticated connection as `uid`.
  void Submit(std::shared_ptr<Connection> conn, std::string uid, Request request);
  // A connection authenticated as `uid`: cancels the account's pending
  // on-disconnect writes, then sends `answer` (the auth's answer).
  void Authenticated(std::shared_ptr<Connection> conn, std::string uid, std::string answer);
  // Sends an answer made outside the tree (auth, decode errors) in order
  // with the connection's other answers.
  void Reply(std::shared_ptr<Connection> conn, std::string frame);
  // Drops every listener of a connection that is gone; its on-disconnect
  // writes become pending.
  void Disconnect(const Connection* conn);
  // Refuses new requests from now on, waits for the open batch to be on disk and its
  // frames handed out (and for the writes given to the shared tree), then
  // calls `done` (on the strand).
  void Drain(std::function<void()> done);

  // The stored bytes booked for a record ("Users/u") and for an account,
  // as the bounds see them (tests compare them with a fresh count).
  std::future<std::pair<int64_t, int64_t>> StoredBytes(std::string record, std::string uid);

  // For tests and /healthz.
  bool healthy() const { return !failed_; }
  // "ok"; "storage_full" (started on a disk too full to take writes: reads
  // and listeners work, writes are refused until space is back);
  // "unavailable" (the store failed, the server stops).
  const char* StoreState() const;

  // Where the updates' time went, stage by stage (StageStamps), since the
  // start; LogStages logs it for the updates since the last time it did.
  StageStamps::Snapshot Stages() const { return stamps_->Take(); }
  void LogStages();

 private:
  struct Output {
    std::weak_ptr<Connection> to;
    OutFrame frame;
    bool answer = false;
    boost::json::value id;  // of an answer, to answer "unavailable" should the commit fail
  };
  struct Batch {
    std::vector<DiskChange> changes;
    DiskMeta meta;
    std::vector<Output> outputs;
    StageStamps::Batch stamps;  // of the updates among them
  };
  // A write's answer fields ("ok", "error", "key", "applied").
  using Result = boost::json::object;
  struct OnDisconnectWrite {
    int64_t id = 0;
    std::string uid, path;
    std::vector<std::string> keys;
    bool remove = false;
    Value::Map values;
    // Shared: the write as the shared store keeps it (`key` empty: kept on
    // this server's disk).
    SharedTree::OnDisconnectEntry stored;
  };
  struct Pending {
    OnDisconnectWrite write;
    std::chrono::steady_clock::time_point due;
  };
  struct Remembered {
    std::string sig;
    Result result;
    int64_t at = 0;  // ms since the epoch
  };
  struct AccountIds {
    std::unordered_map<std::string, Remembered> by_wid;
    std::deque<std::string> order;  // oldest first
  };
  struct ConnState {
    std::weak_ptr<Connection> conn;
    std::string uid;
    int64_t next_listen = 1;
    // In the order made, so by id (ids only grow): a connection has a few,
    // and a vector of them costs less than a hash map's buckets.
    std::vector<std::shared_ptr<ListenReport>> listens;
    std::vector<OnDisconnectWrite> ondisconnect;  // in registration order
    // Shared tree: a write of this connection is being committed; requests
    // that came after it wait here.
    bool busy = false;
    // A list: nothing allocated while empty, as it stays on every
    // connection but those of a shared tree (a deque takes half a kilobyte
    // from its construction on).
    std::list<Request> waiting;
  };

  void Apply(const std::shared_ptr<Connection>& conn, const std::string& uid, Request& r);
  void DoGet(ConnState& cs, const std::shared_ptr<Connection>& conn, Request& r);
  // With `plan` (a shared tree), the write is judged and computed but not
  // applied: `plan` gets the record's new value (top stays "" when the write
  // changes nothing).
  Result DoWrite(ConnState& cs, Request& r, SharedTree::Write* plan = nullptr);
  // Shared tree: commits a write (judged again on each conflict), then
  // answers it, when `conn` is set, and takes the connection's next requests.
  // A write id not known here is looked up in the shared store first
  // (`id_checked` once it was) and stored with the write.
  // `then`, when given, hears the write's result first (for writes answered
  // to no one).
  using Then = std::function<void(const Result&)>;
  void WriteShared(std::weak_ptr<Connection> conn, const Connection* key, std::string uid, Request r,
                   std::string sig, int attempt, bool id_checked, Then then = {});
  // Answers a request the shared tree took (remembering its write id), then
  // takes the connection's next requests.
  void FinishShared(const std::weak_ptr<Connection>& conn, const Connection* key, const std::string& uid,
                    const std::string& wid, const boost::json::value& id, const std::string& sig, Result result,
                    bool remember);
  Status PlanRecord(const std::vector<std::string>& keys, const Value::Map* values, SharedTree::Write* plan);
  void OnSnapshot() override;
  void OnRecord(const std::string& top, const std::string& id, const Value& value) override;
  // The stored bytes of every record and account, counted again.
  void CountStoredBytes(const Value::Map& root);
  Result DoOnDisconnect(ConnState& cs, Request& r);
  // `stored` gets the shared store's keys of the cancelled writes.
  Result DoCancelOnDisconnect(ConnState& cs, Request& r, std::vector<std::string>* stored = nullptr);
  // Shared: registers or cancels in the shared store, answered once it holds
  // the change. A registration's write id not known here is looked up there
  // first (`id_checked` once it was) and stored with it.
  void OnDisconnectShared(ConnState& cs, const std::shared_ptr<Connection>& conn, const std::string& uid, Request& r,
                          std::string sig, bool id_checked = false);
  void OnTakenOver(std::vector<SharedTree::OnDisconnectEntry> entries) override;
  void DoListen(ConnState& cs, const std::shared_ptr<Connection>& conn, Request& r);
  void DoUnlisten(ConnState& cs, const std::shared_ptr<Connection>& conn, Request& r);
  void Answer(const std::shared_ptr<Connection>& conn, const boost::json::value& id, std::string frame);
  void Event(const std::weak_ptr<Connection>& to, std::string frame);
  // `keys` are the path's (checked; none: the path is split here). `reads`,
  // when given, gets the records ("Top/id") the rules looked at.
  tree::AccessDecision Judge(const std::string& uid, tree::Operation op, const std::string& path,
                             const std::vector<std::string>& keys, const Value::Map* values,
                             std::vector<std::string>* reads = nullptr);
  // Apply a write to the store and record for the disk what it did to the
  // live tree (an update at `keys` with `values`, or a removal).
  Status WriteUpdate(const std::vector<std::string>& keys, const Value::Map& values);
  Status WriteRemove(const std::vector<std::string>& keys);
  // Write ids: the first answer of `wid`, remembered durably with the batch.
  void Remember(const std::string& uid, const std::string& wid, const std::string& sig, const Result& result);
  void Forget(const std::string& uid, AccountIds& ids, int64_t now_ms);
  // On-disconnect writes.
  void CancelPending(const std::string& uid);
  void ArmTimer();
  void PerformDue();
  void Perform(const OnDisconnectWrite& w);
  static Request PerformRequest(const OnDisconnectWrite& w);
  // Shared: performs the due writes of one account one after another, each
  // unless a sign-in through another server cancelled it, then drops it
  // from the store.
  void PerformStored(std::shared_ptr<std::deque<Pending>> chain);
  // Stored bytes: what a write at `keys` (an update with `values`, or a
  // removal when null) changes, per record; an error when that passes a
  // bound. Charge books it once the write is applied.
  struct SizeChange {
    std::string record;
    int64_t delta = 0;
  };
  std::optional<Result> Measure(const std::string& uid, const std::vector<std::string>& keys,
                                const Value::Map* values, std::vector<SizeChange>* out);
  void Charge(const std::string& uid, const std::vector<SizeChange>& changes);
  std::string OwnerOf(const std::string& top, const std::string& id, const std::string& writer) const;
  // Turns the reports the store made during the last call into events,
  // ending listeners whose read right is gone.
  void SendReports();
  void Pump();
  // Hands outputs to their connections (one post per connection thread,
  // FrameHandout); touches nothing of the strand, so the committer calls it
  // too.
  void Release(std::vector<Output>& outputs);
  void OnCommitted(bool ok, std::string error);

  std::shared_ptr<StageStamps> stamps_ = std::make_shared<StageStamps>();
  // The stamps of the last commit: set on the committer before it hands
  // the strand OnCommitted, read by the strand after it (the runner's lock
  // orders them).
  StageStamps::Commit last_commit_;
  std::mutex stages_mu_;
  StageStamps::Snapshot stages_logged_;  // under stages_mu_
  SerialRunner serial_;  // the strand
  DiskTree& disk_;
  SharedTree* shared_;
  bool snapshot_in_ = false;  // the shared tree's first snapshot (strand)
  int shared_in_flight_ = 0;  // writes given to the shared tree, not yet back (strand)
  const Limits& limits_;
  std::function<void()> on_fatal_;
  // The open rooms (PlayerBReady false) for the lobby's filtered read of
  // Rooms; declared before the store it watches, so it outlives it.
  tree::ChildIndex open_rooms_{{"Rooms"}, "PlayerBReady", Value(false)};
  tree::TreeStore store_;
  tree::PushKeyGenerator keys_;
  boost::asio::thread_pool committer_{1};
  boost::asio::steady_timer ondisconnect_timer_;

  // Everything below is touched on the strand (serial_) only.
  std::unordered_map<const Connection*, ConnState> conns_;
  Batch open_;
  Batch in_flight_;
  // Release's, kept across batches (its room and its groups): used by the
  // committer, or by the strand while nothing is being committed.
  FrameHandout handout_;
  bool committing_ = false;
  std::atomic<bool> stopping_{false};
  std::unordered_map<std::string, AccountIds> write_ids_;
  DiskMeta deferred_meta_;  // bookkeeping made while the disk was full
  std::vector<Pending> pending_;  // in registration order
  struct RecordSize {
    std::string owner;
    int64_t bytes = 0;
  };
  std::unordered_map<std::string, RecordSize> record_bytes_;  // "Top/id"
  std::unordered_map<std::string, int64_t> account_bytes_;
  int64_t next_ondisconnect_ = 1;
  std::atomic<bool> failed_{false};
  std::vector<std::function<void()>> drained_;
  struct Reported {
    std::shared_ptr<ListenReport> report;
    std::shared_ptr<const Value> value;
  };
  std::vector<Reported> reported_;
  // The text of the last value sent as a first report: listeners whose
  // first value is the same (the players of a room on its turn code) share it.
  std::shared_ptr<const Value> first_value_;
  std::shared_ptr<const std::string> first_text_;
};

}  // namespace salvo::server
