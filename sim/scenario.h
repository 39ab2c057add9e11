// The scenario console's interpreter: runs the game headless from commands,
// one per line (docs/salvo-sim.md), and prints `dump` lines as JSON.
#pragma once

#include <iosfwd>
#include <string>

#include "engine/headless/headless_game.h"

namespace salvo {

class Scenario {
 public:
  // `out` gets the dumps, `err` the errors and warnings.
  Scenario(HeadlessGame& game, std::ostream& out, std::ostream& err) : game_(game), out_(out), err_(err) {}

  // Runs one line (numbered from 1 for messages). False when the line was bad.
  bool RunLine(int number, const std::string& line);
  // Runs every line; returns the exit status (0 when no line was bad).
  int RunScript(std::istream& in);

  // The dump: one JSON object (see docs/salvo-sim.md), and what it is taken
  // since (log lines and sounds are taken out of the game's records).
  std::string Dump();

 private:
  bool Fail(const std::string& what);
  void Warn(const std::string& what);
  bool CheckRandomErrors();

  HeadlessGame& game_;
  std::ostream& out_;
  std::ostream& err_;
  int line_number_ = 0;
  std::string line_;
};

}  // namespace salvo
