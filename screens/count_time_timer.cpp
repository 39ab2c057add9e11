#include "screens/count_time_timer.h"

#include <cmath>

#include "online_board/online_board.h"

namespace salvo {

namespace turn_clock {

std::string FormatSeconds(float seconds) {
  const long whole = std::lround(seconds);
  const long magnitude = whole < 0 ? -whole : whole;
  std::string digits = std::to_string(magnitude);
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return whole < 0 ? "-" + digits : digits;
}

}  // namespace turn_clock

void CountTimeTimerB::OnSwitchedOn() {
  if (CreateFieldsB* board = engine().Find<CreateFieldsB>()) board->durum = 0;
}

}  // namespace salvo
