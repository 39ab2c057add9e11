// The platform's value types (platform/database.h): Value, DataSnapshot,
// DependencyStatusName and DatabaseReference.
#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/database.h"
#include "tree/path.h"

namespace salvo {

// Renders values as text, walks trees of values through snapshots and passes reference calls on to
// the database. A snapshot pairs a key with a shared pointer to a constant Value, and Child and
// Children hand out further snapshots into the same tree. ToText yields an empty string for null
// and for maps, and AsInt32 builds on its output. A DatabaseReference pairs a database with a
// path: Child and Push derive new references, while the calls that read, write and listen need db_
// set and forward path_ with their arguments.
std::string Value::ToText() const {
  if (is_string()) return as_string();
  if (is_int()) return std::to_string(as_int());
  if (is_bool()) return as_bool() ? "True" : "False";
  if (is_double()) {
    char buf[64];
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 15000
    // libc++ 14 (the browser build) has no floating-point to_chars: the
    // shortest precision that reads back as the same number.
    for (int precision = 1; precision <= 17; ++precision) {
      // For 0.1 one digit is enough; 17 digits tell any two doubles apart, so a finite number
      // always finds its match.
      std::snprintf(buf, sizeof buf, "%.*g", precision, as_double());
      if (std::strtod(buf, nullptr) == as_double()) break;
    }
    return std::string(buf);
#else
    // to_chars writes no terminating zero, so the string is built from the range up to r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, as_double());
    assert(r.ec == std::errc());
    return std::string(buf, r.ptr);
#endif
  }
  return {};
}

const char* DependencyStatusName(DependencyStatus s) {
  switch (s) {
    case DependencyStatus::Available:
      return "Available";
    case DependencyStatus::UnavailableDisabled:
      return "UnavailableDisabled";
    case DependencyStatus::UnavailableInvalid:
      return "UnavailableInvalid";
    case DependencyStatus::UnavailableMissingDependency:
      return "UnavailableMissingDependency";
    case DependencyStatus::UnavailablePermission:
      return "UnavailablePermission";
    case DependencyStatus::UnavailableUpdating:
      return "UnavailableUpdating";
    case DependencyStatus::UnavailableUpdaterequired:
      return "UnavailableUpdaterequired";
    case DependencyStatus::UnavailableOther:
      return "UnavailableOther";
  }
  // Reached only if s holds a number that is no listed enumerator; without a default above,
  // compilers can warn about an unhandled one.
  return "UnavailableOther";
}

// ---- DataSnapshot ----------------------------------------------------------
// Children share the parent's value (aliasing shared_ptr): walking a large
// snapshot copies nothing.

bool DataSnapshot::HasChild(std::string_view name) const { return Child(name).Exists(); }

DataSnapshot DataSnapshot::Child(std::string_view path) const {
  std::shared_ptr<const Value> at = value_;
  std::string_view rest = path;
  std::string_view key;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    key = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty segments are skipped, so "/a" and "a" reach the same value.
    if (key.empty()) continue;
    if (!at || !at->is_map()) return DataSnapshot(std::string(tree::LastKey(path)), nullptr);
    const auto& m = at->as_map();
    const auto it = m.find(key);
    if (it == m.end()) return DataSnapshot(std::string(tree::LastKey(path)), nullptr);
    // The new pointer shares ownership of the whole tree but points at the map entry, so a child
    // stays valid after the parent snapshot is gone.
    at = std::shared_ptr<const Value>(at, &it->second);
  }
  return DataSnapshot(std::string(key.empty() ? std::string_view(key_) : key), at);
}

std::vector<DataSnapshot> DataSnapshot::Children() const {
  std::vector<DataSnapshot> out;
  if (!value_ || !value_->is_map()) return out;
  for (const auto& [k, v] : value_->as_map()) {
    if (v.is_null()) continue;
    out.emplace_back(k, std::shared_ptr<const Value>(value_, &v));
  }
  return out;
}


std::optional<bool> DataSnapshot::AsBool() const {
  const Value& v = GetValue();
  if (v.is_bool()) return v.as_bool();
  return std::nullopt;
}

// Reads the number through ToText, so the string "42" and the double 3.0 (text "3") both convert,
// while 2.5 stops at the point and true gives "True": both yield nullopt.
std::optional<int32_t> DataSnapshot::AsInt32() const {
  const Value& v = GetValue();
  if (v.is_null() || v.is_map()) return std::nullopt;
  const std::string text = v.ToText();
  int32_t out = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, out);
  // The whole text must be one number in range: "12x" leaves r.ptr short of end, and 2147483648
  // sets an out-of-range error.
  if (r.ec != std::errc() || r.ptr != end || text.empty()) return std::nullopt;
  return out;
}

// ---- DatabaseReference -----------------------------------------------------

std::string DatabaseReference::Key() const { return std::string(tree::LastKey(path_)); }

DatabaseReference DatabaseReference::Child(std::string_view relative_path) const {
  return DatabaseReference(db_, tree::ChildPath(path_, relative_path));
}

DatabaseReference DatabaseReference::Push() const {
  assert(db_ && "Push on an unset reference");
  return Child(db_->NewPushKey());
}

void DatabaseReference::UpdateChildren(Value::Map values, WriteDone done) const {
  assert(db_ && "UpdateChildren on an unset reference");
  db_->Update(path_, std::move(values), std::move(done));
}

void DatabaseReference::RemoveValue(WriteDone done) const {
  assert(db_ && "RemoveValue on an unset reference");
  db_->Remove(path_, std::move(done));
}

void DatabaseReference::GetValue(ReadDone done) const {
  assert(db_ && "GetValue on an unset reference");
  db_->Get(path_, std::move(done));
}

void DatabaseReference::GetValueWhere(ChildFilter filter, ReadDone done) const {
  assert(db_ && "GetValueWhere on an unset reference");
  db_->GetWhere(path_, std::move(filter), std::move(done));
}

void DatabaseReference::AddValueListener(ListenerKey key, ValueHandler handler) const {
  assert(db_ && "AddValueListener on an unset reference");
  db_->Listen(path_, std::move(key), std::move(handler));
}

// Needs the same path and key as the AddValueListener call, since both are passed to Unlisten.
void DatabaseReference::RemoveValueListener(const ListenerKey& key) const {
  assert(db_ && "RemoveValueListener on an unset reference");
  db_->Unlisten(path_, key);
}

}  // namespace salvo
