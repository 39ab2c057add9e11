// Counts per key over a time window (failed sign-ins per address, sign-ups
// per address...), in a table bounded by memory: when a new key would go
// over the budget the least recently counted keys are forgotten first, so
// a flood of distinct keys costs a fixed amount of memory and pushes out
// only keys nobody has used for the longest time.
//
// Threads: none of its own; the owner holds a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace salvo::server {

class CounterTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int count = 0;
    Clock::time_point first, last;  // first and last counted event of this window
  };
  // About what one key costs besides its text (two copies): the map's and the
  // list's nodes.
  static constexpr std::size_t kEntryOverhead = 160;

  CounterTable(Clock::duration window, std::size_t max_bytes) : window_(window), max_bytes_(max_bytes) {}

  // The key's entry in its current window; nullptr when it has none.
  const Entry* Find(const std::string& key, Clock::time_point now);
  // Counts one event for `key` at `now` (a window past its end starts again)
  // and returns the entry.
  const Entry& Count(const std::string& key, Clock::time_point now);
  void Erase(const std::string& key);

  Clock::duration window() const { return window_; }
  std::size_t size() const { return map_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Item {
    std::string key;
    Entry entry;
  };
  using List = std::list<Item>;  // most recently counted first
  static std::size_t Cost(const std::string& key) { return 2 * key.size() + kEntryOverhead; }
  void EraseAt(std::unordered_map<std::string, List::iterator>::iterator it);

  const Clock::duration window_;
  const std::size_t max_bytes_;
  List lru_;
  std::unordered_map<std::string, List::iterator> map_;
  std::size_t bytes_ = 0;
};

}  // namespace salvo::server
