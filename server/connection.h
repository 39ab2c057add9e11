// What the tree service needs of a client connection: a way to hand it
// outgoing frames and to close it. The WebSocket session implements it.
//
// Threads: Deliver, DeliverAll and CloseWith may be called from any thread;
// the implementation moves the work onto its own strand. A connection that
// lives on one context's thread (home()) also takes frames there, without a
// hand-off of its own: Stage and Send, on that thread only (FrameHandout).
// WriteNow and Reserve come from the thread that hands a batch out, one
// such thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace salvo::server {

// One outgoing text frame: `head`, then `body`, then `tail`. An event's
// value text is built once per write and shared (immutable) by every
// listener it goes to; only the head (the listen id) is their own.
struct OutFrame {
  std::shared_ptr<const std::string> head;
  std::shared_ptr<const std::string> body;  // may be null
  std::string_view tail;                    // a constant
  // The body's share of this frame in the server's memory: its size divided
  // among the frames that share it.
  std::size_t body_share = 0;
  // Bytes that go out as they are, with no frame header: the rest of a
  // frame whose first part a write already sent.
  bool raw = false;

  static OutFrame Whole(std::string text) { return {std::make_shared<const std::string>(std::move(text)), nullptr, {}, 0}; }
  std::size_t size() const { return head->size() + (body ? body->size() : 0) + tail.size(); }
  // What this frame adds to the server's memory.
  std::size_t cost() const { return head->size() + body_share; }
};

// A frame handed to a connection; `answer` as for Connection::Deliver.
struct Delivery {
  OutFrame frame;
  bool answer = false;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Queues one text frame. `answer` marks the answer to a request (the
  // connection counts requests that still wait for theirs).
  virtual void Deliver(OutFrame frame, bool answer) = 0;
  // Queues several frames in this order, in one hand-off (what one commit
  // releases to this connection).
  virtual void DeliverAll(std::vector<Delivery> frames) {
    for (auto& d : frames) Deliver(std::move(d.frame), d.answer);
  }
  // Closes with a WebSocket close code and reason.
  virtual void CloseWith(uint16_t code, std::string reason) = 0;

  // The context whose one thread runs this connection, or null when it has
  // none (its frames then go through DeliverAll).
  virtual boost::asio::io_context* home() { return nullptr; }
  // On home()'s thread: queues a frame as Deliver would, but writes nothing
  // yet; Send writes what was staged. Frames staged here come after every
  // frame whose hand-off was posted to home() before.
  virtual void Stage(OutFrame frame, bool answer) { Deliver(std::move(frame), answer); }
  virtual void Send() {}

  // From the thread handing out a small batch: writes `frames` (this
  // connection's share of it, in order) on the calling thread at once, when
  // nothing of the connection's is queued, in flight or posted before them.
  // True when they are taken care of: written, or what a short write left
  // handed to home()'s thread, ahead of anything else. False when nothing
  // was written: the frames are then to be staged on home()'s thread, and
  // their place there is held already (as by Reserve).
  virtual bool WriteNow(std::span<Delivery* const> frames) {
    Reserve(frames.size());
    return false;
  }
  // Before a post to home() that stages `frames` frames: nothing handed out
  // later is written directly before them.
  virtual void Reserve(std::size_t frames) { (void)frames; }
};

}  // namespace salvo::server
