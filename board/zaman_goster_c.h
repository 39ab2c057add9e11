// `ZamanGosterC`: the solo board's elapsed-time display. Shows minutes and
// seconds since the screen started on two labels ("0:7", "12:30"), and freezes
// in red for good once `finished` is set (by the solo game's end).
#pragma once

#include <string>

#include "platform/engine.h"

namespace salvo {

class ZamanGosterC : public Component {
  SALVO_COMPONENT(ZamanGosterC)

 public:
  Text* gecenZaman = nullptr;
  Text* gecenZaman1 = nullptr;
  bool finished = false;
  float startTime = 0;
  float t = 0;
  std::string minutes;
  std::string seconds;

  void Describe(Describer& d) override;
  void Start() override;
  void Update() override;

  // The shown text of an elapsed time: whole minutes, ":", whole seconds
  // within the minute, without leading zeros.
  static std::string Format(float elapsed, std::string* minutes_out = nullptr,
                            std::string* seconds_out = nullptr);
};

}  // namespace salvo
