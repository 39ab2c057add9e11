// The tree on disk: a leaves file (SQLite) and a change log of our own.
//
// The leaves (FILE): one row per leaf (a boolean, integer, number or
// string), keyed by its full path ("Rooms/-Nx/PlayerA"). Maps are implied by
// their leaves, so an empty map takes no row, which is what "an empty map is
// absent" needs. Beside them, the write ids and on-disconnect writes, and
// "folded up to seq", the last commit the leaves hold.
//
// The change log (LogPrefix(FILE).NNNN, CommitLog): every commit is one
// record (its changes, write ids and on-disconnect writes together), one
// pwrite and one fdatasync, and returns once it is on disk. A background
// thread folds the log into the leaves every so often (by its size, or its
// age; DiskTreeOptions): it starts a new
// segment, writes the commits before it and the folded mark in transactions
// of the leaves file, and only once the last is durable takes the segments
// it covered away. A crash in between leaves segments the mark says are
// folded: they are skipped, then taken away. Opening folds whatever is
// left, so Load sees every committed change, killed or not. The leaves at
// a mark are the tree only with the log after the mark applied to them: a
// fold writes each leaf once, from the last commit of the fold that wrote
// it, so a transaction before that commit's leaves it as it was.
//
// A data folder from before the log of our own holds LogFile(FILE), an
// SQLite change log: opening folds its rows and moves its write ids and
// on-disconnect writes into the leaves file once, then removes it.
//
// A disk too full to fold the log at start, or to make the log's first
// segment, does not stop the start: the store opens as it is (Load replays
// the unfolded log in memory) and stays `full()` until the background
// thread manages both, that is until space is back. While full, nothing
// may be committed. Segments are made ahead of the writer, so a disk that
// fills while the server runs shows when the next one cannot be made: the
// writer goes on in the one it has, and only a commit that finds no room
// left and no segment to go on in fails (nothing of it stored).
//
// The server keeps the live tree in memory; DiskTree only replays it at start
// and persists each batch of changes in one record (group commit).
//
// Threads: Commit on one thread at a time (the committer); Open and Load
// before the first Commit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/database.h"
#include "server/commit_log.h"
#include "server/sqlite.h"

namespace salvo::server {

// One change to persist: the node at `path` now holds `value` (null: nothing)
// and everything that was under it before is gone. When `value` is not null,
// no ancestor of `path` can hold a plain value any more, so rows of
// ancestors are dropped too.
struct DiskChange {
  std::string path;
  std::shared_ptr<const Value> value;
};

// What the server keeps beside the tree, in the leaves file, committed in the
// same log record as the changes of the writes it belongs to.
//
// A write id's answer: `answer` is the JSON text of the answer's result
// fields, `sig` names the op and path it answered, `at` is when (ms since the
// epoch).
struct WriteIdRow {
  std::string uid, wid, sig, answer;
  int64_t at = 0;
};
// An on-disconnect write: an update of `path` with `value` (the JSON text of
// a map) or, when `remove`, a removal of it. `id` orders the registrations.
struct OnDisconnectRow {
  int64_t id = 0;
  std::string uid, path;
  bool remove = false;
  std::string value;
};
struct DiskMeta {
  std::vector<WriteIdRow> put_wids;
  std::vector<std::pair<std::string, std::string>> drop_wids;  // (uid, wid)
  std::vector<OnDisconnectRow> put_ondisconnect;
  std::vector<int64_t> drop_ondisconnect;
  bool empty() const {
    return put_wids.empty() && drop_wids.empty() && put_ondisconnect.empty() && drop_ondisconnect.empty();
  }
  // Adds `more` after what this holds; `more` is left empty.
  void Append(DiskMeta&& more) {
    auto add = [](auto& to, auto& from) { to.insert(to.end(), from.begin(), from.end()); };
    add(put_wids, more.put_wids);
    add(drop_wids, more.drop_wids);
    add(put_ondisconnect, more.put_ondisconnect);
    add(drop_ondisconnect, more.drop_ondisconnect);
    more = DiskMeta{};
  }
};

struct DiskTreeOptions {
  // The background thread folds the log into the leaves once it holds
  // `fold_after_bytes` of unfolded records, and at the latest `fold_every`
  // after the last fold. A fold rewrites the leaves' pages its commits
  // touched, about the same pages whether it takes a second of commits or
  // a minute, and its writes slow the commits' syncs beside it: so it runs
  // seldom. What it costs is the replay at start (a crash's log is folded
  // before the tree is read) and the log's segments on disk meanwhile.
  std::chrono::milliseconds fold_every{30000};
  uint64_t fold_after_bytes = uint64_t{16} << 20;
  // And once no commit came for this long: a quiet store keeps no log, and
  // its fold does not wait for the next burst of commits to run beside it.
  std::chrono::milliseconds fold_when_idle{500};
  // About how many bytes of records a fold takes into one transaction of
  // the leaves file (at least one commit's): what it holds in memory at a
  // time. A longer log is folded in several, the mark moving with each,
  // and only the last one waits for the disk. A first pass over the
  // records notes where each path is last written, so a leaf is written
  // once however many transactions the fold takes.
  size_t fold_bytes = 128 * 1024;
  // Called after each transaction of a fold has committed, with its mark;
  // false stops the fold there as a failure would (tests: what a crash
  // between two transactions of a fold leaves).
  std::function<bool(uint64_t mark)> after_fold_step;
  // Whether closing folds the whole log (a clean stop leaves it empty).
  // Off only in tests that look at what a crash leaves.
  bool fold_on_close = true;
  CommitLogOptions log;
};

class DiskTree {
 public:
  explicit DiskTree(DiskTreeOptions options = {});
  DiskTree(const DiskTree&) = delete;
  DiskTree& operator=(const DiskTree&) = delete;
  ~DiskTree();

  // The change log's segments beside the leaves file `file`: "x/salvo.db" ->
  // "x/salvo-log" (its segments "x/salvo-log.000000000001", ...).
  static std::string LogPrefix(const std::string& file);
  // The SQLite change log of a folder from before ("x/salvo.db" ->
  // "x/salvo-log.db"), taken in and removed at open.
  static std::string LogFile(const std::string& file);

  // Opens or creates `file` and the log beside it, and folds what the log
  // holds (changes committed before a crash).
  bool Open(const std::string& file, std::string* error);

  // Calls `leaf` for every stored leaf, in path order.
  bool Load(const std::function<void(std::string_view path, Value value)>& leaf, std::string* error);

  // Appends all changes to the log in one record; returns once it is on
  // disk. On failure nothing of the batch is stored.
  bool Commit(const std::vector<DiskChange>& changes, std::string* error) { return Commit(changes, {}, error); }
  // The same with the write ids and on-disconnect writes of the batch.
  bool Commit(const std::vector<DiskChange>& changes, const DiskMeta& meta, std::string* error);

  // The stored write ids (by account, oldest first) and on-disconnect
  // writes (in registration order). Before the first Commit.
  bool LoadWriteIds(const std::function<void(WriteIdRow)>& row, std::string* error);
  bool LoadOnDisconnect(const std::function<void(OnDisconnectRow)>& row, std::string* error);

  // Folds the whole log into the leaves now (tests; the background thread
  // does it on its own).
  bool FoldNow(std::string* error);

  // What the folds so far have done (the bench prints it): the rows they
  // read and the rows they wrote (the others were taken over by later
  // rows of the same fold), their transactions and their time, and the
  // most paths one fold noted to find the rows taken over, with the memory
  // that took. Waits for a fold that is running.
  struct FoldStats {
    uint64_t folds = 0, transactions = 0, rows = 0, written = 0;
    double seconds = 0, longest_seconds = 0;
    uint64_t most_paths = 0, most_bytes = 0;
  };
  FoldStats fold_stats();

  // Whether the store opened on a disk too full to fold its log and has not
  // managed since: commits must wait.
  bool full() const { return full_; }

 private:
  struct LogRow;
  // Where a fold's rows are taken over by later ones (disk_tree.cpp).
  class Takeovers;
  // A run of unfolded commits, one after another in one segment: the bytes
  // [begin, end) hold commits first_seq to last_seq. The records themselves
  // are read back from the segment when they are needed (their bytes are
  // in the page cache then, mostly), never kept in memory.
  struct Unfolded {
    uint64_t segment, begin, end, first_seq, last_seq;
  };
  // Adds the commit `seq` written at `at` (`bytes` long) after the others.
  void AddUnfolded(uint64_t seq, CommitLog::Location at, uint64_t bytes);
  // Calls `record` with every commit of `runs`, in order; false when one
  // cannot be read back or `record` returned false.
  bool EachRecord(const std::vector<Unfolded>& runs, const CommitLog::ReadBackFn& record, std::string* error);
  bool MigrateOldLog(const std::string& file, std::string* error);
  // Folds every unfolded commit. Needs fold_mu_.
  bool FoldAll(std::string* error);
  // Folds the rows and meta gathered so far up to commit `last` (the
  // byte after it in its segment: `after`), and lets go of the runs it
  // covered. `synced`: as Fold.
  // `first`: the fold's position of the first row (Takeovers).
  bool FoldGathered(std::vector<LogRow>* rows, std::vector<DiskMeta>* metas, const Takeovers& takeovers,
                    uint64_t first, uint64_t last, uint64_t segment, uint64_t after, bool synced,
                    std::string* error);
  // A record's payload: its rows (when `rows` is set, appended) and its meta
  // (when `meta` is set). False for a payload that does not read.
  static bool Decode(std::string_view payload, std::vector<LogRow>* rows, DiskMeta* meta);
  static bool DecodeRecord(uint64_t seq, std::string_view payload, std::vector<LogRow>* rows, DiskMeta* meta,
                           std::string* error);
  // One transaction of the leaves file: the rows, then `first` (SQL, when
  // set), the meta in order, and the folded mark set to `mark`. Durable
  // when it returns only when `synced`; one that is not must be followed
  // by one that is before the segments it covers go. A row that a later
  // one takes over is not written: a later row of the same rows, or, when
  // `takeovers` is given, of the whole fold (the rows' first at position
  // `at` in it), which is sound because the later row's commit comes after
  // `mark` and is replayed from the log should the fold stop before it.
  bool Fold(const std::vector<LogRow>& rows, const std::vector<DiskMeta>& metas, uint64_t mark, const char* first,
            std::string* error, bool synced = true, const Takeovers* takeovers = nullptr, uint64_t at = 0);
  // Adds the rows written to *written.
  bool ApplyRows(const std::vector<LogRow>& rows, const Takeovers& takeovers, uint64_t at, uint64_t* written,
                 std::string* error);
  bool ApplyRow(const LogRow& row, std::string* error);
  bool ApplyMeta(const DiskMeta& meta, std::string* error);
  bool Clear(const std::string& path, std::string* error);
  bool Step(Stmt& st, std::string_view path, std::string* error);
  // Whether a write finds space: rewrites the folded mark (needs fold_mu_).
  bool Probe(std::string* error);
  // Makes the log's spare segments; false with *no_space on a full disk.
  bool PrepareLog(bool* no_space, std::string* error);
  std::vector<Unfolded> UnfoldedNow();
  // The bytes of the unfolded commits' records.
  uint64_t UnfoldedBytes();
  bool LoadWithLog(const std::function<void(std::string_view path, Value value)>& leaf, std::string* error);
  void Background();
  void StopBackground();

  const DiskTreeOptions options_;
  bool opened_ = false;

  // Held by each commit, and by the fold while it moves the log to a new
  // segment and takes the commits before it.
  std::mutex commit_mu_;
  CommitLog log_;
  uint64_t next_seq_ = 1;
  std::string record_;  // the commit's record being built

  // Commits on disk and not folded yet, in order: where they lie. Their
  // segments stay until a fold covered them (DropThrough, under fold_mu_).
  std::mutex unfolded_mu_;
  std::deque<Unfolded> unfolded_;

  // Under fold_mu_: the leaves file.
  std::mutex fold_mu_;
  Db leaves_;
  Stmt delete_exact_, delete_range_, delete_all_, insert_, set_folded_, select_all_;
  Stmt put_wid_, drop_wid_, put_od_, drop_od_;
  uint64_t folded_through_ = 0;
  FoldStats fold_stats_;
  bool leaves_synced_ = true;  // the leaves file's synchronous=FULL (else NORMAL)
  // Paths known to have no row of their own during folds (maps or absent):
  // saves the delete of an ancestor's plain value on every change under it.
  std::unordered_set<std::string> rowless_;
  bool spares_failed_ = false;

  std::atomic<bool> full_{false};

  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  bool bg_stop_ = false;
  bool bg_prepare_ = false;  // the writer moved to a new segment: make spares now
  std::thread bg_;
};

}  // namespace salvo::server
