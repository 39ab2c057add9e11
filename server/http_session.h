// One HTTP connection: /healthz, the accounts endpoints under /auth/, the
// static files of --web, and the upgrade of /db to a WebSocket session.
// One request at a time: the next is read once the answer is written.
//
// Threads: the session's strand (the socket's executor) only; account
// answers come back from the hashing pool by a post onto it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace salvo::server {

class SharedState;
struct AccountReply;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // The caller has reserved an HTTP connection place
  // (SharedState::TryAddHttpConnection); the session gives it back when it is
  // destroyed, also after handing its socket to a WebSocket session.
  HttpSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<SharedState> state);
  ~HttpSession();
  void Run();

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  void DoRead();
  void OnRead(boost::beast::error_code ec, std::size_t bytes);
  void Route(Request req);
  void Auth(Request req);
  void SendAccountReply(unsigned version, bool keep_alive, const AccountReply& reply);
  void Send(boost::beast::http::message_generator msg, bool keep_alive);
  void OnWrite(bool keep_alive, boost::beast::error_code ec, std::size_t bytes);
  void DoClose();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<SharedState> state_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::string peer_;
};

// Answers a static file request (GET or HEAD) from the web root: 200 with
// the file, 304 when the client's ETag matches, 404/400/405 otherwise.
boost::beast::http::message_generator ServeStatic(const std::filesystem::path& root,
                                                  const boost::beast::http::request<boost::beast::http::string_body>& req);

}  // namespace salvo::server
