// Where an update's time goes, stage by stage, from the frame that carried it
// to the frames that tell its listeners.
//
// An update (a write that changed the tree) is stamped three times on the
// tree's runner (read: handed to the tree; run: its turn began; applied),
// and its batch on the committer (posted to it, taken up, the commit lock
// held, the record written, synced, its frames handed out) and once more
// when the last thread that writes the batch's frames to sockets is done
// (sent). An update applied while the commit before its batch was in flight
// waits for that one's stages too. The stages are the differences, so they
// add up to the update's whole time in the server:
//
//   queued        read -> run            waiting for the tree's runner
//   apply         run -> applied         the request itself
//   behind wake   applied -> ...         the commit in flight before its batch:
//   behind write                         its wake, lock and write, sync and
//   behind sync                          hand-out, from when this update was
//   behind out    ... -> that released   applied
//   hand back     -> posted              that commit's turn back through the
//                                        runner, which posts the next batch
//   wake          posted -> taken        the committer thread waking
//   lock          taken -> locked        the commit lock (a fold moving the log on)
//   write         locked -> written      the record encoded and written
//   sync          written -> synced      its fdatasync
//   hand out      synced -> released     the frames handed to their connections' threads
//                                        (a small batch's written by the committer itself)
//   deliver       released -> sent       those threads waking and writing the rest
//
// Each stage keeps a Timing histogram, and so does the whole; beside them,
// for each bucket of the whole, the time each stage took and how often it
// was the largest, so the slowest updates tell which stage held them.
// About four clock reads per update (the batch's are shared) and a few
// dozen relaxed atomic adds once its frames are out.
//
// The committer's side (InCommit) marks the commit log's write through a
// thread-local, so CommitLog needs no handle on this (Written()), and the
// posts that write a batch's frames hold it (Held()); the last one to let
// go records it.
//
// Threads: Add, Take and the static hooks from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "timing/timing.h"

namespace salvo::server {

class StageStamps {
 public:
  using Clock = Timing::Clock;
  enum Stage : size_t {
    kQueued, kApply, kBehindWake, kBehindWrite, kBehindSync, kBehindOut, kHandBack,
    kWake, kLock, kWrite, kSync, kHandOut, kDeliver, kStages
  };
  static const char* Name(size_t stage);
  // The store's background work an update's time may overlap: a fold of the
  // log into the leaves file, a log segment being made.
  enum Beside : size_t { kFold, kSegment, kBesides };
  static const char* BesideName(size_t kind);

  struct Update {
    Clock::time_point read, run, applied;
  };
  // A commit's own stamps on the committer.
  struct Commit {
    Clock::time_point taken, locked, written, synced, released;
  };
  struct Batch {
    std::vector<Update> updates;
    Commit before;  // the commit before it (none: all zero)
    Clock::time_point posted;
    Commit commit;
  };

  // Adds every update of `b`, whose frames were all written by `sent`.
  void Add(const Batch& b, Clock::time_point sent);

  // A copy of every histogram.
  struct Snapshot {
    Timing::Counts total;
    std::array<Timing::Counts, kStages> stages;
    // By the bucket of an update's whole time: the microseconds each stage
    // took, and the updates where that stage was the largest.
    std::array<std::array<uint64_t, kStages>, Timing::kBuckets> time_us{}, largest{};
    // By the same bucket: the updates whose time overlapped the store's
    // background work of each kind.
    std::array<std::array<uint64_t, kBesides>, Timing::kBuckets> beside{};
    Snapshot operator-(const Snapshot& earlier) const;
  };
  Snapshot Take() const;

  // The slowest `share` of the updates of a snapshot (whole buckets of
  // their time, from the top, until at least `share` of them): how many,
  // from what time on, and per stage its share of their time and of the
  // updates it was the largest stage of.
  struct Slowest {
    uint64_t updates = 0;
    double from_ms = 0;
    std::array<double, kStages> time_share{}, largest_share{};
    std::array<double, kBesides> beside_share{};  // of them, beside that work
  };
  static Slowest SlowestOf(const Snapshot& s, double share);
  // A report of lines: a header, a line per stage and the whole (p50, p99,
  // p99.9, mean), and what the slowest 1 % waited for. Empty without updates.
  static std::vector<std::string> Describe(const Snapshot& s);

  // The committer's side of one batch: taken up at construction; Synced once
  // the commit is durable; Released once its frames are handed out (the
  // posts that write them hold the batch meanwhile: Held). A batch that was
  // never released (its commit failed) is not recorded.
  class InCommit {
   public:
    InCommit(std::shared_ptr<StageStamps> stamps, Batch batch);
    ~InCommit();
    InCommit(const InCommit&) = delete;
    InCommit& operator=(const InCommit&) = delete;
    void Synced();
    // Returns the commit's stamps.
    Commit Released();

   private:
    struct Held;
    std::shared_ptr<Held> held_;
    std::shared_ptr<void> hold_;  // held_ while its frames are handed out (Held())
  };
  // Hooks: the store took its commit lock for, and the commit log wrote
  // the record of, the batch this thread commits (none: nothing); the batch
  // whose frames this thread is handing out, to keep until they are
  // written (null when none).
  static void Locked();
  static void Written();
  static std::shared_ptr<void> Held();
  // Marks the store's background work of `kind` (one at a time of each kind
  // in the process) from its construction to its end.
  class Background {
   public:
    explicit Background(Beside kind);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

   private:
    Beside kind_;
  };

 private:
  std::array<Timing, kStages> stages_;
  Timing total_;
  std::array<std::array<std::atomic<uint64_t>, kStages>, Timing::kBuckets> time_us_{}, largest_{};
  std::array<std::array<std::atomic<uint64_t>, kBesides>, Timing::kBuckets> beside_{};
};

}  // namespace salvo::server
