// A disk too full to replay the change log does not keep the server from
// starting: it serves what is on disk, refuses writes with storage_full
// (and says so in /healthz) and takes writes again once space is freed. The
// test makes its own small filesystem (a tmpfs with size=), so it is skipped
// where the machine does not allow mounting.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <thread>

#include "server/tests/server_child.h"
#include "server/tests/test_support.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ErrorCode(const json::value& v) {
  if (!v.is_object() || !v.as_object().contains("error")) return "";
  return std::string(v.at("error").at("code").as_string());
}

class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=8m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes a file until the disk takes no more.
  void Fill() {
    std::FILE* f = std::fopen((at_ / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void Free() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

std::string Health(unsigned short port) {
  HttpReply h = HttpRequest(port, "GET", "/healthz", "", "");
  if (h.status != 200 || !h.body.is_object()) return "status " + std::to_string(h.status);
  return std::string(h.body.at("status").as_string());
}

TEST(StorageFull, StartsOnAFullDiskRefusesWritesAndResumesWhenSpaceIsBack) {
  TempDir dir;
  SmallDisk disk(dir.path() / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs the right to mount)";
  ServerChild server(SALVO_SERVER_BINARY, dir.path() / "disk" / "data");
  ASSERT_TRUE(server.Start());
  Account a = SignUp(server.port());
  std::string me = "Users/" + a.uid;
  json::object written;
  {
    // Quickly, so that the log is not folded yet when the server is killed.
    WsClient c(server.port());
    ASSERT_TRUE(c.Auth(a.token));
    for (int i = 0; i < 40; ++i) {
      json::object v{{"k" + std::to_string(i), std::string(4000, static_cast<char>('a' + i % 26))}};
      c.Send({{"op", "update"}, {"id", i}, {"path", me}, {"value", v}});
      written["k" + std::to_string(i)] = v.begin()->value();
    }
    for (int i = 0; i < 40; ++i) {
      auto r = c.Recv();
      ASSERT_TRUE(r && r->at("ok") == true);
    }
    server.Kill9();
  }
  disk.Fill();

  ASSERT_TRUE(server.Start()) << "the server did not start on a full disk:\n" << server.Output();
  EXPECT_EQ(Health(server.port()), "storage_full");
  WsClient c(server.port());
  ASSERT_TRUE(c.Auth(a.token));
  json::value got = c.Call({{"op", "get"}, {"id", 1}, {"path", me}});
  EXPECT_EQ(got.at("value"), json::value(written)) << "what was acknowledged is served";
  json::value l = c.Call({{"op", "listen"}, {"id", 2}, {"path", me + "/k0"}});
  EXPECT_EQ(l.at("ok"), true);
  EXPECT_TRUE(c.Recv().has_value());  // its first report
  EXPECT_EQ(ErrorCode(c.Call({{"op", "update"}, {"id", 3}, {"path", me}, {"value", {{"x", 1}}}})), "storage_full");
  EXPECT_EQ(ErrorCode(c.Call({{"op", "remove"}, {"id", 4}, {"path", me + "/k1"}})), "storage_full");

  disk.Free();
  json::value r;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  do {
    std::this_thread::sleep_for(200ms);
    r = c.Call({{"op", "update"}, {"id", 5}, {"path", me}, {"value", {{"x", 1}}}});
  } while (ErrorCode(r) == "storage_full" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(r.at("ok"), true) << json::serialize(r);
  EXPECT_EQ(Health(server.port()), "ok");
  server.Kill9();
  ASSERT_TRUE(server.Start());
  WsClient again(server.port());
  ASSERT_TRUE(again.Auth(a.token));
  written["x"] = 1;
  EXPECT_EQ(again.Call({{"op", "get"}, {"id", 1}, {"path", me}}).at("value"), json::value(written));
}

}  // namespace
}  // namespace salvo::server::testing
