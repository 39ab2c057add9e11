// Not a test: prints the committer's batched throughput and the feed's
// delivery latency on a local three-member cluster.
//
//   salvo_store_etcd_bench [WRITES]
//
// With --turns, the game's turn-passing load on etcd alone, no server in the
// way: each of N clients stands for a frontend (its own connection, a
// committer and one watch of the whole prefix), and each room's two sides
// write its record in turn through different ones, the next write sent as
// soon as the other side's watch shows the last. That is what the frontends
// ask of the cluster, so its turns per second are the most they can carry.
//
//   salvo_store_etcd_bench --turns [--frontends 1,2,3] [--rooms 1000]
//                          [--seconds 5] [--warmup 2] [--in-flight 2]
//                          [--max-ops 1024] [--one-member 0|1]
//
// --one-member 1 starts every frontend on the same member (as frontends
// with the same endpoint list do); by default each starts on another.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "store_etcd/client.h"
#include "store_etcd/committer.h"
#include "store_etcd/records.h"
#include "store_etcd/replica.h"
#include "store_etcd/tests/cluster.h"
#include "tree/tree_store.h"

using namespace salvo;
using namespace salvo::etcd;
using Clock = std::chrono::steady_clock;

namespace {

struct Latency : ReplicaObserver {
  std::mutex mu;
  std::map<std::string, Clock::time_point> sent;  // record -> when submitted
  std::vector<double> ms;
  void OnChange(const RecordChange& c) override {
    auto now = Clock::now();
    std::lock_guard l(mu);
    auto it = sent.find(c.record);
    if (it == sent.end()) return;
    ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    sent.erase(it);
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// utime + stime of a process, in seconds.
double CpuOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string field;
  for (size_t i = close + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      f.push_back(field);
      field.clear();
    } else {
      field += line[i];
    }
  }
  // Fields after the name start at the state (field 3): utime and stime are 14 and 15.
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The turn-passing load: a room's record is OrtakDB/r<i> (a layout of about
// the game's size and the turn code), its writes guarded by its own
// revision and by Rooms/r<i>, as the rules' read of the room guards them.
// Code k of room i is written by side (k - 1) % 2, through frontend
// (i + side) % n; the frontend of the other side sends k + 1 when its watch
// shows k.
struct TurnOptions {
  std::vector<int> frontends{1, 2, 3};
  int rooms = 1000;
  double seconds = 5, warmup = 2;
  size_t in_flight = 2, max_ops = 1024;
  bool one_member = false;  // every frontend on the first member, else one each
};

std::string TurnRecord(int64_t code) {
  static const char* kKeys[] = {"besli1",  "besli2",  "besli3",  "besli4",  "besli5",  "besli6",
                                "besli7",  "dortlu1", "dortlu2", "dortlu3", "dortlu4", "ikili11",
                                "ikili12", "ikili21", "ikili22", "ikili31", "ikili32", "uclu11",
                                "uclu12",  "uclu13",  "uclu21",  "uclu22",  "uclu23"};
  std::string out = R"({"Ust":{"abMi":)" + std::to_string(code) + "}";
  for (const char* k : kKeys) out += std::string(",\"") + k + "\":0";
  return out + "}";
}

int64_t CodeOf(const std::string& record) {
  auto at = record.find(R"("abMi":)");
  return at == std::string::npos ? -1 : std::atoll(record.c_str() + at + 7);
}

struct TurnRoom {
  std::mutex mu;
  int64_t revision = 0;  // of its record after the last write
  int64_t guard = 0;     // of Rooms/r<i>
  Clock::time_point sent;
};

struct TurnRun {
  std::string prefix;
  int n = 1;
  std::vector<TurnRoom> rooms;
  std::atomic<bool> sending{false};
  std::atomic<Clock::rep> window_start{0}, window_end{0};
  std::atomic<int64_t> errors{0}, conflicts{0};
  explicit TurnRun(int rooms_) : rooms(rooms_) {}
  std::string Key(const char* top, int room) const {
    return RecordKey(prefix, top, "r" + std::to_string(room));
  }
};

class TurnFrontend : public WatchHandler {
 public:
  TurnFrontend(const std::vector<std::string>& endpoints, int index, TurnRun& run,
               const TurnOptions& o)
      : client_(Options(endpoints, o.one_member ? 0 : index)),
        committer_(client_, CommitterFor(run, index, o)),
        index_(index),
        run_(run),
        seen_(run.rooms.size(), 0) {}
  ~TurnFrontend() override {
    if (watch_) watch_->Cancel();
  }

  void Watch(int64_t from) {
    WatchRequest w;
    w.key = run_.prefix;
    w.range_end = PrefixEnd(run_.prefix);
    w.start_revision = from;
    watch_ = client_.StartWatch(w, this);
  }

  // Sends code `code` of `room` through this frontend.
  void Send(int room, int64_t code) {
    TurnRoom& r = run_.rooms[room];
    RecordWrite w;
    {
      std::lock_guard l(r.mu);
      w.key = run_.Key("OrtakDB", room);
      w.value = TurnRecord(code);
      w.mod_revision = r.revision;
      w.guards = {{run_.Key("Rooms", room), r.guard}};
      r.sent = Clock::now();
    }
    committer_.Submit(std::move(w), [this](const WriteResult& res) {
      if (res.conflict) run_.conflicts++;
      else if (!res.status.ok()) run_.errors++;
    });
  }

  void OnEvents(const std::vector<WatchEvent>& events) override {
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    const std::string top = run_.prefix + "OrtakDB/r";
    for (const auto& e : events) {
      if (e.kv.key.compare(0, top.size(), top) != 0) continue;
      int room = std::atoi(e.kv.key.c_str() + top.size());
      int64_t code = CodeOf(e.kv.value);
      if (room < 0 || static_cast<size_t>(room) >= seen_.size()) continue;
      // Every frontend sees every room's codes, one after the other.
      if (code != seen_[room] + 1) reordered_++;
      seen_[room] = code;
      ++events_;
      int next_side = static_cast<int>(code % 2);
      if ((room + next_side) % run_.n != index_) continue;
      Clock::time_point sent;
      {
        TurnRoom& r = run_.rooms[room];
        std::lock_guard l(r.mu);
        r.revision = e.kv.mod_revision;
        sent = r.sent;
      }
      auto rep = now.time_since_epoch().count();
      if (rep >= run_.window_start && rep < run_.window_end) {
        ++turns_;
        ms_.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
      }
      if (run_.sending) Send(room, code + 1);
    }
  }
  void OnProgress(int64_t) override {}
  void OnCompacted(int64_t) override { run_.errors++; }
  void OnEnded(const salvo::etcd::Status& s) override {
    if (s.error != Error::Canceled) run_.errors++;
  }

  Client& client() { return client_; }
  Committer& committer() { return committer_; }
  int64_t turns() const {
    std::lock_guard lock(mu_);
    return turns_;
  }
  int64_t events() const { return events_.load(); }
  int64_t reordered() const {
    std::lock_guard lock(mu_);
    return reordered_;
  }
  int64_t last_seen(int room) const {
    std::lock_guard lock(mu_);
    return seen_[room];
  }
  std::vector<double> latencies() const {
    std::lock_guard lock(mu_);
    return ms_;
  }

 private:
  static ClientOptions Options(const std::vector<std::string>& endpoints, int index) {
    ClientOptions o;
    // Each frontend starts on another member, as the servers would behind a
    // load balancer; etcd forwards the writes to its leader.
    o.endpoints = endpoints;
    std::rotate(o.endpoints.begin(), o.endpoints.begin() + index % o.endpoints.size(), o.endpoints.end());
    return o;
  }
  static CommitterOptions CommitterFor(const TurnRun& run, int index, const TurnOptions& o) {
    CommitterOptions c;
    c.marker_key = run.prefix.substr(0, run.prefix.size() - 1) + "-commit/" + std::to_string(index);
    c.max_ops = o.max_ops;
    c.in_flight = o.in_flight;
    return c;
  }
  Client client_;
  Committer committer_;
  std::shared_ptr<salvo::etcd::Watch> watch_;
  int index_;
  TurnRun& run_;
  mutable std::mutex mu_;  // the watch's reports and the figures read after the run
  std::vector<int64_t> seen_;
  int64_t turns_ = 0, reordered_ = 0;
  std::atomic<int64_t> events_{0};
  std::vector<double> ms_;
};

int RunTurns(testing::LocalCluster& cluster, const TurnOptions& o) {
  std::printf("etcd alone, the turn-passing load: %d rooms, %g s measured after %g s, "
              "committers with %zu Txns in flight and up to %zu writes each, %ld cores, load %s\n",
              o.rooms, o.seconds, o.warmup, o.in_flight, o.max_ops, sysconf(_SC_NPROCESSORS_ONLN),
              [] {
                std::ifstream in("/proc/loadavg");
                std::string a, b, c;
                in >> a >> b >> c;
                static std::string s;
                s = a + " " + b + " " + c;
                return s.c_str();
              }());
  int failures = 0;
  for (int n : o.frontends) {
    TurnRun run(o.rooms);
    run.prefix = "turns" + std::to_string(n) + "/";
    run.n = n;
    std::vector<std::unique_ptr<TurnFrontend>> fe;
    for (int f = 0; f < n; ++f) fe.push_back(std::make_unique<TurnFrontend>(cluster.endpoints(), f, run, o));
    // The rooms and their records, through the first frontend's committer.
    {
      std::atomic<int> left{2 * o.rooms};
      std::atomic<int64_t> top{0};
      std::promise<void> all;
      for (int i = 0; i < o.rooms; ++i) {
        for (const char* t : {"Rooms", "OrtakDB"}) {
          std::string value = t[0] == 'R' ? R"({"PlayerA":"a","PlayerB":"b","PlayerBReady":true})" : TurnRecord(0);
          RecordWrite w;
          w.key = run.Key(t, i);
          w.value = value;
          fe[0]->committer().Submit(std::move(w), [&, i, t](const WriteResult& r) {
            if (!r.status.ok()) run.errors++;
            {
              std::lock_guard l(run.rooms[i].mu);
              (t[0] == 'R' ? run.rooms[i].guard : run.rooms[i].revision) = r.revision;
            }
            int64_t seen = top.load();
            while (r.revision > seen && !top.compare_exchange_weak(seen, r.revision)) {
            }
            if (--left == 0) all.set_value();
          });
        }
      }
      all.get_future().wait();
      for (auto& f : fe) f->Watch(top + 1);
    }
    auto pids = cluster.pids();
    std::vector<double> before;
    for (int pid : pids) before.push_back(CpuOf(pid));
    double own_before = OwnCpu();
    auto start = Clock::now();
    auto ws = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
    auto we = ws + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    run.window_start = ws.time_since_epoch().count();
    run.window_end = we.time_since_epoch().count();
    run.sending = true;
    for (int i = 0; i < o.rooms; ++i) fe[i % n]->Send(i, 1);
    std::this_thread::sleep_until(we);
    run.sending = false;
    double own = OwnCpu() - own_before;
    std::vector<double> etcd_cpu;
    for (size_t m = 0; m < pids.size(); ++m) etcd_cpu.push_back(CpuOf(pids[m]) - before[m]);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Settled: the writes still on their way have reached every feed.
    bool settled = false;
    for (int tries = 0; tries < 30 && !settled; ++tries) {
      auto total = [&] {
        int64_t t = 0;
        for (auto& f : fe) t += f->events();
        return t;
      };
      int64_t was = total();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      settled = total() == was;
    }
    int64_t lost = 0;
    for (int i = 0; i < o.rooms; ++i) {
      int64_t last = fe[0]->last_seen(i);
      for (auto& f : fe)
        if (f->last_seen(i) != last) lost++;
    }
    int64_t turns = 0, reordered = 0, txns = 0, committed = 0;
    std::vector<double> ms;
    for (auto& f : fe) {
      turns += f->turns();
      reordered += f->reordered();
      std::vector<double> own = f->latencies();
      ms.insert(ms.end(), own.begin(), own.end());
      auto st = f->committer().stats();
      txns += st.txns;
      committed += st.committed;
    }
    double etcd_total = 0;
    std::string members;
    for (double c : etcd_cpu) {
      etcd_total += c;
      char b[32];
      std::snprintf(b, sizeof b, "%s%.1f", members.empty() ? "" : " ", c);
      members += b;
    }
    std::printf("%d frontend(s): %.0f turns/s, write to the other side's watch p50 %.1f ms, p99 %.1f ms; "
                "%.0f writes per Txn; cpu over %.1f s: etcd %s s (%.0f us per write), the clients %.1f s; "
                "%lld conflicts, %lld errors, %lld reordered, %lld rooms where a feed lagged at the end%s\n",
                n, turns / o.seconds, Percentile(ms, 0.5), Percentile(ms, 0.99),
                txns ? static_cast<double>(committed) / txns : 0, elapsed, members.c_str(),
                committed ? etcd_total * 1e6 / committed : 0, own, static_cast<long long>(run.conflicts),
                static_cast<long long>(run.errors), static_cast<long long>(reordered), static_cast<long long>(lost),
                settled ? "" : " (not settled)");
    const Committer::Timings& t = fe[0]->committer().timings();
    std::printf("  the first stand-in's writes: queued %s; Txn %s\n", t.queued.Describe().c_str(),
                t.txn.Describe().c_str());
    std::fflush(stdout);
    if (run.errors || run.conflicts || reordered || lost) failures++;
  }
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--turns") == 0) {
    TurnOptions o;
    for (int i = 2; i + 1 < argc; i += 2) {
      std::string a = argv[i], v = argv[i + 1];
      if (a == "--frontends") {
        o.frontends.clear();
        for (size_t at = 0; at < v.size();) {
          size_t comma = v.find(',', at);
          if (comma == std::string::npos) comma = v.size();
          o.frontends.push_back(std::max(1, std::atoi(v.substr(at, comma - at).c_str())));
          at = comma + 1;
        }
      } else if (a == "--rooms") {
        o.rooms = std::max(1, std::atoi(v.c_str()));
      } else if (a == "--seconds") {
        o.seconds = std::max(0.5, std::atof(v.c_str()));
      } else if (a == "--warmup") {
        o.warmup = std::max(0.0, std::atof(v.c_str()));
      } else if (a == "--in-flight") {
        o.in_flight = static_cast<size_t>(std::max(1, std::atoi(v.c_str())));
      } else if (a == "--one-member") {
        o.one_member = v == "1";
      } else if (a == "--max-ops") {
        o.max_ops = static_cast<size_t>(std::max(8, std::atoi(v.c_str())));
      } else {
        std::fprintf(stderr, "unknown option %s\n", a.c_str());
        return 2;
      }
    }
    testing::LocalCluster cluster;
    if (!testing::StartOrSay(cluster)) return 1;
    return RunTurns(cluster, o);
  }
  int writes = argc > 1 ? std::atoi(argv[1]) : 50000;
  testing::LocalCluster cluster;
  if (!testing::StartOrSay(cluster)) return 1;
  ClientOptions o;
  o.endpoints = cluster.endpoints();
  Client writer(o), reader(o);
  testing::Strand strand;
  tree::TreeStore store;
  Latency latency;
  Replica replica(
      reader, store, [&](std::function<void()> f) { strand.Post(std::move(f)); }, latency);
  replica.Start();

  // Throughput: every write queued at once; batches of up to 1,000 records.
  // Under a prefix of its own, so the feed below starts from a small tree.
  {
    CommitterOptions co;
    co.marker_key = "salvo-commit/bench";
    co.max_ops = 1000;
    Committer committer(writer, co);
    std::atomic<int> done{0}, failed{0};
    std::promise<void> all;
    auto start = Clock::now();
    for (int i = 0; i < writes; ++i) {
      std::string key = RecordKey("bench/", "Rooms", "t" + std::to_string(i));
      committer.Submit({key, R"({"PlayerA":"u","PlayerAReady":true,"PlayerB":"none"})", 0, {}, false, {}, {}},
                       [&](const WriteResult& r) {
                         if (!r.status.ok()) failed++;
                         if (++done == writes) all.set_value();
                       });
    }
    all.get_future().wait();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    auto st = committer.stats();
    std::printf(
        "committer: %d record writes in %.2f s = %.0f writes/s, %llu txns (%.0f records each), %d "
        "failed\n",
        writes, s, writes / s, static_cast<unsigned long long>(st.txns),
        static_cast<double>(writes) / st.txns, failed.load());
  }

  // Latency: a steady 2,000 writes/s from one frontend, seen by another's feed.
  {
    CommitterOptions co;
    co.marker_key = "salvo-commit/bench-latency";
    Committer committer(writer, co);
    const int n = 4000;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(500 * i));
      std::string record = "l" + std::to_string(i);
      {
        std::lock_guard l(latency.mu);
        latency.sent[record] = Clock::now();
      }
      committer.Submit({RecordKey("salvo/", "Rooms", record), R"({"PlayerA":"u"})", 0, {}, false, {}, {}},
                       nullptr);
    }
    testing::WaitFor(
        [&] {
          std::lock_guard l(latency.mu);
          return latency.sent.empty();
        },
        std::chrono::seconds(30));
    std::lock_guard l(latency.mu);
    std::printf(
        "feed delivery (submit on frontend A -> applied on frontend B) at 2,000 writes/s: "
        "p50 %.2f ms, p99 %.2f ms over %zu writes\n",
        Percentile(latency.ms, 0.50), Percentile(latency.ms, 0.99), latency.ms.size());
  }
  return 0;
}
