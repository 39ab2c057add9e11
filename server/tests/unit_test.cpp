// The server's pure parts: the request decoder, the sign-in limiter and the
// leaf store on disk.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/address_slots.h"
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

TEST(Decoder, WhatARequestKeepsOutlivesTheBuffersItWasReadIn) {
  // A frame is read into buffers of the decoder's own, reused by the next
  // call: nothing a request or a refusal keeps may point into them. Each
  // result is checked after other frames, small and far bigger than those
  // buffers, were decoded over them.
  const std::string long_id(64, 'i');
  std::string many = R"({"op":"update","id":"big","path":"Rooms/r","value":{)";
  for (int i = 0; i < 300; ++i) many += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":\"") + std::string(40, 'v') + "\"";
  many += "}}";
  const std::string cond = R"({"op":"update","id":")" + long_id +
                           R"(","path":"OrtakDB/room-with-a-long-name","wid":"write-id-of-some-length-0001",)"
                           R"("if":{"Ust/abMi":"a string longer than the short ones"},"value":{"Ust":{"abMi":2}}})";
  const std::string where = R"({"op":"get","id":7,"path":"Rooms","where":{"PlayerBReady":"a long enough string"},)"
                            R"("fields":["PlayerAName","PlayerBName"]})";
  const std::string refused = R"({"op":"get","id":")" + long_id + R"(","path":"a/./b"})";
  Decoded c = DecodeRequest(cond, 2), w = DecodeRequest(where, 2), bad = DecodeRequest(refused, 2);
  Decoded m = DecodeRequest(many, 2);
  for (int i = 0; i < 3; ++i) {
    DecodeRequest(many, 2);
    DecodeRequest(R"({"op":"get","id":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","path":"x/y"})", 2);
  }
  ASSERT_TRUE(c.request && w.request && m.request);
  for (const Decoded* d : {&c, &w, &m, &bad}) {
    const boost::json::value& id = d->request ? d->request->id : d->id;
    EXPECT_EQ(id.storage().get(), boost::json::storage_ptr().get()) << "the id keeps its own storage";
  }
  EXPECT_EQ(c.request->id, boost::json::value(long_id));
  EXPECT_EQ(c.request->path, "OrtakDB/room-with-a-long-name");
  EXPECT_EQ(c.request->wid, "write-id-of-some-length-0001");
  ASSERT_EQ(c.request->conditions.size(), 1u);
  EXPECT_EQ(c.request->conditions[0].keys, (std::vector<std::string>{"OrtakDB", "room-with-a-long-name", "Ust", "abMi"}));
  EXPECT_EQ(c.request->conditions[0].value, Value(std::string("a string longer than the short ones")));
  EXPECT_EQ(c.request->value.at("Ust").as_map().at("abMi"), Value(2));
  ASSERT_TRUE(w.request->where);
  EXPECT_EQ(w.request->where->key, "PlayerBReady");
  EXPECT_EQ(w.request->where->equals, Value(std::string("a long enough string")));
  EXPECT_EQ(w.request->where->fields, (std::vector<std::string>{"PlayerAName", "PlayerBName"}));
  EXPECT_EQ(m.request->id, "big");
  ASSERT_EQ(m.request->value.size(), 300u);
  EXPECT_EQ(m.request->value.at("k299"), Value(std::string(40, 'v')));
  EXPECT_EQ(bad.id, boost::json::value(long_id));
  EXPECT_STREQ(bad.error.code, code::kInvalidPath);
}

TEST(Encoder, AnswersAndEventsHaveTheDocumentedShape) {
  EXPECT_EQ(EncodeOk(7, {{"listen", 3}}), R"({"id":7,"ok":true,"listen":3})");
  EXPECT_EQ(EncodeError(nullptr, code::kBadRequest, "x"),
            R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"x"}})");
  Value::Map m{{"abMi", Value(2)}, {"f", Value(2.0)}};
  EXPECT_EQ(EncodeEvent(1, Value(m)), R"({"listen":1,"value":{"abMi":2,"f":2E0}})");
  EXPECT_EQ(EncodeEvent(1, Value()), R"({"listen":1,"value":null})");
}

TEST(Encoder, AWritesAnswerIsItsIdBeforeItsResultFields) {
  // Written without building the answer's object: the text must be that
  // object's, for every kind of id and result.
  const boost::json::value ids[] = {7, -12, 0, "mine", "quote\"d", nullptr, 2.5, boost::json::array{1}};
  const boost::json::object results[] = {
      {{"ok", true}},
      {{"ok", true}, {"key", "-Nabc"}},
      {{"ok", true}, {"applied", false}},
      {{"ok", false}, {"error", {{"code", "permission_denied"}, {"message", "no \"way\"\n\u0001"}}}},
      {{"ok", true}, {"n", 1.5}, {"k\"ey", nullptr}},
      {{"ok", true}, {"id", 99}},  // an "id" of its own: the answer's id wins, once
  };
  for (const auto& id : ids) {
    for (const auto& result : results) {
      boost::json::object whole;
      whole["id"] = id;
      for (const auto& f : result) whole[f.key()] = f.value();
      EXPECT_EQ(EncodeResult(id, result), boost::json::serialize(whole))
          << boost::json::serialize(id) << " " << boost::json::serialize(result);
    }
  }
}

TEST(SignInLimiter, SlowsDownFailuresPerEmailAndAddressAndForgetsAfterTheWindow) {
  Limits limits;
  MemorySignInLimiter l(limits);
  const std::string a = "a@x.example";
  auto t0 = SignInLimiter::Clock::time_point{} + std::chrono::hours(1);
  auto wait = [&](const std::string& email, const std::string& address, SignInLimiter::Clock::time_point t) {
    return l.Admit(email, address, t).wait;
  };
  for (int i = 0; i < limits.free_failures_per_email_address; ++i) {
    EXPECT_EQ(wait(a, "attacker", t0), 0);
    l.Failed(a, "attacker", t0);
  }
  EXPECT_EQ(wait(a, "attacker", t0), 1);
  EXPECT_EQ(l.Admit(a, "attacker", t0).reason, SignInLimiter::Reason::Failures);
  EXPECT_EQ(wait(a, "attacker", t0 + std::chrono::seconds(1)), 0);
  l.Failed(a, "attacker", t0 + std::chrono::seconds(1));
  EXPECT_EQ(wait(a, "attacker", t0 + std::chrono::seconds(1)), 2);
  // The owner at another address is not held back by someone else's guesses.
  EXPECT_EQ(wait(a, "owner", t0 + std::chrono::seconds(1)), 0);
  // The delay doubles and stops at the cap.
  for (int i = 0; i < 20; ++i) l.Failed(a, "attacker", t0 + std::chrono::seconds(2));
  EXPECT_EQ(wait(a, "attacker", t0 + std::chrono::seconds(2)), limits.failure_max_delay.count());
  // After the window the count starts again.
  EXPECT_EQ(wait(a, "attacker", t0 + limits.failure_window + std::chrono::minutes(1)), 0);
  // A success clears that address's failures for that e-mail.
  for (int i = 0; i < 10; ++i) l.Failed("c@x.example", "r", t0);
  l.Succeeded("c@x.example", "r", t0);
  EXPECT_EQ(wait("c@x.example", "r", t0), 0);
  // An address trying many e-mails is slowed down too.
  for (int i = 0; i < limits.free_failures_per_address; ++i) l.Failed("m" + std::to_string(i) + "@x.example", "bot", t0);
  EXPECT_GT(wait("fresh@x.example", "bot", t0), 0);
}

TEST(SignInLimiter, CapsAttemptsPerAddressAndSuccessesPerAccount) {
  Limits limits;
  limits.max_signins_per_address = 5;
  limits.max_signins_per_account = 3;
  MemorySignInLimiter l(limits);
  auto t0 = SignInLimiter::Clock::time_point{} + std::chrono::hours(1);
  // Successful sign-ins of one account, from addresses of their own.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(l.Admit("a@x.example", "p" + std::to_string(i), t0).wait, 0);
    l.Succeeded("a@x.example", "p" + std::to_string(i), t0);
  }
  auto v = l.Admit("a@x.example", "p9", t0 + std::chrono::seconds(10));
  EXPECT_EQ(v.reason, SignInLimiter::Reason::AccountSignIns);
  EXPECT_EQ(v.wait, limits.signin_window.count() - 10);
  EXPECT_EQ(l.Admit("b@x.example", "p9", t0).wait, 0);  // other accounts are free
  // Attempts from one address, whatever their outcome (nothing reported yet).
  for (int i = 0; i < 5; ++i) EXPECT_EQ(l.Admit("n" + std::to_string(i) + "@x.example", "q", t0).wait, 0);
  v = l.Admit("z@x.example", "q", t0);
  EXPECT_EQ(v.reason, SignInLimiter::Reason::Attempts);
  EXPECT_GT(v.wait, 0);
  EXPECT_EQ(l.Admit("z@x.example", "q", t0 + limits.signin_window).wait, 0);
}

TEST(SignInLimiter, StaysWithinItsMemoryUnderAFloodOfDistinctKeys) {
  Limits limits;
  limits.limiter_memory_bytes = 1u << 20;
  MemorySignInLimiter l(limits);
  auto t0 = SignInLimiter::Clock::time_point{} + std::chrono::hours(1);
  // The address that keeps failing stays throttled: only cold keys are forgotten.
  for (int i = 0; i < 30000; ++i) {
    std::string address = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                          std::to_string(i % 256);
    l.Failed("victim" + std::to_string(i) + "@x.example", address, t0);
    if (i % 100 == 0)
      for (int k = 0; k < 3; ++k) l.Failed("x@x.example", "persistent", t0);
  }
  EXPECT_LE(l.bytes(), limits.limiter_memory_bytes);
  // Both failure tables are full (each has a fifth of the budget).
  EXPECT_GT(l.bytes(), limits.limiter_memory_bytes / 3);
  EXPECT_GT(l.Admit("x@x.example", "persistent", t0).wait, 0);
}

TEST(SignUpLimiter, CountsSignUpsPerPeerOverTheWindow) {
  const auto window = std::chrono::minutes(10);
  MemorySignUpLimiter l(3, window, 1u << 20);
  auto t0 = MemorySignUpLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(l.TryCount("p", t0 + std::chrono::seconds(i)), 0);
  // The fourth waits for the end of the window that began with the first.
  EXPECT_EQ(l.TryCount("p", t0 + std::chrono::seconds(10)),
            std::chrono::duration_cast<std::chrono::seconds>(window).count() - 10);
  EXPECT_EQ(l.TryCount("q", t0), 0);  // another peer has its own count
  // A refused attempt is not counted: the next window is full again.
  EXPECT_EQ(l.TryCount("p", t0 + window), 0);
  EXPECT_EQ(l.TryCount("p", t0 + window), 0);
  EXPECT_EQ(l.TryCount("p", t0 + window), 0);
  EXPECT_GT(l.TryCount("p", t0 + window), 0);
}

TEST(AddressSlots, BoundsEachAddressAndTheTotalAndGivesPlacesBack) {
  AddressSlots slots(5, 2);
  std::vector<AddressSlots::Slot> held;
  AddressSlots::Refusal why;
  held.push_back(slots.TryTake("a"));
  held.push_back(slots.TryTake("a"));
  EXPECT_FALSE(slots.TryTake("a", false, &why));
  EXPECT_EQ(why, AddressSlots::Refusal::PerKey);
  held.push_back(slots.TryTake("b"));
  // A trusted proxy is not held to the per-address count, only to the total.
  held.push_back(slots.TryTake("proxy", true));
  held.push_back(slots.TryTake("proxy", true));
  for (auto& s : held) EXPECT_TRUE(s);
  EXPECT_FALSE(slots.TryTake("c", false, &why));
  EXPECT_EQ(why, AddressSlots::Refusal::Total);
  held.erase(held.begin());  // one of a's goes
  EXPECT_EQ(slots.count("a"), 1u);
  AddressSlots::Slot moved = std::move(held.front());
  EXPECT_EQ(slots.count("a"), 1u);  // moving keeps the place
  EXPECT_TRUE(slots.TryTake("c"));  // taken and given back at once
  held.clear();
  moved = AddressSlots::Slot();
  EXPECT_EQ(slots.total(), 0u);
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
