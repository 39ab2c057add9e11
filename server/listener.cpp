/*
 * Keeps one accept pending and turns each accepted socket into a running HttpSession. Open must
 * succeed before Run starts the chain; from then on OnAccept starts the next accept, directly or
 * through the retry timer. Accept and timer handlers share one strand, and Stop posts its work
 * there too. Pending handlers hold a shared pointer to the listener, so a shared_ptr must already
 * own it when Run or Stop is called.
 */
#include "server/listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <spdlog/spdlog.h>

#include "server/edge_stream.h"
#include "server/fail.h"
#include "server/http_session.h"
#include "server/io_pool.h"
#include "server/shared_state.h"

namespace salvo::server {
namespace net = boost::asio;
using tcp = net::ip::tcp;

Listener::Listener(IoPool& pool, std::shared_ptr<SharedState> state)
    : pool_(pool), acceptor_(net::make_strand(pool.main())), retry_(acceptor_.get_executor()), state_(std::move(state)) {}

bool Listener::Open(const tcp::endpoint& endpoint, std::string* error) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // Has to come before bind to have an effect on it. Each step runs only if the previous one
  // succeeded, so ec keeps the first failure.
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " +
             ec.message();
    return false;
  }
  return true;
}

unsigned short Listener::port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void Listener::Run() { DoAccept(); }

void Listener::Stop() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->retry_.cancel();
  });
}

void Listener::DoAccept() {
  // A connection's context has one thread: its executor is the socket's
  // strand.
  acceptor_.async_accept(pool_.next().get_executor(), boost::beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
}

void Listener::OnAccept(boost::system::error_code ec, tcp::socket socket) {
  // The is_open test catches an accept that completed just before Stop closed the acceptor: its
  // socket is dropped and the chain ends.
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Typically EMFILE: accepting again at once would fail again at once.
    spdlog::warn("accept: {}; pausing", ec.message());
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
      if (!wait_ec && self->acceptor_.is_open()) self->DoAccept();
    });
    return;
  }
  // Fails if the peer has already gone; the slot then stays empty and the socket is closed below.
  auto peer = socket.remote_endpoint(ec);
  AddressSlots::Slot slot;
  if (!ec) slot = state_->AdmitHttp(peer.address());
  if (!slot) {
    spdlog::debug("accept: over an HTTP connection limit, closing");
    socket.close(ec);
  } else {
    // Answers are small frames: do not hold them back for coalescing.
    socket.set_option(tcp::no_delay(true), ec);
    EdgeStream stream(std::move(socket));
    stream.SetSlot(std::move(slot));
    std::make_shared<HttpSession>(std::move(stream), state_)->Run();
  }
  DoAccept();
}

}  // namespace salvo::server
