// Follows the frames of a client's WebSocket byte stream as the bytes are
// read, so that the reader can tell, when the WebSocket layer hands it a
// message, whether bytes past that message have been read already. Those
// wait in the layer's own buffer, not in the socket: only when there are
// none may the session wait for the socket to become readable before it
// starts the next read (and so hold neither a read buffer nor a pending
// read while the client is quiet).
//
// It reads the frame headers only (RFC 6455: FIN and opcode, the payload's
// length, the mask) and skips payloads. It checks nothing: the WebSocket
// layer does, and closes a connection that breaks the rules.
//
// Threads: the connection's.
#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>

namespace salvo::server {

class FrameBoundaries {
 public:
  // `n` more bytes of the stream, as read.
  void Feed(const unsigned char* bytes, std::size_t n);
  template <class Buffers>
  void Feed(const Buffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); n > 0 && it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b(*it);
      std::size_t take = b.size() < n ? b.size() : n;
      Feed(static_cast<const unsigned char*>(b.data()), take);
      n -= take;
    }
  }

  // The next message (in order) has been handed to the reader. Whether any
  // byte after its last frame has been read; also true when what was read
  // does not add up (the layer is about to fail the connection anyway), so
  // the caller never waits for bytes it already has.
  bool MessageTaken();

 private:
  uint64_t read_ = 0;              // bytes fed
  uint64_t messages_ = 0;          // final data frames read whole
  uint64_t taken_ = 0;             // messages handed out
  uint64_t last_message_end_ = 0;  // where the last of them ended
  // The frame being read: its header so far, then the payload left.
  unsigned char head_[14] = {};
  std::size_t head_len_ = 0;
  std::size_t head_need_ = 2;
  uint64_t payload_left_ = 0;
  bool in_payload_ = false;
  bool ends_message_ = false;
  void FrameDone();
};

}  // namespace salvo::server
