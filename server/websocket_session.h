// One WebSocket connection on /db: reads requests one message at a time,
// answers `auth` itself and hands every other request to the tree service;
// writes the frames the tree service delivers.
//
// The handshake's request is parsed by the HTTP session (Beast); this
// session answers it (101 with the accept key, or 400/426 as a WebSocket
// server must) and then speaks the frames itself (FrameReader,
// FrameWriter) on the bare socket, or on the TLS stream.
//
// Writes: one in flight. Frames handed over while it is in flight, and the
// frames one commit gives the connection, go out together in the next one,
// a gather write of whole frames; pongs, keep-alive pings and the close are
// frames of the same writes, never inside another frame.
//
// Timers (one): the handshake's answer must leave within 30 s; a connection
// that has not authenticated within `auth_timeout` is closed (1008); every
// half `ws_idle_timeout` the server pings, and a connection from which
// nothing has been read since the last ping is dropped; a close handshake
// has 30 s to finish before the socket is closed.
//
// Backpressure: after `max_unanswered_per_connection` requests without an
// answer the session stops reading until answers leave (bytes already read
// wait, as read); a client that lets more than
// `max_queued_bytes_per_connection` pile up unread is closed (1008), and so
// is one that has fallen `behind_bytes` behind while all connections
// together hold more than `max_queued_bytes_total` (1008).
//
// Memory: a quiet plain connection holds no buffer and no read in flight
// but a wait for readiness: once the socket has bytes they are read into
// the thread's own buffer and handled there, only a message split across
// reads (or bytes read while reading is paused) being kept by the session
// until it is whole. The outgoing queue holds nothing while empty. Over TLS,
// whose layer may hold bytes already taken from the socket, a read of the
// session's own buffer is always in flight.
//
// Threads: all state lives on the session's strand (the socket's executor,
// one context run by one thread). The tree's frames are staged there by the
// FrameHandout's post for the context (Stage, then Send: one write for all
// of them); Deliver, DeliverAll and CloseWith post onto it, each in one
// post, so everything handed over keeps the order it was posted in.
//
// Writes at once: a small batch's frames may instead be written by the
// thread handing them out (WriteNow), with one non-blocking write on the
// bare socket, so the session's thread is not woken for them. The socket's
// writes belong to one side at a time, told by one atomic word
// (`write_state_`): the other thread may write only while the session's
// thread has nothing queued, no control frame waiting, no write in flight,
// no post of frames not yet staged and reading is not paused, and never
// over TLS, before the handshake's answer or once a close has begun. While
// it writes, the session's thread writes nothing (what it wants to write
// waits, and is handed back by a post); a write cut short leaves its rest
// to the session's thread, ahead of everything else; the socket is closed
// only once no other thread writes on it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/address_slots.h"
#include "server/connection.h"
#include "server/edge_stream.h"
#include "server/frame_queue.h"
#include "server/frame_reader.h"
#include "server/frame_writer.h"

namespace salvo::server {

class SharedState;

class WebsocketSession : public Connection, public std::enable_shared_from_this<WebsocketSession> {
 public:
  // The caller has reserved a connection place (SharedState::TryAddConnection);
  // the session gives it back when it is destroyed.
  WebsocketSession(EdgeStream&& stream, std::shared_ptr<SharedState> state);
  ~WebsocketSession() override;

  // Answers the upgrade request; `read_ahead` is what the HTTP session read
  // past it (a client's first frames, if it did not wait for the answer).
  void Run(boost::beast::http::request<boost::beast::http::string_body> req, std::string read_ahead = {});

  void Deliver(OutFrame frame, bool answer) override;
  void DeliverAll(std::vector<Delivery> frames) override;
  boost::asio::io_context* home() override;
  void Stage(OutFrame frame, bool answer) override;
  void Send() override;
  bool WriteNow(std::span<Delivery* const> frames) override;
  void Reserve(std::size_t frames) override;
  // What all sessions have queued (shared values counted once).
  static std::size_t QueuedTotal();
  // What all sessions keep of messages not yet handled between reads.
  static std::size_t ReadBuffersTotal();
  // Writes to the sockets of all sessions since the start, of them those
  // made at once by another thread, and of those the ones cut short (tests).
  static std::size_t WritesTotal();
  static std::size_t WritesAtOnceTotal();
  static std::size_t CutWritesTotal();
  void CloseWith(uint16_t code, std::string reason) override;

 private:
  using Clock = std::chrono::steady_clock;
  void OnAccepted(bool upgraded, boost::beast::error_code ec);
  void StartRead();
  void OnReadable(boost::beast::error_code ec);
  void ReadSocket();
  void OnTlsRead(boost::beast::error_code ec, std::size_t n);
  void ResumeHeld();
  // Handles what was read; false when reading is to stop (paused, closed).
  bool Consume(unsigned char* data, std::size_t n);
  void OnReadFailed(boost::beast::error_code ec);
  void Handle(std::string_view message);
  // The end of an auth's token check: signs the account in, or refuses.
  void Authenticate(boost::json::value id, int protocol, std::optional<std::string> uid);
  void Misused();
  // Queues a frame before the one now at `at` (the back by default);
  // false: refused, the session closing.
  bool Admit(OutFrame frame, bool answer, std::size_t at = SIZE_MAX);
  void Flush();
  // The socket's writes, between this thread and another's WriteNow.
  // A posted frame is taken up (its place held by Reserve).
  void TakeUp();
  // Before this thread writes: false while another thread writes (then it
  // hands the socket back with a post) or a cut write's rest is to come.
  bool Own();
  // Nothing more to write: another thread may write at once again.
  void Idle();
  // No more writes at once (closing, closed, to close once answered).
  void NoDirect();
  // On another thread, once its write is done: gives the socket back.
  uint32_t EndDirect(uint32_t set, uint32_t add);
  // The rest of a write cut short, ahead of everything queued.
  void TakeRest(std::vector<Delivery> rest, std::size_t answered);
  void OnWrite(boost::beast::error_code ec, std::size_t bytes);
  void MaybeResume();
  bool Paused();
  // The requests not yet answered, with the answers written at once.
  std::size_t Unanswered();
  void CloseWhenAnswered(uint16_t code, std::string reason);
  void CloseIfAnswered();
  void CountReadBuffer();
  void PopFront();
  void DropQueued();
  void StartClose(uint16_t code, std::string reason);
  void SendClose(uint16_t code, std::string_view reason);
  void OnPeerClose(uint16_t code);
  void FailWith(uint16_t code);
  void Teardown();
  void CloseSocket();
  void ArmTimer();
  void OnTimer(boost::beast::error_code ec);
  void Finish();

  // Runs `f` on the session's thread.
  template <class F>
  void Post(F&& f);
  template <class Buffers, class Handler>
  void AsyncWrite(const Buffers& buffers, Handler&& handler);
  boost::asio::ip::tcp::socket& socket();

  // Over TLS the whole stream and the buffer its reads go into (one
  // allocation); otherwise its bare socket, taken out of the stream (whose
  // deadlines the HTTP session needed and this one does not).
  struct Tls;
  std::unique_ptr<Tls> tls_;
  boost::asio::ip::tcp::socket socket_;
  AddressSlots::Slot slot_;
  // The socket's own context, when its executor is one: posting to it
  // skips the type-erased executor (every frame handed out is a post).
  boost::asio::io_context* home_ = nullptr;
  std::shared_ptr<SharedState> state_;
  boost::asio::steady_timer timer_;
  Clock::time_point auth_deadline_{}, next_ping_{}, close_deadline_{};

  FrameReader reader_;
  FrameWriter writer_;
  FrameQueue queue_;
  // Bytes read and not yet handled while reading is paused.
  std::string held_;
  std::size_t queued_bytes_ = 0;  // the frames' whole sizes
  std::size_t queued_cost_ = 0;   // their share of the server's memory
  std::size_t read_buffer_counted_ = 0;
  bool reading_ = false;
  bool accepted_ = false;
  bool closing_ = false;      // a close is under way: nothing more is handled or queued
  bool peer_closed_ = false;  // the client's close has been read
  bool failed_read_ = false;  // the client broke the rules: the socket is drained, then closed
  bool tore_down_ = false;
  bool finished_ = false;
  bool heard_ = false;        // something was read since the last keep-alive ping
  bool verifying_ = false;    // an auth's token is being checked: reading waits
  std::string uid_;           // empty until authenticated
  int protocol_ = 1;  // the version the connection authenticated with
  int misuse_ = 0;
  std::size_t unanswered_ = 0;
  // Bits: who writes on the socket (see "Writes at once" above).
  enum : uint32_t {
    kDirect = 1u << 0,  // another thread is writing on it now
    kOwned = 1u << 1,   // this thread has frames or control frames to write, or a write in flight
    kWanted = 1u << 2,  // this thread wanted to write during kDirect: the socket comes back by a post
    kCut = 1u << 3,     // a write at once was cut short: its rest is posted and goes first
    kOff = 1u << 4,     // no writes at once: not open yet, TLS, closing or closed, to close once answered
    kPaused = 1u << 5,  // reading waits for answers: one written at once posts a resume
    kOnePosted = 1u << 8,  // frames posted and not yet staged, counted from here up
  };
  std::atomic<uint32_t> write_state_{kOff};
  // Answers written at once, not yet taken off `unanswered_`.
  std::atomic<uint32_t> answered_elsewhere_{0};
  // Set when the session is to close once its last answer is written.
  std::optional<std::pair<uint16_t, std::string>> close_when_answered_;
};

}  // namespace salvo::server
