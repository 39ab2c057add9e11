#include "tests/support/port_lease.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace salvo::testing {

namespace {

constexpr int kLow = 20000, kHigh = 32000;

std::mutex g_mu;
std::map<int, std::vector<int>> g_held;  // first port -> the lock files' descriptors

bool NobodyListens(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// The lock file's descriptor with the lock held, or -1 when another holder
// has it. The files stay: removing one while another process may have it
// open would let two holders lock two different files of one name.
// Close-on-exec, so no server or etcd member a test starts keeps a lock.
int Lock(const std::filesystem::path& folder, int port) {
  const std::string file = (folder / std::to_string(port)).string();
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Unlock(const std::vector<int>& fds) {
  for (int fd : fds) close(fd);  // the lock goes with the descriptor
}

}  // namespace

int TakePorts(int count) {
  if (count < 1 || count > kHigh - kLow) return 0;
  static const std::filesystem::path folder = [] {
    std::error_code ec;
    std::filesystem::path f = std::filesystem::temp_directory_path(ec) / "salvo-test-ports";
    std::filesystem::create_directories(f, ec);
    // Every test of the machine shares the folder, whoever runs it.
    std::filesystem::permissions(f, std::filesystem::perms::all, ec);
    return f;
  }();
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::lock_guard lock(g_mu);
  const int blocks = (kHigh - kLow) / count;
  for (int attempt = 0; attempt < 400; ++attempt) {
    const int first = kLow + std::uniform_int_distribution<int>(0, blocks - 1)(rng) * count;
    std::vector<int> fds;
    bool ours = true;
    for (int p = first; ours && p < first + count; ++p) {
      const int fd = Lock(folder, p);
      if (fd >= 0) fds.push_back(fd);
      ours = fd >= 0 && NobodyListens(p);
    }
    if (ours) {
      g_held[first] = std::move(fds);
      return first;
    }
    Unlock(fds);
  }
  return 0;
}

void GivePortsBack(int first) {
  std::lock_guard lock(g_mu);
  auto it = g_held.find(first);
  if (it == g_held.end()) return;
  Unlock(it->second);
  g_held.erase(it);
}

}  // namespace salvo::testing
