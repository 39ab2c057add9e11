// The store's change log: what a crash leaves in it is replayed at the next
// open, folds between commits change nothing of what is read back, sequence
// numbers go on after a clean stop emptied the log, a torn tail is cut and
// damage is refused, and a folder of the old SQLite log is taken in.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>

#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "server/disk_tree.h"
#include "server/tests/test_support.h"

namespace salvo::server::testing {
namespace {

using Leaves = std::vector<std::pair<std::string, Value>>;

std::shared_ptr<const Value> V(Value x) { return std::make_shared<const Value>(std::move(x)); }

// No background fold and none at close: the log keeps what a kill -9 leaves.
DiskTreeOptions Crashing() {
  DiskTreeOptions o;
  o.fold_every = std::chrono::hours(1);
  o.fold_after_bytes = UINT64_MAX;
  o.fold_when_idle = std::chrono::hours(1);
  o.fold_on_close = false;
  return o;
}

Leaves LoadAll(const std::string& file) {
  DiskTree d(Crashing());
  std::string error;
  EXPECT_TRUE(d.Open(file, &error)) << error;
  Leaves leaves;
  EXPECT_TRUE(d.Load([&](std::string_view p, Value v) { leaves.emplace_back(std::string(p), std::move(v)); }, &error))
      << error;
  return leaves;
}

// The last commit folded into the leaves.
int64_t FoldedMark(const std::string& file) {
  Db leaves;
  Stmt folded;
  std::string error;
  EXPECT_TRUE(leaves.Open(file, &error) &&
              folded.Prepare(leaves, "SELECT coalesce(max(seq), 0) FROM tree_folded", &error))
      << error;
  EXPECT_EQ(folded.Step(), SQLITE_ROW);
  return folded.Int(0);
}

// Commits in the log's segments not folded into the leaves yet.
int64_t Unfolded(const std::string& file) {
  const int64_t mark = FoldedMark(file);
  CommitLog::Scan scan;
  std::string error;
  EXPECT_TRUE(CommitLog::Read(DiskTree::LogPrefix(file), &scan, &error)) << error;
  return std::count_if(scan.records.begin(), scan.records.end(),
                       [&](const CommitLog::Record& r) { return static_cast<int64_t>(r.seq) > mark; });
}

// Commits in the log's segments, folded or not.
size_t LogRecords(const std::string& file) {
  CommitLog::Scan scan;
  std::string error;
  EXPECT_TRUE(CommitLog::Read(DiskTree::LogPrefix(file), &scan, &error)) << error;
  return scan.records.size();
}

// Each fold takes away the segments it covered (their files used again as
// spares, up to a bound): the log on disk holds the unfolded commits only,
// and its files do not pile up over many folds. That holds whether or not
// a spare is ready when the fold begins: with none made ahead (min_spares
// 0), or made ahead but never kept (max_spares 0), the fold must still move
// the writer off the segment it is about to fold.
TEST(DiskTreeLog, FoldedSegmentsLeaveTheDisk) {
  struct Case {
    const char* name;
    int min_spares, max_spares;
    CommitLogOptions::Preallocate preallocate;
  };
  using P = CommitLogOptions::Preallocate;
  for (const Case& c : {Case{"spares kept", 1, 3, P::kWrite}, Case{"none made ahead", 0, 3, P::kWrite},
                        Case{"none kept", 1, 0, P::kFallocate}, Case{"never any", 0, 0, P::kWrite},
                        Case{"not preallocated", 1, 3, P::kNone}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string file = (dir.path() / "t.db").string();
    std::string error;
    DiskTreeOptions o = Crashing();
    o.log.segment_bytes = 4096;
    o.log.min_spares = c.min_spares;
    o.log.max_spares = c.max_spares;
    o.log.preallocate = c.preallocate;
    DiskTree d(o);
    ASSERT_TRUE(d.Open(file, &error)) << error;
    size_t most_files = 0;
    for (int round = 0; round < 30; ++round) {
      // Enough to spill over a few segments.
      for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(
            d.Commit({{"O/r" + std::to_string(i % 10) + "/Ust/abMi", V(Value(int64_t{round * 100 + i}))}}, &error))
            << error;
      ASSERT_GE(LogRecords(file), 100u);
      ASSERT_TRUE(d.FoldNow(&error)) << error;
      ASSERT_EQ(LogRecords(file), 0u) << "round " << round;
      most_files = std::max(most_files, CommitLog::Files(DiskTree::LogPrefix(file)).size());
    }
    // The segment being written and the spares.
    EXPECT_LE(most_files, 1u + std::max(c.min_spares, c.max_spares));
    ASSERT_TRUE(d.Commit({{"Q", V(Value(1))}}, &error)) << error;
    EXPECT_EQ(Unfolded(file), 1);
  }
}

// The background folds by the log's size long before its time is up, and a
// log below that size stays as it is (a fold rewrites the leaves' pages, so
// it runs seldom).
TEST(DiskTreeLog, TheBackgroundFoldsWhenTheLogHasGrown) {
  TempDir dir;
  std::string file = (dir.path() / "t.db").string();
  std::string error;
  DiskTreeOptions o = Crashing();
  o.fold_after_bytes = 16 * 1024;
  DiskTree d(o);
  ASSERT_TRUE(d.Open(file, &error)) << error;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(d.Commit({{"O/r" + std::to_string(i), V(Value(int64_t{i}))}}, &error)) << error;
  // A few of the background's rounds (one every 100 ms at most).
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(Unfolded(file), 20);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(d.Commit({{"O/big" + std::to_string(i), V(Value(std::string(1024, 'x')))}}, &error)) << error;
  // The fold runs once the log passed the size (about the 35th commit): it
  // may begin while the last commits are written, and what comes after it
  // stays, below the size again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FoldedMark(file) <= 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(FoldedMark(file), 30);
  EXPECT_LT(Unfolded(file), 16);
}

// A store whose commits stopped folds its log soon after, whatever its size.
TEST(DiskTreeLog, TheBackgroundFoldsALogThatWentQuiet) {
  TempDir dir;
  std::string file = (dir.path() / "t.db").string();
  std::string error;
  DiskTreeOptions o = Crashing();
  o.fold_when_idle = std::chrono::milliseconds(200);
  DiskTree d(o);
  ASSERT_TRUE(d.Open(file, &error)) << error;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(d.Commit({{"O/r" + std::to_string(i), V(Value(int64_t{i}))}}, &error)) << error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Unfolded(file) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Unfolded(file), 0);
  EXPECT_EQ(FoldedMark(file), 5);
}

// The same batches with no fold at all, a fold after every commit, or the
// fold of a clean close read back the same leaves.
TEST(DiskTreeLog, ReplaysWhatACrashLeftWhereverFoldsFell) {
  Value::Map room{{"A", Value("x")}, {"B", Value(Value::Map{{"C", Value(true)}, {"D", Value(1.5)}})}};
  const std::vector<std::vector<DiskChange>> batches = {
      {{"R/r1", V(Value(room))}, {"R/r2", V(Value(int64_t{-7}))}, {"R/r20", V(Value("keep"))}},
      // A map over a plain value drops the plain value; a removal takes the
      // whole subtree but not a sibling whose name only starts the same.
      {{"R/r2/x", V(Value(1))}, {"R/r1/B", nullptr}},
      // A map replaces a map: what it does not name is gone.
      {{"R/r1", V(Value(Value::Map{{"E", Value(Value::Map{{"F", Value(2)}})}}))}},
      // A plain value replaces a map, then the same path changes twice in one batch.
      {{"R/r1/E", V(Value("flat"))}, {"R/r3", V(Value(1))}, {"R/r3", V(Value(2))}},
      // A map over a plain value, then its only leaf removed: the plain value
      // stays gone, the map with it.
      {{"R/p", V(Value("plain"))}},
      {{"R/p/y", V(Value(1))}},
      {{"R/p/y", nullptr}},
      // The same turn code written over and over.
      {{"O/r/Ust", V(Value(Value::Map{{"abMi", Value(1)}}))}},
      {{"O/r/Ust", V(Value(Value::Map{{"abMi", Value(2)}, {"x", Value(0)}}))}},
      {{"O/r/Ust", V(Value(Value::Map{{"abMi", Value(3)}}))}},
  };
  const Leaves want = {{"O/r/Ust/abMi", Value(3)},
                       {"R/r1/E", Value("flat")},
                       {"R/r2/x", Value(1)},
                       {"R/r20", Value("keep")},
                       {"R/r3", Value(2)}};
  enum Folds { kNever, kEveryCommit, kOnClose };
  for (Folds folds : {kNever, kEveryCommit, kOnClose}) {
    SCOPED_TRACE(folds);
    TempDir dir;
    std::string file = (dir.path() / "t.db").string();
    {
      DiskTreeOptions o = Crashing();
      o.fold_on_close = folds == kOnClose;
      DiskTree d(o);
      std::string error;
      ASSERT_TRUE(d.Open(file, &error)) << error;
      for (const auto& b : batches) {
        ASSERT_TRUE(d.Commit(b, &error)) << error;
        if (folds == kEveryCommit) {
          ASSERT_TRUE(d.FoldNow(&error)) << error;
        }
      }
    }
    // Proof that the open below has something to replay (or nothing, after a clean close).
    if (folds == kNever) {
      EXPECT_GT(Unfolded(file), 0);
    } else if (folds == kOnClose) {
      EXPECT_EQ(Unfolded(file), 0);
    }
    EXPECT_EQ(LoadAll(file), want);
    // Opening folded the log: a second open reads the same.
    EXPECT_EQ(Unfolded(file), 0);
    EXPECT_EQ(LoadAll(file), want);
  }
}

TEST(DiskTreeLog, ChangesAfterACleanStopSurviveACrash) {
  TempDir dir;
  std::string file = (dir.path() / "t.db").string();
  std::string error;
  {
    DiskTree d;  // closes cleanly: folds and empties the log
    ASSERT_TRUE(d.Open(file, &error)) << error;
    ASSERT_TRUE(d.Commit({{"A/a", V(Value(1))}, {"A/b", V(Value(2))}}, &error)) << error;
    ASSERT_TRUE(d.Commit({{"A/c", V(Value(3))}}, &error)) << error;
  }
  {
    DiskTree d(Crashing());
    ASSERT_TRUE(d.Open(file, &error)) << error;
    ASSERT_TRUE(d.Commit({{"A/b", nullptr}, {"B", V(Value(true))}}, &error)) << error;
  }
  // Numbered below the folded mark, this would be skipped as folded already.
  EXPECT_EQ(Unfolded(file), 1);
  EXPECT_EQ(LoadAll(file), (Leaves{{"A/a", Value(1)}, {"A/c", Value(3)}, {"B", Value(true)}}));
}

TEST(DiskTreeLog, RemovingTheRootClearsEverything) {
  TempDir dir;
  std::string file = (dir.path() / "t.db").string();
  std::string error;
  {
    DiskTree d(Crashing());
    ASSERT_TRUE(d.Open(file, &error)) << error;
    ASSERT_TRUE(d.Commit({{"A/a", V(Value(1))}, {"B", V(Value("b"))}}, &error)) << error;
    ASSERT_TRUE(d.FoldNow(&error)) << error;
    ASSERT_TRUE(d.Commit({{"", nullptr}, {"C", V(Value(2.5))}}, &error)) << error;
  }
  EXPECT_EQ(LoadAll(file), (Leaves{{"C", Value(2.5)}}));
}

// Folds as often as they can run, beside commits that fill a small segment
// every few commits: what was committed is what is read back, after a clean
// close and after a crash.
TEST(DiskTreeLog, BusyBackgroundLosesNothing) {
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean);
    TempDir dir;
    std::string file = (dir.path() / "t.db").string();
    Leaves want;
    {
      DiskTreeOptions o;
      o.fold_every = std::chrono::milliseconds(2);
      o.fold_on_close = clean;
      o.log.segment_bytes = 512;
      o.log.max_spares = 2;
      DiskTree d(o);
      std::string error;
      ASSERT_TRUE(d.Open(file, &error)) << error;
      for (int i = 0; i < 300; ++i) {
        std::string room = "O/r" + std::to_string(i % 7);
        ASSERT_TRUE(d.Commit({{room + "/Ust", V(Value(Value::Map{{"abMi", Value(int64_t{i})}}))},
                              {"P/p" + std::to_string(i), V(Value(i % 2 == 0))}},
                             &error))
            << error;
      }
    }
    for (int r = 0; r < 7; ++r) {
      int last = r + (299 - r) / 7 * 7;  // the room's last write
      want.push_back({"O/r" + std::to_string(r) + "/Ust/abMi", Value(int64_t{last})});
    }
    Leaves p;
    for (int i = 0; i < 300; ++i) p.push_back({"P/p" + std::to_string(i), Value(i % 2 == 0)});
    std::sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    want.insert(want.end(), p.begin(), p.end());
    EXPECT_EQ(LoadAll(file), want);
  }
}

namespace fs = std::filesystem;

DiskTreeOptions SmallSegments(uint64_t bytes) {
  DiskTreeOptions o = Crashing();
  o.log.segment_bytes = bytes;
  o.log.min_spares = 1;
  return o;
}

void Commit(DiskTree& d, const std::vector<DiskChange>& changes) {
  std::string error;
  ASSERT_TRUE(d.Commit(changes, &error)) << error;
}

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Where the last record of the log lies: its segment and its first and end bytes.
struct LastRecord {
  std::string path;
  size_t begin = 0, end = 0;
};
LastRecord FindLast(const std::string& file) {
  CommitLog::Scan scan;
  std::string error;
  EXPECT_TRUE(CommitLog::Read(DiskTree::LogPrefix(file), &scan, &error)) << error;
  LastRecord last;
  for (const auto& seg : scan.segments)
    if (seg.last_seq != 0) {
      last.path = seg.path;
      last.end = seg.end;
      last.begin = seg.end - CommitLog::kHeader - scan.records.back().payload.size();
    }
  return last;
}

// What the tree holds after `changes`, worked out from the changes
// themselves: a value replaces all at and under its path and every plain
// value above it; a removal (or a map without a leaf) takes its path and
// all under it.
void ApplyToModel(std::map<std::string, Value>& tree, const DiskChange& c) {
  auto clear = [&](const std::string& path) {
    if (path.empty()) return tree.clear();
    tree.erase(path);
    tree.erase(tree.lower_bound(path + "/"), tree.lower_bound(path + "0"));
  };
  Leaves leaves;
  auto flatten = [&](auto& self, const std::string& path, const Value& v) -> void {
    if (!v.is_map()) return leaves.push_back({path, v});
    for (const auto& [key, child] : v.as_map()) self(self, path.empty() ? key : path + "/" + key, child);
  };
  if (c.value) flatten(flatten, c.path, *c.value);
  clear(c.path);
  if (leaves.empty()) return;
  for (size_t slash = c.path.find('/'); slash != std::string::npos; slash = c.path.find('/', slash + 1))
    tree.erase(c.path.substr(0, slash));
  for (auto& [path, v] : leaves) tree.insert_or_assign(path, v);
}

// The leaf rows of the leaves file as they are, the log not applied.
Leaves LeafRows(const std::string& file) {
  Db leaves;
  Stmt st;
  std::string error;
  EXPECT_TRUE(leaves.Open(file, &error) &&
              st.Prepare(leaves, "SELECT path, kind, value FROM tree_leaves ORDER BY path", &error))
      << error;
  Leaves rows;
  while (st.Step() == SQLITE_ROW) {
    const std::string path(st.Text(0));
    switch (st.Int(1)) {
      case 1: rows.push_back({path, Value(st.Int(2) != 0)}); break;
      case 2: rows.push_back({path, Value(st.Int(2))}); break;
      case 3: rows.push_back({path, Value(st.Double(2))}); break;
      default: rows.push_back({path, Value(std::string(st.Text(2)))}); break;
    }
  }
  return rows;
}

// A fold of one transaction a commit, each row taken over by a row of a
// later transaction, stopped after each of its transactions as a crash
// would stop it: the leaves file then lacks the rows taken over (a leaf is
// written once, by the fold's last commit that wrote it), and opening it
// replays the commits after its mark to exactly the tree of all commits.
TEST(DiskTreeLog, AFoldStoppedAfterAnyTransactionReopensToEveryCommit) {
  using Map = Value::Map;
  struct Case {
    const char* name;
    std::vector<std::vector<DiskChange>> commits;
    // In the leaves file after the first transaction alone: never there
    // (taken over later) and there (taken over by nothing).
    std::vector<std::string> skipped, kept;
  };
  const Case cases[] = {
      {"a turn code written in every commit",
       {{{"O/r1/Ust/abMi", V(Value(1))}, {"O/r2/Ust/abMi", V(Value(1))}},
        {{"O/r1/Ust/abMi", V(Value(2))}},
        {{"O/r1/Ust", V(Value(Map{{"abMi", Value(3)}, {"x", Value("y")}}))}},
        {{"O/r1/Ust/abMi", V(Value(4))}}},
       {"O/r1/Ust/abMi"},
       {"O/r2/Ust/abMi"}},
      {"removals between a row and its taker",
       {{{"A/x", V(Value(1))}, {"A/y", V(Value(1))}, {"B/z", V(Value(1))}},
        {{"A", nullptr}},
        {{"A/x", V(Value(2))}},
        {{"B/z", nullptr}},
        {{"A/y", nullptr}}},
       {"A/x"},
       {"A/y", "B/z"}},
      {"the root replaced",
       {{{"A/a", V(Value(1))}, {"B", V(Value("b"))}},
        {{"C/c", V(Value(true))}},
        {{"", V(Value(Map{{"D", Value(Map{{"d", Value(2.5)}})}}))}},
        {{"E", V(Value(5))}}},
       {"A/a", "B"},
       {}},
      {"ancestors turned into leaves and back",
       {{{"A/b/c", V(Value(1))}, {"A/b/e", V(Value(1))}, {"P/q", V(Value(1))}},
        {{"A/b", V(Value("flat"))}},
        {{"A/b/c", V(Value(2))}},
        {{"A", V(Value(7))}},
        {{"A/b/d", V(Value(3))}},
        {{"P", V(Value("p"))}},
        {{"P/q", V(Value(4))}}},
       {"A/b/c", "A/b/e", "P/q"},
       {}},
  };
  for (const Case& c : cases) {
    std::map<std::string, Value> model;
    for (const auto& commit : c.commits)
      for (const DiskChange& change : commit) ApplyToModel(model, change);
    const Leaves want(model.begin(), model.end());
    // 0: the fold runs through.
    for (uint64_t stop = 0; stop < c.commits.size(); ++stop) {
      SCOPED_TRACE(::testing::Message() << c.name << ", stopped after commit " << stop);
      TempDir dir;
      std::string file = (dir.path() / "t.db").string();
      {
        DiskTreeOptions o = Crashing();
        o.fold_bytes = 1;  // a transaction for each commit
        o.after_fold_step = [&](uint64_t mark) { return mark != stop; };
        DiskTree d(o);
        std::string error;
        ASSERT_TRUE(d.Open(file, &error)) << error;
        for (const auto& commit : c.commits) Commit(d, commit);
        EXPECT_EQ(d.FoldNow(&error), stop == 0) << error;
      }
      EXPECT_EQ(FoldedMark(file), stop == 0 ? static_cast<int64_t>(c.commits.size()) : static_cast<int64_t>(stop));
      if (stop == 1) {
        const Leaves rows = LeafRows(file);
        auto has = [&](const std::string& path) {
          return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.first == path; });
        };
        for (const std::string& path : c.skipped) EXPECT_FALSE(has(path)) << path << " was written, then taken over";
        for (const std::string& path : c.kept) EXPECT_TRUE(has(path)) << path;
      }
      EXPECT_EQ(LoadAll(file), want);
      EXPECT_EQ(Unfolded(file), 0);
      EXPECT_EQ(LoadAll(file), want);
    }
  }
}

// Random small trees (three keys a level, three levels; values, maps,
// removals, now and then the root), committed a few changes at a time and
// folded at random points, in transactions of a commit, of a few or of
// all, some folds stopped half-way and reopened: what is read back is the
// tree every change applied one after another gives.
TEST(DiskTreeLog, RandomChangesFoldToTheTreeOfEveryChange) {
  using Map = Value::Map;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    auto key = [&] { return std::string(1, static_cast<char>('a' + pick(3))); };
    auto leaf = [&]() -> Value {
      switch (pick(4)) {
        case 0: return Value(pick(2) == 0);
        case 1: return Value(int64_t{pick(100)});
        case 2: return Value(pick(100) / 4.0);
        default: return Value(std::string(static_cast<size_t>(pick(3)), 'v'));
      }
    };
    auto value = [&](auto& self, int depth) -> Value {
      if (depth == 0 || pick(3) != 0) return leaf();
      Map m;
      for (int i = 0, n = 1 + pick(3); i < n; ++i) m[key()] = self(self, depth - 1);
      return Value(std::move(m));
    };
    TempDir dir;
    std::string file = (dir.path() / "t.db").string();
    std::map<std::string, Value> model;
    const size_t fold_bytes[] = {1, 150, 1 << 20};
    DiskTreeOptions o = Crashing();
    o.fold_bytes = fold_bytes[seed % 3];
    uint64_t stop_at = 0;
    o.after_fold_step = [&](uint64_t mark) { return mark != stop_at; };
    auto d = std::make_unique<DiskTree>(o);
    std::string error;
    ASSERT_TRUE(d->Open(file, &error)) << error;
    for (uint64_t seq = 1; seq <= 80; ++seq) {
      std::vector<DiskChange> commit;
      for (int i = 0, n = 1 + pick(3); i < n; ++i) {
        std::string path = pick(25) == 0 ? "" : key();
        for (int depth = pick(3); depth > 0 && !path.empty(); --depth) path += "/" + key();
        const bool remove = pick(4) == 0;
        if (path.empty() && !remove) {
          commit.push_back({path, V(Value(Map{{key(), value(value, 2)}}))});
        } else {
          commit.push_back({path, remove ? nullptr : V(value(value, 3 - static_cast<int>(std::count(
                                                                        path.begin(), path.end(), '/'))))});
        }
        ApplyToModel(model, commit.back());
      }
      Commit(*d, commit);
      if (pick(12) != 0) continue;
      // Fold now, sometimes stopping after one of the transactions and
      // crashing there.
      stop_at = pick(2) == 0 ? seq - std::min<uint64_t>(seq - 1, static_cast<uint64_t>(pick(8))) : 0;
      if (!d->FoldNow(&error)) {
        ASSERT_NE(error.find("stopped"), std::string::npos) << error;
        d.reset();
        d = std::make_unique<DiskTree>(o);
        ASSERT_TRUE(d->Open(file, &error)) << error;
      }
      stop_at = 0;
    }
    d.reset();
    EXPECT_EQ(LoadAll(file), Leaves(model.begin(), model.end()));
  }
}

// A crash while the last record was written leaves a part of it: the rest
// zeros (a made segment), older bytes (a segment used again) or nothing (a
// file that grows). Cut at every byte of it, the open reads the commits
// before it, cuts it, and the commits after the open count.
TEST(DiskTreeLog, TornTailIsCutAtEveryByte) {
  TempDir dir;
  fs::path pristine = dir.path() / "pristine";
  fs::create_directories(pristine);
  std::string file = (pristine / "t.db").string();
  {
    DiskTree d(SmallSegments(64 * 1024));
    std::string error;
    ASSERT_TRUE(d.Open(file, &error)) << error;
    Commit(d, {{"A", V(Value(1))}});
    Commit(d, {{"B", V(Value(Value::Map{{"x", Value("two")}, {"y", Value(2.5)}}))}});
    Commit(d, {{"C", V(Value("the last one"))}, {"A", nullptr}});
  }
  const LastRecord last = FindLast(file);
  ASSERT_FALSE(last.path.empty());
  const std::string bytes = ReadBytes(last.path);
  const Leaves before_last = {{"A", Value(1)}, {"B/x", Value("two")}, {"B/y", Value(2.5)}};
  enum Rest { kZeros, kOldBytes, kNothing };
  for (Rest rest : {kZeros, kOldBytes, kNothing}) {
    for (size_t cut = last.begin; cut < last.end; ++cut) {
      SCOPED_TRACE(::testing::Message() << "rest " << rest << ", cut at " << cut - last.begin);
      fs::path run = dir.path() / "run";
      fs::remove_all(run);
      fs::copy(pristine, run);
      std::string torn = bytes;
      if (rest == kNothing) {
        torn.resize(cut);
      } else {
        for (size_t i = cut; i < last.end; ++i) torn[i] = rest == kZeros ? '\0' : static_cast<char>(0x5a + i);
      }
      // Zeros where the record has zeros anyway: nothing is torn.
      if (torn == bytes) continue;
      const std::string segment = (run / fs::path(last.path).filename()).string();
      WriteBytes(segment, torn);
      std::string run_file = (run / "t.db").string();
      {
        DiskTree d(SmallSegments(64 * 1024));
        std::string error;
        ASSERT_TRUE(d.Open(run_file, &error)) << error;
        Leaves leaves;
        ASSERT_TRUE(d.Load([&](std::string_view p, Value v) { leaves.emplace_back(std::string(p), std::move(v)); },
                           &error));
        ASSERT_EQ(leaves, before_last);
        Commit(d, {{"D", V(Value(true))}});
      }
      // Folded at the open: nothing of the torn record comes back, the commit after it does.
      Leaves want = before_last;
      want.push_back({"D", Value(true)});
      ASSERT_EQ(LoadAll(run_file), want);
    }
  }
}

// Folded segments used again keep their old records behind the new ones.
// A crash while the writer is in such a segment leaves a log that reads
// back the commits since the last fold only, in order, none of the old
// ones; the leaves read back are the last values.
TEST(DiskTreeLog, ACrashInASegmentUsedAgainReadsOnlyItsNewRecords) {
  for (int after_fold : {1, 5, 40, 90}) {
    SCOPED_TRACE(after_fold);
    TempDir dir;
    std::string file = (dir.path() / "t.db").string();
    DiskTreeOptions o = Crashing();
    o.log.segment_bytes = 4096;
    // No spares made ahead: every spare is a folded segment renamed, so the
    // fold moves the writer into one.
    o.log.min_spares = 0;
    o.log.max_spares = 4;
    int64_t n = 0;
    {
      DiskTree d(o);
      std::string error;
      ASSERT_TRUE(d.Open(file, &error)) << error;
      for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 100; ++i, ++n) Commit(d, {{"K" + std::to_string(n % 10), V(Value(n))}});
        ASSERT_TRUE(d.FoldNow(&error)) << error;
      }
      for (int i = 0; i < after_fold; ++i, ++n) Commit(d, {{"K" + std::to_string(n % 10), V(Value(n))}});
    }  // no fold at close: what a kill leaves
    CommitLog::Scan scan;
    std::string error;
    ASSERT_TRUE(CommitLog::Read(DiskTree::LogPrefix(file), &scan, &error)) << error;
    ASSERT_EQ(scan.records.size(), static_cast<size_t>(after_fold));
    for (size_t i = 0; i < scan.records.size(); ++i)
      EXPECT_EQ(scan.records[i].seq, static_cast<uint64_t>(n - after_fold) + 1 + i);
    // The case is the one meant: a segment with records and whole old
    // records of another segment behind them.
    bool old_behind = false;
    for (const auto& seg : scan.segments) {
      if (seg.last_seq == 0) continue;
      std::string b = ReadBytes(seg.path);
      old_behind = old_behind || std::any_of(b.begin() + static_cast<std::ptrdiff_t>(seg.end + CommitLog::kHeader),
                                             b.end(), [](char c) { return c != 0; });
    }
    EXPECT_TRUE(old_behind);
    Leaves want;
    for (int64_t k = n - 10; k < n; ++k) want.push_back({"K" + std::to_string(k % 10), Value(k)});
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(LoadAll(file), want);
  }
}

// A bad record with whole records after it is damage, not a torn tail:
// the open fails and names it, rather than drop the commits that follow,
// and changes nothing (mended, the log opens with all of them). The same
// for a segment's last record when a later segment holds more.
TEST(DiskTreeLog, DamageBeforeTheEndFailsTheOpen) {
  struct Case {
    const char* name;
    uint64_t segment_bytes;
    int commits;
  };
  // Three records in one segment, the middle one damaged; or records over
  // many small segments, the last of the first segment damaged.
  const Case cases[] = {{"inside a segment", 64 * 1024, 3}, {"the last of a segment", 256, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string file = (dir.path() / "t.db").string();
    Leaves want;
    {
      DiskTree d(SmallSegments(c.segment_bytes));
      std::string error;
      ASSERT_TRUE(d.Open(file, &error)) << error;
      for (int i = 0; i < c.commits; ++i) {
        std::string key = "K" + std::to_string(100 + i);
        Commit(d, {{key, V(Value(std::string(40, 'a' + i % 26)))}});
        want.push_back({key, Value(std::string(40, 'a' + i % 26))});
      }
    }
    CommitLog::Scan scan;
    std::string error;
    ASSERT_TRUE(CommitLog::Read(DiskTree::LogPrefix(file), &scan, &error)) << error;
    ASSERT_EQ(scan.records.size(), static_cast<size_t>(c.commits));
    auto first = std::find_if(scan.segments.begin(), scan.segments.end(), [](const auto& s) { return s.last_seq != 0; });
    ASSERT_NE(first, scan.segments.end());
    const uint64_t seq = c.commits == 3 ? scan.records[1].seq : first->last_seq;
    ASSERT_LT(seq, scan.records.back().seq) << "the damaged record must not be the last one";
    // The byte in the middle of its payload.
    size_t at = 0;
    const CommitLog::Record* r = nullptr;
    for (const auto& rec : scan.records) {
      if (rec.segment != first->index) continue;
      if (rec.seq == seq) {
        r = &rec;
        break;
      }
      at += CommitLog::kHeader + rec.payload.size();
    }
    ASSERT_NE(r, nullptr);
    std::string bytes = ReadBytes(first->path), damaged = bytes;
    damaged[at + CommitLog::kHeader + r->payload.size() / 2] ^= 0x10;
    WriteBytes(first->path, damaged);
    {
      DiskTree d(SmallSegments(c.segment_bytes));
      EXPECT_FALSE(d.Open(file, &error));
      EXPECT_NE(error.find("damaged"), std::string::npos) << error;
    }
    EXPECT_EQ(ReadBytes(first->path), damaged) << "the open changed the damaged segment";
    WriteBytes(first->path, bytes);
    EXPECT_EQ(LoadAll(file), want);
  }
}

// A crash after a fold's transaction and before the segments it covered
// were taken away leaves those segments: the open skips what the mark says
// is folded (replayed, the older value would come back), and takes them away.
TEST(DiskTreeLog, CrashBetweenFoldAndSegmentRemoval) {
  for (bool both : {false, true}) {
    SCOPED_TRACE(both);
    TempDir dir;
    fs::path data = dir.path() / "data", saved = dir.path() / "saved";
    fs::create_directories(data);
    fs::create_directories(saved);
    std::string file = (data / "t.db").string();
    auto save = [&] {
      for (const std::string& f : CommitLog::Files(DiskTree::LogPrefix(file)))
        fs::copy_file(f, saved / fs::path(f).filename(), fs::copy_options::overwrite_existing);
    };
    {
      DiskTree d(Crashing());
      std::string error;
      ASSERT_TRUE(d.Open(file, &error)) << error;
      Commit(d, {{"A", V(Value("old"))}});
      save();
      ASSERT_TRUE(d.FoldNow(&error)) << error;
      Commit(d, {{"A", V(Value("new"))}});
      if (both) save();
      ASSERT_TRUE(d.FoldNow(&error)) << error;
      Commit(d, {{"B", V(Value(3))}});
    }
    ASSERT_EQ(Unfolded(file), 1);
    // Put back what the folds took away, as a crash before their removal leaves it.
    for (const auto& e : fs::directory_iterator(saved))
      if (!fs::exists(data / e.path().filename())) fs::copy_file(e.path(), data / e.path().filename());
    ASSERT_GT(LogRecords(file), 1u);
    EXPECT_EQ(LoadAll(file), (Leaves{{"A", Value("new")}, {"B", Value(3)}}));
    EXPECT_EQ(LogRecords(file), 0u) << "the folded segments are still there";
    EXPECT_EQ(LoadAll(file), (Leaves{{"A", Value("new")}, {"B", Value(3)}}));
  }
}

// A data folder of the SQLite change log (its schema and rows as that
// store wrote them: changes folded and not, write ids, on-disconnect
// writes) opens with nothing lost, once: the old log is gone after it, and
// the commits after it go on from its numbers.
TEST(DiskTreeLog, TakesInAFolderOfTheOldLog) {
  TempDir dir;
  const fs::path old_server = dir.path() / "old", data = dir.path() / "data";
  fs::create_directories(old_server);
  fs::create_directories(data);
  std::string file = (data / "salvo.db").string();
  {
    const std::string old_file = (old_server / "salvo.db").string();
    Db leaves, log;
    std::string error;
    ASSERT_TRUE(leaves.Open(old_file, &error) && log.Open(DiskTree::LogFile(old_file), &error)) << error;
    // As the old store ran it: checkpoints of the log its own business, so
    // what a kill leaves is in the log's WAL.
    ASSERT_TRUE(log.Exec("PRAGMA wal_autocheckpoint=0", &error)) << error;
    ASSERT_TRUE(leaves.Exec("CREATE TABLE tree_leaves(path TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, value)"
                            " WITHOUT ROWID;"
                            "CREATE TABLE tree_folded(id INTEGER PRIMARY KEY CHECK (id = 0), seq INTEGER NOT NULL);"
                            // Rows 1 to 3 folded: X took "new" from row 3.
                            "INSERT INTO tree_leaves VALUES('R/X', 4, 'new'), ('R/Z/a', 2, 7), ('S', 1, 1);"
                            "INSERT INTO tree_folded VALUES(0, 3)",
                            &error))
        << error;
    ASSERT_TRUE(log.Exec("CREATE TABLE tree_log(seq INTEGER PRIMARY KEY, path TEXT NOT NULL, clear_len INTEGER,"
                         " kind INTEGER NOT NULL, value);"
                         "CREATE TABLE write_ids(uid TEXT NOT NULL, wid TEXT NOT NULL, sig TEXT NOT NULL,"
                         " answer TEXT NOT NULL, at INTEGER NOT NULL, PRIMARY KEY(uid, wid)) WITHOUT ROWID;"
                         "CREATE TABLE ondisconnect(id INTEGER PRIMARY KEY, uid TEXT NOT NULL, path TEXT NOT NULL,"
                         " remove INTEGER NOT NULL, value TEXT NOT NULL);"
                         // Row 2 is folded: replayed, X would be "stale" again.
                         "INSERT INTO tree_log VALUES(2, 'R/X', NULL, 4, 'stale'), (3, 'R/X', NULL, 4, 'new'),"
                         // Not folded: a map over R/Y (its first leaf clears R/Y), a removal, a double.
                         " (4, 'R/Y/b', 3, 3, 0.5), (5, 'R/Y/c', NULL, 1, 0), (6, 'R/Z', NULL, 0, NULL),"
                         " (7, 'T', NULL, 4, 'x');"
                         "INSERT INTO write_ids VALUES('u1', 'w2', 'update:R', '{}', 20), ('u1', 'w1', 'set:R', '{\"a\":1}', 10),"
                         " ('u2', 'w1', 'remove:S', '{}', 5);"
                         "INSERT INTO ondisconnect VALUES(4, 'u1', 'R/on', 1, ''), (9, 'u2', 'R/on2', 0, '{\"k\":1}')",
                         &error))
        << error;
    // The files as a kill -9 of the old server leaves them (copied while
    // its connections are open: a clean close would checkpoint the WAL).
    for (const auto& e : fs::directory_iterator(old_server))
      if (e.path().filename().string().find("-shm") == std::string::npos)
        fs::copy_file(e.path(), data / e.path().filename());
  }
  ASSERT_TRUE(fs::exists(DiskTree::LogFile(file) + "-wal"));
  ASSERT_GT(fs::file_size(DiskTree::LogFile(file) + "-wal"), 0u) << "the old log's rows are to be in its WAL";
  const Leaves want = {{"R/X", Value("new")}, {"R/Y/b", Value(0.5)}, {"R/Y/c", Value(false)},
                       {"S", Value(true)}, {"T", Value("x")}};
  auto check = [&](DiskTree& d) {
    std::string error;
    Leaves leaves;
    ASSERT_TRUE(d.Load([&](std::string_view p, Value v) { leaves.emplace_back(std::string(p), std::move(v)); },
                       &error));
    EXPECT_EQ(leaves, want);
    std::vector<std::string> ids;
    ASSERT_TRUE(d.LoadWriteIds([&](WriteIdRow w) {
      ids.push_back(w.uid + " " + w.wid + " " + w.sig + " " + w.answer + " " + std::to_string(w.at));
    }, &error));
    EXPECT_EQ(ids, (std::vector<std::string>{"u1 w1 set:R {\"a\":1} 10", "u1 w2 update:R {} 20", "u2 w1 remove:S {} 5"}));
    std::vector<std::string> ods;
    ASSERT_TRUE(d.LoadOnDisconnect([&](OnDisconnectRow o) {
      ods.push_back(std::to_string(o.id) + " " + o.uid + " " + o.path + " " + (o.remove ? "remove" : o.value));
    }, &error));
    EXPECT_EQ(ods, (std::vector<std::string>{"4 u1 R/on remove", "9 u2 R/on2 {\"k\":1}"}));
  };
  {
    DiskTree d(Crashing());
    std::string error;
    ASSERT_TRUE(d.Open(file, &error)) << error;
    check(d);
    EXPECT_FALSE(fs::exists(DiskTree::LogFile(file)));
    EXPECT_FALSE(fs::exists(DiskTree::LogFile(file) + "-wal"));
    DiskMeta meta;
    meta.drop_wids.push_back({"u1", "w1"});
    ASSERT_TRUE(d.Commit({{"U", V(Value(1))}}, meta, &error)) << error;
  }
  // Numbered after the old rows: the folded mark (7) does not hide it.
  EXPECT_EQ(Unfolded(file), 1);
  DiskTree d(Crashing());
  std::string error;
  ASSERT_TRUE(d.Open(file, &error)) << error;
  std::vector<std::string> ids;
  ASSERT_TRUE(d.LoadWriteIds([&](WriteIdRow w) { ids.push_back(w.uid + " " + w.wid); }, &error));
  EXPECT_EQ(ids, (std::vector<std::string>{"u1 w2", "u2 w1"}));
}

// The fold and the replays read the commits back from the log's segments.
// Over segment boundaries (a few records a segment, or each record bigger
// than a segment and in one of its own), in one transaction of the leaves
// file or many, and wherever a fold stops: not at all (a crash: the open
// replays), through the end, or at a record damaged after it was written
// (the fold refuses it and keeps the transactions before it), then going on
// once the record is whole again, or crashing there. What is read back is
// what was committed: the leaves, and the write ids, whose puts and drops
// count in commit order (one is dropped, then put again).
TEST(DiskTreeLog, FoldsWhatItReadsBackFromTheSegments) {
  struct Case {
    const char* name;
    uint64_t segment_bytes;
    size_t fold_bytes;
    size_t value_bytes;
  };
  const Case cases[] = {{"one segment, one transaction", 1 << 20, 400 * 1000, 100},
                        {"a few records a segment, a transaction every few", 4096, 2500, 900},
                        {"a segment of its own for each record", 512, 1, 2000}};
  enum Stop { kNoFold, kFoldsThrough, kDamagedThenWhole, kDamagedThenCrash };
  constexpr int kCommits = 40, kDamaged = 25;
  for (const Case& c : cases) {
    for (Stop stop : {kNoFold, kFoldsThrough, kDamagedThenWhole, kDamagedThenCrash}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", stop " << stop);
      TempDir dir;
      std::string file = (dir.path() / "t.db").string();
      DiskTreeOptions o = SmallSegments(c.segment_bytes);
      o.fold_bytes = c.fold_bytes;
      o.log.max_spares = 4;
      std::map<std::string, Value> leaves;
      std::map<std::string, int64_t> wids;  // wid -> at
      std::string error, damaged_segment, whole_bytes;
      {
        DiskTree d(o);
        ASSERT_TRUE(d.Open(file, &error)) << error;
        for (int i = 0; i < kCommits; ++i) {
          const std::string room = "R/r" + std::to_string(i % 6);
          std::vector<DiskChange> changes;
          leaves.erase(room + "/n");
          leaves.erase(room + "/v");
          if (i % 7 == 6) {
            changes.push_back({room, nullptr});
          } else {
            std::string v = std::to_string(i) + std::string(c.value_bytes, static_cast<char>('a' + i % 26));
            changes.push_back({room, V(Value(Value::Map{{"n", Value(int64_t{i})}, {"v", Value(v)}}))});
            leaves[room + "/n"] = Value(int64_t{i});
            leaves[room + "/v"] = Value(v);
          }
          DiskMeta meta;
          const std::string wid = i == 20 ? "w0" : "w" + std::to_string(i);
          meta.put_wids.push_back({"u", wid, "sig", "{}", i});
          wids[wid] = i;
          if (i == 3) {
            meta.drop_wids.emplace_back("u", "w0");
            wids.erase("w0");
          }
          ASSERT_TRUE(d.Commit(changes, meta, &error)) << error;
        }
        if (stop == kFoldsThrough) {
          ASSERT_TRUE(d.FoldNow(&error)) << error;
        }
        if (stop == kDamagedThenWhole || stop == kDamagedThenCrash) {
          CommitLog::Scan scan;
          ASSERT_TRUE(CommitLog::Read(DiskTree::LogPrefix(file), &scan, &error)) << error;
          auto r = std::find_if(scan.records.begin(), scan.records.end(),
                                [&](const CommitLog::Record& x) { return x.seq == kDamaged; });
          ASSERT_NE(r, scan.records.end());
          auto seg = std::find_if(scan.segments.begin(), scan.segments.end(),
                                  [&](const auto& x) { return x.index == r->segment; });
          damaged_segment = seg->path;
          whole_bytes = ReadBytes(damaged_segment);
          std::string bytes = whole_bytes;
          bytes[r->offset + CommitLog::kHeader + r->payload.size() / 2] ^= 0x10;
          WriteBytes(damaged_segment, bytes);
          EXPECT_FALSE(d.FoldNow(&error));
          EXPECT_NE(error.find("damaged"), std::string::npos) << error;
          // The transactions before the damaged record stand, none after it.
          const int64_t mark = FoldedMark(file);
          EXPECT_LT(mark, kDamaged);
          if (c.fold_bytes < 1000) {
            EXPECT_EQ(mark, kDamaged - 1);
          }
          if (stop == kDamagedThenWhole) {
            WriteBytes(damaged_segment, whole_bytes);
            ASSERT_TRUE(d.FoldNow(&error)) << error;
            EXPECT_EQ(Unfolded(file), 0);
            EXPECT_EQ(LogRecords(file), 0u);
          }
        }
      }  // no fold at close: what a kill leaves
      if (stop == kNoFold) {
        EXPECT_EQ(Unfolded(file), kCommits);
      }
      if (stop == kDamagedThenCrash) WriteBytes(damaged_segment, whole_bytes);
      EXPECT_EQ(LoadAll(file), Leaves(leaves.begin(), leaves.end()));
      DiskTree d(Crashing());
      ASSERT_TRUE(d.Open(file, &error)) << error;
      std::vector<std::pair<int64_t, std::string>> want_ids, ids;
      for (const auto& [wid, at] : wids) want_ids.emplace_back(at, wid);
      std::sort(want_ids.begin(), want_ids.end());
      ASSERT_TRUE(d.LoadWriteIds([&](WriteIdRow w) { ids.emplace_back(w.at, w.wid); }, &error)) << error;
      EXPECT_EQ(ids, want_ids);
    }
  }
}

// Reading records back finds exactly the records asked for or fails: not
// from a segment taken away (renamed into the spares), nor from its file
// written again under the new number, nor past what was written.
TEST(CommitLogReadBack, FindsTheRecordsAskedForOrFails) {
  TempDir dir;
  const std::string prefix = (dir.path() / "log").string();
  CommitLogOptions o;
  o.segment_bytes = 4096;
  o.min_spares = 0;
  o.max_spares = 4;
  CommitLog log(o);
  std::string error;
  std::vector<CommitLog::Record> none;
  ASSERT_TRUE(log.Open(prefix, &none, &error)) << error;
  auto append = [&](uint64_t seq, const std::string& payload) {
    std::string record(CommitLog::kHeader, '\0');
    record += payload;
    bool no_space = false;
    CommitLog::Location at;
    EXPECT_TRUE(log.Append(seq, &record, &no_space, &error, &at)) << error;
    return at;
  };
  struct Got {
    uint64_t after, seq;
    std::string payload;
    bool operator==(const Got&) const = default;
  };
  auto read = [&](CommitLog::Location from, uint64_t end, uint64_t first_seq, std::vector<Got>* got) {
    return log.ReadBack(from.segment, from.offset, end, first_seq,
                        [&](uint64_t after, uint64_t seq, std::string_view payload) {
                          got->push_back({after, seq, std::string(payload)});
                          return true;
                        },
                        &error);
  };
  const std::string second = "the second record";
  const CommitLog::Location one = append(1, "one"), two = append(2, second);
  const uint64_t end = two.offset + CommitLog::kHeader + second.size();
  ASSERT_EQ(two.segment, one.segment);
  std::vector<Got> got;
  ASSERT_TRUE(read(one, end, 1, &got)) << error;
  EXPECT_EQ(got, (std::vector<Got>{{two.offset, 1, "one"}, {end, 2, second}}));
  struct Bad {
    const char* name;
    CommitLog::Location from;
    uint64_t end, first_seq;
  };
  for (const Bad& b : {Bad{"numbered otherwise", one, end, 2}, Bad{"a byte short", one, end - 1, 1},
                       Bad{"past the end", one, end + CommitLog::kHeader, 1},
                       Bad{"from inside a record", {one.segment, one.offset + 1}, end, 1}}) {
    SCOPED_TRACE(b.name);
    got.clear();
    EXPECT_FALSE(read(b.from, b.end, b.first_seq, &got));
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
  }
  // Folded: the segment is renamed into the spares, and the writer goes
  // into it after the next segment.
  ASSERT_TRUE(log.Roll(&error)) << error;
  ASSERT_TRUE(log.DropThrough(2, &error)) << error;
  got.clear();
  EXPECT_FALSE(read(one, end, 1, &got));
  EXPECT_NE(error.find("gone"), std::string::npos) << error;
  append(3, "three");
  ASSERT_TRUE(log.Roll(&error)) << error;
  const CommitLog::Location four = append(4, "four");
  ASSERT_EQ(four.offset, 0u);
  ASSERT_NE(four.segment, one.segment);
  // The folded segment's file, its old records behind the new one.
  std::string reused;
  for (const std::string& f : CommitLog::Files(prefix))
    if (std::stoull(f.substr(f.size() - 12)) == four.segment) reused = ReadBytes(f);
  ASSERT_NE(reused.find("second record"), std::string::npos) << "the writer is not in the folded segment's file";
  for (uint64_t first : {uint64_t{1}, uint64_t{4}}) {
    got.clear();
    EXPECT_FALSE(read(four, end, first, &got));
    EXPECT_EQ(got.size(), first == 4 ? 1u : 0u);
  }
  got.clear();
  ASSERT_TRUE(read(four, CommitLog::kHeader + 4, 4, &got)) << error;
  EXPECT_EQ(got, (std::vector<Got>{{CommitLog::kHeader + 4, 4, "four"}}));
}

// A disk that fills while the store runs: commits go on in the segments
// made before (their blocks are there already), then the first that finds
// no room fails and nothing of it is stored. Opened on the full disk, the
// store serves what was committed and takes no commit; once space is back,
// it takes them again. Needs the right to mount a small tmpfs.
TEST(DiskTreeLog, FullDisk) {
  TempDir dir;
  fs::path at = dir.path() / "disk";
  fs::create_directories(at);
  if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{at};
  std::string file = (at / "t.db").string();
  DiskTreeOptions o = SmallSegments(64 * 1024);
  o.log.max_spares = 1;
  auto value = [](int i) { return std::string(1000, static_cast<char>('a' + i % 26)); };
  Leaves acknowledged;
  int failed_at = -1;
  {
    DiskTree d(o);
    std::string error;
    ASSERT_TRUE(d.Open(file, &error)) << error;
    Commit(d, {{"K000", V(Value(value(0)))}});
    acknowledged.push_back({"K000", Value(value(0))});
    {
      std::FILE* f = std::fopen((at / "filler").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::string block(4096, 'x');
      while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
      }
      std::fclose(f);
    }
    for (int i = 1; i < 500 && failed_at < 0; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "K%03d", i);
      if (d.Commit({{key, V(Value(value(i)))}}, &error)) {
        acknowledged.push_back({key, Value(value(i))});
      } else {
        failed_at = i;
        EXPECT_NE(error.find("full"), std::string::npos) << error;
      }
    }
  }
  ASSERT_GT(failed_at, 1) << "no commit went into the segments made before the disk was full";
  {
    DiskTree d(o);
    std::string error;
    ASSERT_TRUE(d.Open(file, &error)) << error;
    EXPECT_TRUE(d.full());
    Leaves leaves;
    ASSERT_TRUE(d.Load([&](std::string_view p, Value v) { leaves.emplace_back(std::string(p), std::move(v)); },
                       &error));
    EXPECT_EQ(leaves, acknowledged);
    EXPECT_FALSE(d.Commit({{"X", V(Value(1))}}, &error));
  }
  fs::remove(at / "filler");
  {
    DiskTreeOptions folding = o;
    folding.fold_every = std::chrono::milliseconds(20);
    DiskTree d(folding);
    std::string error;
    ASSERT_TRUE(d.Open(file, &error)) << error;
    EXPECT_FALSE(d.full());
    Commit(d, {{"X", V(Value(1))}});
  }
  acknowledged.push_back({"X", Value(1)});
  EXPECT_EQ(LoadAll(file), acknowledged);
}

// A commit whose write fails part of the way (here: past the process's
// file size limit, in a log whose files grow) is reported failed, and
// nothing of it is read back: the commits before it are, the log takes
// no more, and the next open goes on after the last whole commit.
TEST(DiskTreeLog, AFailedWriteStoresNothingOfItsCommit) {
  TempDir dir;
  std::string file = (dir.path() / "t.db").string();
  DiskTreeOptions o = Crashing();
  o.log.preallocate = CommitLogOptions::Preallocate::kNone;
  o.log.segment_bytes = 1 << 20;
  Leaves acknowledged;
  {
    DiskTree d(o);
    std::string error;
    ASSERT_TRUE(d.Open(file, &error)) << error;
    // The leaves file is written at open only: a limit above it and below
    // the segment's end makes a commit's write stop half-way.
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 200 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool failed = false;
    for (int i = 0; i < 400 && !failed; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "K%03d", i);
      std::string value(1000, static_cast<char>('a' + i % 26));
      if (d.Commit({{key, V(Value(value))}}, &error)) {
        acknowledged.push_back({key, Value(value)});
      } else {
        failed = true;
      }
    }
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(failed) << "no write reached the limit";
    ASSERT_GT(acknowledged.size(), 10u);
    // Once a write failed, the log takes nothing more.
    EXPECT_FALSE(d.Commit({{"After", V(Value(1))}}, &error));
    EXPECT_NE(error.find("failed before"), std::string::npos) << error;
  }
  EXPECT_EQ(LoadAll(file), acknowledged);
  {
    DiskTree d(o);
    std::string error;
    ASSERT_TRUE(d.Open(file, &error)) << error;
    Commit(d, {{"After", V(Value(1))}});
  }
  acknowledged.insert(acknowledged.begin(), {"After", Value(1)});  // path order
  EXPECT_EQ(LoadAll(file), acknowledged);
}

}  // namespace
}  // namespace salvo::server::testing
