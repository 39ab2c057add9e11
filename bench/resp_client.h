// Redis's side of the bench: a lean RESP3 client per player, on the same
// pattern as salvo-server's.
#pragma once

#include <memory>

#include "bench/config.h"
#include "bench/match.h"

namespace bench {

// Every room on the Redis at 127.0.0.1:`port`: the host stores the room's
// hash and the shared record's hash and turn key; both sides subscribe to
// the room's channel.
std::unique_ptr<Fleet> SetUpRedis(const Config& cfg, int rooms, int port);

}  // namespace bench
