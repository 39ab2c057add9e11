/*
 * Applies merges and removals to a tree of shared nodes and reports to the listeners whose node's
 * value changed. A change is checked, offered to the log, then the old slots of the listened nodes
 * within reach are held, the tree is modified, watchers are told, and old and new slots are
 * compared for the reports. Holding the old slots is what makes the modification copy nodes
 * instead of altering them. Pointers to recently found records are cached under a version number
 * that moves with each applied change. ValueAfterUpdate and ValueAfterRemove run the same
 * modification on a private tree.
 */
#include "tree/tree_store.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "tree/path.h"

namespace salvo::tree {

namespace {

// One null Value shared by all reads of absent nodes, so such a read allocates nothing after the
// first.
const std::shared_ptr<const Value>& NullShared() {
  static const std::shared_ptr<const Value> kNull = std::make_shared<const Value>();
  return kNull;
}

// Makes `slot` hold an inner node that it alone holds, and returns that
// node: the node itself when nobody else holds it, otherwise a copy (which
// shares the children's nodes); a fresh node in place of nothing or of a
// scalar.
TreeNode& Writable(Slot& slot) {
  if (!slot.is_node()) {
    slot = Slot::Adopt(new TreeNode);
  } else if (slot.holders() > 1) {
    // Copying the child slots adds a holder to each child node, so a walk going further down finds
    // holders() > 1 there and copies that node in turn. Only nodes on the changed path are copied;
    // siblings stay shared.
    auto* copy = new TreeNode;
    copy->children = slot.node()->children;
    slot = Slot::Adopt(copy);
  }
  return *slot.node();
}

// Replaces what is at keys[i..] under `slot` with what `at_end` makes of it,
// in place where nobody else holds the nodes on the way. Emptied inner nodes
// vanish on the way up.
// `record`, when given, gets the slot of the record (the second key) on the
// way, as it is once the change is made (nullptr when it is gone), for a
// path of at least two keys.
template <class F>
void Modify(Slot& slot, const std::vector<std::string>& keys, std::size_t i, F&& at_end,
            const Slot** record = nullptr) {
  // With the path used up, `at_end` works on the slot itself. For an empty path that is the root
  // slot, and `record` is left as the caller set it.
  if (i == keys.size()) return at_end(slot);
  TreeNode& m = Writable(slot);
  auto it = m.LowerBound(keys[i]);
  if (it != m.children.end() && it->key.view() == keys[i]) {
    Modify(it->slot, keys, i + 1, at_end, record);
    if (it->slot.empty()) {
      m.children.erase(it);
    } else if (i == 1 && record) {
      // Stays where it is: the nodes above it are made writable on the way
      // down, and what is left above it is only ever erased when emptied.
      *record = &it->slot;
    }
  } else {
    // The missing branch is built aside and inserted only if something came of it, so a removal
    // along an absent path leaves no empty entries. `it` stays valid meanwhile because the
    // recursion touches `child`, not `m`.
    Slot child;
    Modify(child, keys, i + 1, at_end, record);
    if (!child.empty()) {
      it = m.children.insert(it, Entry{PackedKey(keys[i]), std::move(child)});
      // The address is taken after the insertion, which may shift the entries. When the top key is
      // new as well, its node is later moved into the root as a handle; the node stays where it
      // is, and so does this slot.
      if (i == 1 && record) *record = &it->slot;
    }
  }
  // An empty slot is the signal to the caller one level up to erase its entry. Removing a/b/c when
  // c is the sole leaf empties b, then a, then the root.
  if (m.children.empty()) slot.reset();
}

// The returned function refers to `values`, which must outlive it. Merging {a: null, c: 3} into
// {a: 1, b: 2} gives {b: 2, c: 3}.
auto MergeInto(const Value::Map& values) {
  return [&values](Slot& slot) {
    // Checked before Writable, which would put a fresh node in place of a scalar although there is
    // nothing to merge.
    if (values.empty()) return;
    TreeNode& m = Writable(slot);
    for (const auto& [k, v] : values) {
      auto it = m.LowerBound(k);
      const bool there = it != m.children.end() && it->key.view() == k;
      // The slot also comes out empty for a map that holds nothing but nulls, so such a value
      // removes the key just as a plain null does.
      Slot c = FromValue(v);
      if (c.empty()) {
        if (there) m.children.erase(it);
      } else if (there) {
        it->slot = std::move(c);
      } else {
        m.children.insert(it, Entry{PackedKey(k), std::move(c)});
      }
    }
    if (m.children.empty()) slot.reset();
  };
}

void RemoveAt(Slot& slot) { slot.reset(); }

// A node's value, built for the asker (the nodes keep no copy of it).
std::shared_ptr<const Value> Materialize(const Slot* slot) {
  if (!slot || slot->empty()) return NullShared();
  return std::make_shared<const Value>(ToValue(*slot));
}

std::size_t ScalarBytes(const Value& v) { return v.is_string() ? v.as_string().size() : 8; }

// `path_bytes` is the length of the path up to and including this slot's key; each step down adds
// a slash and the child's key. Must count as LeafBytesOf does for plain values.
std::size_t SlotBytes(const Slot& s, std::size_t path_bytes) {
  const TreeNode* n = s.node();
  if (!n) return path_bytes + (s.kind() == Slot::Kind::kString ? s.text().size() : 8);
  std::size_t total = 0;
  for (const Entry& e : n->children) total += SlotBytes(e.slot, path_bytes + 1 + e.key.view().size());
  return total;
}

// `depth` is the number of keys leading to `v`. Returns the first problem found, or an empty
// string. The depth test comes before the descent, so the recursion goes no deeper than kMaxDepth
// keys.
std::string ValueErrorAt(const Value& v, std::size_t depth) {
  if (v.is_double() && !std::isfinite(v.as_double())) return "number is not finite";
  if (!v.is_map()) return {};
  for (const auto& [k, child] : v.as_map()) {
    if (depth + 1 > kMaxDepth)
      return "value nested deeper than " + std::to_string(kMaxDepth) + " keys";
    if (std::string e = KeyError(k); !e.empty()) return e;
    if (std::string e = ValueErrorAt(child, depth + 1); !e.empty()) return e;
  }
  return {};
}

}  // namespace

// `depth` counts the keys of the path the values are written at. At a path of kMaxDepth keys even
// a single child is refused, since it would sit at kMaxDepth + 1.
Status ValueError(const Value::Map& values, std::size_t depth) {
  for (const auto& [k, child] : values) {
    std::string e = depth + 1 > kMaxDepth
                        ? "value nested deeper than " + std::to_string(kMaxDepth) + " keys"
                        : KeyError(k);
    if (e.empty()) e = ValueErrorAt(child, depth + 1);
    if (!e.empty()) return Status::Error(status_code::kInvalidValue, std::move(e));
  }
  return Status::Ok();
}

// Goes through the same Modify and MergeInto as the store, so a result foretold here matches what
// the store would make of the write. `node` itself is not changed.
Value ValueAfterUpdate(const Value& node, const std::vector<std::string>& relative,
                       const Value::Map& values) {
  Slot s = FromValue(node);
  Modify(s, relative, 0, MergeInto(values));
  return ToValue(s);
}

Value ValueAfterRemove(const Value& node, const std::vector<std::string>& relative) {
  Slot s = FromValue(node);
  Modify(s, relative, 0, RemoveAt);
  return ToValue(s);
}

Value Normalized(const Value& v) { return ToValue(FromValue(v)); }

// A map without keys fails at every level, the top included: {} and {a: {}} both give false, as
// does {a: null}. A lone null or scalar passes.
bool IsNormalized(const Value& v) {
  if (!v.is_map()) return true;
  if (v.as_map().empty()) return false;
  for (const auto& [k, c] : v.as_map())
    if (c.is_null() || !IsNormalized(c)) return false;
  return true;
}

// ---- ListenerSet -------------------------------------------------------------

struct ListenerSet::Registration {
  // Used as an identity only: compared and used as a map key, never dereferenced here.
  const void* client;
  ListenerKey key;
  ReportFn fn;
};

// Listened paths as a tree of keys mirroring the data tree. A node knows
// its key and its parent, so a client's registrations are found again from
// the nodes they are on (no copy of their paths) and emptied nodes go.
struct ListenerSet::Trie {
  PackedKey key;  // under the parent ("" at the root)
  // Lets Prune climb without knowing the path; nullptr at the root.
  Trie* parent = nullptr;
  // Held by pointer so that a node keeps its address when its siblings shift: `parent`, by_client_
  // and Affected all point at nodes directly.
  std::vector<std::unique_ptr<Trie>> children;  // in key order
  std::vector<Registration> regs;

  auto LowerBound(std::string_view k) const {
    return LowerBoundByKey(children.begin(), children.end(), k,
                           [](const std::unique_ptr<Trie>& c) { return c->key.view(); });
  }
  Trie* Find(std::string_view k) const {
    auto it = LowerBound(k);
    return it != children.end() && (*it)->key.view() == k ? it->get() : nullptr;
  }
  // Inserting at the lower bound keeps `children` sorted, which the binary search and the key
  // order of reports rely on.
  Trie& FindOrAdd(std::string_view k) {
    auto it = LowerBound(k);
    if (it != children.end() && (*it)->key.view() == k) return **it;
    auto child = std::make_unique<Trie>();
    child->key = PackedKey(k);
    child->parent = this;
    return **children.insert(it, std::move(child));
  }
  // Keeps by_client_ listing each node once: asked before a registration is added and again after
  // one is removed.
  bool Holds(const void* client) const {
    return std::any_of(regs.begin(), regs.end(), [client](const Registration& r) { return r.client == client; });
  }
};

struct ListenerSet::Affected {
  // Good only while no registration is added or removed between Before and After, since Prune may
  // destroy the node.
  const Trie* trie;
  std::vector<std::string> keys;
  Slot before;  // held: its nodes are copied, not changed, by the change
};

ListenerSet::ListenerSet() : root_(std::make_unique<Trie>()) {}
// Defined here, where Trie is complete, as destroying the unique_ptr to it requires.
ListenerSet::~ListenerSet() = default;

void ListenerSet::Add(const std::vector<std::string>& keys, const void* client,
                      const ListenerKey& key, ReportFn fn) {
  Trie* t = root_.get();
  for (const auto& k : keys) t = &t->FindOrAdd(k);
  for (auto& r : t->regs) {
    if (r.client == client && r.key == key) {
      // A replaced registration keeps its place in the report order, and neither count_ nor
      // by_client_ changes.
      r.fn = std::move(fn);
      return;
    }
  }
  // Must come before the push_back below, after which Holds would be true and the node would never
  // be listed for the client.
  if (!t->Holds(client)) by_client_[client].push_back(t);
  t->regs.push_back({client, key, std::move(fn)});
  ++count_;
}

void ListenerSet::Prune(Trie* t) {
  while (t != root_.get() && t->regs.empty() && t->children.empty()) {
    Trie* parent = t->parent;
    // The key view belongs to `t`, so it is used for the search before the erase frees it; the
    // parent was read beforehand for the same reason.
    parent->children.erase(parent->LowerBound(t->key.view()));  // destroys t
    t = parent;
  }
}

bool ListenerSet::Remove(const std::vector<std::string>& keys, const void* client,
                         const ListenerKey& key) {
  Trie* t = root_.get();
  for (const auto& k : keys) {
    // Looks up without adding, so an attempt to remove an unknown path leaves no nodes behind.
    t = t->Find(k);
    if (!t) return false;
  }
  auto& regs = t->regs;
  auto it = std::find_if(regs.begin(), regs.end(),
                         [&](const Registration& r) { return r.client == client && r.key == key; });
  if (it == regs.end()) return false;
  regs.erase(it);
  --count_;
  // The node leaves the client's list only with the client's last registration on it; other keys
  // of the same client may remain. This has to happen before Prune, which may destroy `t`.
  if (!t->Holds(client)) {
    auto c = by_client_.find(client);
    assert(c != by_client_.end());
    auto& nodes = c->second;
    nodes.erase(std::find(nodes.begin(), nodes.end(), t));
    if (nodes.empty()) by_client_.erase(c);
  }
  Prune(t);
  return true;
}

std::size_t ListenerSet::RemoveClient(const void* client) {
  const auto c = by_client_.find(client);
  if (c == by_client_.end()) return 0;
  // Taken out of the map first, since erasing the entry would destroy the list being walked.
  const std::vector<Trie*> nodes = std::move(c->second);
  by_client_.erase(c);
  std::size_t n = 0;
  // Each node once; pruning one may take nodes above it that were done
  // already, never one still to come (that one still holds the client).
  for (Trie* t : nodes) {
    const auto kept = std::remove_if(t->regs.begin(), t->regs.end(),
                                     [client](const Registration& r) { return r.client == client; });
    n += static_cast<std::size_t>(t->regs.end() - kept);
    t->regs.erase(kept, t->regs.end());
    Prune(t);
  }
  count_ -= n;
  return n;
}

// The order of the result is the order of the reports. For a change at rooms/r1 with listeners on
// rooms and rooms/r1/name, it holds rooms first, then rooms/r1/name.
std::vector<ListenerSet::Affected> ListenerSet::Before(const std::vector<std::string>& keys,
                                                       const std::vector<std::string>* children,
                                                       const Locate& old_tree) const {
  std::vector<Affected> out;
  auto held = [](const Slot* s) { return s ? *s : Slot(); };
  // The changed node and its ancestors: the tree is looked at only where
  // someone listens (found through the store, which keeps its last records).
  const Trie* t = root_.get();
  for (std::size_t i = 0;; ++i) {
    if (!t->regs.empty()) out.push_back({t, {keys.begin(), keys.begin() + i}, held(old_tree(keys, i))});
    if (i == keys.size()) break;
    t = t->Find(keys[i]);
    // Nobody listens at this key or deeper, so the ancestors gathered so far are all there is.
    if (!t) return out;
  }
  const Slot* node = old_tree(keys, keys.size());
  std::vector<std::string> prefix = keys;
  // Listened nodes below it, depth first in key order.
  struct Walk {
    std::vector<Affected>& out;
    void operator()(const Trie* t, std::vector<std::string>& path, const Slot* node) const {
      for (const auto& child : t->children) {
        const std::string_view k = child->key.view();
        // One path buffer serves the whole walk: each child's key is pushed, copied into the
        // result where someone listens, and popped again.
        path.emplace_back(k);
        const Slot* c = ChildOf(node, k);
        if (!child->regs.empty()) out.push_back({child.get(), path, c ? *c : Slot()});
        (*this)(child.get(), path, c);
        path.pop_back();
      }
    }
  } walk{out};
  if (!children) {
    walk(t, prefix, node);
    return out;
  }
  for (const auto& k : *children) {
    const Trie* child = t->Find(k);
    if (!child) continue;
    prefix.push_back(k);
    const Slot* c = ChildOf(node, k);
    if (!child->regs.empty()) out.push_back({child, prefix, held(c)});
    walk(child, prefix, c);
    prefix.pop_back();
  }
  return out;
}

void ListenerSet::After(const std::vector<Affected>& affected, const Locate& new_tree) const {
  for (const auto& a : affected) {
    const Slot* now = new_tree(a.keys, a.keys.size());
    // Reaching a node does not mean changing it: writing 1 over 1, or touching a sibling below a
    // listened ancestor's other child, is sorted out here, before any value is built.
    if (Equal(&a.before, now)) continue;
    const std::shared_ptr<const Value> value = Materialize(now);
    for (const auto& r : a.trie->regs) r.fn(value);
  }
}

void ListenerSet::ReportNow(const ReportFn& fn, const Slot* node) { fn(Materialize(node)); }

// ---- TreeStore -----------------------------------------------------------------

TreeStore::TreeStore(ChangeLog* log) : log_(log) {}
TreeStore::~TreeStore() = default;

Status TreeStore::Update(std::string_view path, const Value::Map& values) {
  return Apply(Change::Kind::Update, path, &values);
}

Status TreeStore::Remove(std::string_view path) {
  return Apply(Change::Kind::Remove, path, nullptr);
}

Status TreeStore::Update(const std::vector<std::string>& keys, const Value::Map& values) {
  return Apply(Change::Kind::Update, keys, &values);
}

Status TreeStore::Remove(const std::vector<std::string>& keys) {
  return Apply(Change::Kind::Remove, keys, nullptr);
}

Status TreeStore::Apply(Change::Kind kind, std::string_view path, const Value::Map* values) {
  ParsedPath p = ParsePath(path);
  if (!p.ok()) return {status_code::kInvalidPath, p.error};
  return Apply(kind, p.keys, values);
}

Status TreeStore::Apply(Change::Kind kind, const std::vector<std::string>& keys, const Value::Map* values) {
  assert(!in_report_ && "a listener report called back into the store");
  // Callers with split keys do not pass through ParsePath, so the depth is checked here for both
  // ways in.
  if (keys.size() > kMaxDepth)
    return {status_code::kInvalidPath, "path deeper than " + std::to_string(kMaxDepth) + " keys"};
  if (kind == Change::Kind::Update) {
    if (Status bad = ValueError(*values, keys.size()); !bad.ok()) return bad;
    // An update without keys succeeds without being logged, numbered or shown to watchers.
    if (values->empty()) return Status::Ok();
  }
  if (log_) {
    // The number is only proposed here; sequence_ moves after the change is applied, so a refused
    // change leaves no gap.
    const Change change{kind, sequence_ + 1, JoinPath(keys), values};
    if (Status refused = log_->Record(change); !refused.ok()) return refused;
  }

  std::vector<std::string> touched;
  if (values) {
    touched.reserve(values->size());
    for (const auto& [k, v] : *values) touched.push_back(k);
  }
  // Reads whatever root_ holds when called, so the same function serves as the old tree for Before
  // and as the new one for After.
  const ListenerSet::Locate at = [this](const std::vector<std::string>& path, std::size_t count) {
    return At(path, count);
  };
  // Must run before Modify: the slots it holds raise the holder counts, and that makes Modify copy
  // those nodes and keep the old values for comparison.
  auto affected = listeners_.Before(keys, values ? &touched : nullptr, at);
  const Slot* record = nullptr;
  if (values) {
    Modify(root_, keys, 0, MergeInto(*values), &record);
  } else {
    Modify(root_, keys, 0, RemoveAt, &record);
  }
  // Outdates both cached records, whose slot pointers may now lead into replaced nodes or shifted
  // entries.
  ++version_;
  // After the version has moved, or the entry would be outdated at once. `record` is nullptr when
  // the change left no such record, and that absence is remembered too.
  if (keys.size() >= 2) Remember(keys[0], keys[1], record);
  ++sequence_;
  // Watchers come before listeners, so a report goes out when the indexes beside the tree have
  // already followed the change.
  for (ChangeWatcher* w : watchers_) w->Applied(*this, keys, values ? &touched : nullptr);
  in_report_ = true;
  listeners_.After(affected, at);
  in_report_ = false;
  return Status::Ok();
}

const Slot* TreeStore::Record(std::string_view top, std::string_view id) const {
  for (unsigned i = 0; i < 2; ++i) {
    const FoundRecord& f = found_[i];
    if (f.version == version_ && f.id == id && f.top == top) {
      // A hit on one entry makes the other the next to be replaced: after a hit on 0, next_found_
      // is 1. This keeps the two most recently used records.
      next_found_ = i ^ 1;
      return f.slot;
    }
  }
  const Slot* slot = ChildOf(ChildOf(&root_, top), id);
  // An absent record is cached as nullptr, so asking for it again before the next change needs no
  // search either.
  Remember(top, id, slot);
  return slot;
}

// Reached from const reads as well, so even those write to the cache and need the store's single
// strand.
void TreeStore::Remember(std::string_view top, std::string_view id, const Slot* slot) const {
  FoundRecord& f = found_[next_found_];
  next_found_ ^= 1;
  f.top.assign(top);
  f.id.assign(id);
  f.slot = slot;
  f.version = version_;
}

const Slot* TreeStore::At(const std::vector<std::string>& keys, std::size_t count) const {
  if (count < 2) return Descend(root_, keys, count);
  const Slot* at = Record(keys[0], keys[1]);
  for (std::size_t i = 2; i < count && at; ++i) at = ChildOf(at, keys[i]);
  return at;
}

Status TreeStore::Reset(const Value& root) {
  assert(!in_report_ && "a listener report called back into the store");
  if (root.is_map()) {
    if (Status bad = ValueError(root.as_map(), 0); !bad.ok()) return bad;
  } else if (!root.is_null()) {
    return {status_code::kInvalidValue, "the root holds a map of keys"};
  }
  const ListenerSet::Locate at = [this](const std::vector<std::string>& keys, std::size_t count) {
    return At(keys, count);
  };
  // No keys and no child limit: this gathers every listened node in the tree, with its old value.
  auto affected = listeners_.Before({}, nullptr, at);
  root_ = FromValue(root);
  // Only the version moves. sequence_ stays, as a replaced tree is not a logged change.
  ++version_;
  for (ChangeWatcher* w : watchers_) w->Replaced(*this);
  in_report_ = true;
  listeners_.After(affected, at);
  in_report_ = false;
  return Status::Ok();
}

std::shared_ptr<const Value> TreeStore::Get(std::string_view path) const {
  ParsedPath p = ParsePath(path);
  if (!p.ok()) return nullptr;
  return Materialize(At(p.keys, p.keys.size()));
}

bool TreeStore::Holds(const std::vector<std::string>& keys, const Value& value) const {
  return SameValue(At(keys, keys.size()), value);
}

std::size_t TreeStore::PlainDepth(const std::vector<std::string>& keys) const {
  const Slot* at = &root_;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The second key goes through Record, which searches from the root by both keys but usually
    // answers from the cache. With a string at a/b, the path a/b/c gives 2.
    at = i == 1 ? Record(keys[0], keys[1]) : ChildOf(at, keys[i]);
    if (!at) return 0;
    if (at->is_scalar()) return i + 1;
  }
  return 0;
}

std::optional<std::string_view> TreeStore::Text(std::span<const std::string_view> keys) const {
  const Slot* at = &root_;
  // The loop stops at the first absent node, leaving `at` null for the check below.
  for (std::size_t i = 0; i < keys.size() && at; ++i) at = i == 1 ? Record(keys[0], keys[1]) : ChildOf(at, keys[i]);
  if (!at || at->kind() != Slot::Kind::kString) return std::nullopt;
  return at->text();
}

bool TreeStore::Exists(const std::vector<std::string>& keys) const {
  return At(keys, keys.size()) != nullptr;
}

std::vector<std::string> TreeStore::ChildKeys(const std::vector<std::string>& keys) const {
  std::vector<std::string> out;
  const Slot* at = At(keys, keys.size());
  if (const TreeNode* n = at ? at->node() : nullptr)
    for (const Entry& e : n->children) out.emplace_back(e.key.view());
  return out;
}

void TreeStore::AddWatcher(ChangeWatcher* watcher) {
  watchers_.push_back(watcher);
  watcher->Replaced(*this);
}

void TreeStore::RemoveWatcher(ChangeWatcher* watcher) {
  // Drops each occurrence of the watcher; one that was not added is ignored.
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
}

std::size_t TreeStore::LeafBytes(const std::vector<std::string>& keys) const {
  const Slot* at = At(keys, keys.size());
  if (!at) return 0;
  // For keys {a} this is 1. A child b holding "xyz" then counts 1 + 1 + 1 for its path and 3 for
  // its text, 6 in all.
  std::size_t path_bytes = keys.empty() ? 0 : keys.size() - 1;  // the slashes, then the keys
  for (const auto& k : keys) path_bytes += k.size();
  return SlotBytes(*at, path_bytes);
}

// `path_bytes` covers the path up to `v`. {b: "xyz"} at a path of 1 byte gives 6, the same as
// SlotBytes for the stored form; nulls count nothing, as they are not stored.
std::size_t LeafBytesOf(const Value& v, std::size_t path_bytes) {
  if (v.is_null()) return 0;
  if (!v.is_map()) return path_bytes + ScalarBytes(v);
  std::size_t total = 0;
  for (const auto& [k, c] : v.as_map()) total += LeafBytesOf(c, path_bytes + 1 + k.size());
  return total;
}

DataSnapshot TreeStore::Snapshot(std::string_view path) const {
  auto v = Get(path);
  // Get returns nullptr just for an invalid path; an absent node goes on to a named snapshot of a
  // null Value.
  if (!v) return DataSnapshot();
  return DataSnapshot(std::string(LastKey(path)), std::move(v));
}

Status TreeStore::Listen(std::string_view path, const void* client, const ListenerKey& key,
                              ReportFn fn) {
  assert(!in_report_ && "a listener report called back into the store");
  ParsedPath p = ParsePath(path);
  if (!p.ok()) return {status_code::kInvalidPath, p.error};
  in_report_ = true;
  // The first report precedes the registration, since `fn` is moved away by Add. Listening again
  // with the same client and key reports again and then replaces the old function.
  ListenerSet::ReportNow(fn, At(p.keys, p.keys.size()));
  in_report_ = false;
  listeners_.Add(p.keys, client, key, std::move(fn));
  return Status::Ok();
}

bool TreeStore::Unlisten(std::string_view path, const void* client, const ListenerKey& key) {
  // Removing during a report could erase registrations that After is iterating over, or destroy
  // the node they are on.
  assert(!in_report_ && "a listener report called back into the store");
  ParsedPath p = ParsePath(path);
  if (!p.ok()) return false;
  return listeners_.Remove(p.keys, client, key);
}

std::size_t TreeStore::UnlistenClient(const void* client) {
  assert(!in_report_ && "a listener report called back into the store");
  return listeners_.RemoveClient(client);
}

}  // namespace salvo::tree
