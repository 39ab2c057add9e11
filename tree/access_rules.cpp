#include "tree/access_rules.h"

#include <array>
#include <optional>
#include <set>
#include <vector>

#include "tree/path.h"
#include "tree/tree_store.h"

namespace salvo::tree {

const char* OperationName(Operation op) {
  switch (op) {
    case Operation::Read:
      return "read";
    case Operation::Write:
      return "write";
    case Operation::Remove:
      return "remove";
    case Operation::Listen:
      return "listen";
  }
  return "?";
}

namespace {

constexpr std::array<std::string_view, 5> kTopLevel = {"Users", "Rooms", "Invites",
                                                       "AcceptedInvites", "OrtakDB"};

AccessDecision Allow() { return {true, {}}; }
AccessDecision Deny(std::string why) { return {false, std::move(why)}; }

const Value& ChildOf(const Value& v, std::string_view key) {
  static const Value kNull;
  if (!v.is_map()) return kNull;
  const auto it = v.as_map().find(key);
  return it == v.as_map().end() ? kNull : it->second;
}

// A string child's text; "" when it is missing or no string.
std::string StringChild(const Value& v, std::string_view key) {
  const Value& c = ChildOf(v, key);
  return c.is_string() ? c.as_string() : std::string();
}

// The value at `path` as the tree holds it, shared, never copied (a null
// Value when absent).
std::shared_ptr<const Value> Lookup(const TreeLookup& current, const std::string& path) {
  static const std::shared_ptr<const Value> kNull = std::make_shared<const Value>();
  std::shared_ptr<const Value> v = current(path);
  return v ? v : kNull;
}

// Keys whose children differ between two record values (a scalar counts as
// a map without keys).
std::set<std::string> ChangedKeys(const Value& a, const Value& b) {
  std::set<std::string> out;
  static const Value::Map kEmpty;
  const Value::Map& ma = a.is_map() ? a.as_map() : kEmpty;
  const Value::Map& mb = b.is_map() ? b.as_map() : kEmpty;
  for (const auto& [k, v] : ma) {
    if (ChildOf(b, k) != v) out.insert(k);
  }
  for (const auto& [k, v] : mb) {
    if (!ma.contains(k)) out.insert(k);
  }
  return out;
}

// What the rules know about one room, read from the current tree.
struct RoomPlayers {
  std::string host;   // PlayerA; "" when there is no such room
  std::string guest;  // PlayerB ("none" until a guest is accepted)
};

// How the rules read the tree: values through the lookup, a room's players
// in place when the caller can.
struct Reader {
  const TreeLookup& current;
  const TextLookup& text;
};

RoomPlayers Players(const Reader& tree, std::string_view room) {
  // The two leaves only: the room's whole record is neither built nor kept.
  if (tree.text) {
    auto read = [&](std::string_view key) {
      const std::array<std::string_view, 3> keys = {"Rooms", room, key};
      const std::optional<std::string_view> t = tree.text(keys);
      return t ? std::string(*t) : std::string();
    };
    return {read("PlayerA"), read("PlayerB")};
  }
  const std::string at = "Rooms/" + std::string(room) + "/";
  auto text = [&](const char* key) {
    const std::shared_ptr<const Value> v = Lookup(tree.current, at + key);
    return v->is_string() ? v->as_string() : std::string();
  };
  return {text("PlayerA"), text("PlayerB")};
}

bool Plays(const RoomPlayers& p, std::string_view uid) {
  return !p.host.empty() && (p.host == uid || p.guest == uid);
}

// One record (second level) before and after the request. Both are made
// on first use only: a rule that needs neither (Users, or OrtakDB written by
// a player) costs nothing however large the record is. The record before is
// the tree's own value, shared and not copied; only the value after is built.
struct RecordChange {
  enum class Kind { Whole, Update, Remove };
  std::string_view top;
  std::string_view id;
  const TreeLookup* current = nullptr;
  Kind kind = Kind::Whole;
  const Value* whole = nullptr;                  // Whole: the record's new value as written
  std::span<const std::string_view> relative;    // Update, Remove: from the record to the written node
  const Value::Map* values = nullptr;            // Update: the keys merged there
  std::string path() const { return std::string(top) + "/" + std::string(id); }
  const Value& before() const {
    if (!before_) before_ = Lookup(*current, path());
    return *before_;
  }
  const Value& after() const {
    if (!after_) {
      const std::vector<std::string> below(relative.begin(), relative.end());
      switch (kind) {
        case Kind::Whole: after_ = Normalized(*whole); break;
        case Kind::Update: after_ = ValueAfterUpdate(before(), below, *values); break;
        case Kind::Remove: after_ = ValueAfterRemove(before(), below); break;
      }
    }
    return *after_;
  }
  mutable std::shared_ptr<const Value> before_;  // set by before()
  mutable std::optional<Value> after_;           // built by after()
};

AccessDecision UsersRule(const RecordChange& c, std::string_view uid) {
  if (c.id == uid) return Allow();
  return Deny("Users/" + std::string(c.id) + " belongs to another account");
}

AccessDecision RoomsRule(const RecordChange& c, std::string_view uid) {
  const std::string host = StringChild(c.before(), "PlayerA");
  const std::string guest = StringChild(c.before(), "PlayerB");
  if (host.empty()) {
    // No room here (or a stray record without a host): only a write that
    // makes the writer the host creates one.
    if (c.after().is_null() || StringChild(c.after(), "PlayerA") == uid) return Allow();
    return Deny("a new room must name its creator as PlayerA");
  }
  if (uid == host) {
    if (c.after().is_null() || StringChild(c.after(), "PlayerA") == host) return Allow();
    return Deny("PlayerA of a room cannot change");
  }
  if (uid == guest) {
    if (c.after().is_null()) return Allow();
    if (!c.before().is_map() || !c.after().is_map()) return Deny("the guest may not rewrite the room");
    for (const auto& k : ChangedKeys(c.before(), c.after())) {
      if (k != "PlayerBReady" && k != "Result") {
        return Deny("the guest may not write " + k + " of the room");
      }
    }
    return Allow();
  }
  return Deny("only the room's host or accepted guest writes Rooms/" + std::string(c.id));
}

AccessDecision InvitesRule(const RecordChange& c, std::string_view uid, const Reader& tree) {
  const RoomPlayers room = Players(tree, c.id);
  const std::string id(c.id);
  const bool host_or_gone = room.host.empty() || room.host == uid;
  if (!c.after().is_null() && !c.after().is_map())
    return Deny("Invites/" + id + " holds invitations");
  if (!c.before().is_null() && !c.before().is_map() && !host_or_gone) {
    return Deny("only the room's host removes Invites/" + id);
  }
  for (const auto& guest : ChangedKeys(c.before(), c.after())) {
    const Value& now = ChildOf(c.after(), guest);
    if (now.is_null()) {
      if (guest == uid || host_or_gone) continue;
      return Deny("only the guest or the room's host removes the invitation of " + guest);
    }
    if (guest != uid) return Deny("an invitation is written by its own guest");
    if (!now.is_string() || now.as_string() != uid) {
      return Deny("an invitation holds its guest's own id");
    }
    if (room.host.empty()) return Deny("no room " + id + " to be invited to");
  }
  return Allow();
}

AccessDecision AcceptedInvitesRule(const RecordChange& c, std::string_view uid, const Reader& tree) {
  if (c.id == uid) return Allow();
  const std::string id(c.id);
  if (c.after().is_null()) {
    const std::string room = StringChild(c.before(), "RoomID");
    if (!room.empty() && Players(tree, room).host == uid) return Allow();
    return Deny("AcceptedInvites/" + id + " is removed by its guest");
  }
  const std::string room = StringChild(c.after(), "RoomID");
  if (!c.after().is_map() || c.after().as_map().size() != 1 || room.empty()) {
    return Deny("an accepted invitation holds only RoomID");
  }
  const RoomPlayers p = Players(tree, room);
  if (p.host != uid || p.guest != c.id) {
    return Deny("only the host of " + room + " that accepted " + id + " writes its entry");
  }
  // A host may name anyone as its guest, but this entry moves the guest's
  // game: a guest waiting for the answer of the rooms it asked to join may not
  // be sent to another room by that room's host.
  const std::shared_ptr<const Value> invite = Lookup(tree.current, "Invites/" + room + "/" + id);
  if (invite->is_string() && invite->as_string() == c.id) return Allow();
  const std::shared_ptr<const Value> all = tree.current("Invites");
  if (all && all->is_map()) {
    for (const auto& [asked, group] : all->as_map()) {
      if (StringChild(group, c.id) == c.id) {
        return Deny(id + " asked to join " + asked + ", not " + room);
      }
    }
  }
  return Allow();
}

AccessDecision OrtakDBRule(const RecordChange& c, std::string_view uid, const Reader& tree) {
  const RoomPlayers p = Players(tree, c.id);
  if (Plays(p, uid)) return Allow();
  // A close-session removes the room first; the shared record of a room that
  // is gone is left over and anyone may clear it.
  if (c.after().is_null() && p.host.empty()) return Allow();
  const std::string id(c.id);
  return Deny("only the players of room " + id + " write OrtakDB/" + id);
}

AccessDecision RecordRule(const RecordChange& c, std::string_view uid, const Reader& tree) {
  if (c.top == "Users") return UsersRule(c, uid);
  if (c.top == "Rooms") return RoomsRule(c, uid);
  if (c.top == "Invites") return InvitesRule(c, uid, tree);
  if (c.top == "AcceptedInvites") return AcceptedInvitesRule(c, uid, tree);
  return OrtakDBRule(c, uid, tree);
}

}  // namespace

AccessDecision CheckAccess(const AccessRequest& request, const TreeLookup& current, const TextLookup& text) {
  const std::string op = OperationName(request.op);
  if (request.uid.empty()) return Deny(op + " refused: nobody is signed in");
  PathKeys p;
  if (request.keys) {
    p = KeysOf(*request.keys);
  } else if (request.path_checked) {
    p = SplitCheckedPath(request.path);
  } else if (!SplitPath(request.path, p)) {
    return Deny(op + " refused: " + ParsePath(request.path).error);
  }
  if (p.size == 0) return Deny(op + " refused at the root");
  const std::string_view top = p[0];
  bool known = false;
  for (auto t : kTopLevel) known = known || t == top;
  if (!known) return Deny(op + " refused: " + std::string(top) + " is not part of the tree");

  if (request.op == Operation::Read || request.op == Operation::Listen) {
    // A listener on a whole top-level node would hear every write of every
    // player, each time with the whole node; the game listens to records.
    if (request.op == Operation::Listen && p.size < 2) {
      return Deny(op + " refused: listen to a record under " + std::string(top) + ", not to all of it");
    }
    if (top == "AcceptedInvites" && (p.size < 2 || p[1] != request.uid)) {
      return Deny(op + " refused: only the own AcceptedInvites entry is readable");
    }
    return Allow();
  }

  const Reader tree{current, text};
  std::vector<RecordChange> changes;
  if (p.size == 1) {
    if (request.op == Operation::Remove || !request.values) {
      return Deny(op + " refused: " + std::string(top) + " is never removed whole");
    }
    for (const auto& [id, v] : *request.values) {
      if (std::string e = KeyError(id); !e.empty()) return Deny(op + " refused: " + e);
      RecordChange& c = changes.emplace_back();
      c.top = top;
      c.id = id;
      c.current = &current;
      c.whole = &v;
    }
  } else {
    RecordChange& c = changes.emplace_back();
    c.top = top;
    c.id = p[1];
    c.current = &current;
    c.relative = std::span<const std::string_view>(p.keys.data() + 2, p.size - 2);
    if (request.op == Operation::Write) {
      if (!request.values) return Deny(op + " refused: nothing to write");
      c.kind = RecordChange::Kind::Update;
      c.values = request.values;
    } else {
      c.kind = RecordChange::Kind::Remove;
    }
  }

  for (const auto& c : changes) {
    AccessDecision d = RecordRule(c, request.uid, tree);
    if (d.allowed) continue;
    // Removing what is not there changes nothing, whoever asks; except
    // another account's AcceptedInvites entry, which the asker may not read:
    // the answer must not tell whether it exists.
    bool unreadable = c.top == "AcceptedInvites" && c.id != request.uid;
    if (request.op == Operation::Remove && !unreadable && c.before() == c.after()) continue;
    return Deny(op + " refused at " + std::string(request.path) + ": " + d.reason);
  }
  return Allow();
}

}  // namespace salvo::tree
