/*
 * Turns the engine's running clock into a minutes-and-seconds text: Start takes the zero point,
 * and Update formats the time since then for both labels until `finished` is set.
 */
#include "board/zaman_goster_c.h"

#include <cassert>

namespace salvo {

void ZamanGosterC::Describe(Describer& d) {
  d.Field("gecenZaman", gecenZaman);
  d.Field("gecenZaman1", gecenZaman1);
  d.Field("finished", finished);
  d.Field("startTime", startTime);
  d.Field("t", t);
  d.Field("minutes", minutes);
  d.Field("seconds", seconds);
}

void ZamanGosterC::Start() { startTime = static_cast<float>(engine().Time()); }

std::string ZamanGosterC::Format(float elapsed, std::string* minutes_out,
                                 std::string* seconds_out) {
  const int whole = static_cast<int>(elapsed);  // truncated toward zero
  std::string m = std::to_string(whole / 60);
  std::string s = std::to_string(whole % 60);
  std::string shown = m + ":" + s;
  // `shown` is joined before these moves, which may leave `m` and `s` empty.
  if (minutes_out) *minutes_out = std::move(m);
  if (seconds_out) *seconds_out = std::move(s);
  return shown;
}

void ZamanGosterC::Update() {
  assert(gecenZaman && gecenZaman1 && "the display needs both labels");
  // Returning here keeps `t`, `minutes`, `seconds` and the label text as the last counting frame
  // left them.
  if (finished) {
    gecenZaman->set_color(Color::Red());
    gecenZaman1->set_color(Color::Red());
    return;
  }
  t = static_cast<float>(engine().Time()) - startTime;
  const std::string shown = Format(t, &minutes, &seconds);
  gecenZaman->set_text(shown);
  gecenZaman1->set_text(shown);
}

}  // namespace salvo
