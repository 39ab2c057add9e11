// The account limits in-process: tokens beyond the newest few are revoked,
// and the owner signs in at once while someone else's guesses at the same
// e-mail are being throttled.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/tests/edge_client.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;

bool Ok(const json::value& v) { return v.is_object() && v.as_object().contains("ok") && v.at("ok") == true; }

TEST(AccountLimits, AnAccountKeepsOnlyItsNewestTokens) {
  ServerOptions opt;
  opt.limits.max_tokens_per_account = 3;
  TestServer server(opt);
  Account a = SignUp(server.port());
  std::vector<std::string> tokens = {a.token};
  for (int i = 0; i < 4; ++i) {
    HttpReply r = EdgeAccount(server.port(), "signin", a.email, "482916");
    ASSERT_EQ(r.status, 200) << r.text;
    tokens.emplace_back(r.body.at("token").as_string());
  }
  // Five issued, three kept: the two oldest are revoked.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EdgeWs ws(server.port());
    ASSERT_TRUE(ws.connected());
    json::value answer = ws.Auth(tokens[i]);
    if (i < 2)
      EXPECT_EQ(answer.at("error").at("code"), "invalid_token") << "token " << i;
    else
      EXPECT_TRUE(Ok(answer)) << "token " << i << ": " << json::serialize(answer);
  }
}

TEST(AccountLimits, GuessesFromElsewhereDoNotLockTheOwnerOut) {
  ServerOptions opt;
  opt.limits.max_signins_per_address = 1000;
  TestServer server(opt);
  Account a = SignUp(server.port());
  EdgeOptions attacker;
  attacker.local = "127.0.0.2";
  int throttled = 0;
  for (int i = 0; i < 12; ++i) {
    HttpReply r = EdgeAccount(server.port(), "signin", a.email, "wrong-guess", attacker);
    throttled += r.status == 429;
  }
  EXPECT_GT(throttled, 0);
  // The owner, at its own address, gets in at once, while the attacker's
  // address waits even with the right password.
  EXPECT_EQ(EdgeAccount(server.port(), "signin", a.email, "482916").status, 200);
  HttpReply blocked = EdgeAccount(server.port(), "signin", a.email, "482916", attacker);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_FALSE(blocked.header("Retry-After").empty());
}

}  // namespace
}  // namespace salvo::server::testing
