/*
 * Converts between records and their etcd keys and values. Writing goes through RecordKey and
 * EncodeRecord, reading through ParseRecordKey and the decoders, which report bad input as error
 * text instead of throwing it at the caller.
 */
#include "store_etcd/records.h"

#include <array>

#include "services/db_layout.h"
#include "tree/path.h"
#include "tree/tree_store.h"
#include "tree/value_json.h"

namespace salvo::etcd {

namespace {
// A node missing here would have its keys refused by ParseRecordKey and be passed over when the
// replica compares a reload.
constexpr std::array<std::string_view, 5> kTops = {db::kAcceptedInvites, db::kInvites, db::kOrtakDB,
                                                   db::kRooms, db::kUsers};
}

const std::array<std::string_view, 5>& TopLevelNames() { return kTops; }

std::string PrefixError(std::string_view prefix) {
  if (prefix.empty() || prefix.back() != '/') return "the key prefix must end in \"/\"";
  return "";
}

bool IsTopLevel(std::string_view top) {
  for (auto t : kTops)
    if (t == top) return true;
  return false;
}

std::string RecordKey(std::string_view prefix, std::string_view top, std::string_view record) {
  std::string key;
  key.reserve(prefix.size() + top.size() + 1 + record.size());
  key.append(prefix).append(top).append("/").append(record);
  return key;
}

RecordName ParseRecordKey(std::string_view prefix, std::string_view key) {
  RecordName out;
  if (key.substr(0, prefix.size()) != prefix) {
    out.error = "key outside the prefix";
    return out;
  }
  std::string_view rest = key.substr(prefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    out.error = "key names no record";
    return out;
  }
  // Split at the first slash after the prefix: "salvo/Rooms/r1" gives "Rooms" and "r1". Both stay
  // filled in when a check below sets `error`.
  out.top = std::string(rest.substr(0, slash));
  out.record = std::string(rest.substr(slash + 1));
  if (!IsTopLevel(out.top)) {
    out.error = "no such top-level node: " + out.top;
  } else if (std::string e = tree::KeyError(out.record); !e.empty()) {
    out.error = e;
  }
  return out;
}

std::string EncodeRecord(const Value& value) {
  Value v = tree::Normalized(value);
  // Tested after normalizing, so a value that only then becomes null also counts as absent.
  return v.is_null() ? std::string() : tree::ToJsonText(v);
}

// Text that does not parse leaves `out` untouched, but an empty record sets it to null before the
// error returns.
std::string DecodeRecordInto(std::string_view json, Value* out) {
  auto parsed = tree::FromJsonText(json);
  if (!parsed.ok()) return parsed.status.message;
  // What the frontends store is canonical already: a walk, not a copy.
  *out = tree::IsNormalized(parsed.value) ? std::move(parsed.value) : tree::Normalized(parsed.value);
  if (out->is_null()) return "a stored record is empty";
  return "";
}

DecodedRecord DecodeRecord(std::string_view json) {
  DecodedRecord out;
  Value v;
  out.error = DecodeRecordInto(json, &v);
  if (out.ok()) out.value = std::make_shared<const Value>(std::move(v));
  return out;
}

}  // namespace salvo::etcd
