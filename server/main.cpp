// salvo-server: the realtime tree database, the accounts service and the
// static host of the web build, in one process.
//
//   salvo-server [--listen HOST:PORT] [--data DIR] [--web DIR] [--threads N]
//                [--max-connections N] [--max-signups-per-peer N] [--ondisconnect-grace SECONDS]
//                [--max-record-bytes N] [--max-account-bytes N] [--log-level LEVEL]
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "server/server.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: salvo-server [--listen HOST:PORT] [--data DIR] [--web DIR] [--threads N]\n"
               "                    [--max-connections N] [--max-signups-per-peer N]\n"
               "                    [--ondisconnect-grace SECONDS] [--max-record-bytes N] [--max-account-bytes N]\n"
               "                    [--log-level trace|debug|info|warn|error]\n"
               "defaults: --listen 127.0.0.1:8080 --data ./data\n");
}

bool ParseInt(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  salvo::server::ServerOptions opt;
  opt.data_dir = "./data";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "salvo-server: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    long n = 0;
    if (a == "--listen") {
      std::string hp = value();
      auto colon = hp.rfind(':');
      if (colon == std::string::npos || !ParseInt(hp.c_str() + colon + 1, 0, 65535, &n)) {
        std::fprintf(stderr, "salvo-server: --listen takes HOST:PORT\n");
        return 2;
      }
      opt.address = hp.substr(0, colon);
      if (opt.address.size() > 2 && opt.address.front() == '[') opt.address = opt.address.substr(1, opt.address.size() - 2);
      opt.port = static_cast<unsigned short>(n);
    } else if (a == "--data") {
      opt.data_dir = value();
    } else if (a == "--web") {
      opt.web_dir = value();
    } else if (a == "--threads") {
      if (!ParseInt(value(), 1, 256, &n)) return Usage(), 2;
      opt.io_threads = static_cast<int>(n);
    } else if (a == "--max-connections") {
      if (!ParseInt(value(), 1, 1000000, &n)) return Usage(), 2;
      opt.limits.max_connections = static_cast<std::size_t>(n);
    } else if (a == "--max-signups-per-peer") {
      if (!ParseInt(value(), 1, 1000000, &n)) return Usage(), 2;
      opt.limits.max_signups_per_peer = static_cast<int>(n);
    } else if (a == "--ondisconnect-grace") {
      // Fractions are allowed (tests use a short grace).
      const char* v = value();
      char* end = nullptr;
      double seconds = std::strtod(v, &end);
      if (!*v || *end || !(seconds >= 0) || seconds > 86400) return Usage(), 2;
      opt.limits.ondisconnect_grace = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    } else if (a == "--max-record-bytes") {
      if (!ParseInt(value(), 1024, 1L << 40, &n)) return Usage(), 2;
      opt.limits.max_record_bytes = static_cast<std::size_t>(n);
    } else if (a == "--max-account-bytes") {
      if (!ParseInt(value(), 1024, 1L << 40, &n)) return Usage(), 2;
      opt.limits.max_account_bytes = static_cast<std::size_t>(n);
    } else if (a == "--log-level") {
      spdlog::set_level(spdlog::level::from_str(value()));
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "salvo-server: unknown argument %s\n", a.c_str());
      Usage();
      return 2;
    }
  }
  salvo::server::Server server(opt);
  std::string error;
  if (!server.Start(&error)) {
    spdlog::critical("salvo-server: {}", error);
    return 1;
  }
  // Tests that start the binary on port 0 read the port from this line.
  std::printf("listening on %s:%u\n", opt.address.c_str(), server.port());
  std::fflush(stdout);
  return server.RunUntilSignal();
}
