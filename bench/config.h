// What one run of salvo-bench measures, from its command line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct Config {
  std::string server_url;  // ws://host:port; empty: no salvo-server run
  pid_t server_pid = 0;    // for its CPU time, memory and flushes
  // Several frontends of one store: room i's host on frontends[i % n], its
  // guest on frontends[(i + 1) % n]. Empty: everything on server_url.
  std::vector<std::string> frontends;
  std::vector<int> rooms = {1000};
  double seconds = 10;
  double warmup = 2;
  // Four threads held the closed loop near 60k updates/s at their own limit
  // (3.9 cores busy); eight leave the server the bottleneck.
  int threads = 8;
  std::string redis_server = "redis-server";
  bool redis = true;
  // Rounds of salvo-server then Redis, alternating, so both see the same
  // conditions of a shared machine; the medians of the ratios are printed.
  int rounds = 1;
  bool closed = true;          // the closed loop (one exchange in flight per room)
  std::vector<double> rates;   // open loop at each of these updates/s
  bool sweep = false;          // find the highest rate sustained with p99 < sweep_p99_ms
  double sweep_from = 2000;    // first rate of the sweep
  double sweep_step = 1.5;     // factor between rates
  double sweep_seconds = 5;    // measured per rate
  double sweep_p99_ms = 10;
  double fill_mb = 0;          // > 0: memory after storing and removing this much
  int connect_window = 200;    // connections being set up at once
};

// Parses the command line; prints the usage and exits on a bad one.
Config ParseArgs(int argc, char** argv);

[[noreturn]] void Die(const std::string& what);

}  // namespace bench
