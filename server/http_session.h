// One HTTP connection: /healthz, the accounts endpoints under /auth/, the
// static files of --web, and the upgrade of /db to a WebSocket session.
// One request at a time: the next is read once the answer is written.
//
// With TLS on, the first bytes decide: a TLS ClientHello starts the
// handshake and the connection speaks HTTPS (every answer with HSTS); plain
// HTTP is answered with a redirect to the same address over HTTPS.
//
// Behind a trusted proxy (--trusted-proxy) the client's address is the last
// hop of X-Forwarded-For, else X-Real-IP; otherwise it is the TCP peer's.
// The accounts limits and the per-address WebSocket limit count it.
//
// Threads: the session's strand (the socket's executor) only; account
// answers come back from the hashing pool by a post onto it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "server/edge_stream.h"

namespace salvo::server {

class SharedState;
struct AccountReply;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // The stream carries the connection's place under the HTTP connection
  // limits (SharedState::AdmitHttp); it goes with the stream, also when the
  // stream moves on to a WebSocket session.
  HttpSession(EdgeStream&& stream, std::shared_ptr<SharedState> state);
  void Run();

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  void Start();
  void OnDetect(boost::beast::error_code ec, bool tls);
  void OnHandshake(boost::beast::error_code ec, std::size_t used);
  void DoRead();
  void OnHeader(boost::beast::error_code ec, std::size_t bytes);
  void OnRead(boost::beast::error_code ec, std::size_t bytes);
  void Route(Request req);
  void RedirectToTls(const Request& req);
  void Upgrade(Request req);
  void Auth(Request req);
  std::string ClientAddress(const Request& req) const;
  void SendAccountReply(unsigned version, bool keep_alive, const AccountReply& reply);
  template <class Body>
  void Reply(boost::beast::http::response<Body>&& res);
  void Send(boost::beast::http::message_generator msg, bool keep_alive);
  void OnWrite(bool keep_alive, boost::beast::error_code ec, std::size_t bytes);
  void DoClose();

  EdgeStream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<SharedState> state_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  boost::asio::ip::address peer_;
  std::string client_;          // the client's address for the current request
  bool redirect_only_ = false;  // plain HTTP on a server that speaks HTTPS
};

// Answers a static file request (GET or HEAD) from the web root: 200 with
// the file, 304 when the client's ETag matches, 404/400/405 otherwise; with
// `hsts`, every answer says to use HTTPS only.
boost::beast::http::message_generator ServeStatic(const std::filesystem::path& root,
                                                  const boost::beast::http::request<boost::beast::http::string_body>& req,
                                                  bool hsts = false);

}  // namespace salvo::server
