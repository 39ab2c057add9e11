// The lobby's filtered read of Rooms on the SQLite server: it follows a
// table of room writes and a restart; its access rules are a plain get's;
// malformed options are refused; a version-1 connection ignores them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/tests/open_rooms.h"
#include "server/tests/test_support.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;

bool Auth(WsClient& c, const Account& a, int protocol = 2) {
  json::value r = c.Call({{"op", "auth"}, {"id", "auth"}, {"token", a.token}, {"protocol", protocol}});
  return r.at("ok") == true;
}

std::string CodeOf(const json::value& answer) {
  if (answer.at("ok") == true) return "ok";
  return std::string(answer.at("error").at("code").as_string());
}

TEST(OpenRooms, TheListingFollowsEveryWriteAndARestart) {
  TestServer server;
  Account host = SignUp(server.port());
  {
    WsClient ws(server.port());
    ASSERT_TRUE(Auth(ws, host));
    ExpectListing(ws, {}, "no rooms yet");
    WriteRoomSteps(ws, ws, host.uid, [](const RoomStep&) {});
  }
  server.Restart();
  WsClient ws(server.port());
  ASSERT_TRUE(Auth(ws, host));
  ExpectListing(ws, {"r3", "r6"}, "after a restart");
}

TEST(OpenRooms, AFilteredGetIsJudgedAsAPlainGetAndMalformedOptionsAreRefused) {
  TestServer server;
  Account a = SignUp(server.port()), b = SignUp(server.port());
  // Read rights depend on the path and the account only: b's record need not exist.
  struct Case {
    const char* what;
    std::string extra;  // fields added to a get of Rooms, as JSON text
    const char* code;
  };
  const std::string other = "AcceptedInvites/" + b.uid;
  const std::vector<Case> cases = {
      {"a node the plain get may read", R"({"where":{"PlayerBReady":false}})", "ok"},
      {"another account's accepted invitation", R"({"path":")" + other + R"(","where":{"RoomID":"x"}})",
       "permission_denied"},
      {"where not an object", R"({"where":"PlayerBReady"})", "invalid_argument"},
      {"where of two keys", R"({"where":{"PlayerBReady":false,"PlayerA":"u"}})", "invalid_argument"},
      {"where compared with null", R"({"where":{"PlayerBReady":null}})", "invalid_argument"},
      {"where compared with a map", R"({"where":{"PlayerBReady":{"a":1}}})", "invalid_argument"},
      {"where with a bad key", R"({"where":{"a.b":false}})", "invalid_path"},
      {"fields without where", R"({"fields":["PlayerA"]})", "invalid_argument"},
      {"fields not an array", R"({"where":{"PlayerBReady":false},"fields":"PlayerA"})", "invalid_argument"},
      {"fields empty", R"({"where":{"PlayerBReady":false},"fields":[]})", "invalid_argument"},
      {"fields holding a number", R"({"where":{"PlayerBReady":false},"fields":[1]})", "invalid_argument"},
      {"fields with a bad key", R"({"where":{"PlayerBReady":false},"fields":["$x"]})", "invalid_path"},
  };
  for (const Case& c : cases) {
    // A connection of its own each: ten refusals of form would close one.
    WsClient ws(server.port());
    ASSERT_TRUE(Auth(ws, a));
    json::object r{{"op", "get"}, {"id", 2}, {"path", "Rooms"}};
    const json::value extra = json::parse(c.extra);
    for (const auto& [k, v] : extra.as_object()) r[k] = v;
    EXPECT_EQ(CodeOf(ws.Call(r)), c.code) << c.what;
  }
  // The same refusal as a plain get of that node.
  WsClient ws(server.port());
  ASSERT_TRUE(Auth(ws, a));
  EXPECT_EQ(CodeOf(ws.Call({{"op", "get"}, {"id", 3}, {"path", "AcceptedInvites/" + b.uid}})), "permission_denied");
}

TEST(OpenRooms, AVersionOneConnectionIgnoresTheFilter) {
  TestServer server;
  Account host = SignUp(server.port());
  WsClient ws(server.port());
  ASSERT_TRUE(Auth(ws, host, 1));
  ASSERT_EQ(ws.Call({{"op", "update"}, {"id", 1}, {"path", "Rooms/t"}, {"value", {{"PlayerA", host.uid}, {"PlayerBReady", true}}}})
                .at("ok"),
            true);
  json::value a = ws.Call(FilteredGet(2, "Rooms", ListingFilter()));
  EXPECT_EQ(ValueOf(a), tree::FromJson(json::parse(R"({"t":{"PlayerA":")" + host.uid + R"(","PlayerBReady":true}})")).value);
}

}  // namespace
}  // namespace salvo::server::testing
