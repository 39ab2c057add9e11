/*
 * Collects frames into one group per context and empties them all in Send. The size of the whole
 * batch, not of a group, decides whether the sending thread first tries to write. Groups stay in
 * place afterwards, so Add can find them again and size their next block.
 */
#include "server/frame_handout.h"

#include <boost/asio/post.hpp>

#include <unordered_map>
#include <utility>

#include "server/stage_stamps.h"

namespace salvo::server {

void FrameHandout::Add(std::shared_ptr<Connection> to, OutFrame frame, bool answer) {
  boost::asio::io_context* home = to->home();
  // Tries the group used last before scanning; the bound check covers the very first Add, when
  // there are no groups.
  if (last_ >= groups_.size() || groups_[last_].home != home) {
    last_ = 0;
    while (last_ < groups_.size() && groups_[last_].home != home) ++last_;
    if (last_ == groups_.size()) groups_.push_back({home, {}, 0});
  }
  Group& g = groups_[last_];
  // Capacity is zero in a new group and after a post took the block. If the last batch had 12
  // frames, room for 12 is made in one step.
  if (g.entries.capacity() == 0) g.entries.reserve(g.last > 0 ? g.last : 1);
  g.entries.push_back({std::move(to), {std::move(frame), answer}});
  ++frames_;
}

void FrameHandout::Send() {
  const bool small = frames_ <= kWriteNowMax;
  for (Group& g : groups_) {
    // Taken before WriteNow can shrink the list, so it counts the full batch.
    g.last = g.entries.size();
    if (g.entries.empty()) continue;
    if (!g.home) {
      DeliverEach(g.entries);
      g.entries.clear();
      continue;
    }
    if (small) {
      // What is written here leaves the group's room with it.
      WriteNow(g.entries);
      if (g.entries.empty()) continue;
    } else {
      // One place per frame, taken before the post because the context may start staging at once.
      for (Entry& e : g.entries) e.to->Reserve(1);
    }
    boost::asio::post(*g.home, [entries = std::move(g.entries), stamps = StageStamps::Held()]() mutable { Run(entries); });
    g.entries = {};  // (moved from: empty, no room)
  }
  last_ = 0;
  frames_ = 0;
}

void FrameHandout::WriteNow(std::vector<Entry>& entries) {
  // A few frames: each connection's share gathered by a scan.
  const std::size_t n = entries.size();
  // Send calls this only for small batches, so n cannot exceed these arrays.
  bool seen[kWriteNowMax] = {}, written[kWriteNowMax] = {};
  Delivery* share[kWriteNowMax];
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    std::size_t count = 0;
    for (std::size_t j = i; j < n; ++j) {
      if (entries[j].to != entries[i].to) continue;
      seen[j] = true;
      share[count++] = &entries[j].delivery;
    }
    if (!entries[i].to->WriteNow({share, count})) continue;
    for (std::size_t j = i; j < n; ++j) written[j] = written[j] || entries[j].to == entries[i].to;
  }
  // Closes the gaps in order: for A, B, A where only A wrote, B moves to slot 0 and the size
  // becomes 1.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!written[i]) {
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
  entries.resize(kept);
}

void FrameHandout::Run(std::vector<Entry>& entries) {
  // Only the delivery is moved out; the second loop still needs the connection.
  for (Entry& e : entries) e.to->Stage(std::move(e.delivery.frame), e.delivery.answer);
  // Each connection writes once, whatever number of frames it was given.
  for (Entry& e : entries) e.to->Send();
}

void FrameHandout::DeliverEach(std::vector<Entry>& entries) {
  // One hand-off per connection, with its frames in the order they came.
  std::vector<std::pair<Connection*, std::vector<Delivery>>> to;
  // Maps each connection to its slot in the list; the raw pointers hold because the entries still
  // own the connections.
  std::unordered_map<const Connection*, std::size_t> index;
  for (Entry& e : entries) {
    auto [it, fresh] = index.try_emplace(e.to.get(), to.size());
    if (fresh) to.emplace_back(e.to.get(), std::vector<Delivery>{});
    to[it->second].second.push_back(std::move(e.delivery));
  }
  for (auto& [c, frames] : to) {
    if (frames.size() == 1) {
      c->Deliver(std::move(frames[0].frame), frames[0].answer);
    } else {
      c->DeliverAll(std::move(frames));
    }
  }
}

}  // namespace salvo::server
