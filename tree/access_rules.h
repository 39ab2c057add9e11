// Access rules of the shared tree: which signed-in account may read, write,
// remove or listen at which path. One pure function, used by salvo-server on
// every request and by the in-process database when its rules are on.
//
// The rules, by record (the second level: Users/<id>, Rooms/<id>, ...):
//   - Nothing without a signed-in account; nothing outside the five top-level
//     nodes Users, Rooms, Invites, AcceptedInvites, OrtakDB. Writes and
//     removals at the root or of a whole top-level node are refused.
//   - Users/<u>: written and removed only by u.
//   - Rooms/<r>: the host (PlayerA) writes anything but may not hand PlayerA
//     to another account; the accepted guest (PlayerB) writes PlayerBReady and
//     Result only; a room with no PlayerA may only be created by a write that
//     makes the writer its PlayerA (so a late ready or result write cannot
//     leave a stray record). Removal by host or accepted guest.
//   - Invites/<r>/<g>: written only by g, with the value g, to a room that
//     exists; removed by g or by the host of r.
//   - AcceptedInvites/<g>: RoomID = r written by the host of r once it has
//     accepted g (Rooms/<r>/PlayerB == g), unless g has asked to join other
//     rooms but not r (Invites/<other>/<g> == g): a waiting guest is not sent
//     to a room it did not ask for. Or written by g itself. Removed by g, or
//     by the host of the room it names.
//   - OrtakDB/<r>: written and removed by the host or accepted guest of r.
//   - Removing something that does not exist is always allowed (it changes
//     nothing: both players' close-sessions remove the same records). Records
//     of a room that no longer exists (OrtakDB/<r>, Invites/<r>) may be
//     removed by anyone signed in, since a close-session removes the room
//     before them, as may a room record with no PlayerA.
//   - Reads and listens: Users, Rooms, Invites, OrtakDB and everything under
//     them; AcceptedInvites/<own uid> and below. Listens only at a record
//     or below, never at a whole top-level node. Read rights depend only on
//     the path and the account, so a listener checked once stays allowed.
// Writes are judged by their effect: the record's value before and after the
// write (computed with the store's own semantics), so the level at which a
// write is made ("Rooms/r" with {PlayerA: ...} or "Rooms/r/PlayerA") does not
// matter.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/database.h"

namespace salvo::tree {

enum class Operation { Read, Write, Remove, Listen };
const char* OperationName(Operation op);

struct AccessRequest {
  std::string_view uid;  // the signed-in account; "" when nobody is signed in
  Operation op = Operation::Read;
  std::string_view path;
  const Value::Map* values = nullptr;  // Write: the keys merged at `path`
  // The keys of `path` when the caller has them checked already; otherwise
  // the path is split and checked here.
  const std::vector<std::string>* keys = nullptr;
  // `path` is known to be valid (it was checked before): it is split, and its
  // keys are not checked again.
  bool path_checked = false;
};

struct AccessDecision {
  bool allowed = false;
  std::string reason;  // why not, for the log and the error answered
};

// The current value at a path (nullptr or a null Value when absent). The rules
// read only small nodes: a room's PlayerA/PlayerB and the record written.
using TreeLookup = std::function<std::shared_ptr<const Value>(std::string_view path)>;
// The text of the string at `keys`, read where the tree keeps it (valid until
// the tree changes); nullopt when there is no string there. Given, the rules
// read a room's players through it instead of building their values.
using TextLookup = std::function<std::optional<std::string_view>(std::span<const std::string_view> keys)>;

AccessDecision CheckAccess(const AccessRequest& request, const TreeLookup& current, const TextLookup& text = {});

}  // namespace salvo::tree
