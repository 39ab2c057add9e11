// Not a test: what the lobby's listing costs at many rooms, before (a get of
// all Rooms, filtered by the client) and after (the filtered get, answered
// from the open-rooms index), on an in-process salvo-server with its SQLite
// store on loopback. Prints the bytes of each answer and the time from
// request to parsed answer (median and slowest of the runs).
//
//   salvo_lobby_bench [ROOMS [OPEN [RUNS]]]     (default 50000 1000 20)
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/tests/open_rooms.h"
#include "server/tests/test_support.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

struct Figure {
  std::size_t bytes = 0, rooms = 0;
  double median_ms = 0, max_ms = 0;
};

Figure Measure(WsClient& ws, const json::object& request, int runs) {
  Figure f;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    json::value a = ws.Call(request);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    f.bytes = json::serialize(a).size();
    const json::value& v = a.at("value");
    f.rooms = v.is_object() ? v.as_object().size() : 0;
  }
  std::sort(ms.begin(), ms.end());
  f.median_ms = ms[ms.size() / 2];
  f.max_ms = ms.back();
  return f;
}

int Run(int rooms, int open, int runs) {
  ServerOptions o;
  o.limits.max_account_bytes = std::size_t{1} << 32;  // one host for every room
  TestServer server(o);
  Account host = SignUp(server.port());
  WsClient ws(server.port());
  if (!ws.Call({{"op", "auth"}, {"id", "a"}, {"token", host.token}, {"protocol", 2}}).at("ok").as_bool()) return 1;
  // Written in batches (the server reads 64 requests ahead per connection).
  const int every = std::max(1, rooms / std::max(1, open));
  auto t0 = Clock::now();
  for (int done = 0; done < rooms;) {
    int batch = std::min(60, rooms - done);
    for (int i = 0; i < batch; ++i) {
      int n = done + i;
      char id[32];
      std::snprintf(id, sizeof id, "room%07d", n);
      ws.Send(json::object{{"op", "update"},
                           {"id", n},
                           {"path", std::string("Rooms/") + id},
                           {"value", {{"PlayerA", host.uid},
                                      {"UsernameA", "host" + std::to_string(n)},
                                      {"PlayerB", "none"},
                                      {"UsernameB", "none"},
                                      {"PlayerAReady", true},
                                      {"PlayerBReady", n % every != 0},
                                      {"Result", "none"}}}});
    }
    for (int i = 0; i < batch; ++i) {
      auto a = ws.Recv(std::chrono::seconds(60));
      if (!a || a->at("ok") != true) {
        std::fprintf(stderr, "a write failed\n");
        return 1;
      }
    }
    done += batch;
  }
  std::printf("%d rooms written in %.1f s\n", rooms, std::chrono::duration<double>(Clock::now() - t0).count());
  Figure before = Measure(ws, {{"op", "get"}, {"id", "all"}, {"path", "Rooms"}}, runs);
  Figure after = Measure(ws, FilteredGet(1, "Rooms", ListingFilter()), runs);
  std::printf("%-28s %12s %8s %12s %12s\n", "listing", "bytes", "rooms", "median ms", "slowest ms");
  std::printf("%-28s %12zu %8zu %12.2f %12.2f\n", "get of Rooms (before)", before.bytes, before.rooms,
              before.median_ms, before.max_ms);
  std::printf("%-28s %12zu %8zu %12.2f %12.2f\n", "filtered get (after)", after.bytes, after.rooms, after.median_ms,
              after.max_ms);
  return 0;
}

}  // namespace
}  // namespace salvo::server::testing

int main(int argc, char** argv) {
  int rooms = argc > 1 ? std::atoi(argv[1]) : 50000;
  int open = argc > 2 ? std::atoi(argv[2]) : 1000;
  int runs = argc > 3 ? std::atoi(argv[3]) : 20;
  if (rooms < 1 || open < 1 || runs < 1) {
    std::fprintf(stderr, "usage: salvo_lobby_bench [ROOMS [OPEN [RUNS]]]\n");
    return 2;
  }
  return salvo::server::testing::Run(rooms, open, runs);
}
