#include "server/tests/edge_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <variant>

namespace salvo::server::testing {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace json = boost::json;
using tcp = net::ip::tcp;

namespace {

// A connected socket from `local`, with every blocking read and write
// bounded by the timeout.
bool Connect(tcp::socket& s, unsigned short port, const EdgeOptions& o, std::string* error) {
  beast::error_code ec;
  s.open(tcp::v4(), ec);
  // Binding comes before connecting, as the server sees this address as the peer. Port 0 lets the
  // system pick a free one. An `o.local` that is no IP address makes make_address throw instead of
  // setting `ec`.
  if (!ec) s.bind(tcp::endpoint(net::ip::make_address(o.local), 0), ec);
  if (!ec) s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    *error = "connect: " + ec.message();
    return false;
  }
  timeval tv{};
  // Whole seconds and the rest in microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
  tv.tv_sec = o.timeout.count() / 1000;
  tv.tv_usec = (o.timeout.count() % 1000) * 1000;
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  s.set_option(tcp::no_delay(true), ec);
  return true;
}

std::shared_ptr<ssl::context> ClientContext(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  // A file that cannot be loaded is not reported here. It shows later as a failed handshake,
  // because verify_peer then has no certificate to trust.
  ctx->load_verify_file(ca_file, ec);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

using Plain = beast::tcp_stream;
using Secure = beast::ssl_stream<beast::tcp_stream>;

// Makes the stream (TLS with handshake when asked); false with a reason.
template <class F>
bool WithStream(net::io_context& ioc, unsigned short port, const EdgeOptions& o, std::string* error, F&& use) {
  tcp::socket s(ioc);
  if (!Connect(s, port, o, error)) return false;
  if (!o.tls) {
    Plain p(std::move(s));
    return use(p);
  }
  auto ctx = ClientContext(o.ca_file);
  Secure t(std::move(s), *ctx);
  // The server name travels in the first handshake message, so it has to be set before
  // handshake().
  SSL_set_tlsext_host_name(t.native_handle(), "localhost");
  beast::error_code ec;
  t.handshake(ssl::stream_base::client, ec);
  if (ec) {
    *error = "tls handshake: " + ec.message();
    return false;
  }
  return use(t);
}

}  // namespace

HttpReply EdgeRequest(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body, const EdgeOptions& o) {
  net::io_context ioc;
  HttpReply r;
  std::string error;
  bool ok = WithStream(ioc, port, o, &error, [&](auto& stream) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "localhost");
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    // Set after the defaults, so a caller's Host or Content-Type replaces the one above. Of two
    // entries with the same name the last wins.
    for (auto& [k, v] : o.headers) req.set(k, v);
    req.body() = body;
    // Derives Content-Length from the body, so it must follow the assignment of the body.
    req.prepare_payload();
    beast::error_code ec;
    http::write(stream, req, ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 64 << 20 is 67108864 bytes (64 MiB). A longer reply ends as an error with its reason in
    // `text`.
    parser.body_limit(64u << 20);
    if (!ec) http::read(stream, buffer, parser, ec);
    if (ec) {
      error = "http: " + ec.message();
      return false;
    }
    r = ToHttpReply(parser.release());
    return true;
  });
  if (!ok) r.text = error;
  return r;
}

HttpReply EdgeAccount(unsigned short port, const std::string& op, const std::string& email,
                      const std::string& password, const EdgeOptions& o) {
  // `op` is the last part of the path: "signin" posts to /auth/signin. Serializing through json
  // escapes quotes in the email or password.
  return EdgeRequest(port, "POST", "/auth/" + op,
                     json::serialize(json::object{{"email", email}, {"password", password}}), o);
}

std::string PresentedCertificateName(unsigned short port, const std::string& ca_file) {
  net::io_context ioc;
  EdgeOptions o;
  o.tls = true;
  o.ca_file = ca_file;
  std::string name, error;
  // The result is ignored because a failed connection or handshake leaves `name` empty. The
  // handshake verifies against `ca_file`, so a certificate it does not vouch for also gives an
  // empty name.
  WithStream(ioc, port, o, &error, [&](auto& stream) {
    if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, Secure>) {
      // get1 hands over a reference of its own, which X509_free below releases.
      X509* cert = SSL_get1_peer_certificate(stream.native_handle());
      if (cert) {
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
        name = cn;
        X509_free(cert);
      }
    }
    return true;
  });
  return name;
}

struct EdgeWs::Impl {
  net::io_context ioc;
  std::shared_ptr<ssl::context> ctx;
  // Declared last so that it is destroyed first: the stream's socket needs `ioc` alive. It stays
  // monostate when Connect fails, which turns Send and Recv into no-ops.
  std::variant<std::monostate, websocket::stream<Plain>, websocket::stream<Secure>> ws;
};

EdgeWs::EdgeWs(unsigned short port, const EdgeOptions& o) : impl_(std::make_unique<Impl>()) {
  tcp::socket s(impl_->ioc);
  std::string error;
  if (!Connect(s, port, o, &error)) return;
  beast::error_code ec;
  websocket::response_type res;
  auto handshake = [&](auto& ws) {
    // A copy, since the stream keeps the decorator and may outlive the caller's options.
    auto headers = o.headers;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (auto& [k, v] : headers) req.set(k, v);
    }));
    ws.handshake(res, "localhost", "/db", ec);
  };
  if (o.tls) {
    impl_->ctx = ClientContext(o.ca_file);
    auto& ws = impl_->ws.emplace<websocket::stream<Secure>>(std::move(s), *impl_->ctx);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    ws.next_layer().handshake(ssl::stream_base::client, ec);
    // The upgrade travels inside TLS, so it is tried only after that handshake succeeded. Both
    // steps share `ec`.
    if (!ec) handshake(ws);
  } else {
    handshake(impl_->ws.emplace<websocket::stream<Plain>>(std::move(s)));
  }
  if (ec) {
    // A server that answers the upgrade with, say, 429 leaves that reply in `res`, and
    // refused_status_ becomes 429.
    refused_status_ = static_cast<int>(res.result_int());
    return;
  }
  connected_ = true;
}

EdgeWs::~EdgeWs() = default;

void EdgeWs::Send(const json::value& v) {
  std::visit(
      [&](auto& ws) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
          beast::error_code ec;
          ws.text(true);
          // The serialized string is a temporary that lives until this blocking write returns. A
          // write error is not reported to the caller.
          ws.write(net::buffer(json::serialize(v)), ec);
        }
      },
      impl_->ws);
}

std::optional<json::value> EdgeWs::Recv(std::chrono::milliseconds timeout) {
  std::optional<json::value> out;
  std::visit(
      [&](auto& ws) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
          if (!connected_) return;
          timeval tv{};
          tv.tv_sec = timeout.count() / 1000;
          tv.tv_usec = (timeout.count() % 1000) * 1000;
          // Replaces the receive timeout set in Connect and stays on the socket until the next
          // Recv.
          setsockopt(beast::get_lowest_layer(ws).socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          beast::flat_buffer buffer;
          beast::error_code ec;
          ws.read(buffer, ec);
          if (ec) {
            connected_ = false;  // closed, or a read that timed out leaves the stream unusable
            return;
          }
          boost::system::error_code jec;
          json::value v = json::parse(beast::buffers_to_string(buffer.data()), jec);
          // A frame that is not JSON also gives nullopt, but connected_ stays true, so nullopt
          // alone does not mean the connection ended.
          if (!jec) out = std::move(v);
        }
      },
      impl_->ws);
  return out;
}

json::value EdgeWs::Call(const json::value& request) {
  Send(request);
  // Takes whatever frame comes next without comparing ids, so an event already on its way is
  // returned in place of the answer.
  auto v = Recv();
  return v ? *v : json::value(nullptr);
}

json::value EdgeWs::Auth(const std::string& token) {
  return Call(json::object{{"op", "auth"}, {"id", "auth"}, {"token", token}});
}

int EdgeWs::WaitClose(std::chrono::milliseconds timeout) {
  // One deadline covers all the reads: with 10000 ms and a frame after 4000, the next Recv gets
  // about 6000. Frames read here are dropped.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (connected_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts fractions, so 0.4 ms left counts as 0 and returns here. A zero timeval would
    // mean no limit to SO_RCVTIMEO.
    if (left.count() <= 0) return 0;
    Recv(left);
  }
  int code = 0;
  std::visit(
      [&](auto& ws) {
        // The code comes from the server's close frame, so a connection that ended without one
        // still gives 0.
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) code = ws.reason().code;
      },
      impl_->ws);
  return code;
}

long ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  // Reached when the process is gone, as the file then does not open, or when it has no such line.
  return 0;
}

}  // namespace salvo::server::testing
