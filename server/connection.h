// What the tree service needs of a client connection: a way to hand it
// outgoing frames and to close it. The WebSocket session implements it.
//
// Threads: both methods may be called from any thread; the implementation
// moves the work onto its own strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
};

}  // namespace salvo::server
