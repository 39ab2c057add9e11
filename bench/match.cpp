/*
 * Generates the turn traffic of many rooms and measures how long each write takes to be reported
 * to the other side. RunWindow posts Begin to each room's strand, and from there timers (open
 * loop) or incoming reports (closed loop) drive Send, while OnTurn matches reports to the pending
 * writes. Room state is touched only on that room's strand, so the measuring thread reaches it
 * through posted work. After End and a pause for late reports, Collect drains the rooms and
 * RunWindow turns samples and counters into a WindowResult.
 */
#include "bench/match.h"

#include <cstdio>
#include <future>
#include <mutex>

#include "bench/config.h"
#include "bench/probe.h"

namespace bench {

namespace {
// Below the server's limit of unanswered requests per connection (64).
constexpr size_t kMaxInFlight = 48;
}  // namespace

// Closed loop: the host's first write goes out at once, and OnTurn sends all later ones. Open
// loop: nothing is sent until the timer reaches the room's first due time.
void Room::Begin(const Schedule& s, Clock::duration offset) {
  schedule_ = s;
  sending_ = true;
  ticks_ = 0;
  if (!s.open) {
    Send(0, Clock::now());
    return;
  }
  next_due_ = s.start + offset;
  timer_.expires_at(next_due_);
  timer_.async_wait([this, phase = s.phase](const boost::system::error_code& ec) {
    if (!ec) Tick(phase);
  });
}

// Stops new writes only. Those in flight stay in pending_, so their reports can still be timed
// until Collect.
void Room::End() {
  sending_ = false;
  timer_.cancel();
}

void Room::Tick(uint64_t phase) {
  // Cancelling a timer can't recall a handler that is already queued, so a tick of an earlier
  // window may still arrive. Its older phase keeps it from starting a second chain of ticks.
  if (!sending_ || phase != schedule_.phase) return;
  // Every write due by now goes out, late ones with their own due time.
  auto now = Clock::now();
  while (next_due_ <= now) {
    // Even ticks write as the host, odd ones as the guest.
    Send(static_cast<int>(ticks_ % 2), next_due_);
    ++ticks_;
    next_due_ += schedule_.period;
  }
  timer_.expires_at(next_due_);
  timer_.async_wait([this, phase](const boost::system::error_code& ec) {
    if (!ec) Tick(phase);
  });
}

void Room::Send(int who, Clock::time_point due) {
  if (pending_[who].size() >= kMaxInFlight) {
    // The schedule moves on without this write. Skips outside the measured window are not counted,
    // so a rough warm-up does not spoil Sustained.
    if (InWindow(due)) counters_.skipped++;
    return;
  }
  // Both sides share one counter that is not reset between windows, so codes in each queue rise
  // from front to back, as OnTurn needs.
  ++code_;
  pending_[who].push_back({code_, due});
  side_[who]->SendTurn(code_);
}

void Room::OnTurn(int who, int64_t reported) {
  auto& theirs = pending_[1 - who];
  bool answered_last = false;
  auto now = Clock::now();
  // A report covers all codes up to its own: with 5, 7 and 9 pending, a report of 7 removes 5 and
  // 7. A repeated report finds nothing to remove and so triggers no second answer.
  while (!theirs.empty() && theirs.front().code <= reported) {
    const Pending& p = theirs.front();
    if (InWindow(p.due))
      latencies_us_.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - p.due).count()));
    answered_last = p.code == code_;
    theirs.pop_front();
  }
  // Closed loop: the side that saw the last write answers it.
  if (answered_last && sending_ && !schedule_.open) Send(who, now);
}

void Room::Collect(std::vector<uint32_t>& out, int64_t& unreported) {
  auto now = Clock::now();
  // Empties the queues as well, so a report that comes later finds no entry and can't leak into
  // the next window's figures.
  for (auto& side : pending_) {
    for (const Pending& p : side)
      if (InWindow(p.due)) {
        ++unreported;
        out.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - p.due).count()));
      }
    side.clear();
  }
  out.insert(out.end(), latencies_us_.begin(), latencies_us_.end());
  latencies_us_.clear();
}

// The threads start after the rooms exist. The work guard keeps ioc.run() from returning while no
// handler is queued.
Fleet::Fleet(int count, const std::string& id_prefix, int thread_count) {
  for (int i = 0; i < count; ++i)
    rooms.push_back(std::make_unique<Room>(i, id_prefix + std::to_string(i), asio::make_strand(ioc),
                                           counters));
  for (int t = 0; t < thread_count; ++t) threads.emplace_back([this] { ioc.run(); });
}

// The order matters: running is cleared before the sides close, and the work guard is released
// only after OnEveryRoom, which needs live threads to run its handlers. AddSides must have been
// called, since side() dereferences the pointers it sets.
Fleet::~Fleet() {
  counters.running = false;
  OnEveryRoom([](Room& r) {
    r.End();
    r.side(0).Close();
    r.side(1).Close();
  });
  work.reset();
  for (auto& t : threads) t.join();
}

// Blocks the caller, so it must not be called from one of the fleet's own threads, which might be
// the one needed to run f. Waiting also keeps the captured reference to f valid. Calls for
// different rooms may overlap.
void Fleet::OnEveryRoom(const std::function<void(Room&)>& f) {
  std::vector<std::future<void>> done;
  done.reserve(rooms.size());
  for (auto& r : rooms) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    asio::post(r->strand(), [&f, room = r.get(), p] {
      f(*room);
      p->set_value();
    });
  }
  for (auto& d : done) d.wait();
}

void SpawnPaced(int count, int window, std::atomic<int>& ready, std::atomic<int>& failed,
                const std::function<void(int)>& spawn, const std::string& what) {
  // The time allowed grows with the count: 2000 set-ups get 60 + 40 = 100 seconds.
  auto deadline = Clock::now() + std::chrono::seconds(60 + count / 50);
  int started = 0;
  while (ready < count) {
    if (failed > 0)
      Die(what + ": " + std::to_string(failed.load()) + " connections failed to set up");
    if (Clock::now() > deadline) Die(what + ": set-up timed out");
    while (started < count && started - ready < window) spawn(started++);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

WindowResult RunWindow(Fleet& fleet, double rate, double warmup, double seconds, pid_t server) {
  // Shared by all fleets and raised per window, so no two windows have the same phase.
  static std::atomic<uint64_t> phases{0};
  WindowResult res;
  res.open = rate > 0;
  res.offered = rate;
  res.load = LoadAverage();
  auto n = static_cast<double>(fleet.rooms.size());
  Schedule s;
  s.phase = ++phases;
  s.open = rate > 0;
  // Each room writes once per period: 1000 rooms at 2000 updates/s give 0.5 s.
  s.period = res.open ? std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(n / rate))
                      : Clock::duration{};
  // The short lead lets the posted Begin calls run before the first write is due.
  s.start = Clock::now() + std::chrono::milliseconds(20);
  s.window_start = s.start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(warmup));
  s.window_end = s.window_start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  // The counters run for the fleet's whole life, so the window's share is a difference.
  int64_t errors_before = fleet.counters.errors, skipped_before = fleet.counters.skipped;
  for (auto& r : fleet.rooms) {
    // Spreads the rooms evenly over one period instead of having them all write together: with
    // 1000 rooms and 0.5 s, room 250 starts 0.125 s in.
    auto offset = std::chrono::duration_cast<Clock::duration>(s.period * (r->index() / n));
    asio::post(r->strand(), [room = r.get(), s, offset] { room->Begin(s, offset); });
  }

  FlushCounter flushes;
  // Counting begins a little before the window, so flush rates are divided by the counter's own
  // seconds(), not by the window's length.
  std::this_thread::sleep_until(s.window_start - std::chrono::milliseconds(300));
  flushes.Start(server);
  std::this_thread::sleep_until(s.window_start);
  ProcessSample srv0 = Sample(server), own0 = Sample(getpid());
  std::this_thread::sleep_until(s.window_end);
  ProcessSample srv1 = Sample(server), own1 = Sample(getpid());
  flushes.Stop();
  fleet.OnEveryRoom([](Room& r) { r.End(); });
  // The last reports of writes due inside the window.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<uint32_t> all;
  int64_t unreported = 0;
  std::mutex collecting;  // the rooms' strands run on several threads
  fleet.OnEveryRoom([&](Room& r) {
    std::lock_guard lock(collecting);
    r.Collect(all, unreported);
  });
  res.latency = LatencyQuantiles(all);
  res.unreported = unreported;
  res.skipped = fleet.counters.skipped - skipped_before;
  res.errors = fleet.counters.errors - errors_before;
  // Collect put the unreported writes among the samples with their ages, so they are taken out
  // here: 10000 samples with 20 unreported over 10 s make 998 updates/s.
  double reported = static_cast<double>(res.latency.count - unreported);
  res.updates_per_s = reported / seconds;
  res.rss_kib = srv1.rss_kib;
  // Without a server pid, or with nothing reported, both CPU figures stay 0.
  if (server > 0 && reported > 0) {
    res.cpu_us_per_update = (srv1.cpu_s - srv0.cpu_s) * 1e6 / reported;
    res.cores = (srv1.cpu_s - srv0.cpu_s) / seconds;
  }
  res.bench_cores = (own1.cpu_s - own0.cpu_s) / seconds;
  res.bench_threads = static_cast<int>(fleet.threads.size());
  if (flushes.available() && flushes.seconds() > 0) {
    res.flushes_per_s = static_cast<double>(flushes.total()) / flushes.seconds();
    double busiest_per_s = static_cast<double>(flushes.busiest_thread()) / flushes.seconds();
    // 50000 updates/s with 500 flushes/s on the busiest thread print as 100 updates per commit.
    res.updates_per_flush = Ratio(res.updates_per_s, busiest_per_s);
  }
  return res;
}

void PrintWindow(const char* server, int rooms, const WindowResult& r) {
  char mode[48];
  if (r.open)
    std::snprintf(mode, sizeof mode, "open %6.0f/s", r.offered);
  else
    std::snprintf(mode, sizeof mode, "closed     ");
  // This text stays when flushes_per_s is still -1; a measured rate of 0 is printed as a figure.
  char flush[96] = "flushes n/a (no perf)";
  if (r.flushes_per_s >= 0)
    std::snprintf(flush, sizeof flush, "flushes %5.0f/s, %5.0f updates/commit", r.flushes_per_s,
                  r.updates_per_flush);
  std::printf(
      "%-12s %5d rooms %s %8.0f updates/s  p50 %7.2f  p99 %7.2f  p99.9 %7.2f  max %7.1f ms"
      "  | cpu %5.0f us/update, %4.2f cores, %s | load %s | bench %.2f cores",
      server, rooms, mode, r.updates_per_s, r.latency.p50_ms, r.latency.p99_ms,
      r.latency.p999_ms, r.latency.max_ms, r.cpu_us_per_update, r.cores, flush, r.load.c_str(),
      r.bench_cores);
  if (r.unreported || r.skipped || r.errors)
    std::printf("  | unreported %lld, skipped %lld, errors %lld",
                static_cast<long long>(r.unreported), static_cast<long long>(r.skipped),
                static_cast<long long>(r.errors));
  // Client threads this busy measure the bench, not the server.
  if (r.bench_threads > 0 && r.bench_cores > 0.85 * r.bench_threads)
    std::printf("  | bench near its limit (%d threads): raise --threads", r.bench_threads);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace bench
