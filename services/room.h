// `Room`: one open room of the lobby listing.
#pragma once

#include <string>

namespace salvo {

struct Room {
  Room(std::string roomId, std::string hostId, std::string username)
      : roomId(std::move(roomId)), hostId(std::move(hostId)), username(std::move(username)) {}

  std::string roomId;    // the room's key under Rooms
  std::string hostId;    // the host's userId
  std::string username;  // the host's user name
};

}  // namespace salvo
