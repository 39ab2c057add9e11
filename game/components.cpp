#include "game/components.h"

namespace salvo {

void RegisterGameComponents(ComponentRegistry& registry) {
  (void)registry;
}

}  // namespace salvo
