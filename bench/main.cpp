// salvo-bench: load of many concurrent matches on salvo-server, measured
// beside Redis on the same pattern, in the same run (see docs/bench.md).
//
// For each number of rooms and each server: the rooms are set up, then
// measured in a closed loop (one exchange in flight per room), in an open
// loop at each --rate, and in a sweep of rising rates that finds the highest
// one sustained with p99 under 10 ms. Beside every figure: the server's CPU
// time per update, the cores it used, its flushes per second and updates per
// commit, the machine's load, and the bench's own cores.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "bench/config.h"
#include "bench/match.h"
#include "bench/probe.h"
#include "bench/redis_process.h"
#include "bench/resp_client.h"
#include "bench/stats.h"
#include "bench/ws_client.h"

namespace bench {
namespace {

struct Figures {
  std::optional<WindowResult> closed;
  std::vector<WindowResult> open;  // one per --rate
  double sustained = 0;            // the sweep's highest rate sustained (0: none or no sweep)
  double kib_per_room = 0;
};

Figures MeasureServer(const Config& cfg, int rooms, const char* name, pid_t pid,
                      const std::function<std::unique_ptr<Fleet>()>& set_up) {
  Figures f;
  long rss_before = Sample(pid).rss_kib;
  auto fleet = set_up();
  // Connections and records only, before any turn.
  double set_up_kib = static_cast<double>(Sample(pid).rss_kib - rss_before) / rooms;
  bool first = true;
  auto memory = [&] {
    if (!first) return;
    first = false;
    f.kib_per_room = static_cast<double>(Sample(pid).rss_kib - rss_before) / rooms;
  };
  if (cfg.closed) {
    f.closed = RunWindow(*fleet, 0, cfg.warmup, cfg.seconds, pid);
    PrintWindow(name, rooms, *f.closed);
    memory();
  }
  for (double rate : cfg.rates) {
    f.open.push_back(RunWindow(*fleet, rate, cfg.warmup, cfg.seconds, pid));
    PrintWindow(name, rooms, f.open.back());
    memory();
  }
  if (cfg.sweep) {
    // Up by the step until two rates in a row are not sustained (one stall
    // of a shared disk should not end it); when the first rate is not, down
    // instead, to a sixteenth of it.
    double rate = cfg.sweep_from;
    bool down = false;
    int misses = 0;
    for (int step = 0; step < 20; ++step) {
      WindowResult r = RunWindow(*fleet, rate, 1, cfg.sweep_seconds, pid);
      PrintWindow(name, rooms, r);
      memory();
      if (r.Sustained(cfg.sweep_p99_ms)) {
        f.sustained = std::max(f.sustained, rate);
        misses = 0;
        if (down) break;
        rate *= cfg.sweep_step;
      } else if (down || (step == 0 && f.sustained == 0)) {
        down = true;
        rate /= cfg.sweep_step;
        if (rate < cfg.sweep_from / 16) break;
      } else {
        if (++misses == 2) break;
        rate *= cfg.sweep_step;
      }
    }
    std::printf("%-12s %5d rooms highest rate sustained with p99 < %.0f ms: %.0f updates/s\n",
                name, rooms, cfg.sweep_p99_ms, f.sustained);
  }
  std::printf(
      "%-12s %5d rooms memory %.1f KiB/room after the first window, %.1f KiB/room after set-up "
      "(RSS %.1f MiB now)\n",
      name, rooms, f.kib_per_room, set_up_kib, Sample(pid).rss_kib / 1024.0);
  std::fflush(stdout);
  return f;
}

// The ratios the targets are set on, salvo-server's figure over Redis's.
struct Ratios {
  std::vector<double> closed_throughput, closed_p99, closed_cpu, open_p50, open_p99, open_cpu,
      sustained, memory;
};

void AddRatios(Ratios& out, const Figures& s, const Figures& r) {
  if (s.closed && r.closed) {
    out.closed_throughput.push_back(Ratio(s.closed->updates_per_s, r.closed->updates_per_s));
    out.closed_p99.push_back(Ratio(s.closed->latency.p99_ms, r.closed->latency.p99_ms));
    out.closed_cpu.push_back(Ratio(s.closed->cpu_us_per_update, r.closed->cpu_us_per_update));
  }
  if (!s.open.empty() && !r.open.empty()) {
    // The first --rate is the one the targets name.
    out.open_p50.push_back(Ratio(s.open[0].latency.p50_ms, r.open[0].latency.p50_ms));
    out.open_p99.push_back(Ratio(s.open[0].latency.p99_ms, r.open[0].latency.p99_ms));
    out.open_cpu.push_back(Ratio(s.open[0].cpu_us_per_update, r.open[0].cpu_us_per_update));
  }
  if (s.sustained > 0 || r.sustained > 0) out.sustained.push_back(Ratio(s.sustained, r.sustained));
  out.memory.push_back(Ratio(s.kib_per_room, r.kib_per_room));
}

// `pick` chooses the last round's figure or the median over the rounds.
void PrintRatios(const char* label, int rooms, const Ratios& r, double first_rate,
                 const std::function<double(const std::vector<double>&)>& pick) {
  std::printf("%s %5d rooms salvo/redis:", label, rooms);
  auto item = [&](const char* name, const std::vector<double>& v, const char* target) {
    if (!v.empty()) std::printf("  %s %.2fx (%s)", name, pick(v), target);
  };
  item("closed throughput", r.closed_throughput, ">= 2");
  item("closed p99", r.closed_p99, "-");
  item("closed cpu/update", r.closed_cpu, "<= 2");
  if (!r.open_p50.empty()) std::printf("  | open %.0f/s:", first_rate);
  item("p50", r.open_p50, "<= 1.5");
  item("p99", r.open_p99, "<= 1");
  item("cpu/update", r.open_cpu, "<= 2");
  item("| highest sustained rate", r.sustained, ">= 2");
  item("| memory/room", r.memory, "<= 1");
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  Config cfg = ParseArgs(argc, argv);
  // Two sockets per room on each server.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  signal(SIGPIPE, SIG_IGN);

  std::printf(
      "salvo-bench: two clients per room, %.0f s measured after %.0f s warm-up, %d client "
      "threads, %u cores, load %s\n",
      cfg.seconds, cfg.warmup, cfg.threads, std::thread::hardware_concurrency(),
      LoadAverage().c_str());
  for (int rooms : cfg.rooms) {
    if (2L * rooms + 64 > static_cast<long>(lim.rlim_cur))
      std::printf("note: %d rooms need about %d sockets; this process may open %ld\n", rooms,
                  2 * rooms, static_cast<long>(lim.rlim_cur));
    Ratios ratios;
    for (int round = 1; round <= cfg.rounds; ++round) {
      if (cfg.rounds > 1) std::printf("round %d of %d, %d rooms\n", round, cfg.rounds, rooms);
      std::optional<Figures> salvo, redis;
      if (!cfg.server_url.empty())
        salvo = MeasureServer(cfg, rooms, "salvo-server", cfg.server_pid,
                              [&] { return SetUpSalvo(cfg, rooms); });
      if (cfg.redis) {
        RedisProcess proc = StartRedis(cfg.redis_server);
        redis = MeasureServer(cfg, rooms, "redis", proc.pid,
                              [&] { return SetUpRedis(cfg, rooms, proc.port); });
        StopRedis(proc);
      }
      if (salvo && redis) {
        AddRatios(ratios, *salvo, *redis);
        PrintRatios("ratios ", rooms, ratios, cfg.rates.empty() ? 0 : cfg.rates[0],
                    [](const std::vector<double>& v) { return v.back(); });
      }
    }
    if (cfg.rounds > 1 && !ratios.memory.empty())
      PrintRatios("medians", rooms, ratios, cfg.rates.empty() ? 0 : cfg.rates[0], Median);
  }
  if (cfg.fill_mb > 0 && !cfg.server_url.empty()) FillSalvo(cfg, cfg.fill_mb);
  return 0;
}
