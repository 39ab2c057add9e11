// Protocol version 2 through a real socket: write ids, conditional updates
// and on-disconnect writes, on an in-process server and (for what must
// survive a kill -9) on the real binary.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "server/tests/server_child.h"
#include "server/tests/test_support.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// Gives an empty string when the answer has no "error" member, so comparing an accepted write with
// an expected code fails the test with a readable mismatch. An error answer must hold an object
// with a string "code"; otherwise the lookup throws.
std::string ErrorCode(const json::value& v) {
  if (!v.is_object() || !v.as_object().contains("error")) return "";
  return std::string(v.at("error").at("code").as_string());
}
bool Ok(const json::value& v) { return v.is_object() && v.as_object().contains("ok") && v.at("ok") == true; }

// Succeeds only if the server also names the protocol asked for, so a silent fall back to version
// 1 counts as a failed login.
bool Auth(WsClient& c, const Account& a, int protocol = 2) {
  json::value r = c.Call({{"op", "auth"}, {"id", "auth"}, {"token", a.token}, {"protocol", protocol}});
  return Ok(r) && r.at("protocol") == protocol;
}

// A refused read comes back as the string "<error CODE>". It therefore differs from null, which
// tests take to mean an absent node, and the code shows up in the failure message.
json::value Get(WsClient& c, const std::string& path) {
  json::value r = c.Call({{"op", "get"}, {"id", "get"}, {"path", path}});
  return Ok(r) ? r.at("value") : json::value("<error " + ErrorCode(r) + ">");
}

// Reads frames until the event of `listen` (skipping answers); null on timeout.
std::optional<json::value> NextEvent(WsClient& c, int64_t listen, std::chrono::milliseconds timeout = 5s) {
  // The deadline is fixed once. Frames that are skipped use up the same budget, so a stream of
  // unrelated answers cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto f = c.Recv(left);
    if (!f) return std::nullopt;
    // The answer to a listen request carries "listen" too, next to the "id" of the request.
    // Checking that "id" is absent is what tells an event from that answer.
    if (f->is_object() && f->as_object().contains("listen") && !f->as_object().contains("id") &&
        f->at("listen") == listen)
      return f->at("value");
  }
}

// Whether no event arrives within `wait`: waits, then makes a round trip (a
// timed-out read would end the client) and looks at what came before it.
bool Quiet(WsClient& c, std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  c.Send({{"op", "get"}, {"id", "sync"}, {"path", "Users/nobody"}});
  bool quiet = true;
  while (auto f = c.Recv()) {
    // Frames are read in arrival order, so whatever the loop meets before the "sync" answer was
    // sent earlier. Any such frame counts as noise, including one that was left unread before this
    // call, so callers must have consumed the events they expect.
    if (f->is_object() && f->as_object().contains("id") && f->at("id") == "sync") return quiet;
    quiet = false;
  }
  ADD_FAILURE() << "no answer to the round trip";
  return false;
}

// Consumes the initial report as well as the answer, so the next NextEvent on this id sees a
// change made after the listen. Returns -1 if the listen is refused, and the test is then already
// marked as failed.
int64_t Listen(WsClient& c, const std::string& path) {
  json::value r = c.Call({{"op", "listen"}, {"id", "l"}, {"path", path}});
  EXPECT_TRUE(Ok(r)) << json::serialize(r);
  if (!Ok(r)) return -1;
  int64_t id = r.at("listen").as_int64();
  EXPECT_TRUE(NextEvent(c, id).has_value());  // the first report
  return id;
}

TEST(ProtocolV2, AuthAnswersTheVersionAskedFor) {
  TestServer server;
  Account a = SignUp(server.port());
  for (int v : {1, 2}) {
    WsClient c(server.port());
    EXPECT_TRUE(Auth(c, a, v)) << v;
  }
  WsClient none(server.port());
  json::value r = none.Call({{"op", "auth"}, {"id", 1}, {"token", a.token}});
  // No "protocol" was sent, and the connection is treated as version 1.
  EXPECT_EQ(r.at("protocol"), 1);
  // A version-1 connection knows no version-2 op and ignores its fields.
  EXPECT_EQ(ErrorCode(none.Call({{"op", "ondisconnect"}, {"id", 2}, {"path", "Users/" + a.uid}, {"remove", true}})),
            "unknown_op");
  std::string me = "Users/" + a.uid;
  // Both writes use the id "w" with different values, N=0 and then N=1. Were the id honoured, the
  // second could not be applied as a new write and N would stay 0.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(Ok(none.Call({{"op", "update"}, {"id", 3}, {"path", me}, {"wid", "w"}, {"value", {{"N", i}}}})));
  EXPECT_EQ(Get(none, me + "/N"), 1) << "a version-1 write id is ignored: both were applied";
  // N is 1 here, so the condition N=7 does not hold. Reading 5 afterwards shows that the write
  // went through regardless.
  EXPECT_TRUE(Ok(none.Call(
      {{"op", "update"}, {"id", 4}, {"path", me}, {"if", {{"N", 7}}}, {"value", {{"N", 5}}}})));
  EXPECT_EQ(Get(none, me + "/N"), 5) << "a version-1 condition is ignored";
}

TEST(ProtocolV2, BadVersionTwoFieldsAreRefused) {
  TestServer server;
  Account a = SignUp(server.port());
  WsClient c(server.port());
  ASSERT_TRUE(Auth(c, a));
  std::string me = "Users/" + a.uid;
  json::object too_many;
  // Keys k0 to k16, 17 conditions in all. Each has a valid path and a valid value, so their number
  // is the one thing wrong with the request.
  for (int i = 0; i < 17; ++i) too_many["k" + std::to_string(i)] = nullptr;
  struct Case {
    const char* what;
    json::object request;
    const char* code;
  } cases[] = {
      {"empty wid", {{"op", "update"}, {"path", me}, {"wid", ""}, {"value", json::object{}}}, "invalid_argument"},
      {"long wid", {{"op", "remove"}, {"path", me}, {"wid", std::string(65, 'w')}}, "invalid_argument"},
      {"wid no string", {{"op", "remove"}, {"path", me}, {"wid", 5}}, "invalid_argument"},
      {"if no object", {{"op", "update"}, {"path", me}, {"if", 1}, {"value", json::object{}}}, "invalid_argument"},
      {"17 conditions", {{"op", "update"}, {"path", me}, {"if", too_many}, {"value", json::object{}}}, "invalid_argument"},
      {"bad condition path", {{"op", "update"}, {"path", me}, {"if", {{"a/../b", 1}}}, {"value", json::object{}}}, "invalid_path"},
      {"array condition", {{"op", "update"}, {"path", me}, {"if", {{"a", json::array{1}}}}, {"value", json::object{}}}, "invalid_value"},
      {"ondisconnect both", {{"op", "ondisconnect"}, {"path", me}, {"remove", true}, {"value", json::object{}}}, "invalid_argument"},
      {"ondisconnect neither", {{"op", "ondisconnect"}, {"path", me}}, "invalid_argument"},
      {"ondisconnect elsewhere", {{"op", "ondisconnect"}, {"path", "Users/someone"}, {"value", {{"x", 1}}}}, "permission_denied"},
      {"conditional elsewhere", {{"op", "update"}, {"path", "Users/someone"}, {"if", {{"", nullptr}}}, {"value", {{"x", 1}}}}, "permission_denied"},
  };
  int id = 0;
  for (auto& c2 : cases) {
    // The table leaves out the ids. They are added here, which is why the loop takes the cases by
    // non-const reference.
    c2.request["id"] = ++id;
    EXPECT_EQ(ErrorCode(c.Call(c2.request)), c2.code) << c2.what;
  }
  // The same wid for another write is refused; the first one's answer stays.
  EXPECT_TRUE(Ok(c.Call({{"op", "update"}, {"id", 50}, {"path", me}, {"wid", "same"}, {"value", {{"a", 1}}}})));
  // A write id is bound to the whole write. The first attempt changes the operation on the same
  // path; the next keeps the operation and value but changes the path. Both must be refused rather
  // than given the stored answer.
  EXPECT_EQ(ErrorCode(c.Call({{"op", "remove"}, {"id", 51}, {"path", me}, {"wid", "same"}})), "invalid_argument");
  EXPECT_EQ(ErrorCode(c.Call({{"op", "update"}, {"id", 52}, {"path", me + "/x"}, {"wid", "same"}, {"value", {{"a", 1}}}})),
            "invalid_argument");
}

// A write answered but cut off before its answer arrived, another client's
// write in between, then the replay: answered as the first time, not applied
// again, also after a restart.
TEST(ProtocolV2, AReplayedWriteIdIsAnsweredOnceAndNeverAppliedAgain) {
  TestServer server;
  Account a = SignUp(server.port());
  std::string me = "Users/" + a.uid;
  WsClient watcher(server.port());
  ASSERT_TRUE(Auth(watcher, a));
  // The listener stands in for the answers that the first client never reads: its event shows when
  // the update has been applied.
  int64_t l = Listen(watcher, me + "/N");
  {
    WsClient first(server.port());
    ASSERT_TRUE(Auth(first, a));
    // The push goes out before the update on the same connection, so the event for N=1 is also the
    // sign to look for the pushed entry under Log.
    first.SendText(R"({"op":"push","id":1,"path":")" + me + R"(/Log","wid":"p-1","value":{"x":1}})");
    first.SendText(R"({"op":"update","id":2,"path":")" + me + R"(","wid":"u-1","value":{"N":1}})");
    // Gone without reading an answer.
  }
  // Waiting for 1 before the other client writes 2 fixes the order of the two writes. Without it,
  // N could end at 1 and a replay that was wrongly applied would go unnoticed.
  ASSERT_EQ(NextEvent(watcher, l), json::value(1));
  WsClient other(server.port());
  ASSERT_TRUE(Auth(other, a));
  ASSERT_TRUE(Ok(other.Call({{"op", "update"}, {"id", 3}, {"path", me}, {"value", {{"N", 2}}}})));
  ASSERT_EQ(NextEvent(watcher, l), json::value(2));
  json::value log = Get(watcher, me + "/Log");
  ASSERT_TRUE(log.is_object() && log.as_object().size() == 1) << json::serialize(log);
  // The push's answer was never read, so its generated key is taken from the tree. The replayed
  // push must return this same key.
  std::string key(log.as_object().begin()->key());

  // Round 0 replays against the running server and round 1 after a restart. A replay that was
  // applied would show twice: N would fall from 2 to 1, and Log would grow to two entries.
  for (int round = 0; round < 2; ++round) {
    WsClient again(server.port());
    ASSERT_TRUE(Auth(again, a));
    json::value u = again.Call(json::parse(R"({"op":"update","id":"r2","path":")" + me + R"(","wid":"u-1","value":{"N":1}})"));
    EXPECT_TRUE(Ok(u)) << json::serialize(u);
    EXPECT_EQ(u.at("id"), "r2");
    json::value p = again.Call(json::parse(R"({"op":"push","id":"r1","path":")" + me + R"(/Log","wid":"p-1","value":{"x":1}})"));
    ASSERT_TRUE(Ok(p)) << json::serialize(p);
    EXPECT_EQ(p.at("key"), json::value(key)) << "the replay is answered the first key";
    EXPECT_EQ(Get(again, me + "/N"), 2) << "round " << round;
    EXPECT_EQ(Get(again, me + "/Log").as_object().size(), 1u);
    if (round == 0) {
      EXPECT_TRUE(Quiet(watcher, 200ms)) << "the replay reached the listener";
      server.Restart();  // the ids are remembered on disk
    }
  }
}

TEST(ProtocolV2, OfTwoWritesUnderOneConditionExactlyOneApplies) {
  TestServer server;
  Account a = SignUp(server.port()), b = SignUp(server.port());
  WsClient ca(server.port()), cb(server.port()), cc(server.port());
  ASSERT_TRUE(Auth(ca, a) && Auth(cb, b) && Auth(cc, a));
  for (int round = 0; round < 20; ++round) {
    // Two connections of one account race on one lock.
    std::string me = "Users/" + a.uid;
    std::string r = std::to_string(round);
    // In round 3 the two requests write "a3" and "c3", both on condition that Lock is absent. Both
    // are sent before either answer is read, so that they can overlap in the server.
    ca.SendText(R"({"op":"update","id":1,"path":")" + me + R"(","if":{"Lock":null},"value":{"Lock":"a)" + r + R"("}})");
    cc.SendText(R"({"op":"update","id":1,"path":")" + me + R"(","if":{"Lock":null},"value":{"Lock":"c)" + r + R"("}})");
    json::value x = *ca.Recv(), y = *cc.Recv();
    ASSERT_TRUE(Ok(x) && Ok(y)) << json::serialize(x) << json::serialize(y);
    // Losing on the condition is not an error: both answers are ok, and "applied" tells the winner
    // from the loser.
    EXPECT_NE(x.at("applied").as_bool(), y.at("applied").as_bool()) << round;
    json::value held = Get(ca, me + "/Lock");
    EXPECT_EQ(held, x.at("applied").as_bool() ? json::value("a" + r) : json::value("c" + r));
    // The lock must be absent again, or neither write of the next round could meet its condition.
    // The rooms below need no such reset because their names carry the round number.
    ASSERT_TRUE(Ok(ca.Call({{"op", "remove"}, {"id", 2}, {"path", me + "/Lock"}})));

    // Two accounts race to create one room: the loser is refused by the
    // rules or by the condition, never written.
    std::string room = "Rooms/race" + r;
    ca.SendText(R"({"op":"update","id":3,"path":")" + room + R"(","if":{"PlayerA":null},"value":{"PlayerA":")" + a.uid + R"("}})");
    cb.SendText(R"({"op":"update","id":3,"path":")" + room + R"(","if":{"PlayerA":null},"value":{"PlayerA":")" + b.uid + R"("}})");
    x = *ca.Recv();
    y = *cb.Recv();
    // Ok is tested first because a loser refused by the rules gets an error answer, which need not
    // have an "applied" member to look up.
    auto applied = [](const json::value& v) { return Ok(v) && v.at("applied") == true; };
    EXPECT_EQ(applied(x) + applied(y), 1) << json::serialize(x) << json::serialize(y);
    EXPECT_EQ(Get(ca, room + "/PlayerA"), applied(x) ? json::value(a.uid) : json::value(b.uid));
  }
  // A map condition compares the whole subtree; a false one writes nothing.
  std::string me = "Users/" + a.uid;
  ASSERT_TRUE(Ok(ca.Call({{"op", "update"}, {"id", 4}, {"path", me}, {"value", {{"M", {{"x", 1}, {"y", 2}}}}}})));
  int64_t l = Listen(cc, me);
  // M holds x and y, while the condition names x alone. A partial match is not enough, so the
  // write of Z is not applied.
  json::value no = ca.Call({{"op", "update"}, {"id", 5}, {"path", me}, {"if", {{"M", {{"x", 1}}}}}, {"value", {{"Z", 1}}}});
  EXPECT_EQ(no.at("applied"), false);
  EXPECT_TRUE(Quiet(cc, 200ms));
  // Condition paths are relative to the path of the update. Here "" is M itself, compared whole,
  // "y" is its child, and null for "z" demands that it be absent. All three hold, so z is written.
  json::value yes = ca.Call({{"op", "update"}, {"id", 6}, {"path", me + "/M"}, {"if", {{"", {{"x", 1}, {"y", 2}}}, {"y", 2}, {"z", nullptr}}}, {"value", {{"z", 3}}}});
  EXPECT_EQ(yes.at("applied"), true) << json::serialize(yes);
  EXPECT_TRUE(NextEvent(cc, l).has_value());
}

// Runs the server with a short grace so that tests can wait it out. The fixture opens no
// connection for a_: each test opens its own, and the end of that connection's scope is the
// disconnect under test.
class OnDisconnect : public ::testing::Test {
 protected:
  static ServerOptions Short() {
    ServerOptions o;
    o.limits.ondisconnect_grace = 300ms;
    return o;
  }
  // Two accounts: `a_` to register, `b_` watching Users/<a> on `watcher_`.
  void SetUp() override {
    a_ = SignUp(server_.port());
    b_ = SignUp(server_.port());
    me_ = "Users/" + a_.uid;
    ASSERT_TRUE(Auth(watcher_, b_));
    listen_ = Listen(watcher_, me_);
  }
  // Must be declared before watcher_, whose initializer asks it for the port. Members are
  // destroyed in reverse, so the watcher goes before the server.
  TestServer server_{Short()};
  Account a_, b_;
  std::string me_;
  WsClient watcher_{server_.port()};
  int64_t listen_ = 0;
};

TEST_F(OnDisconnect, PerformedAfterTheGraceInRegistrationOrder) {
  const Account& a = a_;
  const std::string& me = me_;
  WsClient& watcher = watcher_;
  int64_t l = listen_;
  auto gone = std::chrono::steady_clock::now();
  {
    WsClient c(server_.port());
    ASSERT_TRUE(Auth(c, a));
    ASSERT_TRUE(Ok(c.Call({{"op", "update"}, {"id", 1}, {"path", me}, {"value", {{"Online", true}, {"Seat", 3}}}})));
    // Takes the event of the plain update off the stream, so that the events read after the
    // disconnect come from the registered writes.
    ASSERT_TRUE(NextEvent(watcher, l).has_value());
    ASSERT_TRUE(Ok(c.Call({{"op", "ondisconnect"}, {"id", 2}, {"path", me}, {"value", {{"Online", false}}}})));
    ASSERT_TRUE(Ok(c.Call({{"op", "ondisconnect"}, {"id", 3}, {"path", me + "/Seat"}, {"remove", true}})));
    ASSERT_TRUE(Ok(c.Call({{"op", "ondisconnect"}, {"id", 4}, {"path", me + "/Bye"}, {"value", {{"x", 1}}}})));
    ASSERT_TRUE(Ok(c.Call({{"op", "cancel_ondisconnect"}, {"id", 5}, {"path", me + "/Bye"}})));
    EXPECT_TRUE(Quiet(watcher, 100ms)) << "registering writes nothing";
    // Taken just before the closing brace destroys the client, so the time measured covers the
    // whole grace. The bound of 250ms leaves some slack below the configured 300ms.
    gone = std::chrono::steady_clock::now();
  }
  auto first = NextEvent(watcher, l, 5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 250ms) << "performed before the grace was over";
  auto second = NextEvent(watcher, l, 2s);
  ASSERT_TRUE(second.has_value());
  // The two states prove the order: Online turns false while Seat is still 3, and then Seat goes.
  // In the reverse order the first event would be {"Online":true}.
  EXPECT_EQ(*first, json::parse(R"({"Online":false,"Seat":3})"));
  EXPECT_EQ(*second, json::parse(R"({"Online":false})"));
  EXPECT_TRUE(Quiet(watcher, 500ms)) << "the cancelled one was performed";
}

TEST_F(OnDisconnect, CancelledByTheAccountComingBackAndRefusedOverTheLimit) {
  const Account& a = a_;
  const std::string& me = me_;
  WsClient& watcher = watcher_;
  {
    WsClient c(server_.port());
    ASSERT_TRUE(Auth(c, a));
    // Sixteen registrations, ids 0 to 15, are accepted although they share one path, so it is
    // registrations that are counted and not distinct paths. The seventeenth is refused.
    for (int i = 0; i < 16; ++i)
      ASSERT_TRUE(Ok(c.Call({{"op", "ondisconnect"}, {"id", i}, {"path", me}, {"value", {{"Gone", i}}}})));
    EXPECT_EQ(ErrorCode(c.Call({{"op", "ondisconnect"}, {"id", 16}, {"path", me}, {"remove", true}})),
              "too_many_ondisconnect");
    // This cancel names no path, unlike the one in the test above. The registration after it must
    // fit under the limit again, and it is the one that the returning account has to cancel.
    ASSERT_TRUE(Ok(c.Call({{"op", "cancel_ondisconnect"}, {"id", 17}})));
    ASSERT_TRUE(Ok(c.Call({{"op", "ondisconnect"}, {"id", 18}, {"path", me}, {"value", {{"Gone", true}}}})));
  }
  // Leaves the server a moment to notice the closed connection while staying well inside the 300ms
  // grace. The 800ms of quiet below then outlasts that grace.
  std::this_thread::sleep_for(50ms);
  WsClient back(server_.port());
  ASSERT_TRUE(Auth(back, a));  // within the grace
  EXPECT_TRUE(Quiet(watcher, 800ms)) << "performed although the account came back";
  // Nothing but the registered writes ever targeted this record, so null means that none of them
  // was performed.
  EXPECT_TRUE(Get(watcher, me).is_null());
}

// Registrations are on disk: a kill -9 and a start count as every connection
// gone, so they are performed after the grace counted from the start; write
// ids survive too.
TEST(OnDisconnectProcess, SurvivesAKill9) {
  TempDir dir;
  ServerChild server(SALVO_SERVER_BINARY, dir.path() / "data", {"--ondisconnect-grace", "0.5"});
  ASSERT_TRUE(server.Start());
  Account a = SignUp(server.port()), b = SignUp(server.port());
  std::string me = "Users/" + a.uid;
  {
    WsClient c(server.port());
    ASSERT_TRUE(Auth(c, a));
    ASSERT_TRUE(Ok(c.Call({{"op", "update"}, {"id", 1}, {"path", me}, {"wid", "k1"}, {"value", {{"N", 1}, {"Online", true}}}})));
    ASSERT_TRUE(Ok(c.Call({{"op", "ondisconnect"}, {"id", 2}, {"path", me}, {"value", {{"Online", false}}}})));
    // Killed while the client is still connected, so the server never handles a disconnect. What
    // is performed later can come only from what it had stored.
    server.Kill9();
  }
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.Start());
  WsClient watcher(server.port());
  ASSERT_TRUE(Auth(watcher, b));
  // The listener has to be in place before the grace runs out. If it came later, the first report
  // would already hold Online=false and no event would follow.
  int64_t l = Listen(watcher, me);
  auto ev = NextEvent(watcher, l, 5s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms) << "performed before the grace counted from the start";
  EXPECT_EQ(*ev, json::parse(R"({"N":1,"Online":false})"));
  WsClient c(server.port());
  ASSERT_TRUE(Auth(c, a));
  // Moves N on to 2 so that the replay of "k1" can be told apart: if applied again, it would put
  // back N=1 and Online=true. It is answered ok, and the record stays as it was.
  ASSERT_TRUE(Ok(c.Call({{"op", "update"}, {"id", 3}, {"path", me}, {"value", {{"N", 2}}}})));
  EXPECT_TRUE(Ok(c.Call({{"op", "update"}, {"id", 4}, {"path", me}, {"wid", "k1"}, {"value", {{"N", 1}, {"Online", true}}}})));
  EXPECT_EQ(Get(c, me), json::parse(R"({"N":2,"Online":false})"));
}

}  // namespace
}  // namespace salvo::server::testing
