/*
 * Holds the memory handling of the stored tree and the recursive walks over it. FromValue turns a
 * plain value into slots and nodes, ToValue builds one back, and Equal and SameValue compare in
 * place. Ownership lies in Slot: copying one that holds a node adds a holder, and releasing the
 * last one deletes the node with what only it held below. Searches and comparisons rely on each
 * node's entries being in key order.
 */
#include "tree/tree_node.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace salvo::tree {

// A member that outgrows the spare bytes stops the build here instead of enlarging every entry of
// the tree.
static_assert(sizeof(PackedKey) == 16);
static_assert(sizeof(Slot) == 16);
static_assert(sizeof(Entry) == 32);

// ---- PackedKey ---------------------------------------------------------------

PackedKey::PackedKey(std::string_view s) {
  std::memset(bytes_, 0, sizeof bytes_);
  // The tag in byte 15 is also the inline length: a 15-byte key just fits, with tag 15, and a
  // 16-byte key goes to the heap.
  if (s.size() <= kInline) {
    std::memcpy(bytes_, s.data(), s.size());
    bytes_[kTag] = static_cast<unsigned char>(s.size());
    return;
  }
  assert(s.size() <= std::numeric_limits<uint32_t>::max());
  char* block = new char[s.size()];
  std::memcpy(block, s.data(), s.size());
  const auto size = static_cast<uint32_t>(s.size());
  // bytes_ is raw storage, so pointer and size go in by memcpy; view() and Free() read them back
  // the same way.
  std::memcpy(bytes_, &block, sizeof block);
  std::memcpy(bytes_ + 8, &size, sizeof size);
  bytes_[kTag] = kHeap;
}

// Leaves the tag as it was, so the caller must overwrite the bytes at once or be the destructor; a
// second call would delete the block twice.
void PackedKey::Free() noexcept {
  if (!on_heap()) return;
  char* block;
  std::memcpy(&block, bytes_, sizeof block);
  delete[] block;
}

// ---- Slot --------------------------------------------------------------------

Slot::Slot(const Value& scalar) : kind_(Kind::kNone) {
  u_.i = 0;
  if (scalar.is_bool()) {
    kind_ = Kind::kBool;
    u_.b = scalar.as_bool();
  } else if (scalar.is_int()) {
    kind_ = Kind::kInt;
    u_.i = scalar.as_int();
  } else if (scalar.is_double()) {
    kind_ = Kind::kDouble;
    u_.d = scalar.as_double();
  } else if (scalar.is_string()) {
    const std::string& s = scalar.as_string();
    assert(s.size() <= std::numeric_limits<uint32_t>::max());
    kind_ = Kind::kString;
    size_ = static_cast<uint32_t>(s.size());
    // "Rooms" (5 bytes) sits in the union itself, a 12-byte string in a block. No terminating zero
    // is stored, so size_ is needed to read either.
    small_ = s.size() <= kSmall;
    if (small_) {
      std::memcpy(u_.small, s.data(), s.size());
    } else {
      u_.heap = new char[s.size()];
      std::memcpy(u_.heap, s.data(), s.size());
    }
  } else {
    assert(!"a slot's scalar is never null nor a map");
  }
}

// The count is not raised: a new node starts with one holder, and this slot is it. Adopting a node
// that another slot holds would leave the count one short.
Slot Slot::Adopt(TreeNode* node) noexcept {
  Slot s;
  s.kind_ = Kind::kNode;
  s.u_.node = node;
  return s;
}

// u_ is copied as it is first. For a node the shared pointer is what is wanted, but a long string
// needs its own block, or both slots would delete the same one.
Slot::Slot(const Slot& o) : u_(o.u_), size_(o.size_), kind_(o.kind_), small_(o.small_) {
  if (kind_ == Kind::kNode) {
    ++u_.node->holders;
  } else if (kind_ == Kind::kString && !small_) {
    u_.heap = new char[size_];
    std::memcpy(u_.heap, o.u_.heap, size_);
  }
}

Slot& Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Release();
    u_ = o.u_;
    size_ = o.size_;
    kind_ = o.kind_;
    small_ = o.small_;
    // The pointer now belongs to this slot; an empty `o` releases nothing when it is destroyed.
    o.kind_ = Kind::kNone;
  }
  return *this;
}

void Slot::Release() noexcept {
  if (kind_ == Kind::kNode) {
    // Deleting the node destroys its entries, whose slots release their own nodes in turn, so one
    // call may free a whole subtree.
    if (--u_.node->holders == 0) delete u_.node;
  } else if (kind_ == Kind::kString && !small_) {
    delete[] u_.heap;
  }
}

uint32_t Slot::holders() const noexcept { return is_node() ? u_.node->holders : 0; }

// A short string's view points into the slot itself, so moving the slot, as when its vector of
// entries grows, ends the view.
std::string_view Slot::text() const noexcept {
  if (kind_ != Kind::kString) return {};
  return {small_ ? u_.small : u_.heap, size_};
}

Value Slot::scalar() const {
  switch (kind_) {
    case Kind::kBool: return Value(u_.b);
    case Kind::kInt: return Value(u_.i);
    case Kind::kDouble: return Value(u_.d);
    case Kind::kString: return Value(std::string(text()));
    case Kind::kNone:
    case Kind::kNode: break;
  }
  return Value();
}

bool Slot::ScalarEquals(const Value& v) const {
  switch (kind_) {
    case Kind::kBool: return v.is_bool() && v.as_bool() == u_.b;
    case Kind::kInt: return v.is_int() && v.as_int() == u_.i;
    case Kind::kDouble: return v.is_double() && v.as_double() == u_.d;
    case Kind::kString: return v.is_string() && v.as_string() == text();
    case Kind::kNone: return v.is_null();
    case Kind::kNode: break;
  }
  return false;
}

// Kinds are not converted: integer 1 and double 1.0 differ. By the rule of ==, a NaN differs even
// from itself.
bool Slot::SameScalar(const Slot& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kBool: return u_.b == o.u_.b;
    case Kind::kInt: return u_.i == o.u_.i;
    case Kind::kDouble: return u_.d == o.u_.d;
    case Kind::kString: return text() == o.text();
    case Kind::kNone: return true;
    case Kind::kNode: break;
  }
  return false;
}

// ---- TreeNode and the walks over it --------------------------------------------

namespace {
// A type of its own (not a function pointer), so the search inlines it.
constexpr auto KeyOf = [](const Entry& e) { return e.key.view(); };
}  // namespace

TreeNode::iterator TreeNode::LowerBound(std::string_view key) {
  return LowerBoundByKey(children.begin(), children.end(), key, KeyOf);
}

TreeNode::const_iterator TreeNode::LowerBound(std::string_view key) const {
  return LowerBoundByKey(children.begin(), children.end(), key, KeyOf);
}

const Slot* TreeNode::Find(std::string_view key) const {
  auto it = LowerBound(key);
  // The lower bound may be another key: a search for "b" among "a" and "c" lands on "c".
  return it != children.end() && it->key.view() == key ? &it->slot : nullptr;
}

const Slot* ChildOf(const Slot* slot, std::string_view key) {
  const TreeNode* n = slot ? slot->node() : nullptr;
  return n ? n->Find(key) : nullptr;
}

// With `count` 0 the result is the root itself, or nullptr if that is empty. `count` must not
// exceed keys.size(), as the index is not checked.
const Slot* Descend(const Slot& root, const std::vector<std::string>& keys, std::size_t count) {
  const Slot* at = root.empty() ? nullptr : &root;
  for (std::size_t i = 0; i < count && at; ++i) at = ChildOf(at, keys[i]);
  return at;
}

Slot FromValue(const Value& v) {
  if (v.is_null()) return Slot();
  if (!v.is_map()) return Slot(v);
  auto* n = new TreeNode;
  // `out` owns the node from here on, so the early return below frees it.
  Slot out = Slot::Adopt(n);
  n->children.reserve(v.as_map().size());
  for (const auto& [k, child] : v.as_map()) {
    Slot c = FromValue(child);
    // Dropping works upwards: in {"a": {"b": null}} b goes, the inner map ends up without children
    // and comes back empty, so a goes too.
    if (!c.empty()) n->children.push_back({PackedKey(k), std::move(c)});
  }
  if (n->children.empty()) return Slot();
  n->children.shrink_to_fit();
  return out;
}

Value ToValue(const Slot& slot) {
  const TreeNode* n = slot.node();
  if (!n) return slot.scalar();
  Value::Map m;
  // Entries come in key order, so each belongs at the end of the map and the hint spares a search.
  for (const Entry& e : n->children) m.emplace_hint(m.end(), std::string(e.key.view()), ToValue(e.slot));
  return Value(std::move(m));
}

bool Equal(const Slot* a, const Slot* b) {
  if (!a || a->empty()) return !b || b->empty();
  if (!b || b->empty()) return false;
  if (a->is_node() != b->is_node()) return false;
  if (!a->is_node()) return a->SameScalar(*b);
  const TreeNode* na = a->node();
  const TreeNode* nb = b->node();
  // Skips the whole subtree, so comparing two versions of a tree descends only where their nodes
  // differ.
  if (na == nb) return true;
  if (na->children.size() != nb->children.size()) return false;
  for (std::size_t i = 0; i < na->children.size(); ++i) {
    const Entry& ea = na->children[i];
    const Entry& eb = nb->children[i];
    if (ea.key.view() != eb.key.view() || !Equal(&ea.slot, &eb.slot)) return false;
  }
  return true;
}

bool SameValue(const Slot* slot, const Value& v) {
  if (!slot || slot->empty()) return v.is_null();
  const TreeNode* n = slot->node();
  if (!n) return slot->ScalarEquals(v);
  // `v` is taken as given: a null inside its map counts towards the size, so {"x": null, "y": 1}
  // does not match a node holding y alone. Equal sizes also keep `iv` from running past the end.
  if (!v.is_map() || v.as_map().size() != n->children.size()) return false;
  auto iv = v.as_map().begin();
  for (const Entry& e : n->children) {
    if (iv->first != e.key.view() || !SameValue(&e.slot, iv->second)) return false;
    ++iv;
  }
  return true;
}

}  // namespace salvo::tree
