/*
 * Runs a server binary as a child process whose stdout a reader thread gathers through a pipe.
 * Start spawns the child and waits for the port it prints; Terminate and Kill9 signal it and share
 * Wait, which reaps it and joins the reader. The mutex guards the output and the end flag, which
 * the reader writes and the condition variable announces. A positive pid_ marks a child not yet
 * reaped.
 */
#include "server/tests/server_child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

extern char** environ;

namespace salvo::server::testing {

ServerChild::ServerChild(std::string binary, std::filesystem::path data, std::vector<std::string> args)
    : binary_(std::move(binary)), data_(std::move(data)), args_(std::move(args)) {}

ServerChild::~ServerChild() {
  if (pid_ > 0) Terminate();
  JoinReader();
}

void ServerChild::JoinReader() {
  if (reader_.joinable()) reader_.join();
}

std::string ServerChild::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

bool ServerChild::Start() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> all = {binary_, "--listen", "127.0.0.1:0", "--data", data_.string(), "--log-level", "warn"};
  all.insert(all.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, which must stay unchanged until the spawn
  // returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, binary_.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held this write end, the reader would never see end of file and joining it
  // would hang.
  close(fds[1]);
  // Assigning to a thread that is still joinable would call std::terminate.
  JoinReader();
  {
    std::lock_guard lock(mu_);
    ended_ = false;
  }
  port_ = 0;
  reader_ = std::thread([this, fd = fds[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  std::size_t from = output_.size();
  cv_.wait_for(lock, std::chrono::seconds(20), [&] {
    std::size_t at = output_.find("listening on 127.0.0.1:", from);
    if (at != std::string::npos && output_.find('\n', at) != std::string::npos) {
      unsigned port = 0;
      if (std::sscanf(output_.c_str() + at, "listening on 127.0.0.1:%u", &port) == 1) port_ = static_cast<unsigned short>(port);
      return true;
    }
    return ended_;
  });
  return pid_ > 0 && port_ != 0;
}

void ServerChild::Kill9() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Wait(std::chrono::seconds(30));
}

int ServerChild::Terminate(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return Wait(limit);
}

int ServerChild::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      JoinReader();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Cleared once reaped, since the system may give the same pid to another process.
  pid_ = -1;
  JoinReader();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long ServerChild::ResidentKiB() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    // Drops the rest of a line with another key; "VmRSS: 5120 kB" yields 5120 above.
    std::getline(in, key);
  }
  return 0;
}

}  // namespace salvo::server::testing
