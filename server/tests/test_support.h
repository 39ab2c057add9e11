// Helpers of the server tests: an in-process server on a free port with its
// own data directory, a small HTTP client and a small WebSocket client with
// timeouts (every wait fails the test instead of hanging).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "server/server.h"

namespace salvo::server::testing {

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct HttpReply {
  int status = 0;
  boost::json::value body;  // null when the body is no JSON
  std::string text;
  std::string header(const std::string& name) const;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The reply of a parsed response (the body as JSON when it is JSON).
HttpReply ToHttpReply(boost::beast::http::response<boost::beast::http::string_body> res);

HttpReply HttpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& content_type = "application/json",
                      const std::string& bearer = "");

struct Account {
  std::string uid, token, email;
};
// Signs up a new account with a fresh address; fails the test on error.
Account SignUp(unsigned short port, const std::string& password = "482916");

class WsClient {
 public:
  explicit WsClient(unsigned short port, const std::string& path = "/db");
  ~WsClient();
  bool connected() const { return connected_; }

  void SendText(const std::string& text);
  void SendBinary(const std::string& data);
  void Send(const boost::json::value& v);
  // The next frame as JSON; nullopt on timeout or when the connection ends.
  std::optional<boost::json::value> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a request and returns the next frame (the caller knows no event is due).
  boost::json::value Call(const boost::json::value& request);
  // Reads until the connection closes; the close code (0 if none within the timeout).
  int WaitClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // auth with the account's token; true on "ok".
  bool Auth(const std::string& token);

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  bool connected_ = false;
  bool closed_ = false;
};

// An in-process server on 127.0.0.1 and a free port.
class TestServer {
 public:
  explicit TestServer(ServerOptions options = {});
  ~TestServer();
  unsigned short port() const { return server_->port(); }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  void Restart();

 private:
  TempDir dir_;
  ServerOptions options_;
  std::unique_ptr<Server> server_;
};

}  // namespace salvo::server::testing
