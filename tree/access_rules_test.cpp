/*
 * Checks the decisions of CheckAccess against small trees held in a real TreeStore. Decide is the
 * common route: it asks the same question through the different forms a caller may use and fails
 * the test when the answers differ. AccessRulesTest judges tables of single requests against a
 * fixed tree and never applies them, so the order of the cases does not matter. RoomLifeTest
 * applies what was allowed before it asks the next question, so there each step depends on the
 * records left by the earlier ones.
 */
#include "tree/access_rules.h"

#include <gtest/gtest.h>

#include "tree/path.h"
#include "tree/tree_store.h"
#include "tree/value_json.h"

namespace salvo::tree {
namespace {

using M = Value::Map;
using Op = Operation;

// Builds a flat map of 23 keys that all hold v. It has no "Ust" key, so merging a Layout at
// OrtakDB/<r> leaves an existing turn record beside it untouched.
M Layout(int v) {
  M m;
  for (const char* k :
       {"besli1",  "besli2",  "besli3",  "besli4",  "besli5",  "besli6",  "besli7", "dortlu1",
        "dortlu2", "dortlu3", "dortlu4", "uclu11",  "uclu12",  "uclu13",  "uclu21", "uclu22",
        "uclu23",  "ikili11", "ikili12", "ikili21", "ikili22", "ikili31", "ikili32"}) {
    m.emplace(k, v);
  }
  return m;
}

// A complete room record with the host as PlayerA, which is what lets the host create it. PlayerB
// starts as the text "none", which is not the uid of an account in these tests, so until a host
// overwrites it nobody counts as the accepted guest.
M NewRoom(const std::string& host, const std::string& name) {
  return {{"PlayerA", host},       {"UsernameA", name},     {"PlayerB", "none"},
          {"PlayerAReady", false}, {"PlayerBReady", false}, {"Result", "none"},
          {"UsernameB", "none"}};
}

// The rules' decision, made every way a caller can ask: reading values
// through the lookup, reading the players in place, and with the path's keys
// given; all must agree, reason and all.
AccessDecision Decide(const TreeStore& store, const std::string& uid, Op op, const std::string& path,
                      const M* values) {
  // Both callbacks capture the store by reference and read it live. The views that Text returns
  // last only until the tree changes, which holds here because Decide never writes to the store.
  const TreeLookup lookup = [&](std::string_view p) { return store.Get(p); };
  const TextLookup text = [&](std::span<const std::string_view> keys) { return store.Text(keys); };
  // Without the third argument the text lookup is empty, so the players have to be read as values
  // through the plain lookup. This answer is the one the others are compared with.
  const AccessDecision by_values = CheckAccess({uid, op, path, values}, lookup);
  const AccessDecision in_place = CheckAccess({uid, op, path, values}, lookup, text);
  EXPECT_EQ(in_place.allowed, by_values.allowed) << path;
  EXPECT_EQ(in_place.reason, by_values.reason) << path;
  // The remaining two forms promise that the path is valid, by giving its keys or by setting
  // path_checked, so they may only be tried on a path that ParsePath accepts. For a path it
  // rejects, only the first two answers are compared.
  if (const ParsedPath p = ParsePath(path); p.ok()) {
    // The request only points at the keys, so p has to outlive the call; its scope is the whole if
    // block.
    const AccessDecision with_keys = CheckAccess({uid, op, path, values, &p.keys}, lookup, text);
    EXPECT_EQ(with_keys.allowed, by_values.allowed) << path;
    EXPECT_EQ(with_keys.reason, by_values.reason) << path;
    // Here keys is null and path_checked is true, so CheckAccess splits the path itself but skips
    // the check of the keys.
    const AccessDecision checked = CheckAccess({uid, op, path, values, nullptr, true}, lookup, text);
    EXPECT_EQ(checked.allowed, by_values.allowed) << path;
    EXPECT_EQ(checked.reason, by_values.reason) << path;
  }
  // One answer is enough for the caller, since a difference in any other form has already been
  // recorded as a failure. Those are EXPECT checks, so the caller's own comparison still runs and
  // names the case.
  return by_values;
}

// A tree in the middle of play:
//   r1: host "host", accepted guest "guest"; another guest "other" had asked.
//   r2: host "host2", not accepted yet; "guest2" has asked.
//   rOrphan: a shared record and invitations left without their room.
//   rJunk: a room record without a host (a late ready write).
class AccessRulesTest : public ::testing::Test {
 protected:
  // Runs before each test, so each gets its own fresh tree. The records go straight into the store
  // without asking the rules; that is how the tree can hold Rooms/rJunk and OrtakDB/rOrphan, which
  // the rules would refuse to create.
  void SetUp() override {
    // ASSERT_TRUE returns from this lambda only, not from SetUp. If one record fails to load, the
    // ones after it are still written and the test is marked as failed.
    auto set = [&](const std::string& path, M values) {
      ASSERT_TRUE(store_.Update(path, values).ok());
    };
    // "stranger" gets a user record but no room and no invitation, so the cases can use it as an
    // account that is signed in and has no part in any game.
    for (const char* u : {"host", "guest", "other", "host2", "guest2", "stranger"}) {
      set(std::string("Users/") + u, {{"Username", std::string("N-") + u}, {"Score", 0}});
    }
    // r1 is a new room with the fields an acceptance changes written over it. PlayerB == "guest"
    // is the field that gives that account its rights; r2 keeps "none" there, so guest2 has asked
    // but has no rights in the room yet.
    M r1 = NewRoom("host", "N-host");
    r1["PlayerB"] = "guest";
    r1["UsernameB"] = "N-guest";
    r1["PlayerBReady"] = true;
    set("Rooms/r1", r1);
    set("Rooms/r2", NewRoom("host2", "N-host2"));
    set("Rooms/rJunk", {{"PlayerBReady", true}});
    set("Invites/r1", {{"guest", "guest"}, {"other", "other"}});
    set("Invites/r2", {{"guest2", "guest2"}});
    set("Invites/rOrphan", {{"other", "other"}});
    set("AcceptedInvites/guest", {{"RoomID", "r1"}});
    // The shared record is the 23 layout keys plus a nested map at "Ust", so the cases can change
    // the turn code without the layout and the layout without the turn code.
    M ortak = Layout(0);
    ortak["Ust"] = M{{"abMi", 0}};
    set("OrtakDB/r1", ortak);
    set("OrtakDB/r2", ortak);
    set("OrtakDB/rOrphan", {{"Ust", M{{"abMi", 3}}}});
  }

  AccessDecision Check(const std::string& uid, Op op, const std::string& path,
                       const M* values = nullptr) {
    // Only asks and never applies the request, so the tree stays as SetUp left it for the next
    // case.
    return Decide(store_, uid, op, path, values);
  }

  TreeStore store_;
};

// One row of a table. The values matter for Op::Write only; rows for the other operations leave
// them as an empty map.
struct Case {
  const char* what;  // the game operation, or what a stranger tries
  std::string uid;
  Op op;
  std::string path;
  M values;
  bool allowed;
};

// Pairs what a player's game does with the same request from an account that may not do it. Some
// rows make a change from one level up, to show that the effect decides and not the path. For
// example, writing {r2: {stranger: stranger}} at Invites would replace the whole group and lose
// guest2's entry, so it is refused, while the same entry written at Invites/r2 is allowed.
TEST_F(AccessRulesTest, EveryGameOperationForItsPlayerAndNotForAStranger) {
  // Expected results rest on the tree of SetUp. The host may write AcceptedInvites/guest because
  // Rooms/r1/PlayerB is "guest"; the same write to AcceptedInvites/stranger fails since PlayerB
  // does not name that account. A row that changes SetUp's records in mind, such as an allowed
  // removal of r1, has no effect on the rows below it.
  const Case cases[] = {
      // Users
      {"CreateUser",
       "stranger",
       Op::Write,
       "Users/stranger",
       {{"Username", "x"}, {"Score", 0}},
       true},
      {"CreateUser for another", "stranger", Op::Write, "Users/host", {{"Username", "x"}}, false},
      {"EditScore", "host", Op::Write, "Users/host", {{"Score", 1}}, true},
      {"EditScore of another", "guest", Op::Write, "Users/host", {{"Score", 99}}, false},
      {"EditScore deeper", "guest", Op::Write, "Users/host/Score", {{"x", 1}}, false},
      {"BuKullaniciyiSil", "host", Op::Remove, "Users/host", {}, true},
      {"BuKullaniciyiSil of another", "stranger", Op::Remove, "Users/host", {}, false},
      // Rooms
      {"CreateRoom", "stranger", Op::Write, "Rooms/rNew", NewRoom("stranger", "N"), true},
      {"CreateRoom naming another host", "stranger", Op::Write, "Rooms/rNew", NewRoom("host", "N"),
       false},
      {"CreateRoom over a room", "stranger", Op::Write, "Rooms/r1", NewRoom("stranger", "N"),
       false},
      {"CreateRoom one level up",
       "stranger",
       Op::Write,
       "Rooms",
       {{"rNew", NewRoom("stranger", "N")}},
       true},
      {"take a room one level up",
       "stranger",
       Op::Write,
       "Rooms",
       {{"r1", NewRoom("stranger", "N")}},
       false},
      {"host hands the room over", "host", Op::Write, "Rooms/r1", {{"PlayerA", "stranger"}}, false},
      {"SetReady host", "host", Op::Write, "Rooms/r1", {{"PlayerAReady", true}}, true},
      {"SetReady guest", "guest", Op::Write, "Rooms/r1", {{"PlayerBReady", true}}, true},
      {"SetReady guest as host", "guest", Op::Write, "Rooms/r1", {{"PlayerAReady", true}}, false},
      {"SetReady not accepted", "guest2", Op::Write, "Rooms/r2", {{"PlayerBReady", true}}, false},
      {"SetReady stranger", "stranger", Op::Write, "Rooms/r1", {{"PlayerBReady", false}}, false},
      {"SetResult host", "host", Op::Write, "Rooms/r1", {{"Result", "PlayerB"}}, true},
      {"SetResult guest", "guest", Op::Write, "Rooms/r1", {{"Result", "PlayerA"}}, true},
      {"SetResult guest deeper", "guest", Op::Write, "Rooms/r1/Result", {{"x", "y"}}, true},
      {"SetResultPata", "host", Op::Write, "Rooms/r1", {{"Result", "PlayerAPlayerB"}}, true},
      {"SetResult stranger", "stranger", Op::Write, "Rooms/r1", {{"Result", "PlayerB"}}, false},
      {"guest swaps itself out", "guest", Op::Write, "Rooms/r1", {{"PlayerB", "stranger"}}, false},
      {"AcceptInvite room part",
       "host2",
       Op::Write,
       "Rooms/r2",
       {{"PlayerB", "guest2"}, {"PlayerBReady", true}, {"UsernameB", "N-guest2"}},
       true},
      {"AcceptInvite by the guest itself",
       "guest2",
       Op::Write,
       "Rooms/r2",
       {{"PlayerB", "guest2"}, {"PlayerBReady", true}},
       false},
      {"late ready write makes a stray room",
       "guest",
       Op::Write,
       "Rooms/rGone",
       {{"PlayerBReady", true}},
       false},
      {"RemoveRoom host", "host", Op::Remove, "Rooms/r1", {}, true},
      {"RemoveRoom guest", "guest", Op::Remove, "Rooms/r1", {}, true},
      {"RemoveRoom stranger", "stranger", Op::Remove, "Rooms/r1", {}, false},
      {"RemoveRoom stranger by null", "stranger", Op::Write, "Rooms", {{"r1", Value()}}, false},
      {"RemoveRoom of a room already gone", "stranger", Op::Remove, "Rooms/rGone", {}, true},
      {"remove a room record without host", "stranger", Op::Remove, "Rooms/rJunk", {}, true},
      {"write a room record without host",
       "stranger",
       Op::Write,
       "Rooms/rJunk",
       {{"Result", "x"}},
       false},
      {"remove every room", "host", Op::Remove, "Rooms", {}, false},
      // OrtakDB
      {"CreateOrtakDB", "host", Op::Write, "OrtakDB/r1", Layout(0), true},
      {"CreateOrtakDB Ust", "host", Op::Write, "OrtakDB/r1/Ust", {{"abMi", 0}}, true},
      {"GuncelleOrtakDB", "host", Op::Write, "OrtakDB/r1", Layout(7), true},
      {"GuncelleOrtakDBAB host", "host", Op::Write, "OrtakDB/r1", {{"Ust", M{{"abMi", 1}}}}, true},
      {"GuncelleOrtakDBAB guest",
       "guest",
       Op::Write,
       "OrtakDB/r1",
       {{"Ust", M{{"abMi", 0}}}},
       true},
      {"GuncelleOrtakDBAB stranger",
       "stranger",
       Op::Write,
       "OrtakDB/r1",
       {{"Ust", M{{"abMi", 6}}}},
       false},
      {"GuncelleOrtakDBAB not accepted",
       "guest2",
       Op::Write,
       "OrtakDB/r2",
       {{"Ust", M{{"abMi", 5}}}},
       false},
      {"CreateOrtakDB for another's room", "host", Op::Write, "OrtakDB/r2", Layout(0), false},
      {"CreateOrtakDB without a room", "host", Op::Write, "OrtakDB/rGone", Layout(0), false},
      {"RemoveRoom OrtakDB host", "host", Op::Remove, "OrtakDB/r1", {}, true},
      {"RemoveRoom OrtakDB guest", "guest", Op::Remove, "OrtakDB/r1", {}, true},
      {"RemoveRoom OrtakDB stranger", "stranger", Op::Remove, "OrtakDB/r1", {}, false},
      {"remove the OrtakDB of a gone room", "stranger", Op::Remove, "OrtakDB/rOrphan", {}, true},
      {"write the OrtakDB of a gone room",
       "stranger",
       Op::Write,
       "OrtakDB/rOrphan",
       {{"x", 1}},
       false},
      // Invites
      {"SendInvite", "guest2", Op::Write, "Invites/r2", {{"guest2", "guest2"}}, true},
      {"SendInvite again", "other", Op::Write, "Invites/r1", {{"other", "other"}}, true},
      {"SendInvite new guest",
       "stranger",
       Op::Write,
       "Invites/r2",
       {{"stranger", "stranger"}},
       true},
      {"SendInvite in another's name",
       "stranger",
       Op::Write,
       "Invites/r2",
       {{"host", "host"}},
       false},
      {"SendInvite with another value",
       "stranger",
       Op::Write,
       "Invites/r2",
       {{"stranger", "host"}},
       false},
      {"SendInvite to no room",
       "stranger",
       Op::Write,
       "Invites/rGone",
       {{"stranger", "stranger"}},
       false},
      {"replace a group one level up",
       "stranger",
       Op::Write,
       "Invites",
       {{"r2", M{{"stranger", "stranger"}}}},
       false},
      {"wipe a group one level up",
       "stranger",
       Op::Write,
       "Invites",
       {{"r1", M{{"stranger", "stranger"}}}},
       false},
      {"RemoveAllInvites", "host", Op::Remove, "Invites/r1", {}, true},
      {"RemoveAllInvites by a guest", "guest", Op::Remove, "Invites/r1", {}, false},
      {"RemoveAllInvites stranger", "stranger", Op::Remove, "Invites/r1", {}, false},
      {"BulunanInvitesSil own entry", "guest", Op::Remove, "Invites/r1/guest", {}, true},
      {"remove another guest's invitation", "guest", Op::Remove, "Invites/r1/other", {}, false},
      {"host removes one invitation", "host", Op::Remove, "Invites/r1/other", {}, true},
      {"remove the invitations of a gone room",
       "stranger",
       Op::Remove,
       "Invites/rOrphan",
       {},
       true},
      {"remove a missing group", "stranger", Op::Remove, "Invites/rGone", {}, true},
      // AcceptedInvites
      {"AcceptInvite entry", "host", Op::Write, "AcceptedInvites/guest", {{"RoomID", "r1"}}, true},
      {"AcceptInvite entry whole",
       "host",
       Op::Write,
       "AcceptedInvites",
       {{"guest", M{{"RoomID", "r1"}}}},
       true},
      {"AcceptInvite entry of an unaccepted guest",
       "host",
       Op::Write,
       "AcceptedInvites/stranger",
       {{"RoomID", "r1"}},
       false},
      {"AcceptInvite entry by a non-host",
       "stranger",
       Op::Write,
       "AcceptedInvites/guest",
       {{"RoomID", "r1"}},
       false},
      {"AcceptInvite entry with more keys",
       "host",
       Op::Write,
       "AcceptedInvites/guest",
       {{"RoomID", "r1"}, {"x", 1}},
       false},
      {"own AcceptedInvites entry",
       "guest",
       Op::Write,
       "AcceptedInvites/guest",
       {{"RoomID", "r1"}},
       true},
      {"RemoveAllAcceptedInvites", "guest", Op::Remove, "AcceptedInvites/guest", {}, true},
      {"RemoveAllAcceptedInvites stranger",
       "stranger",
       Op::Remove,
       "AcceptedInvites/guest",
       {},
       false},
      {"host removes its guest's entry", "host", Op::Remove, "AcceptedInvites/guest", {}, true},
      // Another account's entry is not readable: refused whether it exists or not.
      {"stranger removes an absent entry", "stranger", Op::Remove, "AcceptedInvites/nobody", {}, false},
      {"host removes an absent entry", "host", Op::Remove, "AcceptedInvites/stranger", {}, false},
      {"stranger removes below an absent entry", "stranger", Op::Remove, "AcceptedInvites/nobody/RoomID", {}, false},
      {"VarsaAcceptedInvitesSil with nothing",
       "stranger",
       Op::Remove,
       "AcceptedInvites/stranger",
       {},
       true},
      // Outside the layout
      {"write at the root",
       "host",
       Op::Write,
       "",
       {{"Users", M{{"host", M{{"Score", 1}}}}}},
       false},
      {"remove the root", "host", Op::Remove, "", {}, false},
      {"write outside the five nodes", "host", Op::Write, "Other/x", {{"a", 1}}, false},
      {"bad path", "host", Op::Write, "Users/host/../guest", {{"Score", 1}}, false},
      {"nobody signed in", "", Op::Write, "Users/x", {{"Score", 1}}, false},
      {"nobody signed in removes nothing", "", Op::Remove, "Rooms/rGone", {}, false},
  };
  // EXPECT is used so that one wrong row does not hide the others; the message names the row, the
  // account and the reason given.
  for (const auto& c : cases) {
    // The map is passed for a write only. Reads and removals get a null pointer, as AccessRequest
    // describes values as belonging to Write.
    const AccessDecision d = Check(c.uid, c.op, c.path, c.op == Op::Write ? &c.values : nullptr);
    EXPECT_EQ(d.allowed, c.allowed) << c.what << ": " << c.uid << " " << OperationName(c.op) << " "
                                    << c.path << " -> " << d.reason;
    // A refusal has to say why, because the reason goes to the log and into the error answered. An
    // allowed request is not checked for one.
    if (!d.allowed) {
      EXPECT_FALSE(d.reason.empty()) << c.what;
    }
  }
}

// Shows where reading and listening part: "Rooms" as a whole may be read by a signed-in account
// but not listened to, while Rooms/r1 allows both. AcceptedInvites is narrower, since even reading
// it whole is refused and only the account's own entry is open.
TEST_F(AccessRulesTest, ReadsAndListensOfTheLobbyPopupsAndMatchScreens) {
  const Case cases[] = {
      {"GetUserInformation", "host", Op::Read, "Users/host", {}, true},
      {"GetOtherUserInformation", "host", Op::Read, "Users/guest", {}, true},
      {"AcceptInvite name lookup", "host", Op::Read, "Users", {}, true},
      {"invitation popup name lookup", "host", Op::Read, "Users", {}, true},
      {"GetRoomList", "stranger", Op::Read, "Rooms", {}, true},
      {"FindTheRoomVeSil", "host", Op::Read, "Rooms", {}, true},
      {"ListenRoom", "guest", Op::Listen, "Rooms/r1", {}, true},
      {"guest match controller", "guest", Op::Read, "Rooms/r1", {}, true},
      {"ListenInvites", "host", Op::Listen, "Invites/r1", {}, true},
      {"FindTheInviteVeSil", "guest", Op::Read, "Invites", {}, true},
      {"ListenAcceptedInvites", "guest", Op::Listen, "AcceptedInvites/guest", {}, true},
      {"ListenAcceptedInvites of another",
       "stranger",
       Op::Listen,
       "AcceptedInvites/guest",
       {},
       false},
      {"read all AcceptedInvites", "guest", Op::Read, "AcceptedInvites", {}, false},
      {"guest board layout read", "guest", Op::Read, "OrtakDB/r1", {}, true},
      {"turn code listener", "host", Op::Listen, "OrtakDB/r1/Ust", {}, true},
      {"listen to all users", "host", Op::Listen, "Users", {}, false},
      {"listen to all rooms", "stranger", Op::Listen, "Rooms", {}, false},
      {"listen to all invitations", "host", Op::Listen, "Invites", {}, false},
      {"listen to every shared record", "host", Op::Listen, "OrtakDB", {}, false},
      {"read the root", "host", Op::Read, "", {}, false},
      {"listen the root", "host", Op::Listen, "", {}, false},
      {"read outside the five nodes", "host", Op::Read, "Secrets", {}, false},
      {"nobody signed in", "", Op::Read, "Users", {}, false},
      {"nobody signed in listens", "", Op::Listen, "Rooms/r1", {}, false},
  };
  for (const auto& c : cases) {
    // No values are passed, so the empty maps in the table are never looked at.
    const AccessDecision d = Check(c.uid, c.op, c.path);
    EXPECT_EQ(d.allowed, c.allowed)
        << c.what << ": " << c.uid << " " << c.path << " -> " << d.reason;
  }
}

// A whole room's life, each write checked and then applied, as the two players'
// games issue them.
class RoomLifeTest : public ::testing::Test {
 protected:
  // Asks the rules first and changes the store only when the write is expected to be allowed and
  // was. A write expected to be refused leaves the tree as it is, so the test can go on from
  // there.
  void Write(const std::string& uid, const std::string& path, const M& values,
             bool allowed = true) {
    const AccessDecision d = Decide(uid, Op::Write, path, &values);
    // A failed ASSERT leaves this helper only, and the test body carries on without the write.
    // Later steps may then fail as a result, so the first failure reported is the one to look at.
    ASSERT_EQ(d.allowed, allowed) << uid << " writes " << path << ": " << d.reason;
    if (allowed) {
      ASSERT_TRUE(store_.Update(path, values).ok());
    }
  }
  // The counterpart of Write for removals, with the same order of asking before changing.
  void Remove(const std::string& uid, const std::string& path, bool allowed = true) {
    const AccessDecision d = Decide(uid, Op::Remove, path, nullptr);
    ASSERT_EQ(d.allowed, allowed) << uid << " removes " << path << ": " << d.reason;
    if (allowed) {
      // The store has to report success for a record that is already gone too, because both
      // players' close-sessions remove the same records.
      ASSERT_TRUE(store_.Remove(path).ok());
    }
  }
  // Supplies this fixture's store. The member hides the free function of the same name, so the
  // call inside needs the tree:: prefix; without it the name would find this four-argument member
  // again.
  AccessDecision Decide(const std::string& uid, Op op, const std::string& path, const M* values) {
    return tree::Decide(store_, uid, op, path, values);
  }

  // Up to both players on their match screens.
  void PlayUntilTheMatch() {
    // Each account creates its own user record; no other account could do it for them.
    Write("host", "Users/host", {{"Username", "Ali"}, {"Score", 0}});
    Write("guest", "Users/guest", {{"Username", "Ayşe"}, {"Score", 0}});
    // The room has to come first. The right to write OrtakDB/r and to send an invitation to r is
    // read from Rooms/r, so the steps below would be refused without it.
    Write("host", "Rooms/r", NewRoom("host", "Ali"));
    Write("host", "OrtakDB/r", Layout(0));
    // Adds the turn record one level deeper, and the layout keys written just before stay in
    // place.
    Write("host", "OrtakDB/r/Ust", {{"abMi", 0}});
    Write("host", "Rooms/r", {{"PlayerAReady", true}});
    // Allowed because key and value are both the writer's uid and the room exists.
    Write("guest", "Invites/r", {{"guest", "guest"}});
    Write("guest", "Invites/r", {{"guest", "guest"}});  // a second press
    // This is the acceptance. From here on the guest passes as PlayerB, which the next steps of
    // both players rely on.
    Write("host", "Rooms/r", {{"PlayerB", "guest"}, {"PlayerBReady", true}, {"UsernameB", "Ayşe"}});
    // Must follow the write of PlayerB, since the rule compares Rooms/r/PlayerB with the entry's
    // name. The guest's invitation to r is still there, so it counts as having asked for this
    // room.
    Write("host", "AcceptedInvites/guest", {{"RoomID", "r"}});
    // Would be refused before the acceptance, when PlayerB was still "none".
    Write("guest", "Rooms/r", {{"PlayerBReady", true}});
    // Overwrites the layout values from 0 to 42 and leaves "Ust" alone, as Layout does not name
    // it.
    Write("host", "OrtakDB/r", Layout(42));
    // The turn code changes hands through the same path for both players. Each write replaces the
    // small map at "Ust" and keeps the 23 layout keys.
    Write("host", "OrtakDB/r", {{"Ust", M{{"abMi", 2}}}});
    Write("host", "OrtakDB/r", {{"Ust", M{{"abMi", 1}}}});
    Write("guest", "OrtakDB/r", {{"Ust", M{{"abMi", 0}}}});
    Write("guest", "OrtakDB/r", {{"Ust", M{{"abMi", 3}}}});
    // The room is in full play, and an account that is neither PlayerA nor PlayerB still cannot
    // touch its shared record.
    Write("stranger", "OrtakDB/r", {{"Ust", M{{"abMi", 6}}}}, false);
  }

  // Looks at the four places a match leaves records in; user entries are meant to stay and are not
  // checked. Get's result is dereferenced directly, so these lines count on a null Value, not a
  // null pointer, for an absent path.
  void ExpectRoomGone() {
    EXPECT_TRUE(store_.Get("Rooms/r")->is_null());
    EXPECT_TRUE(store_.Get("OrtakDB/r")->is_null());
    EXPECT_TRUE(store_.Get("Invites/r")->is_null());
    EXPECT_TRUE(store_.Get("AcceptedInvites/guest")->is_null());
  }

  TreeStore store_;
};

// After the host is done, the guest's requests meet a tree without the room. Its writes must fail
// and its removals must still pass, or its own clean-up would stop halfway.
TEST_F(RoomLifeTest, HostClosesFirstThenGuest) {
  PlayUntilTheMatch();
  // Host close-session: RemoveRoom (shared record first), RemoveAllInvites.
  Remove("host", "OrtakDB/r");
  // Once this is applied nobody is host or guest of r any more, so the removal of the invitations
  // that follows is allowed by the rule for rooms that are gone.
  Remove("host", "Rooms/r");
  Remove("host", "Invites/r");
  // The guest's late writes may not leave stray records behind.
  Write("guest", "Rooms/r", {{"Result", "PlayerA"}}, false);
  // With Rooms/r gone there is no PlayerB to match the guest with, so the shared record cannot
  // come back.
  Write("guest", "OrtakDB/r", {{"Ust", M{{"abMi", 5}}}}, false);
  // Guest close-session: the same removals find nothing, then its own entry.
  Remove("guest", "OrtakDB/r");
  Remove("guest", "Rooms/r");
  // This entry still exists and names r. The guest may remove it because it is its own, whatever
  // became of the room.
  Remove("guest", "AcceptedInvites/guest");
  ExpectRoomGone();
}

// Covers the race in which one player is still writing while the other closes. The host's write is
// allowed, as Rooms/r still exists at that moment, and it brings OrtakDB/r back with only "Ust" in
// it.
TEST_F(RoomLifeTest, GuestClosesFirstThenHost) {
  PlayUntilTheMatch();
  Remove("guest", "OrtakDB/r");
  // The host's turn-code write lands between the guest's two removals.
  Write("host", "OrtakDB/r", {{"Ust", M{{"abMi", 4}}}});
  // The guest may remove the room as its PlayerB. That leaves the shared record the host has just
  // written without a room.
  Remove("guest", "Rooms/r");
  Remove("guest", "AcceptedInvites/guest");
  // The host's close-session clears what the race left, its room gone.
  Remove("host", "OrtakDB/r");
  Remove("host", "Rooms/r");
  // The guest's invitation is still in this group, so the removal has real work to do; it passes
  // because the room no longer exists.
  Remove("host", "Invites/r");
  ExpectRoomGone();
}

// Follows what each player's next log-in removes when no close-session was run, and which of those
// removals must wait until the room is gone.
TEST_F(RoomLifeTest, LogInCleanUpsOfALeftOverRun) {
  PlayUntilTheMatch();
  // A second entry in the group makes it visible below whether the guest's clean-up touches more
  // than its own.
  Write("other", "Invites/r", {{"other", "other"}});
  // The guest's app was killed; it logs in again.
  Remove("guest", "AcceptedInvites/guest");  // VarsaAcceptedInvitesSil
  // The room still exists and the guest is not its host, so the group, which also holds other's
  // entry, is out of its reach.
  Remove("guest", "Invites/r", false);       // the whole group: not its own
  Remove("guest", "Invites/r/guest");        // its own invitation only
  EXPECT_EQ(ToJsonText(*store_.Get("Invites/r")), R"({"other":"other"})");
  // The host's app was killed; it logs in again: VarsaOdasiniSil.
  Remove("host", "OrtakDB/r");
  // Removing the room is also what opens the next step: while Rooms/r existed, "other" could
  // remove only its own entry and not the group.
  Remove("host", "Rooms/r");
  Remove("other", "Invites/r");  // the group of a room that is gone
  ExpectRoomGone();
}

// Checks the case in which the PlayerB rule alone would not be enough, because a host may write
// any name into its own room.
TEST_F(RoomLifeTest, AnotherHostCannotPullAWaitingGuestIntoItsRoom) {
  Write("host", "Rooms/r", NewRoom("host", "Ali"));
  Write("guest", "Invites/r", {{"guest", "guest"}});
  // The guest now listens to its AcceptedInvites entry. A third player opens
  // a room of its own and names the guest in it.
  Write("stranger", "Rooms/rX", NewRoom("stranger", "Kurt"));
  // Allowed, since the stranger is PlayerA of rX. Now Rooms/rX/PlayerB == "guest" holds, so the
  // refusals that follow come from the guest's open invitation: it has asked for r and not for rX.
  Write("stranger", "Rooms/rX", {{"PlayerB", "guest"}, {"PlayerBReady", true}});
  Write("stranger", "AcceptedInvites/guest", {{"RoomID", "rX"}}, false);
  Write("stranger", "AcceptedInvites", {{"guest", M{{"RoomID", "rX"}}}}, false);
  // The host the guest asked accepts as usual.
  Write("host", "Rooms/r", {{"PlayerB", "guest"}, {"PlayerBReady", true}, {"UsernameB", "Ayşe"}});
  // The same kind of write passes here, because Invites/r/guest shows that the guest asked for
  // this room.
  Write("host", "AcceptedInvites/guest", {{"RoomID", "r"}});
  // Compares the whole entry, so neither rX nor an extra key can have slipped in.
  EXPECT_EQ(ToJsonText(*store_.Get("AcceptedInvites/guest")), R"({"RoomID":"r"})");
}

// Both user records exist after PlayUntilTheMatch, so the refusal concerns a real record and not
// an absent one, whose removal would change nothing.
TEST_F(RoomLifeTest, QuitDeletesOnlyTheOwnUserEntry) {
  PlayUntilTheMatch();
  Remove("guest", "Users/host", false);
  Remove("guest", "Users/guest");
  EXPECT_TRUE(store_.Get("Users/guest")->is_null());
  // The host's record must still be there after the refused removal and after the guest's own.
  EXPECT_FALSE(store_.Get("Users/host")->is_null());
}

}  // namespace
}  // namespace salvo::tree
