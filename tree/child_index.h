// ChildIndex: which children of one node hold one value at one key, kept up
// to date as a TreeStore changes, so a filtered read of that node
// (platform/database.h, ChildFilter) costs what it returns, not the node's
// size. The lobby's listing is its use: the children of "Rooms" whose
// "PlayerBReady" is false, the open rooms among tens of thousands.
//
// Membership is exactly FilterChildren's rule: a child is in while it is a
// map whose `key` holds `equals` (a child lacking the key, or holding
// another value or kind there, is out). It follows every change the store
// applies (an update at the node, under a child, or above the node; a
// removal; a Reset, as at a server's start or a replica's reload): a change
// under one child looks at that child only, one at the node at the children
// it names; only a change above the node (rare: a write of the root) looks
// at every child again.
//
// Threads: none of its own; touched where the store is.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/database.h"
#include "tree/tree_store.h"

namespace salvo::tree {

class ChildIndex final : public ChangeWatcher {
 public:
  ChildIndex(std::vector<std::string> node, std::string key, Value equals);

  // Whether this index answers `filter` on the node at `keys`.
  bool Serves(const std::vector<std::string>& keys, const ChildFilter& filter) const;
  // The children in the index, in key order.
  const std::set<std::string>& members() const { return members_; }
  // The filtered read from the store: FilterChildren(node's value, filter)
  // for a filter this index Serves.
  Value Read(const TreeStore& store, const std::vector<std::string>& fields) const;

  void Applied(const TreeStore& store, const std::vector<std::string>& keys,
               const std::vector<std::string>* children) override;
  void Replaced(const TreeStore& store) override;

 private:
  void Check(const TreeStore& store, const std::string& child);

  const std::vector<std::string> node_;
  const std::string key_;
  const Value equals_;
  std::set<std::string> members_;
};

}  // namespace salvo::tree
