// What a server process spends, read from /proc (and perf, when the machine
// has it): CPU time, resident memory, flushes to disk; the machine's load.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace bench {

struct ProcessSample {
  double cpu_s = 0;  // user + system time of every thread so far
  long rss_kib = 0;  // resident memory now
};

// Zero figures when the process is unknown (pid <= 0) or gone.
ProcessSample Sample(pid_t pid);

// The first three fields of /proc/loadavg ("4.01 3.20 2.95").
std::string LoadAverage();

// Counts the fsync and fdatasync calls of a process over a window with
// `perf stat` (tracepoints), per thread. Without perf, or where tracepoints
// are not allowed, available() is false after Stop().
class FlushCounter {
 public:
  void Start(pid_t pid);
  void Stop();
  bool available() const { return available_; }
  long total() const { return total_; }
  // The flushes of the thread that flushed most: a server that commits on one
  // thread flushes once per commit there.
  long busiest_thread() const { return busiest_; }
  // From Start to Stop, in seconds.
  double seconds() const { return seconds_; }

 private:
  pid_t perf_ = 0;
  std::string out_;
  bool available_ = false;
  long total_ = 0, busiest_ = 0;
  double seconds_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace bench
