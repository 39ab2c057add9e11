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

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <thread>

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
std::atomic<std::size_t> g_writes_at_once{0};
std::atomic<std::size_t> g_cut_writes{0};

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
std::size_t WebsocketSession::WritesAtOnceTotal() { return g_writes_at_once; }
std::size_t WebsocketSession::CutWritesTotal() { return g_cut_writes; }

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
    // From here on a small batch may be written by the thread handing it out.
    write_state_.fetch_and(~kOff, std::memory_order_release);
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

bool WebsocketSession::Paused() {
  return verifying_ || close_when_answered_.has_value() ||
         Unanswered() >= state_->limits().max_unanswered_per_connection;
}

std::size_t WebsocketSession::Unanswered() {
  if (answered_elsewhere_.load(std::memory_order_relaxed) != 0) {
    std::size_t answered = answered_elsewhere_.exchange(0, std::memory_order_acquire);
    unanswered_ -= std::min(unanswered_, answered);
  }
  return unanswered_;
}

bool WebsocketSession::Consume(unsigned char* data, std::size_t n) {
  if (n > 0) heard_ = true;
  // After a refused frame the rest is read only to be dropped.
  if (failed_read_) return true;
  std::size_t at = 0;
  while (at < n) {
    if (!closing_ && Paused()) {
      // Seen by a thread that writes an answer at once from here on (it
      // posts a resume); one that wrote before is counted by the second look.
      write_state_.fetch_or(kPaused, std::memory_order_acq_rel);
      if (Paused()) {
        held_.assign(reinterpret_cast<const char*>(data + at), n - at);
        CountReadBuffer();
        return false;
      }
      write_state_.fetch_and(~kPaused, std::memory_order_relaxed);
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
    if (!uid_.empty())
      return state_->tree().Reply(self, EncodeError(r.id, code::kAlreadyAuthenticated, "already authenticated"));
    // The token is looked up without holding this thread (the accounts may
    // be in etcd, a round trip or two away). Reading waits meanwhile, so
    // what the client sent behind its auth is handled as the account's.
    verifying_ = true;
    state_->accounts().VerifyTokenAsync(
        r.token, [self = std::move(self), id = std::move(r.id), protocol = r.protocol](
                     std::optional<std::string> uid) mutable {
          WebsocketSession& session = *self;
          session.Post([self = std::move(self), id = std::move(id), protocol, uid = std::move(uid)]() mutable {
            self->Authenticate(std::move(id), protocol, std::move(uid));
          });
        });
    return;
  }
  if (uid_.empty()) {
    state_->tree().Reply(self, EncodeError(r.id, code::kUnauthenticated, "send \"auth\" first"));
    return Misused();
  }
  state_->tree().Submit(self, uid_, std::move(r));
}

void WebsocketSession::Authenticate(boost::json::value id, int protocol, std::optional<std::string> uid) {
  verifying_ = false;
  if (closing_ || finished_) {
    // Nothing more is answered; an auth that came too late signs nobody in
    // (and cancels none of the account's on-disconnect writes).
    if (unanswered_ > 0) --unanswered_;
    return;
  }
  auto self = shared_from_this();
  if (!uid) {
    state_->tree().Reply(self, EncodeError(id, code::kInvalidToken, "the token is not valid"));
  } else if (!state_->SetAccount(this, *uid)) {
    CloseWhenAnswered(kPolicy, "too many connections for this account");
    state_->tree().Reply(self,
                         EncodeError(id, kTooManyAccountConnections, "this account has too many connections open"));
  } else {
    uid_ = std::move(*uid);
    protocol_ = protocol;
    boost::json::object result{{"uid", uid_}, {"protocol", protocol_}};
    state_->tree().Authenticated(self, uid_, EncodeOk(id, std::move(result)));
  }
  MaybeResume();
}

void WebsocketSession::Misused() {
  if (++misuse_ >= state_->limits().max_misuse && !close_when_answered_) {
    spdlog::info("ws: closing a connection after {} bad requests", misuse_);
    CloseWhenAnswered(kPolicy, "too many bad requests");
  }
}

// Reading stops; once every request is answered and everything queued is
// written, the connection closes with `code`. From here on every answer goes
// through this thread, so the last one is seen; one written at once already
// is counted here.
void WebsocketSession::CloseWhenAnswered(uint16_t code, std::string reason) {
  close_when_answered_.emplace(code, std::move(reason));
  NoDirect();
  CloseIfAnswered();
}

void WebsocketSession::CloseIfAnswered() {
  if (closing_ || !close_when_answered_ || !queue_.empty() || writer_.writing() || Unanswered() > 0) return;
  auto [code, reason] = *close_when_answered_;
  StartClose(code, std::move(reason));
}

void WebsocketSession::MaybeResume() {
  if (closing_ || reading_ || !accepted_ || Paused()) return;
  if (write_state_.load(std::memory_order_relaxed) & kPaused)
    write_state_.fetch_and(~kPaused, std::memory_order_relaxed);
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
  Reserve(1);
  Post([self = shared_from_this(), frame = std::move(frame), answer]() mutable {
    self->Stage(std::move(frame), answer);
    self->Send();
  });
}

// One commit's frames for this connection: queued together, written together.
void WebsocketSession::DeliverAll(std::vector<Delivery> frames) {
  Reserve(frames.size());
  Post([self = shared_from_this(), frames = std::move(frames)]() mutable {
    for (auto& d : frames) self->Stage(std::move(d.frame), d.answer);
    self->Send();
  });
}

net::io_context* WebsocketSession::home() { return home_; }

void WebsocketSession::Stage(OutFrame frame, bool answer) {
  TakeUp();
  Admit(std::move(frame), answer);
}

// Called once per frame staged: the first call starts the write, the others
// find it in flight (its end writes what came meanwhile).
void WebsocketSession::Send() {
  Flush();
  MaybeResume();
}

// ---- writes at once -----------------------------------------------------------

void WebsocketSession::Reserve(std::size_t frames) {
  write_state_.fetch_add(static_cast<uint32_t>(frames) * kOnePosted, std::memory_order_acq_rel);
}

void WebsocketSession::TakeUp() {
  uint32_t w = write_state_.load(std::memory_order_relaxed);
  assert(w >= kOnePosted);
  while (!write_state_.compare_exchange_weak(w, (w - kOnePosted) | kOwned, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
  }
}

bool WebsocketSession::Own() {
  uint32_t w = write_state_.load(std::memory_order_acquire);
  for (;;) {
    if (w & kCut) return false;
    const bool direct = (w & kDirect) != 0;
    const uint32_t next = w | (direct ? kWanted : kOwned);
    if (next == w ||
        write_state_.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_acquire))
      return !direct;
  }
}

void WebsocketSession::Idle() {
  if (writer_.writing() || writer_.HasWork(queue_) || !queue_.empty()) return;
  if (write_state_.load(std::memory_order_relaxed) & kOwned)
    write_state_.fetch_and(~kOwned, std::memory_order_acq_rel);
}

void WebsocketSession::NoDirect() { write_state_.fetch_or(kOff, std::memory_order_acq_rel); }

uint32_t WebsocketSession::EndDirect(uint32_t set, uint32_t add) {
  uint32_t w = write_state_.load(std::memory_order_relaxed), next;
  do {
    // A write this thread wanted to make meanwhile is its own from here on.
    next = ((w & ~(kDirect | kWanted)) | ((w & kWanted) != 0 ? uint32_t{kOwned} : 0u) | set) + add;
  } while (!write_state_.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_relaxed));
  return w;
}

// On the thread handing out a small batch. Nothing of the session's state
// but the two atomic words is touched here, and the socket only through
// its descriptor (which CloseSocket keeps open until this is done).
bool WebsocketSession::WriteNow(std::span<Delivery* const> frames) {
  constexpr std::size_t kMaxFrames = FrameWriter::kMaxBuffers / FrameWriter::kFrameBuffers;
  const std::size_t n = frames.size();
  const auto posted = static_cast<uint32_t>(n) * kOnePosted;
  uint32_t w = write_state_.load(std::memory_order_relaxed), next;
  do {
    next = w == 0 && n <= kMaxFrames ? kDirect : w + posted;
  } while (!write_state_.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_relaxed));
  if (next != kDirect) return false;

  unsigned char heads[kMaxFrames][10];
  net::const_buffer buffers[FrameWriter::kMaxBuffers];
  std::size_t first[kMaxFrames + 1];  // each frame's first buffer
  std::size_t end[kMaxFrames];        // where each frame ends, in bytes
  std::size_t count = 0, total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    first[i] = count;
    count += FrameWriter::Gather(frames[i]->frame, heads[i], buffers + count);
    for (std::size_t b = first[i]; b < count; ++b) total += buffers[b].size();
    end[i] = total;
  }
  first[n] = count;
  iovec iov[FrameWriter::kMaxBuffers];
  for (std::size_t b = 0; b < count; ++b) iov[b] = {const_cast<void*>(buffers[b].data()), buffers[b].size()};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  g_writes_total.fetch_add(1, std::memory_order_relaxed);
  g_writes_at_once.fetch_add(1, std::memory_order_relaxed);
  ssize_t r;
  do {
    r = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  const std::size_t sent = r > 0 ? static_cast<std::size_t>(r) : 0;
  if (sent == 0) {
    // The socket's buffer is full, or the connection failed: the frames
    // go the usual way, and the session's own write meets the error.
    EndDirect(0, posted);
    return false;
  }
  std::size_t whole = 0, answered = 0;
  for (; whole < n && end[whole] <= sent; ++whole) answered += frames[whole]->answer ? 1 : 0;
  if (whole == n) {
    // Counted before the socket is given back, so the session's thread sees
    // them whenever it sees the socket free.
    if (answered) answered_elsewhere_.fetch_add(static_cast<uint32_t>(answered), std::memory_order_release);
    uint32_t was = EndDirect(0, 0);
    // The session's thread waits for the socket, for an answer (reading is
    // paused), or to close once answered.
    if (was & (kWanted | kPaused | kOff))
      Post([self = shared_from_this()] {
        self->Flush();
        self->CloseIfAnswered();
        self->MaybeResume();
      });
    return true;
  }
  // Cut short: the rest of the frame the peer is inside, then the frames
  // after it, go to the session's thread, ahead of all it has queued.
  g_cut_writes.fetch_add(1, std::memory_order_relaxed);
  std::vector<Delivery> rest;
  rest.reserve(n - whole);
  std::string bytes;
  std::size_t skip = sent - (whole > 0 ? end[whole - 1] : 0);
  for (std::size_t b = first[whole]; b < first[whole + 1]; ++b) {
    const std::size_t size = buffers[b].size();
    if (skip >= size) {
      skip -= size;
      continue;
    }
    bytes.append(static_cast<const char*>(buffers[b].data()) + skip, size - skip);
    skip = 0;
  }
  OutFrame tail = OutFrame::Whole(std::move(bytes));
  tail.raw = true;
  rest.push_back({std::move(tail), frames[whole]->answer});
  for (std::size_t i = whole + 1; i < n; ++i) rest.push_back(std::move(*frames[i]));
  EndDirect(kCut, 0);
  Post([self = shared_from_this(), rest = std::move(rest), answered]() mutable {
    self->TakeRest(std::move(rest), answered);
  });
  return true;
}

void WebsocketSession::TakeRest(std::vector<Delivery> rest, std::size_t answered) {
  unanswered_ -= std::min(unanswered_, answered);
  uint32_t w = write_state_.load(std::memory_order_relaxed);
  while (!write_state_.compare_exchange_weak(w, (w & ~kCut) | kOwned, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
  }
  // Nothing of this thread's was written since the cut (it waited for this).
  assert(!writer_.writing());
  std::size_t at = 0;
  for (Delivery& d : rest)
    if (Admit(std::move(d.frame), d.answer, at)) ++at;
  Send();
}

void WebsocketSession::CloseWith(uint16_t code, std::string reason) {
  Post([self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    self->StartClose(code, std::move(reason));
  });
}

bool WebsocketSession::Admit(OutFrame frame, bool answer, std::size_t at) {
  if (answer && unanswered_ > 0) --unanswered_;
  const Limits& limits = state_->limits();
  if (frame.raw) {
    // The peer has the frame's first part: the rest goes, whatever follows.
    if (finished_) return false;
  } else if (closing_) {
    return false;
  } else if (queued_bytes_ + frame.size() > limits.max_queued_bytes_per_connection) {
    spdlog::info("ws: closing a connection that does not read ({} bytes queued)", queued_bytes_ + frame.size());
    StartClose(kPolicy, "too much unread data");
    return false;
  } else if (queued_bytes_ >= limits.behind_bytes && g_queued_total + frame.cost() > limits.max_queued_bytes_total) {
    spdlog::info("ws: closing a connection that falls behind while the server's outgoing data is full ({} bytes queued)",
                 queued_bytes_);
    StartClose(kPolicy, "too much unread data: the server is full");
    return false;
  }
  queued_bytes_ += frame.size();
  queued_cost_ += frame.cost();
  g_queued_total += frame.cost();
  if (at >= queue_.size()) {
    queue_.push_back(std::move(frame));
  } else {
    queue_.insert(at, std::move(frame));
  }
  return true;
}

void WebsocketSession::Flush() {
  if (finished_ || !accepted_) return;
  if (!writer_.HasWork(queue_)) return Idle();
  if (!Own()) return;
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
  CloseIfAnswered();
}

void WebsocketSession::PopFront() {
  queued_bytes_ -= queue_.front().size();
  queued_cost_ -= queue_.front().cost();
  g_queued_total -= queue_.front().cost();
  queue_.pop_front();
}

// The frames in the write in flight must outlive it, and the rest of a frame
// whose first part is out must follow it; the rest is dropped.
void WebsocketSession::DropQueued() {
  std::size_t keep = writer_.in_write();
  if (keep == 0 && !queue_.empty() && queue_.front().raw) keep = 1;
  while (queue_.size() > keep) {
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
    NoDirect();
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
  NoDirect();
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
  // Closed only once no other thread writes on it: its number may be
  // another connection's a moment later. Another thread's write is one
  // non-blocking system call.
  NoDirect();
  while (write_state_.load(std::memory_order_acquire) & kDirect) std::this_thread::yield();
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
    if (uid_.empty()) at = std::min(at, auth_deadline_);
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
  if (uid_.empty() && now >= auth_deadline_) return StartClose(kPolicy, "not authenticated in time");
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
  NoDirect();
  timer_.cancel();
  if (!accepted_) return;
  state_->tree().Disconnect(this);
  state_->Leave(this);
}

}  // namespace salvo::server
