/*
 * Keeps the set of a node's children that hold a wanted value at one key, and answers filtered
 * reads from it. Applied and Replaced turn a store change into calls to Check, which asks the
 * store again and adds or drops the child. Because Check reads the store's current state, both
 * must be called after the change is made.
 */
#include "tree/child_index.h"

#include <algorithm>

#include "tree/path.h"

namespace salvo::tree {

ChildIndex::ChildIndex(std::vector<std::string> node, std::string key, Value equals)
    : node_(std::move(node)), key_(std::move(key)), equals_(std::move(equals)) {}

bool ChildIndex::Serves(const std::vector<std::string>& keys, const ChildFilter& filter) const {
  return keys == node_ && filter.key == key_ && filter.equals == equals_;
}

Value ChildIndex::Read(const TreeStore& store, const std::vector<std::string>& fields) const {
  Value::Map out;
  const std::string base = JoinPath(node_);
  for (const std::string& child : members_) {
    std::shared_ptr<const Value> v = store.Get(base.empty() ? child : base + "/" + child);
    if (!v || !v->is_map()) continue;  // cannot be: members are maps
    if (fields.empty()) {
      out.emplace_hint(out.end(), child, *v);
      continue;
    }
    Value::Map kept;
    for (const std::string& f : fields)
      if (auto it = v->as_map().find(f); it != v->as_map().end()) kept.emplace(f, it->second);
    // A child with none of the asked fields is left out, and an empty result becomes null, not an
    // empty map.
    if (!kept.empty()) out.emplace_hint(out.end(), child, Value(std::move(kept)));
  }
  if (out.empty()) return Value();
  return Value(std::move(out));
}

void ChildIndex::Check(const TreeStore& store, const std::string& child) {
  std::vector<std::string> at = node_;
  at.push_back(child);
  at.push_back(key_);
  if (store.Holds(at, equals_))
    members_.insert(child);
  else
    members_.erase(child);
}

void ChildIndex::Applied(const TreeStore& store, const std::vector<std::string>& keys,
                         const std::vector<std::string>* children) {
  const std::size_t common = std::min(keys.size(), node_.size());
  if (!std::equal(keys.begin(), keys.begin() + common, node_.begin())) return;  // elsewhere
  // With node Rooms, a change at Rooms/r1/PlayerBReady checks keys[1], r1, alone.
  if (keys.size() > node_.size()) return Check(store, keys[node_.size()]);      // under one child
  if (keys.size() == node_.size()) {
    if (!children) return members_.clear();  // the node removed
    for (const std::string& c : *children) Check(store, c);
    return;
  }
  // Above the node: only if the change reaches down to it.
  if (!children) return members_.clear();
  // For node Rooms, an update of the root that names only Users leaves the members as they are.
  if (std::find(children->begin(), children->end(), node_[keys.size()]) != children->end()) Replaced(store);
}

void ChildIndex::Replaced(const TreeStore& store) {
  members_.clear();
  for (const std::string& c : store.ChildKeys(node_)) Check(store, c);
}

}  // namespace salvo::tree
