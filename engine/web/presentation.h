// How the design says an object looks where the engine's parts do not carry
// it: the size and alignment of texts, the drawn size and order of world
// sprites, the placeholder of a text input, and the screen's background. Read
// from the design each object was built from (EngineCore::DesignOf).
#pragma once

#include <string>

#include "engine/core/engine_core.h"

namespace salvo::web {

struct ObjectStyle {
  float text_size = 40;  // canvas units (1080 wide)
  int align = 1;         // 0 left, 1 centre, 2 right
  std::string placeholder;
  int input_type = 0;  // 0 text, 1 password, 2 e-mail address, 3 a person's name
  bool live = false;   // a text read out to screen readers
  float sprite_w = 1, sprite_h = 1;  // world units
  int order = 0;
};

class Presentation {
 public:
  explicit Presentation(const EngineCore& core) : core_(core) {}
  Color Background() const;
  ObjectStyle StyleOf(const Object& o) const;

 private:
  const EngineCore& core_;
};

}  // namespace salvo::web
