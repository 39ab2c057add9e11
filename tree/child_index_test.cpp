// The open-rooms index against the filter it stands for: after every step of
// a room table's life (open, taken, records lacking keys, odd kinds,
// removed, re-opened, writes at, above and under the node, a Reset), the
// index holds exactly the rooms FilterChildren keeps from a plain read.
#include "tree/child_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace salvo::tree {
namespace {

// The host string is used twice: Room("a", false) holds PlayerA "a" and UsernameA "na". A null
// `taken` leaves PlayerBReady out altogether, which is how the Reset step below gets its room
// without a flag.
Value Room(const char* host, Value taken) {
  Value::Map m{{"PlayerA", Value(host)}, {"UsernameA", Value(std::string("n") + host)}, {"PlayerB", Value("none")}};
  if (!taken.is_null()) m.emplace("PlayerBReady", std::move(taken));
  return Value(std::move(m));
}

// One entry of a running history. The steps share one store and go in order, so `open` is what
// must hold after this change on top of all the earlier ones.
struct Step {
  const char* what;
  std::function<Status(TreeStore&)> change;
  std::set<std::string> open;  // the index's members afterwards
};

TEST(ChildIndex, HoldsExactlyWhatTheFilterKeepsAfterEveryKindOfChange) {
  const ChildFilter all{"PlayerBReady", Value(false), {}};
  // Same match as `all`, but with a field list, so the comparison also covers children cut down to
  // named keys.
  const ChildFilter listing{"PlayerBReady", Value(false), {"PlayerA", "UsernameA", "PlayerBReady"}};
  const std::vector<Step> steps = {
      {"a room is created open", [](TreeStore& s) { return s.Update("Rooms/a", Room("a", false).as_map()); }, {"a"}},
      {"a taken room", [](TreeStore& s) { return s.Update("Rooms/b", Room("b", true).as_map()); }, {"a"}},
      {"a stray record without the flag (a late write to a removed room)",
       [](TreeStore& s) { return s.Update("Rooms/c", {{"Result", Value("PlayerA")}}); }, {"a"}},
      {"an open record lacking its host's name is kept (the client passes over it)",
       [](TreeStore& s) { return s.Update("Rooms/d", {{"PlayerA", Value("d")}, {"PlayerBReady", Value(false)}}); },
       {"a", "d"}},
      {"the flag as a string or an integer is no false",
       [](TreeStore& s) {
         // Neither the text "false" nor the integer 0 equals the boolean false, so e and f both
         // stay out and the set remains {a, d}.
         s.Update("Rooms/e", Room("e", Value("false")).as_map());
         return s.Update("Rooms/f", Room("f", Value(0)).as_map());
       },
       {"a", "d"}},
      {"a taken room re-opened", [](TreeStore& s) { return s.Update("Rooms/b", {{"PlayerBReady", Value(false)}}); },
       {"a", "b", "d"}},
      {"a guest accepted", [](TreeStore& s) { return s.Update("Rooms/a", {{"PlayerBReady", Value(true)}}); },
       {"b", "d"}},
      {"a room removed", [](TreeStore& s) { return s.Remove("Rooms/b"); }, {"d"}},
      {"the flag removed from an open room", [](TreeStore& s) { return s.Update("Rooms/d", {{"PlayerBReady", Value()}}); },
       {}},
      {"an open record holding none of the listed keys",
       [](TreeStore& s) { return s.Update("Rooms/n", {{"PlayerBReady", Value(false)}, {"Other", Value(1)}}); }, {"n"}},
      {"a write at the node: one room added, one removed, one more",
       [](TreeStore& s) { return s.Update("Rooms", {{"g", Room("g", false)}, {"a", Value()}, {"n", Value()}}); }, {"g"}},
      {"a write under the flag turns it into a map",
       [](TreeStore& s) { return s.Update("Rooms/g/PlayerBReady", {{"x", Value(1)}}); }, {}},
      {"a write above the node replaces it",
       [](TreeStore& s) {
         // Replaces the whole of Rooms without naming any earlier room, so the index must drop
         // what it knew and find h by itself; i is taken.
         return s.Update("", {{"Rooms", Value(Value::Map{{"h", Room("h", false)}, {"i", Room("i", true)}})}});
       },
       {"h"}},
      {"a write above the node elsewhere leaves it", [](TreeStore& s) { return s.Update("", {{"Users", Value(Value::Map{{"u", Value(1)}})}}); },
       {"h"}},
      {"a record replaced by a plain value", [](TreeStore& s) { return s.Update("Rooms", {{"h", Value("gone")}}); }, {}},
      {"the whole node removed after a new open room",
       [](TreeStore& s) {
         // The loop looks only after the step returns, so j's short membership is not compared,
         // just that removing the node empties the set.
         s.Update("Rooms/j", Room("j", false).as_map());
         return s.Remove("Rooms");
       },
       {}},
      {"a Reset, as at a restart",
       [](TreeStore& s) {
         // One room per case: k is open, l is taken, m has no flag. Only k matches.
         return s.Reset(Value(Value::Map{
             {"Rooms", Value(Value::Map{{"k", Room("k", false)}, {"l", Room("l", true)}, {"m", Room("m", Value())}})}}));
       },
       {"k"}},
      {"the root removed", [](TreeStore& s) { return s.Remove(""); }, {}},
  };
  TreeStore store;
  store.Update("Rooms/z", Room("z", false).as_map());  // before the index exists
  ChildIndex index({"Rooms"}, "PlayerBReady", Value(false));
  // Attaching must bring the index up to date with the tree as it stands: z was written earlier,
  // yet has to be a member right after this call.
  store.AddWatcher(&index);
  EXPECT_EQ(index.members(), std::set<std::string>{"z"});
  // Takes z out again, as the steps' expected sets start from an empty node.
  store.Remove("Rooms/z");
  for (const Step& step : steps) {
    // Stops the test on failure, since every later expectation builds on this change having
    // happened.
    ASSERT_TRUE(step.change(store).ok()) << step.what;
    EXPECT_EQ(index.members(), step.open) << step.what;
    for (const ChildFilter* f : {&all, &listing}) {
      ASSERT_TRUE(index.Serves({"Rooms"}, *f));
      // The two sides get there differently: one from the index's members, the other by filtering
      // a plain read. With no open room both must be null, as FilterChildren gives null when
      // nothing matches.
      EXPECT_EQ(index.Read(store, f->fields), FilterChildren(*store.Get("Rooms"), *f)) << step.what;
    }
  }
  // Another wanted value or another node must be refused, or a query for taken rooms would be
  // answered with the open ones.
  EXPECT_FALSE(index.Serves({"Rooms"}, {"PlayerBReady", Value(true), {}}));
  EXPECT_FALSE(index.Serves({"Users"}, all));
  // The index is declared after the store and so is destroyed first; it has to be detached while
  // both are alive.
  store.RemoveWatcher(&index);
}

TEST(FilterChildren, KeepsTheMatchingChildrenWithTheirNamedKeys) {
  // One child per case: a matches, b has the other flag, c is a plain value without keys, d
  // matches but holds nothing besides the flag.
  Value node(Value::Map{{"a", Room("a", false)},
                        {"b", Room("b", true)},
                        {"c", Value("plain")},
                        {"d", Value(Value::Map{{"PlayerBReady", Value(false)}})}});
  // The absent key "Nothing" is simply missing from a's result, and d is left out rather than
  // returned as an empty map.
  EXPECT_EQ(FilterChildren(node, {"PlayerBReady", Value(false), {"PlayerA", "Nothing"}}),
            Value(Value::Map{{"a", Value(Value::Map{{"PlayerA", Value("a")}})}}));  // d has none of them
  EXPECT_EQ(FilterChildren(node, {"PlayerBReady", Value(true), {}}), Value(Value::Map{{"b", Room("b", true)}}));
  // The integer 1 is not the boolean true, and no match gives null instead of an empty map.
  EXPECT_TRUE(FilterChildren(node, {"PlayerBReady", Value(1), {}}).is_null());
  EXPECT_TRUE(FilterChildren(Value("x"), {"PlayerBReady", Value(false), {}}).is_null());
}

}  // namespace
}  // namespace salvo::tree
