#include "server/websocket_session.h"

#include <openssl/evp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <spdlog/spdlog.h>

#include <atomic>

#include "server/accounts.h"
#include "server/fail.h"
#include "server/protocol.h"
#include "server/shared_state.h"
#include "server/tree_service.h"

namespace salvo::server {
namespace beast = boost::beast;
namespace net = boost::asio;
namespace http = beast::http;

namespace {
std::atomic<std::size_t> g_queued_total{0};
std::atomic<std::size_t> g_read_buffers_total{0};
std::atomic<std::size_t> g_writes_total{0};

constexpr uint16_t kPolicy = 1008, kBinary = 1003, kTooBig = 1009;
// To send the handshake's answer, and for a close handshake to finish.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// What a quiet plain connection's reads go into: one per thread, used
// within one handler at a time (the reads there are non-blocking).
constexpr std::size_t kScratchBytes = 64 * 1024;
// A TLS connection's own read buffer.
constexpr std::size_t kTlsReadBytes = 4096;

// Sec-WebSocket-Accept: base64(SHA-1(key + the protocol's GUID)).
std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(in.data(), in.size(), digest, &size, EVP_sha1(), nullptr);
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// The answer to an upgrade request, and whether it upgrades: the checks a
// WebSocket server makes (RFC 6455, 4.2.1), with the texts clients have
// always had from this server.
http::response<http::string_body> HandshakeAnswer(const http::request<http::string_body>& req, bool& upgraded) {
  namespace ws = beast::websocket;
  upgraded = false;
  http::response<http::string_body> res;
  res.version(req.version());
  res.set(http::field::server, "salvo-server");
  auto refuse = [&](ws::error e) {
    res.result(http::status::bad_request);
    res.body() = beast::error_code(e).message();
    res.prepare_payload();
    return res;
  };
  if (req.version() != 11) return refuse(ws::error::bad_http_version);
  if (req.method() != http::verb::get) return refuse(ws::error::bad_method);
  if (!req.count(http::field::host)) return refuse(ws::error::no_host);
  auto connection = req.find(http::field::connection);
  if (connection == req.end()) return refuse(ws::error::no_connection);
  if (!http::token_list{connection->value()}.exists("upgrade")) return refuse(ws::error::no_connection_upgrade);
  auto upgrade = req.find(http::field::upgrade);
  if (upgrade == req.end()) return refuse(ws::error::no_upgrade);
  if (!http::token_list{upgrade->value()}.exists("websocket")) return refuse(ws::error::no_upgrade_websocket);
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end()) return refuse(ws::error::no_sec_key);
  // A key is 16 bytes in base64: 24 characters.
  if (key->value().size() > 24) return refuse(ws::error::bad_sec_key);
  auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end()) return refuse(ws::error::no_sec_version);
  if (version->value() != "13") {
    res.result(http::status::upgrade_required);
    res.set(http::field::sec_websocket_version, "13");
    res.body() = beast::error_code(ws::error::bad_sec_version).message();
    res.prepare_payload();
    return res;
  }
  res.result(http::status::switching_protocols);
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "upgrade");
  res.set(http::field::sec_websocket_accept, AcceptKey(key->value()));
  upgraded = true;
  return res;
}

unsigned char* Scratch() {
  static thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kScratchBytes]);
  return buffer.get();
}
}  // namespace

struct WebsocketSession::Tls {
  explicit Tls(EdgeStream&& s) : stream(std::move(s)) {}
  EdgeStream stream;
  unsigned char in[kTlsReadBytes];
};

std::size_t WebsocketSession::QueuedTotal() { return g_queued_total; }
std::size_t WebsocketSession::ReadBuffersTotal() { return g_read_buffers_total; }
std::size_t WebsocketSession::WritesTotal() { return g_writes_total; }

void WebsocketSession::CountReadBuffer() {
  std::size_t now = FrameReader::HeapBytes(held_) + reader_.held();
  g_read_buffers_total += now;
  g_read_buffers_total -= read_buffer_counted_;
  read_buffer_counted_ = now;
}

WebsocketSession::WebsocketSession(EdgeStream&& stream, std::shared_ptr<SharedState> state)
    : socket_(stream.get_executor()),
      state_(std::move(state)),
      timer_(stream.get_executor()),
      reader_(state_->limits().max_frame_bytes) {
  auto ex = stream.get_executor();
  if (auto* io = ex.target<net::io_context::executor_type>()) home_ = &io->context();
  if (stream.is_tls()) {
    tls_ = std::make_unique<Tls>(std::move(stream));
  } else {
    socket_ = stream.ReleaseSocket();
    slot_ = stream.ReleaseSlot();
  }
}

template <class F>
void WebsocketSession::Post(F&& f) {
  if (home_) return net::post(*home_, std::forward<F>(f));
  net::post(socket_.get_executor(), std::forward<F>(f));
}

template <class Buffers, class Handler>
void WebsocketSession::AsyncWrite(const Buffers& buffers, Handler&& handler) {
  if (tls_) return net::async_write(tls_->stream.tls(), buffers, std::forward<Handler>(handler));
  net::async_write(socket_, buffers, std::forward<Handler>(handler));
}

net::ip::tcp::socket& WebsocketSession::socket() { return tls_ ? tls_->stream.tcp().socket() : socket_; }

// Every live path ends in Finish(); a session destroyed without it is one
// dropped while the server stops, when nobody needs telling.
WebsocketSession::~WebsocketSession() {
  g_queued_total -= queued_cost_;
  g_read_buffers_total -= read_buffer_counted_;
  state_->RemoveConnection();
}

void WebsocketSession::Run(http::request<http::string_body> req, std::string read_ahead) {
  close_deadline_ = Clock::now() + kHandshakeTimeout;
  ArmTimer();
  held_ = std::move(read_ahead);
  CountReadBuffer();
  bool upgraded = false;
  auto res = std::make_unique<http::response<http::string_body>>(HandshakeAnswer(req, upgraded));
  auto& msg = *res;
  auto done = [self = shared_from_this(), res = std::move(res), upgraded](beast::error_code ec, std::size_t) {
    self->OnAccepted(upgraded, ec);
  };
  if (tls_) return http::async_write(tls_->stream.tls(), msg, std::move(done));
  http::async_write(socket_, msg, std::move(done));
}

void WebsocketSession::OnAccepted(bool upgraded, beast::error_code ec) {
  if (ec || !upgraded) {
    if (ec) fail(ec, "accept");
    return CloseSocket();
  }
  accepted_ = true;
  state_->Join(this, weak_from_this());
  const Clock::time_point now = Clock::now();
  auth_deadline_ = now + state_->limits().auth_timeout;
  next_ping_ = now + Clock::duration(state_->limits().ws_idle_timeout) / 2;
  heard_ = true;
  ArmTimer();
  if (!tls_) {
    // Reads are tried at once once the socket is readable (ReadSocket).
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  if (!held_.empty()) return ResumeHeld();
  StartRead();
}

// ---- reading ---------------------------------------------------------------------

void WebsocketSession::StartRead() {
  if (reading_ || finished_) return;
  reading_ = true;
  if (tls_) {
    tls_->stream.tls().async_read_some(net::buffer(tls_->in, kTlsReadBytes),
                                       beast::bind_front_handler(&WebsocketSession::OnTlsRead, shared_from_this()));
    return;
  }
  // A wait for readiness, not a read: Asio tries every read (a peek too)
  // at once before it waits, and here that try finds nothing, as the read
  // before it took what there was. A wait asks the kernel once whether the
  // socket has bytes (re-arming its events) and then waits for them.
  socket_.async_wait(net::socket_base::wait_read,
                     [self = shared_from_this()](beast::error_code ec) { self->OnReadable(ec); });
}

void WebsocketSession::OnReadable(beast::error_code ec) {
  reading_ = false;
  if (finished_) return;
  // A failed wait is the connection's end (the socket is closed).
  if (ec) return OnReadFailed(ec);
  ReadSocket();
}

void WebsocketSession::ReadSocket() {
  unsigned char* buffer = Scratch();
  for (;;) {
    beast::error_code ec;
    std::size_t n = socket_.read_some(net::buffer(buffer, kScratchBytes), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) break;
    if (ec) return OnReadFailed(ec);
    if (!Consume(buffer, n)) return;
    if (n < kScratchBytes) break;
  }
  StartRead();
}

void WebsocketSession::OnTlsRead(beast::error_code ec, std::size_t n) {
  reading_ = false;
  if (finished_) return;
  if (ec) return OnReadFailed(ec);
  if (Consume(tls_->in, n)) StartRead();
}

void WebsocketSession::ResumeHeld() {
  reading_ = false;
  if (finished_) return;
  std::string bytes = std::move(held_);
  held_.clear();
  bool go = Consume(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  bytes = {};
  CountReadBuffer();
  if (go) StartRead();
}

void WebsocketSession::OnReadFailed(beast::error_code ec) {
  // The end of a close handshake or of the draining after one is expected.
  if (!closing_) fail(ec, "read");
  CloseSocket();
}

bool WebsocketSession::Paused() const {
  return close_when_answered_.has_value() || unanswered_ >= state_->limits().max_unanswered_per_connection;
}

bool WebsocketSession::Consume(unsigned char* data, std::size_t n) {
  if (n > 0) heard_ = true;
  // After a refused frame the rest is read only to be dropped.
  if (failed_read_) return true;
  std::size_t at = 0;
  while (at < n) {
    if (!closing_ && Paused()) {
      held_.assign(reinterpret_cast<const char*>(data + at), n - at);
      CountReadBuffer();
      return false;
    }
    FrameReader::Result r = reader_.Read(data + at, n - at);
    at += r.used;
    switch (r.event) {
      case FrameReader::Event::kMore:
      case FrameReader::Event::kPong:
        break;
      case FrameReader::Event::kMessage:
        if (closing_) break;
        if (!reader_.text()) {
          StartClose(kBinary, "binary frames are not accepted");
          break;
        }
        // The request is decoded in place; what it keeps is copied.
        Handle(reader_.message());
        break;
      case FrameReader::Event::kPing:
        if (closing_) break;
        writer_.Pong(reader_.control());
        Flush();
        break;
      case FrameReader::Event::kClose:
        OnPeerClose(reader_.close_code());
        CountReadBuffer();
        return false;
      case FrameReader::Event::kError:
        FailWith(reader_.error_code());
        CountReadBuffer();
        return false;
    }
    if (finished_) return false;
  }
  reader_.Trim();
  CountReadBuffer();
  return true;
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
      close_when_answered_.emplace(kPolicy, "too many connections for this account");
      return state_->tree().Reply(
          self, EncodeError(r.id, kTooManyAccountConnections, "this account has too many connections open"));
    }
    uid_ = *uid;
    protocol_ = r.protocol;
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
    close_when_answered_.emplace(kPolicy, "too many bad requests");
  }
}

void WebsocketSession::MaybeResume() {
  if (closing_ || reading_ || !accepted_ || Paused()) return;
  if (held_.empty()) return StartRead();
  // Bytes held while paused are handled in a handler of their own, never
  // inside the one that resumed them.
  reading_ = true;
  Post([self = shared_from_this()] { self->ResumeHeld(); });
}

// ---- writing ---------------------------------------------------------------------

// Frames handed over from any thread: each hand-off is one post, so frames
// keep the order they were handed over in whichever threads posted them (the
// server's contexts run posts in the order made).
void WebsocketSession::Deliver(OutFrame frame, bool answer) {
  Post([self = shared_from_this(), frame = std::move(frame), answer]() mutable {
    self->Stage(std::move(frame), answer);
    self->Send();
  });
}

// One commit's frames for this connection: queued together, written together.
void WebsocketSession::DeliverAll(std::vector<Delivery> frames) {
  Post([self = shared_from_this(), frames = std::move(frames)]() mutable {
    for (auto& d : frames) self->Stage(std::move(d.frame), d.answer);
    self->Send();
  });
}

net::io_context* WebsocketSession::home() { return home_; }

void WebsocketSession::Stage(OutFrame frame, bool answer) { Admit(std::move(frame), answer); }

// Called once per frame staged: the first call starts the write, the others
// find it in flight (its end writes what came meanwhile).
void WebsocketSession::Send() {
  Flush();
  MaybeResume();
}

void WebsocketSession::CloseWith(uint16_t code, std::string reason) {
  Post([self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    self->StartClose(code, std::move(reason));
  });
}

bool WebsocketSession::Admit(OutFrame frame, bool answer) {
  if (answer && unanswered_ > 0) --unanswered_;
  if (closing_) return false;
  const Limits& limits = state_->limits();
  if (queued_bytes_ + frame.size() > limits.max_queued_bytes_per_connection) {
    spdlog::info("ws: closing a connection that does not read ({} bytes queued)", queued_bytes_ + frame.size());
    StartClose(kPolicy, "too much unread data");
    return false;
  }
  if (queued_bytes_ >= limits.behind_bytes && g_queued_total + frame.cost() > limits.max_queued_bytes_total) {
    spdlog::info("ws: closing a connection that falls behind while the server's outgoing data is full ({} bytes queued)",
                 queued_bytes_);
    StartClose(kPolicy, "too much unread data: the server is full");
    return false;
  }
  queued_bytes_ += frame.size();
  queued_cost_ += frame.cost();
  g_queued_total += frame.cost();
  queue_.push_back(std::move(frame));
  return true;
}

void WebsocketSession::Flush() {
  if (finished_ || !accepted_ || !writer_.HasWork(queue_)) return;
  auto buffers = writer_.Build(queue_);
  ++g_writes_total;
  AsyncWrite(buffers, beast::bind_front_handler(&WebsocketSession::OnWrite, shared_from_this()));
}

void WebsocketSession::OnWrite(beast::error_code ec, std::size_t) {
  for (std::size_t n = writer_.Done(); n > 0; --n) PopFront();
  if (ec) {
    if (!finished_) fail(ec, "write");
    return CloseSocket();
  }
  if (finished_) return;
  if (writer_.close_sent() && (peer_closed_ || failed_read_)) return Teardown();
  Flush();
  if (!closing_ && queue_.empty() && close_when_answered_ && unanswered_ == 0) {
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

// The frames in the write in flight must outlive it; the rest is dropped.
void WebsocketSession::DropQueued() {
  while (queue_.size() > writer_.in_write()) {
    queued_bytes_ -= queue_.back().size();
    queued_cost_ -= queue_.back().cost();
    g_queued_total -= queue_.back().cost();
    queue_.pop_back();
  }
}

// ---- closing ---------------------------------------------------------------------

void WebsocketSession::StartClose(uint16_t code, std::string reason) {
  if (closing_ || finished_) return;
  if (!accepted_) {
    closing_ = true;
    return CloseSocket();
  }
  // Reasons travel in a control frame: at most 123 bytes.
  if (reason.size() > 120) reason.resize(120);
  SendClose(code, reason);
  // The client's close is read, also when reading was paused.
  if (!reading_) {
    reading_ = true;
    Post([self = shared_from_this()] {
      if (self->held_.empty()) {
        self->reading_ = false;
        self->StartRead();
      } else {
        self->ResumeHeld();
      }
    });
  }
}

// From here on nothing more is handled or queued; the close goes out after
// the frames already in the write in flight, within the close deadline.
void WebsocketSession::SendClose(uint16_t code, std::string_view reason) {
  closing_ = true;
  DropQueued();
  writer_.Close(code, reason);
  close_deadline_ = Clock::now() + kHandshakeTimeout;
  ArmTimer();
  Flush();
}

// The client's close: answered with its code (or none), unless this side
// has begun the close; once both are sent the connection ends.
void WebsocketSession::OnPeerClose(uint16_t code) {
  peer_closed_ = true;
  if (!closing_) return SendClose(code, {});
  if (writer_.close_sent()) Teardown();
}

// The client broke the rules: the close says how, then the connection ends.
void WebsocketSession::FailWith(uint16_t code) {
  failed_read_ = true;
  if (code == kTooBig) spdlog::info("ws: closed a connection for an oversize frame");
  if (!closing_) return SendClose(code, {});
  if (writer_.close_sent()) Teardown();
}

// Both closes are sent (or the client broke the rules after ours): over TLS
// a close_notify, over TCP the sending side is shut; after a refused frame
// what the client still sends is read and dropped until it closes, so that
// the close is not lost to a reset. The close deadline bounds all of it.
void WebsocketSession::Teardown() {
  if (tore_down_) return;
  tore_down_ = true;
  if (tls_) {
    tls_->stream.tls().async_shutdown([self = shared_from_this()](beast::error_code) { self->CloseSocket(); });
    return;
  }
  beast::error_code ignored;
  socket_.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  if (failed_read_) return StartRead();
  CloseSocket();
}

void WebsocketSession::CloseSocket() {
  beast::error_code ignored;
  timer_.cancel();
  socket().close(ignored);
  Finish();
}

// ---- the timer -------------------------------------------------------------------

void WebsocketSession::ArmTimer() {
  Clock::time_point at = Clock::time_point::max();
  if (!accepted_ || closing_) {
    at = close_deadline_;
  } else {
    if (state_->limits().ws_idle_timeout.count() > 0) at = next_ping_;
    if (!uid_) at = std::min(at, auth_deadline_);
  }
  if (at == Clock::time_point::max()) return (void)timer_.cancel();
  timer_.expires_at(at);
  timer_.async_wait(beast::bind_front_handler(&WebsocketSession::OnTimer, shared_from_this()));
}

void WebsocketSession::OnTimer(beast::error_code ec) {
  if (ec || finished_) return;
  const Clock::time_point now = Clock::now();
  if (!accepted_ || closing_) {
    // The handshake's answer or a close handshake took too long.
    if (now >= close_deadline_) return CloseSocket();
    return ArmTimer();
  }
  if (!uid_ && now >= auth_deadline_) return StartClose(kPolicy, "not authenticated in time");
  if (state_->limits().ws_idle_timeout.count() > 0 && now >= next_ping_) {
    // Nothing read since the last ping: the connection is gone.
    if (!heard_) return CloseSocket();
    heard_ = false;
    writer_.Ping();
    Flush();
    next_ping_ = now + Clock::duration(state_->limits().ws_idle_timeout) / 2;
  }
  ArmTimer();
}

void WebsocketSession::Finish() {
  if (finished_) return;
  finished_ = true;
  closing_ = true;
  timer_.cancel();
  if (!accepted_) return;
  state_->tree().Disconnect(this);
  state_->Leave(this);
}

}  // namespace salvo::server
