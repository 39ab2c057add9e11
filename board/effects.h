// Short-lived effects (flames, fireworks, bubbles): a copy of a template that
// the engine removes again after its lifetime.
#pragma once

#include "platform/engine.h"

namespace salvo::board {

// Places a copy of `effect` at `at` and has it destroyed `lifetime` seconds
// later. A copy the engine could not build (it logs why) is skipped: an effect
// is decoration, the game goes on without it.
inline void PlaceEffect(Engine& engine, const Template& effect, Vec3 at, float lifetime) {
  if (Object* copy = engine.Instantiate(effect, at)) engine.Destroy(copy, lifetime);
}

}  // namespace salvo::board
