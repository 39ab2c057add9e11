// Accepts TCP connections and starts an HttpSession on each, every socket on
// the next of the pool's connection threads (the acceptor runs on the main
// context). Over the HTTP connection limits (in total, or for the
// peer's address) a new connection is closed at once. A failed accept (no file descriptor left) is retried after
// a pause, not in a tight loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

namespace salvo::server {

class IoPool;
class SharedState;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(IoPool& pool, std::shared_ptr<SharedState> state);
  // Binds and listens; false with a message when the address cannot be used.
  bool Open(const boost::asio::ip::tcp::endpoint& endpoint, std::string* error);
  void Run();
  void Stop();
  unsigned short port() const;

 private:
  void DoAccept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  IoPool& pool_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;  // after a failed accept (out of file descriptors)
  std::shared_ptr<SharedState> state_;
};

}  // namespace salvo::server
