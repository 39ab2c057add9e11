// salvo-server's side of the bench: a lean WebSocket client per player.
#pragma once

#include <memory>

#include "bench/config.h"
#include "bench/match.h"

namespace bench {

// Two accounts, then every room: the host creates Rooms/<room> and the shared
// record OrtakDB/<room>; both sides listen to OrtakDB/<room>/Ust.
std::unique_ptr<Fleet> SetUpSalvo(const Config& cfg, int rooms);

// Stores about `mb` MiB through many writes of 4 KiB strings, removes it all
// again, and prints the server's resident memory before, after storing and
// after removing.
void FillSalvo(const Config& cfg, double mb);

}  // namespace bench
