#include "server/websocket_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>

#include "server/accounts.h"
#include "server/fail.h"
#include "server/protocol.h"
#include "server/shared_state.h"
#include "server/tree_service.h"

namespace salvo::server {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace http = beast::http;

namespace {
std::atomic<std::size_t> g_queued_total{0};
std::atomic<std::size_t> g_read_buffers_total{0};
}  // namespace

std::size_t WebsocketSession::QueuedTotal() { return g_queued_total; }
std::size_t WebsocketSession::ReadBuffersTotal() { return g_read_buffers_total; }

void WebsocketSession::CountReadBuffer() {
  g_read_buffers_total += buffer_.capacity();
  g_read_buffers_total -= read_buffer_counted_;
  read_buffer_counted_ = buffer_.capacity();
}

WebsocketSession::WebsocketSession(EdgeStream&& stream, std::shared_ptr<SharedState> state)
    : ws_(std::move(stream)), state_(std::move(state)), auth_timer_(ws_.get_executor()) {
  auto ex = ws_.get_executor();
  if (auto* io = ex.target<net::io_context::executor_type>()) io_ = *io;
}

template <class F>
void WebsocketSession::Post(F&& f) {
  if (io_) return net::post(*io_, std::forward<F>(f));
  net::post(ws_.get_executor(), std::forward<F>(f));
}

// Every live path ends in Finish(); a session destroyed without it is one
// dropped while the server stops, when nobody needs telling.
WebsocketSession::~WebsocketSession() {
  g_queued_total -= queued_cost_;
  g_read_buffers_total -= read_buffer_counted_;
  state_->RemoveConnection();
}

void WebsocketSession::Run(http::request<http::string_body> req) {
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = state_->limits().ws_idle_timeout;
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "salvo-server"); }));
  ws_.read_message_max(state_->limits().max_frame_bytes);
  ws_.auto_fragment(false);
  read_ahead_ = !ws_.next_layer().FollowFrames();
  ws_.async_accept(req, beast::bind_front_handler(&WebsocketSession::OnAccept, shared_from_this()));
}

void WebsocketSession::OnAccept(beast::error_code ec) {
  if (ec) return fail(ec, "accept");
  accepted_ = true;
  state_->Join(this, weak_from_this());
  auth_timer_.expires_after(state_->limits().auth_timeout);
  auth_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && !self->uid_) self->StartClose(1008, "not authenticated in time");
  });
  DoRead();
}

// A message that grew the read buffer past this gives it back once handled.
constexpr std::size_t kReadBufferKept = 4096;

void WebsocketSession::DoRead() {
  if (closing_ || reading_) return;
  reading_ = true;
  if (!read_ahead_) {
    return ws_.next_layer().AsyncWaitReadable(
        beast::bind_front_handler(&WebsocketSession::OnReadable, shared_from_this()));
  }
  ws_.async_read(buffer_, beast::bind_front_handler(&WebsocketSession::OnRead, shared_from_this()));
}

// A failed peek is the connection's end (the peer closed or reset it, or
// the socket was closed under it), and ends the session as a failed read
// does: a read started now would wait for more than the socket will give.
void WebsocketSession::OnReadable(beast::error_code ec, std::size_t) {
  if (closing_) {
    reading_ = false;
    return;
  }
  if (ec) {
    reading_ = false;
    Finish();
    return fail(ec, "read");
  }
  ws_.async_read(buffer_, beast::bind_front_handler(&WebsocketSession::OnRead, shared_from_this()));
}

void WebsocketSession::OnRead(beast::error_code ec, std::size_t) {
  reading_ = false;
  if (ec) {
    // A frame over the limit: Beast has already sent close 1009.
    if (ec == websocket::error::message_too_big) spdlog::info("ws: closed a connection for an oversize frame");
    Finish();
    return fail(ec, "read");
  }
  read_ahead_ = ws_.next_layer().MessageTaken();
  if (closing_) return;
  if (!ws_.got_text()) {
    buffer_.consume(buffer_.size());
    return StartClose(websocket::close_code::unknown_data, "binary frames are not accepted");
  }
  // The request is decoded from the buffer in place; what it keeps is copied.
  auto data = buffer_.data();
  Handle(std::string_view(static_cast<const char*>(data.data()), data.size()));
  buffer_.consume(buffer_.size());
  if (!read_ahead_ || buffer_.capacity() > kReadBufferKept) buffer_.shrink_to_fit();
  CountReadBuffer();
  MaybeResume();
}

void WebsocketSession::Handle(std::string_view frame) {
  ++unanswered_;
  auto self = shared_from_this();
  Decoded d = DecodeRequest(frame, protocol_);
  if (!d.request) {
    state_->tree().Reply(self, EncodeError(d.id, d.error.code, d.error.message));
    if (IsMisuse(d.error.code)) Misused();
    return;
  }
  Request& r = *d.request;
  if (r.op == Op::Auth) {
    if (uid_) return state_->tree().Reply(self, EncodeError(r.id, code::kAlreadyAuthenticated, "already authenticated"));
    // A hash and one indexed lookup: quick enough to do here.
    std::optional<std::string> uid = state_->accounts().VerifyToken(r.token);
    if (!uid) return state_->tree().Reply(self, EncodeError(r.id, code::kInvalidToken, "the token is not valid"));
    if (!state_->SetAccount(this, *uid)) {
      close_when_answered_.emplace(websocket::close_code::policy_error, "too many connections for this account");
      return state_->tree().Reply(
          self, EncodeError(r.id, kTooManyAccountConnections, "this account has too many connections open"));
    }
    uid_ = *uid;
    protocol_ = r.protocol;
    auth_timer_.cancel();
    boost::json::object result{{"uid", *uid_}, {"protocol", protocol_}};
    return state_->tree().Authenticated(self, *uid_, EncodeOk(r.id, std::move(result)));
  }
  if (!uid_) {
    state_->tree().Reply(self, EncodeError(r.id, code::kUnauthenticated, "send \"auth\" first"));
    return Misused();
  }
  state_->tree().Submit(self, *uid_, std::move(r));
}

void WebsocketSession::Misused() {
  if (++misuse_ >= state_->limits().max_misuse && !close_when_answered_) {
    spdlog::info("ws: closing a connection after {} bad requests", misuse_);
    close_when_answered_.emplace(websocket::close_code::policy_error, "too many bad requests");
  }
}

void WebsocketSession::MaybeResume() {
  if (closing_ || close_when_answered_ || !accepted_) return;
  if (unanswered_ < state_->limits().max_unanswered_per_connection) DoRead();
}

void WebsocketSession::Deliver(OutFrame frame, bool answer) {
  Post([self = shared_from_this(), frame = std::move(frame), answer]() mutable {
    self->OnSend(std::move(frame), answer);
  });
}

void WebsocketSession::DeliverAll(std::vector<Delivery> frames) {
  Post([self = shared_from_this(), frames = std::move(frames)]() mutable {
    for (auto& d : frames) self->OnSend(std::move(d.frame), d.answer);
  });
}

void WebsocketSession::CloseWith(uint16_t code, std::string reason) {
  Post([self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    self->StartClose(code, std::move(reason));
  });
}

void WebsocketSession::OnSend(OutFrame frame, bool answer) {
  if (answer && unanswered_ > 0) --unanswered_;
  if (closing_) return;
  const Limits& limits = state_->limits();
  if (queued_bytes_ + frame.size() > limits.max_queued_bytes_per_connection) {
    spdlog::info("ws: closing a connection that does not read ({} bytes queued)", queued_bytes_ + frame.size());
    return StartClose(websocket::close_code::policy_error, "too much unread data");
  }
  if (queued_bytes_ >= limits.behind_bytes && g_queued_total + frame.cost() > limits.max_queued_bytes_total) {
    spdlog::info("ws: closing a connection that falls behind while the server's outgoing data is full ({} bytes queued)",
                 queued_bytes_);
    return StartClose(websocket::close_code::policy_error, "too much unread data: the server is full");
  }
  queued_bytes_ += frame.size();
  queued_cost_ += frame.cost();
  g_queued_total += frame.cost();
  queue_.push_back(std::move(frame));
  if (!writing_) DoWrite();
  MaybeResume();
}

void WebsocketSession::DoWrite() {
  writing_ = true;
  ws_.text(true);
  const OutFrame& f = queue_.front();
  std::array<net::const_buffer, 3> parts = {net::buffer(*f.head),
                                            f.body ? net::buffer(*f.body) : net::const_buffer(),
                                            net::buffer(f.tail.data(), f.tail.size())};
  ws_.async_write(parts, beast::bind_front_handler(&WebsocketSession::OnWrite, shared_from_this()));
}

void WebsocketSession::OnWrite(beast::error_code ec, std::size_t) {
  writing_ = false;
  if (ec) {
    Finish();
    return fail(ec, "write");
  }
  PopFront();
  if (closing_) return;
  if (!queue_.empty()) return DoWrite();
  if (close_when_answered_ && unanswered_ == 0) {
    auto [code, reason] = *close_when_answered_;
    StartClose(code, std::move(reason));
  }
}

void WebsocketSession::PopFront() {
  queued_bytes_ -= queue_.front().size();
  queued_cost_ -= queue_.front().cost();
  g_queued_total -= queue_.front().cost();
  queue_.pop_front();
}

void WebsocketSession::StartClose(uint16_t code, std::string reason) {
  if (closing_ || finished_) return;
  closing_ = true;
  auth_timer_.cancel();
  // The frame being written must outlive its write; the rest is dropped.
  while (queue_.size() > (writing_ ? 1u : 0u)) {
    queued_bytes_ -= queue_.back().size();
    queued_cost_ -= queue_.back().cost();
    g_queued_total -= queue_.back().cost();
    queue_.pop_back();
  }
  if (!accepted_) return Finish();
  // Reasons travel in a control frame: at most 123 bytes.
  if (reason.size() > 120) reason.resize(120);
  ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                  [self = shared_from_this()](beast::error_code ec) {
                    self->Finish();
                    if (ec) fail(ec, "close");
                  });
}

void WebsocketSession::Finish() {
  if (finished_) return;
  finished_ = true;
  closing_ = true;
  auth_timer_.cancel();
  state_->tree().Disconnect(this);
  state_->Leave(this);
}

}  // namespace salvo::server
