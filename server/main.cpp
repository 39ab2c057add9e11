// salvo-server: the realtime tree database, the accounts service and the
// static host of the web build, in one process.
//
//   salvo-server [--listen HOST:PORT] [--store sqlite:DIR | --store etcd:HOST:PORT,...]
//                [--store-prefix PREFIX] [--frontend-id ID] [--store-max-txn-ops N]
//                [--frontend-lease SECONDS] [--leftover-lease SECONDS]
//                [--data DIR] [--web DIR] [--threads N]
//                [--tls-cert FILE --tls-key FILE] [--trusted-proxy ADDR]...
//                [--max-connections N] [--max-signups-per-peer N] [--ondisconnect-grace SECONDS]
//                [--max-record-bytes N] [--max-account-bytes N] [--limit NAME=VALUE]...
//                [--log-level LEVEL]
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "server/server.h"
#ifdef SALVO_HAVE_ETCD
#include "store_etcd/client.h"
#endif

namespace {

// Reads a whole decimal number within lo..hi, both included. Empty text and trailing characters
// are refused: "8080x" stops strtol at the x, so *end is not zero. A number too large for long
// comes back as the largest long, which the range test refuses as long as hi is smaller. On
// failure *out keeps its old value.
bool ParseInt(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The limits --limit NAME=VALUE sets (docs/protocol.md describes each): a
// count, a size in bytes or a time in seconds, at least 1.
struct LimitSetting {
  // Not owned: it must outlive the table, as the string literals passed below do.
  const char* name;
  std::function<void(salvo::server::Limits&, long)> set;
};

// T is deduced from the member pointer, so one template serves counts, sizes and times. Only
// std::chrono::seconds members take the time branch; a member in another duration unit would fall
// to the cast and have the number read in its own unit.
template <class T>
LimitSetting Setting(const char* name, T salvo::server::Limits::*member) {
  return {name, [member](salvo::server::Limits& l, long v) {
            if constexpr (std::is_same_v<T, std::chrono::seconds>)
              l.*member = std::chrono::seconds(v);
            else
              l.*member = static_cast<T>(v);
          }};
}

// The one table behind both --limit and the help text: a line added here is accepted by SetLimit
// and listed by Usage. It is built on the first call and kept for the life of the process.
const std::vector<LimitSetting>& LimitSettings() {
  using L = salvo::server::Limits;
  static const std::vector<LimitSetting> settings = {
      Setting("max_frame_bytes", &L::max_frame_bytes),
      Setting("max_listeners_per_connection", &L::max_listeners_per_connection),
      Setting("max_unanswered_per_connection", &L::max_unanswered_per_connection),
      Setting("max_queued_bytes_per_connection", &L::max_queued_bytes_per_connection),
      Setting("max_connections", &L::max_connections),
      Setting("max_connections_per_address", &L::max_connections_per_address),
      Setting("max_connections_per_account", &L::max_connections_per_account),
      Setting("max_http_connections", &L::max_http_connections),
      Setting("max_http_connections_per_address", &L::max_http_connections_per_address),
      Setting("max_misuse", &L::max_misuse),
      Setting("auth_timeout", &L::auth_timeout),
      Setting("ws_idle_timeout", &L::ws_idle_timeout),
      Setting("http_header_timeout", &L::http_header_timeout),
      Setting("http_timeout", &L::http_timeout),
      Setting("http_send_timeout", &L::http_send_timeout),
      Setting("max_http_body", &L::max_http_body),
      Setting("max_http_header", &L::max_http_header),
      Setting("max_signups_per_peer", &L::max_signups_per_peer),
      Setting("signup_window", &L::signup_window),
      Setting("max_signins_per_address", &L::max_signins_per_address),
      Setting("max_signins_per_account", &L::max_signins_per_account),
      Setting("signin_window", &L::signin_window),
      Setting("free_failures_per_email_address", &L::free_failures_per_email_address),
      Setting("free_failures_per_address", &L::free_failures_per_address),
      Setting("failure_window", &L::failure_window),
      Setting("failure_max_delay", &L::failure_max_delay),
      Setting("max_hashing_queued", &L::max_hashing_queued),
      Setting("max_hashing_per_address", &L::max_hashing_per_address),
      Setting("max_tokens_per_account", &L::max_tokens_per_account),
      Setting("limiter_memory_bytes", &L::limiter_memory_bytes),
  };
  return settings;
}

// Splits at the first '=' and applies the value through the table. For "max_misuse=5", eq is 10,
// the number is read from position 11, and the entry's setter stores 5. Returns false, with the
// limits untouched, when the '=' is missing, the number is bad or below 1, or the name is not in
// the table.
bool SetLimit(salvo::server::Limits& limits, const std::string& assignment) {
  auto eq = assignment.find('=');
  long v = 0;
  if (eq == std::string::npos || !ParseInt(assignment.c_str() + eq + 1, 1, 1L << 40, &v)) return false;
  for (const auto& s : LimitSettings()) {
    // The whole name has to match, so "max_connections=5" does not touch
    // max_connections_per_address although that name starts the same way.
    if (assignment.compare(0, eq, s.name) == 0 && std::strlen(s.name) == eq) {
      s.set(limits, v);
      return true;
    }
  }
  return false;
}

// Only prints; the caller picks the exit code, 0 for --help and 2 for a bad command line.
void Usage() {
  std::fprintf(stderr,
               "usage: salvo-server [--listen HOST:PORT] [--store sqlite:DIR | --store etcd:HOST:PORT,...]\n"
               "                    [--store-prefix PREFIX] [--frontend-id ID] [--store-max-txn-ops N]\n"
               "                    [--frontend-lease SECONDS] [--leftover-lease SECONDS]\n"
               "                    [--data DIR] [--web DIR] [--threads N]\n"
               "                    [--tls-cert FILE --tls-key FILE] [--trusted-proxy ADDR]...\n"
               "                    [--max-connections N] [--max-signups-per-peer N]\n"
               "                    [--limit NAME=VALUE]... [--ondisconnect-grace SECONDS]\n"
               "                    [--max-record-bytes N] [--max-account-bytes N]\n"
               "                    [--log-level trace|debug|info|warn|error]\n"
               "defaults: --listen 127.0.0.1:8080 --data ./data\n"
               "limits (docs/protocol.md):");
  for (const auto& s : LimitSettings()) std::fprintf(stderr, " %s", s.name);
  std::fprintf(stderr, "\n");
}

}  // namespace

// Reads the arguments from left to right into the options, then starts the server and blocks until
// it ends. A single-valued option given twice keeps its last value. Exit codes: 2 for a bad
// command line, 1 when the server cannot start, otherwise what RunUntilSignal returns.
int main(int argc, char** argv) {
  salvo::server::ServerOptions opt;
  opt.data_dir = "./data";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument whatever it looks like and moves i past it, so the loop does not
    // read it as an option. Call it once per option: a second call would consume another argument.
    // With nothing left it ends the process.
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
      // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
      // splits at position 5 into "[::1]" and 8080. Port 0 is allowed and leaves the choice to the
      // system.
      auto colon = hp.rfind(':');
      if (colon == std::string::npos || !ParseInt(hp.c_str() + colon + 1, 0, 65535, &n)) {
        std::fprintf(stderr, "salvo-server: --listen takes HOST:PORT\n");
        return 2;
      }
      opt.address = hp.substr(0, colon);
      // Drops the brackets around an IPv6 host: "[::1]" has 5 characters, so the 3 from position 1
      // remain, "::1".
      if (opt.address.size() > 2 && opt.address.front() == '[') opt.address = opt.address.substr(1, opt.address.size() - 2);
      opt.port = static_cast<unsigned short>(n);
    } else if (a == "--data") {
      opt.data_dir = value();
    } else if (a == "--store") {
      // sqlite:DIR is --data DIR; etcd:HOST:PORT,... keeps the tree in that
      // cluster (--data still holds this server's own files).
      std::string store = value();
      // rfind with position 0 is a starts-with test. The prefix is 7 characters long, so a bare
      // "sqlite:" without a directory fails here and ends in the error below.
      if (store.rfind("sqlite:", 0) == 0 && store.size() > 7) {
        opt.data_dir = store.substr(7);
        // Undoes an earlier --store etcd:..., so that the last --store decides.
        opt.etcd_endpoints.clear();
      } else if (store.rfind("etcd:", 0) == 0) {
#ifdef SALVO_HAVE_ETCD
        std::string error;
        opt.etcd_endpoints = salvo::etcd::ParseEndpoints(store.substr(5), &error);
        // An empty list without an error text is refused as well, since empty endpoints are also
        // how the options look when etcd was not asked for.
        if (!error.empty() || opt.etcd_endpoints.empty()) {
          std::fprintf(stderr, "salvo-server: --store %s: %s\n", store.c_str(),
                       error.empty() ? "no endpoint" : error.c_str());
          return 2;
        }
#else
        std::fprintf(stderr, "salvo-server: built without the etcd store\n");
        return 2;
#endif
      } else {
        std::fprintf(stderr, "salvo-server: --store takes sqlite:DIR or etcd:HOST:PORT,HOST:PORT,...\n");
        return 2;
      }
    } else if (a == "--store-prefix") {
      opt.store_prefix = value();
    } else if (a == "--frontend-id") {
      opt.frontend_id = value();
    } else if (a == "--store-max-txn-ops") {
      // The comma expression prints the usage and then returns 2 from main; the numeric options
      // below use the same form.
      if (!ParseInt(value(), 4, 100000, &n)) return Usage(), 2;
      opt.etcd_max_txn_ops = static_cast<std::size_t>(n);
    } else if (a == "--frontend-lease" || a == "--leftover-lease") {
      // Both leases share one range, from 2 seconds to 30 days (2592000 seconds).
      if (!ParseInt(value(), 2, 86400 * 30, &n)) return Usage(), 2;
      (a == "--frontend-lease" ? opt.frontend_lease : opt.leftover_lease) = std::chrono::seconds(n);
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
      // Written as !(seconds >= 0) so that "nan", which strtod accepts, is refused too: every
      // comparison with it is false. Zero passes, and the upper bound of one day also stops "inf".
      if (!*v || *end || !(seconds >= 0) || seconds > 86400) return Usage(), 2;
      // Whole milliseconds, the rest cut off: "0.25" becomes 250.
      opt.limits.ondisconnect_grace = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    } else if (a == "--tls-cert") {
      opt.tls_cert = value();
    } else if (a == "--tls-key") {
      opt.tls_key = value();
    } else if (a == "--trusted-proxy") {
      // Adds to the list, so each repeat of the option names one more proxy.
      opt.trusted_proxies.emplace_back(value());
    } else if (a == "--limit") {
      std::string assignment = value();
      if (!SetLimit(opt.limits, assignment)) {
        std::fprintf(stderr, "salvo-server: --limit %s: not NAME=VALUE with a known NAME and VALUE >= 1\n",
                     assignment.c_str());
        Usage();
        return 2;
      }
    } else if (a == "--max-record-bytes") {
      if (!ParseInt(value(), 1024, 1L << 40, &n)) return Usage(), 2;
      opt.limits.max_record_bytes = static_cast<std::size_t>(n);
    } else if (a == "--max-account-bytes") {
      if (!ParseInt(value(), 1024, 1L << 40, &n)) return Usage(), 2;
      opt.limits.max_account_bytes = static_cast<std::size_t>(n);
    } else if (a == "--log-level") {
      // Set at once rather than kept in the options, so it already holds while the server is built
      // and started.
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
  // Nothing has gone to stdout yet, so a failed start never prints the listening line.
  if (!server.Start(&error)) {
    spdlog::critical("salvo-server: {}", error);
    return 1;
  }
  // Tests that start the binary on port 0 read the port from this line.
  std::printf("listening on %s:%u\n", opt.address.c_str(), server.port());
  // When stdout is a pipe it is buffered in full; without the flush a waiting reader would not see
  // the line while the server runs.
  std::fflush(stdout);
  return server.RunUntilSignal();
}
