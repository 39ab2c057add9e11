#include "server/disk_tree.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <tuple>

#include "server/stage_stamps.h"

namespace salvo::server {
namespace {

// Kinds of a row. Booleans need their own kind: SQLite has no boolean. In
// the log, kRemove removes the node at the row's path and all under it.
enum Kind : int64_t { kRemove = 0, kBool = 1, kInt = 2, kDouble = 3, kString = 4 };

// More remembered row-less paths than this and the memory is given back.
constexpr size_t kMaxRowless = 200000;
// A commit's record is built in a buffer used again; one grown past this is
// given back after its commit.
constexpr size_t kKeepRecordBytes = 64 * 1024;

std::string Join(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "/" + key;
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

// SQLite's words for SQLITE_FULL (a write found no space).
bool IsFull(const std::string& error) { return error.find("is full") != std::string::npos; }

// A record's payload: varints (LEB128; signed ones zigzagged), strings as
// their length and bytes, doubles as their 8 bytes.
//   rows:  count, then per row: kind, path, clear_len + 1 (0: none), value
//   meta:  write ids put (uid, wid, sig, answer, at), dropped (uid, wid),
//          on-disconnect writes put (id, uid, path, remove, value), dropped (id)
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}
  void U(uint64_t v) {
    while (v >= 0x80) {
      out_->push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_->push_back(static_cast<char>(v));
  }
  void S(int64_t v) { U((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void Str(std::string_view s) {
    U(s.size());
    out_->append(s);
  }
  void F(double d) {
    char b[8];
    std::memcpy(b, &d, 8);
    out_->append(b, 8);
  }

 private:
  std::string* out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ == in_.size(); }
  uint64_t U() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= in_.size()) return Fail();
      auto b = static_cast<unsigned char>(in_[at_++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if (b < 0x80) return v;
    }
    return Fail();
  }
  int64_t S() {
    uint64_t u = U();
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }
  std::string Str() { return std::string(View()); }
  // A string as a view into the bytes read.
  std::string_view View() {
    uint64_t n = U();
    if (!ok_ || n > in_.size() - at_) return Fail(), std::string_view();
    std::string_view s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  double F() {
    if (in_.size() - at_ < 8) return static_cast<double>(Fail());
    double d;
    std::memcpy(&d, in_.data() + at_, 8);
    at_ += 8;
    return d;
  }
  // A count of items of at least one byte each: never more than the bytes left.
  uint64_t Count() {
    uint64_t n = U();
    if (n > in_.size() - at_) return Fail();
    return n;
  }

 private:
  uint64_t Fail() {
    ok_ = false;
    at_ = in_.size();
    return 0;
  }
  std::string_view in_;
  size_t at_ = 0;
  bool ok_ = true;
};

void PutLeaf(Writer& w, const Value& v) {
  if (v.is_bool()) {
    w.U(kBool);
    w.U(v.as_bool() ? 1 : 0);
  } else if (v.is_int()) {
    w.U(kInt);
    w.S(v.as_int());
  } else if (v.is_double()) {
    w.U(kDouble);
    w.F(v.as_double());
  } else {
    assert(v.is_string());
    w.U(kString);
    w.Str(v.as_string());
  }
}

void PutMeta(Writer& w, const DiskMeta& meta) {
  w.U(meta.put_wids.size());
  for (const WriteIdRow& r : meta.put_wids) {
    w.Str(r.uid);
    w.Str(r.wid);
    w.Str(r.sig);
    w.Str(r.answer);
    w.S(r.at);
  }
  w.U(meta.drop_wids.size());
  for (const auto& [uid, wid] : meta.drop_wids) {
    w.Str(uid);
    w.Str(wid);
  }
  w.U(meta.put_ondisconnect.size());
  for (const OnDisconnectRow& o : meta.put_ondisconnect) {
    w.S(o.id);
    w.Str(o.uid);
    w.Str(o.path);
    w.U(o.remove ? 1 : 0);
    w.Str(o.value);
  }
  w.U(meta.drop_ondisconnect.size());
  for (int64_t id : meta.drop_ondisconnect) w.S(id);
}

bool GetMeta(Reader& r, DiskMeta* meta) {
  for (uint64_t n = r.Count(); r.ok() && n-- > 0;) {
    WriteIdRow w;
    w.uid = r.Str();
    w.wid = r.Str();
    w.sig = r.Str();
    w.answer = r.Str();
    w.at = r.S();
    meta->put_wids.push_back(std::move(w));
  }
  for (uint64_t n = r.Count(); r.ok() && n-- > 0;) {
    std::string uid = r.Str();
    meta->drop_wids.emplace_back(std::move(uid), r.Str());
  }
  for (uint64_t n = r.Count(); r.ok() && n-- > 0;) {
    OnDisconnectRow o;
    o.id = r.S();
    o.uid = r.Str();
    o.path = r.Str();
    o.remove = r.U() != 0;
    o.value = r.Str();
    meta->put_ondisconnect.push_back(std::move(o));
  }
  for (uint64_t n = r.Count(); r.ok() && n-- > 0;) meta->drop_ondisconnect.push_back(r.S());
  return r.ok();
}

}  // namespace

// A change as the log holds it: when `clear_len` >= 0, the node at the first
// clear_len bytes of `path` goes first, with all under it; then `path` takes
// the leaf of `kind` (`number` for a boolean or an integer, `real`, `text`),
// or goes with all under it when `kind` is kRemove. Its strings are views
// into the bytes it was read from, which its user keeps while it uses it: a
// fold holds many rows at once, and copies of their paths and strings were
// most of what it held.
struct DiskTree::LogRow {
  std::string_view path;
  int32_t clear_len = -1;  // a path is shorter than a record (its length is 32 bits)
  int32_t kind = kRemove;
  union {
    int64_t number = 0;
    double real;
  };
  std::string_view text;

  Value value() const {
    switch (kind) {
      case kBool: return Value(number != 0);
      case kInt: return Value(number);
      case kDouble: return Value(real);
      default: return Value(std::string(text));
    }
  }
  void Bind(Stmt& st, int kind_col) const {
    st.Bind(kind_col, int64_t{kind});
    if (kind == kDouble) {
      st.Bind(kind_col + 1, real);
    } else if (kind == kString) {
      st.Bind(kind_col + 1, text);
    } else {
      st.Bind(kind_col + 1, number);
    }
  }
};

namespace {

// Ids in open addressing (linear probing, a power of two long, at most
// three quarters full); what an id stands for, and so its hash and what it
// equals, is its owner's.
class IdTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  IdTable() : slots_(1024, kNone) {}
  // The slot that holds the id `same` accepts, or the empty one where it
  // would go.
  template <typename Same>
  size_t Slot(size_t hash, Same&& same) const {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] != kNone && !same(slots_[i])) i = (i + 1) & mask;
    return i;
  }
  uint32_t operator[](size_t slot) const { return slots_[slot]; }
  // Puts `id` in the empty `slot`; `count`: the ids held with it.
  template <typename HashOf>
  void Put(size_t slot, uint32_t id, size_t count, HashOf&& hash_of) {
    slots_[slot] = id;
    if (count * 4 <= slots_.size() * 3) return;
    std::vector<uint32_t> old(slots_.size() * 2, kNone);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (uint32_t held : old) {
      if (held == kNone) continue;
      size_t i = hash_of(held) & mask;
      while (slots_[i] != kNone) i = (i + 1) & mask;
      slots_[i] = held;
    }
  }
  size_t bytes() const { return slots_.capacity() * sizeof(uint32_t); }

 private:
  std::vector<uint32_t> slots_;
};

}  // namespace

// Where a fold's rows are taken over. A leaf row takes everything at and
// under its path, and under its clear, and drops every plain value above:
// an earlier row entirely inside those is of no effect, whatever came
// between the two. (A removal takes no plain value above it, so it hides
// nothing: the earlier row's drop of an ancestor's plain value still
// counts.) So a turn code rewritten many times between two folds is
// written once, in whichever transaction of the fold holds its last write.
//
// The paths taken are a tree of their segments ("OrtakDB", a room's key,
// "Ust", "abMi"), each node holding the position in the fold of the last
// row that took its path, and each segment's bytes are kept once: a fold
// over 1,000 rooms notes some 35,000 paths, most of them a room's key
// and one of a few dozen names. Keys are exact (a node is its parent and
// its segment, a segment its bytes), never a hash alone, which on a
// collision would skip a row still needed. Past kMaxNodes paths or
// kMaxPosition rows the rest is not noted: fewer rows are skipped, none
// wrongly (every position noted is a row that did take that path).
class DiskTree::Takeovers {
 public:
  Takeovers() : nodes_{Node{kNone, kNone, 0}} {}
  // Notes the row at position `pos` of the fold (rising from call to call).
  void Note(const LogRow& r, uint64_t pos) {
    if (r.kind == kRemove || pos >= kMaxPosition) return;
    Mark(r.path, pos);
    if (r.clear_len >= 0 && static_cast<size_t>(r.clear_len) != r.path.size())
      Mark(r.path.substr(0, static_cast<size_t>(r.clear_len)), pos);
  }
  // Whether a row noted after `pos` takes over the row at `pos`.
  bool TakenAfter(const LogRow& r, uint64_t pos) const {
    if (r.kind == kRemove || pos >= kMaxPosition) return false;
    if (!InsideAfter(r.path, pos)) return false;
    return r.clear_len < 0 || static_cast<size_t>(r.clear_len) == r.path.size() ||
           InsideAfter(r.path.substr(0, static_cast<size_t>(r.clear_len)), pos);
  }
  // Paths noted, their ancestors among them, and the root.
  size_t size() const { return nodes_.size(); }
  // The memory held.
  size_t bytes() const {
    return nodes_.size() * sizeof(Node) + node_ids_.bytes() + spans_.capacity() * sizeof(Span) +
           segment_ids_.bytes() + segments_.capacity();
  }

 private:
  static constexpr uint32_t kNone = IdTable::kNone;
  static constexpr size_t kMaxNodes = size_t{1} << 20;
  static constexpr uint64_t kMaxPosition = UINT32_MAX - 1;
  struct Node {
    uint32_t parent, segment;
    uint32_t taken;  // 1 + the position of the last row that took it; 0: none did
  };
  struct Span {
    uint32_t at, len;  // segments_[at, at + len)
  };

  std::string_view Bytes(uint32_t segment) const {
    return std::string_view(segments_).substr(spans_[segment].at, spans_[segment].len);
  }
  static size_t HashOf(std::string_view segment) { return std::hash<std::string_view>{}(segment); }
  static size_t HashOf(uint32_t parent, uint32_t segment) {
    uint64_t k = ((uint64_t{parent} << 32) | segment) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(k ^ (k >> 29));
  }
  size_t SegmentSlot(std::string_view bytes, size_t hash) const {
    return segment_ids_.Slot(hash, [&](uint32_t id) { return Bytes(id) == bytes; });
  }
  size_t NodeSlot(uint32_t parent, uint32_t segment, size_t hash) const {
    return node_ids_.Slot(hash, [&](uint32_t id) { return nodes_[id].parent == parent && nodes_[id].segment == segment; });
  }
  // The node of `segment` under `parent`, made when missing (kNone when
  // there is no room for it).
  uint32_t FindOrAdd(uint32_t parent, std::string_view bytes) {
    const size_t segment_hash = HashOf(bytes);
    const size_t s = SegmentSlot(bytes, segment_hash);
    uint32_t segment = segment_ids_[s];
    if (segment == kNone) {
      if (segments_.size() + bytes.size() > UINT32_MAX) return kNone;
      segment = static_cast<uint32_t>(spans_.size());
      spans_.push_back({static_cast<uint32_t>(segments_.size()), static_cast<uint32_t>(bytes.size())});
      segments_.append(bytes);
      segment_ids_.Put(s, segment, spans_.size(), [&](uint32_t id) { return HashOf(Bytes(id)); });
    }
    const size_t node_hash = HashOf(parent, segment);
    const size_t n = NodeSlot(parent, segment, node_hash);
    if (node_ids_[n] != kNone) return node_ids_[n];
    if (nodes_.size() >= kMaxNodes) return kNone;
    const auto node = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back({parent, segment, 0});
    node_ids_.Put(n, node, nodes_.size() - 1,
                  [&](uint32_t id) { return HashOf(nodes_[id].parent, nodes_[id].segment); });
    return node;
  }
  uint32_t Find(uint32_t parent, std::string_view bytes) const {
    const size_t s = SegmentSlot(bytes, HashOf(bytes));
    const uint32_t segment = segment_ids_[s];
    if (segment == kNone) return kNone;
    return node_ids_[NodeSlot(parent, segment, HashOf(parent, segment))];
  }
  // Calls `segment` with each segment of `path` in order ("" has none)
  // while it returns true.
  template <typename Fn>
  static void EachSegment(std::string_view path, Fn&& segment) {
    for (size_t start = 0; !path.empty();) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      if (!segment(path.substr(start, end - start)) || end == path.size()) return;
      start = end + 1;
    }
  }
  void Mark(std::string_view path, uint64_t pos) {
    uint32_t at = 0;
    EachSegment(path, [&](std::string_view segment) { return (at = FindOrAdd(at, segment)) != kNone; });
    if (at != kNone) nodes_[at].taken = static_cast<uint32_t>(pos + 1);
  }
  // Whether `path`, one of its ancestors or the root was taken after `pos`.
  bool InsideAfter(std::string_view path, uint64_t pos) const {
    if (nodes_[0].taken > pos + 1) return true;
    uint32_t at = 0;
    bool inside = false;
    EachSegment(path, [&](std::string_view segment) {
      at = Find(at, segment);
      inside = at != kNone && nodes_[at].taken > pos + 1;
      return at != kNone && !inside;
    });
    return inside;
  }

  std::deque<Node> nodes_;  // [0]: the root (the path ""); in blocks, none moved or doubled
  IdTable node_ids_;        // nodes_ but the root, by (parent, segment)
  std::vector<Span> spans_;
  IdTable segment_ids_;  // spans_ by their bytes
  std::string segments_;
};

namespace {

void PutRow(Writer& w, const std::string& path, int64_t clear_len, const Value* leaf) {
  if (leaf) {
    PutLeaf(w, *leaf);  // its kind, then its value
  } else {
    w.U(kRemove);
  }
  w.Str(path);
  w.U(static_cast<uint64_t>(clear_len + 1));
}

// The first leaf row of a change carries its clear; *clear_len is -1 once used.
void PutLeaves(Writer& w, const std::string& path, const Value& v, int64_t* clear_len, uint32_t* rows) {
  if (v.is_null()) return;
  if (v.is_map()) {
    for (const auto& [key, child] : v.as_map()) PutLeaves(w, Join(path, key), child, clear_len, rows);
    return;
  }
  assert(!path.empty() && "the root is always a map");
  // A leaf replaces all under it by itself; only a map's leaves need the clear.
  PutRow(w, path, *clear_len == static_cast<int64_t>(path.size()) ? -1 : *clear_len, &v);
  ++*rows;
  *clear_len = -1;
}

// A commit's payload: the row count (4 bytes), the rows, the meta.
void Encode(const std::vector<DiskChange>& changes, const DiskMeta& meta, std::string* out) {
  const size_t count_at = out->size();
  out->append(4, '\0');
  Writer w(out);
  uint32_t rows = 0;
  for (const DiskChange& c : changes) {
    if (!c.value || c.value->is_null()) {
      PutRow(w, c.path, -1, nullptr);
      ++rows;
      continue;
    }
    int64_t clear_len = static_cast<int64_t>(c.path.size());
    PutLeaves(w, c.path, *c.value, &clear_len, &rows);
    // A map without a leaf (not something the store keeps) still clears.
    if (clear_len >= 0) {
      PutRow(w, c.path, -1, nullptr);
      ++rows;
    }
  }
  for (int i = 0; i < 4; ++i) (*out)[count_at + i] = static_cast<char>(rows >> (8 * i));
  PutMeta(w, meta);
}

}  // namespace

bool DiskTree::Decode(std::string_view payload, std::vector<LogRow>* rows, DiskMeta* meta) {
  if (payload.size() < 4) return false;
  uint32_t count = 0;
  for (int i = 0; i < 4; ++i) count |= uint32_t{static_cast<unsigned char>(payload[i])} << (8 * i);
  Reader r(payload.substr(4));
  if (count > payload.size()) return false;
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    LogRow row;
    const uint64_t kind = r.U();
    if (kind > kString) return false;
    row.kind = static_cast<int32_t>(kind);
    switch (row.kind) {
      case kRemove: break;
      case kBool: row.number = r.U() != 0 ? 1 : 0; break;
      case kInt: row.number = r.S(); break;
      case kDouble: row.real = r.F(); break;
      case kString: row.text = r.View(); break;
      default: return false;
    }
    row.path = r.View();
    const uint64_t clear = r.U();
    if (clear > row.path.size() + 1) return false;
    row.clear_len = static_cast<int32_t>(clear) - 1;
    if (rows) rows->push_back(std::move(row));
  }
  DiskMeta m;
  if (!GetMeta(r, meta ? meta : &m) || !r.done()) return false;
  return true;
}

DiskTree::DiskTree(DiskTreeOptions options) : options_(options), log_(options.log) {}

DiskTree::~DiskTree() {
  StopBackground();
  if (!options_.fold_on_close || !opened_) return;
  // A clean stop: everything into the leaves and the log's segments taken
  // away, so the next start has nothing to replay.
  std::string error;
  std::lock_guard lock(fold_mu_);
  bool ok = FoldAll(&error);
  if (ok) {
    {
      std::lock_guard commit(commit_mu_);
      log_.CloseCurrent();
    }
    ok = log_.DropThrough(folded_through_, &error);
  }
  if (!ok) spdlog::warn("tree: closing the store: {} (the log is kept and replayed at the next start)", error);
}

std::string DiskTree::LogPrefix(const std::string& file) {
  std::filesystem::path p(file);
  return (p.parent_path() / (p.stem().string() + "-log")).string();
}

std::string DiskTree::LogFile(const std::string& file) {
  std::filesystem::path p(file);
  std::filesystem::path name = p.stem();
  name += "-log";
  name += p.has_extension() ? p.extension() : std::filesystem::path(".db");
  return (p.parent_path() / name).string();
}

bool DiskTree::Open(const std::string& file, std::string* error) {
  if (!leaves_.Open(file, error)) return false;
  if (!leaves_.Exec("CREATE TABLE IF NOT EXISTS tree_leaves("
                    " path TEXT PRIMARY KEY NOT NULL,"
                    " kind INTEGER NOT NULL,"
                    " value) WITHOUT ROWID;"
                    "CREATE TABLE IF NOT EXISTS tree_folded("
                    " id INTEGER PRIMARY KEY CHECK (id = 0),"
                    " seq INTEGER NOT NULL);"
                    "CREATE TABLE IF NOT EXISTS write_ids("
                    " uid TEXT NOT NULL, wid TEXT NOT NULL, sig TEXT NOT NULL, answer TEXT NOT NULL,"
                    " at INTEGER NOT NULL, PRIMARY KEY(uid, wid)) WITHOUT ROWID;"
                    "CREATE TABLE IF NOT EXISTS ondisconnect("
                    " id INTEGER PRIMARY KEY, uid TEXT NOT NULL, path TEXT NOT NULL,"
                    " remove INTEGER NOT NULL, value TEXT NOT NULL)",
                    error))
    return false;
  bool prepared =
      delete_exact_.Prepare(leaves_, "DELETE FROM tree_leaves WHERE path = ?1", error) &&
      // Every path with the prefix "P/": "/" is 0x2F and "0" is 0x30, and
      // TEXT compares bytewise, so [P/, P0) is exactly that set.
      delete_range_.Prepare(leaves_, "DELETE FROM tree_leaves WHERE path >= ?1 AND path < ?2", error) &&
      delete_all_.Prepare(leaves_, "DELETE FROM tree_leaves", error) &&
      insert_.Prepare(leaves_, "INSERT OR REPLACE INTO tree_leaves(path, kind, value) VALUES(?1, ?2, ?3)", error) &&
      set_folded_.Prepare(leaves_, "INSERT OR REPLACE INTO tree_folded(id, seq) VALUES(0, ?1)", error) &&
      select_all_.Prepare(leaves_, "SELECT path, kind, value FROM tree_leaves ORDER BY path", error) &&
      put_wid_.Prepare(leaves_,
                       "INSERT OR REPLACE INTO write_ids(uid, wid, sig, answer, at) VALUES(?1, ?2, ?3, ?4, ?5)",
                       error) &&
      drop_wid_.Prepare(leaves_, "DELETE FROM write_ids WHERE uid = ?1 AND wid = ?2", error) &&
      put_od_.Prepare(leaves_,
                      "INSERT OR REPLACE INTO ondisconnect(id, uid, path, remove, value) VALUES(?1, ?2, ?3, ?4, ?5)",
                      error) &&
      drop_od_.Prepare(leaves_, "DELETE FROM ondisconnect WHERE id = ?1", error);
  if (!prepared) return false;

  Stmt folded;
  if (!folded.Prepare(leaves_, "SELECT seq FROM tree_folded WHERE id = 0", error)) return false;
  folded_through_ = folded.Step() == SQLITE_ROW ? static_cast<uint64_t>(folded.Int(0)) : 0;
  folded.Reset();

  std::lock_guard lock(fold_mu_);
  if (!MigrateOldLog(file, error)) return false;

  std::vector<CommitLog::Record> records;
  if (!log_.Open(LogPrefix(file), &records, error)) return false;
  // Commits are numbered one by one: one missing after the folded mark
  // means a segment is gone or damaged, and what follows it cannot be
  // applied without it.
  uint64_t last = 0, expect = folded_through_ + 1;
  for (CommitLog::Record& r : records) {
    if (r.seq <= last || (r.seq > folded_through_ && r.seq != expect)) {
      *error = "the change log is damaged: commit " + std::to_string(r.seq) + " (segment " +
               std::to_string(r.segment) + ") where commit " + std::to_string(std::max(expect, last + 1)) +
               " was due";
      return false;
    }
    last = r.seq;
    if (r.seq <= folded_through_) continue;  // folded before a crash took its segment away
    ++expect;
    if (!Decode(r.payload, nullptr, nullptr)) {
      *error = "the change log is damaged: commit " + std::to_string(r.seq) + " cannot be read";
      return false;
    }
    std::lock_guard unfolded(unfolded_mu_);
    AddUnfolded(r.seq, {r.segment, r.offset}, CommitLog::kHeader + r.payload.size());
  }
  std::vector<CommitLog::Record>().swap(records);  // read back from the segments from here on
  // Numbers go on after both: a log emptied by a clean stop must not hand
  // out numbers the leaves count as folded already.
  next_seq_ = std::max(folded_through_, last) + 1;

  uint64_t before = folded_through_;
  bool no_space = false;
  if (!FoldAll(error) || !Probe(error)) {
    if (!IsFull(*error)) return false;
    no_space = true;
  } else if (!PrepareLog(&no_space, error) && !no_space) {
    return false;
  }
  if (no_space) {
    // Replaying needs space the disk does not have: start from what is
    // there, the log replayed in memory, and take no writes until a fold
    // goes through.
    spdlog::error("tree: the disk is full ({}); starting without taking writes", *error);
    error->clear();
    full_ = true;
  }
  if (folded_through_ > before) spdlog::info("tree: replayed commits {} to {} from the log", before + 1, folded_through_);
  opened_ = true;
  bg_ = std::thread([this] { Background(); });
  return true;
}

bool DiskTree::MigrateOldLog(const std::string& file, std::string* error) {
  namespace fs = std::filesystem;
  const std::string old = LogFile(file);
  std::error_code ec;
  if (!fs::exists(old, ec)) {
    // What a removal cut short may have left.
    fs::remove(old + "-wal", ec);
    fs::remove(old + "-shm", ec);
    return true;
  }
  std::vector<LogRow> rows;
  std::deque<std::string> texts;  // what the rows' views point into
  DiskMeta meta;
  uint64_t last_seq = 0;
  {
    Db db;
    Stmt st, max_seq, wids, ods;
    if (!db.Open(old, error) ||
        !st.Prepare(db, "SELECT seq, path, clear_len, kind, value FROM tree_log WHERE seq > ?1 ORDER BY seq", error) ||
        !max_seq.Prepare(db, "SELECT coalesce(max(seq), 0) FROM tree_log", error) ||
        !wids.Prepare(db, "SELECT uid, wid, sig, answer, at FROM write_ids", error) ||
        !ods.Prepare(db, "SELECT id, uid, path, remove, value FROM ondisconnect ORDER BY id", error)) {
      *error = "reading the old change log " + old + ": " + *error;
      return false;
    }
    st.Bind(1, static_cast<int64_t>(folded_through_));
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      LogRow r;
      r.path = texts.emplace_back(st.Text(1));
      const int64_t clear_len = st.Type(2) == SQLITE_NULL ? -1 : st.Int(2);
      const int64_t kind = st.Int(3);
      bool known = kind >= kRemove && kind <= kString && clear_len >= -1 &&
                   clear_len <= static_cast<int64_t>(r.path.size());
      r.clear_len = static_cast<int32_t>(known ? clear_len : -1);
      r.kind = static_cast<int32_t>(known ? kind : kRemove);
      switch (r.kind) {
        case kRemove: break;
        case kBool: r.number = st.Int(4) != 0 ? 1 : 0; break;
        case kInt: r.number = st.Int(4); break;
        case kDouble: r.real = st.Double(4); break;
        case kString: r.text = texts.emplace_back(st.Text(4)); break;
      }
      if (!known) {
        *error = "the old change log " + old + " holds a malformed row at " + std::to_string(st.Int(0));
        return false;
      }
      rows.push_back(r);
    }
    bool ok = rc == SQLITE_DONE && max_seq.Step() == SQLITE_ROW;
    if (ok) last_seq = static_cast<uint64_t>(max_seq.Int(0));
    while (ok && (rc = wids.Step()) == SQLITE_ROW)
      meta.put_wids.push_back({std::string(wids.Text(0)), std::string(wids.Text(1)), std::string(wids.Text(2)),
                               std::string(wids.Text(3)), wids.Int(4)});
    ok = ok && rc == SQLITE_DONE;
    while (ok && (rc = ods.Step()) == SQLITE_ROW)
      meta.put_ondisconnect.push_back({ods.Int(0), std::string(ods.Text(1)), std::string(ods.Text(2)),
                                       ods.Int(3) != 0, std::string(ods.Text(4))});
    if (!ok || rc != SQLITE_DONE) {
      *error = "reading the old change log " + old + ": " + db.LastError();
      return false;
    }
  }
  // In one transaction with the mark: a crash before the old file is gone
  // moves the same again (its rows above the mark: none; its tables: the
  // same rows, replacing what the first try moved).
  std::vector<DiskMeta> metas;
  metas.push_back(std::move(meta));
  if (!Fold(rows, metas, std::max(folded_through_, last_seq), "DELETE FROM write_ids; DELETE FROM ondisconnect",
            error)) {
    *error = "moving the old change log " + old + " into the leaves file: " + *error;
    return false;
  }
  // The database first: a stray WAL without it is removed at the next open,
  // where a database without its WAL would read older rows.
  for (const std::string& f : {old, old + "-wal", old + "-shm"}) {
    fs::remove(f, ec);
    if (ec) {
      *error = "cannot remove the old change log " + f + ": " + ec.message();
      return false;
    }
  }
  spdlog::info("tree: took in the old change log: {} changes, {} write ids, {} on-disconnect writes", rows.size(),
               metas[0].put_wids.size(), metas[0].put_ondisconnect.size());
  return true;
}

bool DiskTree::PrepareLog(bool* no_space, std::string* error) { return log_.Prepare(no_space, error); }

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
  set_folded_.Bind(1, static_cast<int64_t>(folded_through_));
  bool ok = Step(set_folded_, "the folded mark", error) && leaves_.Exec("COMMIT", error);
  if (!ok) leaves_.Exec("ROLLBACK", nullptr);
  return ok;
}

std::vector<DiskTree::Unfolded> DiskTree::UnfoldedNow() {
  std::lock_guard lock(unfolded_mu_);
  return {unfolded_.begin(), unfolded_.end()};
}

uint64_t DiskTree::UnfoldedBytes() {
  std::lock_guard lock(unfolded_mu_);
  uint64_t bytes = 0;
  for (const Unfolded& run : unfolded_) bytes += run.end - run.begin;
  return bytes;
}

void DiskTree::AddUnfolded(uint64_t seq, CommitLog::Location at, uint64_t bytes) {
  if (!unfolded_.empty()) {
    Unfolded& last = unfolded_.back();
    if (last.segment == at.segment && last.end == at.offset && last.last_seq + 1 == seq) {
      last.end += bytes;
      last.last_seq = seq;
      return;
    }
  }
  unfolded_.push_back({at.segment, at.offset, at.offset + bytes, seq, seq});
}

bool DiskTree::EachRecord(const std::vector<Unfolded>& runs, const CommitLog::ReadBackFn& record,
                          std::string* error) {
  for (const Unfolded& run : runs)
    if (!log_.ReadBack(run.segment, run.begin, run.end, run.first_seq, record, error)) return false;
  return true;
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
  auto clear = [&](std::string_view path) {
    if (path.empty()) return leaves.clear();
    std::string p(path);
    leaves.erase(p);
    leaves.erase(leaves.lower_bound(p + "/"), leaves.lower_bound(p + "0"));
  };
  std::size_t replayed = 0;
  std::vector<LogRow> rows;
  auto replay = [&](uint64_t, uint64_t seq, std::string_view payload) {
    rows.clear();
    if (!DecodeRecord(seq, payload, &rows, nullptr, error)) return false;
    for (LogRow& r : rows) {
      if (r.kind == kRemove) {
        clear(r.path);
        continue;
      }
      if (r.clear_len >= 0) clear(r.path.substr(0, static_cast<size_t>(r.clear_len)));
      for (size_t slash = r.path.find('/'); slash != std::string::npos; slash = r.path.find('/', slash + 1))
        leaves.erase(std::string(r.path.substr(0, slash)));
      clear(r.path);
      leaves.insert_or_assign(std::string(r.path), r.value());
    }
    ++replayed;
    return true;
  };
  if (!EachRecord(UnfoldedNow(), replay, error)) return false;
  spdlog::info("tree: {} commits of the log applied in memory", replayed);
  for (auto& [path, v] : leaves) leaf(path, std::move(v));
  return true;
}

bool DiskTree::Step(Stmt& st, std::string_view path, std::string* error) {
  int rc = st.Step();
  st.Reset();
  if (rc != SQLITE_DONE) {
    *error = "writing " + std::string(path) + ": " + sqlite3_errstr(rc);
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

// The tables of the leaves file with the unfolded commits' meta applied in
// memory (none after an open that folded them; all of them on a full disk).
bool DiskTree::LoadWriteIds(const std::function<void(WriteIdRow)>& row, std::string* error) {
  std::map<std::pair<std::string, std::string>, WriteIdRow> ids;
  std::lock_guard lock(fold_mu_);
  if (!EachRow(leaves_, "SELECT uid, wid, sig, answer, at FROM write_ids", "the write ids",
               [&](const Stmt& st) {
                 WriteIdRow w{std::string(st.Text(0)), std::string(st.Text(1)), std::string(st.Text(2)),
                              std::string(st.Text(3)), st.Int(4)};
                 ids.insert_or_assign({w.uid, w.wid}, std::move(w));
               },
               error))
    return false;
  auto replay = [&](uint64_t, uint64_t seq, std::string_view payload) {
    DiskMeta meta;
    if (!DecodeRecord(seq, payload, nullptr, &meta, error)) return false;
    for (WriteIdRow& w : meta.put_wids) ids.insert_or_assign({w.uid, w.wid}, std::move(w));
    for (const auto& key : meta.drop_wids) ids.erase(key);
    return true;
  };
  if (!EachRecord(UnfoldedNow(), replay, error)) return false;
  std::vector<WriteIdRow> rows;
  rows.reserve(ids.size());
  for (auto& [key, w] : ids) rows.push_back(std::move(w));
  std::stable_sort(rows.begin(), rows.end(), [](const WriteIdRow& a, const WriteIdRow& b) {
    return std::tie(a.uid, a.at) < std::tie(b.uid, b.at);
  });
  for (WriteIdRow& w : rows) row(std::move(w));
  return true;
}

bool DiskTree::LoadOnDisconnect(const std::function<void(OnDisconnectRow)>& row, std::string* error) {
  std::map<int64_t, OnDisconnectRow> writes;
  std::lock_guard lock(fold_mu_);
  if (!EachRow(leaves_, "SELECT id, uid, path, remove, value FROM ondisconnect", "the on-disconnect writes",
               [&](const Stmt& st) {
                 writes[st.Int(0)] = {st.Int(0), std::string(st.Text(1)), std::string(st.Text(2)), st.Int(3) != 0,
                                      std::string(st.Text(4))};
               },
               error))
    return false;
  auto replay = [&](uint64_t, uint64_t seq, std::string_view payload) {
    DiskMeta meta;
    if (!DecodeRecord(seq, payload, nullptr, &meta, error)) return false;
    for (OnDisconnectRow& o : meta.put_ondisconnect) writes.insert_or_assign(o.id, std::move(o));
    for (int64_t id : meta.drop_ondisconnect) writes.erase(id);
    return true;
  };
  if (!EachRecord(UnfoldedNow(), replay, error)) return false;
  for (auto& [id, o] : writes) row(std::move(o));
  return true;
}

bool DiskTree::ApplyMeta(const DiskMeta& meta, std::string* error) {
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
  StageStamps::Locked();
  if (full_) {
    *error = "the disk is full: the store takes no writes until space is back";
    return false;
  }
  record_.assign(CommitLog::kHeader, '\0');
  Encode(changes, meta, &record_);
  uint64_t seq = next_seq_;
  bool no_space = false;
  int spares = log_.spares();
  CommitLog::Location at;
  bool ok = log_.Append(seq, &record_, &no_space, error, &at);
  const uint64_t bytes = record_.size();
  // The buffer is used again; one a big commit grew is not kept.
  if (record_.capacity() > kKeepRecordBytes) std::string().swap(record_);
  if (!ok) {
    if (no_space) *error = "the disk is full: " + *error;
    return false;
  }
  ++next_seq_;
  {
    std::lock_guard lock(unfolded_mu_);
    AddUnfolded(seq, at, bytes);
  }
  if (log_.spares() < spares) {
    // The writer took a spare: the background makes the next one now.
    {
      std::lock_guard lock(bg_mu_);
      bg_prepare_ = true;
    }
    bg_cv_.notify_one();
  }
  return true;
}

bool DiskTree::FoldNow(std::string* error) {
  std::lock_guard lock(fold_mu_);
  return FoldAll(error);
}

DiskTree::FoldStats DiskTree::fold_stats() {
  std::lock_guard lock(fold_mu_);
  return fold_stats_;
}

bool DiskTree::FoldAll(std::string* error) {
  const auto began = std::chrono::steady_clock::now();
  const FoldStats before = fold_stats_;
  std::vector<Unfolded> todo;
  // The new segment is made here, off the commits' lock, when the writer
  // took the last spare and the background has not made the next yet; a
  // disk too full for it is found by the commits, and Roll tries again.
  bool no_space = false;
  std::string spare_error;
  PrepareLog(&no_space, &spare_error);
  {
    // A new segment from here on: the ones before hold exactly the commits
    // taken now, and go once they are folded. Should none be made (a full
    // disk), the writer stays in its segment, which a later fold takes.
    std::lock_guard commit(commit_mu_);
    log_.Roll(&spare_error);
    todo = UnfoldedNow();
  }
  // The records are read back from their segments, which stay until the
  // DropThrough below (this thread's, under fold_mu_), twice: first to
  // note where each path is last taken over, then to fold. What the first
  // reading cannot read (a damaged record) is left out of the fold, and
  // the commits before it are folded all the same.
  Takeovers takeovers;
  std::vector<LogRow> rows;
  std::vector<Unfolded> readable;  // todo, up to a record that cannot be read
  std::string unreadable;          // why not all of it
  uint64_t position = 0;
  for (const Unfolded& run : todo) {
    Unfolded part{run.segment, run.begin, run.begin, run.first_seq, run.first_seq - 1};
    auto note = [&](uint64_t after, uint64_t seq, std::string_view payload) {
      rows.clear();
      if (!DecodeRecord(seq, payload, &rows, nullptr, &unreadable)) return false;
      for (const LogRow& r : rows) takeovers.Note(r, position++);
      part.end = after;
      part.last_seq = seq;
      return true;
    };
    const bool whole = log_.ReadBack(run.segment, run.begin, run.end, run.first_seq, note, &unreadable);
    if (part.last_seq >= part.first_seq) readable.push_back(part);
    if (!whole) break;
    unreadable.clear();
  }
  rows.clear();
  if (readable.empty()) {
    // Nothing to fold; segments a crash left after their fold still go.
    if (unreadable.empty()) return log_.DropThrough(folded_through_, error);
    *error = unreadable;
    return false;
  }
  std::vector<DiskMeta> metas;  // of the records that have any, in order
  // The gathered records' bytes, which the rows point into: blocks filled
  // up to their capacity, so that none moves.
  std::deque<std::string> held;
  auto hold = [&](std::string_view payload) {
    constexpr size_t kBlock = 64 * 1024;
    if (held.empty() || held.back().capacity() - held.back().size() < payload.size())
      held.emplace_back().reserve(std::max(kBlock, payload.size()));
    std::string& block = held.back();
    block.append(payload);
    return std::string_view(block).substr(block.size() - payload.size());
  };
  size_t bytes = 0;
  uint64_t gathered = 0;  // the last commit gathered and not folded yet
  uint64_t first = 0;     // the fold's position of rows[0]
  const uint64_t last_seq = readable.back().last_seq;
  auto fold = [&](uint64_t seq, uint64_t segment, uint64_t after, bool synced) {
    const size_t n = rows.size();
    if (!FoldGathered(&rows, &metas, takeovers, first, seq, segment, after, synced, error)) return false;
    first += n;
    held.clear();
    return true;
  };
  for (const Unfolded& run : readable) {
    auto gather = [&](uint64_t after, uint64_t seq, std::string_view payload) {
      DiskMeta meta;
      if (!DecodeRecord(seq, hold(payload), &rows, &meta, error)) return false;
      if (!meta.empty()) metas.push_back(std::move(meta));
      gathered = seq;
      bytes += CommitLog::kHeader + payload.size();
      // The last commit is folded below, in the transaction that syncs.
      if (bytes < options_.fold_bytes || seq == last_seq) return true;
      bytes = 0;
      gathered = 0;
      return fold(seq, run.segment, after, /*synced=*/false);
    };
    if (!log_.ReadBack(run.segment, run.begin, run.end, run.first_seq, gather, error)) return false;
  }
  if (gathered != 0 && !fold(gathered, readable.back().segment, readable.back().end, /*synced=*/true)) return false;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ++fold_stats_.folds;
  fold_stats_.rows += first;
  fold_stats_.seconds += seconds;
  fold_stats_.longest_seconds = std::max(fold_stats_.longest_seconds, seconds);
  fold_stats_.most_paths = std::max<uint64_t>(fold_stats_.most_paths, takeovers.size());
  fold_stats_.most_bytes = std::max<uint64_t>(fold_stats_.most_bytes, takeovers.bytes());
  spdlog::debug("tree: folded commits {} to {} in {:.1f} ms: {} rows, {} written, {} transactions; {} paths noted ({} KiB)",
                readable.front().first_seq, folded_through_, seconds * 1000, first,
                fold_stats_.written - before.written, fold_stats_.transactions - before.transactions,
                takeovers.size(), takeovers.bytes() / 1024);
  // The fold is durable (its transaction committed): the segments it covers can go.
  if (!log_.DropThrough(folded_through_, error)) return false;
  if (unreadable.empty()) return true;
  *error = unreadable;
  return false;
}

bool DiskTree::FoldGathered(std::vector<LogRow>* rows, std::vector<DiskMeta>* metas, const Takeovers& takeovers,
                            uint64_t first, uint64_t last, uint64_t segment, uint64_t after, bool synced,
                            std::string* error) {
  if (!Fold(*rows, *metas, last, nullptr, error, synced, &takeovers, first)) return false;
  rows->clear();
  metas->clear();
  {
    std::lock_guard lock(unfolded_mu_);
    while (!unfolded_.empty() && unfolded_.front().last_seq <= last) unfolded_.pop_front();
    if (!unfolded_.empty() && unfolded_.front().first_seq <= last) {
      // Folded part of the way: the rest of the run begins after `last`.
      Unfolded& rest = unfolded_.front();
      assert(rest.segment == segment);
      rest.begin = after;
      rest.first_seq = last + 1;
    }
  }
  if (options_.after_fold_step && !options_.after_fold_step(last)) {
    *error = "the fold was stopped after commit " + std::to_string(last);
    return false;
  }
  return true;
}

bool DiskTree::DecodeRecord(uint64_t seq, std::string_view payload, std::vector<LogRow>* rows, DiskMeta* meta,
                            std::string* error) {
  if (Decode(payload, rows, meta)) return true;
  *error = "the change log is damaged: commit " + std::to_string(seq) + " cannot be read";
  return false;
}

bool DiskTree::Fold(const std::vector<LogRow>& rows, const std::vector<DiskMeta>& metas, uint64_t mark,
                    const char* first, std::string* error, bool synced, const Takeovers* takeovers, uint64_t at) {
  // A transaction that more of the same fold follows need not reach the
  // disk by itself: the WAL is one file written in order, so the sync of
  // the fold's last transaction carries it, and until that sync the
  // segments it covers stay (a crash before it replays them).
  if (synced != leaves_synced_) {
    if (!leaves_.Exec(synced ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", error)) return false;
    leaves_synced_ = synced;
  }
  // Without the fold's: the rows' own, which take over earlier rows among them.
  std::optional<Takeovers> own;
  if (!takeovers) {
    own.emplace();
    for (size_t i = 0; i < rows.size(); ++i) own->Note(rows[i], i);
    takeovers = &*own;
    at = 0;
  }
  if (!leaves_.Exec("BEGIN IMMEDIATE", error)) return false;
  uint64_t written = 0;
  bool ok = ApplyRows(rows, *takeovers, at, &written, error) && (!first || leaves_.Exec(first, error));
  for (size_t i = 0; ok && i < metas.size(); ++i) ok = ApplyMeta(metas[i], error);
  if (ok) {
    set_folded_.Bind(1, static_cast<int64_t>(mark));
    ok = Step(set_folded_, "the folded mark", error);
  }
  if (ok) ok = leaves_.Exec("COMMIT", error);
  if (!ok) {
    leaves_.Exec("ROLLBACK", nullptr);
    rowless_.clear();
    return false;
  }
  ++fold_stats_.transactions;
  fold_stats_.written += written;
  folded_through_ = mark;
  return true;
}

bool DiskTree::ApplyRows(const std::vector<LogRow>& rows, const Takeovers& takeovers, uint64_t at,
                         uint64_t* written, std::string* error) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (takeovers.TakenAfter(rows[i], at + i)) continue;
    if (!ApplyRow(rows[i], error)) return false;
    ++*written;
  }
  return true;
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
  const std::string path(r.path);
  if (r.kind == kRemove) return Clear(path, error);
  if (r.clear_len >= 0 && !Clear(path.substr(0, static_cast<size_t>(r.clear_len)), error)) return false;
  if (rowless_.size() > kMaxRowless) rowless_.clear();
  // A leaf here means every ancestor is a map now.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string ancestor = path.substr(0, slash);
    if (rowless_.count(ancestor)) continue;
    delete_exact_.Bind(1, ancestor);
    if (!Step(delete_exact_, path, error)) return false;
    rowless_.insert(std::move(ancestor));
  }
  delete_range_.Bind(1, path + "/");
  delete_range_.Bind(2, path + "0");
  if (!Step(delete_range_, path, error)) return false;
  insert_.Bind(1, path);
  r.Bind(insert_, 2);
  if (!Step(insert_, path, error)) return false;
  rowless_.erase(path);
  return true;
}

void DiskTree::Background() {
  using Clock = std::chrono::steady_clock;
  // A full disk is tried again within a second: its fold is what gives the space back.
  const Clock::duration full_every = std::min<Clock::duration>(options_.fold_every, std::chrono::seconds(1));
  auto last_fold = Clock::now();
  bool fold_failed = false;  // the last fold failed: the next waits a second too
  // The unfolded bytes at the last round, and when they last changed.
  uint64_t last_bytes = 0;
  auto last_change = Clock::now();
  const auto wake = std::min<Clock::duration>(options_.fold_every, std::chrono::milliseconds(100));
  std::unique_lock lock(bg_mu_);
  while (!bg_stop_) {
    bg_cv_.wait_for(lock, wake, [this] { return bg_stop_ || bg_prepare_; });
    if (bg_stop_) break;
    bg_prepare_ = false;
    lock.unlock();
    std::string error;
    bool no_space = false;
    if (!full_) {
      // Spares ahead of the writer. Without one it goes on in the segment
      // it has, and a commit that finds that full makes one itself.
      bool ok = PrepareLog(&no_space, &error);
      if (!ok && !spares_failed_)
        spdlog::error("tree: cannot make the next log segment ({}); commits go on while the current one has room",
                      error);
      if (ok && spares_failed_) spdlog::warn("tree: log segments made again");
      spares_failed_ = !ok;
    }
    const auto now = Clock::now();
    const uint64_t bytes = UnfoldedBytes();
    if (bytes != last_bytes) {
      last_bytes = bytes;
      last_change = now;
    }
    const bool idle = bytes > 0 && now - last_change >= options_.fold_when_idle;
    const bool due = full_ || fold_failed
                         ? now - last_fold >= full_every
                         : now - last_fold >= options_.fold_every || bytes >= options_.fold_after_bytes || idle;
    if (due) {
      std::lock_guard fold(fold_mu_);
      StageStamps::Background folding(StageStamps::kFold);
      bool ok = FoldAll(&error);
      last_fold = Clock::now();
      if (ok && full_) ok = Probe(&error) && PrepareLog(&no_space, &error);
      if (ok && full_) {
        spdlog::warn("tree: the log is folded, space is back; taking writes again");
        full_ = false;
      }
      // The log keeps every change, so nothing is lost; a later round tries again.
      if (!ok && !full_) spdlog::error("tree: background work on the store: {}", error);
      fold_failed = !ok;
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
