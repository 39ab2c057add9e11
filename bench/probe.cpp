/*
 * Samples a process's CPU time and resident memory from /proc, and counts its flushes by running
 * perf as a child process. Start forks perf with a temporary file for its report. Stop interrupts
 * perf, reaps it, then parses and deletes that file, so the counts are filled in only after Stop.
 * Each Start clears the counts of the window before.
 */
#include "bench/probe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace bench {

ProcessSample Sample(pid_t pid) {
  ProcessSample s;
  if (pid <= 0) return s;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: fields are counted after its ')'.
  auto close = text.rfind(')');
  // A process that is gone gives empty text with no ')', and cpu_s stays 0.
  if (close != std::string::npos) {
    std::istringstream in(text.substr(close + 2));
    std::vector<std::string> f;
    std::string w;
    while (in >> w) f.push_back(w);
    // Field 3 (state) is f[0]; utime and stime are fields 14 and 15.
    if (f.size() > 12) {
      // Field n is f[n - 3], so 14 and 15 are f[11] and f[12]; both count clock ticks, hence the
      // division below.
      double ticks = std::atof(f[11].c_str()) + std::atof(f[12].c_str());
      s.cpu_s = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
  return s;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void FlushCounter::Start(pid_t pid) {
  available_ = false;
  total_ = busiest_ = 0;
  if (pid <= 0) return;
  char tmpl[] = "/tmp/salvo-bench-perf-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return;
  ::close(fd);
  out_ = tmpl;
  std::string target = std::to_string(pid);
  started_ = std::chrono::steady_clock::now();
  std::fflush(nullptr);  // else the child would write what is still buffered
  perf_ = fork();
  if (perf_ == 0) {
    std::freopen("/dev/null", "w", stderr);
    std::freopen("/dev/null", "w", stdout);
    execlp("perf", "perf", "stat", "--per-thread", "-x,", "-e",
           "syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync", "-p", target.c_str(), "-o",
           out_.c_str(), static_cast<char*>(nullptr));
    // Reached only when execlp fails, as when perf is not installed; the report then stays empty
    // and available_ false.
    _exit(127);
  }
}

void FlushCounter::Stop() {
  if (perf_ <= 0) return;
  // On SIGINT perf stat writes its report and ends; the wait below must come before the file is
  // read.
  kill(perf_, SIGINT);
  int status = 0;
  waitpid(perf_, &status, 0);
  seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  perf_ = 0;
  std::ifstream in(out_);
  std::string line;
  std::map<std::string, long> per_thread;
  while (std::getline(in, line)) {
    // thread,count,unit,event,...
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream s(line);
    std::string part;
    while (std::getline(s, part, ',')) f.push_back(part);
    if (f.size() < 4 || f[3].find("sys_enter_f") == std::string::npos) continue;
    char* end = nullptr;
    long n = std::strtol(f[1].c_str(), &end, 10);
    if (f[1].empty() || *end) continue;  // "<not counted>", "<not supported>"
    available_ = true;
    // A thread has one line per event: 3 fsync and 2 fdatasync calls add up to 5 here.
    per_thread[f[0]] += n;
    total_ += n;
  }
  for (auto& [thread, n] : per_thread) busiest_ = std::max(busiest_, n);
  std::error_code ec;
  std::filesystem::remove(out_, ec);
}

}  // namespace bench
