// HTTPS and secure WebSocket on the real server binary: a whole game round
// trip over wss://, the redirect of plain HTTP, the certificate read again
// on SIGHUP with open connections kept, and bad files refused at start.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/tests/edge_client.h"
#include "tests/support/server_process.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

bool Ok(const json::value& v) { return v.is_object() && v.as_object().contains("ok") && v.at("ok") == true; }

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeCertificate(dir_.path(), "salvo-one")) << "the openssl command failed";
    cert_ = (dir_.path() / "salvo-one.crt").string();
    key_ = (dir_.path() / "salvo-one.key").string();
    server_.SetArgs({"--tls-cert", cert_, "--tls-key", key_});
    ASSERT_TRUE(server_.Start());
  }
  EdgeOptions Secure() const {
    EdgeOptions o;
    o.tls = true;
    o.ca_file = cert_;
    return o;
  }
  unsigned short port() const { return static_cast<unsigned short>(server_.port()); }

  TempDir dir_;
  std::string cert_, key_;
  salvo::testing::ServerProcess server_{SALVO_SERVER_BINARY};
};

TEST_F(Tls, SignUpSignInListenAndWriteOverHttpsAndWss) {
  const std::string email = "tls-player@salvo.example";
  HttpReply up = EdgeAccount(port(), "signup", email, "482916", Secure());
  ASSERT_EQ(up.status, 200) << up.text;
  EXPECT_EQ(up.header("Strict-Transport-Security"), "max-age=31536000");
  HttpReply in = EdgeAccount(port(), "signin", email, "482916", Secure());
  ASSERT_EQ(in.status, 200) << in.text;
  std::string uid(in.body.at("uid").as_string()), token(in.body.at("token").as_string());

  EdgeWs ws(port(), Secure());
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(Ok(ws.Auth(token)));
  std::string path = "Users/" + uid;
  ws.Send(json::object{{"op", "listen"}, {"id", 2}, {"path", path}});
  json::value ans = *ws.Recv();
  ASSERT_TRUE(Ok(ans)) << json::serialize(ans);
  EXPECT_TRUE(ws.Recv()->at("value").is_null());
  ws.Send(json::object{{"op", "update"}, {"id", 3}, {"path", path}, {"value", json::object{{"Username", "ada"}}}});
  EXPECT_EQ(ws.Recv()->at("value"), (json::object{{"Username", "ada"}}));
  EXPECT_TRUE(Ok(*ws.Recv()));

  // Plain HTTP on the same port is sent to HTTPS, and plain WebSocket with it.
  HttpReply plain = EdgeRequest(port(), "GET", "/lobby?x=1");
  EXPECT_EQ(plain.status, 308);
  EXPECT_EQ(plain.header("Location"), "https://localhost/lobby?x=1");
  EdgeWs plain_ws(port());
  EXPECT_FALSE(plain_ws.connected());
  EXPECT_EQ(plain_ws.refused_status(), 308);
  // A client that does not trust the certificate gets no answer at all.
  EdgeOptions untrusting = Secure();
  untrusting.ca_file = "/nonexistent";
  EXPECT_EQ(EdgeRequest(port(), "GET", "/healthz", "", untrusting).status, 0);
}

TEST_F(Tls, SighupReloadsTheCertificateAndKeepsOpenConnections) {
  HttpReply up = EdgeAccount(port(), "signup", "tls-reload@salvo.example", "482916", Secure());
  ASSERT_EQ(up.status, 200) << up.text;
  std::string uid(up.body.at("uid").as_string()), token(up.body.at("token").as_string());
  EdgeWs kept(port(), Secure());
  ASSERT_TRUE(kept.connected());
  ASSERT_TRUE(Ok(kept.Auth(token)));
  EXPECT_EQ(PresentedCertificateName(port(), cert_), "salvo-one");

  // The files are replaced in place (as a renewal does) and the server told.
  ASSERT_TRUE(MakeCertificate(dir_.path(), "salvo-two"));
  fs::rename(dir_.path() / "salvo-two.crt", cert_);
  fs::rename(dir_.path() / "salvo-two.key", key_);
  ASSERT_EQ(kill(server_.pid(), SIGHUP), 0);
  std::string name;
  for (int i = 0; i < 100 && name != "salvo-two"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    name = PresentedCertificateName(port(), cert_);
  }
  EXPECT_EQ(name, "salvo-two");
  // The connection made before the reload still works.
  json::value got = kept.Call(json::object{{"op", "get"}, {"id", 5}, {"path", "Users/" + uid}});
  EXPECT_TRUE(Ok(got)) << json::serialize(got);

  // A broken key on the next reload keeps the certificate in use.
  const std::string trust = (dir_.path() / "trust.crt").string();
  fs::copy_file(cert_, trust);
  std::ofstream(key_) << "not a key\n";
  ASSERT_EQ(kill(server_.pid(), SIGHUP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(PresentedCertificateName(port(), trust), "salvo-two");
  EXPECT_TRUE(Ok(kept.Call(json::object{{"op", "get"}, {"id", 6}, {"path", "Users/" + uid}})));
}

// Runs the binary with arguments; its exit status and what it printed (the log goes to stdout).
std::pair<int, std::string> RunServer(const std::string& args) {
  std::string cmd = std::string(SALVO_SERVER_BINARY) + " --listen 127.0.0.1:0 " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  int status = p ? pclose(p) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(TlsStart, BadCertificateOrKeyFilesAreRefusedWithTheirReason) {
  TempDir dir;
  ASSERT_TRUE(MakeCertificate(dir.path(), "a"));
  ASSERT_TRUE(MakeCertificate(dir.path(), "b"));
  std::ofstream(dir.path() / "garbage.key") << "-----BEGIN PRIVATE KEY-----\nnot base64\n";
  auto p = [&](const char* f) { return (dir.path() / f).string(); };
  struct Case {
    std::string args, message;
  } cases[] = {
      {"--tls-cert " + p("a.crt") + " --tls-key " + p("garbage.key"), "--tls-key " + p("garbage.key") + ": not a PEM private key"},
      {"--tls-cert " + p("a.crt") + " --tls-key " + p("b.key"), "does not belong to the certificate"},
      {"--tls-cert " + p("a.crt") + " --tls-key " + p("missing.key"), "--tls-key " + p("missing.key") + ": no such file"},
      {"--tls-cert " + p("a.key") + " --tls-key " + p("a.key"), "--tls-cert " + p("a.key") + ": not a PEM certificate"},
      {"--tls-cert " + p("a.crt"), "--tls-cert and --tls-key go together"},
  };
  for (const auto& c : cases) {
    auto [status, err] = RunServer("--data " + (dir.path() / "data").string() + " " + c.args);
    EXPECT_EQ(status, 1) << c.args;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
  }
}

}  // namespace
}  // namespace salvo::server::testing
