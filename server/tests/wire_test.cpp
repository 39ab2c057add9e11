// The protocol, the accounts and the access rules through a real socket, on
// an in-process server.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "server/tests/test_support.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
namespace net = boost::asio;

// An empty result means the reply carries no "error" member, which is how the tables below spell
// success. A reply whose "error" lacks a "code" makes at() throw, so a malformed error fails the
// test loudly instead of passing as ok.
std::string ErrorCode(const json::value& v) {
  if (!v.is_object() || !v.as_object().contains("error")) return "";
  return std::string(v.at("error").at("code").as_string());
}
// Strict on purpose: "ok" must be there and be the boolean true. A listen event, which carries
// "listen" and "value", does not count as an answer, so a message arriving out of order fails the
// assertion.
bool Ok(const json::value& v) { return v.is_object() && v.as_object().contains("ok") && v.at("ok") == true; }

// Builds the part common to requests on a path. It sets no value, so writes add "value" to the
// returned object before sending it.
json::object Req(const char* op, int id, const char* path) { return {{"op", op}, {"id", id}, {"path", path}}; }

// GoogleTest builds a new fixture object for each TEST_F, so each test starts with its own server
// and may sign up accounts or use up limits without touching the next one.
class Wire : public ::testing::Test {
 protected:
  TestServer server_;
  // Asked anew for each connection instead of being kept in a variable, so code that follows
  // server_.Restart() uses the port of the running server.
  unsigned short port() { return server_.port(); }
};

// One connection goes through the whole life of a node: absent, created, merged, unlistened,
// removed. The steps build on each other, since each expected value depends on the writes before
// it, and the reads must take the messages in exactly the order the server sends them.
TEST_F(Wire, SessionReadsWritesAndListensInOrder) {
  Account a = SignUp(port());
  WsClient c(port());
  ASSERT_TRUE(c.connected());
  json::value auth = c.Call({{"op", "auth"}, {"id", 1}, {"token", a.token}, {"protocol", 1}});
  ASSERT_TRUE(Ok(auth)) << json::serialize(auth);
  EXPECT_EQ(auth.at("uid"), a.uid.c_str());
  EXPECT_EQ(auth.at("protocol"), 1);

  // A user node lies under the account's own uid, which is what lets this connection write to it;
  // AccessRulesAreEnforced shows another account being refused there.
  std::string user = "Users/" + a.uid;
  // The listen answer comes first, then the value at registration (absent).
  c.Send(Req("listen", 2, user.c_str()));
  // Send and Recv are used apart here because one listen brings two messages. The answer must be
  // taken off first, or the event would be mistaken for it.
  json::value ans = *c.Recv();
  ASSERT_TRUE(Ok(ans)) << json::serialize(ans);
  EXPECT_EQ(ans.at("id"), 2);
  // The server picks the listener's number. Events are matched by this number and not by the id of
  // the request that registered the listener.
  int64_t lid = ans.at("listen").as_int64();
  json::value first = *c.Recv();
  EXPECT_EQ(first.at("listen"), lid);
  EXPECT_TRUE(first.at("value").is_null());

  // The event of a write leaves before the write's answer.
  json::object w = Req("update", 3, user.c_str());
  // Ratio is a whole number written as a double: if 2.0 were stored or printed as 2, it would come
  // back as an integer and the is_double check below would catch it. Score 0 tests the opposite
  // direction.
  w["value"] = json::object{{"Username", "deniz"}, {"Score", 0}, {"Ratio", 2.0}};
  c.Send(w);
  json::value ev = *c.Recv();
  EXPECT_EQ(ev.at("listen"), lid);
  json::value done = *c.Recv();
  EXPECT_EQ(done.at("id"), 3);
  EXPECT_TRUE(Ok(done));
  // Integers stay integers, doubles stay doubles.
  EXPECT_TRUE(ev.at("value").at("Score").is_int64());
  EXPECT_TRUE(ev.at("value").at("Ratio").is_double());

  // A null removes a child; a get after an update sees it.
  json::object w2 = Req("update", 4, user.c_str());
  // An update merges into the node instead of replacing it. From {Username "deniz", Score 0, Ratio
  // 2.0}, this write drops Ratio, sets Score to 1 and leaves Username alone, so the next event
  // carries the whole merged node {Score 1, Username "deniz"}.
  w2["value"] = json::object{{"Ratio", nullptr}, {"Score", 1}};
  c.Send(w2);
  EXPECT_EQ(c.Recv()->at("value"), (json::object{{"Score", 1}, {"Username", "deniz"}}));
  EXPECT_TRUE(Ok(*c.Recv()));
  // Reads a single leaf below the node, so the value is the bare number 1 and not an object around
  // it.
  json::value got = c.Call(Req("get", 5, (user + "/Score").c_str()));
  EXPECT_EQ(got.at("value"), 1);
  EXPECT_TRUE(got.at("value").is_int64());

  // After unlisten no event of it follows.
  EXPECT_TRUE(Ok(c.Call({{"op", "unlisten"}, {"id", 6}, {"listen", lid}})));
  json::object w3 = Req("update", 7, user.c_str());
  w3["value"] = json::object{{"Score", 2}};
  // As the event of a write leaves before its answer, a listener that was still active would put
  // an event in front of the answer with id 7.
  json::value after = c.Call(w3);
  EXPECT_EQ(after.at("id"), 7) << json::serialize(after);

  // Removal: the node reads as null.
  EXPECT_TRUE(Ok(c.Call(Req("remove", 8, user.c_str()))));
  EXPECT_TRUE(c.Call(Req("get", 9, user.c_str())).at("value").is_null());
  // String ids are echoed as they are.
  json::object s = Req("get", 0, user.c_str());
  // Replaces the integer id 0 that Req has set.
  s["id"] = "abc";
  EXPECT_EQ(c.Call(s).at("id"), "abc");
}

// Keys become path segments and give the children of a node their order, so they must hold no '/',
// never repeat and sort as strings in the order they were handed out.
TEST_F(Wire, PushKeysAreUniqueOrderedAndCanCarryAValue) {
  Account a = SignUp(port());
  WsClient c(port());
  ASSERT_TRUE(c.Auth(a.token));
  std::vector<std::string> keys;
  // Keys asked for in quick succession are the hard case for ordering, since many may fall within
  // the same clock tick.
  for (int i = 0; i < 20; ++i) {
    json::value r = c.Call(Req("push", i, "Rooms"));
    ASSERT_TRUE(Ok(r)) << json::serialize(r);
    std::string k(r.at("key").as_string());
    // A '/' in a key would split it into two segments once it is joined to "Rooms/", and the room
    // would land one level too deep.
    EXPECT_EQ(k.find('/'), std::string::npos);
    keys.push_back(k);
  }
  // is_sorted also accepts equal neighbours, so it proves the order alone. The set on the next
  // line drops duplicates, and its size matches only when all 20 keys differ.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());

  json::object p = Req("push", 100, "Rooms");
  // With a value, push creates the child in the same request. The two false fields matter: false
  // is a stored value, unlike null, which removes a child, so all seven fields must come back.
  p["value"] = json::object{{"PlayerA", a.uid}, {"UsernameA", "deniz"}, {"PlayerB", "none"},
                            {"PlayerAReady", false}, {"PlayerBReady", false}, {"Result", "none"}, {"UsernameB", "none"}};
  json::value r = c.Call(p);
  ASSERT_TRUE(Ok(r)) << json::serialize(r);
  std::string room = "Rooms/" + std::string(r.at("key").as_string());
  json::value got = c.Call(Req("get", 101, room.c_str()));
  EXPECT_EQ(got.at("value").at("PlayerA"), a.uid.c_str());
  EXPECT_EQ(got.at("value").as_object().size(), 7u);
}

// Two accounts on two connections: the host writes a room and the guest listens to it. The guest's
// listener is set up and its first value read before the burst starts, so what it receives
// afterwards are the events of the burst alone.
TEST_F(Wire, OtherConnectionsHearWritesInTheOrderTheyWereApplied) {
  Account a = SignUp(port());
  Account b = SignUp(port());
  WsClient ca(port()), cb(port());
  ASSERT_TRUE(ca.Auth(a.token));
  ASSERT_TRUE(cb.Auth(b.token));
  // A push without a value only hands out a key here; the room gets its content from the update
  // that follows.
  std::string room = "Rooms/" + std::string(ca.Call(Req("push", 1, "Rooms")).at("key").as_string());
  json::object create = Req("update", 2, room.c_str());
  create["value"] = json::object{{"PlayerA", a.uid}, {"PlayerBReady", false}};
  ASSERT_TRUE(Ok(ca.Call(create)));

  cb.Send(Req("listen", 1, room.c_str()));
  ASSERT_TRUE(Ok(*cb.Recv()));
  // Takes the value at registration off the connection. Left unread, it would be the first message
  // in the loop below and shift every Counter by one.
  ASSERT_EQ(cb.Recv()->at("value").at("PlayerBReady"), false);

  // Many writes without waiting: the guest hears each, in order.
  for (int i = 0; i < 30; ++i) {
    // The ids run from 10 to 39, apart from the ids 1 and 2 used above, so the answers can be told
    // apart by number at the end.
    json::object u = Req("update", 10 + i, room.c_str());
    u["value"] = json::object{{"Counter", i}};
    ca.Send(u);
  }
  for (int i = 0; i < 30; ++i) {
    // Each write raises an event of its own: were the server to merge quick writes into the latest
    // value, a Counter would be skipped and the comparison with i would fail.
    auto ev = cb.Recv();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->at("value").at("Counter"), i);
  }
  // The host has no listener, so its connection holds nothing but the 30 answers. Reading them
  // after the guest's events is fine, because they wait on a separate socket.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(ca.Recv()->at("id"), 10 + i);
}

// All steps share one connection, which shows that a refused auth leaves it open and still able to
// authenticate later with a valid token.
TEST_F(Wire, NothingWithoutAValidToken) {
  WsClient c(port());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(ErrorCode(c.Call(Req("get", 1, "Users"))), "unauthenticated");
  // No protocol is given and the complaint is about the token, so the protocol field is optional.
  EXPECT_EQ(ErrorCode(c.Call({{"op", "auth"}, {"id", 2}, {"token", "not-a-token"}})), "invalid_token");
  // The token "x" is not valid either, yet the protocol is what gets reported: the version is
  // checked before the token.
  EXPECT_EQ(ErrorCode(c.Call({{"op", "auth"}, {"id", 3}, {"token", "x"}, {"protocol", 3}})), "unsupported_protocol");
  Account a = SignUp(port());
  ASSERT_TRUE(c.Auth(a.token));
  // Even the same valid token is refused the second time. A connection is bound to one account for
  // as long as it lives.
  EXPECT_EQ(ErrorCode(c.Call({{"op", "auth"}, {"id", 4}, {"token", a.token}})), "already_authenticated");
}

// Requests sent right behind an auth, before its answer, wait for the token's
// check: they are handled as the account's (or refused, when the token is
// not valid), in the order sent.
TEST_F(Wire, RequestsSentBehindAnAuthWaitForItsAnswer) {
  Account a = SignUp(port());
  struct Case {
    const char* name;
    std::string token;
    // Indexed by request id minus one, so codes[0] belongs to the auth with id 1.
    std::vector<std::string> codes;  // of auth, get, auth again; "" for ok
  };
  // The last entry tells the cases apart. After a successful auth the second one is refused as a
  // repeat; after a failed one the connection is still unauthenticated, so the token is checked
  // again and fails again.
  const Case cases[] = {
      {"a valid token", a.token, {"", "", "already_authenticated"}},
      {"a token that is not valid", "not-a-token", {"invalid_token", "unauthenticated", "invalid_token"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws(port());
    ASSERT_TRUE(ws.connected());
    // All three frames go out before anything is read. Waiting for the auth's answer here would
    // remove the very situation under test.
    ws.Send(json::object{{"op", "auth"}, {"id", 1}, {"token", c.token}});
    ws.Send(Req("get", 2, ("Users/" + a.uid).c_str()));
    ws.Send(json::object{{"op", "auth"}, {"id", 3}, {"token", c.token}});
    for (int id = 1; id <= 3; ++id) {
      auto answer = ws.Recv();
      ASSERT_TRUE(answer);
      // A get answered early, while the token was still being checked, would arrive first and show
      // id 2 where 1 is expected.
      EXPECT_EQ(answer->at("id"), id);
      EXPECT_EQ(ErrorCode(*answer), c.codes[id - 1]) << json::serialize(*answer);
    }
  }
}

// The owner writes a known score first, so the refusals can be checked twice: by their error code,
// and by reading the value back through the owner's connection.
TEST_F(Wire, AccessRulesAreEnforced) {
  Account owner = SignUp(port());
  Account stranger = SignUp(port());
  WsClient co(port()), cs(port());
  ASSERT_TRUE(co.Auth(owner.token));
  ASSERT_TRUE(cs.Auth(stranger.token));
  std::string user = "Users/" + owner.uid;
  json::object mine = Req("update", 1, user.c_str());
  mine["value"] = json::object{{"Username", "owner"}, {"Score", 3}};
  ASSERT_TRUE(Ok(co.Call(mine)));

  json::object theirs = Req("update", 2, user.c_str());
  theirs["value"] = json::object{{"Score", 999}};
  EXPECT_EQ(ErrorCode(cs.Call(theirs)), "permission_denied");
  EXPECT_EQ(ErrorCode(cs.Call(Req("remove", 3, user.c_str()))), "permission_denied");
  // Reading is guarded as well as writing: a listen would otherwise deliver the owner's invites to
  // any account that knows the uid.
  EXPECT_EQ(ErrorCode(cs.Call(Req("listen", 4, ("AcceptedInvites/" + owner.uid).c_str()))), "permission_denied");
  // Removing the parent would take the owner's node with it, so the rule must hold above the user
  // nodes too, not just at them.
  EXPECT_EQ(ErrorCode(cs.Call(Req("remove", 5, "Users"))), "permission_denied");
  // The refused writes changed nothing.
  EXPECT_EQ(co.Call(Req("get", 6, (user + "/Score").c_str())).at("value"), 3);
}

TEST_F(Wire, BadRequestsGetClearErrorsAndTheConnectionStaysUsable) {
  Account a = SignUp(port());
  // Held by pointer so that the loop can swap in a new connection; see the misuse limit below.
  auto conn = std::make_unique<WsClient>(port());
  ASSERT_TRUE(conn->Auth(a.token));
  std::string deep;
  // Gives "Users" followed by 32 times "/k", a path of 33 segments. Each segment is valid by
  // itself, so the depth is the only reason for the refusal.
  for (int i = 0; i < 33; ++i) deep += (i ? "/k" : "Users");
  // One key of 129 characters in an otherwise ordinary path, to test the length of a key apart
  // from the depth of the path.
  std::string long_key = "Users/" + std::string(129, 'k');
  std::string own = "Users/" + a.uid;
  // Frames are raw text, as several could not be built as JSON objects at all. Each breaks one
  // rule and is otherwise well formed. Worth knowing: 18446744073709551615 is 2^64 - 1, too large
  // for a signed 64-bit integer, and the last frame is an auth without a token on a connection
  // already authenticated, which shows that arguments are checked before the state.
  struct Case {
    std::string frame, code;
  } cases[] = {
      {"{not json", "bad_request"},
      {"[1,2]", "bad_request"},
      {"\"text\"", "bad_request"},
      {R"({"op":"get","path":"Users"})", "invalid_argument"},
      {R"({"op":"get","id":1.5,"path":"Users"})", "invalid_argument"},
      {R"({"op":"get","id":{},"path":"Users"})", "invalid_argument"},
      {R"({"id":1,"path":"Users"})", "unknown_op"},
      {R"({"op":"drop","id":1})", "unknown_op"},
      {R"({"op":7,"id":1})", "unknown_op"},
      {R"({"op":"get","id":1})", "invalid_argument"},
      {R"({"op":"get","id":1,"path":5})", "invalid_argument"},
      {R"({"op":"get","id":1,"path":"Users//x"})", "invalid_path"},
      {R"({"op":"get","id":1,"path":"/Users"})", "invalid_path"},
      {R"({"op":"get","id":1,"path":"Users/."})", "invalid_path"},
      {R"({"op":"get","id":1,"path":"Users/.."})", "invalid_path"},
      {R"({"op":"get","id":1,"path":"Users/a\u0001b"})", "invalid_path"},
      {R"({"op":"get","id":1,"path":"Users/a#b"})", "invalid_path"},
      {R"({"op":"get","id":1,"path":")" + long_key + "\"}", "invalid_path"},
      {R"({"op":"get","id":1,"path":")" + deep + "\"}", "invalid_path"},
      {R"({"op":"update","id":1,"path":")" + own + "\"}", "invalid_argument"},
      {R"({"op":"update","id":1,"path":")" + own + R"(","value":5})", "invalid_argument"},
      {R"({"op":"update","id":1,"path":")" + own + R"(","value":{"a":[1]}})", "invalid_value"},
      {R"({"op":"update","id":1,"path":")" + own + R"(","value":{"a":18446744073709551615}})", "invalid_value"},
      {R"({"op":"update","id":1,"path":")" + own + R"(","value":{"a.b":1}})", "invalid_value"},
      {R"({"op":"unlisten","id":1,"listen":"x"})", "invalid_argument"},
      {R"({"op":"auth","id":1})", "invalid_argument"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // Sent as text and not through Call, so the malformed frames reach the server exactly as
    // written.
    conn->SendText(tc.frame);
    auto v = conn->Recv();
    ASSERT_TRUE(v) << tc.frame;
    EXPECT_EQ(ErrorCode(*v), tc.code) << tc.frame << " -> " << json::serialize(*v);
    // A request without a usable id is answered with id null.
    if (tc.code == "bad_request") {
      // These frames never yielded a request object, so there is no id to echo.
      EXPECT_TRUE(v->at("id").is_null());
    }
    // Keep under the misuse limit: a fresh connection every few cases.
    if (++n % 8 == 0) {
      // The counter is raised before the test, so the swap comes after cases 8, 16 and 24. Ten
      // unusable frames are enough to have a connection closed, as the next test shows, and a
      // closed connection would fail the remaining cases for the wrong reason.
      conn = std::make_unique<WsClient>(port());
      ASSERT_TRUE(conn->Auth(a.token));
    }
  }
  // The store kept nothing of the bad writes.
  EXPECT_TRUE(conn->Call(Req("get", 2, own.c_str())).at("value").is_null());
}

// Each block opens its own connection, because the one before it has been closed by the server.
// The numbers are the standard WebSocket close codes: 1008 policy violation, 1009 message too big,
// 1003 unsupported data.
TEST_F(Wire, AbusiveClientsAreDisconnectedWithACloseCode) {
  Account a = SignUp(port());
  {
    WsClient c(port());
    ASSERT_TRUE(c.Auth(a.token));
    // One bad frame gets an error answer and no more; it is the repetition that ends the
    // connection. WaitClose therefore comes after the whole burst.
    for (int i = 0; i < 10; ++i) c.SendText("garbage");
    EXPECT_EQ(c.WaitClose(), 1008);
  }
  {
    WsClient c(port());
    ASSERT_TRUE(c.Auth(a.token));
    // The frame is valid JSON with a valid op, so its size of just over 300000 bytes is what ends
    // the connection, at once and without an error answer being expected.
    c.SendText(R"({"op":"get","id":1,"path":")" + std::string(300000, 'x') + "\"}");
    EXPECT_EQ(c.WaitClose(), 1009);
  }
  {
    WsClient c(port());
    // Sent without an auth: the protocol is text only, and a binary frame is refused whoever sends
    // it.
    c.SendBinary("\x01\x02");
    EXPECT_EQ(c.WaitClose(), 1003);
  }
  {
    // The server survived all of it.
    WsClient c(port());
    // The same token still works, so the penalty falls on the connection and not on the account.
    ASSERT_TRUE(c.Auth(a.token));
    EXPECT_TRUE(Ok(c.Call(Req("get", 1, "Rooms"))));
  }
}

// Fills the connection to its limit of 256 listeners, checks that one more is refused, and then
// that giving one up makes room again.
TEST_F(Wire, ListenersPerConnectionAreLimited) {
  Account a = SignUp(port());
  WsClient c(port());
  ASSERT_TRUE(c.Auth(a.token));
  for (int i = 0; i < 256; ++i) {
    std::string p = "Rooms/r" + std::to_string(i);
    c.Send(Req("listen", i, p.c_str()));
    // Both messages of each listen are read within the round. If the first event stayed unread,
    // the next round would take it for an answer and Ok would be false.
    ASSERT_TRUE(Ok(*c.Recv()));
    ASSERT_TRUE(c.Recv());  // its first event
  }
  EXPECT_EQ(ErrorCode(c.Call(Req("listen", 999, "Rooms/more"))), "too_many_listeners");
  // Relies on listener number 1 being among the 256 registered above; Ok confirms that it was.
  EXPECT_TRUE(Ok(c.Call({{"op", "unlisten"}, {"id", 1000}, {"listen", 1}})));
  c.Send(Req("listen", 1001, "Rooms/more"));
  // Only the answer matters here, so the first event of this listener is left unread.
  EXPECT_TRUE(Ok(*c.Recv()));
}

// Follows one account from sign-up to deletion. The order matters: the second token is made by a
// sign-in halfway through, and the deletion at the end uses the first token to show that the
// second one dies with it.
TEST_F(Wire, AccountsSignUpSignInAndDelete) {
  Account a = SignUp(port());
  ASSERT_FALSE(a.token.empty());
  EXPECT_EQ(a.token.size(), 43u);

  // Keeps HttpRequest's default content type; the table of bad bodies further down passes its own.
  auto post = [&](const char* path, json::object body) {
    return HttpRequest(port(), "POST", path, json::serialize(body));
  };
  // "482916" is the password the accounts of SignUp have, as the successful sign-in below relies
  // on it. Here the address alone causes the conflict.
  HttpReply dup = post("/auth/signup", {{"email", a.email}, {"password", "482916"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(ErrorCode(dup.body), "email_taken");
  // Addresses compare without case.
  std::string upper = a.email;
  // The cast back to char is needed because std::toupper works on int. The changed address is used
  // again for the sign-in below.
  upper[0] = static_cast<char>(std::toupper(upper[0]));
  EXPECT_EQ(post("/auth/signup", {{"email", upper}, {"password", "482916"}}).status, 409);

  HttpReply wrong = post("/auth/signin", {{"email", a.email}, {"password", "000000"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(ErrorCode(wrong.body), "wrong_credentials");
  HttpReply unknown = post("/auth/signin", {{"email", "nobody@salvo.example"}, {"password", "482916"}});
  // An unknown address gets the same code as a wrong password, so the answer does not tell whether
  // an account exists.
  EXPECT_EQ(ErrorCode(unknown.body), "wrong_credentials");

  HttpReply in = post("/auth/signin", {{"email", upper}, {"password", "482916"}});
  ASSERT_EQ(in.status, 200) << in.text;
  EXPECT_EQ(in.body.at("uid"), a.uid.c_str());
  std::string second(in.body.at("token").as_string());
  // Each sign-in makes a new token and leaves the earlier ones valid: a.token is still accepted
  // for the deletion at the end.
  EXPECT_NE(second, a.token);

  // Body, content type and the expected refusal. A wrong shape (no password, a number as email, an
  // array) is "bad_request", while a right shape with an unacceptable value names the field. The
  // long address has 250 + 10 = 260 characters. The last row has a fully acceptable body, so its
  // 415 comes from the content type alone.
  struct Bad {
    json::value body;
    std::string content_type;
    int status;
    std::string code;
  } bad[] = {
      {json::object{{"email", "no-at-sign"}, {"password", "482916"}}, "application/json", 400, "invalid_email"},
      {json::object{{"email", "a@b@c.example"}, {"password", "482916"}}, "application/json", 400, "invalid_email"},
      {json::object{{"email", "a b@salvo.example"}, {"password", "482916"}}, "application/json", 400, "invalid_email"},
      {json::object{{"email", "a@localhost"}, {"password", "482916"}}, "application/json", 400, "invalid_email"},
      {json::object{{"email", std::string(250, 'a') + "@x.example"}, {"password", "482916"}}, "application/json", 400, "invalid_email"},
      {json::object{{"email", "a@salvo.example"}, {"password", "12345"}}, "application/json", 400, "invalid_password"},
      {json::object{{"email", "a@salvo.example"}, {"password", std::string(129, 'p')}}, "application/json", 400, "invalid_password"},
      {json::object{{"email", "a@salvo.example"}}, "application/json", 400, "bad_request"},
      {json::object{{"email", 5}, {"password", "482916"}}, "application/json", 400, "bad_request"},
      {json::array{1, 2}, "application/json", 400, "bad_request"},
      {json::object{{"email", "a@salvo.example"}, {"password", "482916"}}, "text/plain", 415, "unsupported_media_type"},
  };
  for (const auto& b : bad) {
    HttpReply r = HttpRequest(port(), "POST", "/auth/signup", json::serialize(b.body), b.content_type);
    EXPECT_EQ(r.status, b.status) << json::serialize(b.body);
    EXPECT_EQ(ErrorCode(r.body), b.code) << json::serialize(b.body);
  }
  // The size is refused with 413 before the content matters; 20000 spaces would otherwise be a
  // JSON error with status 400.
  EXPECT_EQ(HttpRequest(port(), "POST", "/auth/signup", std::string(20000, ' ')).status, 413);
  EXPECT_EQ(HttpRequest(port(), "GET", "/auth/signin").status, 405);

  // Deleting ends every token of the account and its open connections.
  WsClient open(port());
  // Signed in with the second token while the deletion below uses the first, so the close proves
  // that the whole account is ended and not just the token that was presented.
  ASSERT_TRUE(open.Auth(second));
  // A made-up token must leave the account alone, otherwise the real deletion after it would not
  // get its 200.
  EXPECT_EQ(HttpRequest(port(), "POST", "/auth/delete", "", "", "bogus").status, 401);
  HttpReply del = HttpRequest(port(), "POST", "/auth/delete", "", "", a.token);
  EXPECT_EQ(del.status, 200) << del.text;
  EXPECT_EQ(open.WaitClose(), 1008);
  WsClient later(port());
  EXPECT_EQ(ErrorCode(later.Call({{"op", "auth"}, {"id", 1}, {"token", second}})), "invalid_token");
  // The token was valid moments ago. Repeating the deletion with it fails as for any unknown
  // token, since the account's tokens went with it.
  EXPECT_EQ(HttpRequest(port(), "POST", "/auth/delete", "", "", second).status, 401);
  EXPECT_EQ(post("/auth/signin", {{"email", a.email}, {"password", "482916"}}).status, 401);
}

// Five wrong passwords are answered normally; from then on the address has to wait, whatever
// password comes.
TEST_F(Wire, RepeatedFailedSignInsAreSlowedDown) {
  Account a = SignUp(port());
  auto attempt = [&](const char* pw) {
    return HttpRequest(port(), "POST", "/auth/signin",
                       json::serialize(json::object{{"email", a.email}, {"password", pw}}));
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("999999").status, 401);
  // Even the right password waits now: nothing is learnt from the answer.
  HttpReply r = attempt("482916");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(ErrorCode(r.body), "too_many_attempts");
  // At least one second: a zero would invite the client to try again at once. The wait is given
  // twice, in the body for the game and in the header for ordinary HTTP clients.
  EXPECT_GE(r.body.at("retry_after").as_int64(), 1);
  EXPECT_FALSE(r.header("Retry-After").empty());
  // Another address is not affected.
  Account b = SignUp(port());
  EXPECT_EQ(HttpRequest(port(), "POST", "/auth/signin",
                        json::serialize(json::object{{"email", b.email}, {"password", "482916"}}))
                .status,
            200);
}

// Writes one value of each kind, restarts the server and reads them back with the token from
// before.
TEST_F(Wire, WritesSurviveARestart) {
  Account a = SignUp(port());
  std::string user = "Users/" + a.uid;
  {
    WsClient c(port());
    ASSERT_TRUE(c.Auth(a.token));
    json::object w = Req("update", 1, user.c_str());
    // The values are picked to expose a lossy store: 2^40 does not fit in 32 bits, 0.25 has an
    // exact binary form and so can be compared with ==, and Deep has two levels below it.
    w["value"] = json::object{{"Username", "kalici"}, {"Score", int64_t{1} << 40}, {"Ok", true}, {"F", 0.25},
                              {"Deep", json::object{{"A", json::object{{"B", "c"}}}}}};
    ASSERT_TRUE(Ok(c.Call(w)));
  }
  // The inner block has closed its connection by now, and its write was answered with ok. That
  // answer is the promise under test: once given, the value must outlast the process state.
  server_.Restart();
  WsClient c(port());
  ASSERT_TRUE(c.Auth(a.token));  // tokens persist too
  json::value v = c.Call(Req("get", 2, user.c_str())).at("value");
  EXPECT_EQ(v.at("Username"), "kalici");
  EXPECT_EQ(v.at("Score").as_int64(), int64_t{1} << 40);
  EXPECT_EQ(v.at("Ok"), true);
  // as_double throws if the number came back as an integer, so the type is checked along with the
  // value.
  EXPECT_EQ(v.at("F").as_double(), 0.25);
  EXPECT_EQ(v.at("Deep").at("A").at("B"), "c");
}

TEST_F(Wire, HealthAndUnknownPaths) {
  HttpReply h = HttpRequest(port(), "GET", "/healthz", "", "");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body.at("status"), "ok");
  EXPECT_EQ(HttpRequest(port(), "GET", "/nothing", "", "").status, 404);
  // Covers a success, an unknown path, a rejected sign-in body and an OPTIONS request, because the
  // header has to be on every kind of answer and not just on the good ones.
  for (const HttpReply& r : {h, HttpRequest(port(), "GET", "/nothing", "", ""),
                             HttpRequest(port(), "POST", "/auth/signin", "{}"),
                             HttpRequest(port(), "OPTIONS", "/auth/signin", "", "")}) {
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << r.status << " " << r.text;
  }
  // The WebSocket upgrade is tied to its own path; elsewhere the handshake fails and the client
  // never counts as connected.
  WsClient wrong(port(), "/elsewhere");
  EXPECT_FALSE(wrong.connected());
}

// Needs options of its own, so it builds its server itself instead of using the Wire fixture. The
// web directory is filled with files to serve and with traps: a dot file and links leading outside
// and inside.
TEST(WireWeb, StaticFilesAreServedSafely) {
  TempDir outside;
  TempDir web;
  auto write = [](const std::filesystem::path& p, const std::string& text) {
    // Creates "art" and "sound" on the way, so each file can be written in one call.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  write(web.path() / "index.html", "<html>salvo</html>");
  write(web.path() / "salvo.wasm", "\0asm");
  write(web.path() / "salvo.js", "let x;");
  write(web.path() / "art" / "tile.svg", "<svg/>");
  write(web.path() / "sound" / "hit.wav", "RIFF");
  write(web.path() / "manifest.webmanifest", "{}");
  write(web.path() / ".secret", "no");
  // The word "root" is the marker that the error cases search for in the answer.
  write(outside.path() / "passwd", "root");
  // What counts is where a link leads, not that it is a link: this one resolves to a place outside
  // the web directory and must give 404, while the next resolves to a file inside it and is
  // served.
  std::filesystem::create_symlink(outside.path() / "passwd", web.path() / "link-out");
  std::filesystem::create_symlink(web.path() / "salvo.js", web.path() / "link-in.js");

  ServerOptions opt;
  opt.web_dir = web.path();
  TestServer server(opt);
  // Three groups: files with the type expected for their extension, where a query string is
  // ignored; targets that must look absent, including a directory, a dot file and climbs with
  // plain or percent-encoded dots and slashes; and targets refused as malformed with 400, namely
  // an encoded NUL, a broken percent escape and backslashes.
  struct Case {
    std::string target;
    int status;
    std::string type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html?v=3", 200, "text/html; charset=utf-8"},
      {"/salvo.wasm", 200, "application/wasm"},
      {"/salvo.js", 200, "text/javascript; charset=utf-8"},
      {"/art/tile.svg", 200, "image/svg+xml"},
      {"/sound/hit.wav", 200, "audio/wav"},
      {"/manifest.webmanifest", 200, "application/manifest+json"},
      {"/art/", 404, ""},
      {"/link-in.js", 200, "text/javascript; charset=utf-8"},
      {"/link-out", 404, ""},
      {"/.secret", 404, ""},
      {"/../passwd", 404, ""},
      {"/art/../../passwd", 404, ""},
      {"/%2e%2e/passwd", 404, ""},
      {"/art/%2E%2E/%2e%2e/passwd", 404, ""},
      {"/%2e%2e%2fpasswd", 404, ""},
      {"/a%00b", 400, ""},
      {"/a%zz", 400, ""},
      {"/art\\..\\index.html", 400, ""},
  };
  for (const auto& tc : cases) {
    HttpReply r = HttpRequest(server.port(), "GET", tc.target, "", "");
    EXPECT_EQ(r.status, tc.status) << tc.target;
    // Error pages too: no browser guesses a type for what we send.
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << tc.target;
    if (tc.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), tc.type) << tc.target;
      // "no-cache" lets the browser keep its copy but makes it ask before each use, which is what
      // the ETag check below answers cheaply.
      EXPECT_EQ(r.header("Cache-Control"), "no-cache") << tc.target;
    } else {
      // The status alone would not reveal an error page that quotes the file's content.
      EXPECT_EQ(r.text.find("root"), std::string::npos) << tc.target;
    }
  }
  HttpReply first = HttpRequest(server.port(), "GET", "/salvo.js", "", "");
  std::string etag = first.header("ETag");
  ASSERT_FALSE(etag.empty());
  // The client's copy is current: 304 without a body.
  {
    namespace beast = boost::beast;
    namespace http = beast::http;
    // Written directly with Beast because this request needs an If-None-Match line and the bare
    // response.
    boost::asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    // 11 is Beast's way of writing HTTP/1.1.
    http::request<http::empty_body> req{http::verb::get, "/salvo.js", 11};
    req.set(http::field::host, "x");
    req.set(http::field::if_none_match, etag);
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    EXPECT_EQ(res.result_int(), 304u);
    EXPECT_TRUE(res.body().empty());
  }
  HttpReply head = HttpRequest(server.port(), "HEAD", "/salvo.js", "", "");
  EXPECT_EQ(head.status, 200);
  // HEAD gives the length GET would send, and "let x;" has 6 bytes.
  EXPECT_EQ(head.header("Content-Length"), "6");
  // The accounts and the database work beside the files.
  EXPECT_EQ(HttpRequest(server.port(), "GET", "/healthz", "", "").status, 200);
}

// Header members are empty strings when the answer has no such line, so a test can expect "" for
// an absent Content-Encoding.
struct Fetched {
  int status = 0;
  std::string body;
  std::string encoding, type, vary, etag, length;
};

// One request with the given header lines, read back as raw bytes (no
// decoding), so the test sees exactly what the server sent.
Fetched Fetch(unsigned short port, boost::beast::http::verb method, const std::string& target,
              const std::vector<std::pair<boost::beast::http::field, std::string>>& fields) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, "x");
  // insert adds a line even if the field is already there, where set would replace it. The test
  // with two Accept-Encoding lines depends on this.
  for (const auto& [f, v] : fields) req.insert(f, v);
  http::write(s, req);
  beast::flat_buffer b;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD may state a Content-Length with no body after it. Without the skip the
  // parser would wait for bytes that never come.
  parser.skip(method == http::verb::head);
  http::read(s, b, parser);
  const auto& res = parser.get();
  // The order must match the members of Fetched, since this fills them by position. Each string is
  // a copy, as res refers into the parser, which ends with the function.
  return {static_cast<int>(res.result_int()),
          res.body(),
          std::string(res[http::field::content_encoding]),
          std::string(res[http::field::content_type]),
          std::string(res[http::field::vary]),
          std::string(res[http::field::etag]),
          std::string(res[http::field::content_length])};
}

// The ".gz" files hold plain marker text and not real gzip data. The server sends a staged copy
// byte for byte, so the marker at the start of a body tells which of the two files was sent.
TEST(WireWeb, StagedGzipCopiesGoToClientsThatTakeGzip) {
  namespace http = boost::beast::http;
  TempDir outside;
  TempDir web;
  auto write = [](const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  write(web.path() / "index.html", "<html>plain</html>");
  write(web.path() / "index.html.gz", "GZ-index");
  write(web.path() / "salvo.js", "let plain;");
  write(web.path() / "salvo.js.gz", "GZ-js");
  write(web.path() / "bare.css", "p{}");  // no copy beside it
  write(web.path() / "only.js.gz", "GZ-orphan");  // a copy without its file
  write(web.path() / "leak.js", "let leak;");
  write(outside.path() / "secret.gz", "GZ-secret");
  // The copy resolves outside the web directory, so it must not be used. The request still
  // succeeds with the plain file, as if there were no copy.
  std::filesystem::create_symlink(outside.path() / "secret.gz", web.path() / "leak.js.gz");
  write(web.path() / "dir.js", "let dir;");
  // A directory with the name of a copy: its mere existence is not enough, and the plain file has
  // to be sent.
  std::filesystem::create_directories(web.path() / "dir.js.gz");
  write(web.path() / "data.bin.gz", "GZ-data");
  // A copy of a copy. A request for "/data.bin.gz" that takes gzip must still get "GZ-data",
  // because a name ending in ".gz" is not looked up a second time.
  write(web.path() / "data.bin.gz.gz", "GZ-GZ");

  ServerOptions opt;
  opt.web_dir = web.path();
  TestServer server(opt);
  // The rows on "/salvo.js" go through the rules of Accept-Encoding: names and the q parameter
  // ignore case, "x-gzip" means gzip, and "*" covers it. A weight of 0.001 still accepts, while 0
  // or 0.000 refuses, and an explicit "gzip;q=0" beats a "*" beside it. An unreadable weight
  // counts as a refusal, and names that merely contain "gzip" do not match.
  struct Case {
    std::string target;
    std::optional<std::string> accept;  // nullopt: no Accept-Encoding line
    int status;
    std::string body;  // what was sent; gzip exactly when it starts with "GZ-"
    std::string type;
  } cases[] = {
      {"/salvo.js", std::nullopt, 200, "let plain;", "text/javascript; charset=utf-8"},
      {"/salvo.js", "gzip", 200, "GZ-js", "text/javascript; charset=utf-8"},
      {"/salvo.js", "gzip, deflate, br", 200, "GZ-js", "text/javascript; charset=utf-8"},
      {"/salvo.js", "br;q=1.0, GZIP ; Q=0.001", 200, "GZ-js", "text/javascript; charset=utf-8"},
      {"/salvo.js", "x-gzip", 200, "GZ-js", "text/javascript; charset=utf-8"},
      {"/salvo.js", "*", 200, "GZ-js", "text/javascript; charset=utf-8"},
      {"/salvo.js", "gzip;q=0", 200, "let plain;", "text/javascript; charset=utf-8"},
      {"/salvo.js", "gzip; q=0.000, deflate", 200, "let plain;", "text/javascript; charset=utf-8"},
      {"/salvo.js", "gzip;q=0, *", 200, "let plain;", "text/javascript; charset=utf-8"},
      {"/salvo.js", "*;q=0", 200, "let plain;", "text/javascript; charset=utf-8"},
      {"/salvo.js", "deflate, br", 200, "let plain;", "text/javascript; charset=utf-8"},
      {"/salvo.js", "identity", 200, "let plain;", "text/javascript; charset=utf-8"},
      {"/salvo.js", "gzipped, xgzip", 200, "let plain;", "text/javascript; charset=utf-8"},
      {"/salvo.js", "gzip;q=bad", 200, "let plain;", "text/javascript; charset=utf-8"},
      {"/salvo.js", "", 200, "let plain;", "text/javascript; charset=utf-8"},
      {"/", "gzip", 200, "GZ-index", "text/html; charset=utf-8"},
      {"/index.html?v=2", "gzip", 200, "GZ-index", "text/html; charset=utf-8"},
      {"/bare.css", "gzip", 200, "p{}", "text/css; charset=utf-8"},
      {"/leak.js", "gzip", 200, "let leak;", "text/javascript; charset=utf-8"},
      {"/dir.js", "gzip", 200, "let dir;", "text/javascript; charset=utf-8"},
      {"/only.js", "gzip", 404, "", ""},
      // A ".gz" asked for by name is a file like any other.
      {"/salvo.js.gz", "gzip", 200, "GZ-js", "application/octet-stream"},
      {"/data.bin.gz", "gzip", 200, "GZ-data", "application/octet-stream"},
  };
  for (const auto& tc : cases) {
    std::vector<std::pair<http::field, std::string>> fields;
    // nullopt sends no line at all, while an empty string sends the line with nothing in it. Both
    // must lead to the plain file.
    if (tc.accept) fields.push_back({http::field::accept_encoding, *tc.accept});
    std::string label = tc.target + " [" + tc.accept.value_or("none") + "]";
    Fetched r = Fetch(server.port(), http::verb::get, tc.target, fields);
    EXPECT_EQ(r.status, tc.status) << label;
    // For a 404 the table lists no body or headers to compare.
    if (tc.status != 200) continue;
    // True when a staged copy stood in for the file asked for. "/salvo.js" with body "GZ-js" gives
    // true and expects the encoding "gzip"; "/salvo.js.gz" has the same body but was requested by
    // name, so it gives false and must carry no Content-Encoding.
    bool gz = tc.body.rfind("GZ-", 0) == 0 && tc.target.find(".gz") == std::string::npos;
    EXPECT_EQ(r.body, tc.body) << label;
    EXPECT_EQ(r.encoding, gz ? "gzip" : "") << label;
    EXPECT_EQ(r.type, tc.type) << label;
    // Expected on plain answers and on files without a copy as well. A shared cache that stored an
    // answer without it could hand gzip to a client that does not take it.
    EXPECT_EQ(r.vary, "Accept-Encoding") << label;
  }

  // Several Accept-Encoding lines count together.
  Fetched two = Fetch(server.port(), http::verb::get, "/salvo.js",
                      {{http::field::accept_encoding, "br"}, {http::field::accept_encoding, "gzip"}});
  // The first line alone would refuse gzip; only both read together as "br, gzip" allow it.
  EXPECT_EQ(two.body, "GZ-js");

  // HEAD describes the same representation GET would send.
  Fetched head = Fetch(server.port(), http::verb::head, "/salvo.js", {{http::field::accept_encoding, "gzip"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.encoding, "gzip");
  // The length of "GZ-js", the copy. The plain "let plain;" has 10 bytes, which the second HEAD
  // expects.
  EXPECT_EQ(head.length, "5");
  EXPECT_TRUE(head.body.empty());
  Fetched head_plain = Fetch(server.port(), http::verb::head, "/salvo.js", {});
  EXPECT_EQ(head_plain.encoding, "");
  EXPECT_EQ(head_plain.length, "10");

  // Each representation has its own ETag and revalidates only against it.
  std::string plain_tag = Fetch(server.port(), http::verb::get, "/salvo.js", {}).etag;
  std::string gz_tag = Fetch(server.port(), http::verb::get, "/salvo.js", {{http::field::accept_encoding, "gzip"}}).etag;
  ASSERT_FALSE(plain_tag.empty());
  ASSERT_FALSE(gz_tag.empty());
  // If both shared one tag, a client holding the plain file could be told 304 when the gzip copy
  // is meant, and the other way round.
  EXPECT_NE(plain_tag, gz_tag);
  // The first two rows present the tag of the representation that would be sent and get 304. The
  // last two present the tag of the other one, so the full body must follow.
  struct Revalidation {
    std::string tag;
    bool gzip;
    int status;
    std::string body;
  } revalidations[] = {
      {plain_tag, false, 304, ""},
      {gz_tag, true, 304, ""},
      {gz_tag, false, 200, "let plain;"},
      {plain_tag, true, 200, "GZ-js"},
  };
  for (const auto& rv : revalidations) {
    std::vector<std::pair<http::field, std::string>> fields{{http::field::if_none_match, rv.tag}};
    if (rv.gzip) fields.push_back({http::field::accept_encoding, "gzip"});
    Fetched r = Fetch(server.port(), http::verb::get, "/salvo.js", fields);
    std::string label = rv.tag + (rv.gzip ? " gzip" : " plain");
    EXPECT_EQ(r.status, rv.status) << label;
    EXPECT_EQ(r.body, rv.body) << label;
    EXPECT_EQ(r.encoding, rv.gzip ? "gzip" : "") << label;
    // The tag returned is that of the representation chosen now, not the one the client sent, and
    // a 304 carries it too, along with the encoding.
    EXPECT_EQ(r.etag, rv.gzip ? gz_tag : plain_tag) << label;
    EXPECT_EQ(r.vary, "Accept-Encoding") << label;
  }
}

}  // namespace
}  // namespace salvo::server::testing

namespace salvo::server::testing {
namespace {

// The limit is lowered to 2, so two ordinary sign-ups use it up and the third, with a new and
// valid address, can only fail because of the count.
TEST(WireLimits, SignUpsFromOnePeerAreLimited) {
  ServerOptions opt;
  opt.limits.max_signups_per_peer = 2;
  TestServer server(opt);
  Account a = SignUp(server.port());
  SignUp(server.port());
  HttpReply r = HttpRequest(server.port(), "POST", "/auth/signup",
                            json::serialize(json::object{{"email", "z123456789@salvo.example"}, {"password", "482916"}}));
  EXPECT_EQ(r.status, 429) << r.text;
  EXPECT_EQ(ErrorCode(r.body), "too_many_attempts");
  EXPECT_GE(r.body.at("retry_after").as_int64(), 1);
  EXPECT_FALSE(r.header("Retry-After").empty());
  // Signing in to an existing account is not a sign-up.
  EXPECT_EQ(HttpRequest(server.port(), "POST", "/auth/signin",
                        json::serialize(json::object{{"email", a.email}, {"password", "482916"}}))
                .status,
            200);
}

// True when the server closes `s` within the time, false when it stays open.
bool ClosedByServer(net::ip::tcp::socket& s, std::chrono::milliseconds within) {
  // In non-blocking mode read_some returns would_block when nothing has come, so the loop can look
  // at the deadline. On a blocking socket a silent server would hold the test forever.
  s.non_blocking(true);
  auto deadline = std::chrono::steady_clock::now() + within;
  char byte;
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    s.read_some(net::buffer(&byte, 1), ec);
    if (ec == net::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Reached as soon as a read ends in anything but would_block. An orderly end or a reset counts
    // as closed; data from the server or another error gives false.
    return ec == net::error::eof || ec == net::error::connection_reset;
  }
  return false;
}

// With room for two connections, two silent clients take both places. The third is turned away,
// the first keeps its place, and a place given up can be used again.
TEST(WireLimits, IdleHttpConnectionsAreBounded) {
  ServerOptions opt;
  opt.limits.max_http_connections = 2;
  TestServer server(opt);
  net::io_context ioc;
  const net::ip::tcp::endpoint at(net::ip::make_address("127.0.0.1"), server.port());
  // Two clients that connect and say nothing (or too little, slowly).
  std::vector<std::unique_ptr<net::ip::tcp::socket>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<net::ip::tcp::socket>(ioc));
    idle.back()->connect(at);
  }
  // An unfinished request line and header: this client has begun to speak but still holds its
  // place like the silent one.
  net::write(*idle[1], net::buffer(std::string("GET / HTTP/1.1\r\nHo")));
  // connect returns once the system has completed the handshake, which may be before the server
  // has taken the connection in. The pause lets it count both before the third arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  net::ip::tcp::socket third(ioc);
  third.connect(at);
  EXPECT_TRUE(ClosedByServer(third, std::chrono::seconds(3)));
  EXPECT_FALSE(ClosedByServer(*idle[0], std::chrono::milliseconds(200)));
  // A place frees up when one of them goes.
  idle.erase(idle.begin());
  int status = 0;
  // The server notices the close in its own time, so this tries up to 50 times with 20 ms between,
  // about a second in all, instead of relying on one fixed wait.
  for (int i = 0; i < 50 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = HttpRequest(server.port(), "GET", "/healthz").status;
  }
  EXPECT_EQ(status, 200);
}

// Reading a request is bounded tightly; sending a large answer to a slow
// reader has a deadline of its own, so a phone on a slow network still gets
// the whole program.
TEST(WireLimits, ASlowReaderGetsAWholeLargeFile) {
  TempDir web;
  // 24 MiB, meant to be far more than the socket buffers take in at once, so the server really has
  // to wait for the reader.
  const std::string big(24u << 20, 'x');
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the server starts.
  std::ofstream(web.path() / "salvo.wasm", std::ios::binary) << big;
  ServerOptions opt;
  opt.web_dir = web.path();
  // Reading the request gets 1 second and sending gets 20. The download is paced to last longer
  // than the first and much less than the second, so applying the wrong deadline would cut it off.
  opt.limits.http_timeout = std::chrono::seconds(1);
  opt.limits.http_send_timeout = std::chrono::seconds(20);
  TestServer server(opt);
  net::io_context ioc;
  net::ip::tcp::socket s(ioc);
  s.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  // "Connection: close" makes the server end the connection after the answer, and that end is what
  // stops the read loop.
  net::write(s, net::buffer(std::string("GET /salvo.wasm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::size_t got = 0;
  std::vector<char> chunk(1u << 20);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Each round takes at most 1 MiB, so 24 MiB need at least 24 rounds of 100 ms, or 2.4 seconds,
    // well beyond the request timeout of 1 second.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // about 10 MB/s
    boost::system::error_code ec;
    std::size_t n = s.read_some(net::buffer(chunk), ec);
    // Added before the error is looked at, so bytes that came with the final read are counted.
    got += n;
    if (ec) break;
  }
  // Guards the test itself: a download finished within the request timeout would prove nothing
  // about the separate deadline.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "the reader was not slow";
  // The count includes the response header, so a complete answer is larger than the file.
  EXPECT_GT(got, big.size()) << "the answer was cut after " << got << " bytes";
}

TEST(WireLimits, ConnectionsOverTheLimitAreRefusedAtTheUpgrade) {
  ServerOptions opt;
  opt.limits.max_connections = 2;
  TestServer server(opt);
  // Held by pointer so that it can be ended in the middle of the test while the second connection
  // stays open.
  auto one = std::make_unique<WsClient>(server.port());
  WsClient two(server.port());
  EXPECT_TRUE(one->connected());
  EXPECT_TRUE(two.connected());
  // The temporary is refused during the handshake, so it takes no place away from the other two.
  EXPECT_FALSE(WsClient(server.port()).connected());
  // A place frees up when a connection ends.
  one.reset();
  bool again = false;
  for (int i = 0; i < 50 && !again; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Each attempt is a temporary that ends with the statement. Retrying is needed because the
    // server frees the place only after it has noticed the close.
    again = WsClient(server.port()).connected();
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace salvo::server::testing
