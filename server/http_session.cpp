/*
 * Serves one client connection over HTTP until it closes or is handed to a WebSocket session. It
 * runs as a chain of callbacks with one operation pending at a time: Start, TLS detection and
 * handshake when TLS is configured, DoRead, OnHeader, OnRead and Route, then Send and OnWrite,
 * which goes back to DoRead on a kept-alive connection. Each pending operation holds a shared
 * pointer to the session, so a step that starts nothing new lets the session go. Bytes read ahead
 * stay in `buffer_` from step to step, from detection through handshake and requests to the
 * WebSocket. Each step sets the deadline for the operation it starts on the TCP layer beneath TLS.
 */
#include "server/http_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/detect_ssl.hpp>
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
#include "server/tls_context.h"
#include "server/tree_service.h"
#include "server/websocket_session.h"

namespace salvo::server {
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Browsers that have seen this over HTTPS use nothing else for a year.
constexpr const char* kHsts = "max-age=31536000";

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
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  res.prepare_payload();
  return res;
}

// The one shape of JSON errors here: an "error" object with a fixed `code` for programs and a
// `message` for people.
http::response<http::string_body> JsonError(http::status status, unsigned version, bool keep_alive,
                                            const char* code, std::string_view message) {
  return JsonResponse(status, version, keep_alive,
                      json::object{{"error", json::object{{"code", code}, {"message", message}}}});
}

// Built from size and modification time in hex, quotes included, without reading the file: 4096
// bytes and a time count of 255 give "1000-ff". Errors are not reported from here; ServeStatic
// notices an unreadable file when it opens it.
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

// Answers a GET or HEAD from the files under `root`. The result is a message_generator because the
// answers have different body types (string, empty, file) and the caller needs one type to send.
// It goes to Send without passing through Reply, so the HSTS header is set here, when `hsts` says
// so.
http::message_generator ServeStatic(const fs::path& root, const http::request<http::string_body>& req, bool hsts) {
  auto error = [&](http::status s, const char* text) {
    http::response<http::string_body> res{s, req.version()};
    res.set(http::field::server, "salvo-server");
    if (hsts) res.set(http::field::strict_transport_security, kHsts);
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
  // The header may be repeated, so its lines are joined into one list: "br" and "gzip" become
  // "br,gzip,".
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
  // Goes inside the closing quote: "1000-ff" becomes "1000-ff-gz".
  if (gzipped) etag.insert(etag.size() - 1, "-gz");
  auto common = [&](auto& res) {
    res.set(http::field::server, "salvo-server");
    if (hsts) res.set(http::field::strict_transport_security, kHsts);
    // The type comes from the file asked for, not from the gzip copy, whose name would describe
    // the compression instead of the content.
    res.set(http::field::content_type, MimeType(found.file.filename().string()));
    if (gzipped) res.set(http::field::content_encoding, "gzip");
    // Set on the plain answer too, so that a cache does not hand one client's encoding to a client
    // that asked for another.
    res.set(http::field::vary, "Accept-Encoding");
    res.set(http::field::etag, etag);
    // Revalidate every time: file names carry no version, and a 304 is cheap.
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
  };
  // A byte-for-byte comparison with one tag; a list of tags or a weak W/ tag does not match and
  // gets the whole file. An absent header reads as empty, which no tag is.
  if (req[http::field::if_none_match] == etag) {
    http::response<http::empty_body> res{http::status::not_modified, req.version()};
    common(res);
    return res;
  }
  beast::error_code ec;
  http::file_body::value_type body;
  // HEAD opens the file too, so it reports the same size, and the same 404 on failure, as GET
  // would.
  body.open(sent.c_str(), beast::file_mode::scan, ec);
  if (ec) return error(http::status::not_found, "not found\n");
  auto size = body.size();
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    common(res);
    res.content_length(size);
    return res;
  }
  // The first tuple builds the body, the second the header. The body is moved here, which is why
  // `size` was read before.
  http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                      std::make_tuple(http::status::ok, req.version())};
  common(res);
  res.content_length(size);
  return res;
}

HttpSession::HttpSession(EdgeStream&& stream, std::shared_ptr<SharedState> state)
    : stream_(std::move(stream)), state_(std::move(state)) {
  beast::error_code ec;
  // The client may be gone already; `peer_` then keeps its initial value, and ClientAddress writes
  // an unspecified address as "unknown".
  auto ep = stream_.tcp().socket().remote_endpoint(ec);
  if (!ec) peer_ = ep.address();
}

// Moves to the stream's executor before anything touches the stream. The session must already be
// owned by a shared_ptr, so this cannot be called from the constructor.
void HttpSession::Run() {
  net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::Start, shared_from_this()));
}

void HttpSession::Start() {
  if (!state_->tls()) return DoRead();
  // The handshake shares the headers' deadline: a client that opens a
  // connection and says nothing holds its place no longer.
  stream_.tcp().expires_after(state_->limits().http_header_timeout);
  // Detection has to read some bytes to decide. They stay in `buffer_` for the handshake or the
  // HTTP parser, whichever comes next.
  beast::async_detect_ssl(stream_.tcp(), buffer_,
                          beast::bind_front_handler(&HttpSession::OnDetect, shared_from_this()));
}

void HttpSession::OnDetect(beast::error_code ec, bool tls) {
  if (ec) return fail(ec, "detect tls");
  if (!tls) {
    // Plain HTTP on a port that serves TLS: the request's headers are still read, but OnHeader
    // answers them with a redirect only.
    redirect_only_ = true;
    return DoRead();
  }
  stream_.StartTls(state_->tls()->Current());
  stream_.tcp().expires_after(state_->limits().http_header_timeout);
  // The handshake is given the bytes detection took off the socket; without them it would miss the
  // start of the client's first message.
  stream_.tls().async_handshake(net::ssl::stream_base::server, buffer_.data(),
                                beast::bind_front_handler(&HttpSession::OnHandshake, shared_from_this()));
}

void HttpSession::OnHandshake(beast::error_code ec, std::size_t used) {
  if (ec) return fail(ec, "tls handshake");
  // `used` is how much of the buffer the handshake took; only that much is dropped.
  buffer_.consume(used);
  DoRead();
}

void HttpSession::DoRead() {
  // A parser reads one message only, so each request gets a new one, with its limits set before
  // reading. `buffer_` is kept, as it may already hold the start of the next request.
  parser_.emplace();
  parser_->body_limit(state_->limits().max_http_body);
  parser_->header_limit(static_cast<std::uint32_t>(state_->limits().max_http_header));
  // On a kept-alive connection this also bounds the idle wait for the next request, since OnWrite
  // comes straight back here.
  stream_.tcp().expires_after(state_->limits().http_header_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&HttpSession::OnHeader, shared_from_this()));
}

void HttpSession::OnHeader(beast::error_code ec, std::size_t bytes) {
  // OnRead sorts the errors of both reads, so a closed connection and the size limits are handled
  // in one place.
  if (ec) return OnRead(ec, bytes);
  if (redirect_only_) return RedirectToTls(parser_->get());
  // A request without a body is complete with its headers and needs no second read.
  if (parser_->is_done()) return Route(parser_->release());
  // The body gets a deadline of its own, counted from the end of the headers.
  stream_.tcp().expires_after(state_->limits().http_timeout);
  http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::OnRead, shared_from_this()));
}

void HttpSession::OnRead(beast::error_code ec, std::size_t) {
  // The client closed between requests, which is the normal end and is not logged as a failure.
  if (ec == http::error::end_of_stream) return DoClose();
  if (ec == http::error::header_limit) {
    // No complete request was released to take a version from, hence 11 for HTTP/1.1. The
    // connection must not be kept: the unread rest of this request would be parsed as the next
    // one.
    return Reply(JsonError(http::status::request_header_fields_too_large, 11, false, "headers_too_large",
                           "the request's headers are over the limit"));
  }
  // A Content-Length over the limit is known with the headers already.
  if (ec == http::error::body_limit) {
    return Reply(JsonError(http::status::payload_too_large, 11, false, "too_large", "the body is over the limit"));
  }
  if (ec) return fail(ec, "http read");
  Route(parser_->release());
}

// The address that connection limits and account operations are counted against. Forwarding
// headers matter only when the peer is a configured proxy, since otherwise a client could pick its
// own address. With "a, b" in X-Forwarded-For the answer is b; if that is not an address,
// X-Real-IP is tried, then the peer itself.
std::string HttpSession::ClientAddress(const Request& req) const {
  std::string peer = peer_.is_unspecified() ? "unknown" : peer_.to_string();
  if (!state_->IsTrustedProxy(peer_)) return peer;
  auto parse = [](std::string_view text) -> std::string {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    boost::system::error_code ec;
    auto a = net::ip::make_address(text, ec);
    // Printing the parsed address gives different spellings of one IPv6 address the same text.
    // Anything that does not parse gives an empty string, which sends the caller to its next
    // source.
    return ec ? std::string() : a.to_string();
  };
  // The last hop is the address the proxy itself saw; earlier ones are
  // whatever the client claimed.
  std::string_view forwarded;
  // When the header is repeated, the last line wins, as it holds the latest hop.
  for (auto range = req.equal_range("X-Forwarded-For"); range.first != range.second; ++range.first)
    forwarded = range.first->value();
  if (!forwarded.empty()) {
    auto comma = forwarded.rfind(',');
    if (std::string a = parse(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1)); !a.empty())
      return a;
  }
  if (std::string a = parse(req["X-Real-IP"]); !a.empty()) return a;
  return peer;
}

void HttpSession::RedirectToTls(const Request& req) {
  std::string_view host = req[http::field::host];
  if (host.empty()) {
    return Reply(JsonError(http::status::bad_request, req.version(), false, "bad_request",
                           "this server speaks HTTPS only"));
  }
  std::string_view target = req.target();
  // A target such as "*" or an absolute URL cannot follow a host name, so it is replaced by the
  // root.
  if (!target.starts_with('/')) target = "/";
  // 308 makes the client repeat the same method and body, where a 301 may turn a POST into a GET.
  http::response<http::string_body> res{http::status::permanent_redirect, req.version()};
  res.set(http::field::server, "salvo-server");
  // The Host value is used with its port, which fits because the same port takes both plain and
  // TLS connections.
  res.set(http::field::location, "https://" + std::string(host) + std::string(target));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = "this server speaks HTTPS only\n";
  res.prepare_payload();
  Reply(std::move(res));
}

void HttpSession::Route(Request req) {
  std::string_view target = req.target();
  // `target` and `path` are views into `req`, so they must not be used once it has been moved
  // away.
  std::string_view path = target.substr(0, target.find('?'));
  // Worked out for each request, since a proxy may send several clients' requests over one
  // connection.
  client_ = ClientAddress(req);

  // Comes before the path checks, so an upgrade to any path is answered by Upgrade and not by a
  // static file.
  if (beast::websocket::is_upgrade(req)) return Upgrade(std::move(req));

  if (path == "/healthz") {
    // "storage_full" still serves reads: 200, so a supervisor does not restart it.
    std::string store = state_->tree().StoreState();
    bool ok = store != code::kUnavailable;
    return Reply(JsonResponse(ok ? http::status::ok : http::status::service_unavailable, req.version(),
                              req.keep_alive(),
                              json::object{{"status", store}, {"protocol", kProtocolVersion}}));
  }
  if (path.starts_with("/auth/")) return Auth(std::move(req));
  if (state_->web_root()) {
    bool keep = req.keep_alive();
    return Send(ServeStatic(*state_->web_root(), req, stream_.is_tls()), keep);
  }
  Reply(JsonError(http::status::not_found, req.version(), req.keep_alive(), "not_found", "no such resource"));
}

// Hands the connection to a WebsocketSession, or refuses it with an answer that closes it. The
// place in the total count is taken last: no refusal follows it, so none has to give it back.
void HttpSession::Upgrade(Request req) {
  std::string_view target = req.target();
  if (target.substr(0, target.find('?')) != "/db")
    return Reply(JsonError(http::status::not_found, req.version(), false, "not_found", "WebSocket path is /db"));
  if (!state_->healthy())
    return Reply(JsonError(http::status::service_unavailable, req.version(), false, "unavailable", "store failed"));
  AddressSlots::Slot slot = state_->AdmitWebsocket(client_);
  if (!slot) {
    spdlog::info("http: refused a WebSocket connection: {} has {} open", client_,
                 state_->limits().max_connections_per_address);
    return Reply(JsonError(http::status::service_unavailable, req.version(), false, "too_many_connections",
                           "too many connections from this address"));
  }
  if (!state_->TryAddConnection()) {
    spdlog::warn("http: refused a WebSocket connection: {} open", state_->connections());
    return Reply(JsonError(http::status::service_unavailable, req.version(), false, "too_many_connections",
                           "too many connections"));
  }
  // The HTTP deadline is still armed and would otherwise cut off the long-lived connection.
  stream_.tcp().expires_never();
  // The WebSocket place replaces the HTTP one.
  stream_.SetSlot(std::move(slot));
  // What the client sent after the request without waiting for the answer.
  std::string ahead = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  // The stream moves out, so this session must not touch it again; with no operation of its own
  // pending, it ends once the current handler returns.
  std::make_shared<WebsocketSession>(std::move(stream_), state_)->Run(std::move(req), std::move(ahead));
}

// Checks an account request and passes it to the accounts service. The answer comes later through
// `back`, and until then no read is started, so a connection has one request in progress at most.
void HttpSession::Auth(Request req) {
  unsigned version = req.version();
  bool keep = req.keep_alive();
  std::string_view path = req.target();
  path = path.substr(0, path.find('?'));
  // A browser's CORS preflight, sent before a cross-origin request with a JSON body or an
  // Authorization header. It is answered ahead of the path check, and the browser may reuse the
  // answer for 600 seconds.
  if (req.method() == http::verb::options) {
    http::response<http::string_body> res{http::status::no_content, version};
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_allow_methods, "POST, OPTIONS");
    res.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
    res.set(http::field::access_control_max_age, "600");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keep);
    res.prepare_payload();
    return Reply(std::move(res));
  }
  if (path != "/auth/signup" && path != "/auth/signin" && path != "/auth/delete")
    return Reply(JsonError(http::status::not_found, version, keep, "not_found", "no such account operation"));
  if (req.method() != http::verb::post)
    return Reply(JsonError(http::status::method_not_allowed, version, keep, "method_not_allowed", "use POST"));

  auto self = shared_from_this();
  // Posts the reply to the stream's executor, so the stream is used there whichever thread calls
  // back. `self` keeps the session alive meanwhile; `version` and `keep` are copied because the
  // request is gone by then.
  auto back = [self, version, keep](AccountReply reply) {
    net::post(self->stream_.get_executor(),
              [self, version, keep, reply = std::move(reply)] { self->SendAccountReply(version, keep, reply); });
  };
  // Deletion is authorised by the bearer token alone and reads no body, so it branches off before
  // the JSON checks.
  if (path == "/auth/delete") {
    std::string_view auth = req[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    if (!auth.starts_with(kBearer))
      return Reply(JsonError(http::status::unauthorized, version, keep, "invalid_token",
                             "an Authorization: Bearer token is needed"));
    return state_->accounts().Delete(std::string(auth.substr(kBearer.size())), client_, back);
  }

  std::string_view type = req[http::field::content_type];
  // A prefix test, so "application/json; charset=utf-8" passes as well.
  if (!type.starts_with("application/json"))
    return Reply(JsonError(http::status::unsupported_media_type, version, keep, "unsupported_media_type",
                           "send Content-Type: application/json"));
  boost::system::error_code ec;
  json::value body = json::parse(req.body(), ec);
  // Null for a parse error and for JSON that is not an object, so the one check below covers every
  // malformed body.
  const json::object* o = (!ec && body.is_object()) ? &body.get_object() : nullptr;
  const json::value* email = o ? o->if_contains("email") : nullptr;
  const json::value* password = o ? o->if_contains("password") : nullptr;
  if (!email || !password || !email->is_string() || !password->is_string())
    return Reply(JsonError(http::status::bad_request, version, keep, "bad_request",
                           "send a JSON object with \"email\" and \"password\" strings"));
  std::string e(email->get_string()), p(password->get_string());
  if (path == "/auth/signup") {
    state_->accounts().SignUp(std::move(e), std::move(p), client_, back);
  } else {
    state_->accounts().SignIn(std::move(e), std::move(p), client_, back);
  }
}

void HttpSession::SendAccountReply(unsigned version, bool keep_alive, const AccountReply& reply) {
  auto res = JsonResponse(static_cast<http::status>(reply.status), version, keep_alive, reply.body);
  // Zero means there is no wait to announce, and the header is left out.
  if (reply.retry_after > 0) res.set(http::field::retry_after, std::to_string(reply.retry_after));
  Reply(std::move(res));
}

template <class Body>
void HttpSession::Reply(http::response<Body>&& res) {
  // Added only over TLS, as browsers ignore this header on plain HTTP.
  if (stream_.is_tls()) res.set(http::field::strict_transport_security, kHsts);
  // Read before the response is moved into the generator.
  bool keep = res.keep_alive();
  Send(http::message_generator(std::move(res)), keep);
}

void HttpSession::Send(http::message_generator msg, bool keep_alive) {
  stream_.tcp().expires_after(state_->limits().http_send_timeout);
  beast::async_write(stream_, std::move(msg),
                     beast::bind_front_handler(&HttpSession::OnWrite, shared_from_this(), keep_alive));
}

// `keep_alive` was bound by Send, because the message itself is gone once written.
void HttpSession::OnWrite(bool keep_alive, beast::error_code ec, std::size_t) {
  if (ec) return fail(ec, "http write");
  if (!keep_alive) return DoClose();
  DoRead();
}

void HttpSession::DoClose() {
  if (stream_.is_tls()) {
    // close_notify, then the socket goes with the session.
    stream_.tcp().expires_after(std::chrono::seconds(5));
    // The empty handler is there to hold `self`: the stream has to outlive the shutdown.
    stream_.tls().async_shutdown([self = shared_from_this()](beast::error_code) {});
    return;
  }
  beast::error_code ec;
  // Closes the sending side only, so the client can still read the last answer. An error no longer
  // matters, as the connection is ending.
  stream_.tcp().socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace salvo::server
