// salvo-sim: runs the game headless from a scenario (a file, or standard
// input) and prints its state as JSON lines. See docs/salvo-sim.md.
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include "engine/headless/headless_game.h"
#include "game/components.h"
#include "sim/scenario.h"
#ifdef SALVO_SIM_HAS_MEMDB
#include "backends/memdb/memory_database.h"
#endif

int main(int argc, char** argv) {
  std::string assets = SALVO_ASSETS_DIR;
  std::string store_path;
  const char* script = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--assets") == 0 && i + 1 < argc) {
      assets = argv[++i];
    } else if (std::strcmp(argv[i], "--store") == 0 && i + 1 < argc) {
      store_path = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << "usage: salvo-sim [--assets DIR] [--store FILE] [SCRIPT]\n"
                   "Runs the game headless from commands, one per line (standard input\n"
                   "when no script is given); `dump` prints the state as one JSON line.\n"
                   "--store keeps the key-value store in FILE instead of in memory.\n";
      return 0;
    } else if (!script) {
      script = argv[i];
    } else {
      std::cerr << "salvo-sim: unexpected argument " << argv[i] << "\n";
      return 2;
    }
  }
#ifdef SALVO_SIM_HAS_MEMDB
  // The online screens talk to the in-process database and accounts service.
  salvo::memdb::MemoryBackend backend;  // outlives the game
#endif
  salvo::HeadlessGame game(assets, salvo::RegisterGameComponents);
#ifdef SALVO_SIM_HAS_MEMDB
  auto auth = std::make_shared<salvo::memdb::MemoryAuth>(backend, game.engine().dispatcher());
  game.UseDatabase(std::make_shared<salvo::memdb::MemoryDatabase>(backend, game.engine().dispatcher(), auth.get()));
  game.UseAuth(std::move(auth));
#endif
  if (!store_path.empty()) {
    game.UseStore(std::make_shared<salvo::FileKeyValueStore>(store_path, [&game](bool is_error, const std::string& m) {
      game.engine().Log(is_error ? salvo::LogLevel::Error : salvo::LogLevel::Warning, m);
    }));
  }
  salvo::Scenario scenario(game, std::cout, std::cerr);
  if (!script) return scenario.RunScript(std::cin);
  std::ifstream in(script);
  if (!in) {
    std::cerr << "salvo-sim: cannot read " << script << "\n";
    return 2;
  }
  return scenario.RunScript(in);
}
