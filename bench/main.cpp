// salvo-bench: load of many concurrent matches on salvo-server, measured
// beside Redis on the same pattern, in the same run (see docs/bench.md).
//
// For each number of rooms and each server: the rooms are set up, then
// measured in a closed loop (one exchange in flight per room), in an open
// loop at each --rate, and in a sweep of rising rates that finds the highest
// one sustained with p99 under 10 ms (both servers' rooms stay up for it and
// their windows alternate at each rate). Beside every figure: the server's CPU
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
  double set_up_kib = 0;
};

// One server's rooms while they are measured.
struct Subject {
  const char* name;
  pid_t pid;
  std::unique_ptr<Fleet> fleet;
  long rss_before = 0;
  Figures f;
  bool measured_memory = false;

  void Window(int rooms, const WindowResult& r) {
    PrintWindow(name, rooms, r);
    if (measured_memory) return;
    measured_memory = true;
    f.kib_per_room = static_cast<double>(Sample(pid).rss_kib - rss_before) / rooms;
  }
};

Subject SetUp(const char* name, pid_t pid, int rooms, const std::function<std::unique_ptr<Fleet>()>& set_up) {
  Subject s{name, pid, nullptr, 0, {}, false};
  s.rss_before = Sample(pid).rss_kib;
  s.fleet = set_up();
  // Connections and records only, before any turn.
  s.f.set_up_kib = static_cast<double>(Sample(pid).rss_kib - s.rss_before) / rooms;
  return s;
}

// The closed loop and the open loop at every --rate.
void MeasureFixed(const Config& cfg, int rooms, Subject& s) {
  if (cfg.closed) s.Window(rooms, s.f.closed.emplace(RunWindow(*s.fleet, 0, cfg.warmup, cfg.seconds, s.pid)));
  for (double rate : cfg.rates) {
    s.f.open.push_back(RunWindow(*s.fleet, rate, cfg.warmup, cfg.seconds, s.pid));
    s.Window(rooms, s.f.open.back());
  }
}

// The sweep: rising rates (times the step) until two in a row are sustained
// by neither server, then, for a server that sustained none of them, falling
// rates, to a sixteenth of the first, until it sustains one. Both servers run
// every rate, taking turns, so that both meet the machine in the same
// minutes (a server that stopped early would leave the other the quieter or
// the busier ones), and each one's figure is the highest rate it sustained.
// A window that is not sustained runs once more before it counts: one stall
// of a shared disk puts every write waiting for that flush over the bound and
// says nothing of the server.
void Sweep(const Config& cfg, int rooms, const std::vector<Subject*>& subjects) {
  // Whether `s` sustains `rate`, in at most two windows.
  auto sustains = [&](Subject& s, double rate) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      WindowResult r = RunWindow(*s.fleet, rate, 1, cfg.sweep_seconds, s.pid);
      s.Window(rooms, r);
      if (r.Sustained(cfg.sweep_p99_ms)) {
        s.f.sustained = std::max(s.f.sustained, rate);
        return true;
      }
    }
    return false;
  };
  double rate = cfg.sweep_from;
  for (int misses = 0, step = 0; misses < 2 && step < 20; ++step, rate *= cfg.sweep_step) {
    bool any = false;
    for (Subject* s : subjects) any = sustains(*s, rate) || any;
    misses = any ? 0 : misses + 1;
  }
  for (rate = cfg.sweep_from / cfg.sweep_step; rate >= cfg.sweep_from / 16; rate /= cfg.sweep_step) {
    bool all = true;
    for (Subject* s : subjects)
      if (s->f.sustained == 0 && !sustains(*s, rate)) all = false;
    if (all) break;
  }
  for (Subject* s : subjects)
    std::printf("%-12s %5d rooms highest rate sustained with p99 < %.0f ms: %.0f updates/s\n", s->name, rooms,
                cfg.sweep_p99_ms, s->f.sustained);
}

void PrintMemory(int rooms, const Subject& s) {
  std::printf(
      "%-12s %5d rooms memory %.1f KiB/room after the first window, %.1f KiB/room after set-up "
      "(RSS %.1f MiB now)\n",
      s.name, rooms, s.f.kib_per_room, s.f.set_up_kib, Sample(s.pid).rss_kib / 1024.0);
  std::fflush(stdout);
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
      // Each server's rooms are set up and measured in turn; with --sweep the
      // rooms of both stay up for the sweep, which alternates between them.
      std::optional<Figures> salvo, redis;
      std::optional<Subject> s_salvo, s_redis;
      if (!cfg.server_url.empty()) {
        s_salvo.emplace(SetUp("salvo-server", cfg.server_pid, rooms, [&] { return SetUpSalvo(cfg, rooms); }));
        MeasureFixed(cfg, rooms, *s_salvo);
        if (!cfg.sweep) {
          PrintMemory(rooms, *s_salvo);
          s_salvo->fleet.reset();
        }
      }
      std::optional<RedisProcess> proc;
      if (cfg.redis) {
        proc = StartRedis(cfg.redis_server);
        s_redis.emplace(SetUp("redis", proc->pid, rooms, [&] { return SetUpRedis(cfg, rooms, proc->port); }));
        MeasureFixed(cfg, rooms, *s_redis);
      }
      if (cfg.sweep) {
        std::vector<Subject*> both;
        for (auto* s : {&s_salvo, &s_redis})
          if (*s) both.push_back(&**s);
        Sweep(cfg, rooms, both);
        if (s_salvo) {
          PrintMemory(rooms, *s_salvo);
          s_salvo->fleet.reset();
        }
      }
      if (s_redis) {
        PrintMemory(rooms, *s_redis);
        s_redis->fleet.reset();
        StopRedis(*proc);
      }
      if (s_salvo) salvo = s_salvo->f;
      if (s_redis) redis = s_redis->f;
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
