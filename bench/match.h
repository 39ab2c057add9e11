// The pattern of a match, whatever the server: two sides pass a turn code
// back and forth, each side's write reported to the other by its listener.
// Closed loop: one exchange in flight per room, the reporting side answers at
// once. Open loop: writes are due on a fixed schedule (the rooms share the
// rate, alternating sides), sent when due whatever is still in flight, and
// each latency is measured from when its write was due, so a server that
// falls behind shows its delay instead of slowing the schedule down.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.h"

namespace bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// One side's way to send a turn code.
struct Side {
  virtual ~Side() = default;
  virtual void SendTurn(int64_t code) = 0;
  virtual void Close() = 0;
};

struct Counters {
  std::atomic<int64_t> errors{0};   // refused requests, lost connections
  std::atomic<int64_t> skipped{0};  // open-loop writes not sent: too many in flight
  std::atomic<bool> running{false};  // set up and not yet closing: a lost connection counts
};

// A window's schedule, the same for every room.
struct Schedule {
  uint64_t phase = 0;
  bool open = false;
  Clock::duration period{};  // open loop: between two writes of the room
  Clock::time_point start, window_start, window_end;
};

// One match. Touched only on its strand (both sides' connections run on it).
class Room {
 public:
  Room(int index, std::string id, Strand strand, Counters& counters)
      : index_(index), id_(std::move(id)), strand_(strand), timer_(strand), counters_(counters) {}

  void SetSides(Side* host, Side* guest) {
    side_[0] = host;
    side_[1] = guest;
  }
  Side& side(int who) { return *side_[who]; }
  int index() const { return index_; }
  const std::string& id() const { return id_; }
  Strand& strand() { return strand_; }

  // On the strand: start sending by `s`; the open loop's first write is due
  // at s.start + offset.
  void Begin(const Schedule& s, Clock::duration offset);
  void End();
  // `who` saw `reported`: every write of the other side up to it is reported.
  void OnTurn(int who, int64_t reported);
  // After End: the latencies of the writes due inside the window; those still
  // unreported count with their age now (a lower bound).
  void Collect(std::vector<uint32_t>& out, int64_t& unreported);

 private:
  struct Pending {
    int64_t code;
    Clock::time_point due;
  };
  void Send(int who, Clock::time_point due);
  void Tick(uint64_t phase);
  bool InWindow(Clock::time_point t) const {
    return t >= schedule_.window_start && t < schedule_.window_end;
  }

  int index_;
  std::string id_;
  Strand strand_;
  asio::steady_timer timer_;
  Counters& counters_;
  Side* side_[2] = {nullptr, nullptr};
  Schedule schedule_;
  bool sending_ = false;
  int64_t code_ = 0;
  int64_t ticks_ = 0;
  Clock::time_point next_due_;
  std::deque<Pending> pending_[2];  // each side's writes not yet reported to the other
  std::vector<uint32_t> latencies_us_;
};

// The rooms of one server and the client threads that run them.
struct Fleet {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  Counters counters;
  std::vector<std::unique_ptr<Room>> rooms;
  std::vector<std::unique_ptr<Side>> sides;
  std::vector<std::thread> threads;

  Fleet(int rooms, const std::string& id_prefix, int threads);
  ~Fleet();  // closes every side, joins the threads
  // Runs `f` on every room's strand and waits for all.
  void OnEveryRoom(const std::function<void(Room&)>& f);
  // Both sides of every room, S(room, who, counters), owned here; returned in
  // order: room 0's host, room 0's guest, room 1's host...
  template <class S>
  std::vector<S*> AddSides() {
    std::vector<S*> out;
    for (auto& r : rooms) {
      for (int who = 0; who < 2; ++who) {
        auto side = std::make_unique<S>(*r, who, counters);
        out.push_back(side.get());
        sides.push_back(std::move(side));
      }
      r->SetSides(out[out.size() - 2], out.back());
    }
    return out;
  }
};

// Starts `count` set-ups with `spawn(i)`, at most `window` unfinished at once
// (a burst of thousands of connects would meet the server's limit on
// connections still speaking HTTP); waits for all, or dies.
void SpawnPaced(int count, int window, std::atomic<int>& ready, std::atomic<int>& failed,
                const std::function<void(int)>& spawn, const std::string& what);

struct WindowResult {
  bool open = false;
  double offered = 0;  // open loop: updates/s scheduled
  double updates_per_s = 0;
  Quantiles latency;
  int64_t unreported = 0, skipped = 0, errors = 0;
  std::string load;  // /proc/loadavg at the start
  double cpu_us_per_update = 0, cores = 0, bench_cores = 0;
  int bench_threads = 0;  // the fleet's client threads
  double flushes_per_s = -1;     // -1: not measured (no perf)
  double updates_per_flush = 0;  // on the thread that flushed most
  long rss_kib = 0;              // the server's, after the window
  // Sustained: everything due was sent and reported, p99 under the bound.
  bool Sustained(double p99_ms) const {
    return unreported == 0 && skipped == 0 && errors == 0 && latency.p99_ms < p99_ms &&
           latency.count > 0;
  }
};

// Warms up, measures one window of `seconds`, stops, and lets the last
// reports arrive. `rate` 0: closed loop.
WindowResult RunWindow(Fleet& fleet, double rate, double warmup, double seconds, pid_t server);

void PrintWindow(const char* server, int rooms, const WindowResult& r);

}  // namespace bench
