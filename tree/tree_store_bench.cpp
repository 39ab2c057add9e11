// How the store's cost grows with the number of rooms: a turn-code write in a
// server holding N rooms, each with its players' listeners, should cost the
// same for any N (listeners are found by path, not by scanning), and a lobby
// read of Rooms grows with N only.
#include <benchmark/benchmark.h>

#include "tree/tree_store.h"

namespace salvo::tree {
namespace {

using M = Value::Map;

// N rooms with their records, and two listeners per room (room and turn code).
void Fill(TreeStore& s, int rooms, int& reports) {
  for (int i = 0; i < rooms; ++i) {
    const std::string id = "r" + std::to_string(i);
    (void)s.Update("Rooms/" + id,
                   {{"PlayerA", "a" + id}, {"PlayerB", "b" + id}, {"PlayerBReady", true}});
    (void)s.Update("OrtakDB/" + id, {{"besli1", 1}, {"Ust", M{{"abMi", 0}}}});
    const void* client = reinterpret_cast<const void*>(static_cast<uintptr_t>(i + 1));
    (void)s.Listen("Rooms/" + id, client, {client, "ListenRoom"}, [&](const auto&) { ++reports; });
    (void)s.Listen("OrtakDB/" + id + "/Ust", client, {client, "ListenOrtakDB"},
                   [&](const auto&) { ++reports; });
  }
}

void BM_TurnCodeWrite(benchmark::State& state) {
  TreeStore s;
  int reports = 0;
  const int rooms = static_cast<int>(state.range(0));
  Fill(s, rooms, reports);
  int code = 0;
  for (auto _ : state) {
    code = (code + 1) % 8;
    (void)s.Update("OrtakDB/r7", {{"Ust", M{{"abMi", code}}}});
  }
  benchmark::DoNotOptimize(reports);
  state.counters["listeners"] = static_cast<double>(s.listener_count());
}
BENCHMARK(BM_TurnCodeWrite)->Arg(100)->Arg(1000)->Arg(10000);

// What the server asks of the store for one player's turn-code write, with
// room ids as long as the game's (20 bytes, beyond a key's inline bytes,
// sharing their first bytes): the room's two players read for the rules, the
// written record's plain depth and stored bytes, the write itself with the
// two players' listeners on the turn code.
void BM_PlayerWrite(benchmark::State& state) {
  TreeStore s;
  int reports = 0;
  const int rooms = static_cast<int>(state.range(0));
  auto id_of = [](int i) {
    std::string n = std::to_string(i);
    return "-NbenchRoomId" + std::string(7 - n.size(), '0') + n;
  };
  for (int i = 0; i < rooms; ++i) {
    const std::string id = id_of(i);
    (void)s.Update("Rooms/" + id, {{"PlayerA", "a" + id}, {"PlayerB", "b" + id}, {"PlayerBReady", true}});
    (void)s.Update("OrtakDB/" + id, {{"besli1", 1}, {"Ust", M{{"abMi", 0}}}});
    for (int who = 0; who < 2; ++who) {
      const void* client = reinterpret_cast<const void*>(static_cast<uintptr_t>(2 * i + who + 1));
      (void)s.Listen("OrtakDB/" + id + "/Ust", client, {client, "1"}, [&](const auto&) { ++reports; });
    }
  }
  // Each write in another room, as the server's are: the lookups find
  // little of the last one in the caches.
  struct Paths {
    std::string player_a, player_b, record_path;
    std::vector<std::string> record, child;
  };
  std::vector<Paths> paths;
  for (int i = 0; i < rooms; ++i) {
    const std::string id = id_of(i);
    paths.push_back({"Rooms/" + id + "/PlayerA", "Rooms/" + id + "/PlayerB", "OrtakDB/" + id, {"OrtakDB", id},
                     {"OrtakDB", id, "Ust"}});
  }
  int code = 0;
  std::size_t at = 0;
  for (auto _ : state) {
    code = (code + 1) % 8;
    at = (at + 7919) % paths.size();
    const Paths& p = paths[at];
    benchmark::DoNotOptimize(s.Get(p.player_a));
    benchmark::DoNotOptimize(s.Get(p.player_b));
    benchmark::DoNotOptimize(s.PlainDepth(p.record));
    benchmark::DoNotOptimize(s.LeafBytes(p.child));
    benchmark::DoNotOptimize(s.PlainDepth(p.record));
    (void)s.Update(p.record_path, {{"Ust", M{{"abMi", code}}}});
  }
  benchmark::DoNotOptimize(reports);
}
BENCHMARK(BM_PlayerWrite)->Arg(100)->Arg(1000)->Arg(10000);

// One record found among N whose ids share their first 23 bytes (as the
// bench client's rooms do), each lookup another record.
void BM_FindRecord(benchmark::State& state) {
  TreeStore s;
  const int rooms = static_cast<int>(state.range(0));
  std::vector<std::vector<std::string>> records;
  for (int i = 0; i < rooms; ++i) {
    const std::string id = "bench1234t1766580000n0r" + std::to_string(i);
    (void)s.Update("OrtakDB/" + id, {{"Ust", M{{"abMi", 0}}}});
    records.push_back({"OrtakDB", id, "Ust"});
  }
  std::size_t at = 0;
  for (auto _ : state) {
    at = (at + 7919) % records.size();
    benchmark::DoNotOptimize(s.Exists(records[at]));
  }
}
BENCHMARK(BM_FindRecord)->Arg(100)->Arg(1000)->Arg(10000);

void BM_LobbyReadAfterAChange(benchmark::State& state) {
  TreeStore s;
  int reports = 0;
  const int rooms = static_cast<int>(state.range(0));
  Fill(s, rooms, reports);
  bool ready = false;
  for (auto _ : state) {
    ready = !ready;
    (void)s.Update("Rooms/r3", {{"PlayerAReady", ready}});
    benchmark::DoNotOptimize(s.Get("Rooms"));
  }
}
BENCHMARK(BM_LobbyReadAfterAChange)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace salvo::tree

BENCHMARK_MAIN();
