// Where the online game keeps its state in the shared tree: every node name,
// key and path of the five top-level records, in one place. Nothing else in
// the game spells these names.
//
//   Users/<userId>             Username, Score, Rematch/{With, State}
//   Rooms/<roomId>             PlayerA, UsernameA, PlayerB, UsernameB,
//                              PlayerAReady, PlayerBReady, Result
//   Invites/<roomId>/<guestId> the guest's id again
//   AcceptedInvites/<guestId>  RoomID
//   OrtakDB/<roomId>           the 23 layout keys, Ust/abMi (the turn code),
//                              Ust/Reason (why an end code was written)
//
// Room keys come from the database's push operation and user ids from the
// accounts service; neither ever contains "/", so the builders below simply
// join with "/".
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace salvo::db {

// Top-level nodes.
inline constexpr const char* kUsers = "Users";
inline constexpr const char* kRooms = "Rooms";
inline constexpr const char* kInvites = "Invites";
inline constexpr const char* kAcceptedInvites = "AcceptedInvites";
inline constexpr const char* kOrtakDB = "OrtakDB";

// Users/<userId>
inline constexpr const char* kUsername = "Username";
inline constexpr const char* kScore = "Score";

// Rooms/<roomId>
inline constexpr const char* kPlayerA = "PlayerA";
inline constexpr const char* kUsernameA = "UsernameA";
inline constexpr const char* kPlayerB = "PlayerB";
inline constexpr const char* kUsernameB = "UsernameB";
inline constexpr const char* kPlayerAReady = "PlayerAReady";
inline constexpr const char* kPlayerBReady = "PlayerBReady";
inline constexpr const char* kResult = "Result";

// AcceptedInvites/<guestId>
inline constexpr const char* kRoomID = "RoomID";

// OrtakDB/<roomId>/Ust/abMi
inline constexpr const char* kUst = "Ust";
inline constexpr const char* kAbMi = "abMi";
// OrtakDB/<roomId>/Ust/Reason: why an end code ended the match, written with
// it (absent for the ends the code says all of).
inline constexpr const char* kReason = "Reason";
inline constexpr const char* kReasonLeft = "left";
inline constexpr const char* kReasonConceded = "conceded";
inline constexpr const char* kReasonTime = "time";

// Users/<userId>/Rematch: {With: the last opponent's id, State: "asked" or
// "left"}, the player's answer to a rematch after a match with `With`.
inline constexpr const char* kRematch = "Rematch";
inline constexpr const char* kRematchWith = "With";
inline constexpr const char* kRematchState = "State";
inline constexpr const char* kRematchAsked = "asked";
inline constexpr const char* kRematchLeft = "left";

// Values of the room record.
inline constexpr const char* kNone = "none";            // PlayerB, UsernameB, Result at creation
inline constexpr const char* kRolePlayerA = "PlayerA";  // host
inline constexpr const char* kRolePlayerB = "PlayerB";  // guest
inline constexpr const char* kResultDraw = "PlayerAPlayerB";  // a draw

// The 23 layout keys of OrtakDB/<roomId>, in the order of the published
// layout: seven cells of the five-piece, four of the four-piece, three of
// each three-piece, two of each two-piece.
inline constexpr int kLayoutSize = 23;
inline constexpr std::array<const char*, kLayoutSize> kLayoutKeys = {
    "besli1",  "besli2",  "besli3",  "besli4",  "besli5",  "besli6",  "besli7", "dortlu1",
    "dortlu2", "dortlu3", "dortlu4", "uclu11",  "uclu12",  "uclu13",  "uclu21", "uclu22",
    "uclu23",  "ikili11", "ikili12", "ikili21", "ikili22", "ikili31", "ikili32"};

// Path builders.
inline std::string Join(std::string_view a, std::string_view b) {
  std::string p(a);
  p += '/';
  p += b;
  return p;
}
inline std::string UserPath(std::string_view userId) { return Join(kUsers, userId); }
inline std::string RoomPath(std::string_view roomId) { return Join(kRooms, roomId); }
inline std::string InviteGroupPath(std::string_view roomId) { return Join(kInvites, roomId); }
inline std::string InvitePath(std::string_view roomId, std::string_view guestId) {
  return Join(InviteGroupPath(roomId), guestId);
}
inline std::string AcceptedInvitePath(std::string_view guestId) {
  return Join(kAcceptedInvites, guestId);
}
inline std::string OrtakDBPath(std::string_view roomId) { return Join(kOrtakDB, roomId); }
inline std::string UstPath(std::string_view roomId) { return Join(OrtakDBPath(roomId), kUst); }

}  // namespace salvo::db
