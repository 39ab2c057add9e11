/*
 * Checks the store from both sides on which a change shows: what reads return and what listeners
 * are told. Writes go in by path, and reads come back as shared values that are turned into text
 * by Json or compared with ValueAfterUpdate and ValueAfterRemove, which make the same change to a
 * plain Value. Recorder gathers its listeners' reports in one log; registering a listener reports
 * the current value at once, so tests take or count that first report before judging later ones.
 * RecordingLog sees a change before the tree takes it and can refuse it. No store is shared
 * between tests.
 */
#include "tree/tree_store.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "tree/path.h"
#include "tree/value_json.h"

namespace salvo::tree {
namespace {

using M = Value::Map;

// Keeps two answers apart: Get gives a null pointer for a bad path, shown as <invalid>, but a
// pointer to a null Value for a node that does not exist, shown as null.
std::string Json(const std::shared_ptr<const Value>& v) { return v ? ToJsonText(*v) : "<invalid>"; }

// Records every report of the listeners it registers, in one shared order.
class Recorder {
 public:
  explicit Recorder(TreeStore& store) : store_(store) {}

  // Without a client the recorder's own address serves as one, and the same pointer goes into the
  // key. The callback holds this, so the recorder must be alive at each later write to the store.
  // The listener's first report lands in the log too, before this returns.
  void Listen(const std::string& path, const std::string& name = "h",
              const void* client = nullptr) {
    const void* c = client ? client : this;
    ASSERT_TRUE(store_
                    .Listen(path, c, ListenerKey{c, name},
                            [this, path, name](const auto& v) {
                              log_.push_back(path + "#" + name + " " + ToJsonText(*v));
                            })
                    .ok());
  }
  // The reports since the last call.
  std::vector<std::string> Take() { return std::exchange(log_, {}); }

 private:
  // Held by reference, so the store has to be declared before the recorder.
  TreeStore& store_;
  std::vector<std::string> log_;
};

TEST(TreeStoreTest, UpdateMergesKeysAndMapValuesReplaceTheChild) {
  TreeStore s;
  ASSERT_TRUE(s.Update("OrtakDB/r1", {{"besli1", 0}, {"besli2", 0}}).ok());
  ASSERT_TRUE(s.Update("OrtakDB/r1/Ust", {{"abMi", 0}, {"extra", 1}}).ok());
  // besli1 goes from 0 to 44 and besli2 stays, because Update merges the keys it is given. Ust is
  // replaced whole by the map, so extra, written one line earlier, is gone.
  ASSERT_TRUE(s.Update("OrtakDB/r1", {{"besli1", 44}, {"Ust", M{{"abMi", 2}}}}).ok());
  EXPECT_EQ(Json(s.Get("OrtakDB/r1")), R"({"Ust":{"abMi":2},"besli1":44,"besli2":0})");
}

TEST(TreeStoreTest, NullRemovesAChildAndEmptyNodesVanishUpToTheRoot) {
  TreeStore s;
  ASSERT_TRUE(s.Update("Invites/r1", {{"g1", "g1"}}).ok());
  ASSERT_TRUE(s.Update("Users/u1", {{"Username", "ali"}}).ok());
  // g1 was the only child of r1 and r1 the only child of Invites, so this one null takes away all
  // three. Users is a sibling and stays.
  ASSERT_TRUE(s.Update("Invites/r1", {{"g1", Value()}}).ok());
  EXPECT_TRUE(s.Get("Invites/r1")->is_null());
  EXPECT_TRUE(s.Get("Invites")->is_null());
  EXPECT_EQ(Json(s.Get("")), R"({"Users":{"u1":{"Username":"ali"}}})");
  // A map with no keys (or only nulls) is no value at all.
  ASSERT_TRUE(s.Update("Rooms", {{"r1", M{}}, {"r2", M{{"a", Value()}}}}).ok());
  EXPECT_TRUE(s.Get("Rooms")->is_null());
}

TEST(TreeStoreTest, RemoveDeletesTheWholeNodeAndMissingNodesAreFine) {
  TreeStore s;
  ASSERT_TRUE(s.Update("Rooms/r1", {{"PlayerA", "u1"}, {"Deep", M{{"x", M{{"y", 1}}}}}}).ok());
  ASSERT_TRUE(s.Update("Rooms/r2", {{"PlayerA", "u2"}}).ok());
  ASSERT_TRUE(s.Remove("Rooms/r1").ok());
  EXPECT_TRUE(s.Get("Rooms/r1/Deep/x/y")->is_null());
  EXPECT_EQ(Json(s.Get("Rooms")), R"({"r2":{"PlayerA":"u2"}})");
  // Removing a node that is not there succeeds and still takes a sequence number, which is why two
  // such calls move the count by 2.
  const uint64_t seq = s.sequence();
  EXPECT_TRUE(s.Remove("Rooms/r1").ok());
  EXPECT_TRUE(s.Remove("Nothing/here").ok());
  EXPECT_EQ(s.sequence(), seq + 2);
  // The empty path names the root, so this clears the whole tree.
  ASSERT_TRUE(s.Remove("").ok());
  EXPECT_TRUE(s.Get("")->is_null());
}

TEST(TreeStoreTest, WritingUnderALeafTurnsItIntoAMap) {
  TreeStore s;
  ASSERT_TRUE(s.Update("Users/u1", {{"Score", 3}}).ok());
  // The scalar 3 cannot live beside children, so it is dropped and Score becomes a map.
  ASSERT_TRUE(s.Update("Users/u1/Score", {{"x", 1}}).ok());
  EXPECT_EQ(Json(s.Get("Users/u1")), R"({"Score":{"x":1}})");
  // x holds the plain value 1. Reading a path that goes on below a plain value gives null, not an
  // error.
  EXPECT_TRUE(s.Get("Users/u1/Score/x/y")->is_null());
}

// Leaves live in their parent's entry: a key that held a scalar comes to hold
// children and back, with listeners on the key, below it and above it.
TEST(TreeStoreTest, AKeyTurnsFromLeafToBranchAndBackWithListenersOnIt) {
  TreeStore s;
  Recorder r(s);
  r.Listen("Rooms/r1");
  r.Listen("Rooms/r1/Result");
  r.Listen("Rooms/r1/Result/turn");
  r.Take();
  const std::string long_text(40, 'x');
  struct Step {
    const char* what;
    Value::Map write;  // at Rooms/r1
    std::vector<std::string> reports;
  } steps[] = {
      {"a short string", {{"Result", "none"}},
       {R"(Rooms/r1#h {"Result":"none"})", R"(Rooms/r1/Result#h "none")"}},
      {"a long string", {{"Result", long_text}},
       {R"(Rooms/r1#h {"Result":")" + long_text + R"("})", R"(Rooms/r1/Result#h ")" + long_text + R"(")"}},
      {"children", {{"Result", M{{"turn", 2}, {"by", "u1"}}}},
       {R"(Rooms/r1#h {"Result":{"by":"u1","turn":2}})", R"(Rooms/r1/Result#h {"by":"u1","turn":2})",
        "Rooms/r1/Result/turn#h 2"}},
      {"one child less", {{"Result", M{{"turn", 2}}}},
       {R"(Rooms/r1#h {"Result":{"turn":2}})", R"(Rooms/r1/Result#h {"turn":2})"}},
      {"a leaf again", {{"Result", true}},
       {R"(Rooms/r1#h {"Result":true})", "Rooms/r1/Result#h true", "Rooms/r1/Result/turn#h null"}},
      {"an integer of another kind", {{"Result", 1}}, {R"(Rooms/r1#h {"Result":1})", "Rooms/r1/Result#h 1"}},
      {"the same again", {{"Result", 1}}, {}},
      {"gone", {{"Result", Value()}}, {"Rooms/r1#h null", "Rooms/r1/Result#h null"}},
  };
  // The steps build on each other, so their order matters. Reports run from the upper node to the
  // lower, and only nodes whose value differs are heard: dropping by leaves turn at 2, so turn's
  // listener is silent, while the leaf true that follows takes turn away and it reports null.
  // Going from true to 1 counts as a change; writing 1 again does not.
  for (const Step& step : steps) {
    // Held across the write, to show that a later change leaves a value already read as it was.
    const auto before = s.Get("Rooms/r1");
    const std::string before_text = Json(before);
    ASSERT_TRUE(s.Update("Rooms/r1", step.write).ok()) << step.what;
    EXPECT_EQ(r.Take(), step.reports) << step.what;
    EXPECT_EQ(Json(before), before_text) << step.what << ": a value handed out never changes";
    // The expected tree is built from the old record alone, as Rooms/r1 is all this store holds.
    // In the first step that record is null, and after the last one both sides must have shrunk to
    // null.
    EXPECT_EQ(*s.Get(""), ValueAfterUpdate(Value(M{{"Rooms", M{{"r1", *before}}}}), {"Rooms", "r1"}, step.write))
        << step.what;
  }
  // Writing below a leaf makes it a branch; removing below one takes the leaf.
  ASSERT_TRUE(s.Update("Rooms/r1", {{"Result", "won"}}).ok());
  ASSERT_TRUE(s.Update("Rooms/r1/Result/turn", {{"n", 1}}).ok());
  EXPECT_EQ(Json(s.Get("Rooms/r1")), R"({"Result":{"turn":{"n":1}}})");
  ASSERT_TRUE(s.Update("Rooms/r1", {{"Result", "won"}}).ok());
  // Result holds the string won, so there is no turn to remove, yet the removal clears the leaf on
  // its way. That was the last value in the tree, so r1 and Rooms vanish with it.
  ASSERT_TRUE(s.Remove("Rooms/r1/Result/turn").ok());
  EXPECT_TRUE(s.Get("Rooms")->is_null());
}

// Keys and strings are kept inline up to a size and in a block of their own
// beyond it; every size reads back the same, compares in place, and counts
// its bytes.
TEST(TreeStoreTest, KeysAndStringsOfEverySizeReadBackAlike) {
  const std::string k15(15, 'k'), k16(16, 'k'), k128(128, 'k');
  const Value values[] = {Value(""), Value("12345678"), Value("123456789"), Value(std::string(300, 's')),
                          Value(true), Value(int64_t{-7}), Value(0.5)};
  for (const std::string& key : {std::string("k"), k15, k16, k128}) {
    for (const Value& v : values) {
      TreeStore s;
      const std::string what = std::to_string(key.size()) + "-byte key, " + ToJsonText(v);
      // The same key names both the record and its child, so each key size is tried for a node
      // with children and for one with a plain value.
      ASSERT_TRUE(s.Update("Users/" + key, {{key, v}}).ok()) << what;
      EXPECT_EQ(*s.Get("Users/" + key + "/" + key), v) << what;
      EXPECT_EQ(*s.Get("Users/" + key), Value(M{{key, v}})) << what;
      EXPECT_EQ(s.ChildKeys({"Users", key}), std::vector<std::string>{key}) << what;
      EXPECT_TRUE(s.Holds({"Users", key, key}, v)) << what;
      // Holds compares the value itself; a node that merely exists is not enough.
      EXPECT_FALSE(s.Holds({"Users", key, key}, Value("other"))) << what;
      // Length of the leaf's full path: 6 for "Users/", the key twice, and 1 for the slash
      // between. With the key k that is Users/k/k, 6 + 2 + 1 = 9 bytes.
      const std::size_t path = 6 + 2 * key.size() + 1;
      // A leaf counts its whole path from the root, even when asked from Users, plus its string
      // length or a flat 8 for other kinds. With the key k, true gives 9 + 8 = 17 and the empty
      // string gives 9.
      EXPECT_EQ(s.LeafBytes({"Users"}), path + (v.is_string() ? v.as_string().size() : 8)) << what;
      // PlainDepth says after how many keys the path meets a plain value. Here that is at the
      // third key, so the fourth, below, points under a leaf.
      EXPECT_EQ(s.PlainDepth({"Users", key, key, "below"}), 3u) << what;
    }
  }
}

TEST(TreeStoreTest, BadPathsAndValuesAreErrorsThatChangeNothing) {
  TreeStore s;
  EXPECT_EQ(s.Update("a//b", {{"k", 1}}).code, "invalid_path");
  // Keys inside the written map are checked as well as the path, at the top level here and one
  // level down in the next line. These errors are invalid_value, while a bad path is invalid_path.
  EXPECT_EQ(s.Update("a", {{"b/c", 1}}).code, "invalid_value");
  EXPECT_EQ(s.Update("a", {{"b", M{{"$x", 1}}}}).code, "invalid_value");
  EXPECT_EQ(s.Update("a", {{"b", std::numeric_limits<double>::infinity()}}).code, "invalid_value");
  EXPECT_EQ(s.Remove("a/./b").code, "invalid_path");
  EXPECT_EQ(s.Get("a/#"), nullptr);
  // Nesting: the path's keys and the value's keys count together.
  Value deep = 1;
  // Leaves deep with kMaxDepth - 1 nested keys. Written under k at the root it reaches exactly
  // kMaxDepth and is accepted; under x the path adds one more key and it is refused.
  for (std::size_t i = 0; i < kMaxDepth - 1; ++i) deep = Value(M{{"k", deep}});
  EXPECT_TRUE(s.Update("", {{"k", deep}}).ok());
  EXPECT_EQ(s.Update("x", {{"k", deep}}).code, "invalid_value");
  // Of all the writes above only the one at the depth limit was accepted, so refused writes take
  // no sequence number.
  EXPECT_EQ(s.sequence(), 1u);
  Recorder r(s);
  EXPECT_EQ(s.Listen("a/../b", nullptr, {}, [](const auto&) {}).code, "invalid_path");
}

TEST(TreeStoreTest, ListenersAtAboveAndBelowAChangeAreReported) {
  TreeStore s;
  Recorder r(s);
  r.Listen("");
  r.Listen("OrtakDB");
  r.Listen("OrtakDB/r1");
  r.Listen("OrtakDB/r1/Ust");
  r.Listen("OrtakDB/r1/Ust/abMi");
  r.Listen("OrtakDB/r2");
  r.Listen("Rooms");
  EXPECT_EQ(r.Take().size(), 7u);  // first reports: all empty

  // Reports come from the root downwards, each with the full value of its own node. OrtakDB/r2 and
  // Rooms lie off the changed path and hear nothing.
  ASSERT_TRUE(s.Update("OrtakDB/r1", {{"Ust", M{{"abMi", 1}}}}).ok());
  EXPECT_EQ(r.Take(), (std::vector<std::string>{
                          R"(#h {"OrtakDB":{"r1":{"Ust":{"abMi":1}}}})",
                          R"(OrtakDB#h {"r1":{"Ust":{"abMi":1}}})",
                          R"(OrtakDB/r1#h {"Ust":{"abMi":1}})",
                          R"(OrtakDB/r1/Ust#h {"abMi":1})",
                          R"(OrtakDB/r1/Ust/abMi#h 1)",
                      }));
  // A sibling of a listened node: only the ancestors hear of it.
  ASSERT_TRUE(s.Update("OrtakDB/r1", {{"besli1", 5}}).ok());
  EXPECT_EQ(r.Take(), (std::vector<std::string>{
                          R"(#h {"OrtakDB":{"r1":{"Ust":{"abMi":1},"besli1":5}}})",
                          R"(OrtakDB#h {"r1":{"Ust":{"abMi":1},"besli1":5}})",
                          R"(OrtakDB/r1#h {"Ust":{"abMi":1},"besli1":5})",
                      }));
}

TEST(TreeStoreTest, WritesThatChangeNothingReportNothing) {
  TreeStore s;
  // The listeners below are registered on existing values, so their first reports must be taken
  // before the log can be expected to stay empty.
  ASSERT_TRUE(s.Update("Rooms/r1", {{"PlayerA", "u1"}, {"PlayerBReady", false}}).ok());
  Recorder r(s);
  r.Listen("Rooms/r1");
  r.Listen("Rooms/r1/PlayerBReady");
  r.Take();
  ASSERT_TRUE(s.Update("Rooms/r1", {{"PlayerA", "u1"}}).ok());
  // Replaces r1 with an equal map. Whether anything is reported depends on the values before and
  // after, not on what was written.
  ASSERT_TRUE(s.Update("Rooms", {{"r1", M{{"PlayerA", "u1"}, {"PlayerBReady", false}}}}).ok());
  ASSERT_TRUE(s.Update("Rooms/r1", {{"Missing", Value()}}).ok());
  ASSERT_TRUE(s.Remove("Rooms/r1/Missing").ok());
  EXPECT_TRUE(r.Take().empty());
  // An integer and a string with the same text are different values.
  ASSERT_TRUE(s.Update("Rooms/r1", {{"PlayerBReady", "False"}}).ok());
  EXPECT_EQ(r.Take().size(), 2u);
}

TEST(TreeStoreTest, RemovalOfAListenedNodeReportsAnEmptyValue) {
  TreeStore s;
  ASSERT_TRUE(s.Update("AcceptedInvites/g1", {{"RoomID", "r1"}}).ok());
  Recorder r(s);
  r.Listen("AcceptedInvites/g1");
  r.Listen("AcceptedInvites/g1/RoomID");
  EXPECT_EQ(r.Take(), (std::vector<std::string>{R"(AcceptedInvites/g1#h {"RoomID":"r1"})",
                                                R"(AcceptedInvites/g1/RoomID#h "r1")"}));
  // The removal is made one level above the listened nodes. Both still hear of it, since their
  // values went from something to null.
  ASSERT_TRUE(s.Remove("AcceptedInvites").ok());
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"AcceptedInvites/g1#h null",
                                                "AcceptedInvites/g1/RoomID#h null"}));
}

TEST(TreeStoreTest, FirstReportIsTheCurrentValueInTheSameStreamAsChanges) {
  TreeStore s;
  Recorder r(s);
  ASSERT_TRUE(s.Update("OrtakDB/r1/Ust", {{"abMi", 0}}).ok());
  r.Listen("OrtakDB/r1/Ust", "host");
  // Only host is registered yet, so it alone hears 2 as a change. guest then gets 2 as its first
  // report and from there on hears the same changes, after host, in order of registration.
  ASSERT_TRUE(s.Update("OrtakDB/r1/Ust", {{"abMi", 2}}).ok());
  r.Listen("OrtakDB/r1/Ust", "guest");
  ASSERT_TRUE(s.Update("OrtakDB/r1/Ust", {{"abMi", 1}}).ok());
  EXPECT_EQ(r.Take(), (std::vector<std::string>{
                          R"(OrtakDB/r1/Ust#host {"abMi":0})",
                          R"(OrtakDB/r1/Ust#host {"abMi":2})",
                          R"(OrtakDB/r1/Ust#guest {"abMi":2})",
                          R"(OrtakDB/r1/Ust#host {"abMi":1})",
                          R"(OrtakDB/r1/Ust#guest {"abMi":1})",
                      }));
}

TEST(TreeStoreTest, AnyCallRemovesAListenerByPathAndKey) {
  TreeStore s;
  // Only the address is used: it stands for the client and goes into the key.
  int owner = 0;
  int reports = 0;
  const ListenerKey key{&owner, "ListenRoom"};
  ASSERT_TRUE(s.Listen("Rooms/r1", &owner, key, [&](const auto&) { ++reports; }).ok());
  // Another call names the same listener with a fresh key object.
  EXPECT_FALSE(s.Unlisten("Rooms/r2", &owner, ListenerKey{&owner, "ListenRoom"}));
  // Path, client and key must all match. The line above fails on the path, this one on the name,
  // and the next succeeds with an equal name held in a separate string, so names are compared by
  // content.
  EXPECT_FALSE(s.Unlisten("Rooms/r1", &owner, ListenerKey{&owner, "Other"}));
  EXPECT_TRUE(s.Unlisten("Rooms/r1", &owner, ListenerKey{&owner, std::string("ListenRoom")}));
  EXPECT_EQ(s.listener_count(), 0u);
  ASSERT_TRUE(s.Update("Rooms/r1", {{"PlayerA", "u1"}}).ok());
  EXPECT_EQ(reports, 1);  // the first report only
  EXPECT_FALSE(s.Unlisten("Rooms/r1", &owner, key));
}

TEST(TreeStoreTest, RegisteringTheSameKeyAgainReplacesIt) {
  TreeStore s;
  int first = 0, second = 0;
  int owner = 0;
  const ListenerKey key{&owner, "ListenAcceptedInvites"};
  ASSERT_TRUE(s.Listen("AcceptedInvites/g1", &owner, key, [&](const auto&) { ++first; }).ok());
  // The second registration takes the first one's place and gets a first report of its own. After
  // one update the old callback has run once and the new one twice.
  ASSERT_TRUE(s.Listen("AcceptedInvites/g1", &owner, key, [&](const auto&) { ++second; }).ok());
  EXPECT_EQ(s.listener_count(), 1u);
  ASSERT_TRUE(s.Update("AcceptedInvites/g1", {{"RoomID", "r1"}}).ok());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_TRUE(s.Unlisten("AcceptedInvites/g1", &owner, key));
  EXPECT_EQ(s.listener_count(), 0u);
}

// A client's registrations are found again from the listened nodes: nested
// ones (made in either order), several on one node, beside another client's.
TEST(TreeStoreTest, UnlistenClientDropsOnlyThatClient) {
  TreeStore s;
  Recorder a(s), b(s);
  a.Listen("Rooms/r1/PlayerA", "deep", &a);
  a.Listen("Rooms/r1", "x", &a);
  a.Listen("Rooms", "y", &a);
  a.Listen("Rooms/r1", "two", &a);
  b.Listen("Rooms/r1", "x", &b);
  // Hangs below two nodes that client a listens on, so dropping a's listeners must leave the way
  // down to this one intact.
  b.Listen("Rooms/r1/PlayerA/x", "below", &b);
  a.Take();
  b.Take();
  EXPECT_TRUE(s.Unlisten("Rooms/r1", &a, {&a, "two"}));
  EXPECT_FALSE(s.Unlisten("Rooms/r1", &a, {&a, "two"}));
  // Of a's four registrations two was already removed, leaving deep, x and y. A second call finds
  // none and returns 0.
  EXPECT_EQ(s.UnlistenClient(&a), 3u);
  EXPECT_EQ(s.UnlistenClient(&a), 0u);
  EXPECT_EQ(s.listener_count(), 2u);
  ASSERT_TRUE(s.Update("Rooms/r1/PlayerA", {{"x", 1}}).ok());
  EXPECT_TRUE(a.Take().empty());
  EXPECT_EQ(b.Take(), (std::vector<std::string>{R"(Rooms/r1#x {"PlayerA":{"x":1}})", "Rooms/r1/PlayerA/x#below 1"}));
  EXPECT_EQ(s.UnlistenClient(&b), 2u);
  EXPECT_EQ(s.listener_count(), 0u);
  // Nothing is left of the emptied nodes to misdirect a new registration.
  a.Listen("Rooms/r1/PlayerA", "again", &a);
  ASSERT_TRUE(s.Update("Rooms/r1/PlayerA", {{"x", 2}}).ok());
  EXPECT_EQ(a.Take(), (std::vector<std::string>{R"(Rooms/r1/PlayerA#again {"x":1})",
                                                R"(Rooms/r1/PlayerA#again {"x":2})"}));
  EXPECT_TRUE(b.Take().empty());
}

TEST(TreeStoreTest, ReportsShareOneValueAndReadsAreImmutableSnapshots) {
  TreeStore s;
  std::vector<std::shared_ptr<const Value>> seen;
  int c1 = 0, c2 = 0;
  ASSERT_TRUE(s.Listen("Rooms", &c1, {&c1, "h"}, [&](const auto& v) { seen.push_back(v); }).ok());
  ASSERT_TRUE(s.Listen("Rooms", &c2, {&c2, "h"}, [&](const auto& v) { seen.push_back(v); }).ok());
  // Drops the two first reports, so that seen[0] and seen[1] belong to the update that follows.
  seen.clear();
  ASSERT_TRUE(s.Update("Rooms/r1", {{"PlayerA", "u1"}}).ok());
  ASSERT_EQ(seen.size(), 2u);
  // Compares pointers, not contents: both listeners are handed the same Value object for one
  // change.
  EXPECT_EQ(seen[0].get(), seen[1].get());
  EXPECT_EQ(*s.Get("Rooms"), *seen[0]);  // a read builds its own copy: the nodes keep none
  const auto before = s.Get("Rooms/r1");
  ASSERT_TRUE(s.Update("Rooms/r1", {{"PlayerA", "u2"}}).ok());
  EXPECT_EQ(Json(before), R"({"PlayerA":"u1"})");
  // The second update appended two more reports, so seen[0] is still the first one and must still
  // show u1.
  EXPECT_EQ(Json(seen[0]), R"({"r1":{"PlayerA":"u1"}})");
  EXPECT_EQ(Json(s.Get("Rooms/r1")), R"({"PlayerA":"u2"})");
}

TEST(TreeStoreTest, SnapshotIsNamedByTheLastKey) {
  TreeStore s;
  ASSERT_TRUE(s.Update("Users/u1", {{"Username", "ali"}, {"Score", 3}}).ok());
  const DataSnapshot snap = s.Snapshot("Users/u1");
  EXPECT_EQ(snap.Key(), "u1");
  EXPECT_EQ(snap.Child("Score").AsInt32(), 3);
  // A snapshot of a missing node is a usable object that says it does not exist.
  EXPECT_FALSE(s.Snapshot("Users/u2").Exists());
}

// A change log that writes each change as one line of text and answers with a status the test can
// set.
class RecordingLog : public ChangeLog {
 public:
  // The change is noted before the answer is given, so a refused one appears in seen as well.
  // Removals carry no values, hence the test before they are printed.
  Status Record(const Change& c) override {
    seen.push_back(std::to_string(c.sequence) +
                   (c.kind == Change::Kind::Update ? " update " : " remove ") + c.path +
                   (c.values ? " " + ToJsonText(Value(*c.values)) : ""));
    return refuse;
  }
  std::vector<std::string> seen;
  // Left at its default it accepts, as the first two writes of the test below show.
  Status refuse;
};

TEST(TreeStoreTest, ChangeLogSeesEveryChangeAndCanRefuseIt) {
  RecordingLog log;
  // The log is declared first because the store is given a pointer to it.
  TreeStore s(&log);
  Recorder r(s);
  r.Listen("Users/u1");
  r.Take();
  ASSERT_TRUE(s.Update("Users/u1", {{"Score", 1}}).ok());
  ASSERT_TRUE(s.Remove("Users/u1/Score").ok());
  log.refuse = Status::Error("unavailable", "disk full");
  const Status st = s.Update("Users/u1", {{"Score", 2}});
  EXPECT_EQ(st.code, "unavailable");
  EXPECT_EQ(st.message, "disk full");
  // The refused write must leave no trace in the tree: Users/u1 is still null from the removal
  // before it.
  EXPECT_TRUE(s.Get("Users/u1")->is_null());
  EXPECT_EQ(log.seen,
            (std::vector<std::string>{R"(1 update Users/u1 {"Score":1})", "2 remove Users/u1/Score",
                                      R"(3 update Users/u1 {"Score":2})"}));
  // The log saw the refused change with number 3, but the store stays at 2, so a number counts
  // only once the log has accepted the change.
  EXPECT_EQ(s.sequence(), 2u);
  EXPECT_EQ(r.Take(), (std::vector<std::string>{R"(Users/u1#h {"Score":1})", "Users/u1#h null"}));
}

TEST(TreeStoreTest, ResetLoadsATreeAndListenersHearIt) {
  TreeStore s;
  Recorder r(s);
  r.Listen("Users/u1/Score");
  r.Take();
  const auto loaded = FromJsonText(R"({"Users":{"u1":{"Score":7}},"Rooms":{}})");
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(s.Reset(loaded.value).ok());
  // Listeners outlive the replacement of the tree and hear the new value of their node. The empty
  // Rooms map in the loaded text is dropped, as in a write.
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"Users/u1/Score#h 7"}));
  EXPECT_EQ(Json(s.Get("")), R"({"Users":{"u1":{"Score":7}}})");
  // The root must be able to hold children, so a plain number is refused as a whole tree.
  EXPECT_FALSE(s.Reset(Value(3)).ok());
}

TEST(TreeStoreTest, OldVersionsHeldForComparisonAreNeverChangedInPlace) {
  // Many writes with listeners above and below, checked against a plain model.
  TreeStore s;
  Recorder r(s);
  r.Listen("Rooms");
  r.Listen("Rooms/r3/PlayerA");
  Value model;
  // Five rooms are written in turn and every eleventh round removes one. Round 0 removes r0 from
  // an empty tree; round 7 writes PlayerA as u1 and n as 3 into r2.
  for (int i = 0; i < 200; ++i) {
    const std::string room = "r" + std::to_string(i % 5);
    if (i % 11 == 0) {
      ASSERT_TRUE(s.Remove("Rooms/" + room).ok());
      model = ValueAfterRemove(model, {"Rooms", room});
    } else {
      const M values{{"PlayerA", "u" + std::to_string(i % 3)}, {"n", i % 4}};
      ASSERT_TRUE(s.Update("Rooms/" + room, values).ok());
      model = ValueAfterUpdate(model, {"Rooms", room}, values);
    }
    // Compared after every write, so a fault shows in the round that caused it and i names that
    // round.
    ASSERT_EQ(*s.Get(""), model) << i;
  }
  std::string last_rooms, last_a;
  // Keeps the last report of each listener. The # in the prefix ends the path, so Rooms# does not
  // match the lines of the listener further down.
  for (const auto& line : r.Take()) {
    if (line.rfind("Rooms#", 0) == 0) last_rooms = line;
    if (line.rfind("Rooms/r3/PlayerA#", 0) == 0) last_a = line;
  }
  EXPECT_EQ(last_rooms, "Rooms#h " + Json(s.Get("Rooms")));
  EXPECT_EQ(last_a, "Rooms/r3/PlayerA#h " + Json(s.Get("Rooms/r3/PlayerA")));
}

TEST(TreeStoreTest, ReadsOfARecordFollowEveryChangeOfTheTree) {
  // Reads of records before and after changes that move them (siblings
  // inserted before them until their node grows, the record removed and made
  // again, its top-level node gone, a plain value in its place, a whole new
  // tree), with listeners holding old versions: every read agrees with a
  // plain model, whichever records were read just before.
  TreeStore s;
  Recorder r(s);
  r.Listen("OrtakDB/-NlongRoomId000000b/Ust");
  r.Listen("Rooms/-NlongRoomId000000b");
  const std::vector<std::string> ids = {"-NlongRoomId000000b", "-NlongRoomId000000a", "short",
                                        "-NlongRoomId000000c"};
  Value model;
  struct Step {
    std::string path;
    // nullopt means that the path itself is removed. That differs from a map holding a null Value,
    // which is an update that removes one child.
    std::optional<M> values;  // none: a removal
  };
  std::vector<Step> steps = {
      {"Rooms/-NlongRoomId000000b", M{{"PlayerA", "host"}, {"PlayerB", "guest"}}},
      {"OrtakDB/-NlongRoomId000000b", M{{"Ust", M{{"abMi", 1}}}, {"besli1", 0}}},
      {"OrtakDB/-NlongRoomId000000b/Ust", M{{"abMi", 2}}},
      {"OrtakDB/-NlongRoomId000000a", M{{"Ust", M{{"abMi", 7}}}}},
      {"OrtakDB/-NlongRoomId000000b", M{{"Ust", Value()}}},
      {"OrtakDB/-NlongRoomId000000b/Ust/abMi", std::nullopt},
      {"OrtakDB/-NlongRoomId000000b", M{{"Ust", M{{"abMi", 3}}}}},
      {"OrtakDB", M{{"-NlongRoomId000000b", "plain"}}},
      {"OrtakDB/-NlongRoomId000000b/Ust", M{{"abMi", 4}}},
      {"Rooms/-NlongRoomId000000b/PlayerB", std::nullopt},
      {"OrtakDB", std::nullopt},
      {"OrtakDB/-NlongRoomId000000b/Ust", M{{"abMi", 5}}},
      {"Rooms", std::nullopt},
      {"Rooms/-NlongRoomId000000b", M{{"PlayerA", "again"}}},
  };
  // Siblings before and after the records, enough to move them in memory.
  for (int i = 0; i < 40; ++i) {
    std::string n = std::to_string(i);
    // The insert position is at most 3 + i, so all forty siblings land right after the first three
    // steps, out of numeric order. The remaining steps then run on a well-filled OrtakDB node.
    steps.insert(steps.begin() + 3 + i % 4, Step{"OrtakDB/-NlongRoomId" + std::string(6 - n.size(), '0') + n + "x",
                                                 M{{"n", i}}});
    steps.push_back({"Rooms/" + std::string(i % 2 ? "-Nz" : "-NlongRoomId") + n, M{{"PlayerA", "h" + n}}});
  }
  // Each probe reads the records in both orders, so the next one begins
  // with the records this one read last.
  std::vector<std::string> order = ids;
  // The list becomes its own mirror image: it starts and ends with the id ending in b, so one
  // probe's last record is the next probe's first.
  order.insert(order.end(), ids.rbegin(), ids.rend());
  auto probe = [&](const std::string& at) {
    for (const auto& id : order) {
      for (const char* top : {"Rooms", "OrtakDB"}) {
        const std::vector<std::string> record = {top, id};
        const std::vector<std::string> below = {top, id, "Ust", "abMi"};
        // A reference, not a copy: a probe compares with the model as it stands at that moment, so
        // the model must be brought up to date before the probe that follows a write.
        const Value& want = model;
        // Walks the model key by key and gives null when a key is missing or a plain value is met
        // before the keys run out, which is what Get answers in those cases.
        auto plain = [&](const std::vector<std::string>& keys) {
          const Value* v = &want;
          for (const auto& k : keys) {
            if (!v->is_map()) return Value();
            auto it = v->as_map().find(k);
            if (it == v->as_map().end()) return Value();
            v = &it->second;
          }
          return *v;
        };
        for (const auto& keys : {record, below}) {
          const std::string path = JoinPath(keys);
          ASSERT_EQ(*s.Get(path), plain(keys)) << at << ": " << path;
          EXPECT_TRUE(s.Holds(keys, plain(keys))) << at << ": " << path;
          EXPECT_EQ(s.Exists(keys), !plain(keys).is_null()) << at << ": " << path;
          EXPECT_EQ(s.LeafBytes(keys), LeafBytesOf(plain(keys), path.size())) << at << ": " << path;
        }
        // Finds how many keys lead to the first plain value on the path, or 0 if there is none.
        // With the record itself set to plain the answer is 2; with abMi holding a number it is 4;
        // if a node is missing first, it stays 0.
        std::size_t plain_depth = 0;
        for (std::size_t n = 1; n <= below.size() && plain_depth == 0; ++n) {
          const Value v = plain({below.begin(), below.begin() + n});
          if (v.is_null()) break;
          if (!v.is_map()) plain_depth = n;
        }
        EXPECT_EQ(s.PlainDepth(below), plain_depth) << at << ": " << JoinPath(below);
      }
    }
  };
  for (const Step& step : steps) {
    probe("before " + step.path);
    // The store is given the path as text, the model its parsed keys.
    const std::vector<std::string> keys = ParsePath(step.path).keys;
    if (step.values) {
      ASSERT_TRUE(s.Update(step.path, *step.values).ok());
      model = ValueAfterUpdate(model, keys, *step.values);
    } else {
      ASSERT_TRUE(s.Remove(step.path).ok());
      model = ValueAfterRemove(model, keys);
    }
    probe("after " + step.path);
  }
  const Value fresh(M{{"OrtakDB", M{{"-NlongRoomId000000b", M{{"Ust", M{{"abMi", 9}}}}}}}});
  ASSERT_TRUE(s.Reset(fresh).ok());
  model = fresh;
  // Reset replaces every node at once, so reads must not return anything of the records probed
  // just before.
  probe("after a reset");
  // The listeners heard each change of their nodes, ending with the last.
  std::string last_ust, last_room;
  for (const auto& line : r.Take()) {
    if (line.rfind("OrtakDB/", 0) == 0) last_ust = line;
    if (line.rfind("Rooms/", 0) == 0) last_room = line;
  }
  EXPECT_EQ(last_ust, "OrtakDB/-NlongRoomId000000b/Ust#h {\"abMi\":9}");
  // The fresh tree has no Rooms, so the room's last report is null even though an earlier step had
  // made the room again.
  EXPECT_EQ(last_room, "Rooms/-NlongRoomId000000b#h null");
}

TEST(ValueSemanticsTest, AfterUpdateAndRemoveOnPlainValues) {
  const Value room(M{{"PlayerA", "u1"}, {"PlayerB", "none"}});
  // With no keys the update applies to the value itself: PlayerB is replaced and PlayerA stays.
  EXPECT_EQ(ToJsonText(ValueAfterUpdate(room, {}, {{"PlayerB", "u2"}})),
            R"({"PlayerA":"u1","PlayerB":"u2"})");
  // X and Y do not exist and are made on the way, leaving the players untouched.
  EXPECT_EQ(ToJsonText(ValueAfterUpdate(room, {"X", "Y"}, {{"z", 1}})),
            R"({"PlayerA":"u1","PlayerB":"none","X":{"Y":{"z":1}}})");
  EXPECT_EQ(ToJsonText(ValueAfterRemove(room, {"PlayerA"})), R"({"PlayerB":"none"})");
  EXPECT_TRUE(ValueAfterRemove(room, {}).is_null());
  // Dropping the null empties the inner map, which empties the outer one, so nothing is left but
  // null.
  EXPECT_TRUE(Normalized(Value(M{{"a", M{{"b", Value()}}}})).is_null());
}

// IsNormalized says whether Normalized would change a value: the server
// records a written value as it is only when it would not.
TEST(ValueSemanticsTest, IsNormalizedAgreesWithNormalized) {
  // A bare null counts as normal, being how no value is written, but a null or an empty map inside
  // a map does not, at whatever depth the cases place it.
  const std::vector<std::pair<Value, bool>> cases = {
      {Value(), true},
      {Value("x"), true},
      {Value(int64_t{3}), true},
      {Value(M{}), false},
      {Value(M{{"a", 1}}), true},
      {Value(M{{"a", Value()}}), false},
      {Value(M{{"a", 1}, {"b", Value()}}), false},
      {Value(M{{"Ust", M{{"abMi", 7}}}}), true},
      {Value(M{{"Ust", M{}}}), false},
      {Value(M{{"Ust", M{{"abMi", Value()}}}}), false},
  };
  for (const auto& [v, normal] : cases) {
    SCOPED_TRACE(ToJsonText(v));
    EXPECT_EQ(IsNormalized(v), normal);
    // Ties the answer to its meaning: it must be true exactly when Normalized returns an equal
    // value. The line above pins the expected result, so both functions cannot go wrong together
    // unnoticed.
    EXPECT_EQ(IsNormalized(v), Normalized(v) == v);
  }
}

}  // namespace
}  // namespace salvo::tree
