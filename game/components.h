// Every component class of the game, registered by name for the engine's
// screen builder. One explicit list, so that nothing depends on static
// initialisation order or on the linker keeping unused objects.
#pragma once

#include "platform/engine.h"

namespace salvo {

void RegisterGameComponents(ComponentRegistry& registry);

}  // namespace salvo
