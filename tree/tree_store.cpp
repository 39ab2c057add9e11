#include "tree/tree_store.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "tree/path.h"

namespace salvo::tree {

// A node of the stored tree. Absent nodes are nullptr; a leaf holds a scalar
// (never null, never a map); an inner node holds at least one child.
//
// Nodes are shared between versions of the tree: a change copies only the
// nodes on its path that someone else still holds (a version kept to compare
// against, see ListenerSet::Before) and changes the others in place. So a
// node held by two owners never changes, which makes pointer equality mean
// "same value".
struct TreeNode;
using Child = std::pair<std::string, NodePtr>;

// A node's children, in key order: a sorted vector (48 bytes a child, where
// a map's element took 80 and an allocation of its own), allocated only for
// an inner node together with the node's built value, so leaves, most of the
// nodes, pay one pointer for both. Without children it reads as empty.
class Children {
  template <class List>
  static auto LowerBound(List& list, std::string_view k) -> decltype(list.begin()) {
    return std::lower_bound(list.begin(), list.end(), k,
                            [](const Child& c, std::string_view key) { return std::string_view(c.first) < key; });
  }

 public:
  using iterator = std::vector<Child>::iterator;
  using const_iterator = std::vector<Child>::const_iterator;

  Children() = default;
  Children(const Children& o) { *this = o; }
  Children& operator=(const Children& o) {
    if (this != &o) {
      inner_.reset();
      if (!o.empty()) {
        inner_ = std::make_unique<Inner>();
        inner_->list = o.inner_->list;
      }
    }
    return *this;
  }
  bool empty() const { return !inner_ || inner_->list.empty(); }
  std::size_t size() const { return inner_ ? inner_->list.size() : 0; }
  const_iterator begin() const { return inner_ ? inner_->list.cbegin() : const_iterator(); }
  const_iterator end() const { return inner_ ? inner_->list.cend() : const_iterator(); }
  iterator begin() { return inner_ ? inner_->list.begin() : iterator(); }
  iterator end() { return inner_ ? inner_->list.end() : iterator(); }
  const_iterator find(std::string_view k) const {
    if (!inner_) return end();
    auto it = LowerBound(inner_->list, k);
    return it != inner_->list.cend() && it->first == k ? it : end();
  }
  iterator find(std::string_view k) {
    if (!inner_) return end();
    auto it = LowerBound(inner_->list, k);
    return it != inner_->list.end() && it->first == k ? it : end();
  }
  // Adds a child whose key is not there yet.
  void emplace(std::string_view k, NodePtr n) {
    auto& list = Own().list;
    list.emplace(LowerBound(list, k), std::string(k), std::move(n));
  }
  // Adds a child after all the others (keys in order: building a node).
  void push_back(const std::string& k, NodePtr n) { Own().list.emplace_back(k, std::move(n)); }
  void reserve(std::size_t n) { Own().list.reserve(n); }
  void insert_or_assign(const std::string& k, NodePtr n) {
    auto& list = Own().list;
    auto it = LowerBound(list, k);
    if (it != list.end() && it->first == k) {
      it->second = std::move(n);
    } else {
      list.emplace(it, k, std::move(n));
    }
  }
  void erase(iterator it) { inner_->list.erase(it); }
  void erase(const std::string& k) {
    if (auto it = find(k); it != end()) erase(it);
  }
  // The node's value, built on first read and dropped when the node changes
  // (inner nodes only: a leaf's value is its scalar, handed out in place).
  std::shared_ptr<const Value>* cache() const { return inner_ ? &inner_->cache : nullptr; }

 private:
  struct Inner {
    std::vector<Child> list;
    std::shared_ptr<const Value> cache;
  };
  Inner& Own() {
    if (!inner_) inner_ = std::make_unique<Inner>();
    return *inner_;
  }
  std::unique_ptr<Inner> inner_;
};

struct TreeNode {
  Value scalar;
  Children children;

  bool leaf() const { return children.empty(); }
};

namespace {

const std::shared_ptr<const Value>& NullShared() {
  static const std::shared_ptr<const Value> kNull = std::make_shared<const Value>();
  return kNull;
}

NodePtr FromValue(const Value& v) {
  if (v.is_null()) return nullptr;
  auto n = std::make_shared<TreeNode>();
  if (!v.is_map()) {
    n->scalar = v;
    return n;
  }
  n->children.reserve(v.as_map().size());
  for (const auto& [k, child] : v.as_map()) {
    if (NodePtr c = FromValue(child)) n->children.push_back(k, std::move(c));
  }
  if (n->children.empty()) return nullptr;
  return n;
}

// An inner node that may be changed: `node` itself when nobody else holds it,
// otherwise a copy; a fresh node in place of nothing or of a leaf.
NodePtr Writable(NodePtr node) {
  if (!node || node->leaf()) return std::make_shared<TreeNode>();
  if (node.use_count() == 1) {
    node->children.cache()->reset();
    return node;
  }
  auto copy = std::make_shared<TreeNode>();
  copy->children = node->children;
  return copy;
}

// Replaces the node at keys[i..] under `node` with what `at_end` makes of it,
// and returns what replaces `node`. Emptied inner nodes vanish on the way up.
// `node` must be the caller's only reference to its node (moved out of its
// parent), so that an unshared path is changed in place.
template <class F>
NodePtr Modify(NodePtr node, const std::vector<std::string>& keys, std::size_t i, F&& at_end) {
  if (i == keys.size()) return at_end(std::move(node));
  NodePtr m = Writable(std::move(node));
  auto it = m->children.find(keys[i]);
  NodePtr child;
  if (it != m->children.end()) child = std::move(it->second);
  NodePtr replaced = Modify(std::move(child), keys, i + 1, at_end);
  if (replaced) {
    if (it != m->children.end()) {
      it->second = std::move(replaced);
    } else {
      m->children.emplace(keys[i], std::move(replaced));
    }
  } else if (it != m->children.end()) {
    m->children.erase(it);
  }
  if (m->children.empty()) return nullptr;
  return m;
}

auto MergeInto(const Value::Map& values) {
  return [&values](NodePtr node) -> NodePtr {
    if (values.empty()) return node;
    NodePtr m = Writable(std::move(node));
    for (const auto& [k, v] : values) {
      if (NodePtr c = FromValue(v)) {
        m->children.insert_or_assign(k, std::move(c));
      } else {
        m->children.erase(k);
      }
    }
    if (m->children.empty()) return nullptr;
    return m;
  };
}

NodePtr Find(NodePtr node, const std::vector<std::string>& keys, std::size_t count) {
  for (std::size_t i = 0; i < count && node; ++i) {
    if (node->leaf()) return nullptr;
    const auto it = node->children.find(keys[i]);
    node = it == node->children.end() ? nullptr : it->second;
  }
  return node;
}

Value Build(const TreeNode& n) {
  if (n.leaf()) return n.scalar;
  Value::Map m;
  for (const auto& [k, c] : n.children) {
    const std::shared_ptr<const Value>* cached = c->children.cache();
    m.emplace_hint(m.end(), k, cached && *cached ? **cached : Build(*c));
  }
  return Value(std::move(m));
}

// Only the node asked for keeps its built value: caching every level would
// hold a copy of each subtree once per ancestor. A leaf's value is its
// scalar, shared with the node (which never changes once shared).
std::shared_ptr<const Value> Materialize(const NodePtr& n) {
  if (!n) return NullShared();
  if (n->leaf()) return std::shared_ptr<const Value>(n, &n->scalar);
  std::shared_ptr<const Value>& cache = *n->children.cache();
  if (!cache) cache = std::make_shared<const Value>(Build(*n));
  return cache;
}

bool Equal(const TreeNode* a, const TreeNode* b) {
  if (a == b) return true;
  if (!a || !b || a->leaf() != b->leaf()) return false;
  if (a->leaf()) return a->scalar == b->scalar;
  if (a->children.size() != b->children.size()) return false;
  auto ia = a->children.begin();
  auto ib = b->children.begin();
  for (; ia != a->children.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !Equal(ia->second.get(), ib->second.get())) return false;
  }
  return true;
}

bool SameValue(const TreeNode* n, const Value& v) {
  if (!n) return v.is_null();
  if (n->leaf()) return !v.is_map() && n->scalar == v;
  if (!v.is_map() || v.as_map().size() != n->children.size()) return false;
  auto iv = v.as_map().begin();
  for (const auto& [k, c] : n->children) {
    if (iv->first != k || !SameValue(c.get(), iv->second)) return false;
    ++iv;
  }
  return true;
}

std::size_t ScalarBytes(const Value& v) { return v.is_string() ? v.as_string().size() : 8; }

std::size_t NodeBytes(const TreeNode& n, std::size_t path_bytes) {
  if (n.leaf()) return path_bytes + ScalarBytes(n.scalar);
  std::size_t total = 0;
  for (const auto& [k, c] : n.children) total += NodeBytes(*c, path_bytes + 1 + k.size());
  return total;
}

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

Value ValueAfterUpdate(const Value& node, const std::vector<std::string>& relative,
                       const Value::Map& values) {
  return *Materialize(Modify(FromValue(node), relative, 0, MergeInto(values)));
}

Value ValueAfterRemove(const Value& node, const std::vector<std::string>& relative) {
  return *Materialize(Modify(FromValue(node), relative, 0, [](NodePtr) { return NodePtr(); }));
}

Value Normalized(const Value& v) { return *Materialize(FromValue(v)); }

bool IsNormalized(const Value& v) {
  if (!v.is_map()) return true;
  if (v.as_map().empty()) return false;
  for (const auto& [k, c] : v.as_map())
    if (c.is_null() || !IsNormalized(c)) return false;
  return true;
}

// ---- ListenerSet -------------------------------------------------------------

struct ListenerSet::Registration {
  const void* client;
  ListenerKey key;
  ReportFn fn;
};

// Listened paths as a tree of keys mirroring the data tree.
struct ListenerSet::Trie {
  std::map<std::string, std::unique_ptr<Trie>, std::less<>> children;
  std::vector<Registration> regs;
};

struct ListenerSet::Affected {
  const Trie* trie;
  std::vector<std::string> keys;
  NodePtr before;
};

ListenerSet::ListenerSet() : root_(std::make_unique<Trie>()) {}
ListenerSet::~ListenerSet() = default;

void ListenerSet::Add(const std::vector<std::string>& keys, const void* client,
                      const ListenerKey& key, ReportFn fn) {
  Trie* t = root_.get();
  for (const auto& k : keys) {
    auto& slot = t->children[k];
    if (!slot) slot = std::make_unique<Trie>();
    t = slot.get();
  }
  for (auto& r : t->regs) {
    if (r.client == client && r.key == key) {
      r.fn = std::move(fn);
      return;
    }
  }
  t->regs.push_back({client, key, std::move(fn)});
  by_client_[client].emplace_back(keys, key);
  ++count_;
}

bool ListenerSet::Remove(const std::vector<std::string>& keys, const void* client,
                         const ListenerKey& key) {
  std::vector<Trie*> trail{root_.get()};
  for (const auto& k : keys) {
    const auto it = trail.back()->children.find(k);
    if (it == trail.back()->children.end()) return false;
    trail.push_back(it->second.get());
  }
  auto& regs = trail.back()->regs;
  bool removed = false;
  for (auto it = regs.begin(); it != regs.end(); ++it) {
    if (it->client == client && it->key == key) {
      regs.erase(it);
      removed = true;
      break;
    }
  }
  if (!removed) return false;
  --count_;
  // Drop trie nodes nobody listens at or below.
  for (std::size_t i = keys.size(); i > 0; --i) {
    Trie* t = trail[i];
    if (!t->regs.empty() || !t->children.empty()) break;
    trail[i - 1]->children.erase(keys[i - 1]);
  }
  auto c = by_client_.find(client);
  assert(c != by_client_.end());
  auto& list = c->second;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (std::get<0>(*it) == keys && std::get<1>(*it) == key) {
      list.erase(it);
      break;
    }
  }
  if (list.empty()) by_client_.erase(c);
  return true;
}

std::size_t ListenerSet::RemoveClient(const void* client) {
  const auto c = by_client_.find(client);
  if (c == by_client_.end()) return 0;
  auto list = c->second;  // Remove edits the client's list
  std::size_t n = 0;
  for (const auto& [keys, key] : list) n += Remove(keys, client, key) ? 1 : 0;
  return n;
}

std::vector<ListenerSet::Affected> ListenerSet::Before(const std::vector<std::string>& keys,
                                                       const std::vector<std::string>* children,
                                                       const NodePtr& old_root) const {
  std::vector<Affected> out;
  // The changed node and its ancestors.
  const Trie* t = root_.get();
  NodePtr node = old_root;
  std::vector<std::string> prefix;
  for (std::size_t i = 0;; ++i) {
    if (!t->regs.empty()) out.push_back({t, prefix, node});
    if (i == keys.size()) break;
    const auto it = t->children.find(keys[i]);
    if (it == t->children.end()) return out;
    t = it->second.get();
    prefix.push_back(keys[i]);
    if (node && !node->leaf()) {
      const auto n = node->children.find(keys[i]);
      node = n == node->children.end() ? nullptr : n->second;
    } else {
      node = nullptr;
    }
  }
  // Listened nodes below it, depth first in key order.
  struct Walk {
    std::vector<Affected>& out;
    void operator()(const Trie* t, std::vector<std::string>& path, const NodePtr& node) const {
      for (const auto& [k, child] : t->children) {
        path.push_back(k);
        NodePtr c;
        if (node && !node->leaf()) {
          const auto it = node->children.find(k);
          if (it != node->children.end()) c = it->second;
        }
        if (!child->regs.empty()) out.push_back({child.get(), path, c});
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
    const auto it = t->children.find(k);
    if (it == t->children.end()) continue;
    prefix.push_back(k);
    NodePtr c;
    if (node && !node->leaf()) {
      const auto n = node->children.find(k);
      if (n != node->children.end()) c = n->second;
    }
    if (!it->second->regs.empty()) out.push_back({it->second.get(), prefix, c});
    walk(it->second.get(), prefix, c);
    prefix.pop_back();
  }
  return out;
}

void ListenerSet::After(const std::vector<Affected>& affected, const NodePtr& new_root) const {
  for (const auto& a : affected) {
    const NodePtr now = Find(new_root, a.keys, a.keys.size());
    if (Equal(a.before.get(), now.get())) continue;
    const std::shared_ptr<const Value> value = Materialize(now);
    for (const auto& r : a.trie->regs) r.fn(value);
  }
}

void ListenerSet::ReportNow(const ReportFn& fn, const NodePtr& node) { fn(Materialize(node)); }

// ---- TreeStore -----------------------------------------------------------------

TreeStore::TreeStore(ChangeLog* log) : log_(log) {}
TreeStore::~TreeStore() = default;

Status TreeStore::Update(std::string_view path, const Value::Map& values) {
  return Apply(Change::Kind::Update, path, &values);
}

Status TreeStore::Remove(std::string_view path) {
  return Apply(Change::Kind::Remove, path, nullptr);
}

Status TreeStore::Apply(Change::Kind kind, std::string_view path, const Value::Map* values) {
  assert(!in_report_ && "a listener report called back into the store");
  ParsedPath p = ParsePath(path);
  if (!p.ok()) return {status_code::kInvalidPath, p.error};
  if (kind == Change::Kind::Update) {
    if (Status bad = ValueError(*values, p.keys.size()); !bad.ok()) return bad;
    if (values->empty()) return Status::Ok();
  }
  Change change{kind, sequence_ + 1, JoinPath(p.keys), values};
  if (log_) {
    if (Status refused = log_->Record(change); !refused.ok()) return refused;
  }

  std::vector<std::string> touched;
  if (values) {
    touched.reserve(values->size());
    for (const auto& [k, v] : *values) touched.push_back(k);
  }
  auto affected = listeners_.Before(p.keys, values ? &touched : nullptr, root_);
  if (values) {
    root_ = Modify(std::move(root_), p.keys, 0, MergeInto(*values));
  } else {
    root_ = Modify(std::move(root_), p.keys, 0, [](NodePtr) { return NodePtr(); });
  }
  ++sequence_;
  for (ChangeWatcher* w : watchers_) w->Applied(*this, p.keys, values ? &touched : nullptr);
  in_report_ = true;
  listeners_.After(affected, root_);
  in_report_ = false;
  return Status::Ok();
}

Status TreeStore::Reset(const Value& root) {
  assert(!in_report_ && "a listener report called back into the store");
  if (root.is_map()) {
    if (Status bad = ValueError(root.as_map(), 0); !bad.ok()) return bad;
  } else if (!root.is_null()) {
    return {status_code::kInvalidValue, "the root holds a map of keys"};
  }
  auto affected = listeners_.Before({}, nullptr, root_);
  root_ = FromValue(root);
  for (ChangeWatcher* w : watchers_) w->Replaced(*this);
  in_report_ = true;
  listeners_.After(affected, root_);
  in_report_ = false;
  return Status::Ok();
}

std::shared_ptr<const Value> TreeStore::Get(std::string_view path) const {
  ParsedPath p = ParsePath(path);
  if (!p.ok()) return nullptr;
  return Materialize(Find(root_, p.keys, p.keys.size()));
}

bool TreeStore::Holds(const std::vector<std::string>& keys, const Value& value) const {
  return SameValue(Find(root_, keys, keys.size()).get(), value);
}

std::size_t TreeStore::PlainDepth(const std::vector<std::string>& keys) const {
  const TreeNode* node = root_.get();
  for (std::size_t i = 0; i < keys.size() && node; ++i) {
    const auto it = node->children.find(keys[i]);
    if (it == node->children.end()) return 0;
    node = it->second.get();
    if (node->leaf()) return i + 1;
  }
  return 0;
}

bool TreeStore::Exists(const std::vector<std::string>& keys) const {
  return Find(root_, keys, keys.size()) != nullptr;
}

std::vector<std::string> TreeStore::ChildKeys(const std::vector<std::string>& keys) const {
  std::vector<std::string> out;
  if (NodePtr n = Find(root_, keys, keys.size()))
    for (const auto& [k, child] : n->children) out.push_back(k);
  return out;
}

void TreeStore::AddWatcher(ChangeWatcher* watcher) {
  watchers_.push_back(watcher);
  watcher->Replaced(*this);
}

void TreeStore::RemoveWatcher(ChangeWatcher* watcher) {
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
}

std::size_t TreeStore::LeafBytes(const std::vector<std::string>& keys) const {
  NodePtr n = Find(root_, keys, keys.size());
  return n ? NodeBytes(*n, JoinPath(keys).size()) : 0;
}

std::size_t LeafBytesOf(const Value& v, std::size_t path_bytes) {
  if (v.is_null()) return 0;
  if (!v.is_map()) return path_bytes + ScalarBytes(v);
  std::size_t total = 0;
  for (const auto& [k, c] : v.as_map()) total += LeafBytesOf(c, path_bytes + 1 + k.size());
  return total;
}

DataSnapshot TreeStore::Snapshot(std::string_view path) const {
  auto v = Get(path);
  if (!v) return DataSnapshot();
  return DataSnapshot(std::string(LastKey(path)), std::move(v));
}

Status TreeStore::Listen(std::string_view path, const void* client, const ListenerKey& key,
                              ReportFn fn) {
  assert(!in_report_ && "a listener report called back into the store");
  ParsedPath p = ParsePath(path);
  if (!p.ok()) return {status_code::kInvalidPath, p.error};
  in_report_ = true;
  ListenerSet::ReportNow(fn, Find(root_, p.keys, p.keys.size()));
  in_report_ = false;
  listeners_.Add(p.keys, client, key, std::move(fn));
  return Status::Ok();
}

bool TreeStore::Unlisten(std::string_view path, const void* client, const ListenerKey& key) {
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
