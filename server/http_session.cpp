#include "server/http_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "server/accounts.h"
#include "server/fail.h"
#include "server/protocol.h"
#include "server/shared_state.h"
#include "server/static_files.h"
#include "server/tree_service.h"
#include "server/websocket_session.h"

namespace salvo::server {
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

http::response<http::string_body> JsonResponse(http::status status, unsigned version, bool keep_alive,
                                               const json::object& body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::server, "salvo-server");
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  // Tokens travel in a header, never in a cookie, so any page may call us.
  res.set(http::field::access_control_allow_origin, "*");
  res.keep_alive(keep_alive);
  res.body() = json::serialize(body);
  res.prepare_payload();
  return res;
}

http::response<http::string_body> JsonError(http::status status, unsigned version, bool keep_alive,
                                            const char* code, std::string_view message) {
  return JsonResponse(status, version, keep_alive,
                      json::object{{"error", json::object{{"code", code}, {"message", message}}}});
}

std::string ETag(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  auto mtime = fs::last_write_time(file, ec).time_since_epoch().count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(mtime));
  return buf;
}

}  // namespace

http::message_generator ServeStatic(const fs::path& root, const http::request<http::string_body>& req) {
  auto error = [&](http::status s, const char* text) {
    http::response<http::string_body> res{s, req.version()};
    res.set(http::field::server, "salvo-server");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = text;
    res.prepare_payload();
    return http::message_generator(std::move(res));
  };
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return error(http::status::method_not_allowed, "method not allowed\n");
  ResolvedFile found = ResolveWebPath(root, req.target());
  if (found.status == 400) return error(http::status::bad_request, "bad request\n");
  if (found.status != 200) return error(http::status::not_found, "not found\n");

  // A gzip copy staged beside the file is sent instead when the client takes
  // gzip; it is another representation, so it has its own ETag.
  std::string accept_encoding;
  for (auto it = req.equal_range(http::field::accept_encoding); it.first != it.second; ++it.first)
    accept_encoding.append(it.first->value()).push_back(',');
  fs::path sent = found.file;
  bool gzipped = false;
  if (AcceptsGzip(accept_encoding)) {
    if (fs::path gz = GzipVariant(root, found.file); !gz.empty()) {
      sent = std::move(gz);
      gzipped = true;
    }
  }
  std::string etag = ETag(sent);
  if (gzipped) etag.insert(etag.size() - 1, "-gz");
  auto common = [&](auto& res) {
    res.set(http::field::server, "salvo-server");
    res.set(http::field::content_type, MimeType(found.file.filename().string()));
    if (gzipped) res.set(http::field::content_encoding, "gzip");
    res.set(http::field::vary, "Accept-Encoding");
    res.set(http::field::etag, etag);
    // Revalidate every time: file names carry no version, and a 304 is cheap.
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
  };
  if (req[http::field::if_none_match] == etag) {
    http::response<http::empty_body> res{http::status::not_modified, req.version()};
    common(res);
    return res;
  }
  beast::error_code ec;
  http::file_body::value_type body;
  body.open(sent.c_str(), beast::file_mode::scan, ec);
  if (ec) return error(http::status::not_found, "not found\n");
  auto size = body.size();
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    common(res);
    res.content_length(size);
    return res;
  }
  http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                      std::make_tuple(http::status::ok, req.version())};
  common(res);
  res.content_length(size);
  return res;
}

HttpSession::HttpSession(net::ip::tcp::socket&& socket, std::shared_ptr<SharedState> state)
    : stream_(std::move(socket)), state_(std::move(state)) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  peer_ = ec ? "unknown" : ep.address().to_string();
}

HttpSession::~HttpSession() { state_->RemoveHttpConnection(); }

void HttpSession::Run() {
  net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::DoRead, shared_from_this()));
}

void HttpSession::DoRead() {
  parser_.emplace();
  parser_->body_limit(state_->limits().max_http_body);
  parser_->header_limit(static_cast<std::uint32_t>(state_->limits().max_http_header));
  stream_.expires_after(state_->limits().http_timeout);
  http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::OnRead, shared_from_this()));
}

void HttpSession::OnRead(beast::error_code ec, std::size_t) {
  if (ec == http::error::end_of_stream) return DoClose();
  if (ec == http::error::body_limit) {
    return Send(JsonError(http::status::payload_too_large, 11, false, "too_large", "the body is over the limit"),
                false);
  }
  if (ec) return fail(ec, "http read");
  Route(parser_->release());
}

void HttpSession::Route(Request req) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));

  if (beast::websocket::is_upgrade(req)) {
    if (path != "/db") {
      return Send(JsonError(http::status::not_found, req.version(), false, "not_found", "WebSocket path is /db"),
                  false);
    }
    if (!state_->healthy())
      return Send(JsonError(http::status::service_unavailable, req.version(), false, "unavailable", "store failed"),
                  false);
    if (!state_->TryAddConnection()) {
      spdlog::warn("http: refused a WebSocket connection: {} open", state_->connections());
      return Send(JsonError(http::status::service_unavailable, req.version(), false, "too_many_connections",
                            "too many connections"),
                  false);
    }
    stream_.expires_never();
    std::make_shared<WebsocketSession>(stream_.release_socket(), state_)->Run(std::move(req));
    return;
  }

  if (path == "/healthz") {
    // "storage_full" still serves reads: 200, so a supervisor does not restart it.
    std::string store = state_->tree().StoreState();
    bool ok = store != code::kUnavailable;
    return Send(JsonResponse(ok ? http::status::ok : http::status::service_unavailable, req.version(),
                             req.keep_alive(),
                             json::object{{"status", store}, {"protocol", kProtocolVersion}}),
                req.keep_alive());
  }
  if (path.starts_with("/auth/")) return Auth(std::move(req));
  if (state_->web_root()) {
    bool keep = req.keep_alive();
    return Send(ServeStatic(*state_->web_root(), req), keep);
  }
  Send(JsonError(http::status::not_found, req.version(), req.keep_alive(), "not_found", "no such resource"),
       req.keep_alive());
}

void HttpSession::Auth(Request req) {
  unsigned version = req.version();
  bool keep = req.keep_alive();
  std::string_view path = req.target();
  path = path.substr(0, path.find('?'));
  if (req.method() == http::verb::options) {
    http::response<http::string_body> res{http::status::no_content, version};
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_allow_methods, "POST, OPTIONS");
    res.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
    res.set(http::field::access_control_max_age, "600");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keep);
    res.prepare_payload();
    return Send(std::move(res), keep);
  }
  if (path != "/auth/signup" && path != "/auth/signin" && path != "/auth/delete")
    return Send(JsonError(http::status::not_found, version, keep, "not_found", "no such account operation"), keep);
  if (req.method() != http::verb::post)
    return Send(JsonError(http::status::method_not_allowed, version, keep, "method_not_allowed", "use POST"), keep);

  auto self = shared_from_this();
  auto back = [self, version, keep](AccountReply reply) {
    net::post(self->stream_.get_executor(),
              [self, version, keep, reply = std::move(reply)] { self->SendAccountReply(version, keep, reply); });
  };
  if (path == "/auth/delete") {
    std::string_view auth = req[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    if (!auth.starts_with(kBearer))
      return Send(JsonError(http::status::unauthorized, version, keep, "invalid_token",
                            "an Authorization: Bearer token is needed"),
                  keep);
    return state_->accounts().Delete(std::string(auth.substr(kBearer.size())), back);
  }

  std::string_view type = req[http::field::content_type];
  if (!type.starts_with("application/json"))
    return Send(JsonError(http::status::unsupported_media_type, version, keep, "unsupported_media_type",
                          "send Content-Type: application/json"),
                keep);
  boost::system::error_code ec;
  json::value body = json::parse(req.body(), ec);
  const json::object* o = (!ec && body.is_object()) ? &body.get_object() : nullptr;
  const json::value* email = o ? o->if_contains("email") : nullptr;
  const json::value* password = o ? o->if_contains("password") : nullptr;
  if (!email || !password || !email->is_string() || !password->is_string())
    return Send(JsonError(http::status::bad_request, version, keep, "bad_request",
                          "send a JSON object with \"email\" and \"password\" strings"),
                keep);
  std::string e(email->get_string()), p(password->get_string());
  if (path == "/auth/signup") {
    state_->accounts().SignUp(std::move(e), std::move(p), peer_, back);
  } else {
    state_->accounts().SignIn(std::move(e), std::move(p), peer_, back);
  }
}

void HttpSession::SendAccountReply(unsigned version, bool keep_alive, const AccountReply& reply) {
  auto res = JsonResponse(static_cast<http::status>(reply.status), version, keep_alive, reply.body);
  if (reply.retry_after > 0) res.set(http::field::retry_after, std::to_string(reply.retry_after));
  Send(std::move(res), keep_alive);
}

void HttpSession::Send(http::message_generator msg, bool keep_alive) {
  stream_.expires_after(state_->limits().http_send_timeout);
  beast::async_write(stream_, std::move(msg),
                     beast::bind_front_handler(&HttpSession::OnWrite, shared_from_this(), keep_alive));
}

void HttpSession::OnWrite(bool keep_alive, beast::error_code ec, std::size_t) {
  if (ec) return fail(ec, "http write");
  if (!keep_alive) return DoClose();
  DoRead();
}

void HttpSession::DoClose() {
  beast::error_code ec;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace salvo::server
