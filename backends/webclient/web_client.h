// The browser's client of salvo-server: the client core (backends/dbclient)
// on a Transport that the page provides (a WebSocket to /db and HTTP
// requests to its own origin, engine/web) and a TokenStorage in the page's
// localStorage, so a reload stays signed in. The page calls the core's
// transport events and Tick once per frame, all on the one thread the
// browser has. A browser cannot block, so FlushPendingWrites only tells
// whether nothing is on its way; the web backend waits for Busy() to turn
// false before it shows its closed screen.
#pragma once

#include "backends/dbclient/client_core.h"

namespace salvo::webclient {

using Transport = dbclient::Transport;
using TokenStorage = dbclient::TokenStorage;
using Options = dbclient::Options;
using WebClient = dbclient::ClientCore;

}  // namespace salvo::webclient
