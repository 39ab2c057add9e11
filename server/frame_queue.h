// A connection's outgoing frames, first in first out. Most of the time it is
// empty or holds a frame or two, and it holds no memory while empty: the
// standard deque keeps a block of half a kilobyte from its construction on,
// on every connection. Storage is a vector read from `head_`: it is given
// back whenever the queue empties, and the frames already sent are dropped
// from its front once they are half of it, so a queue that never empties
// does not grow either.
//
// Threads: the connection's.
#pragma once

#include <cstddef>
#include <vector>

#include "server/connection.h"

namespace salvo::server {

class FrameQueue {
 public:
  bool empty() const { return head_ == frames_.size(); }
  std::size_t size() const { return frames_.size() - head_; }
  OutFrame& front() { return frames_[head_]; }
  const OutFrame& at(std::size_t i) const { return frames_[head_ + i]; }
  OutFrame& back() { return frames_.back(); }
  void push_back(OutFrame frame) { frames_.push_back(std::move(frame)); }
  // Before the frame now at `at` (at most size()): the rest of a write cut
  // short goes ahead of frames queued meanwhile.
  void insert(std::size_t at, OutFrame frame) {
    frames_.insert(frames_.begin() + static_cast<std::ptrdiff_t>(head_ + at), std::move(frame));
  }
  void pop_front() {
    frames_[head_++] = OutFrame{};
    if (empty()) return Release();
    if (head_ >= kCompactFrom && 2 * head_ >= frames_.size()) {
      frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void pop_back() {
    frames_.pop_back();
    if (empty()) Release();
  }
  // The frames the storage has room for, sent ones included (tests).
  std::size_t capacity() const { return frames_.capacity(); }

 private:
  static constexpr std::size_t kCompactFrom = 16;
  void Release() {
    head_ = 0;
    std::vector<OutFrame>().swap(frames_);
  }
  std::vector<OutFrame> frames_;
  std::size_t head_ = 0;
};

}  // namespace salvo::server
