// A lean WebSocket client of its own, not the game's client core: thousands of
// connections on one shared io_context with a strand per room, where the
// core's thread and frame loop per client would measure the load generator.
#include "bench/ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <unistd.h>

#include "bench/probe.h"

namespace bench {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

struct Endpoint {
  std::string host, port;
};

Endpoint ParseUrl(const std::string& url) {
  if (url.rfind("ws://", 0) != 0) Die("--server-url must be ws://host:port");
  std::string hostport = url.substr(5);
  if (!hostport.empty() && hostport.back() == '/') hostport.pop_back();
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) Die("--server-url must be ws://host:port");
  return {hostport.substr(0, colon), hostport.substr(colon + 1)};
}

struct Account {
  std::string uid, token;
};

// Blocks on an io_context of its own, so it needs none of the fleet's threads. A status other than
// 200 ends the bench, since no room can be set up without the uid and token.
Account SignUp(const Endpoint& at, const std::string& email) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  stream.connect(resolver.resolve(at.host, at.port));
  http::request<http::string_body> req{http::verb::post, "/auth/signup", 11};
  req.set(http::field::host, at.host);
  req.set(http::field::content_type, "application/json");
  req.body() = json::serialize(json::object{{"email", email}, {"password", "482916"}});
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  if (res.result_int() != 200) Die("sign-up refused: " + res.body());
  auto v = json::parse(res.body()).as_object();
  return {std::string(v.at("uid").as_string()), std::string(v.at("token").as_string())};
}

// A fresh tag per set-up, so rooms and accounts never meet earlier ones.
std::string FreshTag() {
  // The counter tells apart set-ups made within the same second by one process; pid and time tell
  // apart runs.
  static int run = 0;
  return std::to_string(getpid()) + "t" + std::to_string(std::time(nullptr)) + "n" +
         std::to_string(run++);
}

// The 23 cells of the shared layout record, as a match stores them.
constexpr const char* kLayoutKeys[] = {
    "besli1",  "besli2",  "besli3",  "besli4",  "besli5",  "besli6",  "besli7", "dortlu1",
    "dortlu2", "dortlu3", "dortlu4", "uclu11",  "uclu12",  "uclu13",  "uclu21", "uclu22",
    "uclu23",  "ikili11", "ikili12", "ikili21", "ikili22", "ikili31", "ikili32"};

// Set-up requests (built outside the coroutines: g++ 12 cannot keep braced
// lists of string literals in a coroutine frame).
std::string AuthRequest(const std::string& token) {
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
  // Builds the 23 cells at 0 plus "Ust" holding {"abMi": 0}, the same nested shape that SendTurn
  // overwrites and OnFrame reads.
  json::object layout;
  for (const char* k : kLayoutKeys) layout[k] = 0;
  layout["Ust"] = json::object{{"abMi", 0}};
  return json::serialize(
      json::object{{"op", "update"}, {"id", 3}, {"path", path}, {"value", layout}});
}
std::string ListenRequest(const std::string& path) {
  return json::serialize(json::object{{"op", "listen"}, {"id", 4}, {"path", path}});
}

// One player's connection. The stream is built on the room's strand and the coroutines run there,
// so the queue, the flags and the fill counters have no lock; code that calls in must be on that
// strand too. Run sets up and then reads, while SendTurn and Fill queue frames for Writer.
class WsSide : public Side {
 public:
  WsSide(Room& room, int who, Counters& counters)
      : ws_(room.strand()), room_(room), who_(who), counters_(counters) {}

  // Connects, authenticates, sets the room up (host) and listens to the turn
  // code; then reads until the connection ends.
  awaitable<void> Run(Endpoint at, Account me, Account guest, std::atomic<int>& ready,
                      std::atomic<int>& failed) {
    // Decides in the catch below whether a failure counts as a failed set-up or as an error of the
    // running bench.
    bool set_up = false;
    try {
      tcp::resolver resolver(ws_.get_executor());
      co_await beast::get_lowest_layer(ws_).async_connect(
          co_await resolver.async_resolve(at.host, at.port, use_awaitable), use_awaitable);
      // Turn frames are small; without this the kernel could hold them back to merge them, which
      // would show up as latency.
      beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
      co_await ws_.async_handshake(at.host + ":" + at.port, "/db", use_awaitable);
      ws_.text(true);
      // The set-up requests go one at a time, each waiting for its answer. Request writes and
      // reads the stream directly, so it must not overlap with Writer or with the read loop below;
      // a Beast stream allows one read and one write at a time.
      co_await Request(AuthRequest(me.token));
      path_ = "OrtakDB/" + room_.id();
      if (who_ == 0) {
        co_await Request(RoomRequest(room_.id(), me.uid, guest.uid));
        co_await Request(LayoutRequest(path_));
      }
      // Comes after the host's layout is stored, so the turn code exists before its own side
      // listens to it.
      co_await Request(ListenRequest(path_ + "/Ust"));
      // The fixed front of every turn frame, built once. SendTurn(7) as the first send appends
      // 7}},"id":11} to it.
      prefix_ = R"({"op":"update","path":")" + path_ + R"(","value":{"Ust":{"abMi":)";
      set_up = true;
      // Neither ready nor failed is touched after this, since set_up is now true. That matters
      // because both refer to locals of SetUpSalvo, while this coroutine reads on long after it
      // returns.
      ready++;
      for (;;) {
        buffer_.clear();
        co_await ws_.async_read(buffer_, use_awaitable);
        OnFrame();
      }
    } catch (const std::exception& e) {
      if (!set_up) {
        std::fprintf(stderr, "salvo-bench: set-up of room %d: %s\n", room_.index(), e.what());
        // Counted so that the pacing code, which is handed the same counter, can learn of the
        // failure.
        failed++;
      } else if (counters_.running) {
        std::fprintf(stderr, "salvo-bench: connection of room %d: %s\n", room_.index(), e.what());
        counters_.errors++;
      }
    }
  }

  void SendTurn(int64_t code) override {
    Write(prefix_ + std::to_string(code) + R"(}},"id":)" + std::to_string(++next_id_) + "}");
  }

  // Sends `count` writes of `bytes` each under the room's record, at most 16
  // unanswered, then removes the record if `remove`; calls `done` (on the
  // strand) once all are answered.
  void Fill(int count, size_t bytes, bool remove, std::function<void()> done) {
    // The fill state is replaced as a whole, so one fill must be done before the next starts. A
    // count of 0 with remove set goes straight to the removal.
    fill_left_ = count;
    fill_unanswered_ = 0;
    fill_remove_ = remove;
    fill_done_ = std::move(done);
    fill_value_ = std::string(bytes, 'x');
    FillMore();
  }

  // Closes the socket without a WebSocket closing handshake; the pending read then fails, which
  // ends Run.
  void Close() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void Write(std::string frame) {
    out_.push_back(std::move(frame));
    // At most one Writer runs at a time. If one is busy, it picks up the new frame from the queue,
    // and frames leave in the order they were queued.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ws_.get_executor(), Writer(), asio::detached);
    }
  }

  void FillMore() {
    // Tops up to 16 unanswered writes, first from Fill and then from OnFrame after each answer.
    // The count drops before it is used as the field name, so a fill of 3 writes f2, f1 and f0.
    while (fill_left_ > 0 && fill_unanswered_ < 16) {
      --fill_left_;
      ++fill_unanswered_;
      Write(R"({"op":"update","path":")" + path_ + R"(","value":{"f)" +
            std::to_string(fill_left_) + R"(":")" + fill_value_ + R"("},"id":)" +
            std::to_string(++next_id_) + "}");
    }
    // The removal waits until every write is answered. It counts as unanswered itself, so done is
    // held back until its answer comes, and clearing the flag keeps it from being sent twice.
    if (fill_left_ == 0 && fill_remove_ && fill_unanswered_ == 0) {
      fill_remove_ = false;
      ++fill_unanswered_;
      Write(R"({"op":"remove","path":")" + path_ + R"(","id":)" + std::to_string(++next_id_) +
            "}");
    }
    if (fill_left_ == 0 && fill_unanswered_ == 0 && fill_done_) {
      // Moved out and cleared before the call, so done runs once and may itself start another
      // fill.
      auto done = std::move(fill_done_);
      fill_done_ = nullptr;
      done();
    }
  }

  // A set-up request and its answer (events before it are not expected).
  awaitable<void> Request(std::string text) {
    co_await ws_.async_write(asio::buffer(text), use_awaitable);
    for (;;) {
      buffer_.clear();
      co_await ws_.async_read(buffer_, use_awaitable);
      auto v = json::parse(beast::buffers_to_string(buffer_.data())).as_object();
      if (!v.contains("id")) continue;  // the listener's first event
      // The exception ends Run, which reports the refusal as a failed set-up.
      if (!v.at("ok").as_bool()) throw std::runtime_error(json::serialize(v));
      co_return;
    }
  }

  // Sorts frames into two kinds: listener events, which carry "listen" but no "id", and answers,
  // which carry "ok". Frames that are not JSON objects are dropped.
  void OnFrame() {
    json::error_code ec;
    json::value v = json::parse(beast::buffers_to_string(buffer_.data()), ec);
    if (ec || !v.is_object()) return;
    auto& o = v.get_object();
    if (o.contains("listen") && !o.contains("id")) {
      auto* value = o.if_contains("value");
      // An event counts as a turn only if its value is an object with an integer abMi; others are
      // passed over.
      if (value && value->is_object())
        if (auto* code = value->get_object().if_contains("abMi"); code && code->is_int64())
          room_.OnTurn(who_, code->get_int64());
      return;
    }
    if (auto* ok = o.if_contains("ok"); ok && ok->is_bool()) {
      if (!ok->get_bool()) {
        std::fprintf(stderr, "salvo-bench: refused: %s\n", json::serialize(v).c_str());
        counters_.errors++;
      }
      // Answers are matched by count, not by id, so no turns should be sent on this side during a
      // fill. A refused write frees its slot too, and the fill goes on to its end.
      if (fill_unanswered_ > 0) {
        --fill_unanswered_;
        FillMore();
      }
    }
  }

  awaitable<void> Writer() {
    try {
      while (!out_.empty()) {
        co_await ws_.async_write(asio::buffer(out_.front()), use_awaitable);
        // Popped only after the write has finished, because the buffer points into the front
        // string. Frames pushed meanwhile do not move it: push_back on a deque leaves references
        // to its elements valid.
        out_.pop_front();
      }
    } catch (const std::exception&) {
    }
    writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  Room& room_;
  int who_;
  Counters& counters_;
  beast::flat_buffer buffer_;
  std::string path_, prefix_;
  std::deque<std::string> out_;
  bool writing_ = false;
  // Starts above the fixed ids 1 to 4 of the set-up requests; the first frame sent after set-up
  // has id 11.
  int64_t next_id_ = 10;
  int fill_left_ = 0, fill_unanswered_ = 0;
  bool fill_remove_ = false;
  std::string fill_value_;
  std::function<void()> fill_done_;
};

}  // namespace

std::unique_ptr<Fleet> SetUpSalvo(const Config& cfg, int rooms) {
  Endpoint at = ParseUrl(cfg.server_url);
  std::vector<Endpoint> frontends;
  for (const auto& url : cfg.frontends) frontends.push_back(ParseUrl(url));
  // Room i's side `who` (0: host, 1: guest).
  auto side_at = [&](int i, int who) {
    // With two frontends, room 0 has its host on the first and its guest on the second, and room 1
    // the other way round. With two or more, the sides of a room are on different ones.
    return frontends.empty() ? at : frontends[(i + who) % frontends.size()];
  };
  std::string tag = FreshTag();
  // Two accounts serve the whole fleet: every host signs in as one and every guest as the other.
  // Sign-up goes to server_url even when frontends are given.
  Account host = SignUp(at, "benchhost" + tag + "@salvo.example");
  Account guest = SignUp(at, "benchguest" + tag + "@salvo.example");
  auto fleet = std::make_unique<Fleet>(rooms, "bench" + tag + "r", cfg.threads);
  std::vector<WsSide*> sides = fleet->AddSides<WsSide>();
  std::atomic<int> failed{0};
  // Hosts first (they create the rooms), then the guests.
  for (int who = 0; who < 2; ++who) {
    std::atomic<int> done{0};
    SpawnPaced(
        rooms, cfg.connect_window, done, failed,
        [&](int i) {
          // Sides lie in pairs, host then guest: room 3 has sides[6] and sides[7].
          asio::co_spawn(fleet->rooms[i]->strand(),
                         sides[2 * i + who]->Run(side_at(i, who), who == 0 ? host : guest, guest, done, failed),
                         asio::detached);
        },
        "salvo-server");
  }
  fleet->counters.running = true;
  return fleet;
}

void FillSalvo(const Config& cfg, double mb) {
  constexpr size_t kBytes = 4096;
  constexpr int kRooms = 50;
  // For 100 MiB this gives 512 + 1 = 513 writes per room; the extra one makes up for the fraction
  // the cast cuts off.
  int per_room = static_cast<int>(mb * 1024 * 1024 / kBytes / kRooms) + 1;
  auto fleet = SetUpSalvo(cfg, kRooms);
  auto run = [&](bool remove) {
    // Atomic because the callbacks count down on the rooms' strands while this thread polls. They
    // hold a reference to it, so the loop below must see 0 before run returns.
    std::atomic<int> left{kRooms};
    fleet->OnEveryRoom([&](Room& r) {
      static_cast<WsSide&>(r.side(0)).Fill(remove ? 0 : per_room, kBytes, remove, [&] { left--; });
    });
    auto deadline = Clock::now() + std::chrono::seconds(600);
    while (left > 0) {
      if (Clock::now() > deadline) Die("storing timed out");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the fold of the change log
  };
  // Taken after the rooms are set up, so their cost is already in the baseline and the growth
  // comes from the fill.
  long before = Sample(cfg.server_pid).rss_kib;
  auto t0 = Clock::now();
  run(false);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  long stored = Sample(cfg.server_pid).rss_kib;
  run(true);
  long removed = Sample(cfg.server_pid).rss_kib;
  // An allocator may hand freed memory back only after a delay.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  long later = Sample(cfg.server_pid).rss_kib;
  std::printf(
      "salvo-server stored %.0f MiB (%d writes of %zu bytes over %d rooms, %.1f s) then removed "
      "it: RSS %.1f MiB before, %.1f MiB stored, %.1f MiB removed, %.1f MiB 15 s later "
      "(errors %lld)\n",
      static_cast<double>(per_room) * kRooms * kBytes / (1024 * 1024), per_room * kRooms, kBytes,
      kRooms, secs, before / 1024.0, stored / 1024.0, removed / 1024.0, later / 1024.0,
      static_cast<long long>(fleet->counters.errors.load()));
  std::fflush(stdout);
}

}  // namespace bench
