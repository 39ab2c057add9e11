#include "server/frame_handout.h"

#include <boost/asio/post.hpp>

#include <unordered_map>
#include <utility>

#include "server/stage_stamps.h"

namespace salvo::server {

void FrameHandout::Add(std::shared_ptr<Connection> to, OutFrame frame, bool answer) {
  boost::asio::io_context* home = to->home();
  if (last_ >= groups_.size() || groups_[last_].home != home) {
    last_ = 0;
    while (last_ < groups_.size() && groups_[last_].home != home) ++last_;
    if (last_ == groups_.size()) groups_.push_back({home, {}});
  }
  groups_[last_].entries.push_back({std::move(to), {std::move(frame), answer}});
}

void FrameHandout::Send() {
  for (Group& g : groups_) {
    if (!g.home) {
      DeliverEach(g.entries);
      continue;
    }
    boost::asio::post(*g.home, [entries = std::move(g.entries), stamps = StageStamps::Held()]() mutable { Run(entries); });
  }
  groups_.clear();
  last_ = 0;
}

void FrameHandout::Run(std::vector<Entry>& entries) {
  for (Entry& e : entries) e.to->Stage(std::move(e.delivery.frame), e.delivery.answer);
  // Each connection writes once, whatever number of frames it was given.
  for (Entry& e : entries) e.to->Send();
}

void FrameHandout::DeliverEach(std::vector<Entry>& entries) {
  // One hand-off per connection, with its frames in the order they came.
  std::vector<std::pair<Connection*, std::vector<Delivery>>> to;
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
