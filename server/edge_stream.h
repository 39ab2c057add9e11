// The byte stream of one client connection: plain TCP, or TLS over it once
// the connection has sent a TLS ClientHello. HTTP and WebSocket sessions
// read and write through it without knowing which; it also carries the
// connection's place under the connection limits (an AddressSlots::Slot),
// so the place is given back whenever the connection goes, whichever session
// holds it last. A WebSocket session over plain TCP has it follow the frames
// it reads (FrameBoundaries), to know when nothing of the next message has
// been read yet.
//
// Threads: as the socket it wraps (the connection's strand).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <memory>
#include <optional>
#include <string>

#include "server/address_slots.h"
#include "server/frame_boundaries.h"

namespace salvo::server {

class EdgeStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  explicit EdgeStream(boost::asio::ip::tcp::socket&& socket) : tcp_(std::move(socket)) {}
  EdgeStream(EdgeStream&&) = default;
  EdgeStream& operator=(EdgeStream&&) = default;

  executor_type get_executor() { return tcp_ ? tcp_->get_executor() : tls_->get_executor(); }

  // The TCP layer, for deadlines and the peer's address.
  boost::beast::tcp_stream& tcp() { return tcp_ ? *tcp_ : tls_->next_layer(); }
  bool is_tls() const { return tls_ != nullptr; }
  TlsStream& tls() { return *tls_; }
  // From here on the stream speaks TLS with `context` (the handshake is the
  // caller's). The context is kept alive as long as the stream.
  void StartTls(std::shared_ptr<boost::asio::ssl::context> context) {
    context_ = std::move(context);
    tls_ = std::make_unique<TlsStream>(std::move(*tcp_), *context_);
    tcp_.reset();
  }

  // The connection's place under the limits; a new one gives the old one back.
  void SetSlot(AddressSlots::Slot slot) { slot_ = std::move(slot); }

  // From here on every read is followed as WebSocket frames from a client;
  // false (and nothing followed) over TLS, whose own layer may hold bytes
  // already read from the socket. Call it once the stream has reached its
  // last owner: a read in flight refers to the stream's follower.
  bool FollowFrames() {
    if (tls_) return false;
    frames_ = std::make_unique<FrameBoundaries>();
    return true;
  }
  // The WebSocket layer has handed out its next message: whether bytes after
  // it have been read already (always, when frames are not followed).
  bool MessageTaken() { return frames_ ? frames_->MessageTaken() : true; }
  // Calls `handler(error_code, std::size_t)` once the socket has bytes to
  // read, leaving them there. A peek at one byte rather than a wait for
  // readiness: Asio tries it at once and then waits for the next edge, where
  // a wait re-arms the socket's events (a system call, and a wake-up for the
  // socket being writable) every time.
  template <class Handler>
  void AsyncWaitReadable(Handler&& handler) {
    tcp().socket().async_receive(boost::asio::buffer(&peeked_, 1), boost::asio::socket_base::message_peek,
                                 std::forward<Handler>(handler));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else if (frames_) {
            tcp_->async_read_some(b, [frames = frames_.get(), b, h = std::move(handler)](boost::beast::error_code ec,
                                                                                    std::size_t n) mutable {
              frames->Feed(b, n);
              std::move(h)(ec, n);
            });
          } else {
            tcp_->async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_)
            tls_->async_write_some(b, std::move(handler));
          else
            tcp_->async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  // Declared first, destroyed last: the TLS stream refers to the context.
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::optional<boost::beast::tcp_stream> tcp_;
  std::unique_ptr<TlsStream> tls_;
  AddressSlots::Slot slot_;
  // Apart from the stream, which sits inside the WebSocket layer's state.
  std::unique_ptr<FrameBoundaries> frames_;
  unsigned char peeked_ = 0;  // AsyncWaitReadable's byte, never used
};

// How a WebSocket close ends the stream underneath: a TLS close_notify
// first when it speaks TLS.
template <class Handler>
void async_teardown(boost::beast::role_type role, EdgeStream& stream, Handler&& handler) {
  if (stream.is_tls()) {
    using boost::beast::async_teardown;
    async_teardown(role, stream.tls(), std::forward<Handler>(handler));
  } else {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.tcp(), std::forward<Handler>(handler));
  }
}

// How Beast closes the stream at once (a timeout, a failed close).
inline void beast_close_socket(EdgeStream& stream) {
  boost::beast::error_code ec;
  stream.tcp().socket().close(ec);
}

inline void teardown(boost::beast::role_type role, EdgeStream& stream, boost::beast::error_code& ec) {
  if (stream.is_tls()) {
    using boost::beast::teardown;
    teardown(role, stream.tls(), ec);
  } else {
    using boost::beast::websocket::teardown;
    teardown(role, stream.tcp(), ec);
  }
}

}  // namespace salvo::server
