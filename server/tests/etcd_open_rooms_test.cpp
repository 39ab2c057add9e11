// The lobby's filtered read of Rooms on etcd frontends: a frontend's index
// follows the writes made through another (its feed), a frontend started
// later builds it from the snapshot, and one cut off while history was
// compacted away rebuilds it when it reloads.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <string>

#include "server/server.h"
#include "server/tests/open_rooms.h"
#include "server/tests/test_support.h"
#include "store_etcd/client.h"
#include "server/tests/etcd_fixture.h"
#include "store_etcd/tests/cluster.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;

bool Auth(WsClient& c, const Account& a) {
  // The id is a fixed string, as one auth is sent per connection; the comparison is false for any
  // answer whose ok isn't true.
  json::value r = c.Call({{"op", "auth"}, {"id", "auth"}, {"token", a.token}, {"protocol", 2}});
  return r.at("ok") == true;
}

// Reads the whole of Rooms with no filter, so it shows the stored data rather than the listing
// under test.
json::value PlainRooms(WsClient& c) { return c.Call({{"op", "get"}, {"id", "rooms"}, {"path", "Rooms"}}).at("value"); }

// Waits until `follower`'s server holds what `leader`'s does under Rooms.
bool Caught(WsClient& leader, WsClient& follower) {
  // The leader is read once, before the wait, so a caller must have had its writes answered first;
  // a later write would not be waited for.
  json::value want = PlainRooms(leader);
  return etcd::testing::WaitFor([&] { return PlainRooms(follower) == want; }, std::chrono::seconds(15));
}

class OpenRoomsOnEtcd : public EtcdClusterTest {
 protected:
  std::unique_ptr<TestServer> Frontend(std::vector<std::string> endpoints) {
    ServerOptions o;
    o.etcd_endpoints = std::move(endpoints);
    // One prefix for every frontend makes them share the same Rooms; it is also the key the
    // compaction below reads.
    o.store_prefix = "salvo/";
    return std::make_unique<TestServer>(o);
  }
};

TEST_F(OpenRoomsOnEtcd, TheListingOnOneFrontendFollowsWritesThroughAnotherAndALaterStart) {
  auto a = Frontend(cluster_.endpoints()), b = Frontend(cluster_.endpoints());
  Account host = SignUp(a->port());
  WsClient wa(a->port()), wb(b->port());
  ASSERT_TRUE(Auth(wa, host) && Auth(wb, host));
  WriteRoomSteps(wa, wb, host.uid, [&](const RoomStep& s) { ASSERT_TRUE(Caught(wa, wb)) << s.what; });
  // Started only after the last step, so it has no feed of those writes to follow and must find r3
  // and r6 in what is already stored.
  auto c = Frontend(cluster_.endpoints());
  WsClient wc(c->port());
  ASSERT_TRUE(Auth(wc, host));
  ExpectListing(wc, {"r3", "r6"}, "a frontend started after the writes");
}

TEST_F(OpenRoomsOnEtcd, AFrontendThatReloadsAfterCompactionRebuildsTheListing) {
  // A writes through members 1 and 2; B hears only member 3.
  auto a = Frontend({cluster_.endpoint(1), cluster_.endpoint(2)});
  // With a single endpoint B has no other member to turn to, so killing member 3 cuts it off while
  // A goes on writing through the other two.
  auto b = Frontend({cluster_.endpoint(3)});
  Account host = SignUp(a->port());
  WsClient wa(a->port()), wb(b->port());
  ASSERT_TRUE(Auth(wa, host) && Auth(wb, host));
  // `taken` decides the listing: a room with PlayerBReady false is listed, one with true is not.
  // Calling it again for the same id updates that room.
  auto room = [&](const std::string& id, bool taken) {
    json::object r{{"op", "update"}, {"id", id}, {"path", "Rooms/" + id},
                   {"value", {{"PlayerA", host.uid}, {"UsernameA", "h"}, {"PlayerBReady", taken}}}};
    ASSERT_EQ(wa.Call(r).at("ok"), true) << id;
  };
  room("kept", false), room("taken", false), room("gone", false);
  ASSERT_TRUE(Caught(wa, wb));
  ExpectListing(wb, {"gone", "kept", "taken"}, "before the cut");

  cluster_.Kill(3);
  // One change of each kind that B misses: a listed room drops out, a new one joins, and below one
  // is removed. The listing goes from gone, kept, taken to kept, new.
  room("taken", true), room("new", false);
  ASSERT_EQ(wa.Call({{"op", "remove"}, {"id", 9}, {"path", "Rooms/gone"}}).at("ok"), true);
  {
    etcd::ClientOptions o;
    o.endpoints = {cluster_.endpoint(1), cluster_.endpoint(2)};
    etcd::Client client(o);
    // Shared with the callback, so the promise lives until both sides are done with it.
    auto rev = std::make_shared<std::promise<int64_t>>();
    etcd::RangeRequest all;
    all.key = "salvo/";
    client.Range(all, [rev](const etcd::Status&, etcd::RangeResult& r) { rev->set_value(r.revision); });
    int64_t now = rev->get_future().get();
    auto done = std::make_shared<std::promise<bool>>();
    // Compacting at the revision just read, which follows all three changes, discards the history
    // B would need to replay them.
    client.Compact(now, [done](const etcd::Status& s) { done->set_value(s.ok()); });
    ASSERT_TRUE(done->get_future().get());
  }
  // Only now, after the compaction, or B could catch up from its feed and the reload would go
  // untested.
  ASSERT_TRUE(cluster_.Restart(3));
  // Equal plain data first, so a wrong listing afterwards points to the index and not to lag.
  ASSERT_TRUE(Caught(wa, wb));
  ExpectListing(wb, {"kept", "new"}, "after the reload");
}

}  // namespace
}  // namespace salvo::server::testing
