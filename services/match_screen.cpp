#include "services/match_screen.h"

namespace salvo {

MatchController* FindMatchController(Engine& engine, bool host) {
  for (MatchController* m : engine.FindAll<MatchController>())
    if (m->host() == host) return m;
  return nullptr;
}

}  // namespace salvo
