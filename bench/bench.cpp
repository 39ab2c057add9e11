// salvo-bench: load of many concurrent matches on salvo-server, measured
// beside Redis on the same pattern.
//
// A match passes a turn code back and forth: one side writes
// OrtakDB/<room> = {Ust: {abMi: code}}, the other side's listener on
// OrtakDB/<room>/Ust reports it and that side answers with the next code.
// Every room runs one such exchange at a time, as a match does; all rooms run
// at once for a fixed time. Reported: updates per second, the time from
// sending a write to the other side's report of it (p50, p99, p99.9), and the
// server's resident memory per room.
//
// Redis gets the same pattern: MULTI, SET of the code, PUBLISH on the room's
// channel, EXEC; both sides SUBSCRIBE to the channel. Redis runs with
// appendfsync always, so both servers answer and notify only after an fsync.
//
// The clients are a lean WebSocket (and RESP) client on one shared io_context,
// both sides of a room on one strand, not the game's NetClient: that one has a
// network thread per client and hops through a frame loop, which for 2000
// clients would measure the load generator instead of the server.
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Without arguments the defaults measure Redis alone, as server_url starts empty.
struct Config {
  std::string server_url;  // ws://host:port; empty: no salvo-server run
  pid_t server_pid = 0;    // for its resident memory
  int rooms = 1000;
  double seconds = 10;
  double warmup = 2;
  int threads = 4;
  std::string redis_server = "redis-server";
  bool redis = true;
  // Rounds of salvo-server then Redis, alternating, so both see the same
  // conditions of a shared machine; the medians of the ratios are printed.
  int rounds = 1;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "salvo-bench: %s\n", what.c_str());
  std::exit(1);
}

// Resident memory of a process in KiB (0 when unknown).
long RssKiB(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // A line such as "VmRSS:    5120 kB" gives 5120: the name takes 6 characters, and atol skips the
  // blanks and stops at the unit.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int FreePort() {
  asio::io_context ioc;
  // Port 0 lets the system choose a free one. The acceptor closes when the function returns, which
  // leaves the port for redis-server to bind.
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// ---- What the rooms share, whatever the server ----

// One side's way to send a turn code.
struct Side {
  virtual ~Side() = default;
  virtual void SendTurn(int64_t code) = 0;
};

// Shared by the rooms of one run, which are served by several threads, hence the atomics.
// `running` lets rooms answer turns and `measuring` marks the part of that time that counts;
// Measure switches both.
struct Stats {
  std::atomic<int64_t> turns{0};   // reports acted on inside the window
  std::atomic<int64_t> acks{0};    // writes acknowledged inside the window
  std::atomic<int64_t> errors{0};  // refused requests, lost connections
  std::atomic<bool> measuring{false};
  std::atomic<bool> running{false};
};

// One match: the turn code, who wrote it last, when. Touched only on the
// room's strand (both sides' connections run on it).
struct Room {
  int index = 0;
  std::string id;
  // Not owned: the `sides` vector of the run holds them until the worker threads have been joined.
  Side* side[2] = {nullptr, nullptr};
  int64_t code = -1;  // none sent yet
  int writer = -1;
  Clock::time_point sent_at;
  std::vector<uint32_t> latencies_us;
  Stats* stats = nullptr;

  // Side 0 opens with code 1. From then on each turn is set off by the report of the one before,
  // so a room has a single exchange under way.
  void Start() {
    code = 1;
    writer = 0;
    sent_at = Clock::now();
    side[0]->SendTurn(code);
  }
  // `who` saw `reported`: the other side answers the code it did not write.
  void OnTurn(int who, int64_t reported) {
    // Both sides get a report of each write, so one of the two has to be ignored. After side 0
    // writes 1, side 1's report of 1 leads to code 2 with writer 1; side 0's late report of 1 no
    // longer matches, and side 1's own report of 2 stops at the writer test.
    if (reported != code || who == writer) return;
    auto now = Clock::now();
    // A turn counts by the time of its report, so one sent just before the window opens and
    // reported inside it is included.
    if (stats->measuring) {
      latencies_us.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - sent_at).count()));
      stats->turns++;
    }
    // Once this is off the room falls silent: without a new code there is nothing further to
    // report.
    if (!stats->running) return;
    code++;
    writer = who;
    // The next latency starts at the report that set the turn off, so building and queuing the
    // request is part of it.
    sent_at = now;
    side[who]->SendTurn(code);
  }
};

struct Result {
  double updates_per_s = 0;
  double p50_ms = 0, p99_ms = 0, p999_ms = 0;
  double kib_per_room = 0;
  long rss_before = 0, rss_after = 0;
  int64_t errors = 0;
};

// Runs the prepared rooms: warm up, measure, stop; then the figures.
Result Measure(const Config& cfg, std::vector<std::unique_ptr<Room>>& rooms, Stats& stats,
               std::vector<asio::strand<asio::io_context::executor_type>>& strands, pid_t pid,
               long rss_before) {
  // Set before the starts are posted, because OnTurn answers only while it is on; a room that
  // still saw it off would stop after its first turn.
  stats.running = true;
  for (size_t i = 0; i < rooms.size(); ++i)
    asio::post(strands[i], [r = rooms[i].get()] { r->Start(); });
  std::this_thread::sleep_for(std::chrono::duration<double>(cfg.warmup));
  stats.measuring = true;
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(cfg.seconds));
  stats.measuring = false;
  // The real length of the window, since a sleep may last longer than asked; dividing by
  // cfg.seconds would then overstate the rate.
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  stats.running = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the last turns settle

  Result res;
  res.rss_before = rss_before;
  res.rss_after = RssKiB(pid);
  // Growth since before the rooms existed, shared out evenly: from 20000 to 70000 KiB with 1000
  // rooms is 50 KiB each. Without a process id both readings are 0, and so is the result.
  res.kib_per_room =
      static_cast<double>(res.rss_after - rss_before) / static_cast<double>(rooms.size());
  res.updates_per_s = static_cast<double>(stats.turns) / elapsed;
  res.errors = stats.errors;
  std::vector<uint32_t> all;
  for (size_t i = 0; i < rooms.size(); ++i) {
    std::promise<void> p;
    // The latencies belong to the room's strand, so they are copied there. Waiting for the promise
    // before the next room keeps `all` in the hands of one thread at a time and keeps the captured
    // references valid.
    asio::post(strands[i], [&] {
      all.insert(all.end(), rooms[i]->latencies_us.begin(), rooms[i]->latencies_us.end());
      p.set_value();
    });
    p.get_future().wait();
  }
  std::sort(all.begin(), all.end());
  // Takes the sorted sample at index f * n, rounded down and held to the last one, and turns
  // microseconds into milliseconds. With 200 samples p99 is index 198 and p99.9 is index 199.
  auto q = [&](double f) {
    if (all.empty()) return 0.0;
    return all[std::min(all.size() - 1, static_cast<size_t>(f * static_cast<double>(all.size())))] /
           1000.0;
  };
  res.p50_ms = q(0.50);
  res.p99_ms = q(0.99);
  res.p999_ms = q(0.999);
  return res;
}

void Print(const char* name, const Result& r, int rooms) {
  std::printf(
      "%-12s %10.0f updates/s   notify p50 %7.2f ms  p99 %7.2f ms  p99.9 %7.2f ms   "
      "memory %7.1f KiB/room (RSS %ld -> %ld KiB, %d rooms)   errors %lld\n",
      name, r.updates_per_s, r.p50_ms, r.p99_ms, r.p999_ms, r.kib_per_room, r.rss_before,
      r.rss_after, rooms, static_cast<long long>(r.errors));
  std::fflush(stdout);
}

// Waits until `count` reaches `want` (set-up of every room), or dies.
void AwaitSetUp(std::atomic<int>& count, int want, std::atomic<int>& failed, const char* what) {
  // Set-up happens on the worker threads while this thread polls the counters every 20 ms. One
  // failed connection is enough to end the program, as `want` can then no longer be reached.
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (count < want) {
    if (failed > 0)
      Die(std::string(what) + ": " + std::to_string(failed.load()) +
          " connections failed to set up");
    if (Clock::now() > deadline) Die(std::string(what) + ": set-up timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- salvo-server ----

struct Account {
  std::string uid, token;
};

// Uses blocking calls on a private io_context, before the load threads exist. An answer other than
// 200 ends the program, and the connection closes on return.
Account SignUp(const std::string& host, const std::string& port, const std::string& email) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  stream.connect(resolver.resolve(host, port));
  http::request<http::string_body> req{http::verb::post, "/auth/signup", 11};
  req.set(http::field::host, host);
  req.set(http::field::content_type, "application/json");
  req.body() = json::serialize(json::object{{"email", email}, {"password", "482916"}});
  // Derives Content-Length from the body, so it has to come after the body is filled in.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  if (res.result_int() != 200) Die("sign-up refused: " + res.body());
  auto v = json::parse(res.body()).as_object();
  return {std::string(v.at("uid").as_string()), std::string(v.at("token").as_string())};
}

// The 23 cells of the shared layout record, as a match stores them.
constexpr const char* kLayoutKeys[] = {
    "besli1",  "besli2",  "besli3",  "besli4",  "besli5",  "besli6",  "besli7", "dortlu1",
    "dortlu2", "dortlu3", "dortlu4", "uclu11",  "uclu12",  "uclu13",  "uclu21", "uclu22",
    "uclu23",  "ikili11", "ikili12", "ikili21", "ikili22", "ikili31", "ikili32"};

// Set-up requests (built outside the coroutines: g++ 12 cannot keep braced
// lists of string literals in a coroutine frame).
std::string AuthRequest(const std::string& token) {
  // Set-up requests have the fixed ids 1 to 4. Turn ids begin at 11, because SendTurn raises
  // next_id_ from 10 before using it.
  return json::serialize(
      json::object{{"op", "auth"}, {"id", 1}, {"token", token}, {"protocol", 1}});
}
std::string RoomRequest(const std::string& room, const std::string& host,
                        const std::string& guest) {
  return json::serialize(json::object{{"op", "update"},
                                      {"id", 2},
                                      {"path", "Rooms/" + room},
                                      {"value",
                                       {{"PlayerA", host},
                                        {"UsernameA", "bench"},
                                        {"PlayerB", guest},
                                        {"UsernameB", "bench"},
                                        {"PlayerAReady", true},
                                        {"PlayerBReady", true},
                                        {"Result", "none"}}}});
}
std::string LayoutRequest(const std::string& path) {
  json::object layout;
  for (const char* k : kLayoutKeys) layout[k] = 0;
  // The stored code starts at 0 while Room::Start sends 1, so a first event that reports the
  // stored 0 matches no room's code and OnTurn passes over it.
  layout["Ust"] = json::object{{"abMi", 0}};
  return json::serialize(
      json::object{{"op", "update"}, {"id", 3}, {"path", path}, {"value", layout}});
}
std::string ListenRequest(const std::string& path) {
  return json::serialize(json::object{{"op", "listen"}, {"id", 4}, {"path", path}});
}

// One player's connection. Run reads from it for as long as it lasts, while SendTurn, called on
// the same strand, queues frames for a separate Writer coroutine. Sharing the strand with the
// other side of the room is what lets room, queue and flags do without locks.
class WsSide : public Side {
 public:
  WsSide(asio::strand<asio::io_context::executor_type> strand, Room& room, int who)
      : ws_(strand), room_(room), who_(who) {}

  // Connects, authenticates, sets the room up (host) and listens to the turn
  // code; then reads until the connection ends.
  awaitable<void> Run(const std::string& host, const std::string& port, Account me, Account guest,
                      std::atomic<int>& ready, std::atomic<int>& failed, Stats& stats) {
    try {
      tcp::resolver resolver(ws_.get_executor());
      co_await beast::get_lowest_layer(ws_).async_connect(
          co_await resolver.async_resolve(host, port, use_awaitable), use_awaitable);
      // Nagle's algorithm could hold a small frame back until earlier data is acknowledged, which
      // would show up in the latencies.
      beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
      co_await ws_.async_handshake(host + ":" + port, "/db", use_awaitable);
      ws_.text(true);
      co_await Request(AuthRequest(me.token), false);
      std::string path = "OrtakDB/" + room_.id;
      // Only the host writes the records. RunSalvo starts the guests after all hosts are ready, so
      // the records exist when a guest begins to listen.
      if (who_ == 0) {
        co_await Request(RoomRequest(room_.id, me.uid, guest.uid), false);
        co_await Request(LayoutRequest(path), false);
      }
      co_await Request(ListenRequest(path + "/Ust"), true);
      // The fixed front part of each turn's request, so that SendTurn joins strings instead of
      // building JSON. For code 7 the whole frame ends in "abMi":7}},"id":11}, where the two
      // braces close Ust and value. The path needs no escaping, as it consists of letters, digits
      // and a slash.
      prefix_ = R"({"op":"update","path":")" + path + R"(","value":{"Ust":{"abMi":)";
      ready++;
      for (;;) {
        buffer_.clear();
        co_await ws_.async_read(buffer_, use_awaitable);
        OnFrame(stats);
      }
    } catch (const std::exception& e) {
      // Measure clears `running` before the sides are closed, so the broken reads of a normal
      // shutdown are neither printed nor counted.
      if (stats.running) {
        std::fprintf(stderr, "salvo-bench: connection of room %d: %s\n", room_.index, e.what());
        stats.errors++;
      }
      // ready_ turns true with the answer to the listen request. A connection that ends before
      // that is a set-up failure, on which AwaitSetUp ends the program.
      if (ready_ == false) failed++;
    }
  }

  void SendTurn(int64_t code) override {
    out_.push_back(prefix_ + std::to_string(code) + R"(}},"id":)" + std::to_string(++next_id_) +
                   "}");
    // A WebSocket stream takes one write at a time, so a running Writer is left to pick up the new
    // entry instead of starting a second one.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ws_.get_executor(), Writer(), asio::detached);
    }
  }

  void Close() {
    // Cuts the TCP connection without a WebSocket close handshake. The pending read fails, Run
    // leaves its loop, and the io_context can run out of work.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  // A set-up request and its answer (events before it are not expected).
  awaitable<void> Request(std::string text, bool listen) {
    // `text` is taken by value and so lives in the coroutine frame until the write has finished.
    co_await ws_.async_write(asio::buffer(text), use_awaitable);
    for (;;) {
      buffer_.clear();
      co_await ws_.async_read(buffer_, use_awaitable);
      auto v = json::parse(beast::buffers_to_string(buffer_.data())).as_object();
      if (!v.contains("id")) continue;  // the listener's first event
      // A refusal becomes an exception with the server's answer as its text; Run catches it and
      // counts the side as failed.
      if (!v.at("ok").as_bool()) throw std::runtime_error(json::serialize(v));
      if (listen) ready_ = true;
      co_return;
    }
  }

  void OnFrame(Stats& stats) {
    json::error_code ec;
    json::value v = json::parse(beast::buffers_to_string(buffer_.data()), ec);
    if (ec || !v.is_object()) return;
    auto& o = v.get_object();
    // The `id` tells the two kinds of frame apart: events have none, answers do, even those that
    // also carry `listen`.
    if (o.contains("listen") && !o.contains("id")) {
      auto* value = o.if_contains("value");
      if (value && value->is_object())
        if (auto* code = value->get_object().if_contains("abMi"); code && code->is_int64())
          room_.OnTurn(who_, code->get_int64());
      return;
    }
    if (auto* ok = o.if_contains("ok"); ok && ok->is_bool()) {
      if (!ok->get_bool()) {
        // Refusals count during the whole run, acknowledgements only inside the window.
        stats.errors++;
      } else if (stats.measuring) {
        stats.acks++;
      }
    }
  }

  awaitable<void> Writer() {
    try {
      while (!out_.empty()) {
        // The buffer refers to the front entry itself. SendTurn may append meanwhile, as push_back
        // on a deque leaves references to its elements valid, and the entry is removed only after
        // the write.
        co_await ws_.async_write(asio::buffer(out_.front()), use_awaitable);
        out_.pop_front();
      }
    } catch (const std::exception&) {
    }
    // Nothing suspends between finding the queue empty and this line, so on the strand no SendTurn
    // can slip in between and leave its frame without a writer.
    writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  Room& room_;
  int who_;
  beast::flat_buffer buffer_;
  std::string prefix_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool ready_ = false;
  int64_t next_id_ = 10;
};

Result RunSalvo(const Config& cfg) {
  std::string url = cfg.server_url;
  if (url.rfind("ws://", 0) != 0) Die("--server-url must be ws://host:port");
  std::string hostport = url.substr(5);
  if (!hostport.empty() && hostport.back() == '/') hostport.pop_back();
  auto colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);

  // Together with process id and time this keeps emails and room ids distinct between rounds and
  // between runs on the same server.
  static int run = 0;
  std::string tag = std::to_string(getpid()) + "t" + std::to_string(std::time(nullptr)) + "n" +
                    std::to_string(run++);
  Account a = SignUp(host, port, "benchhost" + tag + "@salvo.example");
  Account b = SignUp(host, port, "benchguest" + tag + "@salvo.example");
  // Read after the two sign-ups and before the first room, so the accounts are not charged to the
  // rooms.
  long rss_before = RssKiB(cfg.server_pid);

  asio::io_context ioc;
  // Keeps the worker threads inside run() while there is nothing to do, such as before the first
  // connection is started.
  auto work = asio::make_work_guard(ioc);
  Stats stats;
  std::vector<std::unique_ptr<Room>> rooms;
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  std::vector<std::unique_ptr<WsSide>> sides;
  std::atomic<int> ready{0}, failed{0};
  for (int i = 0; i < cfg.rooms; ++i) {
    // Held by pointer so that the room keeps its address while the vector grows; both of its sides
    // hold a reference to it.
    auto room = std::make_unique<Room>();
    room->index = i;
    room->id = "bench" + tag + "r" + std::to_string(i);
    room->stats = &stats;
    strands.push_back(asio::make_strand(ioc));
    for (int who = 0; who < 2; ++who) {
      // Sides are stored in pairs, 2 * i for the host and 2 * i + 1 for the guest, so i / 2 leads
      // back to the room: side 7 is the guest of room 3.
      sides.push_back(std::make_unique<WsSide>(strands.back(), *room, who));
      room->side[who] = sides.back().get();
    }
    rooms.push_back(std::move(room));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < cfg.threads; ++t) threads.emplace_back([&] { ioc.run(); });
  // Hosts first (they create the rooms), then the guests.
  for (int who = 0; who < 2; ++who) {
    for (int i = 0; i < cfg.rooms; ++i) {
      auto* side = sides[2 * i + who].get();
      asio::co_spawn(strands[i], side->Run(host, port, who == 0 ? a : b, b, ready, failed, stats),
                     asio::detached);
    }
    // The counter runs on over both passes: with 1000 rooms the first wait is for 1000, the second
    // for 2000.
    AwaitSetUp(ready, (who + 1) * cfg.rooms, failed, "salvo-server");
  }

  Result res = Measure(cfg, rooms, stats, strands, cfg.server_pid, rss_before);
  for (size_t i = 0; i < sides.size(); ++i)
    asio::post(strands[i / 2], [s = sides[i].get()] { s->Close(); });
  // Without the guard run() returns as soon as the closed connections have ended their coroutines.
  // The threads must be joined before the sides, rooms and counters they use are destroyed on
  // return.
  work.reset();
  for (auto& t : threads) t.join();
  return res;
}

// ---- Redis ----

// A RESP connection: commands are written as they come, replies parsed with
// hiredis's reader and handed on in order.
class RespConn {
 public:
  using OnReply = std::function<void(redisReply*)>;
  explicit RespConn(asio::strand<asio::io_context::executor_type> strand) : sock_(strand) {
    reader_ = redisReaderCreate();
  }
  ~RespConn() { redisReaderFree(reader_); }

  awaitable<void> Connect(const tcp::endpoint& ep) {
    co_await sock_.async_connect(ep, use_awaitable);
    sock_.set_option(tcp::no_delay(true));
  }
  void Send(std::initializer_list<std::string_view> args) {
    Append(args);
    Flush();
  }
  // Encodes one command as an array of strings with their lengths: SET k 7 becomes *3, $3, SET,
  // $1, k, $1, 7, each followed by CR LF. The arguments are copied, so they need to live only
  // until the call returns.
  void Append(std::initializer_list<std::string_view> args) {
    out_ += "*" + std::to_string(args.size()) + "\r\n";
    for (auto a : args) {
      out_ += "$" + std::to_string(a.size()) + "\r\n";
      out_.append(a);
      out_ += "\r\n";
    }
  }
  void Flush() {
    // While a write is running the new bytes wait in out_, and the loop in Writer takes them next.
    if (out_.empty() || writing_) return;
    writing_ = true;
    asio::co_spawn(sock_.get_executor(), Writer(), asio::detached);
  }
  // Reads one reply (during set-up).
  awaitable<void> ReadOne() {
    for (;;) {
      void* reply = nullptr;
      if (redisReaderGetReply(reader_, &reply) != REDIS_OK)
        throw std::runtime_error("unreadable reply");
      // No reply without an error means that the bytes so far are incomplete; more are read and
      // the parser is asked again.
      if (reply) {
        bool err = static_cast<redisReply*>(reply)->type == REDIS_REPLY_ERROR;
        // Copied out first, because the string belongs to the reply that is freed next.
        std::string text = err ? static_cast<redisReply*>(reply)->str : "";
        freeReplyObject(reply);
        if (err) throw std::runtime_error(text);
        co_return;
      }
      co_await ReadMore();
    }
  }
  // Reads replies until the connection ends.
  awaitable<void> ReadLoop(OnReply on_reply) {
    for (;;) {
      void* reply = nullptr;
      if (redisReaderGetReply(reader_, &reply) != REDIS_OK)
        throw std::runtime_error("unreadable reply");
      if (reply) {
        // The callback only borrows the reply, which is freed right after it, so it must not keep
        // the pointer. Replies already buffered are all handled before the socket is read again.
        on_reply(static_cast<redisReply*>(reply));
        freeReplyObject(reply);
        continue;
      }
      co_await ReadMore();
    }
  }
  void Close() {
    beast::error_code ec;
    sock_.close(ec);
  }
  tcp::socket::executor_type executor() { return sock_.get_executor(); }

 private:
  awaitable<void> ReadMore() {
    std::size_t n = co_await sock_.async_read_some(asio::buffer(buf_), use_awaitable);
    // The reader copies the bytes into its own buffer, so buf_ can be filled again and a reply may
    // span several reads.
    redisReaderFeed(reader_, buf_, n);
  }
  awaitable<void> Writer() {
    try {
      while (!out_.empty()) {
        std::string chunk;
        // The queued bytes move into a local string, so Append can go on filling out_ during the
        // write. Commands that pile up meanwhile leave together in the next one.
        chunk.swap(out_);
        co_await asio::async_write(sock_, asio::buffer(chunk), use_awaitable);
      }
    } catch (const std::exception&) {
    }
    writing_ = false;
  }

  tcp::socket sock_;
  redisReader* reader_;
  char buf_[16384];
  std::string out_;
  bool writing_ = false;
};

// Uses two connections per side, since a RESP2 connection that has subscribed takes little else
// than subscription commands. Both run on the room's strand, like the two sides of a WebSocket
// room.
class RedisSide : public Side {
 public:
  RedisSide(asio::strand<asio::io_context::executor_type> strand, Room& room, int who)
      : cmd_(strand), sub_(strand), room_(room), who_(who) {}

  awaitable<void> Run(tcp::endpoint ep, std::atomic<int>& ready, std::atomic<int>& failed,
                      Stats& stats) {
    bool set_up = false;
    try {
      co_await cmd_.Connect(ep);
      co_await sub_.Connect(ep);
      key_ = "ortak:" + room_.id + ":Ust";
      // The same text serves as key and channel; Redis keeps the two apart, so they do not clash.
      channel_ = "ortak:" + room_.id + ":Ust";
      sub_.Send({"SUBSCRIBE", channel_});
      // The subscription is confirmed before the side reports ready, so no code published after
      // the start is missed.
      co_await sub_.ReadOne();
      if (who_ == 0) {
        // The joined strings are temporaries that last until the end of this statement, which is
        // enough because Append copies them.
        cmd_.Send({"HSET", "room:" + room_.id, "PlayerA", "a", "UsernameA", "bench", "PlayerB", "b",
                   "UsernameB", "bench", "PlayerAReady", "1", "PlayerBReady", "1", "Result",
                   "none"});
        co_await cmd_.ReadOne();
        cmd_.Send({"HSET",    "ortak:" + room_.id,
                   "besli1",  "0",
                   "besli2",  "0",
                   "besli3",  "0",
                   "besli4",  "0",
                   "besli5",  "0",
                   "besli6",  "0",
                   "besli7",  "0",
                   "dortlu1", "0",
                   "dortlu2", "0",
                   "dortlu3", "0",
                   "dortlu4", "0",
                   "uclu11",  "0",
                   "uclu12",  "0",
                   "uclu13",  "0",
                   "uclu21",  "0",
                   "uclu22",  "0",
                   "uclu23",  "0",
                   "ikili11", "0",
                   "ikili12", "0",
                   "ikili21", "0",
                   "ikili22", "0",
                   "ikili31", "0",
                   "ikili32", "0"});
        co_await cmd_.ReadOne();
        cmd_.Send({"SET", key_, "0"});
        co_await cmd_.ReadOne();
      }
      set_up = true;
      ready++;
      // Both connections are read side by side from here: published codes drive the room, while
      // the loop on cmd_ only counts replies.
      asio::co_spawn(sub_.executor(), sub_.ReadLoop([this](redisReply* r) {
        // ["message", channel, payload]
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
            r->element[2]->type == REDIS_REPLY_STRING)
          room_.OnTurn(who_, std::atol(r->element[2]->str));
      }),
                     asio::detached);
      // A turn brings four replies on this connection. Those to MULTI, SET and PUBLISH are plain
      // status lines; only EXEC answers with an array, so a turn is counted once.
      co_await cmd_.ReadLoop([&stats](redisReply* r) {
        if (r->type == REDIS_REPLY_ERROR) {
          stats.errors++;
        } else if (r->type == REDIS_REPLY_ARRAY && stats.measuring) {
          stats.acks++;  // EXEC's answer
        }
      });
    } catch (const std::exception& e) {
      if (!set_up) {
        std::fprintf(stderr, "salvo-bench: redis room %d: %s\n", room_.index, e.what());
        failed++;
      }
    }
  }

  void SendTurn(int64_t code) override {
    std::string v = std::to_string(code);
    // Four commands are gathered before a single Flush, so when no write is running they leave
    // together.
    cmd_.Append({"MULTI"});
    cmd_.Append({"SET", key_, v});
    cmd_.Append({"PUBLISH", channel_, v});
    cmd_.Append({"EXEC"});
    cmd_.Flush();
  }
  void Close() {
    cmd_.Close();
    sub_.Close();
  }

 private:
  RespConn cmd_, sub_;
  Room& room_;
  int who_;
  std::string key_, channel_;
};

struct RedisProcess {
  pid_t pid = 0;
  std::filesystem::path dir;
  int port = 0;
};

RedisProcess StartRedis(const Config& cfg) {
  RedisProcess r;
  // A writable array, because mkdtemp puts the name it chose in place of the X characters.
  char tmpl[] = "/tmp/salvo-bench-redis-XXXXXX";
  if (!mkdtemp(tmpl)) Die("cannot make a folder for Redis");
  r.dir = tmpl;
  r.port = FreePort();
  r.pid = fork();
  if (r.pid == 0) {
    std::string port = std::to_string(r.port);
    // In the child: keeps the output of redis-server out of the printed figures, while its stderr
    // stays visible.
    std::freopen("/dev/null", "w", stdout);
    execlp(cfg.redis_server.c_str(), cfg.redis_server.c_str(), "--port", port.c_str(), "--bind",
           "127.0.0.1", "--dir", r.dir.c_str(), "--appendonly", "yes", "--appendfsync", "always",
           "--save", "", "--maxclients", "20000", "--protected-mode", "no",
           static_cast<char*>(nullptr));
    // Reached only if the program could not be started. _exit skips the exit handlers and output
    // buffers that the child copied from its parent.
    _exit(127);
  }
  asio::io_context ioc;
  for (int i = 0; i < 200; ++i) {
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(r.port)}, ec);
    if (!ec) {
      // An open port alone is not enough; the server must answer a PING. With 200 tries and 50 ms
      // between them, it gets about ten seconds.
      asio::write(s, asio::buffer(std::string("PING\r\n")), ec);
      char buf[16];
      std::size_t n = ec ? 0 : s.read_some(asio::buffer(buf), ec);
      if (n >= 5 && std::string(buf, 5) == "+PONG") return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Die("redis-server did not come up (is it installed? --redis-server PATH)");
}

void StopRedis(RedisProcess& r) {
  if (r.pid > 0) {
    // The data is thrown away, so no orderly shutdown is needed. Waiting for the process reaps it
    // and makes sure that it is gone before its folder is removed.
    kill(r.pid, SIGKILL);
    waitpid(r.pid, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(r.dir, ec);
}

Result RunRedis(const Config& cfg) {
  RedisProcess proc = StartRedis(cfg);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proc.port));
  // Each round has its own new process, so this is the memory of an empty server.
  long rss_before = RssKiB(proc.pid);
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  Stats stats;
  std::vector<std::unique_ptr<Room>> rooms;
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  std::vector<std::unique_ptr<RedisSide>> sides;
  std::atomic<int> ready{0}, failed{0};
  for (int i = 0; i < cfg.rooms; ++i) {
    auto room = std::make_unique<Room>();
    room->index = i;
    // Short ids are enough, as the server starts empty in each round.
    room->id = "r" + std::to_string(i);
    room->stats = &stats;
    strands.push_back(asio::make_strand(ioc));
    for (int who = 0; who < 2; ++who) {
      sides.push_back(std::make_unique<RedisSide>(strands.back(), *room, who));
      room->side[who] = sides.back().get();
    }
    rooms.push_back(std::move(room));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < cfg.threads; ++t) threads.emplace_back([&] { ioc.run(); });
  // Both sides of a room start at once: the guest only subscribes, which does not depend on the
  // records that the host writes.
  for (size_t i = 0; i < sides.size(); ++i)
    asio::co_spawn(strands[i / 2], sides[i]->Run(ep, ready, failed, stats), asio::detached);
  AwaitSetUp(ready, 2 * cfg.rooms, failed, "redis");

  Result res = Measure(cfg, rooms, stats, strands, proc.pid, rss_before);
  for (size_t i = 0; i < sides.size(); ++i)
    asio::post(strands[i / 2], [s = sides[i].get()] { s->Close(); });
  work.reset();
  for (auto& t : threads) t.join();
  StopRedis(proc);
  return res;
}

// Each figure is salvo-server's divided by Redis's, so a larger throughput is better while for
// latencies and memory a smaller one is.
void PrintRatios(const char* name, double throughput, double p99, double p50, double p999,
                 double memory, const char* memory_note = "") {
  std::printf(
      "%s throughput %.2fx (target >= 0.5)   notify p99 %.2fx (target <= 2)   p50 %.2fx   p99.9 "
      "%.2fx   "
      "memory/room %.2fx%s\n",
      name, throughput, p99, p50, p999, memory, memory_note);
  std::fflush(stdout);
}

void Usage() {
  std::fprintf(stderr,
               "usage: salvo-bench [--server-url ws://HOST:PORT] [--server-pid PID] [--rooms N] "
               "[--seconds S]\n"
               "                   [--warmup S] [--threads N] [--rounds N] [--redis-server PATH] "
               "[--no-redis]\n"
               "Without --server-url only Redis is measured.\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the value after an option and moves `i` past it, so the loop does not read it as an
    // option; a missing value ends in the usage text.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--server-url")
      cfg.server_url = next();
    else if (a == "--server-pid")
      cfg.server_pid = std::atoi(next().c_str());
    else if (a == "--rooms")
      cfg.rooms = std::atoi(next().c_str());
    else if (a == "--seconds")
      cfg.seconds = std::atof(next().c_str());
    else if (a == "--warmup")
      cfg.warmup = std::atof(next().c_str());
    else if (a == "--threads")
      cfg.threads = std::atoi(next().c_str());
    else if (a == "--redis-server")
      cfg.redis_server = next();
    else if (a == "--no-redis")
      cfg.redis = false;
    else if (a == "--rounds")
      cfg.rounds = std::atoi(next().c_str());
    else
      Usage();
  }
  // atoi and atof give 0 for text that is no number, so such values for these options end up here
  // too.
  if (cfg.rooms < 1 || cfg.threads < 1 || cfg.seconds <= 0 || cfg.rounds < 1) Usage();
  // Two sockets per room here, four for Redis.
  rlimit lim{};
  // Raises the soft limit to the hard one. 1000 rooms need 2000 sockets here and 4000 for Redis,
  // and the redis-server started later inherits the raised limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // A write to a connection that the server has closed then fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  std::printf(
      "salvo-bench: %d rooms (two clients each), %.0f s measured after %.0f s warm-up, %d client "
      "threads\n",
      cfg.rooms, cfg.seconds, cfg.warmup, cfg.threads);
  // One entry per round in which both servers were measured, added to all five together.
  std::vector<double> throughput, p99, p50, p999, memory;
  for (int round = 1; round <= cfg.rounds; ++round) {
    if (cfg.rounds > 1) std::printf("round %d of %d\n", round, cfg.rounds);
    std::optional<Result> salvo, redis;
    if (!cfg.server_url.empty()) {
      salvo = RunSalvo(cfg);
      Print("salvo-server", *salvo, cfg.rooms);
    }
    if (cfg.redis) {
      redis = RunRedis(cfg);
      Print("redis", *redis, cfg.rooms);
    }
    if (salvo && redis) {
      // 40000 updates against 50000 give 0.8. A zero on the Redis side gives 0 instead of a
      // division by zero.
      auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
      throughput.push_back(ratio(salvo->updates_per_s, redis->updates_per_s));
      p99.push_back(ratio(salvo->p99_ms, redis->p99_ms));
      p50.push_back(ratio(salvo->p50_ms, redis->p50_ms));
      p999.push_back(ratio(salvo->p999_ms, redis->p999_ms));
      memory.push_back(ratio(salvo->kib_per_room, redis->kib_per_room));
      PrintRatios("salvo/redis ", throughput.back(), p99.back(), p50.back(), p999.back(),
                  memory.back());
    }
  }
  if (throughput.size() > 1) {
    // Works on a copy, so the order of the rounds is kept for memory.front(). The ratios 0.9, 0.7
    // and 0.8 give 0.8; with 0.7, 0.8, 0.9 and 1.1 it is the mean of the middle two, 0.85.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    // Memory only from the first round: later rounds reuse what the earlier
    // rounds' connections freed, which the process keeps.
    PrintRatios("median      ", median(throughput), median(p99), median(p50), median(p999),
                memory.front(), " (first round)");
  }
  return 0;
}
