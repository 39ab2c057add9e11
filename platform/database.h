// The hosted realtime database: one tree of keys and values shared by every
// running copy of the game.
//
// Offers: a readiness check; references to nodes by path; push keys; update of
// children (the given keys merged into the node, a map value replacing that
// child whole); an update applied only if conditions hold (UpdateIf); removal
// of a node with everything under it; one-shot reads; value listeners that
// report the node's whole value once when registered and again after every
// change at or under it; removal of a listener by path and handler name, or
// by a ListenerHandle going out of scope; writes the database performs when
// this client has been gone for a while (on-disconnect writes).
//
// Threads: every completion and listener report runs on the game's frame loop
// (through the engine's Dispatcher), one at a time, never on another thread,
// and never inline inside the call that caused it. Every call is made on the
// frame loop's thread. Writes of one client are applied in the order they
// were issued.
//
// Ownership: the Database is owned by whoever built it (the engine's services
// or a test); references are plain (path, Database*) pairs and must not be
// used after it is gone. A ListenerHandle may outlive it safely (it then
// unregisters nothing). The engine stops its database (Stop) before it tears
// down: nothing of the database reaches the engine after that.
//
// Errors: a failed operation completes Faulted with a DatabaseError whose
// `code` is one of the wire protocol's codes (docs/protocol.md), the same from
// every implementation: "permission_denied", "invalid_path", "invalid_value",
// "invalid_argument", "too_many_listeners", "too_many_ondisconnect",
// "record_too_large", "quota_exceeded", "storage_full", "unavailable",
// "internal"; plus the client's own "disconnected" (no
// connection within the wait bound), "queue_full" (too many operations
// waiting) and "too_large" (a request larger than the server takes).
// Listeners get errors as a report with `error` set; such a report ends the
// registration (no report follows it).
//
// Repeated listens: registering the same path and ListenerKey again while the
// first registration is live replaces it. Exactly one report stream continues:
// the earlier handler hears nothing more (not even reports already queued),
// and the new handler gets a fresh first report of the node's value, then
// every change after it.
//
// Paths are keys joined by "/". A key is 1 to 128 characters, none of them
// "/", control characters, ".", "#", "$", "[" or "]", and is never "." or "..".
#pragma once

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/lifetime.h"
#include "platform/status.h"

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

  // The value as its kind; asking for another kind than it has is a
  // programming error (an assertion), so check the kind first.
  bool as_bool() const { return Get<bool>(); }
  int64_t as_int() const { return Get<int64_t>(); }
  double as_double() const { return Get<double>(); }
  const std::string& as_string() const { return Get<std::string>(); }
  const Map& as_map() const { return Get<Map>(); }
  Map& as_map() { return const_cast<Map&>(Get<Map>()); }

  // The value's text: a string as it is, an integer in decimal, a boolean as
  // "True" or "False", a number in its shortest form, "" for null and maps.
  std::string ToText() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  template <class T>
  const T& Get() const {
    const T* p = std::get_if<T>(&v_);
    if (!p) {
      assert(!"Value read as a kind it does not have");
      std::abort();
    }
    return *p;
  }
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

// A failed operation's error (Status: a protocol code and a message).
using DatabaseError = Status;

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
  const Value& GetValue() const {
    static const Value kNull;
    return value_ ? *value_ : kNull;
  }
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

// Which children of a node a filtered read returns (Database::GetWhere):
// those whose child `key` holds exactly `equals` (a child lacking `key`, or
// holding any other value or kind there, is left out), each limited to its
// children named in `fields` (all of them when `fields` is empty; a child
// with none of them is left out, as a map with no keys does not exist).
// `equals` is a plain value: a boolean, an integer, a number or a string.
struct ChildFilter {
  std::string key;
  Value equals;
  std::vector<std::string> fields;
};
// The children of `node` that pass `filter`, as a map; null when none does
// (or `node` is no map).
inline Value FilterChildren(const Value& node, const ChildFilter& filter) {
  if (!node.is_map()) return Value();
  Value::Map out;
  for (const auto& [key, child] : node.as_map()) {
    if (!child.is_map()) continue;
    const Value::Map& m = child.as_map();
    auto at = m.find(filter.key);
    if (at == m.end() || !(at->second == filter.equals)) continue;
    if (filter.fields.empty()) {
      out.emplace(key, child);
      continue;
    }
    Value::Map kept;
    for (const std::string& f : filter.fields)
      if (auto it = m.find(f); it != m.end()) kept.emplace(f, it->second);
    // A map with no keys does not exist: a child with none of them is left out.
    if (!kept.empty()) out.emplace(key, Value(std::move(kept)));
  }
  if (out.empty()) return Value();
  return Value(std::move(out));
}

// One report of a value listener: the node's whole value, or an error.
struct ValueChange {
  std::optional<DatabaseError> error;
  DataSnapshot snapshot;
};

using WriteDone = std::function<void(Outcome, const DatabaseError&)>;
// A conditional update's end: `applied` tells whether it was written (false
// whenever the outcome is not Completed).
using ConditionalDone = std::function<void(Outcome, const DatabaseError&, bool applied)>;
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
class ListenerHandle;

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
  // UpdateChildren only if every entry of `expected` holds at that moment
  // (Database::UpdateIf).
  void UpdateChildrenIf(Value::Map expected, Value::Map values, ConditionalDone done = {}) const;
  void RemoveValue(WriteDone done = {}) const;
  void GetValue(ReadDone done) const;
  // A one-shot read of the children that pass `filter` (Database::GetWhere).
  void GetValueWhere(ChildFilter filter, ReadDone done) const;
  void AddValueListener(ListenerKey key, ValueHandler handler) const;
  void RemoveValueListener(const ListenerKey& key) const;
  // A listener that ends when the returned handle is destroyed or Reset (see
  // ListenerHandle). Each call is a registration of its own.
  [[nodiscard]] ListenerHandle Listen(ValueHandler handler) const;

  // On-disconnect writes at this node (Database::OnDisconnectUpdate ...).
  void OnDisconnectUpdate(Value::Map values, WriteDone done = {}) const;
  void OnDisconnectRemove(WriteDone done = {}) const;
  // Cancels this client's on-disconnect writes at exactly this node; on the
  // root reference, all of them.
  void CancelOnDisconnect(WriteDone done = {}) const;

 private:
  Database* db_ = nullptr;
  std::string path_;
};

// One game instance's connection to the database.
class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  virtual ~Database() = default;

  // The readiness check; `done` runs on the frame loop with the status.
  virtual void CheckDependencies(std::function<void(DependencyStatus)> done) = 0;
  DatabaseReference Root() { return DatabaseReference(this, ""); }
  DatabaseReference Reference(std::string_view path) { return DatabaseReference(this, std::string(path)); }

  virtual std::string NewPushKey() = 0;
  virtual void Update(const std::string& path, Value::Map values, WriteDone done) = 0;
  // Applies `values` exactly as Update would, only if every entry of
  // `expected` holds at that moment: key = path relative to `path` ("" the
  // node itself, "a/b" deeper), value = the required value (a map compares
  // the whole subtree), null = absent. Atomic against every other write, of
  // every client. Completed with `applied` false when a condition did not
  // hold: then nothing is written and no listener hears of it. The access
  // rules judge it as the update it would be, whatever the conditions (a
  // refusal is "permission_denied"). At most 16 conditions
  // ("invalid_argument" beyond).
  virtual void UpdateIf(const std::string& path, Value::Map expected, Value::Map values,
                        ConditionalDone done) = 0;
  virtual void Remove(const std::string& path, WriteDone done) = 0;
  virtual void Get(const std::string& path, ReadDone done) = 0;
  // A one-shot read of the node at `path` holding only its children that
  // pass `filter` (FilterChildren of the node's value): the same snapshot as
  // Get followed by FilterChildren, which is what this default does; a
  // client of salvo-server asks the server for it, so only those children
  // travel. Errors as Get's.
  virtual void GetWhere(const std::string& path, ChildFilter filter, ReadDone done) {
    Get(path, [filter = std::move(filter), done = std::move(done)](const ReadResult& r) {
      if (r.outcome != Outcome::Completed) return done(r);
      ReadResult kept = r;
      kept.snapshot = DataSnapshot(r.snapshot.Key(),
                                   std::make_shared<const Value>(FilterChildren(r.snapshot.GetValue(), filter)));
      done(kept);
    });
  }
  // Registers a value listener (see "Repeated listens" above). The first
  // report comes after the call returns; reports of one listener come in the
  // order of the changes.
  virtual void Listen(const std::string& path, ListenerKey key, ValueHandler handler) = 0;
  // Ends the registration of `key` on `path`, if any. No report of it runs
  // after this call, not even one already queued.
  virtual void Unlisten(const std::string& path, const ListenerKey& key) = 0;

  // On-disconnect writes. Registered now (`done` reports the registration,
  // once the database has stored it), performed by the database when this
  // client has been gone for the grace time (30 seconds on salvo-server),
  // cancelled when it comes back within it. A client that comes back keeps
  // its registrations: they are registered again for the next disconnect.
  // Performed in registration order, each as one ordinary write of the
  // signed-in account (listeners hear it; the access rules judge it when
  // registered and again when performed). At most 16 live registrations
  // ("too_many_ondisconnect" beyond).
  virtual void OnDisconnectUpdate(const std::string& path, Value::Map values, WriteDone done) = 0;
  virtual void OnDisconnectRemove(const std::string& path, WriteDone done) = 0;
  // Cancels this client's on-disconnect writes at exactly `path` ("" cancels
  // all of them).
  virtual void CancelOnDisconnect(const std::string& path, WriteDone done) = 0;

  // Waits up to `timeout_ms` for issued writes to be acknowledged (used before
  // the application ends). Returns whether none is left pending.
  virtual bool FlushPendingWrites(int timeout_ms) = 0;

  // Stops the service for good: from this call on no completion, report or
  // change of it reaches the dispatcher it was built on, not even one already
  // queued, and later calls do nothing. The engine stops every service before
  // it tears down, so a service that outlives it never touches it.
  virtual void Stop() = 0;

 private:
  friend class ListenerHandle;
  // Ends with the database, so a handle that outlives it does nothing.
  Lifetime life_;
};

// A listener registration owned by a scope: made by DatabaseReference::Listen,
// ended when the handle is destroyed, Reset or assigned over. Move-only.
// Once it has ended, no report reaches its handler, not even one already
// queued. Its ListenerKey is its own (no other registration shares it), so a
// repeated Listen never meets it. Safe to outlive the Database.
class ListenerHandle {
 public:
  ListenerHandle() = default;
  ListenerHandle(ListenerHandle&& o) noexcept { *this = std::move(o); }
  ListenerHandle& operator=(ListenerHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      db_ = o.db_;
      life_ = std::move(o.life_);
      path_ = std::move(o.path_);
      anchor_ = std::move(o.anchor_);
      o.db_ = nullptr;
    }
    return *this;
  }
  ListenerHandle(const ListenerHandle&) = delete;
  ListenerHandle& operator=(const ListenerHandle&) = delete;
  ~ListenerHandle() { Reset(); }

  // Whether it still holds a registration.
  bool active() const { return db_ != nullptr && life_.alive(); }
  const std::string& path() const { return path_; }
  void Reset() {
    if (db_ && life_.alive()) db_->Unlisten(path_, Key());
    db_ = nullptr;
    anchor_.reset();
  }

 private:
  friend class DatabaseReference;
  ListenerHandle(Database* db, std::string path, ValueHandler handler)
      : db_(db), life_(db->life_.guard()), path_(std::move(path)), anchor_(std::make_unique<char>(0)) {
    db_->Listen(path_, Key(), std::move(handler));
  }
  // The anchor's address is unique while the handle lives and moves with it.
  ListenerKey Key() const { return ListenerKey{anchor_.get(), "ListenerHandle"}; }

  Database* db_ = nullptr;
  Guard life_;
  std::string path_;
  std::unique_ptr<char> anchor_;
};

inline ListenerHandle DatabaseReference::Listen(ValueHandler handler) const {
  return ListenerHandle(db_, path_, std::move(handler));
}
inline void DatabaseReference::UpdateChildrenIf(Value::Map expected, Value::Map values,
                                                ConditionalDone done) const {
  db_->UpdateIf(path_, std::move(expected), std::move(values), std::move(done));
}
inline void DatabaseReference::OnDisconnectUpdate(Value::Map values, WriteDone done) const {
  db_->OnDisconnectUpdate(path_, std::move(values), std::move(done));
}
inline void DatabaseReference::OnDisconnectRemove(WriteDone done) const {
  db_->OnDisconnectRemove(path_, std::move(done));
}
inline void DatabaseReference::CancelOnDisconnect(WriteDone done) const {
  db_->CancelOnDisconnect(path_, std::move(done));
}

}  // namespace salvo
