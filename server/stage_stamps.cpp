/*
 * Turns the clock stamps of updates and of their commit into histograms, and those into a report
 * of what the slowest updates waited for. An InCommit holds a batch while it is committed;
 * thread-local pointers let Locked, Written and Held reach it, so its methods must run on the
 * thread that built it, Synced before Released. When the last owner of a released batch lets go,
 * Add splits each update's time into stages and counts them in relaxed atomics. Take copies the
 * counters, two copies subtract to give an interval, and Describe prints one with the help of
 * SlowestOf.
 */
#include "server/stage_stamps.h"

#include <algorithm>
#include <cstdio>

namespace salvo::server {

namespace {
// The batch this thread is committing (its record's write is stamped), and
// the one whose frames it is handing out.
thread_local StageStamps::Commit* t_committing = nullptr;
thread_local std::shared_ptr<void>* t_releasing = nullptr;

// The last background work of each kind: when it began and when it ended
// (an end before the beginning: still going), steady clock nanoseconds.
struct Span {
  std::atomic<StageStamps::Clock::rep> begun{0}, ended{0};
};
std::array<Span, StageStamps::kBesides> g_background;

bool Overlaps(const Span& s, StageStamps::Clock::time_point from, StageStamps::Clock::time_point to) {
  const StageStamps::Clock::rep begun = s.begun.load(std::memory_order_relaxed);
  const StageStamps::Clock::rep ended = s.ended.load(std::memory_order_relaxed);
  if (begun == 0) return false;
  // With begun 50 and ended 40, the end belongs to the previous run, so the work is still going
  // and overlaps an update sent at 50 or later. With begun 50 and ended 80, an update from 90 to
  // 100 does not overlap.
  return begun <= to.time_since_epoch().count() && (ended < begun || ended >= from.time_since_epoch().count());
}
}  // namespace

const char* StageStamps::BesideName(size_t kind) { return kind == kFold ? "a fold" : "a segment made"; }

StageStamps::Background::Background(Beside kind) : kind_(kind) {
  g_background[kind_].begun.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

StageStamps::Background::~Background() {
  g_background[kind_].ended.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

const char* StageStamps::Name(size_t stage) {
  static constexpr const char* kNames[kStages] = {
      "queued", "apply", "behind wake", "behind write", "behind sync", "behind out", "hand back",
      "wake",   "lock",  "write",       "sync",         "hand out",    "deliver"};
  return stage < kStages ? kNames[stage] : "whole";
}

void StageStamps::Add(const Batch& b, Clock::time_point sent) {
  const Commit& c = b.commit;
  for (const Update& u : b.updates) {
    // The commit before its batch, from when the update was applied: its
    // stamps clamped into [applied, posted] (one applied after it waited
    // for none of it).
    const Clock::time_point hi = std::max(u.applied, b.posted);
    std::array<Clock::time_point, 4> behind = {b.before.taken, b.before.written, b.before.synced, b.before.released};
    Clock::time_point from = u.applied;
    // Each stamp becomes the lower bound of the next, so none runs backwards. With applied 10,
    // posted 20 and earlier stamps 5, 8, 14, 17 this gives 10, 10, 14, 17: behind wake and behind
    // write 0, behind sync 4, behind out 3, hand back 3. All-zero stamps collapse to applied, and
    // the whole wait goes to hand back.
    for (Clock::time_point& t : behind) from = t = std::clamp(t, from, hi);
    // Stage s runs from at[s] to at[s + 1], so the stamps here, the Stage enum and kNames must
    // keep one order.
    const std::array<Clock::time_point, kStages + 1> at = {
        u.read,    u.run,    u.applied, behind[0], behind[1],  behind[2], behind[3],
        b.posted,  c.taken,  c.locked,  c.written, c.synced,   c.released, sent};
    std::array<uint64_t, kStages> us{};
    size_t largest = 0;
    for (size_t s = 0; s < kStages; ++s) {
      us[s] = Timing::Micros(at[s + 1] - at[s]);
      stages_[s].AddMicros(us[s]);
      // On a tie the earlier stage wins.
      if (us[s] > us[largest]) largest = s;
    }
    const uint64_t whole = Timing::Micros(sent - u.read);
    total_.AddMicros(whole);
    // SlowestOf reads these tables by the same index as the buckets of total_, so both must be
    // filed by the same value.
    const size_t bucket = Timing::BucketOf(whole);
    for (size_t s = 0; s < kStages; ++s)
      if (us[s] > 0) time_us_[bucket][s].fetch_add(us[s], std::memory_order_relaxed);
    largest_[bucket][largest].fetch_add(1, std::memory_order_relaxed);
    for (size_t k = 0; k < kBesides; ++k)
      if (Overlaps(g_background[k], u.read, sent)) beside_[bucket][k].fetch_add(1, std::memory_order_relaxed);
  }
}

StageStamps::Snapshot StageStamps::Take() const {
  Snapshot s;
  // Updates may be added while this reads, so a copy can hold an update in the total that is not
  // yet in the tables.
  s.total = total_.counts();
  for (size_t i = 0; i < kStages; ++i) s.stages[i] = stages_[i].counts();
  for (size_t b = 0; b < Timing::kBuckets; ++b)
    for (size_t i = 0; i < kStages; ++i) {
      s.time_us[b][i] = time_us_[b][i].load(std::memory_order_relaxed);
      s.largest[b][i] = largest_[b][i].load(std::memory_order_relaxed);
    }
  for (size_t b = 0; b < Timing::kBuckets; ++b)
    for (size_t k = 0; k < kBesides; ++k) s.beside[b][k] = beside_[b][k].load(std::memory_order_relaxed);
  return s;
}

StageStamps::Snapshot StageStamps::Snapshot::operator-(const Snapshot& earlier) const {
  Snapshot d;
  d.total = total - earlier.total;
  for (size_t i = 0; i < kStages; ++i) d.stages[i] = stages[i] - earlier.stages[i];
  for (size_t b = 0; b < Timing::kBuckets; ++b)
    for (size_t i = 0; i < kStages; ++i) {
      // The counts are unsigned: `earlier` must be an older copy of the same counters, or the
      // difference wraps.
      d.time_us[b][i] = time_us[b][i] - earlier.time_us[b][i];
      d.largest[b][i] = largest[b][i] - earlier.largest[b][i];
    }
  for (size_t b = 0; b < Timing::kBuckets; ++b)
    for (size_t k = 0; k < kBesides; ++k) d.beside[b][k] = beside[b][k] - earlier.beside[b][k];
  return d;
}

StageStamps::Slowest StageStamps::SlowestOf(const Snapshot& s, double share) {
  Slowest out;
  uint64_t all = 0;
  for (uint64_t n : s.total.buckets) all += n;
  if (all == 0) return out;
  const auto want = static_cast<uint64_t>(share * static_cast<double>(all));
  std::array<uint64_t, kStages> time{}, largest{};
  std::array<uint64_t, kBesides> beside{};
  size_t b = Timing::kBuckets;
  // Walks down from the slowest bucket. For 250 updates and share 0.01, want is 2; with 1 and 4
  // updates in the top two filled buckets it takes both, 5 in all. For 50 updates want is 0, and
  // the test for zero still takes the first filled bucket.
  while (b-- > 0 && (out.updates == 0 || out.updates < want)) {
    if (s.total.buckets[b] == 0) continue;
    out.updates += s.total.buckets[b];
    out.from_ms = Timing::MiddleOf(b) / 1000.0;
    for (size_t i = 0; i < kStages; ++i) {
      time[i] += s.time_us[b][i];
      largest[i] += s.largest[b][i];
    }
    for (size_t k = 0; k < kBesides; ++k) beside[k] += s.beside[b][k];
  }
  uint64_t time_all = 0;
  for (uint64_t t : time) time_all += t;
  for (size_t i = 0; i < kStages; ++i) {
    out.time_share[i] = time_all == 0 ? 0 : static_cast<double>(time[i]) / static_cast<double>(time_all);
    out.largest_share[i] = static_cast<double>(largest[i]) / static_cast<double>(out.updates);
  }
  for (size_t k = 0; k < kBesides; ++k)
    out.beside_share[k] = static_cast<double>(beside[k]) / static_cast<double>(out.updates);
  return out;
}

std::vector<std::string> StageStamps::Describe(const Snapshot& s) {
  std::vector<std::string> lines;
  if (s.total.count == 0) return lines;
  const Slowest slow = SlowestOf(s, 0.01);
  char line[256];
  std::snprintf(line, sizeof line,
                "%llu updates, read to written to their listeners' sockets (ms); the slowest %llu (%.2f %%, "
                "from about %.2f ms): each stage's share of their time, and of them where it was the largest",
                static_cast<unsigned long long>(s.total.count), static_cast<unsigned long long>(slow.updates),
                100.0 * static_cast<double>(slow.updates) / static_cast<double>(s.total.count), slow.from_ms);
  lines.emplace_back(line);
  lines.emplace_back("  stage            p50      p99    p99.9     mean   slowest: time  largest");
  auto row = [&](const char* name, const Timing::Counts& c, double time, double largest) {
    std::snprintf(line, sizeof line, "  %-12s %8.3f %8.3f %8.3f %8.3f %14.0f %% %6.0f %%", name, c.Quantile(0.5),
                  c.Quantile(0.99), c.Quantile(0.999), c.Mean(), 100 * time, 100 * largest);
    lines.emplace_back(line);
  };
  for (size_t i = 0; i < kStages; ++i) row(Name(i), s.stages[i], slow.time_share[i], slow.largest_share[i]);
  row("whole", s.total, 1, 1);
  // Share 1.0 takes in every filled bucket and gives the baseline: background work beside far more
  // of the slowest than of all goes along with slowness.
  const Slowest all = SlowestOf(s, 1.0);
  std::string beside = "  beside the store's background work, of the slowest / of all:";
  for (size_t k = 0; k < kBesides; ++k) {
    std::snprintf(line, sizeof line, "%s %s %.0f %% / %.0f %%", k ? "," : "", BesideName(k), 100 * slow.beside_share[k],
                  100 * all.beside_share[k]);
    beside += line;
  }
  lines.push_back(std::move(beside));
  return lines;
}

// What the committer and the frames' posts share of one batch: recorded when
// the last of them lets go, once released.
struct StageStamps::InCommit::Held {
  std::shared_ptr<StageStamps> stamps;
  Batch batch;
  // Set by the committer before it drops its own references. The destructor reads it after the
  // last reference is gone, so it needs no atomic.
  bool released = false;
  ~Held() {
    if (released) stamps->Add(batch, Clock::now());
  }
};

StageStamps::InCommit::InCommit(std::shared_ptr<StageStamps> stamps, Batch batch)
    : held_(std::make_shared<Held>(Held{std::move(stamps), std::move(batch)})) {
  held_->batch.commit.taken = Clock::now();
  t_committing = &held_->batch.commit;
}

StageStamps::InCommit::~InCommit() {
  // Both may still be set if the commit failed, and would then point into an object that is going
  // away.
  t_committing = nullptr;
  t_releasing = nullptr;
}

void StageStamps::InCommit::Synced() {
  Commit& c = held_->batch.commit;
  c.synced = Clock::now();
  // A store that did not stamp its lock or write: they count with the sync.
  if (c.locked < c.taken) c.locked = c.taken;
  // Must come after locked is settled. With taken 100, neither stamp made and synced 130, both
  // become 100 and sync gets all 30.
  if (c.written < c.locked) c.written = c.locked;
  t_committing = nullptr;
  hold_ = held_;
  t_releasing = &hold_;
}

StageStamps::Commit StageStamps::InCommit::Released() {
  held_->batch.commit.released = Clock::now();
  held_->released = true;
  // Copied first, because resetting held_ destroys the batch and runs Add right here when no post
  // holds it. Afterwards held_ is null, so neither Synced nor Released may be called again.
  const Commit c = held_->batch.commit;
  t_releasing = nullptr;
  hold_.reset();
  held_.reset();
  return c;
}

void StageStamps::Locked() {
  if (t_committing) t_committing->locked = Clock::now();
}

void StageStamps::Written() {
  if (t_committing) t_committing->written = Clock::now();
}

// The copy keeps the batch alive on whichever thread it moves to, but it has to be taken on the
// committing thread, between Synced and Released.
std::shared_ptr<void> StageStamps::Held() { return t_releasing ? *t_releasing : nullptr; }

}  // namespace salvo::server
