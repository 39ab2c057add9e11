// The hosted realtime database: one tree of keys and values shared by every
// running copy of the game.
//
// Offers: a readiness check; references to nodes by path; push keys; update of
// children (the given keys merged into the node, a map value replacing that
// child whole); removal of a node with everything under it; one-shot reads;
// value listeners that report the node's whole value once when registered and
// again after every change at or under it; removal of a listener by path and
// handler name.
//
// Threads: every completion and listener report runs on the game's frame loop
// (through the engine's Dispatcher), one at a time, never on another thread.
// Writes of one client are applied in the order they were issued.
//
// Paths are keys joined by "/". A key is 1 to 128 characters, none of them
// "/", control characters, ".", "#", "$", "[" or "]", and is never "." or "..".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace salvo {

// A value of the tree: null (no value), a boolean, an integer, a number, a
// string, or a map of keys to values. Maps are ordered by key.
class Value {
 public:
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(int64_t v) : v_(v) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Map m) : v_(std::move(m)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_map() const { return std::holds_alternative<Map>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  Map& as_map() { return std::get<Map>(v_); }

  // The value's text: a string as it is, an integer in decimal, a boolean as
  // "True" or "False", a number in its shortest form, "" for null and maps.
  std::string ToText() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Map> v_;
};

// What a database or account operation came to.
enum class Outcome {
  Completed,
  Faulted,
  Canceled,
  // The operation ended without reporting success or failure.
  Incomplete,
};

struct DatabaseError {
  std::string code;
  std::string message;
};

// The database's readiness, as its dependency check reports it.
enum class DependencyStatus {
  Available,
  UnavailableDisabled,
  UnavailableInvalid,
  UnavailableMissingDependency,
  UnavailablePermission,
  UnavailableUpdating,
  UnavailableUpdaterequired,
  UnavailableOther,
};
// The status's name, for example "Available" or "UnavailableOther".
const char* DependencyStatusName(DependencyStatus s);

// An immutable picture of a node's value at one moment.
class DataSnapshot {
 public:
  DataSnapshot() = default;
  DataSnapshot(std::string key, std::shared_ptr<const Value> value)
      : key_(std::move(key)), value_(std::move(value)) {}

  const std::string& Key() const { return key_; }
  bool Exists() const { return value_ && !value_->is_null(); }
  bool HasChild(std::string_view name) const;
  // The child at a relative path ("a" or "a/b"); an empty snapshot if none.
  DataSnapshot Child(std::string_view path) const;
  // Children in stored order (by key).
  std::vector<DataSnapshot> Children() const;
  const Value& GetValue() const;
  // The value's text (Value::ToText).
  std::string Text() const { return GetValue().ToText(); }
  // A boolean value; nullopt when the value is no boolean.
  std::optional<bool> AsBool() const;
  // The value's text parsed as a signed 32-bit decimal integer; nullopt when
  // it is not one (missing, not a number, out of range).
  std::optional<int32_t> AsInt32() const;

 private:
  std::string key_;
  std::shared_ptr<const Value> value_;
};

struct ReadResult {
  Outcome outcome = Outcome::Incomplete;
  DataSnapshot snapshot;  // when Completed
  DatabaseError error;    // when Faulted
};

// One report of a value listener: the node's whole value, or an error.
struct ValueChange {
  std::optional<DatabaseError> error;
  DataSnapshot snapshot;
};

using WriteDone = std::function<void(Outcome, const DatabaseError&)>;
using ReadDone = std::function<void(const ReadResult&)>;
using ValueHandler = std::function<void(const ValueChange&)>;

// Identifies a listener for its removal: the node's path and the handler, named
// by the object that owns it and the handler's name. Any call may remove a
// listener that another call registered, given the same path and handler.
struct ListenerKey {
  const void* owner = nullptr;
  std::string handler;
  friend bool operator==(const ListenerKey&, const ListenerKey&) = default;
};

class Database;

// A node of the tree by path. Cheap to copy.
class DatabaseReference {
 public:
  DatabaseReference() = default;
  DatabaseReference(Database* db, std::string path) : db_(db), path_(std::move(path)) {}

  bool valid() const { return db_ != nullptr; }
  const std::string& Path() const { return path_; }
  // The last key of the path ("" for the root).
  std::string Key() const;
  DatabaseReference Child(std::string_view relative_path) const;
  // A child with a new push key: unique, ordered by creation time, safe as a
  // key. Made at once, without a round trip.
  DatabaseReference Push() const;

  // Merges the given keys into this node; a map value replaces that child.
  // A null value removes that child.
  void UpdateChildren(Value::Map values, WriteDone done = {}) const;
  void RemoveValue(WriteDone done = {}) const;
  void GetValue(ReadDone done) const;
  void AddValueListener(ListenerKey key, ValueHandler handler) const;
  void RemoveValueListener(const ListenerKey& key) const;

 private:
  Database* db_ = nullptr;
  std::string path_;
};

// One game instance's connection to the database.
class Database {
 public:
  virtual ~Database() = default;

  // The readiness check; `done` runs on the frame loop with the status.
  virtual void CheckDependencies(std::function<void(DependencyStatus)> done) = 0;
  DatabaseReference Root() { return DatabaseReference(this, ""); }
  DatabaseReference Reference(std::string_view path) { return DatabaseReference(this, std::string(path)); }

  virtual std::string NewPushKey() = 0;
  virtual void Update(const std::string& path, Value::Map values, WriteDone done) = 0;
  virtual void Remove(const std::string& path, WriteDone done) = 0;
  virtual void Get(const std::string& path, ReadDone done) = 0;
  virtual void Listen(const std::string& path, ListenerKey key, ValueHandler handler) = 0;
  virtual void Unlisten(const std::string& path, const ListenerKey& key) = 0;

  // Waits up to `timeout_ms` for issued writes to be acknowledged (used before
  // the application ends). Returns whether none is left pending.
  virtual bool FlushPendingWrites(int timeout_ms) = 0;
};

}  // namespace salvo
