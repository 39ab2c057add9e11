// The store's change log: what a crash leaves in it is replayed at the next
// open, folds between commits change nothing of what is read back, and
// sequence numbers go on after a clean stop emptied the log.
#include <gtest/gtest.h>

#include <algorithm>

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

// Rows of the log not folded into the leaves yet.
int64_t Unfolded(const std::string& file) {
  Db leaves, log;
  Stmt folded, rows;
  std::string error;
  EXPECT_TRUE(leaves.Open(file, &error) && log.Open(DiskTree::LogFile(file), &error)) << error;
  EXPECT_TRUE(folded.Prepare(leaves, "SELECT coalesce(max(seq), 0) FROM tree_folded", &error) &&
              rows.Prepare(log, "SELECT count(*) FROM tree_log WHERE seq > ?1", &error))
      << error;
  EXPECT_EQ(folded.Step(), SQLITE_ROW);
  rows.Bind(1, folded.Int(0));
  EXPECT_EQ(rows.Step(), SQLITE_ROW);
  return rows.Int(0);
}

// Rows of the log, folded or not.
int64_t LogRows(const std::string& file) {
  Db log;
  Stmt rows;
  std::string error;
  EXPECT_TRUE(log.Open(DiskTree::LogFile(file), &error) &&
              rows.Prepare(log, "SELECT count(*) FROM tree_log", &error))
      << error;
  EXPECT_EQ(rows.Step(), SQLITE_ROW);
  return rows.Int(0);
}

// A fold's rows leave the log with the commits after it, a few with each (a
// commit that dropped them all at once wrote every page they were on, and
// the writes queued behind it waited for that), and all of them in the end.
TEST(DiskTreeLog, FoldedRowsLeaveTheLogAFewACommit) {
  TempDir dir;
  std::string file = (dir.path() / "t.db").string();
  std::string error;
  DiskTree d(Crashing());
  ASSERT_TRUE(d.Open(file, &error)) << error;
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(d.Commit({{"O/r" + std::to_string(i % 10) + "/Ust/abMi", V(Value(int64_t{i}))}}, &error)) << error;
  ASSERT_TRUE(d.FoldNow(&error)) << error;
  ASSERT_EQ(LogRows(file), 1000);

  // One row a commit: each drops a bounded handful of the folded ones.
  ASSERT_TRUE(d.Commit({{"O/r0/Ust/abMi", V(Value(int64_t{-1}))}}, &error)) << error;
  int64_t after_one = LogRows(file);
  EXPECT_LT(after_one, 1000);
  EXPECT_GT(after_one, 900);
  // A bigger commit drops more: twice what it appends, so the log shrinks.
  std::vector<DiskChange> big;
  for (int i = 0; i < 200; ++i) big.push_back({"P/p" + std::to_string(i), V(Value(int64_t{i}))});
  ASSERT_TRUE(d.Commit(big, &error)) << error;
  EXPECT_LE(LogRows(file), after_one + 200 - 400);
  // The rest goes with the next commits; the unfolded ones stay.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(d.Commit({{"Q", V(Value(int64_t{i}))}}, &error)) << error;
  EXPECT_EQ(LogRows(file), 1 + 200 + 40);
  EXPECT_EQ(Unfolded(file), 1 + 200 + 40);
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
  // Numbered below the folded mark, these would be skipped as folded already.
  EXPECT_EQ(Unfolded(file), 2);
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

// Folds and blocking checkpoints as often as they can run, beside commits:
// what was committed is what is read back, after a clean close and after a crash.
TEST(DiskTreeLog, BusyBackgroundLosesNothing) {
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean);
    TempDir dir;
    std::string file = (dir.path() / "t.db").string();
    Leaves want;
    {
      DiskTreeOptions o;
      o.fold_every = std::chrono::milliseconds(2);
      o.checkpoint_every = std::chrono::milliseconds(1);
      o.restart_wal_frames = 0;  // every round past a passive checkpoint restarts the WAL
      o.fold_on_close = clean;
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
      // The WAL restarted between commits, not by taking SQLite's writer
      // lock from them: no commit slept in the busy handler.
      EXPECT_EQ(d.commit_busy_waits(), 0);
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

}  // namespace
}  // namespace salvo::server::testing
