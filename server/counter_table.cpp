/*
 * Keeps a list of entries, newest count first, in step with a map from each key to its list node.
 * Finding drops an expired entry but leaves the order alone; only counting moves a key forward.
 */
#include "server/counter_table.h"

namespace salvo::server {

const CounterTable::Entry* CounterTable::Find(const std::string& key, Clock::time_point now) {
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  if (now - it->second->entry.first >= window_) {
    EraseAt(it);
    return nullptr;
  }
  return &it->second->entry;
}

const CounterTable::Entry& CounterTable::Count(const std::string& key, Clock::time_point now) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    // Make room first: expired keys at the cold end, then the coldest ones.
    while (!lru_.empty() && bytes_ + Cost(key) > max_bytes_) EraseAt(map_.find(lru_.back().key));
    lru_.push_front(Item{key, Entry{0, now, now}});
    it = map_.emplace(key, lru_.begin()).first;
    bytes_ += Cost(key);
  } else {
    // Splicing relinks the node without copying it, so the iterator in the map stays valid.
    lru_.splice(lru_.begin(), lru_, it->second);
  }
  Entry& e = it->second->entry;
  // The window runs from its first event: at 60 s long, events at 0 s and 50 s count 2, one at 60
  // s starts again at 1.
  if (e.count == 0 || now - e.first >= window_) e = Entry{0, now, now};
  ++e.count;
  e.last = now;
  return e;
}

void CounterTable::Erase(const std::string& key) {
  if (auto it = map_.find(key); it != map_.end()) EraseAt(it);
}

void CounterTable::EraseAt(std::unordered_map<std::string, List::iterator>::iterator it) {
  // The map node goes last, as `it` supplies the key and the list position.
  bytes_ -= Cost(it->first);
  lru_.erase(it->second);
  map_.erase(it);
}

}  // namespace salvo::server
