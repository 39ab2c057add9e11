// The reverse-proxy deployment of docs/deploy.md, for real: Debian's nginx
// started with the configuration block of that document (ports and
// certificate paths replaced by the test's) in front of the server binary,
// a whole sign-up, sign-in and write through it, and the per-address limits
// counting the forwarded client address only when the proxy is trusted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "server/tests/edge_client.h"
#include "tests/support/server_process.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

bool Ok(const json::value& v) { return v.is_object() && v.as_object().contains("ok") && v.at("ok") == true; }

std::string FindNginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// The first ```nginx block of docs/deploy.md.
std::string DeployConfig() {
  std::ifstream in(std::string(SALVO_SOURCE_DIR) + "/docs/deploy.md");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string doc = ss.str();
  auto start = doc.find("```nginx\n");
  if (start == std::string::npos) return "";
  start += 9;
  return doc.substr(start, doc.find("```", start) - start);
}

// Replaces `from` (which must be there) by `to`; false if it was missing.
bool Replace(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

class Nginx {
 public:
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Starts nginx with the document's block; false with a reason.
  bool Start(const std::string& binary, const fs::path& prefix, int server_port, const std::string& cert,
             const std::string& key, std::string* error) {
    std::string block = DeployConfig();
    http_port_ = salvo::testing::FreePort();
    https_port_ = salvo::testing::FreePort();
    // Loopback only, and no IPv6 (the test machine may have none).
    block = std::regex_replace(block, std::regex(".*\\[::\\].*\\n"), "");
    if (!Replace(block, "listen 80;", "listen 127.0.0.1:" + std::to_string(http_port_) + ";") ||
        !Replace(block, "listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(https_port_) + " ssl http2;") ||
        !Replace(block, "server 127.0.0.1:8080;", "server 127.0.0.1:" + std::to_string(server_port) + ";") ||
        !Replace(block, "/etc/letsencrypt/live/salvo.example.org/fullchain.pem", cert) ||
        !Replace(block, "/etc/letsencrypt/live/salvo.example.org/privkey.pem", key)) {
      *error = "docs/deploy.md's nginx block no longer has the lines this test adapts";
      return false;
    }
    fs::create_directories(prefix / "tmp");
    std::ofstream(prefix / "nginx.conf")
        << (geteuid() == 0 ? "user root;\n" : "") << "pid " << (prefix / "nginx.pid").string() << ";\n"
        << "error_log " << (prefix / "error.log").string() << " warn;\n"
        << "worker_processes 1;\nevents { worker_connections 256; }\nhttp {\n"
        << "  access_log off;\n"
        << "  client_body_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  proxy_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  fastcgi_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  uwsgi_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  scgi_temp_path " << (prefix / "tmp").string() << ";\n"
        << block << "}\n";
    // Made before the fork: the child of a process with threads must not
    // allocate (a lock another thread held stays locked in it).
    const std::string conf = (prefix / "nginx.conf").string(), p = prefix.string() + "/";
    pid_ = fork();
    if (pid_ == 0) {
      execl(binary.c_str(), binary.c_str(), "-p", p.c_str(), "-c", conf.c_str(), "-g", "daemon off;",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (EdgeRequest(static_cast<unsigned short>(http_port_), "GET", "/").status != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream log(prefix / "error.log");
    std::stringstream ss;
    ss << log.rdbuf();
    *error = "nginx did not start: " + ss.str();
    return false;
  }
  unsigned short http_port() const { return static_cast<unsigned short>(http_port_); }
  unsigned short https_port() const { return static_cast<unsigned short>(https_port_); }

 private:
  pid_t pid_ = -1;
  int http_port_ = 0, https_port_ = 0;
};

class Proxy : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    nginx_binary_ = FindNginx();
    if (nginx_binary_.empty()) GTEST_SKIP() << "nginx is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(MakeCertificate(dir_.path(), "proxy"));
    cert_ = (dir_.path() / "proxy.crt").string();
    std::vector<std::string> args = {"--limit", "max_signups_per_peer=2"};
    if (GetParam()) args.insert(args.end(), {"--trusted-proxy", "127.0.0.1"});
    server_.SetArgs(args);
    ASSERT_TRUE(server_.Start());
    std::string error;
    ASSERT_TRUE(nginx_.Start(nginx_binary_, dir_.path() / "nginx", server_.port(), cert_,
                             (dir_.path() / "proxy.key").string(), &error))
        << error;
  }
  EdgeOptions Through(const std::string& local) const {
    EdgeOptions o;
    o.tls = true;
    o.ca_file = cert_;
    o.local = local;
    return o;
  }

  std::string nginx_binary_;
  TempDir dir_;
  std::string cert_;
  salvo::testing::ServerProcess server_{SALVO_SERVER_BINARY};
  Nginx nginx_;
};

TEST_P(Proxy, SignUpSignInAndWriteThroughNginx) {
  HttpReply plain = EdgeRequest(nginx_.http_port(), "GET", "/healthz");
  EXPECT_EQ(plain.status, 301);
  EXPECT_EQ(plain.header("Location"), "https://localhost/healthz");
  EXPECT_EQ(EdgeRequest(nginx_.https_port(), "GET", "/healthz", "", Through("127.0.0.1")).status, 200);

  HttpReply up = EdgeAccount(nginx_.https_port(), "signup", "proxied@salvo.example", "482916", Through("127.0.0.1"));
  ASSERT_EQ(up.status, 200) << up.text;
  EXPECT_EQ(up.header("Strict-Transport-Security"), "max-age=31536000");
  HttpReply in = EdgeAccount(nginx_.https_port(), "signin", "proxied@salvo.example", "482916", Through("127.0.0.1"));
  ASSERT_EQ(in.status, 200) << in.text;
  std::string uid(in.body.at("uid").as_string()), token(in.body.at("token").as_string());
  EdgeWs ws(nginx_.https_port(), Through("127.0.0.1"));
  ASSERT_TRUE(ws.connected()) << "upgrade answered " << ws.refused_status();
  ASSERT_TRUE(Ok(ws.Auth(token)));
  std::string path = "Users/" + uid;
  ws.Send(json::object{{"op", "listen"}, {"id", 2}, {"path", path}});
  ASSERT_TRUE(Ok(*ws.Recv()));
  EXPECT_TRUE(ws.Recv()->at("value").is_null());
  ws.Send(json::object{{"op", "update"}, {"id", 3}, {"path", path}, {"value", json::object{{"Username", "kim"}}}});
  EXPECT_EQ(ws.Recv()->at("value"), (json::object{{"Username", "kim"}}));
  EXPECT_TRUE(Ok(*ws.Recv()));
}

TEST_P(Proxy, PerAddressLimitsCountTheForwardedAddressOnlyFromATrustedProxy) {
  const bool trusted = GetParam();
  int n = 0;
  auto signup = [&](const std::string& local, std::vector<std::pair<std::string, std::string>> headers = {}) {
    EdgeOptions o = Through(local);
    o.headers = std::move(headers);
    return EdgeAccount(nginx_.https_port(), "signup", "limit" + std::to_string(n++) + "@salvo.example", "482916", o)
        .status;
  };
  // Two sign-ups per address are allowed (--limit max_signups_per_peer=2).
  EXPECT_EQ(signup("127.0.0.2"), 200);
  EXPECT_EQ(signup("127.0.0.2"), 200);
  EXPECT_EQ(signup("127.0.0.2"), 429);
  // A header the client sets itself changes nothing: nginx appends what it saw.
  EXPECT_EQ(signup("127.0.0.2", {{"X-Forwarded-For", "198.51.100.7"}}), 429);
  // Another player: its own count behind a trusted proxy; the proxy's count otherwise.
  EXPECT_EQ(signup("127.0.0.3"), trusted ? 200 : 429);
  // Straight to the server, the headers of an untrusted peer are ignored.
  EdgeOptions direct;
  direct.local = "127.0.0.4";
  direct.headers = {{"X-Forwarded-For", "127.0.0.9"}};
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(EdgeAccount(static_cast<unsigned short>(server_.port()), "signup",
                          "direct" + std::to_string(i) + "@salvo.example", "482916", direct)
                  .status,
              200);
  EXPECT_EQ(EdgeAccount(static_cast<unsigned short>(server_.port()), "signup", "direct9@salvo.example", "482916",
                        direct)
                .status,
            429);
}

INSTANTIATE_TEST_SUITE_P(TrustedOrNot, Proxy, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Trusted" : "Untrusted");
                         });

}  // namespace
}  // namespace salvo::server::testing
