#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/port_lease.h"

extern char** environ;

namespace salvo::testing {

namespace fs = std::filesystem;

// Held by this process (port_lease.h): a server killed and started again
// finds its port still its own.
int FreePort() { return TakePorts(1); }

namespace {

// The status line of GET /healthz over plain HTTP, empty without an answer.
std::string HealthStatusLine(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string line;
  // A server that accepts but does not answer must not hold the probe (and
  // the bounded wait around it) for good.
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      const ssize_t n = read(fd, buf, sizeof buf - 1);
      if (n > 12) line.assign(buf, n);
    }
  }
  close(fd);
  return line.substr(0, line.find('\r'));
}

}  // namespace

bool MakeCertificate(const std::filesystem::path& dir, const std::string& name) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                    " -subj /CN=" + name + " -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
                    " -keyout '" + (dir / (name + ".key")).string() + "' -out '" + (dir / (name + ".crt")).string() +
                    "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool Healthy(int port) { return HealthStatusLine(port).find(" 200 ") != std::string::npos; }

ServerProcess::ServerProcess(std::string binary) : binary_(std::move(binary)), port_(FreePort()) {
  std::string tmpl = (fs::temp_directory_path() / "salvo-test-server-XXXXXX").string();
  if (mkdtemp(tmpl.data())) data_ = tmpl;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  GivePortsBack(port_);
  if (!data_.empty()) {
    std::error_code ec;
    fs::remove_all(data_, ec);
  }
}

namespace {

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`: the
// listening socket's inode in /proc/net/tcp, found among the process's open
// files. A health answer on the port may come from another test's server
// that took the port while this one was starting (and then fails to bind).
bool ListensOn(pid_t pid, int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retrans, uid, timeout;
    in >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
    // 0100007F:PORT in hex; 0A is LISTEN.
    if (state == "0A" && local.size() > 9 && std::stoi(local.substr(9), nullptr, 16) == port) break;
    inode.clear();
  }
  if (inode.empty()) return false;
  const std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec).string() == want) return true;
  }
  return false;
}

}  // namespace

bool ServerProcess::Start() {
  // A server that ends before it answers on its first start most likely lost
  // its port to another test started at the same moment: try another port.
  // Later starts keep the port (clients reconnect to it).
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (StartOnce()) {
      started_ = true;
      return true;
    }
    if (started_ || pid_ > 0) return false;
    GivePortsBack(port_);
    port_ = FreePort();
  }
  return false;
}

bool ServerProcess::StartOnce() {
  if (binary_.empty() || data_.empty()) return false;
  // posix_spawn, not fork and exec: this process has threads (clients
  // reconnecting while a server restarts), and a forked child gets only the
  // calling one. Whatever lock another thread held at the fork stays locked
  // in the child for good, the allocator's among them, so a child that
  // allocates before its exec can hang there and never start the server.
  // Everything is made here, before the spawn, which runs nothing in between.
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  std::vector<const char*> argv = {binary_.c_str(), "--listen", listen.c_str(), "--data", data_.c_str()};
  for (const auto& a : args_) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, binary_.c_str(), nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
    pid_ = -1;
    return false;
  }
  // A sanitizer build on a busy machine can take a while to come up: wait up
  // to 30 s, but give up at once when the child has already ended.
  for (int i = 0; i < 600; ++i) {
    std::string status = HealthStatusLine(port_);
    if (status.find(" 200 ") != std::string::npos || status.find(" 308 ") != std::string::npos) {
      if (ListensOn(pid_, port_)) return true;
      // Another server answers on the port: this one lost it.
      Kill();
      return false;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace salvo::testing
