// TreeStore: the tree's semantics, written once, used by the in-process
// database (backends/memdb) and by salvo-server.
//
// What it does:
//   Update(path, values)  merges the given keys into the node at `path`: each
//                         key's value replaces that child whole (a map value
//                         too); a null value removes that child. Nodes that
//                         end up with no children vanish, up to the root: a
//                         map with no keys does not exist.
//   Remove(path)          removes the node and everything under it (removing
//                         a node that does not exist succeeds and changes
//                         nothing).
//   Get(path)             the node's whole value now (a null Value when it
//                         does not exist), shared and immutable.
//   Listen / Unlisten     value listeners (ListenerSet below).
//
// Listener reports: a registration is reported the node's value at once,
// inside Listen, and then after every change that alters that node's value
// (a change at, above or below it; a write that leaves the value as it was is
// not reported). Every report is a call of the registration's ReportFn made
// synchronously inside Listen/Update/Remove, so reports and changes form one
// ordered stream: no change can fall between a registration's first report and
// its next one. Reports of one change go out ancestors first (root to the
// changed node), then listened nodes below it in key order; registrations on
// one node in the order they were made. A removed node is reported as a null
// Value. Values are shared (shared_ptr<const Value>): all registrations on a
// node get the same object of one change. The tree itself is kept compactly
// (tree/tree_node.h) and holds no built copy of any value: each read builds
// the value it returns, which stays as it was whatever changes after.
//
// How the server uses it: one TreeStore per tree, touched only on one strand
// (the store is not thread-safe; all its calls, including ReportFns, happen on
// that strand). At start it loads the durable state with Reset(). It gives the
// store a ChangeLog that records every change durably (SQLite) before it is
// applied; a ChangeLog error refuses the change (nothing applied, nothing
// reported) and is answered to the client. Each connection is a `client`
// (any stable pointer, e.g. the session); a subscription is registered with a
// ListenerKey naming it, and its ReportFn posts the report to that session's
// own strand for sending. When the connection ends, UnlistenClient(session).
// Access rules (tree/access_rules.h) are checked before calling the store;
// the store itself checks only paths and values.
//
// ReportFns and the ChangeLog must not call back into the store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/database.h"
#include "platform/status.h"
#include "tree/tree_node.h"

namespace salvo::tree {


// A store operation's outcome is a Status (platform/status.h): ok, or
// "invalid_path", "invalid_value", or the change log's refusal
// ("unavailable" when it could not record the change).

// One change, as the ChangeLog sees it before it is applied.
struct Change {
  enum class Kind { Update, Remove };
  Kind kind = Kind::Update;
  uint64_t sequence = 0;               // 1, 2, 3... in order of application
  std::string path;                    // validated
  const Value::Map* values = nullptr;  // Update only: the keys merged at `path`
};

// The durable side of the store. The server implements it (SQLite now, Redis
// later); the in-process database has none.
class ChangeLog {
 public:
  virtual ~ChangeLog() = default;
  // Called for every valid change before it is applied. Returning an error
  // (normally "unavailable": the change could not be recorded) refuses the
  // change: nothing is applied, nothing is reported, and the store answers
  // that Status.
  virtual Status Record(const Change& change) = 0;
};

// A report: the node's whole value now (never nullptr; a null Value when the
// node does not exist).
using ReportFn = std::function<void(const std::shared_ptr<const Value>& value)>;

// Value listeners indexed by path, so a change reaches only the listeners at,
// above or below the changed path: it walks the changed path's ancestors and
// the listened nodes under it, never the whole set. Used through TreeStore.
class ListenerSet {
 public:
  ListenerSet();
  ~ListenerSet();
  ListenerSet(const ListenerSet&) = delete;
  ListenerSet& operator=(const ListenerSet&) = delete;

  // Registers (client, key) on `keys`; a registration with the same client
  // and key on the same path is replaced (one registration per key and path).
  void Add(const std::vector<std::string>& keys, const void* client, const ListenerKey& key,
           ReportFn fn);
  // Whether a registration was removed.
  bool Remove(const std::vector<std::string>& keys, const void* client, const ListenerKey& key);
  // Removes every registration of `client`; returns how many.
  std::size_t RemoveClient(const void* client);
  std::size_t size() const { return count_; }

  // The listened nodes a change may reach, with their values before it.
  struct Affected;
  // The node at the first `count` of `keys` in a version of the tree
  // (nullptr when absent).
  using Locate = std::function<const Slot*(const std::vector<std::string>& keys, std::size_t count)>;
  // A change at `keys`; `children` limits the nodes below to those under the
  // given child keys (an update touches only its own keys), nullptr for all.
  std::vector<Affected> Before(const std::vector<std::string>& keys,
                               const std::vector<std::string>* children,
                               const Locate& old_tree) const;
  // Reports every affected node whose value differs in `new_tree`.
  void After(const std::vector<Affected>& affected, const Locate& new_tree) const;

  // Reports the node's current value (nullptr: absent) to one registration.
  static void ReportNow(const ReportFn& fn, const Slot* node);

 private:
  struct Trie;
  struct Registration;
  // Drops `t` and the nodes above it that hold nothing any more.
  void Prune(Trie* t);

  std::unique_ptr<Trie> root_;
  std::size_t count_ = 0;
  // Per client, the listened nodes it has registrations on (each once), so
  // RemoveClient needs no scan.
  std::map<const void*, std::vector<Trie*>> by_client_;
};

class TreeStore;

// Told of every change a TreeStore applies, right after it (before its
// listener reports): how indexes beside the tree follow it (ChildIndex).
class ChangeWatcher {
 public:
  virtual ~ChangeWatcher() = default;
  // A change at `keys`; `children`, for an update, the keys it merged there
  // (nullptr for a removal: everything under `keys` may have changed).
  virtual void Applied(const TreeStore& store, const std::vector<std::string>& keys,
                       const std::vector<std::string>* children) = 0;
  // The whole tree was replaced (Reset).
  virtual void Replaced(const TreeStore& store) = 0;
};

class TreeStore {
 public:
  explicit TreeStore(ChangeLog* log = nullptr);
  ~TreeStore();
  TreeStore(const TreeStore&) = delete;
  TreeStore& operator=(const TreeStore&) = delete;

  Status Update(std::string_view path, const Value::Map& values);
  Status Remove(std::string_view path);
  // The same at a path already split and checked (tree::ParsePath's keys).
  Status Update(const std::vector<std::string>& keys, const Value::Map& values);
  Status Remove(const std::vector<std::string>& keys);
  // nullptr with an invalid path; a null Value when the node does not exist.
  std::shared_ptr<const Value> Get(std::string_view path) const;
  // Whether the node at `keys` equals `value` (normalized; null: absent),
  // compared in place without building the node's value.
  bool Holds(const std::vector<std::string>& keys, const Value& value) const;
  // How many keys lead to the first node on the way to `keys` (at most all
  // of them) that holds a plain value; 0 when there is none.
  std::size_t PlainDepth(const std::vector<std::string>& keys) const;
  // The text of the string at `keys`, where the tree keeps it (valid until
  // the next change); nullopt when no string is there.
  std::optional<std::string_view> Text(std::span<const std::string_view> keys) const;
  // Whether a node exists at `keys`.
  bool Exists(const std::vector<std::string>& keys) const;
  // The keys of the node's children, in order (none for a leaf or an absent node).
  std::vector<std::string> ChildKeys(const std::vector<std::string>& keys) const;
  // The size of what is stored at and under `keys`: each leaf counts its
  // full path's bytes plus its value's (a string's bytes, 8 for any other
  // scalar), so a leaf's cost depends on nothing else. Walked in place.
  std::size_t LeafBytes(const std::vector<std::string>& keys) const;
  // Same, as a snapshot named by the path's last key (for an invalid path,
  // an empty snapshot).
  DataSnapshot Snapshot(std::string_view path) const;

  // Replaces the whole tree without consulting the ChangeLog (loading the
  // durable state at start). Listeners hear about the new values.
  Status Reset(const Value& root);

  // Registers a listener and reports the current value to it before
  // returning. See ListenerSet::Add for replacement.
  Status Listen(std::string_view path, const void* client, const ListenerKey& key,
                     ReportFn fn);
  bool Unlisten(std::string_view path, const void* client, const ListenerKey& key);
  std::size_t UnlistenClient(const void* client);
  std::size_t listener_count() const { return listeners_.size(); }

  // Tells `watcher` (which outlives the store, or is removed first) of every
  // change from now on; it is first told Replaced, to build itself.
  void AddWatcher(ChangeWatcher* watcher);
  void RemoveWatcher(ChangeWatcher* watcher);

  // How many changes have been applied (the last Change::sequence).
  uint64_t sequence() const { return sequence_; }

 private:
  Status Apply(Change::Kind kind, std::string_view path, const Value::Map* values);
  Status Apply(Change::Kind kind, const std::vector<std::string>& keys, const Value::Map* values);
  // The node at the first `count` of `keys` (nullptr when absent); a record
  // (Top/id) and what is below it are found through Record.
  const Slot* At(const std::vector<std::string>& keys, std::size_t count) const;
  // The slot of the record `top`/`id` (nullptr when absent). A request reads
  // its record and its room's several times between two changes, and a
  // record sits among thousands of others: the last two found are kept
  // until the tree changes.
  const Slot* Record(std::string_view top, std::string_view id) const;
  void Remember(std::string_view top, std::string_view id, const Slot* slot) const;

  ChangeLog* log_;
  Slot root_;
  uint64_t version_ = 1;  // of the nodes: changed by every change of the tree
  struct FoundRecord {
    std::string top, id;
    const Slot* slot = nullptr;
    uint64_t version = 0;  // the version it was found in
  };
  mutable FoundRecord found_[2];
  mutable unsigned next_found_ = 0;  // the one to replace next
  uint64_t sequence_ = 0;
  ListenerSet listeners_;
  std::vector<ChangeWatcher*> watchers_;
  bool in_report_ = false;  // catches ReportFns that call back into the store
};

// The store's semantics on plain values, for code that must know a write's
// result before it is made (the access rules). `node` is the value at some
// path; `relative` leads from there to where the write happens.
Value ValueAfterUpdate(const Value& node, const std::vector<std::string>& relative,
                       const Value::Map& values);
Value ValueAfterRemove(const Value& node, const std::vector<std::string>& relative);
// The value as the store keeps it: nulls inside maps dropped, maps left with
// no keys gone (null).
Value Normalized(const Value& v);
// Whether `v` is already as the store keeps it (Normalized would return an
// equal value): no null inside a map, no map without keys below the top.
bool IsNormalized(const Value& v);

// LeafBytes of a value written at a path of `path_bytes` bytes.
std::size_t LeafBytesOf(const Value& v, std::size_t path_bytes);

// Ok when every key in `values` (at any depth) is a valid key, every number
// is finite and the whole value fits under `depth` keys within kMaxDepth;
// otherwise "invalid_value" with what is wrong.
Status ValueError(const Value::Map& values, std::size_t depth);

}  // namespace salvo::tree
