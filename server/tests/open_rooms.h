// The lobby's filtered read of Rooms against the plain read it stands for,
// through a server's WebSocket: a table of room records (open, taken,
// lacking keys, odd kinds, removed, re-opened) written step by step, and
// after each step the filtered answer compared with the plain answer
// filtered here, and with the rooms the step leaves open. Shared by the
// tests of both stores.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "platform/database.h"
#include "server/tests/test_support.h"
#include "tree/value_json.h"

namespace salvo::server::testing {

inline const ChildFilter& ListingFilter() {
  static const ChildFilter f{"PlayerBReady", Value(false), {"PlayerA", "UsernameA", "PlayerBReady"}};
  return f;
}

inline boost::json::object FilteredGet(int64_t id, const std::string& path, const ChildFilter& f) {
  boost::json::array fields;
  for (const auto& k : f.fields) fields.emplace_back(k);
  boost::json::object r{{"op", "get"}, {"id", id}, {"path", path}, {"where", boost::json::object{{f.key, tree::ToJson(f.equals)}}}};
  if (!fields.empty()) r["fields"] = std::move(fields);
  return r;
}

// The value of a get's answer; fails the test on an error.
inline Value ValueOf(const boost::json::value& answer) {
  if (!answer.is_object() || answer.as_object().if_contains("ok") == nullptr || answer.at("ok") != true) {
    ADD_FAILURE() << "get refused: " << boost::json::serialize(answer);
    return Value();
  }
  return tree::FromJson(answer.at("value")).value;
}

// The filtered read through `reader` equals the plain read filtered here,
// and holds exactly the rooms `open`.
inline void ExpectListing(WsClient& reader, const std::set<std::string>& open, const std::string& what) {
  static int64_t id = 1000;
  Value plain = ValueOf(reader.Call(boost::json::object{{"op", "get"}, {"id", ++id}, {"path", "Rooms"}}));
  Value listed = ValueOf(reader.Call(FilteredGet(++id, "Rooms", ListingFilter())));
  EXPECT_EQ(listed, FilterChildren(plain, ListingFilter())) << what;
  std::set<std::string> keys;
  if (listed.is_map())
    for (const auto& [k, v] : listed.as_map()) keys.insert(k);
  EXPECT_EQ(keys, open) << what;
  // Without "fields": the whole records.
  Value whole = ValueOf(reader.Call(FilteredGet(++id, "Rooms", {"PlayerBReady", Value(false), {}})));
  EXPECT_EQ(whole, FilterChildren(plain, {"PlayerBReady", Value(false), {}})) << what;
}

struct RoomStep {
  const char* what;
  const char* op;  // "update" or "remove"
  std::string path;
  boost::json::object value;
  std::set<std::string> open;  // afterwards
};

// The table, written by the host `uid`.
inline std::vector<RoomStep> RoomSteps(const std::string& uid) {
  auto room = [&](boost::json::value taken) {
    boost::json::object o{{"PlayerA", uid}, {"UsernameA", "host"}, {"PlayerB", "none"}, {"Result", "none"}};
    if (!taken.is_null()) o["PlayerBReady"] = taken;
    return o;
  };
  return {
      {"an open room", "update", "Rooms/r1", room(false), {"r1"}},
      {"a taken room", "update", "Rooms/r2", room(true), {"r1"}},
      {"a record without the flag", "update", "Rooms/r3", room(nullptr), {"r1"}},
      {"an open record without the host's name", "update", "Rooms/r4", {{"PlayerA", uid}, {"PlayerBReady", false}},
       {"r1", "r4"}},
      {"the flag as a string", "update", "Rooms/r5", room("false"), {"r1", "r4"}},
      {"a taken room re-opened", "update", "Rooms/r2", {{"PlayerBReady", false}}, {"r1", "r2", "r4"}},
      {"a guest accepted", "update", "Rooms/r1", {{"PlayerB", "g"}, {"PlayerBReady", true}}, {"r2", "r4"}},
      {"a room removed", "remove", "Rooms/r4", {}, {"r2"}},
      {"the flag removed", "update", "Rooms/r2", {{"PlayerBReady", nullptr}}, {}},
      {"a room written after the others", "update", "Rooms/r6", room(false), {"r6"}},
      {"the flag written at its own path", "update", "Rooms/r3", {{"PlayerBReady", false}}, {"r3", "r6"}},
  };
}

// Writes the steps through `writer` and checks the listing through `reader`
// after each (`settle` waits until the reader's server holds the write).
template <class Settle>
void WriteRoomSteps(WsClient& writer, WsClient& reader, const std::string& uid, Settle settle) {
  int64_t id = 1;
  for (const RoomStep& s : RoomSteps(uid)) {
    boost::json::object r{{"op", s.op}, {"id", ++id}, {"path", s.path}};
    if (std::string(s.op) == "update") r["value"] = s.value;
    boost::json::value a = writer.Call(r);
    ASSERT_EQ(a.at("ok"), true) << s.what << ": " << boost::json::serialize(a);
    settle(s);
    ExpectListing(reader, s.open, s.what);
  }
}

}  // namespace salvo::server::testing
