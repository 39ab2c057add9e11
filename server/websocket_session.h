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
// Memory: a quiet connection holds no read buffer and no read in flight.
// Over plain TCP, once a message has been handed over and nothing after it
// has been read yet, the session waits for the socket to become readable and
// only then starts the WebSocket read; the buffer a message was read into is
// given back once it is handled (a large one, or any while the socket is
// waited on). The outgoing queue holds nothing while empty.
//
// Threads: all state lives on the session's strand (the socket's executor);
// Deliver and CloseWith post onto it.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/connection.h"
#include "server/edge_stream.h"
#include "server/frame_queue.h"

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
  // What all sessions' read buffers keep between messages.
  static std::size_t ReadBuffersTotal();
  void CloseWith(uint16_t code, std::string reason) override;

 private:
  void OnAccept(boost::beast::error_code ec);
  void DoRead();
  void OnReadable(boost::beast::error_code ec, std::size_t);
  void OnRead(boost::beast::error_code ec, std::size_t bytes);
  void Handle(std::string_view frame);
  void Misused();
  void OnSend(OutFrame frame, bool answer);
  void PopFront();
  void DoWrite();
  void OnWrite(boost::beast::error_code ec, std::size_t bytes);
  void MaybeResume();
  void CountReadBuffer();
  void StartClose(uint16_t code, std::string reason);
  void Finish();

  // Runs `f` on the session's thread.
  template <class F>
  void Post(F&& f);

  // Without permessage-deflate (never offered to clients), which also keeps
  // its state out of every stream.
  boost::beast::websocket::stream<EdgeStream, false> ws_;
  // The socket's own context's executor, when it is one: posting to it
  // skips the type-erased executor (every frame handed out is a post).
  std::optional<boost::asio::io_context::executor_type> io_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<SharedState> state_;
  boost::asio::steady_timer auth_timer_;

  FrameQueue queue_;
  std::size_t queued_bytes_ = 0;  // the frames' whole sizes
  std::size_t queued_cost_ = 0;   // their share of the server's memory
  std::size_t read_buffer_counted_ = 0;
  bool writing_ = false;
  bool reading_ = false;
  // Whether bytes of the next message may have been read already (they are
  // in the WebSocket layer's buffer, where no wait on the socket sees them).
  bool read_ahead_ = true;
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
