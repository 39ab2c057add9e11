// The page's side of the browser client's services, through the JavaScript
// boundary (js_boundary.h): the WebSocket and fetch the database and accounts
// client speaks over, the kept account's token and the key-value store's text
// in localStorage, and the page clock.
#pragma once

#include <string>

#include "backends/webclient/web_client.h"

namespace salvo::web {

webclient::Transport& Transport();
// The signed-in account's token, so a reload stays signed in.
webclient::TokenStorage& AccountStorage();
// The key-value store's stored text ("" when there is none).
std::string LoadStore();
// Seconds of the page clock.
double PageSeconds();

}  // namespace salvo::web
