// The tree on disk, in two SQLite files.
//
// The leaves (FILE): one row per leaf (a boolean, integer, number or
// string), keyed by its full path ("Rooms/-Nx/PlayerA"). Maps are implied by
// their leaves, so an empty map takes no row, which is what "an empty map is
// absent" needs.
//
// The change log (LogFile(FILE)): every commit appends its changes there, in
// order, and returns once they are fsynced. Appends touch only the last pages
// of the log, so a commit writes about what it changed, where rewriting leaf
// rows would rewrite every page that holds one. A background thread folds the
// log into the leaves (fold and "folded up to seq" in one transaction of the
// leaves file, so a crash in between folds the same changes again, which is
// harmless), and the commits after it drop the folded rows. Opening folds
// whatever is left, so Load sees every committed change, killed or not.
//
// Checkpoints of the log's WAL run on the background thread too, never inside
// a commit. Passive ones copy beside the commits; they seldom let the WAL
// start over (a commit lands while they copy), so past a bound one finishes
// the copy between two commits, holding the next one back for that short
// while, and the commit after it writes the WAL from its start again. Commits
// never wait in SQLite's busy handler, which sleeps a millisecond and then
// longer each try.
//
// A disk too full to fold the log at start does not stop the start: the
// store opens as it is (Load replays the unfolded log in memory) and stays
// `full()` until a fold on the background thread succeeds, that is until
// space is back. While full, nothing may be committed.
//
// The server keeps the live tree in memory; DiskTree only replays it at start
// and persists each batch of changes in one transaction (group commit).
//
// Threads: Commit on one thread at a time (the committer); Open and Load
// before the first Commit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/database.h"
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

// What the server keeps beside the tree, in the log file, committed in the
// same transaction as the changes of the writes it belongs to.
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
  // How often the background thread folds the log into the leaves.
  std::chrono::milliseconds fold_every{1000};
  // How often it checkpoints the log's WAL (without blocking commits).
  std::chrono::milliseconds checkpoint_every{100};
  // A WAL longer than this (4 KiB pages) gets a checkpoint between two
  // commits that restarts it from its start.
  int restart_wal_frames = 4096;
  // Whether closing folds the whole log (a clean stop leaves it empty).
  // Off only in tests that look at what a crash leaves.
  bool fold_on_close = true;
};

class DiskTree {
 public:
  explicit DiskTree(DiskTreeOptions options = {});
  DiskTree(const DiskTree&) = delete;
  DiskTree& operator=(const DiskTree&) = delete;
  ~DiskTree();

  // The change log beside the leaves file `file` ("x/salvo.db" -> "x/salvo-log.db").
  static std::string LogFile(const std::string& file);

  // Opens or creates `file`, the log beside it and their schema, and folds
  // what the log holds (changes committed before a crash).
  bool Open(const std::string& file, std::string* error);

  // Calls `leaf` for every stored leaf, in path order.
  bool Load(const std::function<void(std::string_view path, Value value)>& leaf, std::string* error);

  // Appends all changes to the log in one transaction; returns once it is on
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

  // How often a commit waited for SQLite's lock on the log (tests: the
  // background's checkpoints never make it).
  int64_t commit_busy_waits() const { return log_.busy_waits(); }

  // Whether the store opened on a disk too full to fold its log and has not
  // managed since: commits must wait.
  bool full() const { return full_; }

 private:
  struct LogRow;
  bool AppendLeaves(const std::string& path, const Value& v, int64_t* clear_len, int64_t* seq, std::string* error);
  bool AppendRow(const std::string& path, int64_t clear_len, const Value* leaf, int64_t* seq, std::string* error);
  // Folds up to `limit` rows; sets *rows to how many it folded. Needs fold_mu_.
  bool FoldSome(size_t limit, size_t* rows, std::string* error);
  bool FoldAll(std::string* error);
  // Which rows of a fold still matter: false for a row that later rows undo entirely.
  static std::vector<bool> Needed(const std::vector<LogRow>& rows);
  bool ApplyRow(const LogRow& row, std::string* error);
  bool Clear(const std::string& path, std::string* error);
  bool Step(Stmt& st, const std::string& path, std::string* error);
  bool CommitMeta(const DiskMeta& meta, std::string* error);
  // Whether a write finds space: rewrites the folded mark (needs fold_mu_).
  bool Probe(std::string* error);
  bool LoadWithLog(const std::function<void(std::string_view path, Value value)>& leaf, std::string* error);
  void Background();
  void StopBackground();

  const DiskTreeOptions options_;
  bool opened_ = false;

  // Held by each commit, and by the checkpoint that restarts the WAL between two.
  std::mutex commit_mu_;
  // The committer's: the log's writer. It never checkpoints by itself.
  Db log_;
  Stmt append_, drop_folded_, put_wid_, drop_wid_, put_od_, drop_od_;
  int64_t next_seq_ = 1;
  int64_t dropped_through_ = 0;  // log rows at or below this are gone

  // Under fold_mu_: the leaves file, and a second connection to the log that
  // reads it and checkpoints it.
  std::mutex fold_mu_;
  Db leaves_, log_reader_;
  Stmt read_log_, delete_exact_, delete_range_, delete_all_, insert_, set_folded_, select_all_;
  int64_t folded_through_ = 0;
  // Paths known to have no row of their own during folds (maps or absent):
  // saves the delete of an ancestor's plain value on every change under it.
  std::unordered_set<std::string> rowless_;

  // Published by folds for the committer, which then drops the rows.
  std::atomic<int64_t> folded_seq_{0};
  std::atomic<bool> full_{false};

  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  bool bg_stop_ = false;
  std::thread bg_;
};

}  // namespace salvo::server
