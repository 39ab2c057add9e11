#include "backends/netclient/net_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "backends/dbclient/client_core.h"
#include "platform/guarded_dispatcher.h"
#include "platform/lifetime.h"
#include "platform/status.h"

namespace salvo::netclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
using asio::awaitable;

struct ServerAddress {
  std::string host;
  std::string port;
  bool tls = false;
  Status status;  // ok when usable
  // The Host header's form: an IPv6 address in brackets.
  std::string authority() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
};

ServerAddress ParseServerUrl(std::string_view url) {
  ServerAddress a;
  // The accounts speak HTTP and the tree WebSocket on the same address, so
  // either scheme names it.
  struct Scheme {
    std::string_view prefix;
    bool tls;
  };
  constexpr Scheme kSchemes[] = {{"ws://", false}, {"http://", false}, {"wss://", true}, {"https://", true}};
  const Scheme* scheme = nullptr;
  for (const auto& s : kSchemes)
    if (url.substr(0, s.prefix.size()) == s.prefix) scheme = &s;
  if (!scheme) {
    a.status = Status::Error(status_code::kInvalidArgument,
                             "server address must start with ws://, wss://, http:// or https:// (got \"" +
                                 std::string(url) + "\")");
    return a;
  }
  a.tls = scheme->tls;
  url.remove_prefix(scheme->prefix.size());
  if (auto slash = url.find('/'); slash != std::string_view::npos) {
    if (url.substr(slash) != "/") {
      a.status = Status::Error(status_code::kInvalidArgument, "server address must not have a path");
      return a;
    }
    url = url.substr(0, slash);
  }
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos || (url.front() == '[' && url.back() == ']')) {
    a.host = std::string(url);
    a.port = a.tls ? "443" : "80";
  } else {
    a.host = std::string(url.substr(0, colon));
    a.port = std::string(url.substr(colon + 1));
  }
  if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  bool port_ok = !a.port.empty() && a.port.size() <= 5 &&
                 a.port.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoi(a.port) > 0 && std::stoi(a.port) < 65536;
  if (a.host.empty() || !port_ok)
    a.status = Status::Error(status_code::kInvalidArgument, "server address has no usable host and port");
  return a;
}

// The client side of TLS: TLS 1.2 or later, the server's certificate checked
// against the system's trusted certificates, or against `ca_file` alone when
// one is given (a server with a certificate of its own making). An
// "unavailable" error when the trust cannot be read.
Status MakeTlsContext(const std::string& ca_file, std::unique_ptr<ssl::context>* out) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->set_verify_mode(ssl::verify_peer);
  beast::error_code ec;
  if (ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
    if (ec)
      return Status::Error(status_code::kUnavailable,
                           "the system's trusted certificates cannot be read (" + ec.message() + ")");
  } else {
    ctx->load_verify_file(ca_file, ec);
    if (ec)
      return Status::Error(status_code::kUnavailable,
                           "CA file " + ca_file + " cannot be read as PEM certificates (" + ec.message() + ")");
  }
  *out = std::move(ctx);
  return Status::Ok();
}

double Seconds(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000; }

// Rethrows what escapes a coroutine, so a fault in the client ends the
// program instead of silently stopping the network.
void Rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// The kept account as a file of its own, readable by its owner only,
// replaced whole (written beside, then renamed).
class FileTokenStorage : public dbclient::TokenStorage {
 public:
  explicit FileTokenStorage(std::string folder) : folder_(std::move(folder)) {}
  std::string Load() override {
    std::ifstream in(File(), std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Save(const std::string& record) override {
    std::error_code ec;
    if (record.empty()) {
      std::filesystem::remove(File(), ec);
      return;
    }
    std::filesystem::create_directories(folder_, ec);
    const std::string tmp = File() + ".new";
    {
      const mode_t old = umask(077);
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      umask(old);
      out << record;
      if (!out.flush()) {
        std::fprintf(stderr, "netclient: cannot keep the account in %s\n", folder_.c_str());
        return;
      }
    }
    std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ec);
    std::filesystem::rename(tmp, File(), ec);
  }

 private:
  std::string File() const { return (std::filesystem::path(folder_) / "salvo-account").string(); }
  std::string folder_;
};

}  // namespace

// ---- Network -------------------------------------------------------------------

struct Network::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
};

Network::Network(int threads) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < std::max(threads, 1); ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
}

Network::~Network() {
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

asio::io_context& Network::context() { return impl_->ioc; }

std::shared_ptr<Network> Network::Shared() {
  static std::mutex mu;
  static std::weak_ptr<Network> shared;
  std::lock_guard lock(mu);
  auto n = shared.lock();
  if (!n) {
    n = std::make_shared<Network>(1);
    shared = n;
  }
  return n;
}

// ---- The transport and the core on one strand -----------------------------------------

struct NetClient::Impl : dbclient::Transport, std::enable_shared_from_this<NetClient::Impl> {
  // One WebSocket, plain or over TLS. Shared with its reader and writer so
  // the stream outlives an operation still in progress when it is closed.
  struct Socket {
    Socket(asio::strand<asio::io_context::executor_type>& s, ssl::context* tls) {
      if (tls)
        secure.emplace(s, *tls);
      else
        plain.emplace(s);
    }
    beast::tcp_stream& tcp() { return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure); }
    std::optional<websocket::stream<beast::tcp_stream>> plain;
    std::optional<websocket::stream<TlsStream>> secure;
    std::deque<std::string> out;
    bool writing = false;
    bool closed = false;  // closed by the core: no event of it follows
  };

  Impl(Dispatcher& d, Options o, Network& network)
      : strand(asio::make_strand(network.context())),
        guarded(d),
        options(std::move(o)),
        address(ParseServerUrl(options.server_url)),
        start(Clock::now()),
        tick(strand) {
    if (address.status.ok() && address.tls) address.status = MakeTlsContext(options.ca_file, &tls);
    if (!options.account_folder.empty()) storage = std::make_unique<FileTokenStorage>(options.account_folder);
    dbclient::Options c;
    c.reconnect_min = Seconds(options.reconnect_min);
    c.reconnect_max = Seconds(options.reconnect_max);
    c.offline_write_limit = Seconds(options.offline_write_limit);
    c.read_wait_limit = Seconds(options.read_wait_limit);
    c.queue_limit = options.queue_limit;
    c.check_limit = Seconds(options.check_limit);
    c.check_retry = 0.1;
    c.delete_flush_limit = Seconds(options.delete_flush_limit);
    c.log = [this](LogLevel level, const std::string& text) { Tell(level, text); };
    core = std::make_unique<dbclient::ClientCore>(
        *this, outbox, [this] { return std::chrono::duration<double>(Clock::now() - start).count(); }, c,
        storage.get());
  }

  asio::strand<asio::io_context::executor_type> strand;
  GuardedDispatcher guarded;
  // What the core hands the game (completions, reports) goes out through
  // here, on the strand. The busy state is brought up to date and the work
  // posted under one lock: a game that has just heard its last write end
  // finds nothing pending, and a FlushPendingWrites that sees nothing pending
  // returns only once that completion is already posted.
  struct Outbox : Dispatcher {
    Impl& impl;
    explicit Outbox(Impl& i) : impl(i) {}
    void Post(std::function<void()> work) override { impl.RefreshBusy(&work); }
  } outbox{*this};
  Options options;
  ServerAddress address;
  std::unique_ptr<ssl::context> tls;  // for https:// and wss://
  Clock::time_point start;
  std::unique_ptr<dbclient::TokenStorage> storage;
  std::unique_ptr<dbclient::ClientCore> core;  // on the strand only
  asio::steady_timer tick;
  bool stopped = false;  // on the strand
  std::map<int, std::shared_ptr<Socket>> sockets;
  int next_socket = 1;
  std::atomic<bool> connected{false};

  // What FlushPendingWrites waits for: calls handed to the strand and not yet
  // run, and whether the core is busy.
  std::mutex busy_mu;
  std::condition_variable busy_cv;
  int handed = 0;          // guarded by busy_mu
  bool core_busy = false;  // guarded by busy_mu

  // ---- Game side (the frame loop's thread) ----
  // The live registrations by path and key; a report runs only while its
  // registration's lifetime lasts.
  std::map<std::tuple<std::string, const void*, std::string>, Lifetime> live;

  // Connection trouble, told on the frame loop as the engine's log wants it.
  void Tell(LogLevel level, const std::string& text) {
    if (options.log) {
      guarded.Post([log = options.log, level, text] { log(level, text); });
    } else {
      std::fprintf(stderr, "netclient: %s\n", text.c_str());
    }
  }

  // Runs `fn` on the strand with the core, then notes whether it is busy.
  void Run(std::function<void(dbclient::ClientCore&)> fn) {
    {
      std::lock_guard lock(busy_mu);
      ++handed;
    }
    asio::post(strand, [self = shared_from_this(), fn = std::move(fn)] {
      if (!self->stopped) fn(*self->core);
      self->Settle(-1);
    });
  }
  // On the strand: the core's busy state as FlushPendingWrites sees it, and
  // the work for the game posted with it (the game's dispatcher never calls
  // back into this client while holding its own lock).
  void RefreshBusy(std::function<void()>* work = nullptr) {
    const bool busy = !stopped && core && core->Busy();
    std::lock_guard lock(busy_mu);
    core_busy = busy;
    if (work) guarded.Post(std::move(*work));
    if (handed == 0 && !core_busy) busy_cv.notify_all();
  }
  // On the strand, after anything the core did.
  void Settle(int handed_delta = 0) {
    const bool busy = !stopped && core->Busy();
    connected = !stopped && core->Connected();
    std::lock_guard lock(busy_mu);
    handed += handed_delta;
    core_busy = busy;
    if (handed == 0 && !core_busy) busy_cv.notify_all();
  }

  void Start() {
    asio::co_spawn(strand, Ticker(shared_from_this()), Rethrow);
  }

  static awaitable<void> Ticker(std::shared_ptr<Impl> self) {
    for (;;) {
      beast::error_code ec;
      self->tick.expires_after(std::chrono::milliseconds(20));
      co_await self->tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped) co_return;
      self->core->Tick();
      self->Settle();
    }
  }

  void Stop() {
    stopped = true;
    tick.cancel();
    for (auto& [id, s] : sockets) {
      s->closed = true;
      s->tcp().close();
    }
    sockets.clear();
    core.reset();  // closes nothing more: the sockets are gone
    Settle();
  }

  // ---- dbclient::Transport (on the strand) ----
  int OpenSocket() override {
    if (!address.status.ok()) return -1;
    const int id = next_socket++;
    auto s = std::make_shared<Socket>(strand, tls.get());
    sockets[id] = s;
    asio::co_spawn(strand, RunSocket(shared_from_this(), id, s), Rethrow);
    return id;
  }

  void Send(int socket, const std::string& text) override {
    auto it = sockets.find(socket);
    if (it == sockets.end()) return;
    auto& s = it->second;
    s->out.push_back(text);
    if (s->writing) return;
    if (s->plain)
      asio::co_spawn(strand, Write(shared_from_this(), s, *s->plain), Rethrow);
    else
      asio::co_spawn(strand, Write(shared_from_this(), s, *s->secure), Rethrow);
  }

  void Close(int socket) override {
    auto it = sockets.find(socket);
    if (it == sockets.end()) return;
    it->second->closed = true;
    it->second->tcp().close();
    sockets.erase(it);
  }

  void Http(int request, const std::string& method, const std::string& path, const std::string& body,
            const std::string& bearer) override {
    asio::co_spawn(strand, DoHttp(shared_from_this(), request, method, path, body, bearer), Rethrow);
  }

  // Tells the core a socket ended, unless it closed the socket itself.
  void Ended(int id, const std::shared_ptr<Socket>& s, int code) {
    if (stopped || s->closed) return;
    s->closed = true;
    sockets.erase(id);
    core->OnSocketClosed(id, code);
    Settle();
  }

  // The TLS handshake of a connected stream: the server's name sent (SNI)
  // and its certificate checked for the name or address of the server
  // address. An "unavailable" error saying why (also logged): a refused
  // certificate ends the attempt like any failed connection, and nothing
  // is ever sent in the clear instead.
  awaitable<Status> Handshake(TlsStream& stream) {
    SSL* ssl = stream.native_handle();
    beast::error_code ec;
    asio::ip::make_address(address.host, ec);
    const bool named = static_cast<bool>(ec);  // not an IP address
    if (named) {
      SSL_set_tlsext_host_name(ssl, address.host.c_str());
      SSL_set1_host(ssl, address.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.host.c_str());
    }
    ec = {};
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return Status::Ok();
    std::string why;
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK)
      why = "the server's certificate failed verification: " + std::string(X509_verify_cert_error_string(verify));
    else
      why = "the TLS handshake failed: " + ec.message();
    if (!stopped) Tell(LogLevel::Error, "salvo-server at " + address.authority() + ": " + why);
    co_return Status::Error(status_code::kUnavailable, std::move(why));
  }

  static awaitable<void> RunSocket(std::shared_ptr<Impl> self, int id, std::shared_ptr<Socket> s) {
    beast::error_code ec;
    tcp::resolver resolver(self->strand);
    auto results = co_await resolver.async_resolve(self->address.host, self->address.port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec || s->closed) co_return self->Ended(id, s, 1006);
    auto& tcp_layer = s->tcp();
    // Connecting and the TLS handshake together within the request timeout.
    tcp_layer.expires_after(self->options.request_timeout);
    co_await tcp_layer.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || s->closed) co_return self->Ended(id, s, 1006);
    tcp_layer.socket().set_option(tcp::no_delay(true), ec);
    if (s->secure) {
      const Status shook = co_await self->Handshake(s->secure->next_layer());
      if (!shook.ok() || s->closed) co_return self->Ended(id, s, 1006);
    }
    tcp_layer.expires_never();
    if (s->plain)
      co_await Session(self, id, s, *s->plain);
    else
      co_await Session(self, id, s, *s->secure);
  }

  // The WebSocket's upgrade and reading until it ends.
  template <class Ws>
  static awaitable<void> Session(std::shared_ptr<Impl> self, int id, std::shared_ptr<Socket> s, Ws& ws) {
    beast::error_code ec;
    websocket::stream_base::timeout t;
    t.handshake_timeout = self->options.request_timeout;
    t.idle_timeout = self->options.idle_timeout;
    t.keep_alive_pings = true;
    ws.set_option(t);
    ws.read_message_max(64u << 20);
    co_await ws.async_handshake(self->address.authority(), "/db", asio::redirect_error(asio::use_awaitable, ec));
    if (ec || s->closed) co_return self->Ended(id, s, 1006);
    ws.text(true);
    if (self->stopped) co_return;
    self->core->OnSocketOpen(id);
    self->Settle();
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || s->closed || self->stopped) break;
      self->core->OnSocketMessage(id, beast::buffers_to_string(buffer.data()));
      self->Settle();
    }
    if (s->closed || self->stopped) co_return;
    int code = 1006;
    if (ec == websocket::error::closed) code = ws.reason().code;
    self->Ended(id, s, code);
  }

  template <class Ws>
  static awaitable<void> Write(std::shared_ptr<Impl> self, std::shared_ptr<Socket> s, Ws& ws) {
    (void)self;  // held only to keep the state alive while the write runs
    s->writing = true;
    while (!s->out.empty() && !s->closed) {
      std::string text = std::move(s->out.front());
      s->out.pop_front();
      beast::error_code ec;
      co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // The reader sees the end too and tells the core.
        s->tcp().close();
        break;
      }
    }
    s->writing = false;
  }

  // One request and its answer on a connected stream: the status (0 when
  // there is no answer) and the body.
  template <class Stream>
  static awaitable<std::pair<int, std::string>> Exchange(Stream& stream, http::request<http::string_body>& req) {
    beast::error_code ec;
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::pair<int, std::string>{0, ""};
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::pair<int, std::string>{0, ""};
    co_return std::pair<int, std::string>{res.result_int(), std::move(res.body())};
  }

  static awaitable<void> DoHttp(std::shared_ptr<Impl> self, int request, std::string method, std::string target,
                                std::string body, std::string bearer) {
    std::pair<int, std::string> answer{0, ""};  // for status 0: why, when known
    if (self->address.status.ok()) {
      beast::error_code ec;
      tcp::resolver resolver(self->strand);
      auto results = co_await resolver.async_resolve(self->address.host, self->address.port,
                                                     asio::redirect_error(asio::use_awaitable, ec));
      beast::tcp_stream stream(self->strand);
      if (!ec) {
        stream.expires_after(self->options.request_timeout);
        co_await stream.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
      }
      http::request<http::string_body> req{method == "GET" ? http::verb::get : http::verb::post, target, 11};
      req.set(http::field::host, self->address.authority());
      if (!body.empty()) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(body);
      }
      if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
      req.prepare_payload();
      if (!ec && self->tls) {
        TlsStream secure(std::move(stream), *self->tls);
        Status shook = co_await self->Handshake(secure);
        if (shook.ok())
          answer = co_await Exchange(secure, req);
        else
          answer.second = std::move(shook.message);
        // No close_notify: the answer is read whole, and waiting on the
        // server's would only delay the call.
        beast::get_lowest_layer(secure).close();
      } else if (!ec) {
        answer = co_await Exchange(stream, req);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      }
    }
    if (self->stopped) co_return;
    self->core->OnHttpDone(request, answer.first, answer.second);
    self->Settle();
  }
};

// ---- NetClient ---------------------------------------------------------------------

NetClient::NetClient(Dispatcher& dispatcher, Options options, std::shared_ptr<Network> network)
    : network_(network ? std::move(network) : Network::Shared()),
      impl_(std::make_shared<Impl>(dispatcher, std::move(options), *network_)) {
  impl_->Start();
}

void NetClient::Stop() { impl_->guarded.Close(); }

NetClient::~NetClient() {
  impl_->guarded.Close();
  // The strand stops the core and its sockets; posted work that runs later
  // holds the shared state and finds it stopped.
  std::promise<void> stopped;
  asio::post(impl_->strand, [impl = impl_, &stopped] {
    impl->Stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  // Closed sockets and cancelled timers end their work at once; the state is
  // then ours alone and goes here, before the network may go. Work stuck
  // longer (a slow name lookup) keeps the network alive for the process.
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (impl_.use_count() > 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (impl_.use_count() > 1) new std::shared_ptr<Network>(network_);  // deliberately kept
  impl_.reset();
}

void NetClient::CheckDependencies(std::function<void(DependencyStatus)> done) {
  if (!impl_->address.status.ok()) {
    impl_->guarded.Post([log = impl_->options.log, why = impl_->address.status.message, done = std::move(done)] {
      if (log) log(LogLevel::Error, why);
      if (done) done(DependencyStatus::UnavailableInvalid);
    });
    return;
  }
  impl_->Run([done = std::move(done)](dbclient::ClientCore& c) mutable { c.CheckDependencies(std::move(done)); });
}

std::string NetClient::NewPushKey() { return impl_->core->NewPushKey(); }

void NetClient::Update(const std::string& path, Value::Map values, WriteDone done) {
  impl_->Run([path, values = std::move(values), done = std::move(done)](dbclient::ClientCore& c) mutable {
    c.Update(path, std::move(values), std::move(done));
  });
}

void NetClient::UpdateIf(const std::string& path, Value::Map expected, Value::Map values, ConditionalDone done) {
  impl_->Run([path, expected = std::move(expected), values = std::move(values),
              done = std::move(done)](dbclient::ClientCore& c) mutable {
    c.UpdateIf(path, std::move(expected), std::move(values), std::move(done));
  });
}

void NetClient::Remove(const std::string& path, WriteDone done) {
  impl_->Run([path, done = std::move(done)](dbclient::ClientCore& c) mutable { c.Remove(path, std::move(done)); });
}

void NetClient::Get(const std::string& path, ReadDone done) {
  impl_->Run([path, done = std::move(done)](dbclient::ClientCore& c) mutable { c.Get(path, std::move(done)); });
}

void NetClient::GetWhere(const std::string& path, ChildFilter filter, ReadDone done) {
  impl_->Run([path, filter = std::move(filter), done = std::move(done)](dbclient::ClientCore& c) mutable {
    c.GetWhere(path, std::move(filter), std::move(done));
  });
}

void NetClient::Listen(const std::string& path, ListenerKey key, ValueHandler handler) {
  Lifetime& slot = impl_->live[{path, key.owner, key.handler}];
  slot = Lifetime();  // replaced: the earlier handler hears nothing more
  ValueHandler guarded = slot.guard().Bind(std::move(handler));
  impl_->Run([path, key = std::move(key), guarded = std::move(guarded)](dbclient::ClientCore& c) mutable {
    c.Listen(path, std::move(key), std::move(guarded));
  });
}

void NetClient::Unlisten(const std::string& path, const ListenerKey& key) {
  auto it = impl_->live.find({path, key.owner, key.handler});
  if (it != impl_->live.end()) impl_->live.erase(it);  // its reports on their way are dropped
  impl_->Run([path, key](dbclient::ClientCore& c) { c.Unlisten(path, key); });
}

void NetClient::OnDisconnectUpdate(const std::string& path, Value::Map values, WriteDone done) {
  impl_->Run([path, values = std::move(values), done = std::move(done)](dbclient::ClientCore& c) mutable {
    c.OnDisconnectUpdate(path, std::move(values), std::move(done));
  });
}

void NetClient::OnDisconnectRemove(const std::string& path, WriteDone done) {
  impl_->Run([path, done = std::move(done)](dbclient::ClientCore& c) mutable {
    c.OnDisconnectRemove(path, std::move(done));
  });
}

void NetClient::CancelOnDisconnect(const std::string& path, WriteDone done) {
  impl_->Run([path, done = std::move(done)](dbclient::ClientCore& c) mutable {
    c.CancelOnDisconnect(path, std::move(done));
  });
}

bool NetClient::FlushPendingWrites(int timeout_ms) {
  Impl* impl = impl_.get();
  std::unique_lock lock(impl->busy_mu);
  return impl->busy_cv.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                                [impl] { return impl->handed == 0 && !impl->core_busy; });
}

void NetClient::CreateUser(const std::string& email, const std::string& password, AuthDone done) {
  impl_->Run([email, password, done = std::move(done)](dbclient::ClientCore& c) mutable {
    c.CreateUser(email, password, std::move(done));
  });
}

void NetClient::SignIn(const std::string& email, const std::string& password, AuthDone done) {
  impl_->Run([email, password, done = std::move(done)](dbclient::ClientCore& c) mutable {
    c.SignIn(email, password, std::move(done));
  });
}

void NetClient::RestoreKeptUser(AuthDone done) {
  impl_->Run([done = std::move(done)](dbclient::ClientCore& c) mutable { c.RestoreKeptUser(std::move(done)); });
}

std::optional<AuthUser> NetClient::CurrentUser() const { return impl_->core->CurrentUser(); }

bool NetClient::DeleteCurrentUser(std::function<void(Outcome)> done) {
  if (!CurrentUser()) return false;
  impl_->Run([impl = impl_.get(), done = std::move(done)](dbclient::ClientCore& c) mutable {
    // Signed out meanwhile (the account was refused): the deletion fails.
    if (!c.DeleteCurrentUser(done) && done) impl->guarded.Post([done] { done(Outcome::Faulted); });
  });
  return true;
}

bool NetClient::Connected() const { return impl_->connected; }

}  // namespace salvo::netclient
