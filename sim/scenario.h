// The scenario console's interpreter: runs the game headless from commands,
// one per line (docs/salvo-sim.md), and prints `dump` lines as JSON.
//
// Several game instances (phones) may run side by side: `instance NAME`
// creates or selects one, and every frame runs each instance's frame loop in
// turn, in the order they were created, on one simulated clock. Commands other
// than the stepping ones act on the current instance.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "engine/headless/headless_game.h"

namespace salvo {

class Scenario {
 public:
  // Makes the game of a new instance: its name, and a seed for its random
  // numbers that differs from every other instance's.
  using GameFactory = std::function<std::unique_ptr<HeadlessGame>(const std::string& name, uint32_t seed)>;

  // One instance, "main", on `game`; `instance` is refused without a factory.
  Scenario(HeadlessGame& game, std::ostream& out, std::ostream& err);
  // Instances made by `factory`; "main" is made at once with seed 1.
  Scenario(GameFactory factory, std::ostream& out, std::ostream& err);
  ~Scenario();

  // The shared database as JSON text, for `db`; without it `db` is refused.
  void set_database_dump(std::function<std::string()> dump) { db_dump_ = std::move(dump); }
  // Called after every frame of all instances (the network console paces
  // frames to the wall clock with it).
  void set_after_frame(std::function<void()> hook) { after_frame_ = std::move(hook); }

  // Runs one line (numbered from 1 for messages). False when the line was bad.
  bool RunLine(int number, const std::string& line);
  // Runs every line; returns the exit status (0 when no line was bad). Stops
  // once every instance has quit.
  int RunScript(std::istream& in);

  // The current instance's dump: one JSON object (see docs/salvo-sim.md); log
  // lines and sounds are taken out of its records.
  std::string Dump();

  HeadlessGame& current() { return *instances_[current_].game; }

 private:
  struct Instance {
    std::string name;
    HeadlessGame* game;
    std::unique_ptr<HeadlessGame> owned;
  };
  bool Fail(const std::string& what);
  void Warn(const std::string& what);
  bool CheckRandomErrors();
  // One frame of every instance that has not quit, in creation order.
  void StepAll(int frames = 1);

  GameFactory factory_;
  std::vector<Instance> instances_;
  size_t current_ = 0;
  std::function<std::string()> db_dump_;
  std::function<void()> after_frame_;
  std::ostream& out_;
  std::ostream& err_;
  int line_number_ = 0;
  std::string line_;
};

}  // namespace salvo
