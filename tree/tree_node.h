// The stored tree's compact form, as TreeStore keeps it.
//
// An inner node is a sorted vector of 32-byte entries, one per child: the
// child's key and what the key holds (a Slot). A leaf is no node of its own:
// its scalar sits in its parent's entry (a string of up to 8 bytes too; a
// longer one in a block of exactly its bytes), and a key of up to 15 bytes
// sits in the entry as well. A typical record of a few dozen small leaves is
// then one node and one block of entries.
//
// Inner nodes are shared between versions of the tree (TreeStore keeps an
// old version to compare against while it reports a change): a node held by
// two slots never changes, so "the same node" means "the same value", and a
// change copies only the nodes on its path that someone else still holds.
// Their count is not atomic: a node belongs to one store and is touched only
// where that store is (values handed out are built from the nodes, never
// the nodes themselves).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/database.h"

namespace salvo::tree {

// A key: up to 15 bytes inline, a longer one in a heap block of its own.
class PackedKey {
 public:
  PackedKey() noexcept { std::memset(bytes_, 0, sizeof bytes_); }
  explicit PackedKey(std::string_view s);
  PackedKey(const PackedKey& o) : PackedKey(o.view()) {}
  PackedKey(PackedKey&& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    std::memset(o.bytes_, 0, sizeof o.bytes_);
  }
  PackedKey& operator=(const PackedKey& o) {
    if (this != &o) *this = PackedKey(o);
    return *this;
  }
  PackedKey& operator=(PackedKey&& o) noexcept {
    if (this != &o) {
      Free();
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
      std::memset(o.bytes_, 0, sizeof o.bytes_);
    }
    return *this;
  }
  ~PackedKey() { Free(); }

  // Inline: every probe of a node's binary search reads one.
  std::string_view view() const noexcept {
    if (!on_heap()) return {reinterpret_cast<const char*>(bytes_), bytes_[kTag]};
    const char* block;
    uint32_t size;
    std::memcpy(&block, bytes_, sizeof block);
    std::memcpy(&size, bytes_ + 8, sizeof size);
    return {block, size};
  }
  bool on_heap() const noexcept { return bytes_[kTag] == kHeap; }

 private:
  static constexpr std::size_t kInline = 15;
  static constexpr std::size_t kTag = 15;  // the inline size, or kHeap
  static constexpr unsigned char kHeap = 0xff;
  void Free() noexcept;
  // Inline: the bytes, then their count in bytes_[15]. On the heap: the
  // block's pointer in bytes_[0..7], its size in bytes_[8..11], kHeap in [15].
  alignas(8) unsigned char bytes_[16];
};

// The first of the sorted range [first, last) whose key (`key_of(element)`,
// a string_view) is not before `key`, compared byte by byte as unsigned
// chars (std::string_view's order). The keys of a large node mostly share a
// prefix (push keys made in one period, ids one program made): it is
// compared once, from the range's first and last keys (every key between
// them shares what they share), and each probe compares only what follows it.
// How many of the first `n` bytes of `a` and `b` are the same, read eight at a time.
inline std::size_t SamePrefix(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8);  // little-endian
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

template <class It, class KeyOf>
It LowerBoundByKey(It first, It last, std::string_view key, KeyOf key_of) {
  static_assert(std::endian::native == std::endian::little);
  if (last - first < 8) {
    return std::lower_bound(first, last, key, [&](const auto& e, std::string_view k) { return key_of(e) < k; });
  }
  const std::string_view low = key_of(*first), high = key_of(*(last - 1));
  const std::size_t shared = SamePrefix(low.data(), high.data(), std::min(low.size(), high.size()));
  // The key against the shared prefix: before it (or a prefix of it), after
  // it, or within it.
  const std::size_t n = std::min(shared, key.size());
  if (const std::size_t same = SamePrefix(key.data(), low.data(), n); same < n)
    return static_cast<unsigned char>(key[same]) < static_cast<unsigned char>(low[same]) ? first : last;
  if (key.size() < shared) return first;
  auto before = [&](const auto& e) {
    const std::string_view k = key_of(e);
    const std::size_t end = std::min(k.size(), key.size());
    for (std::size_t i = shared; i < end; ++i) {
      if (k[i] != key[i]) return static_cast<unsigned char>(k[i]) < static_cast<unsigned char>(key[i]);
    }
    return k.size() < key.size();
  };
  auto count = last - first;
  while (count > 0) {
    const auto half = count / 2;
    It mid = first + half;
    if (before(*mid)) {
      first = mid + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

struct TreeNode;

// What a key holds: nothing, a scalar, or an inner node (shared, counted).
class Slot {
 public:
  enum class Kind : uint8_t { kNone, kBool, kInt, kDouble, kString, kNode };

  Slot() noexcept : kind_(Kind::kNone) { u_.i = 0; }
  // A scalar (never null, never a map).
  explicit Slot(const Value& scalar);
  // Takes over a fresh node (its count is 1).
  static Slot Adopt(TreeNode* node) noexcept;
  Slot(const Slot& o);
  Slot(Slot&& o) noexcept : u_(o.u_), size_(o.size_), kind_(o.kind_), small_(o.small_) { o.kind_ = Kind::kNone; }
  Slot& operator=(const Slot& o) {
    if (this != &o) *this = Slot(o);
    return *this;
  }
  Slot& operator=(Slot&& o) noexcept;
  ~Slot() { Release(); }

  Kind kind() const noexcept { return kind_; }
  bool empty() const noexcept { return kind_ == Kind::kNone; }
  bool is_node() const noexcept { return kind_ == Kind::kNode; }
  bool is_scalar() const noexcept { return kind_ != Kind::kNone && kind_ != Kind::kNode; }
  const TreeNode* node() const noexcept { return is_node() ? u_.node : nullptr; }
  TreeNode* node() noexcept { return is_node() ? u_.node : nullptr; }
  // How many slots hold this slot's node (0 when it holds none).
  uint32_t holders() const noexcept;
  void reset() noexcept {
    Release();
    kind_ = Kind::kNone;
  }

  // A scalar's value (null for an empty slot; a node's is ToValue's).
  Value scalar() const;
  bool ScalarEquals(const Value& v) const;
  bool SameScalar(const Slot& o) const;
  // A string's bytes ("" for other kinds).
  std::string_view text() const noexcept;

 private:
  static constexpr std::size_t kSmall = 8;
  void Release() noexcept;
  union {
    bool b;
    int64_t i;
    double d;
    char* heap;         // a string longer than kSmall
    char small[kSmall];  // a string of up to kSmall bytes
    TreeNode* node;
  } u_;
  uint32_t size_ = 0;  // a string's bytes
  Kind kind_;
  bool small_ = false;
};

struct Entry {
  PackedKey key;
  Slot slot;
};

struct TreeNode {
  uint32_t holders = 1;
  std::vector<Entry> children;  // in key order, never empty once built

  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;
  // The first child not before `key`.
  iterator LowerBound(std::string_view key);
  const_iterator LowerBound(std::string_view key) const;
  // The child's slot; nullptr when there is none.
  const Slot* Find(std::string_view key) const;
};

// The slot of the child `key` of `slot`; nullptr when there is none (also
// under a scalar).
const Slot* ChildOf(const Slot* slot, std::string_view key);
// The node at `keys` (its first `count`) under `root`; nullptr when absent.
const Slot* Descend(const Slot& root, const std::vector<std::string>& keys, std::size_t count);

// A plain value as the store keeps it (nulls inside maps dropped, maps with
// no keys gone: an empty slot) and back.
Slot FromValue(const Value& v);
Value ToValue(const Slot& slot);
// Whether two slots hold the same value (absent counts as null).
bool Equal(const Slot* a, const Slot* b);
// Whether `slot` holds `v` (null: absent), compared in place.
bool SameValue(const Slot* slot, const Value& v);

}  // namespace salvo::tree
