/*
 * Turns the command line into the Config that the whole run reads. ParseArgs walks the arguments
 * once over the struct's defaults, sending numeric values through Number or Numbers, and checks
 * the ranges only after the last option. Bad input ends the process in Usage, so a caller that
 * gets a Config back need not check for errors. Die is the exit for failures elsewhere in the
 * bench.
 */
#include "bench/config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace bench {

void Die(const std::string& what) {
  std::fprintf(stderr, "salvo-bench: %s\n", what.c_str());
  std::exit(1);  // runs the exit handlers, which stop a Redis we started
}

namespace {

[[noreturn]] void Usage() {
  std::fprintf(
      stderr,
      "usage: salvo-bench [--server-url ws://HOST:PORT] [--server-pid PID] [--rooms N[,N...]]\n"
      "                   [--frontends ws://HOST:PORT,ws://HOST:PORT...]\n"
      "                   [--seconds S] [--warmup S] [--threads N] [--rounds N]\n"
      "                   [--rate N[,N...]] [--no-closed] [--sweep] [--sweep-from N]\n"
      "                   [--sweep-step F] [--sweep-seconds S] [--sweep-p99 MS]\n"
      "                   [--fill-mb MB] [--connect-window N] [--redis-server PATH] [--no-redis]\n"
      "Without --server-url only Redis is measured. --rate runs the open loop at a fixed\n"
      "schedule of N updates/s over all rooms; --sweep raises the rate until p99 passes\n"
      "--sweep-p99 (10 ms); --fill-mb stores and removes that much on salvo-server and\n"
      "prints its resident memory. --frontends spreads the rooms over several frontends of\n"
      "one store (instead of --server-url): room i's host on the i-th (mod n), its guest\n"
      "on the next.\n");
  // Status 2 tells a bad command line apart from a failed run, which leaves through Die with 1.
  std::exit(2);
}

double Number(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it can't use, so "12x" leaves end on the x and is refused.
  // The empty string needs its own test because end then already points at the terminator.
  if (s.empty() || *end) Usage();
  return v;
}

std::vector<double> Numbers(const std::string& s) {
  std::vector<double> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(Number(part));
  // An empty argument yields no parts at all. An empty part between commas, as in "1,,2", is
  // refused earlier by Number.
  if (out.empty()) Usage();
  return out;
}

}  // namespace

Config ParseArgs(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own index, so the value is not read again as an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--server-url") {
      cfg.server_url = next();
    } else if (a == "--frontends") {
      std::string list = next();
      // Empty entries are skipped: "a,,b" gives a and b. With no comma left, min turns npos into
      // the list's size, and the step past it ends the loop.
      for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) cfg.frontends.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
      if (cfg.frontends.empty()) Usage();
      // main decides by server_url whether salvo-server is measured at all, so a list of frontends
      // has to fill it too.
      cfg.server_url = cfg.frontends[0];
    } else if (a == "--server-pid") {
      cfg.server_pid = static_cast<pid_t>(Number(next()));
    } else if (a == "--rooms") {
      // Drops the default of 1000 rooms, which would otherwise be measured as well.
      cfg.rooms.clear();
      for (double r : Numbers(next())) cfg.rooms.push_back(static_cast<int>(r));
    } else if (a == "--seconds") {
      cfg.seconds = Number(next());
    } else if (a == "--warmup") {
      cfg.warmup = Number(next());
    } else if (a == "--threads") {
      cfg.threads = static_cast<int>(Number(next()));
    } else if (a == "--redis-server") {
      cfg.redis_server = next();
    } else if (a == "--no-redis") {
      cfg.redis = false;
    } else if (a == "--rounds") {
      cfg.rounds = static_cast<int>(Number(next()));
    } else if (a == "--rate") {
      cfg.rates = Numbers(next());
    } else if (a == "--no-closed") {
      cfg.closed = false;
    } else if (a == "--sweep") {
      cfg.sweep = true;
    } else if (a == "--sweep-from") {
      cfg.sweep_from = Number(next());
    } else if (a == "--sweep-step") {
      cfg.sweep_step = Number(next());
    } else if (a == "--sweep-seconds") {
      cfg.sweep_seconds = Number(next());
    } else if (a == "--sweep-p99") {
      cfg.sweep_p99_ms = Number(next());
    } else if (a == "--fill-mb") {
      cfg.fill_mb = Number(next());
    } else if (a == "--connect-window") {
      cfg.connect_window = static_cast<int>(Number(next()));
    } else {
      Usage();
    }
  }
  // A step of 1 or less would keep the sweep's rates from rising, and a connect window below 1
  // would keep SpawnPaced from starting anything.
  bool bad = cfg.threads < 1 || cfg.seconds <= 0 || cfg.warmup < 0 || cfg.rounds < 1 ||
             cfg.sweep_from <= 0 || cfg.sweep_step <= 1 || cfg.sweep_seconds <= 0 ||
             cfg.connect_window < 1 || cfg.fill_mb < 0;
  for (int r : cfg.rooms) bad = bad || r < 1;
  // RunWindow takes rate 0 as the closed loop, so an open-loop rate must be above it.
  for (double r : cfg.rates) bad = bad || r <= 0;
  if (bad) Usage();
  return cfg;
}

}  // namespace bench
