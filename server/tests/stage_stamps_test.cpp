// The stages of an update: each stamp pair becomes its stage and they add
// up to the whole; the slowest updates name the stage that held them; a
// batch is recorded once the last thread writing its frames is done, and a
// failed one never; and through a real tree service every update (and only
// updates) is stamped.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "server/disk_tree.h"
#include "server/frame_handout.h"
#include "server/protocol.h"
#include "server/stage_stamps.h"
#include "server/tests/test_support.h"
#include "server/tree_service.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = StageStamps::Clock;
using S = StageStamps::Stage;

// Microseconds of each stage summed over the snapshot's updates.
std::array<uint64_t, StageStamps::kStages> Sums(const StageStamps::Snapshot& s) {
  std::array<uint64_t, StageStamps::kStages> out{};
  for (size_t i = 0; i < StageStamps::kStages; ++i) out[i] = s.stages[i].sum_us;
  return out;
}

TEST(StageStamps, EachStageIsTheGapBetweenItsStampsAndTheyAddUpToTheWhole) {
  // A batch on a time line in microseconds from t0: the commit before it
  // taken at 200, locked 210, written 260, synced 500, released 520; this
  // one posted at 600, then 650, 660, 700, 1000, 1100, sent at 1300.
  const Clock::time_point t0 = Clock::now();
  auto at = [&](int us) { return t0 + std::chrono::microseconds(us); };
  StageStamps::Batch b;
  b.before = {at(200), at(210), at(260), at(500), at(520)};
  b.posted = at(600);
  b.commit = {at(650), at(660), at(700), at(1000), at(1100)};
  struct Case {
    const char* what;
    StageStamps::Update u;
    std::array<uint64_t, StageStamps::kStages> want;
  };
  // queued, apply, behind wake/write/sync/out, hand back, wake, lock, write, sync, hand out, deliver.
  const Case cases[] = {
      {"applied before the commit before was taken up", {at(0), at(40), at(100)},
       {40, 60, 100, 60, 240, 20, 80, 50, 10, 40, 300, 100, 200}},
      {"applied during its sync", {at(300), at(310), at(400)},
       {10, 90, 0, 0, 100, 20, 80, 50, 10, 40, 300, 100, 200}},
      {"applied after it was done", {at(520), at(530), at(550)},
       {10, 20, 0, 0, 0, 0, 50, 50, 10, 40, 300, 100, 200}},
      {"applied with no commit before (posted at once)", {at(590), at(595), at(600)},
       {5, 5, 0, 0, 0, 0, 0, 50, 10, 40, 300, 100, 200}},
  };
  for (const Case& c : cases) {
    auto stamps = std::make_shared<StageStamps>();
    StageStamps::Batch one = b;
    one.updates = {c.u};
    if (c.u.applied == b.posted) one.before = {};
    stamps->Add(one, at(1300));
    StageStamps::Snapshot s = stamps->Take();
    EXPECT_EQ(Sums(s), c.want) << c.what;
    uint64_t sum = 0;
    for (uint64_t us : c.want) sum += us;
    EXPECT_EQ(s.total.sum_us, sum) << c.what;
    EXPECT_EQ(s.total.count, 1u) << c.what;
  }
  // A store that stamped neither its lock nor its write: they count with the sync.
  auto stamps = std::make_shared<StageStamps>();
  {
    StageStamps::Batch one;
    one.updates = {{t0, t0, t0}};
    one.posted = t0;
    StageStamps::InCommit commit(stamps, std::move(one));
    std::this_thread::sleep_for(2ms);
    commit.Synced();
    commit.Released();
  }
  StageStamps::Snapshot s = stamps->Take();
  EXPECT_EQ(s.stages[S::kLock].sum_us + s.stages[S::kWrite].sum_us, 0u);
  EXPECT_GE(s.stages[S::kSync].sum_us, 2000u);
}

TEST(StageStamps, TheSlowestUpdatesNameTheStageThatHeldThem) {
  auto stamps = std::make_shared<StageStamps>();
  const Clock::time_point t0 = Clock::now();
  auto at = [&](int us) { return t0 + std::chrono::microseconds(us); };
  // 990 updates of 0.4 ms, mostly their sync; 10 of 8 ms, held 7.5 ms in
  // the hand-back (the finished commit's turn back through the runner).
  auto batch = [&](int hand_back_us, int n) {
    StageStamps::Batch b;
    for (int i = 0; i < n; ++i) b.updates.push_back({at(0), at(10), at(50)});
    b.before = {at(0), at(0), at(0), at(0), at(50)};
    b.posted = at(50 + hand_back_us);
    StageStamps::Commit& c = b.commit;
    c.taken = b.posted + 10us;
    c.locked = c.taken;
    c.written = c.taken + 20us;
    c.synced = c.written + 250us;
    c.released = c.synced + 20us;
    stamps->Add(b, c.released + 50us);
  };
  batch(0, 990);
  const StageStamps::Snapshot before_slow = stamps->Take();
  batch(7500, 10);
  const StageStamps::Snapshot s = stamps->Take();

  StageStamps::Slowest slow = StageStamps::SlowestOf(s, 0.01);
  EXPECT_EQ(slow.updates, 10u);
  EXPECT_NEAR(slow.from_ms, 7.9, 7.9 * 0.125);
  EXPECT_DOUBLE_EQ(slow.largest_share[S::kHandBack], 1.0);
  EXPECT_NEAR(slow.time_share[S::kHandBack], 7500.0 / 7900.0, 1e-9);
  // All of them: the sync was the largest stage of 990 in 1000.
  StageStamps::Slowest all = StageStamps::SlowestOf(s, 1.0);
  EXPECT_EQ(all.updates, 1000u);
  EXPECT_DOUBLE_EQ(all.largest_share[S::kSync], 0.99);
  // What came after a snapshot, alone: only the slow ones.
  const StageStamps::Snapshot later = s - before_slow;
  EXPECT_EQ(later.total.count, 10u);
  EXPECT_EQ(StageStamps::SlowestOf(later, 0.5).updates, 10u);
  EXPECT_EQ(StageStamps::SlowestOf(before_slow, 0.01).largest_share[S::kHandBack], 0);

  std::vector<std::string> lines = StageStamps::Describe(s);
  ASSERT_EQ(lines.size(), 4 + StageStamps::kStages);  // a header, the columns, the stages, the whole, besides
  EXPECT_NE(lines[0].find("1000 updates"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the slowest 10 (1.00 %"), std::string::npos) << lines[0];
  const std::string& hand_back = lines[2 + S::kHandBack];
  EXPECT_EQ(hand_back.rfind("  hand back", 0), 0u) << hand_back;
  EXPECT_NE(hand_back.find("95 %    100 %"), std::string::npos) << hand_back;
  EXPECT_TRUE(StageStamps::Describe(StageStamps::Snapshot{}).empty());
}

TEST(StageStamps, UpdatesTellWhetherTheyOverlappedTheStoresBackgroundWork) {
  auto stamps = std::make_shared<StageStamps>();
  auto update = [&](Clock::time_point from, Clock::time_point to) {
    StageStamps::Batch b;
    b.updates = {{from, from, from}};
    b.posted = from;
    b.commit = {from, from, from, from, from};
    stamps->Add(b, to);
  };
  const Clock::time_point before = Clock::now() - 10s;
  {
    StageStamps::Background fold(StageStamps::kFold);
    update(before, before + 1ms);                    // long before it: not beside
    update(before, Clock::now() + 1ms);              // reaching into it
    update(Clock::now(), Clock::now() + 1ms);        // inside it, still going
  }
  update(Clock::now() + 1s, Clock::now() + 2s);      // after it ended
  StageStamps::Slowest all = StageStamps::SlowestOf(stamps->Take(), 1.0);
  ASSERT_EQ(all.updates, 4u);
  EXPECT_DOUBLE_EQ(all.beside_share[StageStamps::kFold], 0.5);
  {
    StageStamps::Background segment(StageStamps::kSegment);
    update(Clock::now(), Clock::now() + 1ms);
  }
  all = StageStamps::SlowestOf(stamps->Take(), 1.0);
  EXPECT_DOUBLE_EQ(all.beside_share[StageStamps::kSegment], 0.2);
  EXPECT_DOUBLE_EQ(all.beside_share[StageStamps::kFold], 0.4);
}

// A connection homed on a context: what it is given is staged and sent there.
class Homed : public Connection {
 public:
  explicit Homed(net::io_context* home) : home_(home) {}
  net::io_context* home() override { return home_; }
  void Deliver(OutFrame, bool) override {}
  void CloseWith(uint16_t, std::string) override {}
  void Stage(OutFrame, bool) override { ++staged; }
  int staged = 0;

 private:
  net::io_context* home_;
};

TEST(StageStamps, ABatchIsRecordedWhenTheLastThreadWritingItsFramesIsDoneAndAFailedOneNever) {
  auto stamps = std::make_shared<StageStamps>();
  net::io_context c0, c1;  // run by hand below
  auto a = std::make_shared<Homed>(&c0), b = std::make_shared<Homed>(&c1);
  const Clock::time_point applied = Clock::now();
  Clock::time_point released;
  {
    StageStamps::InCommit commit(stamps, StageStamps::Batch{{{applied, applied, applied}}, {}, applied, {}});
    StageStamps::Locked();
    StageStamps::Written();
    commit.Synced();
    FrameHandout h;
    h.Add(a, OutFrame::Whole("1"), false);
    h.Add(b, OutFrame::Whole("2"), false);
    h.Send();
    released = commit.Released().released;
  }
  EXPECT_EQ(StageStamps::Held(), nullptr) << "nothing is being handed out any more";
  EXPECT_EQ(stamps->Take().total.count, 0u) << "recorded before its frames were written";
  EXPECT_EQ(c0.poll(), 1u);
  EXPECT_EQ(stamps->Take().total.count, 0u) << "recorded while one context still had its frames";
  std::this_thread::sleep_for(20ms);
  std::thread other([&] { c1.poll(); });
  other.join();
  EXPECT_EQ(a->staged + b->staged, 2);
  StageStamps::Snapshot s = stamps->Take();
  ASSERT_EQ(s.total.count, 1u);
  EXPECT_GE(s.stages[S::kDeliver].sum_us, 20'000u) << "the deliver stage ends with the last context";
  EXPECT_LE(s.stages[S::kDeliver].sum_us, Timing::Micros(Clock::now() - released)) << "from the release on";

  // A commit that failed: never synced, nothing recorded; and no stamp
  // reaches a batch outside a commit.
  {
    StageStamps::InCommit failed(stamps, StageStamps::Batch{{{applied, applied, applied}}, {}, applied, {}});
    StageStamps::Locked();
    StageStamps::Written();
  }
  StageStamps::Locked();
  StageStamps::Written();
  EXPECT_EQ(stamps->Take().total.count, 1u);
}

// Collects what a tree service hands to one connection (no home: at once,
// on the committer).
class Collector : public Connection {
 public:
  void Deliver(OutFrame frame, bool answer) override { DeliverAll({{std::move(frame), answer}}); }
  void DeliverAll(std::vector<Delivery> frames) override {
    std::lock_guard lock(mu_);
    for (auto& d : frames) answers_ += d.answer;
    cv_.notify_all();
  }
  void CloseWith(uint16_t, std::string) override {}
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return answers_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int answers_ = 0;
};

TEST(StageStamps, ATreeServiceStampsEveryUpdateAndNothingElse) {
  TempDir dir;
  DiskTree disk;
  std::string error;
  ASSERT_TRUE(disk.Open((dir.path() / "salvo.db").string(), &error)) << error;
  net::io_context ioc;
  auto work = net::make_work_guard(ioc);
  Limits limits;
  TreeService service(ioc, disk, limits, [] {});
  ASSERT_TRUE(service.Load(&error)) << error;
  std::thread thread([&] { ioc.run(); });
  auto conn = std::make_shared<Collector>();
  int sent = 0;
  auto submit = [&](json::object request) {
    Decoded d = DecodeRequest(json::serialize(request), 2);
    ASSERT_TRUE(d.request) << d.error.message;
    service.Submit(conn, "u1", std::move(*d.request));
    ++sent;
  };
  submit({{"op", "listen"}, {"id", 1}, {"path", "Users/u1/n"}});
  for (int i = 0; i < 5; ++i) submit({{"op", "update"}, {"id", 10 + i}, {"path", "Users/u1"}, {"value", {{"n", i}}}});
  // Not updates: a read, a refused write, a write of what is already there.
  submit({{"op", "get"}, {"id", 20}, {"path", "Users/u1"}});
  submit({{"op", "update"}, {"id", 21}, {"path", "Users/u2"}, {"value", {{"n", 1}}}});
  submit({{"op", "update"}, {"id", 22}, {"path", "Users/u1"}, {"value", json::object{}}});
  ASSERT_TRUE(conn->WaitFor(sent));
  // Recorded just after the last frames are handed out.
  StageStamps::Snapshot s;
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(1ms))
    if ((s = service.Stages()).total.count >= 5) break;
  EXPECT_EQ(s.total.count, 5u);
  uint64_t stages = 0;
  for (size_t i = 0; i < StageStamps::kStages; ++i) {
    EXPECT_EQ(s.stages[i].count, 5u) << StageStamps::Name(i);
    stages += s.stages[i].sum_us;
  }
  // Each stage rounds down to a microsecond on its own.
  EXPECT_LE(stages, s.total.sum_us);
  EXPECT_GE(stages + 5 * StageStamps::kStages, s.total.sum_us);
  EXPECT_GT(s.stages[S::kSync].sum_us, 0u) << "each update waited for its flush";

  std::promise<void> drained;
  service.Drain([&] { drained.set_value(); });
  drained.get_future().wait();
  work.reset();
  ioc.stop();
  thread.join();
}

}  // namespace
}  // namespace salvo::server::testing
