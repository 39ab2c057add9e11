// Writes a connection's WebSocket frames (RFC 6455, server side: unmasked)
// as gather writes: each write takes the control frames waiting (a pong, a
// keep-alive ping, the close) and then as many of the queued text frames as
// fit in one system call's buffers, every frame whole, so a control frame is
// never inside another frame. The one exception comes first of all: a raw
// frame at the queue's front, the rest of a frame another write began. The
// frame headers and the buffer list live in a block allocated for the write,
// of the size the queued frames need, and freed when it is done; between
// writes the writer holds nothing but the control frames still to send.
//
// Threads: the connection's.
#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/frame_queue.h"

namespace salvo::server {

class FrameWriter {
 public:
  // The most buffers one write hands the kernel (Asio's own bound for one
  // `sendmsg`); a text frame takes up to four.
  static constexpr std::size_t kMaxBuffers = 64;

  FrameWriter();
  ~FrameWriter();
  FrameWriter(FrameWriter&&) = delete;

  // Control frames for the next write. A pong answers the latest ping only
  // (an earlier one not yet sent is replaced); after a close nothing more
  // is taken.
  void Pong(std::string_view payload);
  void Ping();
  void Close(uint16_t code, std::string_view reason);
  bool close_queued() const { return close_state_ != CloseState::kNone; }
  bool close_sent() const { return close_state_ == CloseState::kSent; }

  // Whether a write has something to send: control frames, or `queue`'s
  // frames past those in the write in flight (none once a close is queued).
  bool HasWork(const FrameQueue& queue) const;
  // The next write's buffers, valid until Done(); the caller writes them
  // all. At most one write at a time.
  std::span<const boost::asio::const_buffer> Build(const FrameQueue& queue);
  bool writing() const { return batch_ != nullptr; }
  // The queue's frames the write in flight carries (from the front).
  std::size_t in_write() const;
  // The write has completed: how many of the queue's frames it carried
  // (the caller drops them from the front).
  std::size_t Done();

  // Encodes a server frame's header for `size` bytes of payload into `out`
  // (at most 10 bytes); returns its length.
  static std::size_t Header(unsigned char out[10], uint8_t opcode, uint64_t size);
  // The buffers of one text frame (`head` takes its header; a raw frame has
  // none) into `out`, up to kFrameBuffers of them; returns how many.
  static constexpr std::size_t kFrameBuffers = 4;
  static std::size_t Gather(const OutFrame& frame, unsigned char head[10], boost::asio::const_buffer* out);

 private:
  struct Batch;
  struct BatchDeleter {
    void operator()(Batch* b) const;
  };
  using BatchPtr = std::unique_ptr<Batch, BatchDeleter>;
  static BatchPtr NewBatch(std::size_t buffers, std::size_t heads);
  enum class CloseState : uint8_t { kNone, kQueued, kInWrite, kSent };
  // Encoded control frames waiting for a write: the pong (if `pong_`)
  // first, then the close.
  std::string control_;
  BatchPtr batch_;
  CloseState close_state_ = CloseState::kNone;
  bool pong_ = false, ping_ = false;
};

}  // namespace salvo::server
