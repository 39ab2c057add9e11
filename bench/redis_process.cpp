/*
 * Runs a private redis-server as a child process and makes sure it does not outlive the bench.
 * StartRedis installs the exit and signal handlers first, then forks, publishes the child's pid in
 * running_redis and polls the port until PING is answered. StopRedis and the handlers both claim
 * the pid from that atomic, so the child is killed and reaped once.
 */
#include "bench/redis_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench/config.h"

namespace bench {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::atomic<pid_t> running_redis{0};

void KillRunning() {
  pid_t pid = running_redis.exchange(0);
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

void OnSignal(int sig) {
  KillRunning();  // kill and waitpid are async-signal-safe
  // With the default action back, raising the signal again ends the bench as killed by that
  // signal.
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallHandlersOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  std::atexit(KillRunning);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnSignal);
}

int FreePort() {
  asio::io_context ioc;
  // Port 0 lets the kernel pick a free one; the acceptor closes on return, so redis-server can
  // bind it.
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace

RedisProcess StartRedis(const std::string& binary) {
  InstallHandlersOnce();
  RedisProcess r;
  char tmpl[] = "/tmp/salvo-bench-redis-XXXXXX";
  if (!mkdtemp(tmpl)) Die("cannot make a folder for Redis");
  r.dir = tmpl;
  r.port = FreePort();
  pid_t parent = getpid();
  std::fflush(nullptr);  // else the child would write what is still buffered
  r.pid = fork();
  if (r.pid < 0) Die("cannot start redis-server");
  if (r.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);  // the bench died before the line above
    std::string port = std::to_string(r.port);
    std::freopen("/dev/null", "w", stdout);
    execlp(binary.c_str(), binary.c_str(), "--port", port.c_str(), "--bind", "127.0.0.1", "--dir",
           r.dir.c_str(), "--appendonly", "yes", "--appendfsync", "always", "--save", "",
           "--maxclients", "20000", "--protected-mode", "no", static_cast<char*>(nullptr));
    _exit(127);
  }
  running_redis = r.pid;
  asio::io_context ioc;
  // 200 tries with 50 ms between them allow about 10 seconds for start-up.
  for (int i = 0; i < 200; ++i) {
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(r.port)}, ec);
    if (!ec) {
      asio::write(s, asio::buffer(std::string("PING\r\n")), ec);
      char buf[16];
      std::size_t n = ec ? 0 : s.read_some(asio::buffer(buf), ec);
      if (n >= 5 && std::string(buf, 5) == "+PONG") return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Die("redis-server did not come up (is it installed? --redis-server PATH)");
}

void StopRedis(RedisProcess& r) {
  // A failed exchange stores the atomic's current value in r.pid, which is why r.pid is cleared
  // below in either case.
  if (r.pid > 0 && running_redis.compare_exchange_strong(r.pid, 0)) {
    kill(r.pid, SIGKILL);
    waitpid(r.pid, nullptr, 0);
  }
  r.pid = 0;
  std::error_code ec;
  std::filesystem::remove_all(r.dir, ec);
}

}  // namespace bench
