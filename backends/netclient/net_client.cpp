#include "backends/netclient/net_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "tree/path.h"
#include "tree/push_key.h"
#include "tree/value_json.h"

namespace salvo::netclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;

// The server closes a connection whose frame is larger than this; such a
// request would be sent again after every reconnect, so it is refused here.
constexpr std::size_t kMaxFrame = 262144;

struct ServerAddress {
  std::string host;
  std::string port;
  std::string error;  // "" when usable
};

ServerAddress ParseServerUrl(std::string_view url) {
  ServerAddress a;
  constexpr std::string_view kScheme = "ws://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    a.error = "server address must start with ws:// (got \"" + std::string(url) + "\")";
    return a;
  }
  url.remove_prefix(kScheme.size());
  if (auto slash = url.find('/'); slash != std::string_view::npos) {
    if (url.substr(slash) != "/") {
      a.error = "server address must not have a path";
      return a;
    }
    url = url.substr(0, slash);
  }
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos || (url.front() == '[' && url.back() == ']')) {
    a.host = std::string(url);
    a.port = "80";
  } else {
    a.host = std::string(url.substr(0, colon));
    a.port = std::string(url.substr(colon + 1));
  }
  if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  bool port_ok = !a.port.empty() && a.port.size() <= 5 &&
                 a.port.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoi(a.port) > 0 && std::stoi(a.port) < 65536;
  if (a.host.empty() || !port_ok) a.error = "server address has no usable host and port";
  return a;
}

DatabaseError ErrorOf(const json::object& o) {
  DatabaseError e{"internal", "the server's answer has no error"};
  if (auto* err = o.if_contains("error"); err && err->is_object()) {
    auto& eo = err->get_object();
    if (auto* c = eo.if_contains("code"); c && c->is_string())
      e.code = std::string(c->get_string());
    if (auto* m = eo.if_contains("message"); m && m->is_string())
      e.message = std::string(m->get_string());
  }
  return e;
}

std::string StringField(const json::object& o, std::string_view name) {
  if (auto* v = o.if_contains(name); v && v->is_string()) return std::string(v->get_string());
  return {};
}

// Rethrows what escapes a coroutine, so a fault in the client ends the
// program instead of silently stopping the network.
void Rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

// What the frame loop's thread sees. Posted work holds it, so it outlives the
// client; `alive` turns false in the client's destructor and posted work that
// runs later does nothing.
struct GameSide {
  std::atomic<bool> alive{true};
  std::mutex mu;
  struct Entry {
    std::string path;
    ListenerKey key;
    ValueHandler handler;
  };
  std::map<uint64_t, Entry> listeners;  // guarded by mu
  uint64_t next_listener = 1;           // guarded by mu
  std::optional<AuthUser> user;         // guarded by mu

  // Removes the registrations of `key` on `path`; their ids. The caller holds mu.
  std::vector<uint64_t> TakeListeners(const std::string& path, const ListenerKey& key) {
    std::vector<uint64_t> ids;
    for (auto it = listeners.begin(); it != listeners.end();) {
      if (it->second.path == path && it->second.key == key) {
        ids.push_back(it->first);
        it = listeners.erase(it);
      } else {
        ++it;
      }
    }
    return ids;
  }
};

// One WebSocket connection. Shared with its writer so the stream outlives a
// write still in progress when the connection is given up.
struct Session {
  explicit Session(asio::io_context& ioc) : ws(ioc) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> out;
  bool writing = false;
  bool open = false;  // authenticated and not yet dropped
};

struct NetClient::Impl {
  Impl(Dispatcher& d, Options o)
      : dispatcher(d),
        options(std::move(o)),
        address(ParseServerUrl(options.server_url)),
        wake(ioc),
        sweep(ioc) {}

  asio::io_context ioc;  // first member: destroyed last
  Dispatcher& dispatcher;
  Options options;
  ServerAddress address;
  std::shared_ptr<GameSide> game = std::make_shared<GameSide>();
  tree::PushKeyGenerator push_keys;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::thread thread;
  std::promise<void> stopped;

  // Writes issued and not yet answered, for FlushPendingWrites.
  std::mutex flush_mu;
  std::condition_variable flush_cv;
  int64_t pending_writes = 0;   // guarded by flush_mu
  int64_t pending_deletes = 0;  // guarded by flush_mu; account deletions not yet answered
  std::atomic<bool> connected{false};

  // ---- Everything below is touched only on the network thread. ----
  enum class Kind { Update, Remove, Get, Listen };
  struct Op {
    Kind kind;
    std::string path;
    Value::Map values;      // Update
    uint64_t listener = 0;  // Listen
    WriteDone write_done;   // Update, Remove
    ReadDone read_done;     // Get
    Clock::time_point waiting_since;
    bool is_write() const { return kind == Kind::Update || kind == Kind::Remove; }
  };
  struct ListenerState {
    std::string path;
    std::optional<int64_t> server_id;  // on the current connection
    bool listen_sent = false;          // a listen request waits in the outbox or for its answer
    bool removed = false;
    bool registered_before = false;  // was listening on an earlier connection
    bool suppress_repeat = false;    // next report: skip it when equal to `last`
    std::optional<Value> last;       // last value reported
  };

  std::deque<Op> outbox;           // waiting for a connection, in issue order
  std::map<int64_t, Op> inflight;  // sent, not answered; by id = send order
  std::map<uint64_t, ListenerState> listeners;
  std::unordered_map<int64_t, uint64_t> by_server_id;
  int64_t next_id = 1;
  std::optional<std::string> token;
  uint64_t token_epoch = 0;  // grows with every sign-in and deletion
  std::shared_ptr<Session> session;
  asio::steady_timer wake;   // backoff wait and waiting for a token; cancelled to wake
  asio::steady_timer sweep;  // faults operations that waited too long
  int attempts = 0;
  bool stopping = false;
  bool reported_unreachable = false;
  bool was_open = false;
  std::mt19937 rng{std::random_device{}()};

  // ---- Posting to the frame loop ----
  void ToGame(std::function<void()> fn) {
    dispatcher.Post([g = game, fn = std::move(fn)] {
      if (g->alive) fn();
    });
  }
  void Log(LogLevel level, std::string text) {
    if (options.log) {
      ToGame([this, level, text = std::move(text)] { options.log(level, text); });
    } else {
      std::fprintf(stderr, "netclient: %s\n", text.c_str());
    }
  }

  // An update or a removal from the game: refused on a bad path, else
  // counted as pending until the server answers.
  void IssueWrite(Kind kind, const std::string& path, Value::Map values, WriteDone done);
  void AddPendingWrite(int64_t n) {
    std::lock_guard lock(flush_mu);
    pending_writes += n;
    if (pending_writes == 0 && pending_deletes == 0) flush_cv.notify_all();
  }
  void AddPendingDelete(int64_t n) {
    std::lock_guard lock(flush_mu);
    pending_deletes += n;
    if (pending_writes == 0 && pending_deletes == 0) flush_cv.notify_all();
  }
  int64_t PendingWrites() {
    std::lock_guard lock(flush_mu);
    return pending_writes;
  }

  void FinishWrite(Op& op, Outcome outcome, DatabaseError error) {
    if (op.write_done) {
      ToGame([done = std::move(op.write_done), outcome, error = std::move(error)] {
        done(outcome, error);
      });
    }
    AddPendingWrite(-1);
  }
  void FinishRead(Op& op, ReadResult result) {
    ToGame([done = std::move(op.read_done), result = std::move(result)] {
      if (done) done(result);
    });
  }
  void Fault(Op& op, DatabaseError error) {
    if (op.is_write()) {
      FinishWrite(op, Outcome::Faulted, std::move(error));
    } else if (op.kind == Kind::Get) {
      ReadResult r;
      r.outcome = Outcome::Faulted;
      r.error = std::move(error);
      FinishRead(op, std::move(r));
    } else if (op.kind == Kind::Listen) {
      ReportError(op.listener, std::move(error));
    }
  }
  void Report(uint64_t id, ValueChange change) {
    ToGame([g = game, id, change = std::move(change)] {
      ValueHandler handler;
      {
        std::lock_guard lock(g->mu);
        auto it = g->listeners.find(id);
        if (it == g->listeners.end()) return;  // removed since
        handler = it->second.handler;
      }
      if (handler) handler(change);
    });
  }
  // An error ends the listener: it is neither reported nor registered again.
  void ReportError(uint64_t id, DatabaseError error) {
    auto it = listeners.find(id);
    if (it == listeners.end() || it->second.removed) return;
    if (it->second.server_id) by_server_id.erase(*it->second.server_id);
    listeners.erase(it);
    ValueChange change;
    change.error = std::move(error);
    Report(id, std::move(change));
  }

  // ---- Issuing ----
  void Issue(Op op) {
    if (session && session->open) {
      Send(std::move(op));
    } else if (outbox.size() >= options.queue_limit) {
      Fault(op,
            {"queue_full", "too many operations are waiting for the connection to salvo-server"});
    } else {
      op.waiting_since = Clock::now();
      outbox.push_back(std::move(op));
    }
  }

  void Send(Op op) {
    assert(session && session->open);
    int64_t id = next_id++;
    json::object o;
    o["id"] = id;
    o["path"] = op.path;
    switch (op.kind) {
      case Kind::Update:
        o["op"] = "update";
        o["value"] = tree::ToJson(Value(op.values));
        break;
      case Kind::Remove:
        o["op"] = "remove";
        break;
      case Kind::Get:
        o["op"] = "get";
        break;
      case Kind::Listen: {
        auto it = listeners.find(op.listener);
        if (it == listeners.end()) return;
        if (it->second.removed) {
          listeners.erase(it);
          return;
        }
        it->second.listen_sent = true;
        o["op"] = "listen";
        break;
      }
    }
    std::string text = json::serialize(o);
    if (text.size() > kMaxFrame) {
      Fault(op, {"too_large", "the request is larger than the server accepts (" +
                                  std::to_string(kMaxFrame) + " bytes)"});
      return;
    }
    inflight.emplace(id, std::move(op));
    Write(std::move(text));
  }

  void Write(std::string text) {
    session->out.push_back(std::move(text));
    if (!session->writing) {
      session->writing = true;
      asio::co_spawn(ioc, Writer(session), Rethrow);
    }
  }

  awaitable<void> Writer(std::shared_ptr<Session> s) {
    beast::error_code ec;
    while (!s->out.empty()) {
      co_await s->ws.async_write(asio::buffer(s->out.front()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // The reader notices too; closing makes sure it does at once.
        beast::get_lowest_layer(s->ws).close();
        break;
      }
      s->out.pop_front();
    }
    s->writing = false;
  }

  void SendUnlisten(int64_t server_id) {
    json::object o;
    o["op"] = "unlisten";
    o["id"] = next_id++;  // its answer matches nothing and is ignored
    o["listen"] = server_id;
    Write(json::serialize(o));
  }

  void AddListener(uint64_t id, std::string path) {
    ListenerState st;
    st.path = path;
    listeners.emplace(id, std::move(st));
    Op op{Kind::Listen, std::move(path), {}, id, {}, {}, {}};
    Issue(std::move(op));
  }

  void RemoveListeners(const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
      auto it = listeners.find(id);
      if (it == listeners.end()) continue;
      auto& st = it->second;
      if (st.server_id) {
        by_server_id.erase(*st.server_id);
        if (session && session->open) SendUnlisten(*st.server_id);
        listeners.erase(it);
      } else if (st.listen_sent) {
        st.removed = true;  // ended once its answer (or the drop) comes
      } else {
        listeners.erase(it);
      }
    }
  }

  // ---- Answers and events ----
  void HandleFrame(std::string_view text) {
    // Numbers are read exactly (a double the server sends arrives bit for
    // bit); the frame's own nesting adds a few levels above the tree's 32.
    tree::JsonFromText parsed = tree::ParseJson(text, tree::kMaxDepth + 8);
    json::value v = std::move(parsed.json);
    if (!parsed.ok() || !v.is_object()) {
      Log(LogLevel::Warning, "unreadable frame from salvo-server");
      return;
    }
    auto& o = v.get_object();
    if (auto* idv = o.if_contains("id")) {
      if (!idv->is_int64()) {
        Log(LogLevel::Warning, "salvo-server refused a request: " + ErrorOf(o).message);
        return;
      }
      auto it = inflight.find(idv->get_int64());
      if (it == inflight.end()) return;  // an unlisten's answer
      Op op = std::move(it->second);
      inflight.erase(it);
      auto* okv = o.if_contains("ok");
      bool ok = okv && okv->is_bool() && okv->get_bool();
      HandleAnswer(op, ok, o);
    } else if (auto* lv = o.if_contains("listen"); lv && lv->is_int64()) {
      HandleEvent(lv->get_int64(), o);
    }
  }

  void HandleAnswer(Op& op, bool ok, const json::object& o) {
    switch (op.kind) {
      case Kind::Update:
      case Kind::Remove:
        if (ok) {
          FinishWrite(op, Outcome::Completed, {});
        } else {
          FinishWrite(op, Outcome::Faulted, ErrorOf(o));
        }
        return;
      case Kind::Get: {
        ReadResult r;
        if (!ok) {
          r.outcome = Outcome::Faulted;
          r.error = ErrorOf(o);
        } else {
          auto* value = o.if_contains("value");
          auto converted = value ? tree::FromJson(*value) : tree::ValueFromJson{};
          if (!converted.ok()) {
            r.outcome = Outcome::Faulted;
            r.error = {"invalid_value",
                       "the server sent a value the tree cannot hold: " + converted.error};
          } else {
            r.outcome = Outcome::Completed;
            r.snapshot = DataSnapshot(std::string(tree::LastKey(op.path)),
                                      std::make_shared<const Value>(std::move(converted.value)));
          }
        }
        FinishRead(op, std::move(r));
        return;
      }
      case Kind::Listen: {
        auto it = listeners.find(op.listener);
        if (it == listeners.end()) return;
        auto& st = it->second;
        st.listen_sent = false;
        if (!ok) {
          if (st.removed) {
            listeners.erase(it);
          } else {
            ReportError(op.listener, ErrorOf(o));
          }
          return;
        }
        auto* lid = o.if_contains("listen");
        if (!lid || !lid->is_int64()) {
          ReportError(op.listener, {"internal", "the server's listen answer has no listen id"});
          return;
        }
        if (st.removed) {
          SendUnlisten(lid->get_int64());
          listeners.erase(it);
          return;
        }
        st.server_id = lid->get_int64();
        by_server_id[*st.server_id] = op.listener;
        return;
      }
    }
  }

  void HandleEvent(int64_t server_id, const json::object& o) {
    auto f = by_server_id.find(server_id);
    if (f == by_server_id.end()) return;
    uint64_t id = f->second;
    auto it = listeners.find(id);
    if (it == listeners.end()) return;
    auto& st = it->second;
    if (o.contains("error")) {
      ReportError(id, ErrorOf(o));
      return;
    }
    auto* value = o.if_contains("value");
    auto converted = value ? tree::FromJson(*value) : tree::ValueFromJson{};
    if (!converted.ok()) {
      ReportError(id, {"invalid_value",
                       "the server sent a value the tree cannot hold: " + converted.error});
      return;
    }
    bool repeat = st.suppress_repeat && st.last && *st.last == converted.value;
    st.suppress_repeat = false;
    if (repeat) return;
    st.last = converted.value;
    ValueChange change;
    change.snapshot = DataSnapshot(std::string(tree::LastKey(st.path)),
                                   std::make_shared<const Value>(std::move(converted.value)));
    Report(id, std::move(change));
  }

  // ---- The connection ----
  awaitable<void> Supervise() {
    for (;;) {
      if (stopping) co_return;
      beast::error_code ec;
      if (!token) {
        wake.expires_at(Clock::time_point::max());
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      uint64_t epoch = token_epoch;
      co_await RunConnection(*token, epoch);
      if (stopping) {
        session.reset();  // its stream's timers would keep the thread running
        co_return;
      }
      Dropped();
      if (token_epoch != epoch || !token) {
        attempts = 0;  // a new account (or none): no reason to wait
        continue;
      }
      auto cap = std::min<int64_t>(options.reconnect_max.count(), options.reconnect_min.count()
                                                                      << std::min(attempts, 20));
      attempts++;
      std::uniform_int_distribution<int64_t> jitter(cap / 2, cap);
      wake.expires_after(std::chrono::milliseconds(jitter(rng)));
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void Unreachable(const std::string& what, const beast::error_code& ec) {
    if (reported_unreachable) return;
    reported_unreachable = true;
    Log(LogLevel::Warning, "cannot reach salvo-server at " + options.server_url + " (" + what +
                               ": " + ec.message() + "); trying again");
  }

  awaitable<void> RunConnection(std::string tok, uint64_t epoch) {
    beast::error_code ec;
    auto s = std::make_shared<Session>(ioc);
    session = s;
    tcp::resolver resolver(ioc);
    auto results = co_await resolver.async_resolve(address.host, address.port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Unreachable("resolve", ec);
    auto& tcp_layer = beast::get_lowest_layer(s->ws);
    tcp_layer.expires_after(options.request_timeout);
    co_await tcp_layer.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Unreachable("connect", ec);
    tcp_layer.socket().set_option(tcp::no_delay(true), ec);
    tcp_layer.expires_never();
    websocket::stream_base::timeout t;
    t.handshake_timeout = options.request_timeout;
    t.idle_timeout = options.idle_timeout;
    t.keep_alive_pings = true;
    s->ws.set_option(t);
    s->ws.read_message_max(64u << 20);
    co_await s->ws.async_handshake(address.host + ":" + address.port, "/db",
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Unreachable("handshake", ec);
    s->ws.text(true);

    json::object auth{{"op", "auth"}, {"id", 0}, {"token", tok}, {"protocol", 1}};
    std::string auth_text = json::serialize(auth);
    co_await s->ws.async_write(asio::buffer(auth_text),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Unreachable("write", ec);
    beast::flat_buffer buffer;
    co_await s->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Unreachable("read", ec);
    {
      json::error_code jec;
      json::value answer = json::parse(beast::buffers_to_string(buffer.data()), jec);
      auto* okv = !jec && answer.is_object() ? answer.get_object().if_contains("ok") : nullptr;
      if (!okv || !okv->is_bool() || !okv->get_bool()) {
        DatabaseError e = answer.is_object() ? ErrorOf(answer.get_object())
                                             : DatabaseError{"internal", "unreadable answer"};
        Log(LogLevel::Error, "salvo-server refused the account's token: " + e.message);
        if (token_epoch == epoch && (e.code == "invalid_token" || e.code == "unsupported_protocol"))
          token.reset();
        tcp_layer.close();
        co_return;
      }
    }
    if (token_epoch != epoch || stopping) co_return;  // signed in again meanwhile
    reported_unreachable = false;
    attempts = 0;
    if (was_open) Log(LogLevel::Info, "connected to salvo-server again");
    was_open = true;
    s->open = true;
    connected = true;
    Resume();

    for (;;) {
      buffer.clear();
      co_await s->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !s->open) break;
      HandleFrame(beast::buffers_to_string(buffer.data()));
    }
    if (ec && !stopping && token_epoch == epoch) {
      std::string why = ec == websocket::error::closed
                            ? "closed by the server: " + std::string(s->ws.reason().reason.data(),
                                                                     s->ws.reason().reason.size())
                            : ec.message();
      Log(LogLevel::Warning, "connection to salvo-server lost (" + why + "); reconnecting");
    }
  }

  // After authenticating: listeners of earlier connections listen again
  // (their first report is skipped when it repeats the last one), then every
  // waiting operation leaves in order.
  void Resume() {
    for (auto& [id, st] : listeners) {
      if (st.registered_before && !st.listen_sent && !st.removed) {
        st.suppress_repeat = true;
        Send(Op{Kind::Listen, st.path, {}, id, {}, {}, {}});
      }
    }
    while (!outbox.empty() && session && session->open) {
      Op op = std::move(outbox.front());
      outbox.pop_front();
      Send(std::move(op));
    }
  }

  // The connection is gone: answers of what was sent will not come, so it is
  // sent again, first, on the next connection.
  void Dropped() {
    connected = false;
    if (session) {
      session->open = false;
      beast::get_lowest_layer(session->ws).close();
      session.reset();
    }
    auto now = Clock::now();
    for (auto it = inflight.rbegin(); it != inflight.rend(); ++it) {
      it->second.waiting_since = now;
      outbox.push_front(std::move(it->second));
    }
    inflight.clear();
    by_server_id.clear();
    for (auto it = listeners.begin(); it != listeners.end();) {
      auto& st = it->second;
      if (st.removed && !st.listen_sent) {
        it = listeners.erase(it);
        continue;
      }
      if (st.server_id) st.registered_before = true;
      st.server_id.reset();
      ++it;
    }
  }

  // Aborts the current connection so the supervisor starts again (a new
  // account signed in, or the account is gone).
  void Restart() {
    if (session) {
      session->open = false;
      beast::get_lowest_layer(session->ws).close();
    }
    wake.cancel();
  }

  awaitable<void> Sweep() {
    for (;;) {
      beast::error_code ec;
      sweep.expires_after(std::chrono::milliseconds(100));
      co_await sweep.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping) co_return;
      auto now = Clock::now();
      for (auto it = outbox.begin(); it != outbox.end();) {
        auto limit = it->is_write()          ? options.offline_write_limit
                     : it->kind == Kind::Get ? options.read_wait_limit
                                             : std::chrono::milliseconds::max();
        if (limit != std::chrono::milliseconds::max() && now - it->waiting_since >= limit) {
          Fault(*it, {"disconnected", "no connection to salvo-server within " +
                                          std::to_string(limit.count()) + " ms"});
          it = outbox.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // ---- HTTP ----
  struct HttpReply {
    beast::error_code ec;
    int status = 0;
    std::string body;
  };

  awaitable<HttpReply> Http(http::verb verb, std::string target, std::string body,
                            std::string bearer) {
    HttpReply r;
    tcp::resolver resolver(ioc);
    auto results = co_await resolver.async_resolve(address.host, address.port,
                                                   asio::redirect_error(asio::use_awaitable, r.ec));
    if (r.ec) co_return r;
    beast::tcp_stream stream(ioc);
    stream.expires_after(options.request_timeout);
    co_await stream.async_connect(results, asio::redirect_error(asio::use_awaitable, r.ec));
    if (r.ec) co_return r;
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, address.host + ":" + address.port);
    if (verb == http::verb::post) {
      req.set(http::field::content_type, "application/json");
      req.body() = std::move(body);
    }
    if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
    req.prepare_payload();
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, r.ec));
    if (r.ec) co_return r;
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::redirect_error(asio::use_awaitable, r.ec));
    if (r.ec) co_return r;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    r.status = res.result_int();
    r.body = std::move(res.body());
    co_return r;
  }

  static std::string HttpError(const HttpReply& r) {
    json::error_code jec;
    json::value v = json::parse(r.body, jec);
    if (!jec && v.is_object()) {
      auto e = ErrorOf(v.get_object());
      if (e.code != "internal" || !e.message.empty()) return e.message;
    }
    return "salvo-server answered HTTP " + std::to_string(r.status);
  }

  awaitable<void> Account(std::string target, std::string email, std::string password,
                          AuthDone done) {
    AuthResult result;
    if (!address.error.empty()) {
      result.outcome = Outcome::Faulted;
      result.message = address.error;
      ToGame([done = std::move(done), result] {
        if (done) done(result);
      });
      co_return;
    }
    json::object body{{"email", email}, {"password", password}};
    HttpReply r = co_await Http(http::verb::post, target, json::serialize(body), "");
    if (stopping) co_return;
    result.outcome = Outcome::Faulted;
    if (r.ec) {
      result.message = "cannot reach salvo-server at " + options.server_url + ": " + r.ec.message();
    } else if (r.status != 200) {
      result.message = HttpError(r);
    } else {
      json::error_code jec;
      json::value v = json::parse(r.body, jec);
      std::string tok = !jec && v.is_object() ? StringField(v.get_object(), "token") : "";
      if (tok.empty()) {
        result.message = "salvo-server's answer has no token";
      } else {
        result.outcome = Outcome::Completed;
        result.user.uid = StringField(v.get_object(), "uid");
        result.user.email = StringField(v.get_object(), "email");
        token = tok;
        token_epoch++;
        Restart();
      }
    }
    ToGame([g = game, done = std::move(done), result] {
      if (result.outcome == Outcome::Completed) {
        std::lock_guard lock(g->mu);
        g->user = result.user;
      }
      if (done) done(result);
    });
  }

  awaitable<void> DeleteAccount(std::string uid, std::function<void(Outcome)> done) {
    // Writes issued before the deletion (say, removing the player's record)
    // are answered first: after the deletion they would be refused.
    auto deadline = Clock::now() + options.delete_flush_limit;
    asio::steady_timer t(ioc);
    while (PendingWrites() > 0 && Clock::now() < deadline && !stopping) {
      beast::error_code ec;
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (stopping) co_return;
    Outcome outcome = Outcome::Faulted;
    if (!token) {
      Log(LogLevel::Warning, "account deletion: the account's token is no longer valid");
    } else {
      std::string tok = *token;
      HttpReply r = co_await Http(http::verb::post, "/auth/delete", "", tok);
      if (stopping) co_return;
      if (r.ec) {
        Log(LogLevel::Warning, "account deletion: cannot reach salvo-server: " + r.ec.message());
      } else if (r.status != 200) {
        Log(LogLevel::Warning, "account deletion refused: " + HttpError(r));
      } else {
        outcome = Outcome::Completed;
        if (token == tok) {
          token.reset();
          token_epoch++;
          Restart();
        }
      }
    }
    ToGame([g = game, uid, outcome, done = std::move(done)] {
      if (outcome == Outcome::Completed) {
        std::lock_guard lock(g->mu);
        if (g->user && g->user->uid == uid) g->user.reset();
      }
      if (done) done(outcome);
    });
    AddPendingDelete(-1);
  }

  awaitable<void> Check(std::function<void(DependencyStatus)> done) {
    DependencyStatus status = DependencyStatus::UnavailableOther;
    if (!address.error.empty()) {
      Log(LogLevel::Error, address.error);
      status = DependencyStatus::UnavailableInvalid;
    } else {
      auto deadline = Clock::now() + options.check_limit;
      asio::steady_timer t(ioc);
      for (;;) {
        HttpReply r = co_await Http(http::verb::get, "/healthz", "", "");
        if (stopping) co_return;
        if (!r.ec && r.status == 200) {
          status = DependencyStatus::Available;
          break;
        }
        if (Clock::now() + std::chrono::milliseconds(100) >= deadline) {
          Log(LogLevel::Warning, "salvo-server at " + options.server_url + " is not available (" +
                                     (r.ec ? r.ec.message() : "HTTP " + std::to_string(r.status)) +
                                     ")");
          break;
        }
        beast::error_code ec;
        t.expires_after(std::chrono::milliseconds(100));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    ToGame([done = std::move(done), status] {
      if (done) done(status);
    });
  }

  void Shutdown() {
    stopping = true;
    wake.cancel();
    sweep.cancel();
    if (session) {
      session->open = false;
      beast::get_lowest_layer(session->ws).close();
    }
  }
};

NetClient::NetClient(Dispatcher& dispatcher, Options options)
    : impl_(std::make_unique<Impl>(dispatcher, std::move(options))) {
  Impl* impl = impl_.get();
  if (impl->address.error.empty()) {
    asio::co_spawn(impl->ioc, impl->Supervise(), Rethrow);
  }
  asio::co_spawn(impl->ioc, impl->Sweep(), Rethrow);
  impl->thread = std::thread([impl] {
    impl->ioc.run();
    impl->stopped.set_value();
  });
}

NetClient::~NetClient() {
  Impl* impl = impl_.get();
  impl->game->alive = false;
  asio::post(impl->ioc, [impl] { impl->Shutdown(); });
  impl->work.reset();
  // Everything ends by itself once the sockets are closed; an HTTP request
  // stuck in a slow resolve is not waited for.
  if (impl->stopped.get_future().wait_for(std::chrono::seconds(2)) != std::future_status::ready)
    impl->ioc.stop();
  impl->thread.join();
}

void NetClient::CheckDependencies(std::function<void(DependencyStatus)> done) {
  Impl* impl = impl_.get();
  asio::co_spawn(impl->ioc, impl->Check(std::move(done)), Rethrow);
}

std::string NetClient::NewPushKey() { return impl_->push_keys.Next(); }

namespace {
std::optional<DatabaseError> PathError(const std::string& path) {
  auto parsed = tree::ParsePath(path);
  if (parsed.ok()) return std::nullopt;
  return DatabaseError{"invalid_path", parsed.error};
}
}  // namespace

void NetClient::Impl::IssueWrite(Kind kind, const std::string& path, Value::Map values,
                                 WriteDone done) {
  if (auto err = PathError(path)) {
    ToGame([done = std::move(done), err = *err] {
      if (done) done(Outcome::Faulted, err);
    });
    return;
  }
  AddPendingWrite(1);
  Op op{kind, path, std::move(values), 0, std::move(done), {}, {}};
  asio::post(ioc, [this, op = std::move(op)]() mutable { Issue(std::move(op)); });
}

void NetClient::Update(const std::string& path, Value::Map values, WriteDone done) {
  impl_->IssueWrite(Impl::Kind::Update, path, std::move(values), std::move(done));
}

void NetClient::Remove(const std::string& path, WriteDone done) {
  impl_->IssueWrite(Impl::Kind::Remove, path, {}, std::move(done));
}

void NetClient::Get(const std::string& path, ReadDone done) {
  Impl* impl = impl_.get();
  if (auto err = PathError(path)) {
    ReadResult r;
    r.outcome = Outcome::Faulted;
    r.error = *err;
    impl->ToGame([done = std::move(done), r] {
      if (done) done(r);
    });
    return;
  }
  Impl::Op op{Impl::Kind::Get, path, {}, 0, {}, std::move(done), {}};
  asio::post(impl->ioc, [impl, op = std::move(op)]() mutable { impl->Issue(std::move(op)); });
}

void NetClient::Listen(const std::string& path, ListenerKey key, ValueHandler handler) {
  Impl* impl = impl_.get();
  uint64_t id;
  std::vector<uint64_t> replaced;
  {
    std::lock_guard lock(impl->game->mu);
    // A second registration with the same path and handler replaces the first.
    replaced = impl->game->TakeListeners(path, key);
    id = impl->game->next_listener++;
    impl->game->listeners[id] = {path, std::move(key), std::move(handler)};
  }
  if (!replaced.empty())
    asio::post(impl->ioc, [impl, replaced] { impl->RemoveListeners(replaced); });
  if (auto err = PathError(path)) {
    ValueChange change;
    change.error = *err;
    impl->Report(id, std::move(change));
    return;
  }
  asio::post(impl->ioc, [impl, id, path] { impl->AddListener(id, path); });
}

void NetClient::Unlisten(const std::string& path, const ListenerKey& key) {
  Impl* impl = impl_.get();
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(impl->game->mu);
    ids = impl->game->TakeListeners(path, key);
  }
  if (!ids.empty()) asio::post(impl->ioc, [impl, ids] { impl->RemoveListeners(ids); });
}

bool NetClient::FlushPendingWrites(int timeout_ms) {
  Impl* impl = impl_.get();
  std::unique_lock lock(impl->flush_mu);
  return impl->flush_cv.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)), [impl] {
    return impl->pending_writes == 0 && impl->pending_deletes == 0;
  });
}

void NetClient::CreateUser(const std::string& email, const std::string& password, AuthDone done) {
  Impl* impl = impl_.get();
  asio::co_spawn(impl->ioc, impl->Account("/auth/signup", email, password, std::move(done)),
                 Rethrow);
}

void NetClient::SignIn(const std::string& email, const std::string& password, AuthDone done) {
  Impl* impl = impl_.get();
  asio::co_spawn(impl->ioc, impl->Account("/auth/signin", email, password, std::move(done)),
                 Rethrow);
}

std::optional<AuthUser> NetClient::CurrentUser() const {
  std::lock_guard lock(impl_->game->mu);
  return impl_->game->user;
}

bool NetClient::DeleteCurrentUser(std::function<void(Outcome)> done) {
  Impl* impl = impl_.get();
  std::string uid;
  {
    std::lock_guard lock(impl->game->mu);
    if (!impl->game->user) return false;
    uid = impl->game->user->uid;
  }
  impl->AddPendingDelete(1);
  asio::co_spawn(impl->ioc, impl->DeleteAccount(std::move(uid), std::move(done)), Rethrow);
  return true;
}

bool NetClient::Connected() const { return impl_->connected; }

// Not supported by this client yet: answered Faulted on the frame loop.
namespace {
DatabaseError NotYet() { return {"unavailable", "not supported by this client yet"}; }
}  // namespace

void NetClient::UpdateIf(const std::string&, Value::Map, Value::Map, ConditionalDone done) {
  impl_->ToGame([done] { if (done) done(Outcome::Faulted, NotYet(), false); });
}
void NetClient::OnDisconnectUpdate(const std::string&, Value::Map, WriteDone done) {
  impl_->ToGame([done] { if (done) done(Outcome::Faulted, NotYet()); });
}
void NetClient::OnDisconnectRemove(const std::string&, WriteDone done) {
  impl_->ToGame([done] { if (done) done(Outcome::Faulted, NotYet()); });
}
void NetClient::CancelOnDisconnect(const std::string&, WriteDone done) {
  impl_->ToGame([done] { if (done) done(Outcome::Faulted, NotYet()); });
}
void NetClient::RestoreKeptUser(AuthDone done) {
  impl_->ToGame([done] {
    AuthResult r;
    r.outcome = Outcome::Faulted;
    r.message = "no kept account";
    if (done) done(r);
  });
}

}  // namespace salvo::netclient
