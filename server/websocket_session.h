// One WebSocket connection on /db: reads requests one frame at a time,
// answers `auth` itself and hands every other request to the tree service;
// writes the frames the tree service delivers, one write in flight, the rest
// queued as shared immutable buffers.
//
// Backpressure: after `max_unanswered_per_connection` requests without an
// answer the session stops reading until answers leave; a client that lets
// more than `max_queued_bytes_per_connection` pile up unread is closed (1008),
// and so is one that has fallen `behind_bytes` behind while all connections
// together hold more than `max_queued_bytes_total` (1008).
//
// Threads: all state lives on the session's strand (the socket's executor);
// Deliver and CloseWith post onto it.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "server/connection.h"
#include "server/edge_stream.h"

namespace salvo::server {

class SharedState;

class WebsocketSession : public Connection, public std::enable_shared_from_this<WebsocketSession> {
 public:
  // The caller has reserved a connection place (SharedState::TryAddConnection);
  // the session gives it back when it is destroyed.
  WebsocketSession(EdgeStream&& stream, std::shared_ptr<SharedState> state);
  ~WebsocketSession() override;

  void Run(boost::beast::http::request<boost::beast::http::string_body> req);

  void Deliver(OutFrame frame, bool answer) override;
  void DeliverAll(std::vector<Delivery> frames) override;
  // What all sessions have queued (shared values counted once).
  static std::size_t QueuedTotal();
  void CloseWith(uint16_t code, std::string reason) override;

 private:
  void OnAccept(boost::beast::error_code ec);
  void DoRead();
  void OnRead(boost::beast::error_code ec, std::size_t bytes);
  void Handle(const std::string& frame);
  void Misused();
  void OnSend(OutFrame frame, bool answer);
  void PopFront();
  void DoWrite();
  void OnWrite(boost::beast::error_code ec, std::size_t bytes);
  void MaybeResume();
  void StartClose(uint16_t code, std::string reason);
  void Finish();

  // Runs `f` on the session's thread.
  template <class F>
  void Post(F&& f);

  boost::beast::websocket::stream<EdgeStream> ws_;
  // The socket's own context's executor, when it is one: posting to it
  // skips the type-erased executor (every frame handed out is a post).
  std::optional<boost::asio::io_context::executor_type> io_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<SharedState> state_;
  boost::asio::steady_timer auth_timer_;

  std::deque<OutFrame> queue_;
  std::size_t queued_bytes_ = 0;  // the frames' whole sizes
  std::size_t queued_cost_ = 0;   // their share of the server's memory
  bool writing_ = false;
  bool reading_ = false;
  bool accepted_ = false;
  bool closing_ = false;
  bool finished_ = false;
  std::optional<std::string> uid_;
  int protocol_ = 1;  // the version the connection authenticated with
  int misuse_ = 0;
  std::size_t unanswered_ = 0;
  // Set when the session is to close once its last answer is written.
  std::optional<std::pair<uint16_t, std::string>> close_when_answered_;
};

}  // namespace salvo::server
