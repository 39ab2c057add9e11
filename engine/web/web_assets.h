// The screen designs, built into the program: the engine reads them
// synchronously while it builds a screen, which a page cannot do over the
// network. Pictures and clips are loaded by the page by URL instead.
#pragma once

#include <optional>
#include <string>

namespace salvo::web {

// The asset at a path relative to the assets folder ("screens/Lobby.json").
std::optional<std::string> EmbeddedAsset(const std::string& path);

}  // namespace salvo::web
