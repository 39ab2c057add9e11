// salvo-sim: runs the game headless from a scenario (a file, or standard
// input) and prints its state as JSON lines. See docs/salvo-sim.md.
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "engine/headless/headless_game.h"
#include "game/components.h"
#include "sim/scenario.h"
#include "backends/memdb/memory_database.h"
#ifdef SALVO_SIM_HAS_NETCLIENT
#include "backends/netclient/net_client.h"
#endif

namespace {

constexpr const char* kUsage =
    "usage: salvo-sim [--assets DIR] [--store FILE] [--server URL [--ca FILE]] [SCRIPT]\n"
    "Runs the game headless from commands, one per line (standard input when no\n"
    "script is given); `dump` prints the state as one JSON line.\n"
    "  --assets DIR  the assets folder\n"
    "  --store FILE  keep the main instance's key-value store in FILE\n"
    "  --server URL  play online against salvo-server at URL (ws://host:port, or\n"
    "                wss:// or https:// for TLS, checked against the system's trust),\n"
    "                frames paced to the wall clock; otherwise every instance\n"
    "                shares one in-process database\n"
    "  --ca FILE     with TLS: trust the certificates in FILE instead of the system's\n";

}  // namespace

// The seed of the in-process database's ids and keys.
constexpr uint64_t kDatabaseSeed = 1;

int main(int argc, char** argv) {
  std::string assets = SALVO_ASSETS_DIR;
  std::string store_path;
  std::string server_url;
  std::string ca_file;
  const char* script = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--assets") == 0 && i + 1 < argc) {
      assets = argv[++i];
    } else if (std::strcmp(argv[i], "--store") == 0 && i + 1 < argc) {
      store_path = argv[++i];
    } else if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
      server_url = argv[++i];
    } else if (std::strcmp(argv[i], "--ca") == 0 && i + 1 < argc) {
      ca_file = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsage;
      return 0;
    } else if (!script && argv[i][0] != '-') {
      script = argv[i];
    } else {
      std::cerr << "salvo-sim: unexpected argument " << argv[i] << "\n" << kUsage;
      return 2;
    }
  }
#ifndef SALVO_SIM_HAS_NETCLIENT
  if (!server_url.empty()) {
    std::cerr << "salvo-sim: this build has no network client; --server is not available\n";
    return 2;
  }
#endif

  std::ifstream file;
  if (script) {
    file.open(script);
    if (!file) {
      std::cerr << "salvo-sim: cannot read " << script << "\n";
      return 2;
    }
  }

  // Every instance shares one in-process database and accounts service, as
  // phones share the server. Declared first: it outlives every instance. Its
  // user ids and push keys come from a fixed seed and its clock is the
  // scenario's, so a script lists the same rooms and popups in the same order
  // every run.
  salvo::memdb::MemoryBackend backend(kDatabaseSeed);
  auto factory = [&](const std::string& name, uint32_t seed) {
    salvo::HeadlessGame::Options options;
    options.seed = seed;
    auto game = std::make_unique<salvo::HeadlessGame>(assets, salvo::RegisterGameComponents, options);
    salvo::HeadlessGame& g = *game;
    if (name == "main" && !store_path.empty()) {
      g.UseStore(std::make_unique<salvo::FileKeyValueStore>(store_path, [&g](bool is_error, const std::string& m) {
        g.engine().Log(is_error ? salvo::LogLevel::Error : salvo::LogLevel::Warning, m);
      }));
    }
#ifdef SALVO_SIM_HAS_NETCLIENT
    if (!server_url.empty()) {
      salvo::netclient::Options net;
      net.server_url = server_url;
      net.ca_file = ca_file;
      net.log = [&g](salvo::LogLevel level, const std::string& m) { g.engine().Log(level, m); };
      g.UseDatabaseAndAuth(std::make_unique<salvo::netclient::NetClient>(g.engine(), net));
      return game;
    }
#endif
    auto& auth = g.UseAuth(std::make_unique<salvo::memdb::MemoryAuth>(backend, g.engine()));
    g.UseDatabase(std::make_unique<salvo::memdb::MemoryDatabase>(backend, g.engine(), &auth));
    return game;
  };

  salvo::Scenario scenario(factory, std::cout, std::cerr);
  if (server_url.empty()) scenario.set_database_dump([&backend] { return backend.Dump(); });
  if (server_url.empty()) scenario.set_after_frame([&backend] { backend.AdvanceClock(1.0 / 60.0); });
  if (!server_url.empty()) {
    // Replies come over the network in real time: a simulated second lasts a
    // wall-clock second.
    const auto start = std::chrono::steady_clock::now();
    auto frames = std::make_shared<long long>(0);
    scenario.set_after_frame([start, frames] {
      ++*frames;
      std::this_thread::sleep_until(start + std::chrono::microseconds(*frames * 1000000 / 60));
    });
  }
  return scenario.RunScript(script ? static_cast<std::istream&>(file) : std::cin);
}
