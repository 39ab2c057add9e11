// The game's native network client (NetClient) against the real server
// binary over https:// and wss://, with a certificate the test makes: the
// accounts, a listener and a write over TLS; certificates the client does
// not trust refused with their reason; retries through a refused
// certificate and a restart, listening again over TLS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backends/netclient/net_client.h"
#include "backends/netclient/test_dispatcher.h"
#include "tests/support/server_process.h"

namespace salvo::netclient {
namespace {

using namespace std::chrono_literals;
using salvo::testing::MakeCertificate;

#ifdef SALVO_SERVER_BINARY
constexpr const char* kServerBinary = SALVO_SERVER_BINARY;
#else
constexpr const char* kServerBinary = "";
#endif

// A fresh folder of the test's own, removed at the end.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/salvo-netclient-tls-XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};


class NetClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef SALVO_SERVER_BINARY
    GTEST_SKIP() << "salvo-server is not built in this configuration";
#endif
    ASSERT_TRUE(MakeCertificate(dir_.path(), "salvo-lan")) << "the openssl command failed";
    cert_ = (dir_.path() / "salvo-lan.crt").string();
    key_ = (dir_.path() / "salvo-lan.key").string();
    server_.SetArgs({"--tls-cert", cert_, "--tls-key", key_});
    ASSERT_TRUE(server_.Start());
  }

  std::string Url(const std::string& scheme, const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(server_.port());
  }
  // A client that trusts the test's certificate (unless `ca_file` says
  // otherwise); what it logs goes to `logs_`.
  std::unique_ptr<NetClient> NewClient(const std::string& url, std::optional<std::string> ca_file = {},
                                       const std::string& account_folder = "") {
    Options o;
    o.server_url = url;
    o.ca_file = ca_file.value_or(cert_);
    o.account_folder = account_folder;
    o.reconnect_min = 50ms;
    o.reconnect_max = 200ms;
    o.check_limit = 500ms;
    o.log = [this](LogLevel, const std::string& text) { logs_.push_back(text); };
    return std::make_unique<NetClient>(dispatcher_, o);
  }
  AuthResult Account(NetClient& c, bool sign_up, const std::string& email) {
    AuthResult got;
    auto done = [&](const AuthResult& r) { got = r; };
    if (sign_up)
      c.CreateUser(email, "482916", done);
    else
      c.SignIn(email, "482916", done);
    EXPECT_TRUE(dispatcher_.RunUntil([&] { return got.outcome != Outcome::Incomplete; }));
    return got;
  }
  Outcome Write(NetClient& c, const std::string& path, Value::Map values) {
    Outcome got = Outcome::Incomplete;
    c.Update(path, std::move(values), [&](Outcome o, const DatabaseError&) { got = o; });
    EXPECT_TRUE(dispatcher_.RunUntil([&] { return got != Outcome::Incomplete; }));
    return got;
  }
  DependencyStatus Check(NetClient& c) {
    std::optional<DependencyStatus> got;
    c.CheckDependencies([&](DependencyStatus s) { got = s; });
    EXPECT_TRUE(dispatcher_.RunUntil([&] { return got.has_value(); }));
    return got.value_or(DependencyStatus::UnavailableOther);
  }
  size_t Logged(const std::string& part) const {
    return std::count_if(logs_.begin(), logs_.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  TempDir dir_;
  std::string cert_, key_;
  TestDispatcher dispatcher_;
  std::vector<std::string> logs_;
  salvo::testing::ServerProcess server_{kServerBinary};
};

TEST_F(NetClientTls, SignUpSignInListenAndWriteOverTls) {
  // By address (the certificate's IP entry) and by name (SNI and its DNS
  // entry); either scheme names the same server.
  auto host = NewClient(Url("wss"));
  auto guest = NewClient(Url("https", "localhost"));
  EXPECT_EQ(Check(*host), DependencyStatus::Available);
  AuthResult up = Account(*host, true, "tls-host@salvo.example");
  ASSERT_EQ(up.outcome, Outcome::Completed) << up.status.message;
  AuthResult in = Account(*guest, false, "tls-host@salvo.example");
  ASSERT_EQ(in.outcome, Outcome::Completed) << in.status.message;
  EXPECT_EQ(in.user.uid, up.user.uid);

  const std::string path = "Users/" + up.user.uid + "/Username";
  std::vector<std::string> seen;
  guest->Listen(path, {this, "name"}, [&](const ValueChange& ch) {
    ASSERT_FALSE(ch.error) << ch.error->message;
    seen.push_back(ch.snapshot.Exists() ? ch.snapshot.Text() : "-");
  });
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return !seen.empty(); }));
  ASSERT_EQ(Write(*host, "Users/" + up.user.uid, {{"Username", "ada"}}), Outcome::Completed);
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"-", "ada"}));
  EXPECT_TRUE(host->Connected());
  EXPECT_TRUE(guest->Connected());
  EXPECT_EQ(Logged("certificate"), 0u);
}

TEST_F(NetClientTls, CertificatesThatFailAreRefusedWithTheirReason) {
  ASSERT_TRUE(MakeCertificate(dir_.path(), "outsider"));
  const std::string outsider = (dir_.path() / "outsider.crt").string();
  struct Case {
    std::string what, url, ca_file, reason;
  } cases[] = {
      {"the system's trust only", Url("wss"), "", "self-signed certificate"},
      {"another certificate trusted", Url("https"), outsider, "self-signed certificate"},
      // 127.1 reaches the loopback address under a name the certificate
      // does not carry.
      {"a name the certificate lacks", Url("wss", "127.1"), cert_, "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs_.clear();
    auto client = NewClient(c.url, c.ca_file);
    AuthResult up = Account(*client, true, "tls-refused@salvo.example");
    EXPECT_EQ(up.outcome, Outcome::Faulted);
    EXPECT_NE(up.status.message.find("certificate failed verification: " + c.reason), std::string::npos) << up.status.message;
    EXPECT_GE(Logged("certificate failed verification: " + c.reason), 1u);
    EXPECT_EQ(Check(*client), DependencyStatus::UnavailableOther);
  }

  // The database's connection is refused alike: an account kept by a
  // client that trusts the server, resumed by one that does not.
  const std::string folder = (dir_.path() / "kept").string();
  auto trusting = NewClient(Url("wss"), cert_, folder);
  ASSERT_EQ(Account(*trusting, true, "tls-kept@salvo.example").outcome, Outcome::Completed);
  trusting.reset();
  logs_.clear();
  auto untrusting = NewClient(Url("wss"), "", folder);
  AuthResult restored;
  untrusting->RestoreKeptUser([&](const AuthResult& r) { restored = r; });
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return restored.outcome != Outcome::Incomplete; }));
  EXPECT_EQ(restored.outcome, Outcome::Faulted);
  EXPECT_FALSE(untrusting->Connected());
  EXPECT_GE(Logged("certificate failed verification: self-signed certificate"), 1u);

  // Trust that cannot be read makes the address unusable.
  logs_.clear();
  auto unreadable = NewClient(Url("wss"), (dir_.path() / "missing.crt").string());
  EXPECT_EQ(Check(*unreadable), DependencyStatus::UnavailableInvalid);
  EXPECT_GE(Logged("missing.crt cannot be read"), 1u);
}

TEST_F(NetClientTls, RetriesThroughARefusedCertificateAndListensAgainAfterARestart) {
  auto host = NewClient(Url("wss"));
  auto guest = NewClient(Url("wss"));
  AuthResult up = Account(*host, true, "tls-restart@salvo.example");
  ASSERT_EQ(up.outcome, Outcome::Completed) << up.status.message;
  ASSERT_EQ(Account(*guest, false, "tls-restart@salvo.example").outcome, Outcome::Completed);
  const std::string record = "Users/" + up.user.uid;
  std::vector<int> seen;
  guest->Listen(record + "/Score", {this, "score"}, [&](const ValueChange& ch) {
    auto score = ch.snapshot.AsInt32();
    seen.push_back(score ? *score : -1);
  });
  ASSERT_EQ(Write(*host, record, {{"Score", 1}}), Outcome::Completed);
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return !seen.empty() && seen.back() == 1; }));

  // Back with a certificate the clients do not trust: they keep trying,
  // each attempt refused, and nothing they hold is sent.
  server_.Kill();
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return !host->Connected() && !guest->Connected(); }));
  ASSERT_TRUE(MakeCertificate(dir_.path(), "impostor"));
  server_.SetArgs({"--tls-cert", (dir_.path() / "impostor.crt").string(), "--tls-key",
                   (dir_.path() / "impostor.key").string()});
  ASSERT_TRUE(server_.Start());
  Outcome wrote = Outcome::Incomplete;
  host->Update(record, {{"Score", 2}}, [&](Outcome o, const DatabaseError&) { wrote = o; });
  logs_.clear();
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return Logged("certificate failed verification") >= 4; }));
  EXPECT_EQ(wrote, Outcome::Incomplete);
  EXPECT_FALSE(host->Connected());

  // With the trusted certificate again both connect, the write lands and
  // the guest's listener is registered again over TLS.
  server_.Kill();
  server_.SetArgs({"--tls-cert", cert_, "--tls-key", key_});
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return wrote != Outcome::Incomplete && seen.back() == 2; }, 20s));
  EXPECT_EQ(wrote, Outcome::Completed);
  ASSERT_EQ(Write(*host, record, {{"Score", 3}}), Outcome::Completed);
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return seen.back() == 3; }));
  EXPECT_TRUE(guest->Connected());
}

}  // namespace
}  // namespace salvo::netclient
