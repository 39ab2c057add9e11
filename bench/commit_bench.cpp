// salvo-commit-bench: the server's store alone (DiskTree, with its
// background folds and the log's segments made ahead) under updates due on
// a fixed schedule, committed as the committer does: each commit takes every update due by
// the time the one before it is on disk (group commit, no timer). Each
// update's latency runs from when it was due to its commit's end, so a commit
// that stalls shows in every update queued behind it, as in the server.
// Prints the quantiles of that latency, of the commits' own time, of the
// bytes each commit wrote (this thread's writes: its log records, and a
// segment made when none was ready; a figure the machine's load does not
// move) and the updates per commit. --prealloc says how the log's segments
// get their blocks before use (written, fallocated, or not at all);
// --fold-ms how often the background folds the log (0: never, to see what
// the folds cost the commits), and what the folds did (their time, the
// rows they read and wrote).
//
//   salvo-commit-bench [--rate UPDATES/S] [--rooms N] [--seconds S] [--dir FOLDER]
//                      [--prealloc write|fallocate|none] [--fold-ms MS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "bench/stats.h"
#include "server/disk_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: salvo-commit-bench [--rate UPDATES/S (10000)] [--rooms N (1000)]\n"
               "                          [--seconds S (8)] [--warmup S (2)] [--dir FOLDER (a fresh temporary one)]\n"
               "                          [--prealloc write|fallocate|none (write)] [--fold-ms MS (1000; 0: never)]\n");
  std::exit(2);
}

// Bytes this thread has handed to write calls so far (/proc's `wchar`).
uint64_t WrittenHere() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// CPU time (user + system) of this thread or of the whole process, in µs.
double CpuUs(int who) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

void Print(const char* what, std::vector<uint32_t>& us) {
  bench::Quantiles q = bench::LatencyQuantiles(us);
  std::printf("%-22s p50 %7.3f  p99 %7.3f  p99.9 %7.3f  max %8.3f ms\n", what, q.p50_ms, q.p99_ms, q.p999_ms,
              q.max_ms);
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 10000, seconds = 8, warmup = 2;
  int rooms = 1000;
  std::string dir;
  salvo::server::DiskTreeOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--rate") rate = std::atof(v.c_str());
    else if (a == "--rooms") rooms = std::atoi(v.c_str());
    else if (a == "--seconds") seconds = std::atof(v.c_str());
    else if (a == "--warmup") warmup = std::atof(v.c_str());
    else if (a == "--dir") dir = v;
    else if (a == "--prealloc") {
      using P = salvo::server::CommitLogOptions::Preallocate;
      if (v == "write") options.log.preallocate = P::kWrite;
      else if (v == "fallocate") options.log.preallocate = P::kFallocate;
      else if (v == "none") options.log.preallocate = P::kNone;
      else Usage();
    } else if (a == "--fold-ms") {
      const int ms = std::atoi(v.c_str());
      if (ms < 0) Usage();
      // Never: past the end of any run.
      options.fold_every = std::chrono::milliseconds(ms == 0 ? 24 * 3600 * 1000 : ms);
    } else Usage();
  }
  if (rate <= 0 || rooms <= 0 || seconds <= 0 || warmup < 0) Usage();
  bool own_dir = dir.empty();
  if (own_dir) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "salvo-commit-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) Usage();
    dir = tmpl;
  }

  std::vector<uint32_t> latency_us, commit_us, per_commit, written_bytes;
  // CPU at the start of the measured window and at its end: the committer's, the process's.
  double cpu_from[2] = {0, 0}, cpu_to[2] = {0, 0};
  salvo::server::DiskTree::FoldStats folds;  // of the whole run but the fold at close
  {
    salvo::server::DiskTree disk(options);
    std::string error;
    if (!disk.Open((std::filesystem::path(dir) / "salvo.db").string(), &error)) {
      std::fprintf(stderr, "salvo-commit-bench: %s\n", error.c_str());
      return 1;
    }
    // Each room's turn code written over and over, as the match bench does.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
    const auto start = Clock::now();
    const auto measured = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
    const auto end = measured + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto us = [](Clock::duration d) {
      return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    std::vector<salvo::server::DiskChange> batch;
    std::vector<Clock::time_point> dues;
    int64_t code = 0;
    auto next_due = start;
    while (next_due < end) {
      auto now = Clock::now();
      if (now < next_due) {
        std::this_thread::sleep_until(next_due);
        now = Clock::now();
      }
      batch.clear();
      dues.clear();
      for (; next_due <= now && next_due < end; next_due += period) {
        int room = static_cast<int>(code % rooms);
        ++code;
        batch.push_back({"OrtakDB/room" + std::to_string(room) + "/Ust/abMi",
                         std::make_shared<const salvo::Value>(salvo::Value(code))});
        dues.push_back(next_due);
      }
      uint64_t written = WrittenHere();
      auto began = Clock::now();
      if (!disk.Commit(batch, &error)) {
        std::fprintf(stderr, "salvo-commit-bench: commit: %s\n", error.c_str());
        return 1;
      }
      auto done = Clock::now();
      written = WrittenHere() - written;
      if (dues.front() < measured) {
        cpu_from[0] = CpuUs(RUSAGE_THREAD);
        cpu_from[1] = CpuUs(RUSAGE_SELF);
        continue;
      }
      for (auto due : dues) latency_us.push_back(us(done - due));
      commit_us.push_back(us(done - began));
      per_commit.push_back(static_cast<uint32_t>(dues.size()));
      // In "µs" for LatencyQuantiles: its "ms" figures are then KiB.
      written_bytes.push_back(static_cast<uint32_t>(written * 1000 / 1024));
    }
    cpu_to[0] = CpuUs(RUSAGE_THREAD);
    cpu_to[1] = CpuUs(RUSAGE_SELF);
    folds = disk.fold_stats();
  }
  if (own_dir) std::filesystem::remove_all(dir);
  double updates_per_commit = per_commit.empty() ? 0 : static_cast<double>(latency_us.size()) / per_commit.size();
  std::printf("%.0f updates/s over %d rooms, %.0f s measured: %zu commits, %.1f updates/commit\n", rate, rooms,
              seconds, per_commit.size(), updates_per_commit);
  Print("latency from due", latency_us);
  Print("commit alone", commit_us);
  double total_kib = 0;
  for (uint32_t kib_milli : written_bytes) total_kib += kib_milli / 1000.0;
  bench::Quantiles w = bench::LatencyQuantiles(written_bytes);
  std::printf("%-22s p50 %7.1f  p99 %7.1f  p99.9 %7.1f  max %8.1f KiB\n", "written a commit", w.p50_ms, w.p99_ms,
              w.p999_ms, w.max_ms);
  std::printf("%-22s %.1f MiB/s\n", "written by commits", total_kib / 1024 / seconds);
  if (folds.folds > 0) {
    std::printf("%-22s %llu in %llu transactions, %.1f ms each (longest %.1f ms); rows %llu, written %llu (%.1f%%)\n",
                "folds (all the run)", static_cast<unsigned long long>(folds.folds),
                static_cast<unsigned long long>(folds.transactions), folds.seconds * 1000 / folds.folds,
                folds.longest_seconds * 1000, static_cast<unsigned long long>(folds.rows),
                static_cast<unsigned long long>(folds.written),
                folds.rows ? 100.0 * folds.written / folds.rows : 0.0);
    std::printf("%-22s %llu paths noted, %.0f KiB at most\n", "", static_cast<unsigned long long>(folds.most_paths),
                folds.most_bytes / 1024.0);
  } else {
    std::printf("%-22s none before the close\n", "folds (all the run)");
  }
  double n = latency_us.empty() ? 1 : static_cast<double>(latency_us.size());
  std::printf("%-22s committer %.1f us, all threads %.1f us (the fold's too)\n", "cpu per update",
              (cpu_to[0] - cpu_from[0]) / n, (cpu_to[1] - cpu_from[1]) / n);
  return 0;
}
