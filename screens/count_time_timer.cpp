/*
 * Rounds and pads the remaining seconds for the labels, and puts the board in firing mode when the
 * guest's clock switches on.
 */
#include "screens/count_time_timer.h"

#include <cmath>

namespace salvo {

namespace turn_clock {

std::string FormatSeconds(float seconds) {
  const long whole = std::lround(seconds);
  const long magnitude = whole < 0 ? -whole : whole;
  std::string digits = std::to_string(magnitude);
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  // The sign goes on after padding: -3.2 reads "-03".
  return whole < 0 ? "-" + digits : digits;
}

}  // namespace turn_clock

void CountTimeTimerB::OnSwitchedOn() {
  MatchSession* s = MatchSession::Instance(engine());
  if (MatchBoard* board = s ? s->board() : nullptr) board->ForceFiringMode();
}

}  // namespace salvo
