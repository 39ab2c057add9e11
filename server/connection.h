// What the tree service needs of a client connection: a way to hand it
// outgoing frames and to close it. The WebSocket session implements it.
//
// Threads: both methods may be called from any thread; the implementation
// moves the work onto its own strand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace salvo::server {

class Connection {
 public:
  virtual ~Connection() = default;
  // Queues one text frame. `answer` marks the answer to a request (the
  // connection counts requests that still wait for theirs).
  virtual void Deliver(std::shared_ptr<const std::string> frame, bool answer) = 0;
  // Closes with a WebSocket close code and reason.
  virtual void CloseWith(uint16_t code, std::string reason) = 0;
};

}  // namespace salvo::server
