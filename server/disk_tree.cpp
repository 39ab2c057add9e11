#include "server/disk_tree.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cassert>
#include <filesystem>
#include <map>

namespace salvo::server {
namespace {

// Kinds of a row. Booleans need their own kind: SQLite has no boolean. In
// the log, kRemove removes the node at the row's path and all under it.
enum Kind : int64_t { kRemove = 0, kBool = 1, kInt = 2, kDouble = 3, kString = 4 };

// Rows read from the log per fold transaction.
constexpr size_t kFoldRows = 50000;
// Folded log rows a commit drops: twice what it appends (so the log shrinks
// faster than it grows), at least kMinDropRows, at most kDropRows. A fold
// publishes a second's rows at once; dropping them in a few big deletes made
// the commits that carried them many pages long, and every write queued
// behind them waited: spread thin, each commit's delete stays within the
// pages it writes anyway.
constexpr int64_t kMinDropRows = 32;
constexpr int64_t kDropRows = 4096;
// More remembered row-less paths than this and the memory is given back.
constexpr size_t kMaxRowless = 200000;

std::string Join(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "/" + key;
}

void BindLeaf(Stmt& st, int kind_col, const Value& v) {
  if (v.is_bool()) {
    st.Bind(kind_col, int64_t{kBool});
    st.Bind(kind_col + 1, int64_t{v.as_bool() ? 1 : 0});
  } else if (v.is_int()) {
    st.Bind(kind_col, int64_t{kInt});
    st.Bind(kind_col + 1, v.as_int());
  } else if (v.is_double()) {
    st.Bind(kind_col, int64_t{kDouble});
    st.Bind(kind_col + 1, v.as_double());
  } else {
    assert(v.is_string());
    st.Bind(kind_col, int64_t{kString});
    st.Bind(kind_col + 1, v.as_string());
  }
}

// False for an unknown kind.
bool ReadLeaf(const Stmt& st, int kind_col, Value* v) {
  switch (st.Int(kind_col)) {
    case kBool: *v = Value(st.Int(kind_col + 1) != 0); return true;
    case kInt: *v = Value(st.Int(kind_col + 1)); return true;
    case kDouble: *v = Value(st.Double(kind_col + 1)); return true;
    case kString: *v = Value(std::string(st.Text(kind_col + 1))); return true;
    default: return false;
  }
}

bool Prepare(Db& db, Stmt& st, const char* sql, std::string* error) { return st.Prepare(db, sql, error); }

// SQLite's words for SQLITE_FULL (a write found no space).
bool IsFull(const std::string& error) { return error.find("is full") != std::string::npos; }

}  // namespace

// A change as the log holds it: when `clear_len` >= 0, the node at the first
// clear_len bytes of `path` goes first, with all under it; then `path` takes
// `value` (a leaf), or goes with all under it when `kind` is kRemove.
struct DiskTree::LogRow {
  int64_t seq = 0;
  std::string path;
  int64_t clear_len = -1;
  int64_t kind = kRemove;
  Value value;
};

DiskTree::DiskTree(DiskTreeOptions options) : options_(options) {}

DiskTree::~DiskTree() {
  StopBackground();
  if (!options_.fold_on_close || !opened_) return;
  // A clean stop: everything into the leaves, the log emptied and its WAL
  // cut, so the next start has nothing to replay.
  std::string error;
  bool ok;
  {
    std::lock_guard lock(fold_mu_);
    ok = FoldAll(&error);
  }
  if (ok) {
    drop_folded_.Bind(1, folded_seq_.load());
    ok = Step(drop_folded_, "the folded log", &error);
  }
  int frames = 0, done = 0;
  if (ok) ok = log_.Checkpoint(SQLITE_CHECKPOINT_TRUNCATE, &frames, &done, &error);
  if (!ok) spdlog::warn("tree: closing the store: {} (the log is kept and replayed at the next start)", error);
}

std::string DiskTree::LogFile(const std::string& file) {
  std::filesystem::path p(file);
  std::filesystem::path name = p.stem();
  name += "-log";
  name += p.has_extension() ? p.extension() : std::filesystem::path(".db");
  return (p.parent_path() / name).string();
}

bool DiskTree::Open(const std::string& file, std::string* error) {
  const std::string log_file = LogFile(file);
  if (!leaves_.Open(file, error) || !log_.Open(log_file, error) || !log_reader_.Open(log_file, error))
    return false;
  // Checkpoints of the log belong to the background thread, not to commits.
  if (!log_.Exec("PRAGMA wal_autocheckpoint=0", error)) return false;
  if (!leaves_.Exec("CREATE TABLE IF NOT EXISTS tree_leaves("
                    " path TEXT PRIMARY KEY NOT NULL,"
                    " kind INTEGER NOT NULL,"
                    " value) WITHOUT ROWID;"
                    "CREATE TABLE IF NOT EXISTS tree_folded("
                    " id INTEGER PRIMARY KEY CHECK (id = 0),"
                    " seq INTEGER NOT NULL)",
                    error) ||
      !log_.Exec("CREATE TABLE IF NOT EXISTS tree_log("
                 " seq INTEGER PRIMARY KEY,"
                 " path TEXT NOT NULL,"
                 " clear_len INTEGER,"
                 " kind INTEGER NOT NULL,"
                 " value);"
                 "CREATE TABLE IF NOT EXISTS write_ids("
                 " uid TEXT NOT NULL, wid TEXT NOT NULL, sig TEXT NOT NULL, answer TEXT NOT NULL,"
                 " at INTEGER NOT NULL, PRIMARY KEY(uid, wid)) WITHOUT ROWID;"
                 "CREATE TABLE IF NOT EXISTS ondisconnect("
                 " id INTEGER PRIMARY KEY, uid TEXT NOT NULL, path TEXT NOT NULL,"
                 " remove INTEGER NOT NULL, value TEXT NOT NULL)",
                 error))
    return false;
  bool prepared =
      Prepare(log_, append_, "INSERT INTO tree_log(seq, path, clear_len, kind, value) VALUES(?1, ?2, ?3, ?4, ?5)",
              error) &&
      Prepare(log_, drop_folded_, "DELETE FROM tree_log WHERE seq <= ?1", error) &&
      Prepare(log_, put_wid_, "INSERT OR REPLACE INTO write_ids(uid, wid, sig, answer, at) VALUES(?1, ?2, ?3, ?4, ?5)",
              error) &&
      Prepare(log_, drop_wid_, "DELETE FROM write_ids WHERE uid = ?1 AND wid = ?2", error) &&
      Prepare(log_, put_od_, "INSERT OR REPLACE INTO ondisconnect(id, uid, path, remove, value) VALUES(?1, ?2, ?3, ?4, ?5)",
              error) &&
      Prepare(log_, drop_od_, "DELETE FROM ondisconnect WHERE id = ?1", error) &&
      Prepare(log_reader_, read_log_,
              "SELECT seq, path, clear_len, kind, value FROM tree_log WHERE seq > ?1 ORDER BY seq LIMIT ?2", error) &&
      Prepare(leaves_, delete_exact_, "DELETE FROM tree_leaves WHERE path = ?1", error) &&
      // Every path with the prefix "P/": "/" is 0x2F and "0" is 0x30, and
      // TEXT compares bytewise, so [P/, P0) is exactly that set.
      Prepare(leaves_, delete_range_, "DELETE FROM tree_leaves WHERE path >= ?1 AND path < ?2", error) &&
      Prepare(leaves_, delete_all_, "DELETE FROM tree_leaves", error) &&
      Prepare(leaves_, insert_, "INSERT OR REPLACE INTO tree_leaves(path, kind, value) VALUES(?1, ?2, ?3)", error) &&
      Prepare(leaves_, set_folded_, "INSERT OR REPLACE INTO tree_folded(id, seq) VALUES(0, ?1)", error) &&
      Prepare(leaves_, select_all_, "SELECT path, kind, value FROM tree_leaves ORDER BY path", error);
  if (!prepared) return false;

  Stmt folded, last;
  if (!folded.Prepare(leaves_, "SELECT seq FROM tree_folded WHERE id = 0", error) ||
      !last.Prepare(log_, "SELECT max(seq) FROM tree_log", error))
    return false;
  folded_through_ = folded.Step() == SQLITE_ROW ? folded.Int(0) : 0;
  int64_t last_seq = last.Step() == SQLITE_ROW ? last.Int(0) : 0;
  folded.Reset();
  last.Reset();
  // Sequence numbers go on after both: a log emptied by a clean stop must
  // not hand out numbers the leaves count as folded already.
  next_seq_ = std::max(folded_through_, last_seq) + 1;
  folded_seq_ = folded_through_;

  {
    std::lock_guard lock(fold_mu_);
    int64_t before = folded_through_;
    if (!FoldAll(error) || !Probe(error)) {
      if (!IsFull(*error)) return false;
      // Replaying needs space the disk does not have: start from what is
      // there, the log replayed in memory, and take no writes until a fold
      // goes through.
      spdlog::error("tree: the disk is full, the log cannot be folded ({}); starting without taking writes", *error);
      error->clear();
      full_ = true;
    }
    if (folded_through_ > before)
      spdlog::info("tree: replayed changes {} to {} from the log", before + 1, folded_through_);
  }
  if (!full_) {
    drop_folded_.Bind(1, folded_through_);
    if (!Step(drop_folded_, "the folded log", error)) return false;
  }
  dropped_through_ = folded_through_;
  opened_ = true;
  bg_ = std::thread([this] { Background(); });
  return true;
}

bool DiskTree::Load(const std::function<void(std::string_view, Value)>& leaf, std::string* error) {
  std::lock_guard lock(fold_mu_);
  if (full_) return LoadWithLog(leaf, error);
  select_all_.Reset();
  int rc;
  while ((rc = select_all_.Step()) == SQLITE_ROW) {
    std::string_view path = select_all_.Text(0);
    Value v;
    if (!ReadLeaf(select_all_, 1, &v)) {
      *error = "unknown leaf kind at " + std::string(path);
      select_all_.Reset();
      return false;
    }
    leaf(path, std::move(v));
  }
  select_all_.Reset();
  if (rc != SQLITE_DONE) {
    *error = "reading the tree: " + leaves_.LastError();
    return false;
  }
  return true;
}

bool DiskTree::Probe(std::string* error) {
  if (!leaves_.Exec("BEGIN IMMEDIATE", error)) return false;
  set_folded_.Bind(1, folded_through_);
  bool ok = Step(set_folded_, "the folded mark", error) && leaves_.Exec("COMMIT", error);
  if (!ok) leaves_.Exec("ROLLBACK", nullptr);
  return ok;
}

// The leaves with the unfolded log applied to them in memory, as a fold
// would (ApplyRow, Clear).
bool DiskTree::LoadWithLog(const std::function<void(std::string_view, Value)>& leaf, std::string* error) {
  std::map<std::string, Value, std::less<>> leaves;
  select_all_.Reset();
  int rc;
  while ((rc = select_all_.Step()) == SQLITE_ROW) {
    Value v;
    if (!ReadLeaf(select_all_, 1, &v)) {
      *error = "unknown leaf kind at " + std::string(select_all_.Text(0));
      select_all_.Reset();
      return false;
    }
    leaves.emplace(std::string(select_all_.Text(0)), std::move(v));
  }
  select_all_.Reset();
  if (rc != SQLITE_DONE) {
    *error = "reading the tree: " + leaves_.LastError();
    return false;
  }
  auto clear = [&](const std::string& path) {
    if (path.empty()) return leaves.clear();
    leaves.erase(path);
    leaves.erase(leaves.lower_bound(path + "/"), leaves.lower_bound(path + "0"));
  };
  Stmt rows;
  if (!rows.Prepare(log_reader_, "SELECT seq, path, clear_len, kind, value FROM tree_log WHERE seq > ?1 ORDER BY seq",
                    error))
    return false;
  rows.Bind(1, folded_through_);
  std::size_t replayed = 0;
  while ((rc = rows.Step()) == SQLITE_ROW) {
    std::string path(rows.Text(1));
    int64_t clear_len = rows.Type(2) == SQLITE_NULL ? -1 : rows.Int(2);
    if (rows.Int(3) == kRemove) {
      clear(path);
    } else {
      Value v;
      if (!ReadLeaf(rows, 3, &v) || clear_len > static_cast<int64_t>(path.size())) {
        *error = "a malformed log row at " + std::to_string(rows.Int(0));
        return false;
      }
      if (clear_len >= 0) clear(path.substr(0, static_cast<size_t>(clear_len)));
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        leaves.erase(path.substr(0, slash));
      clear(path);
      leaves.insert_or_assign(path, std::move(v));
    }
    ++replayed;
  }
  if (rc != SQLITE_DONE) {
    *error = "reading the log: " + log_reader_.LastError();
    return false;
  }
  spdlog::info("tree: {} log rows applied in memory", replayed);
  for (auto& [path, v] : leaves) leaf(path, std::move(v));
  return true;
}

bool DiskTree::Step(Stmt& st, const std::string& path, std::string* error) {
  int rc = st.Step();
  st.Reset();
  if (rc != SQLITE_DONE) {
    *error = "writing " + path + ": " + sqlite3_errstr(rc);
    return false;
  }
  return true;
}

namespace {
// Calls `row` with each row of `sql` on `db`; `what` names them in errors.
bool EachRow(Db& db, const char* sql, const char* what, const std::function<void(const Stmt&)>& row,
             std::string* error) {
  Stmt st;
  if (!st.Prepare(db, sql, error)) return false;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) row(st);
  if (rc != SQLITE_DONE) {
    *error = std::string("reading ") + what + ": " + db.LastError();
    return false;
  }
  return true;
}
}  // namespace

bool DiskTree::LoadWriteIds(const std::function<void(WriteIdRow)>& row, std::string* error) {
  return EachRow(log_, "SELECT uid, wid, sig, answer, at FROM write_ids ORDER BY uid, at", "the write ids",
                 [&](const Stmt& st) {
                   row({std::string(st.Text(0)), std::string(st.Text(1)), std::string(st.Text(2)),
                        std::string(st.Text(3)), st.Int(4)});
                 },
                 error);
}

bool DiskTree::LoadOnDisconnect(const std::function<void(OnDisconnectRow)>& row, std::string* error) {
  return EachRow(log_, "SELECT id, uid, path, remove, value FROM ondisconnect ORDER BY id", "the on-disconnect writes",
                 [&](const Stmt& st) {
                   row({st.Int(0), std::string(st.Text(1)), std::string(st.Text(2)), st.Int(3) != 0,
                        std::string(st.Text(4))});
                 },
                 error);
}

bool DiskTree::CommitMeta(const DiskMeta& meta, std::string* error) {
  for (const WriteIdRow& w : meta.put_wids) {
    put_wid_.Bind(1, w.uid);
    put_wid_.Bind(2, w.wid);
    put_wid_.Bind(3, w.sig);
    put_wid_.Bind(4, w.answer);
    put_wid_.Bind(5, w.at);
    if (!Step(put_wid_, "a write id", error)) return false;
  }
  // After the puts: an id may be forgotten in the batch that remembered it.
  for (const auto& [uid, wid] : meta.drop_wids) {
    drop_wid_.Bind(1, uid);
    drop_wid_.Bind(2, wid);
    if (!Step(drop_wid_, "a write id", error)) return false;
  }
  for (const OnDisconnectRow& o : meta.put_ondisconnect) {
    put_od_.Bind(1, o.id);
    put_od_.Bind(2, o.uid);
    put_od_.Bind(3, o.path);
    put_od_.Bind(4, int64_t{o.remove ? 1 : 0});
    put_od_.Bind(5, o.value);
    if (!Step(put_od_, "an on-disconnect write", error)) return false;
  }
  for (int64_t id : meta.drop_ondisconnect) {
    drop_od_.Bind(1, id);
    if (!Step(drop_od_, "an on-disconnect write", error)) return false;
  }
  return true;
}

bool DiskTree::Commit(const std::vector<DiskChange>& changes, const DiskMeta& meta, std::string* error) {
  std::lock_guard commit(commit_mu_);
  if (!log_.Exec("BEGIN IMMEDIATE", error)) return false;
  int64_t seq = next_seq_;
  bool ok = true;
  for (size_t i = 0; ok && i < changes.size(); ++i) {
    const DiskChange& c = changes[i];
    if (!c.value || c.value->is_null()) {
      ok = AppendRow(c.path, -1, nullptr, &seq, error);
    } else {
      int64_t clear_len = static_cast<int64_t>(c.path.size());
      ok = AppendLeaves(c.path, *c.value, &clear_len, &seq, error);
      // A map without a leaf (not something the store keeps) still clears.
      if (ok && clear_len >= 0) ok = AppendRow(c.path, -1, nullptr, &seq, error);
    }
  }
  int64_t budget = std::clamp(2 * (seq - next_seq_), kMinDropRows, kDropRows);
  int64_t drop_to = std::min(folded_seq_.load(), dropped_through_ + budget);
  if (ok && drop_to > dropped_through_) {
    drop_folded_.Bind(1, drop_to);
    ok = Step(drop_folded_, "the folded log", error);
  }
  if (ok) ok = CommitMeta(meta, error);
  if (ok) ok = log_.Exec("COMMIT", error);
  if (!ok) {
    log_.Exec("ROLLBACK", nullptr);
    return false;
  }
  next_seq_ = seq;
  if (drop_to > dropped_through_) dropped_through_ = drop_to;
  return true;
}

// The first leaf row of a change carries its clear; *clear_len is -1 once used.
bool DiskTree::AppendLeaves(const std::string& path, const Value& v, int64_t* clear_len, int64_t* seq,
                            std::string* error) {
  if (v.is_null()) return true;
  if (v.is_map()) {
    for (const auto& [key, child] : v.as_map())
      if (!AppendLeaves(Join(path, key), child, clear_len, seq, error)) return false;
    return true;
  }
  assert(!path.empty() && "the root is always a map");
  // A leaf replaces all under it by itself; only a map's leaves need the clear.
  int64_t clear = *clear_len == static_cast<int64_t>(path.size()) ? -1 : *clear_len;
  if (!AppendRow(path, clear, &v, seq, error)) return false;
  *clear_len = -1;
  return true;
}

bool DiskTree::AppendRow(const std::string& path, int64_t clear_len, const Value* leaf, int64_t* seq,
                         std::string* error) {
  append_.Bind(1, (*seq)++);
  append_.Bind(2, path);
  if (clear_len >= 0) append_.Bind(3, clear_len);
  if (leaf) {
    BindLeaf(append_, 4, *leaf);
  } else {
    append_.Bind(4, int64_t{kRemove});
  }
  return Step(append_, path, error);
}

bool DiskTree::FoldNow(std::string* error) {
  std::lock_guard lock(fold_mu_);
  return FoldAll(error);
}

bool DiskTree::FoldAll(std::string* error) {
  size_t rows = 0;
  do {
    if (!FoldSome(kFoldRows, &rows, error)) return false;
  } while (rows == kFoldRows);
  return true;
}

bool DiskTree::FoldSome(size_t limit, size_t* rows, std::string* error) {
  *rows = 0;
  std::vector<LogRow> batch;
  read_log_.Bind(1, folded_through_);
  read_log_.Bind(2, static_cast<int64_t>(limit));
  int rc;
  while ((rc = read_log_.Step()) == SQLITE_ROW) {
    LogRow r;
    r.seq = read_log_.Int(0);
    r.path = std::string(read_log_.Text(1));
    r.clear_len = read_log_.Type(2) == SQLITE_NULL ? -1 : read_log_.Int(2);
    r.kind = read_log_.Int(3);
    if (r.kind != kRemove) {
      if (!ReadLeaf(read_log_, 3, &r.value) || r.clear_len > static_cast<int64_t>(r.path.size())) {
        read_log_.Reset();
        *error = "a malformed log row at " + std::to_string(r.seq);
        return false;
      }
    }
    batch.push_back(std::move(r));
  }
  read_log_.Reset();  // ends the read, so checkpoints can pass it
  if (rc != SQLITE_DONE) {
    *error = "reading the log: " + log_reader_.LastError();
    return false;
  }
  if (batch.empty()) return true;

  std::vector<bool> needed = Needed(batch);
  if (!leaves_.Exec("BEGIN IMMEDIATE", error)) return false;
  bool ok = true;
  for (size_t i = 0; ok && i < batch.size(); ++i)
    if (needed[i]) ok = ApplyRow(batch[i], error);
  if (ok) {
    set_folded_.Bind(1, batch.back().seq);
    ok = Step(set_folded_, "the folded mark", error);
  }
  if (ok) ok = leaves_.Exec("COMMIT", error);
  if (!ok) {
    leaves_.Exec("ROLLBACK", nullptr);
    rowless_.clear();
    return false;
  }
  folded_through_ = batch.back().seq;
  folded_seq_ = folded_through_;
  *rows = batch.size();
  return true;
}

// A leaf row takes everything at and under its path, and under its clear,
// and drops every plain value above: an earlier row entirely inside those is
// of no effect. (A removal takes no plain value above it, so it hides
// nothing: the earlier row's drop of an ancestor's plain value still counts.)
// Turn codes rewritten many times between two folds are written once.
std::vector<bool> DiskTree::Needed(const std::vector<LogRow>& rows) {
  std::vector<bool> needed(rows.size(), true);
  std::unordered_set<std::string_view> taken;  // views into rows' paths
  auto inside = [&](std::string_view path) {
    if (taken.count(std::string_view())) return true;  // the root was replaced
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      if (taken.count(path.substr(0, slash))) return true;
    return taken.count(path) > 0;
  };
  for (size_t i = rows.size(); i-- > 0;) {
    const LogRow& r = rows[i];
    if (r.kind == kRemove) continue;
    std::string_view path = r.path;
    std::string_view clear = r.clear_len >= 0 ? path.substr(0, static_cast<size_t>(r.clear_len)) : path;
    if (inside(path) && inside(clear)) {
      needed[i] = false;
      continue;
    }
    taken.insert(path);
    taken.insert(clear);
  }
  return needed;
}

bool DiskTree::Clear(const std::string& path, std::string* error) {
  if (path.empty()) {
    rowless_.clear();
    rowless_.insert(path);
    return Step(delete_all_, "the tree", error);
  }
  delete_exact_.Bind(1, path);
  if (!Step(delete_exact_, path, error)) return false;
  delete_range_.Bind(1, path + "/");
  delete_range_.Bind(2, path + "0");
  if (!Step(delete_range_, path, error)) return false;
  rowless_.insert(path);
  return true;
}

bool DiskTree::ApplyRow(const LogRow& r, std::string* error) {
  if (r.kind == kRemove) return Clear(r.path, error);
  if (r.clear_len >= 0 && !Clear(r.path.substr(0, static_cast<size_t>(r.clear_len)), error)) return false;
  if (rowless_.size() > kMaxRowless) rowless_.clear();
  // A leaf here means every ancestor is a map now.
  for (size_t slash = r.path.find('/'); slash != std::string::npos; slash = r.path.find('/', slash + 1)) {
    std::string ancestor = r.path.substr(0, slash);
    if (rowless_.count(ancestor)) continue;
    delete_exact_.Bind(1, ancestor);
    if (!Step(delete_exact_, r.path, error)) return false;
    rowless_.insert(std::move(ancestor));
  }
  delete_range_.Bind(1, r.path + "/");
  delete_range_.Bind(2, r.path + "0");
  if (!Step(delete_range_, r.path, error)) return false;
  insert_.Bind(1, r.path);
  BindLeaf(insert_, 2, r.value);
  if (!Step(insert_, r.path, error)) return false;
  rowless_.erase(r.path);
  return true;
}

void DiskTree::Background() {
  using Clock = std::chrono::steady_clock;
  auto next_fold = Clock::now() + options_.fold_every;
  std::unique_lock lock(bg_mu_);
  while (!bg_stop_) {
    bg_cv_.wait_for(lock, options_.checkpoint_every, [this] { return bg_stop_; });
    if (bg_stop_) break;
    lock.unlock();
    std::string error;
    {
      std::lock_guard fold(fold_mu_);
      int frames = 0, done = 0;
      bool ok = log_reader_.Checkpoint(SQLITE_CHECKPOINT_PASSIVE, &frames, &done, &error);
      // Commits keep adding frames while a passive checkpoint copies, so the
      // WAL seldom starts over by itself: past the bound, the rest is copied
      // between two commits (little is left by then) and the WAL restarts.
      // Taking the commits' lock here, not SQLite's writer lock, means a
      // commit waits for this copy only, never in the busy handler's sleeps.
      if (ok && frames > options_.restart_wal_frames) {
        std::lock_guard between(commit_mu_);
        ok = log_reader_.Checkpoint(SQLITE_CHECKPOINT_RESTART, &frames, &done, &error);
      }
      if (ok && Clock::now() >= next_fold) {
        ok = FoldAll(&error);
        next_fold = Clock::now() + options_.fold_every;
        if (ok && full_) ok = Probe(&error);
        if (ok && full_) {
          spdlog::warn("tree: the log is folded, space is back; taking writes again");
          full_ = false;
        }
      }
      // The log keeps every change, so nothing is lost; a later round tries again.
      if (!ok) spdlog::error("tree: background work on the store: {}", error);
    }
    lock.lock();
  }
}

void DiskTree::StopBackground() {
  {
    std::lock_guard lock(bg_mu_);
    bg_stop_ = true;
  }
  bg_cv_.notify_all();
  if (bg_.joinable()) bg_.join();
}

}  // namespace salvo::server
