// The byte stream of one client connection: plain TCP, or TLS over it once
// the connection has sent a TLS ClientHello. HTTP and WebSocket sessions
// read and write through it without knowing which; it also carries the
// connection's place under the connection limits (an AddressSlots::Slot),
// so the place is given back whenever the connection goes, whichever session
// holds it last. A WebSocket session over plain TCP takes the bare socket
// and the place out of it.
//
// Threads: as the socket it wraps (the connection's strand).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <optional>
#include <string>

#include "server/address_slots.h"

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

  // For a session that speaks on the bare socket over plain TCP: the
  // socket without the stream's deadlines, and the connection's place.
  boost::asio::ip::tcp::socket ReleaseSocket() { return tcp_->release_socket(); }
  AddressSlots::Slot ReleaseSlot() { return std::move(slot_); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_)
            tls_->async_read_some(b, std::move(handler));
          else
            tcp_->async_read_some(b, std::move(handler));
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
};

}  // namespace salvo::server
