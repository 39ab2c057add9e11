// The server's pure parts: the request decoder, the sign-in limiter and the
// leaf store on disk.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/disk_tree.h"
#include "server/protocol.h"
#include "server/sign_in_limiter.h"
#include "server/tests/test_support.h"

namespace salvo::server::testing {
namespace {

TEST(Decoder, AcceptsEveryOpWithItsFields) {
  struct Case {
    const char* frame;
    Op op;
  } cases[] = {
      {R"({"op":"auth","id":1,"token":"t","protocol":1})", Op::Auth},
      {R"({"op":"get","id":"a","path":""})", Op::Get},
      {R"({"op":"update","id":2,"path":"Rooms/r","value":{"a":1,"b":{"c":null}}})", Op::Update},
      {R"({"op":"remove","id":3,"path":"Rooms/r"})", Op::Remove},
      {R"({"op":"push","id":4,"path":"Rooms"})", Op::Push},
      {R"({"op":"listen","id":5,"path":"OrtakDB/r/Ust","extra":true})", Op::Listen},
      {R"({"op":"unlisten","id":6,"listen":3})", Op::Unlisten},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeRequest(c.frame);
    ASSERT_TRUE(d.request) << c.frame << ": " << d.error.message;
    EXPECT_EQ(d.request->op, c.op) << c.frame;
  }
  Decoded u = DecodeRequest(R"({"op":"update","id":2,"path":"Rooms/r","value":{"a":1,"f":1.5,"s":"x"}})");
  ASSERT_TRUE(u.request);
  EXPECT_EQ(u.request->keys, (std::vector<std::string>{"Rooms", "r"}));
  EXPECT_TRUE(u.request->value.at("a").is_int());
  EXPECT_TRUE(u.request->value.at("f").is_double());
  EXPECT_EQ(u.request->value.at("s").as_string(), "x");
}

TEST(Decoder, ReadsNumbersExactly) {
  // Boost.JSON's own parser reads this one unit off in its last place.
  Decoded u = DecodeRequest(R"({"op":"update","id":2,"path":"Rooms/r","value":{"d":2.6666666666666665E44}})");
  ASSERT_TRUE(u.request) << u.error.message;
  EXPECT_EQ(u.request->value.at("d"), Value(2.6666666666666665E44));
  // An integer beyond 64 bits is no double: the frame is refused.
  const std::string big(121, '1');
  Decoded b = DecodeRequest(R"({"op":"update","id":2,"path":"Rooms/r","value":{"n":)" + big + "}}");
  ASSERT_FALSE(b.request);
  EXPECT_STREQ(b.error.code, code::kBadRequest);
  EXPECT_EQ(b.error.message, "integer out of range");
}

TEST(Decoder, EchoesAnUnknownOpAsWholeCharacters) {
  // 31 bytes of ASCII, then four-byte characters: a cut at 32 bytes would split one.
  const std::string op = std::string(31, 'o') + "\xf1\xbe\xbe\xbe\xf1\xbe\xbe\xbe";
  Decoded d = DecodeRequest(R"({"op":")" + op + R"(","id":1})");
  ASSERT_FALSE(d.request);
  EXPECT_EQ(d.error.message, "unknown op \"" + std::string(31, 'o') + "\"");
  boost::system::error_code ec;
  boost::json::parse(EncodeError(d.id, d.error.code, d.error.message), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(Decoder, DepthCountsThePathAndTheValue) {
  // 31 keys of path + a map of plain values = 32 keys: allowed; one more is not.
  std::string path = "a";
  for (int i = 1; i < 31; ++i) path += "/a";
  std::string ok = R"({"op":"update","id":1,"path":")" + path + R"(","value":{"k":1}})";
  std::string deep = R"({"op":"update","id":1,"path":")" + path + R"(","value":{"k":{"j":1}}})";
  EXPECT_TRUE(DecodeRequest(ok).request);
  Decoded d = DecodeRequest(deep);
  ASSERT_FALSE(d.request);
  EXPECT_STREQ(d.error.code, code::kInvalidValue);
  // A push writes one key deeper than its path.
  std::string push = R"({"op":"push","id":1,"path":")" + path + R"(","value":{"k":1}})";
  EXPECT_FALSE(DecodeRequest(push).request);
}

TEST(Decoder, KeepsTheIdOfARequestItRefuses) {
  Decoded d = DecodeRequest(R"({"op":"get","id":"mine","path":"a/./b"})");
  ASSERT_FALSE(d.request);
  EXPECT_EQ(d.id, "mine");
  EXPECT_STREQ(d.error.code, code::kInvalidPath);
  EXPECT_TRUE(IsMisuse(d.error.code));
  EXPECT_FALSE(IsMisuse(code::kPermissionDenied));
  // Bytes that are no UTF-8 are no JSON text.
  EXPECT_STREQ(DecodeRequest("{\"op\":\"get\",\"id\":1,\"path\":\"\xff\"}").error.code, code::kBadRequest);
}

TEST(Encoder, AnswersAndEventsHaveTheDocumentedShape) {
  EXPECT_EQ(EncodeOk(7, {{"listen", 3}}), R"({"id":7,"ok":true,"listen":3})");
  EXPECT_EQ(EncodeError(nullptr, code::kBadRequest, "x"),
            R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"x"}})");
  Value::Map m{{"abMi", Value(2)}, {"f", Value(2.0)}};
  EXPECT_EQ(EncodeEvent(1, Value(m)), R"({"listen":1,"value":{"abMi":2,"f":2E0}})");
  EXPECT_EQ(EncodeEvent(1, Value()), R"({"listen":1,"value":null})");
}

TEST(SignInLimiter, SlowsDownAfterFreeFailuresAndForgetsAfterTheWindow) {
  SignInLimiter l;
  auto t0 = SignInLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < SignInLimiter::kFreeFailures; ++i) {
    EXPECT_EQ(l.RetryAfter("a@x.example", "p", t0), 0);
    l.Failed("a@x.example", "p", t0);
  }
  EXPECT_EQ(l.RetryAfter("a@x.example", "p", t0), 1);
  EXPECT_EQ(l.RetryAfter("a@x.example", "p", t0 + std::chrono::seconds(1)), 0);
  l.Failed("a@x.example", "p", t0 + std::chrono::seconds(1));
  EXPECT_EQ(l.RetryAfter("a@x.example", "p", t0 + std::chrono::seconds(1)), 2);
  // Another address from another peer is free.
  EXPECT_EQ(l.RetryAfter("b@x.example", "q", t0), 0);
  // The delay doubles and stops at the cap.
  for (int i = 0; i < 20; ++i) l.Failed("a@x.example", "p", t0 + std::chrono::seconds(2));
  EXPECT_EQ(l.RetryAfter("a@x.example", "p", t0 + std::chrono::seconds(2)), SignInLimiter::kMaxDelaySeconds);
  // After the window the count starts again.
  EXPECT_EQ(l.RetryAfter("a@x.example", "p", t0 + SignInLimiter::kWindow + std::chrono::minutes(1)), 0);
  // A success clears the address.
  l.Failed("c@x.example", "r", t0);
  for (int i = 0; i < 10; ++i) l.Failed("c@x.example", "r", t0);
  l.Succeeded("c@x.example");
  EXPECT_EQ(l.RetryAfter("c@x.example", "other-peer", t0), 0);
  // A peer trying many addresses is slowed down too.
  for (int i = 0; i < SignInLimiter::kFreePeerFailures; ++i)
    l.Failed("m" + std::to_string(i) + "@x.example", "bot", t0);
  EXPECT_GT(l.RetryAfter("fresh@x.example", "bot", t0), 0);
}

TEST(SignUpLimiter, CountsSignUpsPerPeerOverTheWindow) {
  SignUpLimiter l(3);
  auto t0 = SignUpLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(l.TryCount("p", t0 + std::chrono::seconds(i)), 0);
  // The fourth waits for the end of the window that began with the first.
  EXPECT_EQ(l.TryCount("p", t0 + std::chrono::seconds(10)),
            std::chrono::duration_cast<std::chrono::seconds>(SignUpLimiter::kWindow).count() - 10);
  EXPECT_EQ(l.TryCount("q", t0), 0);  // another peer has its own count
  // A refused attempt is not counted: the next window is full again.
  EXPECT_EQ(l.TryCount("p", t0 + SignUpLimiter::kWindow), 0);
  EXPECT_EQ(l.TryCount("p", t0 + SignUpLimiter::kWindow), 0);
  EXPECT_EQ(l.TryCount("p", t0 + SignUpLimiter::kWindow), 0);
  EXPECT_GT(l.TryCount("p", t0 + SignUpLimiter::kWindow), 0);
}

TEST(DiskTree, StoresLeavesAndReplacesSubtrees) {
  TempDir dir;
  std::string file = (dir.path() / "t.db").string();
  auto load = [&] {
    DiskTree d;
    std::string error;
    EXPECT_TRUE(d.Open(file, &error)) << error;
    std::vector<std::pair<std::string, Value>> leaves;
    EXPECT_TRUE(d.Load([&](std::string_view p, Value v) { leaves.emplace_back(std::string(p), std::move(v)); },
                       &error));
    return leaves;
  };
  {
    DiskTree d;
    std::string error;
    ASSERT_TRUE(d.Open(file, &error)) << error;
    auto v = [](Value x) { return std::make_shared<const Value>(std::move(x)); };
    Value::Map room{{"A", Value("x")}, {"B", Value(Value::Map{{"C", Value(true)}, {"D", Value(1.5)}})}};
    ASSERT_TRUE(d.Commit({{"R/r1", v(Value(room))}, {"R/r2", v(Value(int64_t{-7}))}, {"R/r20", v(Value("keep"))}},
                         &error));
    // A map over a plain value drops the plain value's row; a removal takes
    // the whole subtree but not a sibling whose name only starts the same.
    ASSERT_TRUE(d.Commit({{"R/r2/x", v(Value(1))}, {"R/r1/B", nullptr}}, &error));
  }
  auto leaves = load();
  std::vector<std::pair<std::string, Value>> want = {
      {"R/r1/A", Value("x")}, {"R/r2/x", Value(1)}, {"R/r20", Value("keep")}};
  EXPECT_EQ(leaves, want);
  {
    DiskTree d;
    std::string error;
    ASSERT_TRUE(d.Open(file, &error));
    ASSERT_TRUE(d.Commit({{"R", nullptr}}, &error));
  }
  EXPECT_TRUE(load().empty());
}

}  // namespace
}  // namespace salvo::server::testing
