// How the tree is laid out in etcd: one key per record, holding the
// record's canonical JSON.
//
//   <prefix><Top>/<record>   for Top in Users, Rooms, Invites,
//                            AcceptedInvites, OrtakDB
//
// The value is tree::ToJsonText of the record's normalized value (keys in
// key order, no nulls, no empty maps), so equal records are equal bytes. A
// record that is absent has no key. The prefix ends in "/" ("salvo/"), so a
// prefix watch sees exactly the tree, and keys beside it ("salvo-...") stay
// out of the feed.
//
// Thread-safe (pure functions).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/database.h"

namespace salvo::etcd {

// "" when `prefix` is usable (non-empty, ends in "/").
std::string PrefixError(std::string_view prefix);

// Whether `top` is one of the five top-level nodes.
bool IsTopLevel(std::string_view top);
// The five, in key order.
const std::array<std::string_view, 5>& TopLevelNames();

std::string RecordKey(std::string_view prefix, std::string_view top, std::string_view record);

struct RecordName {
  std::string top;
  std::string record;
  std::string error;  // "" when the key is a record's key
  bool ok() const { return error.empty(); }
};
RecordName ParseRecordKey(std::string_view prefix, std::string_view key);

// The canonical JSON of a record's value; "" for a null (absent) record.
std::string EncodeRecord(const Value& value);

struct DecodedRecord {
  std::shared_ptr<const Value> value;  // normalized; never null when ok
  std::string error;
  bool ok() const { return error.empty(); }
};
DecodedRecord DecodeRecord(std::string_view json);
// The same into `out` (normalized): "" when it is a record, else why not.
std::string DecodeRecordInto(std::string_view json, Value* out);

}  // namespace salvo::etcd
