#include "server/tests/test_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <random>

namespace salvo::server::testing {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace json = boost::json;
using tcp = net::ip::tcp;

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("salvo-server-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string HttpReply::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return "";
}

HttpReply HttpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body, const std::string& content_type, const std::string& bearer) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!content_type.empty()) req.set(http::field::content_type, content_type);
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  if (method == "HEAD") parser.skip(true);
  beast::error_code ec;
  http::read(stream, buffer, parser, ec);
  if (ec) {
    ADD_FAILURE() << "http read: " << ec.message();
    return HttpReply{};
  }
  return ToHttpReply(parser.release());
}

HttpReply ToHttpReply(http::response<http::string_body> res) {
  HttpReply r;
  r.status = static_cast<int>(res.result_int());
  r.text = std::move(res.body());
  for (auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  boost::system::error_code jec;
  r.body = json::parse(r.text, jec);
  if (jec) r.body = nullptr;
  return r;
}

Account SignUp(unsigned short port, const std::string& password) {
  static std::atomic<int> counter{0};
  unsigned char rnd[4];
  randombytes_buf(rnd, sizeof rnd);
  std::string email = "t" + std::to_string(rnd[0] * 16777216u + rnd[1] * 65536u + rnd[2] * 256u + rnd[3]) + "n" +
                      std::to_string(counter++) + "@salvo.example";
  HttpReply r = HttpRequest(port, "POST", "/auth/signup",
                            json::serialize(json::object{{"email", email}, {"password", password}}));
  Account a;
  a.email = email;
  if (r.status != 200 || !r.body.is_object()) {
    ADD_FAILURE() << "sign-up failed: " << r.status << " " << r.text;
    return a;
  }
  a.uid = std::string(r.body.at("uid").as_string());
  a.token = std::string(r.body.at("token").as_string());
  return a;
}

WsClient::WsClient(unsigned short port, const std::string& path) : ws_(ioc_) {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    ADD_FAILURE() << "connect: " << ec.message();
    return;
  }
  beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
  ws_.read_message_max(64u << 20);
  ws_.handshake("127.0.0.1", path, ec);
  if (ec) return;  // the caller checks connected()
  connected_ = true;
}

WsClient::~WsClient() {
  if (connected_ && !closed_) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
}

void WsClient::SendText(const std::string& text) {
  beast::error_code ec;
  ws_.text(true);
  ws_.write(net::buffer(text), ec);
}

void WsClient::SendBinary(const std::string& data) {
  beast::error_code ec;
  ws_.binary(true);
  ws_.write(net::buffer(data), ec);
}

void WsClient::Send(const json::value& v) { SendText(json::serialize(v)); }

std::optional<json::value> WsClient::Recv(std::chrono::milliseconds timeout) {
  if (closed_) return std::nullopt;
  beast::flat_buffer buffer;
  bool done = false;
  beast::error_code result;
  ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    result = ec;
  });
  ioc_.restart();
  ioc_.run_for(timeout);
  if (!done) {
    beast::get_lowest_layer(ws_).cancel();
    ioc_.restart();
    ioc_.run();
    closed_ = true;  // a cancelled read leaves the stream unusable
    return std::nullopt;
  }
  if (result) {
    closed_ = true;
    return std::nullopt;
  }
  boost::system::error_code jec;
  json::value v = json::parse(beast::buffers_to_string(buffer.data()), jec);
  if (jec) {
    ADD_FAILURE() << "the server sent no JSON";
    return std::nullopt;
  }
  return v;
}

json::value WsClient::Call(const json::value& request) {
  Send(request);
  auto v = Recv();
  if (!v) {
    ADD_FAILURE() << "no answer to " << json::serialize(request);
    return nullptr;
  }
  return *v;
}

int WsClient::WaitClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    if (!Recv(left)) break;
  }
  return ws_.reason().code;
}

bool WsClient::Auth(const std::string& token) {
  json::value a = Call(json::object{{"op", "auth"}, {"id", "auth"}, {"token", token}});
  return a.is_object() && a.as_object().contains("ok") && a.at("ok") == true;
}

TestServer::TestServer(ServerOptions options) : options_(std::move(options)) {
  options_.address = "127.0.0.1";
  options_.port = 0;
  options_.data_dir = dir_.path() / "data";
  if (!options_.io_threads) options_.io_threads = 3;
  Restart();
}

TestServer::~TestServer() { server_.reset(); }

void TestServer::Restart() {
  unsigned short keep = server_ ? server_->port() : 0;
  server_.reset();
  options_.port = keep;
  server_ = std::make_unique<Server>(options_);
  std::string error;
  if (!server_->Start(&error)) ADD_FAILURE() << "server start: " << error;
}

}  // namespace salvo::server::testing
