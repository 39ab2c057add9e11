// Every acknowledged write survives a kill -9: the real binary is started on
// a free port, several clients write as fast as they can, the server is
// killed without warning, started again on the same data, and every write
// that was acknowledged is read back.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "server/disk_tree.h"
#include "server/sqlite.h"
#include "server/tests/test_support.h"

extern char** environ;

namespace salvo::server::testing {
namespace {
namespace json = boost::json;

// The binary, started with --listen 127.0.0.1:0; reads the port it prints.
class ServerProcess {
 public:
  explicit ServerProcess(const std::filesystem::path& data) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string bin = SALVO_SERVER_BINARY, d = data.string();
    const char* argv[] = {bin.c_str(), "--listen", "127.0.0.1:0", "--data", d.c_str(), "--log-level", "warn", nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[256];
    unsigned port = 0;
    if (out && std::fgets(line, sizeof line, out) && std::sscanf(line, "listening on 127.0.0.1:%u", &port) == 1)
      port_ = static_cast<unsigned short>(port);
    if (out) std::fclose(out);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait();
    }
  }
  unsigned short port() const { return port_; }
  void Kill9() {
    kill(pid_, SIGKILL);
    Wait();
  }
  // Stops with SIGTERM; the exit status.
  int Terminate() {
    kill(pid_, SIGTERM);
    return Wait();
  }

 private:
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// Writes from several clients as fast as they can, up to 16 in flight each so
// that writes of all clients share commits, until the server is killed -9
// after `run` and once at least `min_acked` writes were acknowledged (a busy
// machine may need longer; at most 20 s more). Ids (and keys "k<id>") start
// at `first_id`; returns the ids acknowledged, per client.
std::vector<std::vector<int>> WriteUntilKilled(ServerProcess& server, const std::vector<Account>& accounts,
                                               int first_id, std::chrono::milliseconds run,
                                               std::size_t min_acked = 300) {
  std::vector<std::vector<int>> acked(accounts.size());
  std::atomic<bool> go{false};
  std::atomic<std::size_t> acked_total{0};
  std::vector<std::thread> writers;
  for (std::size_t c = 0; c < accounts.size(); ++c) {
    writers.emplace_back([&, c] {
      WsClient ws(server.port());
      if (!ws.Auth(accounts[c].token)) return;
      while (!go) std::this_thread::yield();
      std::string path = "Users/" + accounts[c].uid;
      int sent = first_id;
      for (;;) {
        while (sent - first_id - static_cast<int>(acked[c].size()) < 16) {
          ws.Send(json::object{{"op", "update"}, {"id", sent}, {"path", path},
                               {"value", json::object{{"k" + std::to_string(sent), sent}}}});
          ++sent;
        }
        auto answer = ws.Recv(std::chrono::seconds(5));
        if (!answer) return;  // killed
        if (answer->at("ok") != true) {
          ADD_FAILURE() << json::serialize(*answer);
          return;
        }
        acked[c].push_back(static_cast<int>(answer->at("id").as_int64()));
        ++acked_total;
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(run);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       acked_total < min_acked && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server.Kill9();
  for (auto& t : writers) t.join();
  return acked;
}

// Commits a crash left in the change log, not yet folded into the leaves.
// Counted on a copy, so the server's restart sees the files as the kill left them.
int64_t UnfoldedChanges(const std::filesystem::path& data) {
  TempDir copy;
  std::filesystem::copy(data, copy.path(), std::filesystem::copy_options::recursive);
  std::string file = (copy.path() / "salvo.db").string(), error;
  Db leaves;
  Stmt folded;
  CommitLog::Scan scan;
  if (!leaves.Open(file, &error) ||
      !folded.Prepare(leaves, "SELECT coalesce(max(seq), 0) FROM tree_folded", &error) || folded.Step() != SQLITE_ROW ||
      !CommitLog::Read(DiskTree::LogPrefix(file), &scan, &error)) {
    ADD_FAILURE() << error;
    return -1;
  }
  return std::count_if(scan.records.begin(), scan.records.end(),
                       [&](const CommitLog::Record& r) { return static_cast<int64_t>(r.seq) > folded.Int(0); });
}

// Every acknowledged write survives a kill -9, twice over the same data: the
// second run's writes come after a start that replayed the first's log.
TEST(Durability, EveryAcknowledgedWriteSurvivesKill9) {
  TempDir dir;
  constexpr int kClients = 4;
  std::vector<Account> accounts;
  std::vector<std::vector<int>> acked(kClients);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ServerProcess server(dir.path());
    ASSERT_NE(server.port(), 0) << "the server did not start";
    if (round == 0)
      for (int i = 0; i < kClients; ++i) accounts.push_back(SignUp(server.port()));
    // The log is folded once a second: stopping between folds leaves a part
    // of the acknowledged writes in the log only.
    auto got = WriteUntilKilled(server, accounts, round * 1000000, std::chrono::milliseconds(1500));
    std::size_t total = 0;
    for (int c = 0; c < kClients; ++c) {
      total += got[c].size();
      acked[c].insert(acked[c].end(), got[c].begin(), got[c].end());
    }
    std::printf("round %d: acknowledged writes before the kill: %zu, commits in the log only: %lld\n", round, total,
                static_cast<long long>(UnfoldedChanges(dir.path())));
    ASSERT_GT(total, 100u) << "too few writes to prove anything";
  }

  ServerProcess again(dir.path());
  ASSERT_NE(again.port(), 0);
  for (int c = 0; c < kClients; ++c) {
    WsClient ws(again.port());
    ASSERT_TRUE(ws.Auth(accounts[c].token));
    json::value got = ws.Call(json::object{{"op", "get"}, {"id", 1}, {"path", "Users/" + accounts[c].uid}});
    ASSERT_TRUE(got.at("value").is_object()) << json::serialize(got);
    const json::object& v = got.at("value").as_object();
    std::size_t missing = 0;
    for (int id : acked[c]) {
      auto* p = v.if_contains("k" + std::to_string(id));
      if (!p || *p != id) ++missing;
    }
    EXPECT_EQ(missing, 0u) << "client " << c << ": " << missing << " of " << acked[c].size()
                           << " acknowledged writes lost";
  }
  // A clean stop exits 0, and folds the whole log into the leaves.
  EXPECT_EQ(again.Terminate(), 0);
  EXPECT_EQ(UnfoldedChanges(dir.path()), 0);
}

}  // namespace
}  // namespace salvo::server::testing
