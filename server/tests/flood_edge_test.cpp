// Floods at the server's edges, each from one account or one address,
// against the real binary: a bystander on another address must keep being
// served (each of its rounds bounded), the server's resident memory stays
// under a stated bound, and the attacker gets the documented error.
//
// The server runs with small limits so the floods are short: 64 HTTP
// connections in all and 16 per address, 48 WebSocket connections in all,
// 16 per address and 4 per account, 2 s for a request's headers. Loopback
// addresses other than 127.0.0.1 play other clients; 127.0.0.1 is also a
// trusted proxy, so X-Forwarded-For plays more.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "server/tests/edge_client.h"
#include "tests/support/server_process.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

bool Ok(const json::value& v) { return v.is_object() && v.as_object().contains("ok") && v.at("ok") == true; }

std::string ErrorCode(const json::value& v) {
  if (!v.is_object() || !v.as_object().contains("error")) return "";
  return std::string(v.at("error").at("code").as_string());
}

// What the attacker saw, by kind ("429 too_many_attempts", "closed at once"...).
class Seen {
 public:
  void Add(const std::string& what) {
    std::lock_guard lock(mu_);
    ++counts_[what];
  }
  int count(const std::string& what) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(what);
    return it == counts_.end() ? 0 : it->second;
  }
  std::string Describe() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto& [k, v] : counts_) out += k + ": " + std::to_string(v) + "; ";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

std::string HttpOutcome(const HttpReply& r) {
  if (r.status == 0) return "no answer";
  std::string code = ErrorCode(r.body);
  return std::to_string(r.status) + (code.empty() ? "" : " " + code);
}

struct Target {
  unsigned short port;
  std::string victim_email;  // the bystander's address, for the floods aimed at it
};

EdgeOptions From(const std::string& local) {
  EdgeOptions o;
  o.local = local;
  o.timeout = std::chrono::seconds(10);
  return o;
}

std::string NewEmail(const char* who) {
  static std::atomic<int> n{0};
  return std::string(who) + std::to_string(n++) + "-" + std::to_string(::getpid()) + "@salvo.example";
}

// The attacks: each runs until `stop` and records what it was answered.
void AccountConnections(const Target& t, const std::atomic<bool>& stop, Seen& seen) {
  HttpReply up = EdgeAccount(t.port, "signup", NewEmail("hoarder"), "482916", From("127.0.0.5"));
  ASSERT_EQ(up.status, 200) << up.text;
  std::string token(up.body.at("token").as_string());
  std::vector<std::unique_ptr<EdgeWs>> held;
  for (int i = 0; !stop && i < 200; ++i) {
    // Spread over addresses so the per-address limit is not what stops it.
    auto ws = std::make_unique<EdgeWs>(t.port, From("127.0.0." + std::to_string(5 + i % 5)));
    if (!ws->connected()) {
      seen.Add("upgrade " + std::to_string(ws->refused_status()));
      continue;
    }
    json::value a = ws->Auth(token);
    if (Ok(a)) {
      held.push_back(std::move(ws));
      continue;
    }
    seen.Add("auth " + ErrorCode(a));
    if (ws->WaitClose(std::chrono::seconds(5)) == 1008) seen.Add("closed 1008");
  }
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void AddressWebsockets(const Target& t, const std::atomic<bool>& stop, Seen& seen) {
  std::vector<std::unique_ptr<EdgeWs>> held;  // never authenticated
  for (int i = 0; !stop && i < 100; ++i) {
    auto ws = std::make_unique<EdgeWs>(t.port, From("127.0.0.2"));
    if (ws->connected())
      held.push_back(std::move(ws));
    else
      seen.Add("upgrade " + std::to_string(ws->refused_status()));
  }
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void HalfOpenRequests(const Target& t, const std::atomic<bool>& stop, Seen& seen) {
  net::io_context ioc;
  while (!stop) {
    struct Held {
      std::unique_ptr<tcp::socket> s;
      Clock::time_point opened;
      bool done = false;
    };
    std::vector<Held> held;
    for (int i = 0; i < 100; ++i) {
      auto s = std::make_unique<tcp::socket>(ioc);
      boost::system::error_code ec;
      s->open(tcp::v4(), ec);
      s->bind(tcp::endpoint(net::ip::make_address("127.0.0.3"), 0), ec);
      s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), t.port), ec);
      if (ec) {
        seen.Add("connect failed");
        continue;
      }
      net::write(*s, net::buffer(std::string("GET /healthz HTTP/1.1\r\nHo")), ec);
      held.push_back({std::move(s), Clock::now()});
    }
    // Wait for the server to close them: at once over the limit, at the
    // headers' deadline otherwise.
    std::size_t open = held.size();
    auto until = Clock::now() + std::chrono::seconds(6);
    while (open > 0 && Clock::now() < until && !stop) {
      std::vector<pollfd> fds;
      std::vector<Held*> which;
      for (auto& h : held)
        if (!h.done) {
          fds.push_back({h.s->native_handle(), POLLIN, 0});
          which.push_back(&h);
        }
      poll(fds.data(), fds.size(), 100);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char byte;
        boost::system::error_code ec;
        which[i]->s->read_some(net::buffer(&byte, 1), ec);
        if (!ec) continue;  // an answer would be a fault; the next read shows the close
        which[i]->done = true;
        --open;
        auto after = Clock::now() - which[i]->opened;
        seen.Add(after < std::chrono::milliseconds(1000) ? "closed at once" : "closed at the headers' deadline");
      }
    }
  }
}

void SignInLoop(const Target& t, const std::atomic<bool>& stop, Seen& seen) {
  const std::string email = NewEmail("looper");
  HttpReply up = EdgeAccount(t.port, "signup", email, "482916", From("127.0.0.4"));
  ASSERT_EQ(up.status, 200) << up.text;
  std::vector<std::thread> loops;
  for (int i = 0; i < 12; ++i)
    loops.emplace_back([&] {
      while (!stop) seen.Add(HttpOutcome(EdgeAccount(t.port, "signin", email, "482916", From("127.0.0.4"))));
    });
  for (auto& l : loops) l.join();
}

void GuessesAtTheVictim(const Target& t, const std::atomic<bool>& stop, Seen& seen) {
  // From one address, through the trusted proxy's header.
  EdgeOptions o = From("127.0.0.1");
  o.headers = {{"X-Forwarded-For", "203.0.113.66"}};
  while (!stop) seen.Add(HttpOutcome(EdgeAccount(t.port, "signin", t.victim_email, "wrong-guess", o)));
}

void OversizedHeaders(const Target& t, const std::atomic<bool>& stop, Seen& seen) {
  EdgeOptions o = From("127.0.0.6");
  o.headers = {{"X-Padding", std::string(20000, 'p')}};
  for (int i = 0; !stop && i < 200; ++i) seen.Add(HttpOutcome(EdgeRequest(t.port, "GET", "/healthz", "", o)));
}

struct Flood {
  const char* name;
  std::function<void(const Target&, const std::atomic<bool>&, Seen&)> attack;
  std::vector<std::pair<std::string, int>> expected;  // outcome and how many at least
};

void PrintTo(const Flood& f, std::ostream* os) { *os << f.name; }

const Flood kFloods[] = {
    {"AccountWebsockets", AccountConnections, {{"auth too_many_connections", 20}, {"closed 1008", 20}}},
    {"AddressWebsockets", AddressWebsockets, {{"upgrade 503", 50}}},
    {"HalfOpenRequests", HalfOpenRequests, {{"closed at once", 50}, {"closed at the headers' deadline", 16}}},
    {"SignInLoopOfOneAccount", SignInLoop, {{"429 too_many_attempts", 20}}},
    {"WrongPasswordsForAnotherPlayer", GuessesAtTheVictim,
     {{"401 wrong_credentials", 5}, {"429 too_many_attempts", 5}}},
    {"OversizedHeaders", OversizedHeaders, {{"431 headers_too_large", 50}}},
};

class FloodEdge : public ::testing::TestWithParam<Flood> {};

TEST_P(FloodEdge, ABystanderIsServedWhileOneAccountOrOneAddressFloods) {
  const Flood& f = GetParam();
  constexpr long kMemoryBoundKiB = 256 * 1024;  // over the bystander's first round
  const auto kRoundBound = std::chrono::seconds(8);
  const auto kFloodTime = std::chrono::seconds(5);

  {
    salvo::testing::ServerProcess server(SALVO_SERVER_BINARY);
    server.SetArgs({"--trusted-proxy", "127.0.0.1", "--limit", "max_http_connections=64", "--limit",
                    "max_http_connections_per_address=16", "--limit", "max_connections=48", "--limit",
                    "max_connections_per_address=16", "--limit", "max_connections_per_account=4", "--limit",
                    "http_header_timeout=2"});
    ASSERT_TRUE(server.Start());
    const auto port = static_cast<unsigned short>(server.port());
    const std::string email = NewEmail("bystander");
    HttpReply up = EdgeAccount(port, "signup", email, "735102");
    ASSERT_EQ(up.status, 200) << up.text;
    std::string token(up.body.at("token").as_string());

    // One round of what a player does: health, a sign-in every third round
    // (a player signs in rarely), a connection with a read. Empty when all
    // went well, else what failed.
    int signins = 0;
    auto round = [&]() -> std::string {
      HttpReply h = EdgeRequest(port, "GET", "/healthz");
      if (h.status != 200) return "healthz: " + HttpOutcome(h) + " " + h.text;
      if (signins++ % 3 == 0) {
        HttpReply in = EdgeAccount(port, "signin", email, "735102");
        if (in.status != 200) return "sign-in: " + HttpOutcome(in);
        token = std::string(in.body.at("token").as_string());
      }
      EdgeWs ws(port);
      if (!ws.connected()) return "connect: " + std::to_string(ws.refused_status());
      json::value a = ws.Auth(token);
      if (!Ok(a)) return "auth: " + json::serialize(a);
      json::value g = ws.Call(json::object{{"op", "get"}, {"id", 2}, {"path", "Rooms"}});
      if (!Ok(g)) return "get: " + json::serialize(g);
      return "";
    };
    ASSERT_EQ(round(), "");
    const long baseline = ResidentKiB(server.pid());
    long peak = baseline;

    Seen seen;
    std::atomic<bool> stop{false};
    std::thread attacker([&] { f.attack(Target{port, email}, stop, seen); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the flood build up
    int rounds = 0;
    for (auto end = Clock::now() + kFloodTime; Clock::now() < end; ++rounds) {
      auto start = Clock::now();
      std::string failed = round();
      auto took = Clock::now() - start;
      EXPECT_EQ(failed, "") << "round " << rounds << "; the attacker saw " << seen.Describe();
      EXPECT_LT(took, kRoundBound) << "round " << rounds;
      peak = std::max(peak, ResidentKiB(server.pid()));
      if (!failed.empty()) break;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(400));
    }
    stop = true;
    attacker.join();
    EXPECT_GT(rounds, 0);
    EXPECT_LT(peak - baseline, kMemoryBoundKiB) << "resident memory grew from " << baseline << " KiB to " << peak;
    for (const auto& [what, at_least] : f.expected)
      EXPECT_GE(seen.count(what), at_least) << what << "; the attacker saw " << seen.Describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodEdge, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace salvo::server::testing
