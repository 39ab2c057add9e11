// The etcd layer against a real three-member cluster on loopback ports.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "store_etcd/client.h"
#include "store_etcd/committer.h"
#include "store_etcd/records.h"
#include "store_etcd/replica.h"
#include "store_etcd/tests/cluster.h"
#include "tree/tree_store.h"
#include "tree/value_json.h"

namespace salvo::etcd {
namespace {

using namespace std::chrono_literals;
using testing::LocalCluster;
using testing::Strand;
using testing::WaitFor;

constexpr auto kWait = std::chrono::seconds(20);

template <class T>
T Await(std::future<T> f) {
  if (f.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("no answer in time");
  return f.get();
}

std::pair<Status, RangeResult> RangeSync(Client& c, RangeRequest r) {
  std::promise<std::pair<Status, RangeResult>> p;
  c.Range(r, [&](const Status& s, RangeResult& res) { p.set_value({s, res}); });
  return Await(p.get_future());
}

std::pair<Status, TxnResult> TxnSync(Client& c, TxnRequest r) {
  std::promise<std::pair<Status, TxnResult>> p;
  c.Txn(r, [&](const Status& s, TxnResult& res) { p.set_value({s, res}); });
  return Await(p.get_future());
}

// A write of `key` with no create-once record beside it: its value (none
// deletes it), the revision it was computed at and the records it depends on.
RecordWrite Plain(std::string key, std::optional<std::string> value, int64_t mod_revision,
                  std::vector<Guard> guards) {
  RecordWrite w;
  w.key = std::move(key);
  w.value = std::move(value);
  w.mod_revision = mod_revision;
  w.guards = std::move(guards);
  return w;
}

WriteResult WriteSync(Committer& c, RecordWrite w) {
  std::promise<WriteResult> p;
  c.Submit(std::move(w), [&](const WriteResult& r) { p.set_value(r); });
  return Await(p.get_future());
}

// Holds the client's thread until the returned promise is set: the
// committer sends nothing meanwhile, so what is submitted queues up together.
std::shared_ptr<std::promise<void>> HoldClientThread(Client& c) {
  auto release = std::make_shared<std::promise<void>>();
  std::promise<void> holding;
  c.RunAfter(std::chrono::milliseconds(0),
             [released = release->get_future().share(), &holding](bool) {
               holding.set_value();
               released.wait();
             });
  holding.get_future().wait();
  return release;
}

RangeRequest Prefix(const std::string& p) {
  RangeRequest r;
  r.key = p;
  r.range_end = PrefixEnd(p);
  return r;
}

std::string Room(const std::string& host, int64_t turn) {
  return EncodeRecord(Value(Value::Map{{"PlayerA", Value(host)}, {"Turn", Value(turn)}}));
}

class Etcd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = LocalCluster::Missing(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(cluster_.Start(&error)) << error;
  }
  std::unique_ptr<Client> NewClient(std::vector<std::string> endpoints = {},
                                    std::chrono::milliseconds request_timeout = 3000ms) {
    ClientOptions o;
    o.endpoints = endpoints.empty() ? cluster_.endpoints() : endpoints;
    o.request_timeout = request_timeout;
    o.retry_for = 15000ms;
    return std::make_unique<Client>(o);
  }
  LocalCluster cluster_;
};

// Records every report of a replica, in the order it came.
struct Feed : ReplicaObserver {
  std::mutex mu;
  int64_t loaded_at = -1;
  size_t loaded_records = 0;
  std::vector<RecordChange> changes;
  std::vector<RecordChange> reload_diffs;
  int64_t reload_compacted = 0;
  std::vector<std::string> problems;
  void OnLoaded(int64_t revision, size_t records) override {
    std::lock_guard l(mu);
    loaded_at = revision;
    loaded_records = records;
  }
  void OnChange(const RecordChange& c) override {
    std::lock_guard l(mu);
    changes.push_back(c);
  }
  void OnReloaded(int64_t compacted, int64_t, const std::vector<RecordChange>& d) override {
    std::lock_guard l(mu);
    reload_compacted = compacted;
    reload_diffs = d;
  }
  void OnProblem(const std::string& what) override {
    std::lock_guard l(mu);
    problems.push_back(what);
  }
  std::vector<RecordChange> Changes() {
    std::lock_guard l(mu);
    return changes;
  }
};

// A replica with its own strand and store, as one frontend has.
struct Frontend {
  Strand strand;
  tree::TreeStore store;
  Feed feed;
  std::unique_ptr<Replica> replica;
  Frontend(Client& c, const std::string& prefix = "salvo/") {
    ReplicaOptions o;
    o.prefix = prefix;
    o.page = 3;  // several pages even for a small snapshot
    replica = std::make_unique<Replica>(
        c, store, [this](std::function<void()> f) { strand.Post(std::move(f)); }, feed, o);
  }
  std::string Json(const std::string& path) {
    return strand.Sync([&] { return tree::ToJsonText(*store.Get(path)); });
  }
  bool Reaches(int64_t revision) {
    auto p = std::make_shared<std::promise<void>>();
    replica->WhenApplied(revision, [p] { p->set_value(); });
    return p->get_future().wait_for(kWait) == std::future_status::ready;
  }
};

struct CollectingWatch : WatchHandler {
  std::mutex mu;
  std::vector<WatchEvent> events;
  int64_t progress = 0;
  int64_t compacted = 0;
  std::optional<Status> ended;
  void OnEvents(const std::vector<WatchEvent>& e) override {
    std::lock_guard l(mu);
    events.insert(events.end(), e.begin(), e.end());
  }
  void OnProgress(int64_t r) override {
    std::lock_guard l(mu);
    progress = r;
  }
  void OnCompacted(int64_t r) override {
    std::lock_guard l(mu);
    compacted = r;
  }
  void OnEnded(const Status& s) override {
    std::lock_guard l(mu);
    ended = s;
  }
  size_t count() {
    std::lock_guard l(mu);
    return events.size();
  }
};

TEST_F(Etcd, RangeTxnAndWatchRoundTrip) {
  auto c = NewClient();
  CollectingWatch w;
  // Guarded create of two keys: both absent (mod_revision 0).
  TxnRequest t;
  t.compares = {{"t/a", Compare::Target::ModRevision, 0, {}},
                {"t/b", Compare::Target::Version, 0, {}}};
  t.success = {Op::Put("t/a", "1"), Op::Put("t/b", "2")};
  auto [s1, r1] = TxnSync(*c, t);
  ASSERT_TRUE(s1.ok()) << s1.message;
  ASSERT_TRUE(r1.succeeded);
  auto watch = c->StartWatch({"t/", PrefixEnd("t/"), r1.revision, true}, &w);

  // The same guards fail now; the failure branch reads what is there.
  t.failure = {Op::Get("t/a", true), Op::Get("t/b")};
  auto [s2, r2] = TxnSync(*c, t);
  ASSERT_TRUE(s2.ok()) << s2.message;
  EXPECT_FALSE(r2.succeeded);
  ASSERT_EQ(r2.ranges.size(), 2u);
  ASSERT_EQ(r2.ranges[0].kvs.size(), 1u);
  EXPECT_EQ(r2.ranges[0].kvs[0].mod_revision, r1.revision);  // keys_only keeps the revisions
  EXPECT_EQ(r2.ranges[0].kvs[0].value, "");
  EXPECT_EQ(r2.ranges[1].kvs[0].value, "2");

  // Guarded by the revision it has: a change and a deletion in one txn.
  TxnRequest t3;
  t3.compares = {{"t/a", Compare::Target::ModRevision, r1.revision, {}},
                 {"t/b", Compare::Target::Value, 0, "2"}};
  t3.success = {Op::Put("t/a", "3"), Op::Delete("t/b")};
  auto [s3, r3] = TxnSync(*c, t3);
  ASSERT_TRUE(s3.ok() && r3.succeeded) << s3.message;
  EXPECT_EQ(r3.revision, r1.revision + 1);

  auto [s4, r4] = RangeSync(*c, Prefix("t/"));
  ASSERT_TRUE(s4.ok());
  ASSERT_EQ(r4.kvs.size(), 1u);
  EXPECT_EQ(r4.kvs[0].key, "t/a");
  EXPECT_EQ(r4.kvs[0].value, "3");
  EXPECT_EQ(r4.kvs[0].version, 2);

  // The watch from the first txn's revision sees all of it, in order.
  ASSERT_TRUE(WaitFor([&] { return w.count() >= 4; }, kWait));
  {
    std::lock_guard l(w.mu);
    ASSERT_EQ(w.events.size(), 4u);
    EXPECT_EQ(w.events[0].kv.key, "t/a");
    EXPECT_EQ(w.events[1].kv.key, "t/b");
    EXPECT_EQ(w.events[1].kv.mod_revision, r1.revision);
    EXPECT_EQ(w.events[2].kv.value, "3");
    EXPECT_EQ(w.events[3].type, WatchEvent::Type::Delete);
    EXPECT_EQ(w.events[3].kv.mod_revision, r3.revision);
  }
  // A progress report once asked for: everything up to the newest revision.
  watch->RequestProgress();
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard l(w.mu);
        return w.progress >= r3.revision;
      },
      kWait));

  // A read or a watch of compacted history says so.
  std::promise<Status> compacted;
  c->Compact(r3.revision, [&](const Status& s) { compacted.set_value(s); });
  ASSERT_TRUE(Await(compacted.get_future()).ok());
  RangeRequest old = Prefix("t/");
  old.revision = r1.revision;
  EXPECT_EQ(RangeSync(*c, old).first.error, Error::Compacted);
  CollectingWatch late;
  auto late_watch = c->StartWatch({"t/", PrefixEnd("t/"), r1.revision, true}, &late);
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard l(late.mu);
        return late.compacted > 0;
      },
      kWait));
  EXPECT_EQ(late.compacted, r3.revision);

  watch->Cancel();
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard l(w.mu);
        return w.ended.has_value();
      },
      kWait));
  EXPECT_EQ(w.ended->error, Error::Canceled);
}

TEST_F(Etcd, LeasesAndSpaceRefusals) {
  auto c = NewClient();
  std::promise<std::pair<Status, int64_t>> granted;
  c->LeaseGrant(30, [&](const Status& s, int64_t id, int64_t) { granted.set_value({s, id}); });
  auto [gs, id] = Await(granted.get_future());
  ASSERT_TRUE(gs.ok()) << gs.message;
  ASSERT_NE(id, 0);
  auto keepalive = [&] {
    std::promise<std::pair<Status, int64_t>> p;
    c->LeaseKeepAliveOnce(id, [&](const Status& s, int64_t ttl) { p.set_value({s, ttl}); });
    return Await(p.get_future());
  };
  auto [ks, ttl] = keepalive();
  ASSERT_TRUE(ks.ok()) << ks.message;
  EXPECT_GT(ttl, 20);
  TxnRequest put;
  put.success = {Op::Put("signins/10.0.0.1/x", "1", id)};
  ASSERT_TRUE(TxnSync(*c, put).first.ok());
  std::promise<Status> revoked;
  c->LeaseRevoke(id, [&](const Status& s) { revoked.set_value(s); });
  ASSERT_TRUE(Await(revoked.get_future()).ok());
  EXPECT_EQ(keepalive().second, 0);                                   // gone
  EXPECT_TRUE(RangeSync(*c, Prefix("signins/")).second.kvs.empty());  // its keys went with it

  // With the NOSPACE alarm raised, writes are refused as such (and not applied).
  auto alarm = [&](Client::AlarmAction a) {
    std::promise<std::pair<Status, std::vector<std::string>>> p;
    c->Alarm(a, true, [&](const Status& s, std::vector<std::string> raised) {
      p.set_value({s, raised});
    });
    return Await(p.get_future());
  };
  auto [as, raised] = alarm(Client::AlarmAction::Activate);
  ASSERT_TRUE(as.ok()) << as.message;
  EXPECT_EQ(raised, std::vector<std::string>{"NOSPACE"});
  TxnRequest big;
  big.success = {Op::Put("k", "v")};
  auto [ns, nr] = TxnSync(*c, big);
  EXPECT_EQ(ns.error, Error::NoSpace) << ns.message;
  EXPECT_NE(ns.message.find("database space exceeded"), std::string::npos) << ns.message;
  CommitterOptions co;
  co.marker_key = "salvo-commit/a";
  {
    Committer committer(*c, co);
    WriteResult wr = WriteSync(committer, Plain("salvo/Rooms/r", Room("u", 1), 0, {}));
    EXPECT_EQ(wr.status.error, Error::NoSpace);
  }
  ASSERT_TRUE(alarm(Client::AlarmAction::Deactivate).first.ok());
  EXPECT_TRUE(alarm(Client::AlarmAction::Get).second.empty());
  EXPECT_TRUE(TxnSync(*c, big).first.ok());
  EXPECT_TRUE(RangeSync(*c, Prefix("salvo/")).second.kvs.empty());
}

TEST_F(Etcd, ReplicaOnAnotherFrontendSeesCommittedWritesInOrder) {
  auto a_client = NewClient();
  auto b_client = NewClient();
  Committer a(*a_client, {"salvo-commit/a"});
  // Before B starts: part of its snapshot (seven records: three pages).
  std::map<std::string, int64_t> revs;
  for (int i = 0; i < 7; ++i) {
    std::string key = RecordKey("salvo/", "Rooms", "r" + std::to_string(i));
    WriteResult r = WriteSync(a, Plain(key, Room("u" + std::to_string(i), 0), 0, {}));
    ASSERT_TRUE(r.status.ok()) << r.status.message;
    revs[key] = r.revision;
  }
  // A key under the prefix that is no record is passed over, not fatal.
  TxnRequest stray;
  stray.success = {Op::Put("salvo/Rooms", "{}")};
  ASSERT_TRUE(TxnSync(*a_client, stray).first.ok());

  Frontend b(*b_client);
  b.replica->Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard l(b.feed.mu);
        return b.feed.loaded_at > 0;
      },
      kWait));
  EXPECT_EQ(b.feed.loaded_records, 7u);
  EXPECT_EQ(b.Json("Rooms/r6"), R"({"PlayerA":"u6","Turn":0})");

  // After: a stream of turns on r0, a new room, a removal, all from A.
  std::vector<int64_t> acked;
  int64_t base = revs[RecordKey("salvo/", "Rooms", "r0")];
  for (int turn = 1; turn <= 20; ++turn) {
    WriteResult r =
        WriteSync(a, Plain(RecordKey("salvo/", "Rooms", "r0"), Room("u0", turn), base, {}));
    ASSERT_TRUE(r.status.ok()) << r.status.message;
    base = r.revision;
    acked.push_back(r.revision);
  }
  WriteResult added = WriteSync(
      a, Plain(RecordKey("salvo/", "OrtakDB", "r0"),
               EncodeRecord(
                   Value(Value::Map{{"Ust", Value(Value::Map{{"abMi", Value(int64_t{2})}})}})),
               0, {}));
  WriteResult removed = WriteSync(a, Plain(RecordKey("salvo/", "Rooms", "r3"), std::nullopt,
                                           revs[RecordKey("salvo/", "Rooms", "r3")], {}));
  ASSERT_TRUE(added.status.ok() && removed.status.ok());
  // Removing what is absent changes nothing and sends nothing.
  uint64_t txns = a.stats().txns;
  WriteResult nothing =
      WriteSync(a, Plain(RecordKey("salvo/", "Rooms", "never"), std::nullopt, 0, {}));
  EXPECT_TRUE(nothing.status.ok());
  EXPECT_EQ(nothing.revision, 0);
  EXPECT_EQ(a.stats().txns, txns);

  ASSERT_TRUE(b.Reaches(removed.revision));
  // The frontend's own tree holds the write once WhenApplied says so.
  EXPECT_EQ(b.Json("Rooms/r0"), R"({"PlayerA":"u0","Turn":20})");
  EXPECT_EQ(b.Json("OrtakDB/r0/Ust/abMi"), "2");
  EXPECT_EQ(b.Json("Rooms/r3"), "null");
  auto changes = b.feed.Changes();
  ASSERT_EQ(changes.size(), 22u);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(changes[i].record, "r0");
    EXPECT_EQ(changes[i].revision, acked[i]);
    EXPECT_EQ(changes[i].value->as_map().at("Turn").as_int(), static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(changes[20].top, "OrtakDB");
  EXPECT_EQ(changes[21].revision, removed.revision);
  EXPECT_TRUE(changes[21].value->is_null());
  std::lock_guard l(b.feed.mu);
  ASSERT_EQ(b.feed.problems.size(), 1u);
  EXPECT_NE(b.feed.problems[0].find("salvo/Rooms"), std::string::npos);
}

TEST_F(Etcd, RacingCommittersOnOneRecordApplyExactlyOne) {
  auto c1 = NewClient();
  auto c2 = NewClient();
  Committer a(*c1, {"salvo-commit/a"});
  Committer b(*c2, {"salvo-commit/b"});
  std::string room = RecordKey("salvo/", "Rooms", "r");
  std::string guest = RecordKey("salvo/", "AcceptedInvites", "g");
  WriteResult made = WriteSync(a, Plain(room, Room("host", 0), 0, {}));
  ASSERT_TRUE(made.status.ok());

  for (int round = 0; round < 5; ++round) {
    // Both computed their write from the same revision of the room.
    std::promise<WriteResult> pa, pb;
    a.Submit(Plain(room, Room("host", 100 + round), made.revision, {}),
             [&](const WriteResult& r) { pa.set_value(r); });
    b.Submit(Plain(room, Room("host", 200 + round), made.revision, {}),
             [&](const WriteResult& r) { pb.set_value(r); });
    WriteResult ra = Await(pa.get_future()), rb = Await(pb.get_future());
    ASSERT_NE(ra.status.ok(), rb.status.ok()) << ra.status.message << " / " << rb.status.message;
    WriteResult& won = ra.status.ok() ? ra : rb;
    WriteResult& lost = ra.status.ok() ? rb : ra;
    EXPECT_TRUE(lost.conflict);
    ASSERT_EQ(lost.current.size(), 1u);
    EXPECT_EQ(lost.current[0].key, room);
    EXPECT_EQ(lost.current[0].mod_revision, won.revision);
    // The loser recomputes from what it was told and goes through.
    Committer& loser = ra.status.ok() ? b : a;
    WriteResult again =
        WriteSync(loser, Plain(room, Room("host", 300 + round), lost.current[0].mod_revision, {}));
    ASSERT_TRUE(again.status.ok()) << again.status.message;
    made = again;
  }
  auto [s, now] = RangeSync(*c1, Prefix(room));
  ASSERT_EQ(now.kvs.size(), 1u);
  EXPECT_EQ(now.kvs[0].value, Room("host", 304));
  EXPECT_EQ(now.kvs[0].version,
            11);  // created once, then exactly one write per round and its retry

  // A guard on another record (the room the rule read) splits a batch: the
  // write whose guard is stale fails alone, the others of the batch commit.
  std::vector<std::promise<WriteResult>> ps(4);
  a.Submit(Plain(RecordKey("salvo/", "Users", "u1"), R"({"Score":1})", 0, {}),
           [&](const WriteResult& r) { ps[0].set_value(r); });
  a.Submit(Plain(guest, R"({"RoomID":"r"})", 0, {{room, made.revision - 1}}),
           [&](const WriteResult& r) { ps[1].set_value(r); });
  a.Submit(Plain(RecordKey("salvo/", "Users", "u2"), R"({"Score":2})", 0, {{room, made.revision}}),
           [&](const WriteResult& r) { ps[2].set_value(r); });
  a.Submit(Plain(RecordKey("salvo/", "Users", "u1"), R"({"Score":3})", 0, {}),
           [&](const WriteResult& r) { ps[3].set_value(r); });
  WriteResult u1 = Await(ps[0].get_future()), g = Await(ps[1].get_future()),
              u2 = Await(ps[2].get_future()), u1_again = Await(ps[3].get_future());
  EXPECT_TRUE(u1.status.ok());
  EXPECT_TRUE(u2.status.ok());
  EXPECT_TRUE(g.conflict);
  ASSERT_EQ(g.current.size(), 1u);
  EXPECT_EQ(g.current[0].key, room);
  // The second write of u1 still claimed u1 was absent.
  EXPECT_TRUE(u1_again.conflict);
  EXPECT_EQ(RangeSync(*c1, Prefix(guest)).second.kvs.size(), 0u);
  EXPECT_EQ(RangeSync(*c1, Prefix(RecordKey("salvo/", "Users", "u1"))).second.kvs.at(0).value,
            R"({"Score":1})");
}

TEST_F(Etcd, AKeyCreatedWithItsWriteIsTakenByOneWriteOnly) {
  auto c1 = NewClient();
  auto c2 = NewClient();
  Committer a(*c1, {"salvo-commit/a"});
  Committer b(*c2, {"salvo-commit/b"});
  auto with_id = [](std::string key, std::string value, std::string id) {
    RecordWrite w = Plain(std::move(key), std::move(value), 0, {});
    w.once_key = "salvo-wid/u/" + id;
    w.once_value = "answer of " + id;
    return w;
  };
  for (int round = 0; round < 4; ++round) {
    // The same id through two committers, with two different records: one
    // applies, the other writes nothing and is told the id's key is taken.
    std::string id = "race" + std::to_string(round);
    std::string ka = RecordKey("salvo/", "Users", "a" + std::to_string(round));
    std::string kb = RecordKey("salvo/", "Users", "b" + std::to_string(round));
    std::promise<WriteResult> pa, pb;
    a.Submit(with_id(ka, "1", id), [&](const WriteResult& r) { pa.set_value(r); });
    b.Submit(with_id(kb, "2", id), [&](const WriteResult& r) { pb.set_value(r); });
    WriteResult ra = Await(pa.get_future()), rb = Await(pb.get_future());
    ASSERT_NE(ra.status.ok(), rb.status.ok()) << ra.status.message << " / " << rb.status.message;
    const WriteResult& won = ra.status.ok() ? ra : rb;
    const WriteResult& lost = ra.status.ok() ? rb : ra;
    EXPECT_TRUE(lost.conflict);
    ASSERT_EQ(lost.current.size(), 1u);
    EXPECT_EQ(lost.current[0].key, "salvo-wid/u/" + id);
    EXPECT_EQ(lost.current[0].mod_revision, won.revision);
    auto [s1, records] = RangeSync(*c1, Prefix(RecordKey("salvo/", "Users", "")));
    size_t of_round = 0;
    for (const auto& kv : records.kvs) of_round += kv.key == ka || kv.key == kb;
    EXPECT_EQ(of_round, 1u) << "round " << round;
  }
  // An id alone (an answer that changed no record): stored, and taken once,
  // also when both are queued in one committer.
  std::promise<WriteResult> p1, p2;
  a.Submit(with_id("", "", "alone"), [&](const WriteResult& r) { p1.set_value(r); });
  a.Submit(with_id("", "", "alone"), [&](const WriteResult& r) { p2.set_value(r); });
  WriteResult first = Await(p1.get_future()), second = Await(p2.get_future());
  ASSERT_TRUE(first.status.ok()) << first.status.message;
  EXPECT_TRUE(second.conflict);
  RangeRequest alone;
  alone.key = "salvo-wid/u/alone";
  auto [s2, stored] = RangeSync(*c1, alone);
  ASSERT_EQ(stored.kvs.size(), 1u);
  EXPECT_EQ(stored.kvs[0].value, "answer of alone");
  EXPECT_EQ(stored.kvs[0].mod_revision, first.revision);
}

TEST_F(Etcd, WritesOfOneRecordChainedInTheQueueDoNotConflict) {
  auto c = NewClient();
  Committer committer(*c, {"salvo-commit/a"});
  std::string room = RecordKey("salvo/", "Rooms", "busy");
  WriteResult made = WriteSync(committer, Plain(room, Room("host", 0), 0, {}));
  ASSERT_TRUE(made.status.ok());
  auto submit = [&](RecordWrite w) {
    auto p = std::make_shared<std::promise<WriteResult>>();
    committer.Submit(std::move(w), [p](const WriteResult& r) { p->set_value(r); });
    return p->get_future();
  };

  // Writes submitted while the client's thread is held are all queued before
  // the first can complete (a slow test thread could otherwise see one finish
  // before it queues the next, which would then have no predecessor to build on).
  auto hold_batches = [&] { return HoldClientThread(*c); };

  // Ten turns, each computed on top of the one before, all submitted at once.
  auto held = hold_batches();
  std::vector<std::future<WriteResult>> turns;
  for (int turn = 1; turn <= 10; ++turn)
    turns.push_back(
        submit({room, Room("host", turn), turn == 1 ? made.revision : 0, {}, true, {}, {}}));
  held->set_value();
  int64_t prev = made.revision;
  for (auto& f : turns) {
    WriteResult r = Await(std::move(f));
    ASSERT_TRUE(r.status.ok()) << r.status.message;
    EXPECT_GT(r.revision, prev);
    prev = r.revision;
  }
  auto [s1, now] = RangeSync(*c, Prefix(room));
  ASSERT_EQ(now.kvs.size(), 1u);
  EXPECT_EQ(now.kvs[0].value, Room("host", 10));
  EXPECT_EQ(now.kvs[0].version, 11);

  // A chain fails with its first write; a removal and a new record after it
  // build on "absent".
  held = hold_batches();
  auto stale = submit({room, Room("host", 11), made.revision, {}, true, {}, {}});
  auto follower = submit({room, Room("host", 12), 0, {}, true, {}, {}});
  held->set_value();
  EXPECT_TRUE(Await(std::move(stale)).conflict);
  EXPECT_TRUE(Await(std::move(follower)).conflict);
  held = hold_batches();
  auto removed = submit({room, std::nullopt, prev, {}, true, {}, {}});
  auto removed_again = submit({room, std::nullopt, 0, {}, true, {}, {}});
  auto recreated = submit({room, Room("other", 1), 0, {}, true, {}, {}});
  held->set_value();
  WriteResult rm = Await(std::move(removed)), rm2 = Await(std::move(removed_again)),
              re = Await(std::move(recreated));
  ASSERT_TRUE(rm.status.ok() && rm2.status.ok() && re.status.ok()) << re.status.message;
  EXPECT_EQ(rm2.revision, rm.revision);  // nothing to do, answered at the removal
  EXPECT_GT(re.revision, rm.revision);
  auto [s2, after] = RangeSync(*c, Prefix(room));
  ASSERT_EQ(after.kvs.size(), 1u);
  EXPECT_EQ(after.kvs[0].version, 1);
  EXPECT_EQ(after.kvs[0].value, Room("other", 1));
}

TEST_F(Etcd, AWriteWhoseOutcomeIsUnknownIsReadBackAndAppliedOnce) {
  // The committer's client talks to member 1 first; member 1 hangs while the
  // batch is on its way, so the Txn times out with its outcome unknown.
  auto c = NewClient({}, 500ms);
  auto reader = NewClient();
  // One Txn at a time, so the two writes below go as one batch.
  CommitterOptions co{"salvo-commit/a"};
  co.in_flight = 1;
  co.txn_timeout = 500ms;
  Committer committer(*c, co);
  std::string room = RecordKey("salvo/", "Rooms", "r");
  WriteResult first = WriteSync(committer, Plain(room, Room("host", 1), 0, {}));
  ASSERT_TRUE(first.status.ok()) << first.status.message;

  cluster_.Pause(1);
  std::vector<std::promise<WriteResult>> ps(3);
  auto held = HoldClientThread(*c);  // both writes below queue before a Txn leaves
  committer.Submit(Plain(room, Room("host", 2), first.revision, {}),
                   [&](const WriteResult& r) { ps[0].set_value(r); });
  committer.Submit(Plain(RecordKey("salvo/", "Users", "u"), R"({"Score":1})", 0, {}),
                   [&](const WriteResult& r) { ps[1].set_value(r); });
  held->set_value();
  std::this_thread::sleep_for(1500ms);
  // Queued behind the unknown batch; the frozen member's copy of that batch
  // may still arrive once it goes on, and must not apply a second time.
  committer.Submit(Plain(RecordKey("salvo/", "Users", "v"), R"({"Score":2})", 0, {}),
                   [&](const WriteResult& r) { ps[2].set_value(r); });
  cluster_.Resume(1);
  WriteResult second = Await(ps[0].get_future()), user = Await(ps[1].get_future()),
              later = Await(ps[2].get_future());
  EXPECT_TRUE(second.status.ok()) << second.status.message;
  EXPECT_TRUE(user.status.ok()) << user.status.message;
  EXPECT_TRUE(later.status.ok()) << later.status.message;
  EXPECT_EQ(second.revision, user.revision);  // one batch
  EXPECT_GE(committer.stats().unknown, 1u);
  std::this_thread::sleep_for(500ms);  // room for a late copy to arrive
  auto [s, now] = RangeSync(*reader, Prefix(room));
  ASSERT_EQ(now.kvs.size(), 1u);
  EXPECT_EQ(now.kvs[0].version, 2);  // created, then this write once
  EXPECT_EQ(now.kvs[0].mod_revision, second.revision);
  EXPECT_EQ(now.kvs[0].value, Room("host", 2));
}

TEST_F(Etcd, TxnsInFlightTogetherKeepEachRecordsOrder) {
  // The whole cluster frozen holds the first Txns in flight (well inside
  // their deadline) while the next writes are submitted.
  auto c = NewClient();
  CommitterOptions co{"salvo-commit/a"};
  co.txn_timeout = 15000ms;
  Committer committer(*c, co);
  std::string a = RecordKey("salvo/", "Rooms", "a"), b = RecordKey("salvo/", "Rooms", "b");
  std::string u = RecordKey("salvo/", "Users", "u");
  WriteResult made = WriteSync(committer, Plain(a, Room("host", 0), 0, {}));
  ASSERT_TRUE(made.status.ok()) << made.status.message;
  auto submit = [&](RecordWrite w) {
    auto p = std::make_shared<std::promise<WriteResult>>();
    committer.Submit(std::move(w), [p](const WriteResult& r) { p->set_value(r); });
    return p->get_future();
  };
  auto freeze = [&] {
    for (int m = 1; m <= 3; ++m) cluster_.Pause(m);
  };
  auto thaw = [&] {
    for (int m = 1; m <= 3; ++m) cluster_.Resume(m);
  };
  auto sent = [&](uint64_t txns) {
    return WaitFor([&] { return committer.stats().txns >= txns; }, 5000ms);
  };

  struct Round {
    const char* what;
    bool first_stale;  // the first Txn's write of `a` was computed from a revision gone by
  };
  for (Round round :
       {Round{"both guards hold", false}, Round{"the first Txn's guard fails", true}}) {
    SCOPED_TRACE(round.what);
    auto [s0, before] = RangeSync(*c, Prefix(a));
    ASSERT_EQ(before.kvs.size(), 1u);
    int64_t a_rev = before.kvs[0].mod_revision;
    uint64_t txns = committer.stats().txns;
    freeze();
    // First Txn: `a`, then a second write of `a` on top of it (waits for
    // it), then `b` and `u`, which go past in the second Txn.
    auto first = submit(Plain(a, Room("host", 1), round.first_stale ? a_rev - 1 : a_rev, {}));
    bool first_sent = sent(txns + 1);
    // The three queue before the next Txn can leave (a Submit may wake the
    // client's thread, which would otherwise send `b` before `u` is queued).
    auto held = HoldClientThread(*c);
    auto on_top = submit({a, Room("host", 2), 0, {}, true, {}, {}});
    auto other = submit(Plain(b, Room("guest", 1), 0, {}));
    auto user = submit(Plain(u, R"({"Score":1})", 0, {}));
    held->set_value();
    bool second_sent = sent(txns + 2);
    thaw();
    ASSERT_TRUE(first_sent && second_sent)
        << "the second Txn did not leave while the first was in flight";
    WriteResult r1 = Await(std::move(first)), r2 = Await(std::move(on_top)),
                rb = Await(std::move(other)), ru = Await(std::move(user));
    ASSERT_TRUE(rb.status.ok()) << rb.status.message;
    ASSERT_TRUE(ru.status.ok()) << ru.status.message;
    EXPECT_EQ(rb.revision, ru.revision);  // the second Txn
    auto [s1, now] = RangeSync(*c, Prefix(a));
    ASSERT_EQ(now.kvs.size(), 1u);
    if (!round.first_stale) {
      ASSERT_TRUE(r1.status.ok()) << r1.status.message;
      ASSERT_TRUE(r2.status.ok()) << r2.status.message;
      EXPECT_NE(r1.revision, rb.revision);
      EXPECT_GT(r2.revision, r1.revision);  // sent only once the first had landed
      EXPECT_EQ(now.kvs[0].value, Room("host", 2));
      EXPECT_EQ(now.kvs[0].mod_revision, r2.revision);
      EXPECT_EQ(now.kvs[0].version, before.kvs[0].version + 2);
    } else {
      // The stale write fails alone, and the write built on it with it; the
      // other Txn is untouched.
      EXPECT_TRUE(r1.conflict);
      ASSERT_EQ(r1.current.size(), 1u);
      EXPECT_EQ(r1.current[0].mod_revision, a_rev);
      EXPECT_TRUE(r2.conflict);
      EXPECT_EQ(now.kvs[0].mod_revision, a_rev);
    }
    // Remove `b` and `u` for the next round.
    ASSERT_TRUE(WriteSync(committer, Plain(b, std::nullopt, rb.revision, {})).status.ok());
    ASSERT_TRUE(WriteSync(committer, Plain(u, std::nullopt, ru.revision, {})).status.ok());
  }
  EXPECT_EQ(committer.stats().unknown, 0u);
}

TEST_F(Etcd, ATxnPastItsDeadlineIsReadBackLongBeforeTheRequestTimeout) {
  // Member 1, which the client talks to first, hangs. Every other request
  // waits a minute for it; the committer's Txn only its own short deadline,
  // then reads its marker back elsewhere and sends the batch again there.
  auto c = NewClient({}, 60000ms);
  auto reader = NewClient();
  CommitterOptions co{"salvo-commit/a"};
  co.txn_timeout = 300ms;
  Committer committer(*c, co);
  std::string room = RecordKey("salvo/", "Rooms", "r");
  WriteResult first =
      WriteSync(committer, Plain(room, Room("host", 1), 0, {}));  // markers read, through member 1
  ASSERT_TRUE(first.status.ok()) << first.status.message;
  cluster_.Pause(1);
  WriteResult made = WriteSync(
      committer, Plain(room, Room("host", 2), first.revision, {}));  // within kWait (20 s)
  cluster_.Resume(1);
  ASSERT_TRUE(made.status.ok()) << made.status.message;
  EXPECT_GE(committer.stats().unknown, 1u);
  std::this_thread::sleep_for(500ms);  // room for the frozen member's copy to arrive
  auto [s, now] = RangeSync(*reader, Prefix(room));
  ASSERT_EQ(now.kvs.size(), 1u);
  EXPECT_EQ(now.kvs[0].version, 2);  // created, then this write once
  EXPECT_EQ(now.kvs[0].mod_revision, made.revision);
  EXPECT_EQ(now.kvs[0].value, Room("host", 2));
}

TEST_F(Etcd, LeaderKilledWhileTwoCommittersWrite) {
  // Each writer turns over its own rooms, chaining on the revisions it was
  // acknowledged, so every acknowledged write must be in etcd and in the feed.
  struct Writer {
    Committer* c;
    std::string name;
    std::mutex mu;
    std::map<std::string, int64_t> base;  // key -> mod_revision it builds on
    std::map<std::string, std::vector<std::pair<int64_t, std::string>>>
        acked;  // key -> (rev, value)
    std::map<std::string, int64_t> next_turn;
    std::atomic<int> in_flight{0}, errors{0}, conflicts{0};
    std::atomic<int64_t> acked_after_kill{0};
    std::atomic<bool> killed{false};
    std::vector<std::string> error_messages;
  };
  Writer ws[2];
  std::atomic<bool> go{true};
  std::function<void(Writer&, std::string)> write_one = [&](Writer& w, std::string key) {
    int64_t base, turn;
    {
      std::lock_guard l(w.mu);
      base = w.base[key];
      turn = ++w.next_turn[key];
    }
    std::string value = Room(w.name, turn);
    w.in_flight++;
    w.c->Submit(Plain(key, value, base, {}), [&, key, value](const WriteResult& r) {
      if (r.status.ok()) {
        std::lock_guard l(w.mu);
        w.base[key] = r.revision;
        w.acked[key].push_back({r.revision, value});
        if (w.killed) w.acked_after_kill++;
      } else {
        (r.conflict ? w.conflicts : w.errors)++;
        std::lock_guard l(w.mu);
        w.error_messages.push_back(r.status.message);
        // Unknown: the record's revision is not known; read it back before
        // going on with this key (rare: only when a read-back gave up).
        if (!r.conflict) {
          w.in_flight--;
          return;
        }
        w.base[key] = r.current.empty() ? w.base[key] : r.current[0].mod_revision;
      }
      w.in_flight--;
      if (go) write_one(w, key);
    });
  };
  auto w1 = NewClient();
  auto w2 = NewClient();
  auto r1 = NewClient();
  auto r2 = NewClient();
  Frontend f1(*r1), f2(*r2);
  f1.replica->Start();
  f2.replica->Start();
  Committer c1(*w1, {"salvo-commit/w1"});
  Committer c2(*w2, {"salvo-commit/w2"});
  ws[0].c = &c1, ws[0].name = "a";
  ws[1].c = &c2, ws[1].name = "b";
  // However the test ends: no new writes, and the clients go first, while
  // everything their last completions touch is still there.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } finally{[&] {
    go = false;
    w1.reset(), w2.reset(), r1.reset(), r2.reset();
  }};
  for (auto& w : ws)
    for (int k = 0; k < 8; ++k)
      write_one(w, RecordKey("salvo/", "Rooms", w.name + std::to_string(k)));

  std::this_thread::sleep_for(500ms);
  // Find the leader and kill it.
  int leader = 0;
  auto status_client = NewClient();
  for (int m = 1; m <= 3 && !leader; ++m) {
    std::promise<std::pair<Status, MemberStatus>> p;
    status_client->GetMemberStatus(m - 1, [&](const Status& s, MemberStatus& st) {
      p.set_value({s, st});
    });
    auto [s, st] = Await(p.get_future());
    if (s.ok() && st.leader == st.member_id) leader = m;
  }
  ASSERT_NE(leader, 0);
  for (auto& w : ws) w.killed = true;
  cluster_.Kill(leader);
  // Writes carry on after the election.
  ASSERT_TRUE(
      WaitFor([&] { return ws[0].acked_after_kill > 200 && ws[1].acked_after_kill > 200; }, kWait))
      << ws[0].acked_after_kill << " " << ws[1].acked_after_kill;
  go = false;
  ASSERT_TRUE(WaitFor([&] { return ws[0].in_flight == 0 && ws[1].in_flight == 0; }, kWait));

  int64_t last = 0;
  size_t total = 0;
  for (auto& w : ws) {
    EXPECT_EQ(w.conflicts, 0) << "a writer conflicted with itself";
    EXPECT_EQ(w.errors, 0) << (w.error_messages.empty() ? "" : w.error_messages[0]);
    for (auto& [key, list] : w.acked) {
      last = std::max(last, list.back().first);
      total += list.size();
    }
  }
  // Every acknowledged write is in etcd: the last of each key is what it holds.
  auto [s, now] = RangeSync(*w1, Prefix("salvo/"));
  ASSERT_TRUE(s.ok());
  std::map<std::string, KeyValue> stored;
  for (auto& kv : now.kvs) stored[kv.key] = kv;
  for (auto& w : ws)
    for (auto& [key, list] : w.acked) {
      ASSERT_TRUE(stored.count(key)) << key;
      EXPECT_EQ(stored[key].mod_revision, list.back().first) << key;
      EXPECT_EQ(stored[key].value, list.back().second) << key;
    }
  // Each replica's feed: in revision order, and exactly the acknowledged writes.
  for (Frontend* f : {&f1, &f2}) {
    ASSERT_TRUE(f->Reaches(last));
    auto changes = f->feed.Changes();
    int64_t snapshot = [&] {
      std::lock_guard l(f->feed.mu);
      return f->feed.loaded_at;
    }();
    std::map<std::string, std::vector<std::pair<int64_t, std::string>>> seen;
    int64_t prev = snapshot;
    for (const auto& c : changes) {
      EXPECT_GE(c.revision, prev);
      prev = c.revision;
      seen[RecordKey("salvo/", c.top, c.record)].push_back({c.revision, EncodeRecord(*c.value)});
    }
    for (auto& w : ws)
      for (auto& [key, list] : w.acked) {
        std::vector<std::pair<int64_t, std::string>> expected;
        for (auto& e : list)
          if (e.first > snapshot) expected.push_back(e);
        EXPECT_EQ(seen[key], expected) << key;
      }
  }
  std::cout << "acknowledged writes: " << total
            << ", after the kill: " << ws[0].acked_after_kill + ws[1].acked_after_kill
            << ", unknown outcomes read back: " << c1.stats().unknown + c2.stats().unknown << "\n";
}

TEST_F(Etcd, CompactionPastAReplicaReloadsIt) {
  auto a_client = NewClient();
  auto b_client = NewClient({cluster_.endpoint(3)});  // B hears only member 3
  Committer a(*a_client, {"salvo-commit/a"});
  auto key = [](const char* r) { return RecordKey("salvo/", "Rooms", r); };
  WriteResult k1 = WriteSync(a, Plain(key("kept"), Room("u", 1), 0, {}));
  WriteResult c1 = WriteSync(a, Plain(key("changed"), Room("u", 1), 0, {}));
  WriteResult g1 = WriteSync(a, Plain(key("gone"), Room("u", 1), 0, {}));
  ASSERT_TRUE(k1.status.ok() && c1.status.ok() && g1.status.ok());
  Frontend b(*b_client);
  b.replica->Start();
  ASSERT_TRUE(b.Reaches(g1.revision));

  // B is cut off; meanwhile the records change and history is compacted.
  cluster_.Kill(3);
  WriteResult c2 = WriteSync(a, Plain(key("changed"), Room("u", 2), c1.revision, {}));
  WriteResult g2 = WriteSync(a, Plain(key("gone"), std::nullopt, g1.revision, {}));
  WriteResult n2 = WriteSync(a, Plain(key("new"), Room("u", 2), 0, {}));
  ASSERT_TRUE(c2.status.ok() && g2.status.ok() && n2.status.ok()) << c2.status.message;
  std::promise<Status> compacted;
  a_client->Compact(n2.revision, [&](const Status& s) { compacted.set_value(s); });
  ASSERT_TRUE(Await(compacted.get_future()).ok());
  ASSERT_TRUE(cluster_.Restart(3));

  ASSERT_TRUE(WaitFor([&] { return b.replica->reloads() == 1; }, kWait));
  {
    std::lock_guard l(b.feed.mu);
    EXPECT_EQ(b.feed.reload_compacted, n2.revision);
    ASSERT_EQ(b.feed.reload_diffs.size(), 3u);
    EXPECT_EQ(b.feed.reload_diffs[0].record, "changed");
    EXPECT_EQ(EncodeRecord(*b.feed.reload_diffs[0].value), Room("u", 2));
    EXPECT_EQ(b.feed.reload_diffs[1].record, "gone");
    EXPECT_TRUE(b.feed.reload_diffs[1].value->is_null());
    EXPECT_EQ(b.feed.reload_diffs[2].record, "new");
  }
  EXPECT_EQ(b.Json("Rooms/gone"), "null");
  EXPECT_EQ(b.Json("Rooms/kept"), R"({"PlayerA":"u","Turn":1})");
  // And the feed goes on from the reloaded revision.
  WriteResult k2 = WriteSync(a, Plain(key("kept"), Room("u", 3), k1.revision, {}));
  ASSERT_TRUE(k2.status.ok());
  ASSERT_TRUE(b.Reaches(k2.revision));
  EXPECT_EQ(b.Json("Rooms/kept/Turn"), "3");
  auto changes = b.feed.Changes();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().revision, k2.revision);
  a_client.reset(), b_client.reset();
}

}  // namespace
}  // namespace salvo::etcd
