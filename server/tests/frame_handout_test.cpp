// Frames handed out by the connections' own threads: a batch wakes each
// context once and each connection writes once; a small batch is written at
// once by the connections that take it and wakes no thread for them;
// batches sent from different threads keep their order on every connection;
// and on a real server, listeners spread over several threads see every
// change in order, whichever way each commit's frames went out, while others
// drop mid-stream, stop reading, or fall behind so that writes are cut short.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/frame_handout.h"
#include "server/io_pool.h"
#include "server/tests/test_support.h"
#include "server/websocket_session.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
namespace net = boost::asio;
using namespace std::chrono_literals;

// A connection that records what reaches it. With a home, what it is given
// is touched on the home's thread only (and read once that thread is done).
class Recorder : public Connection {
 public:
  explicit Recorder(net::io_context* home) : home_(home) {}
  net::io_context* home() override { return home_; }
  void Deliver(OutFrame frame, bool answer) override { DeliverAll({{std::move(frame), answer}}); }
  void DeliverAll(std::vector<Delivery> frames) override {
    std::vector<std::string> texts;
    for (auto& d : frames) texts.push_back(*d.frame.head);
    handoffs.push_back(texts);
  }
  void CloseWith(uint16_t, std::string) override {}
  // On the sending thread.
  bool WriteNow(std::span<Delivery* const> frames) override {
    if (!takes_now) {
      reserved += frames.size();
      return false;
    }
    std::vector<std::string> texts;
    for (const Delivery* d : frames) texts.push_back(*d->frame.head);
    now.push_back(texts);
    return true;
  }
  void Reserve(std::size_t frames) override { reserved += frames; }
  void Stage(OutFrame frame, bool) override {
    if (!home_->get_executor().running_in_this_thread()) off_thread = true;
    staged_.push_back(*frame.head);
  }
  void Send() override {
    if (staged_.empty()) return;
    writes.push_back(std::move(staged_));
    staged_.clear();
  }
  // Every frame written, in order.
  std::vector<std::string> Written() const {
    std::vector<std::string> all;
    for (auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

  std::vector<std::vector<std::string>> writes;    // one entry a Send that had frames
  std::vector<std::vector<std::string>> handoffs;  // without a home: one entry a DeliverAll
  std::vector<std::vector<std::string>> now;       // one entry a WriteNow taken
  bool takes_now = false;
  std::size_t reserved = 0;
  bool off_thread = false;

 private:
  net::io_context* home_;
  std::vector<std::string> staged_;
};

using Texts = std::vector<std::string>;

TEST(FrameHandout, ABatchWakesEachContextOnceAndEachConnectionWritesOnce) {
  // Contexts nobody runs yet: poll() tells how many posts each one got.
  net::io_context c0, c1, c2;
  auto a1 = std::make_shared<Recorder>(&c0), a2 = std::make_shared<Recorder>(&c0);
  auto b1 = std::make_shared<Recorder>(&c1);
  auto homeless = std::make_shared<Recorder>(nullptr);
  struct Add {
    std::shared_ptr<Recorder> to;
    const char* text;
  };
  const Add adds[] = {{a1, "1"}, {b1, "2"}, {a2, "3"}, {a1, "4"}, {homeless, "5"},
                      {b1, "6"}, {homeless, "7"}, {a2, "8"}, {a1, "9"}};
  FrameHandout h;
  for (const Add& a : adds) h.Add(a.to, OutFrame::Whole(a.text), false);
  h.Send();
  EXPECT_TRUE(h.empty());
  // A connection without a home gets its frames at once, in one hand-off.
  EXPECT_EQ(homeless->handoffs, (std::vector<Texts>{{"5", "7"}}));
  EXPECT_TRUE(a1->writes.empty()) << "staged before its thread ran";
  EXPECT_EQ(c0.poll(), 1u);
  EXPECT_EQ(c1.poll(), 1u);
  EXPECT_EQ(c2.poll(), 0u);
  EXPECT_EQ(a1->writes, (std::vector<Texts>{{"1", "4", "9"}}));
  EXPECT_EQ(a2->writes, (std::vector<Texts>{{"3", "8"}}));
  EXPECT_EQ(b1->writes, (std::vector<Texts>{{"2", "6"}}));
  for (auto& r : {a1, a2, b1}) EXPECT_FALSE(r->off_thread);
}

TEST(FrameHandout, ASmallBatchIsWrittenAtOnceWhereTakenAndABigOneGoesToTheThreads) {
  net::io_context c0, c1;
  auto now1 = std::make_shared<Recorder>(&c0), later = std::make_shared<Recorder>(&c0);
  auto now2 = std::make_shared<Recorder>(&c1);
  now1->takes_now = now2->takes_now = true;
  FrameHandout small;
  for (auto [to, text] : {std::pair{now1, "1"}, {later, "2"}, {now2, "3"}, {now1, "4"}, {later, "5"}, {now2, "6"}})
    small.Add(to, OutFrame::Whole(text), false);
  small.Send();
  // Each connection is asked once, with its share in order.
  EXPECT_EQ(now1->now, (std::vector<Texts>{{"1", "4"}}));
  EXPECT_EQ(now2->now, (std::vector<Texts>{{"3", "6"}}));
  // Nothing is left for c1's thread: it is not woken. The connection that
  // did not take its frames holds their place and gets them on its thread.
  EXPECT_EQ(c1.poll(), 0u);
  EXPECT_EQ(later->reserved, 2u);
  EXPECT_EQ(c0.poll(), 1u);
  EXPECT_EQ(later->writes, (std::vector<Texts>{{"2", "5"}}));
  EXPECT_TRUE(now1->writes.empty());

  // Over the bound, every frame goes to its thread, its place held.
  FrameHandout big;
  Texts to1, to2;
  for (std::size_t i = 0; i <= FrameHandout::kWriteNowMax; ++i) {
    std::string text = "b" + std::to_string(i);
    (i % 2 ? to1 : to2).push_back(text);
    big.Add(i % 2 ? now1 : now2, OutFrame::Whole(text), false);
  }
  big.Send();
  EXPECT_EQ(now1->now.size() + now2->now.size(), 2u) << "no write at once";
  EXPECT_EQ(now1->reserved, to1.size());
  EXPECT_EQ(now2->reserved, to2.size());
  c0.restart();
  c1.restart();
  EXPECT_EQ(c0.poll(), 1u);
  EXPECT_EQ(c1.poll(), 1u);
  EXPECT_EQ(now1->writes, (std::vector<Texts>{to1}));
  EXPECT_EQ(now2->writes, (std::vector<Texts>{to2}));
}

TEST(FrameHandout, OneHandoutSentAgainCarriesEachBatchAndNothingOfTheLast) {
  // Kept across batches (as the tree service keeps its own): a big batch,
  // then smaller ones to fewer contexts, then one without a home, then a
  // big one again. Each batch reaches exactly its connections, once.
  net::io_context c0, c1;
  auto a = std::make_shared<Recorder>(&c0), b = std::make_shared<Recorder>(&c1);
  auto homeless = std::make_shared<Recorder>(nullptr);
  struct Batch {
    const char* name;
    std::vector<std::pair<std::shared_ptr<Recorder>, std::string>> frames;
    std::size_t posts0, posts1;
  };
  std::vector<Batch> batches;
  Batch big{"a big one to both contexts", {}, 1, 1};
  for (std::size_t i = 0; i <= FrameHandout::kWriteNowMax; ++i)
    big.frames.emplace_back(i % 3 ? a : b, "big" + std::to_string(i));
  batches.push_back(big);
  batches.push_back({"a small one to one context", {{b, "s1"}, {b, "s2"}}, 0, 1});
  batches.push_back({"one without a home", {{homeless, "h1"}, {homeless, "h2"}}, 0, 0});
  batches.push_back({"one frame to the other context", {{a, "one"}}, 1, 0});
  big.name = "a big one again";
  batches.push_back(big);

  FrameHandout h;
  for (const Batch& batch : batches) {
    SCOPED_TRACE(batch.name);
    for (auto* r : {a.get(), b.get(), homeless.get()}) r->writes.clear(), r->handoffs.clear();
    Texts want_a, want_b, want_homeless;
    for (const auto& [to, text] : batch.frames) {
      (to == a ? want_a : to == b ? want_b : want_homeless).push_back(text);
      h.Add(to, OutFrame::Whole(text), false);
    }
    EXPECT_FALSE(h.empty());
    h.Send();
    EXPECT_TRUE(h.empty());
    c0.restart();
    c1.restart();
    EXPECT_EQ(c0.poll(), batch.posts0);
    EXPECT_EQ(c1.poll(), batch.posts1);
    EXPECT_EQ(a->Written(), want_a);
    EXPECT_EQ(b->Written(), want_b);
    EXPECT_EQ(homeless->handoffs, want_homeless.empty() ? std::vector<Texts>{} : std::vector<Texts>{want_homeless});
  }
}

TEST(FrameHandout, BatchesSentFromTwoThreadsInTurnKeepTheirOrderOnEveryConnection) {
  // As the committer and the tree's runner do: each sends a batch only once
  // the other's Send has returned, while the contexts run.
  IoPool pool(4);
  pool.Run();
  std::vector<std::shared_ptr<Recorder>> conns;
  for (int i = 0; i < 9; ++i) conns.push_back(std::make_shared<Recorder>(&pool.next()));
  std::vector<Texts> expected(conns.size());
  std::mt19937 rng(7);
  std::vector<FrameHandout> batches(400);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    int frames = 1 + static_cast<int>(rng() % 12);
    for (int f = 0; f < frames; ++f) {
      std::size_t c = rng() % conns.size();
      std::string text = std::to_string(b) + "." + std::to_string(f);
      expected[c].push_back(text);
      batches[b].Add(conns[c], OutFrame::Whole(text), false);
    }
  }
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0;  // under mu: the batch to send next
  auto sender = [&](std::size_t parity) {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return next >= batches.size() || next % 2 == parity; });
      if (next >= batches.size()) return;
      batches[next].Send();
      ++next;
      cv.notify_all();
    }
  };
  std::thread even(sender, 0), odd(sender, 1);
  even.join();
  odd.join();
  // Every context has run what was posted before this.
  for (int i = 1; i < pool.size(); ++i) {
    std::promise<void> done;
    net::post(pool.next(), [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
  pool.Stop();
  for (std::size_t c = 0; c < conns.size(); ++c) {
    EXPECT_EQ(conns[c]->Written(), expected[c]) << "connection " << c;
    EXPECT_FALSE(conns[c]->off_thread) << "connection " << c;
  }
}

// ---- on a real server --------------------------------------------------------------

struct Listener {
  std::unique_ptr<WsClient> client;
  json::value listen;  // its listen id
};

// Opens a connection of `a` listening on `path`; the first report (the
// current value) has been read.
Listener Listen(unsigned short port, const Account& a, const std::string& path) {
  Listener l{std::make_unique<WsClient>(port), nullptr};
  EXPECT_TRUE(l.client->Auth(a.token));
  json::value answer = l.client->Call({{"op", "listen"}, {"id", 1}, {"path", path}});
  l.listen = answer.at("listen");
  auto first = l.client->Recv();
  EXPECT_TRUE(first && first->at("listen") == l.listen);
  return l;
}

// The values of `n` the listener reports, until `last` or until nothing comes.
std::vector<int64_t> Reported(Listener& l, int64_t last) {
  std::vector<int64_t> seen;
  while (seen.empty() || seen.back() < last) {
    auto v = l.client->Recv(20s);
    if (!v) break;
    seen.push_back(v->at("value").at("n").as_int64());
  }
  return seen;
}

// 0, 1, ..., n - 1: every write's value, in order.
std::vector<int64_t> Upto(int n) {
  std::vector<int64_t> all;
  for (int i = 0; i < n; ++i) all.push_back(i);
  return all;
}

ServerOptions Options(int io_threads) {
  ServerOptions o;
  o.io_threads = io_threads;
  o.limits.max_connections_per_account = 64;
  return o;
}

// How the writer sends its writes: in bursts of these sizes, each burst
// sent without waiting and then all its answers read, round and round. A
// burst of one makes commits of one update, whose few frames are written
// at once; a long burst makes commits of many, handed to the threads.
struct Pattern {
  const char* name;
  std::vector<int> bursts;
  bool at_once;     // some commits' frames are written at once
  bool handed_out;  // some go through the connections' threads
};

void PrintTo(const Pattern& p, std::ostream* os) { *os << p.name; }

class FrameHandoutOrder : public ::testing::TestWithParam<Pattern> {};

TEST_P(FrameHandoutOrder, ListenersOnEveryThreadSeeEveryChangeInOrderWhileOthersDrop) {
  const Pattern& pattern = GetParam();
  // Three connection threads: the connections go to them in turn.
  TestServer server(Options(4));
  Account a = SignUp(server.port());
  const std::string path = "Users/" + a.uid;
  WsClient writer(server.port());
  ASSERT_TRUE(writer.Auth(a.token));
  json::value own = writer.Call({{"op", "listen"}, {"id", "own"}, {"path", path}}).at("listen");
  ASSERT_TRUE(writer.Recv());  // the current value
  std::vector<Listener> listeners;
  for (int i = 0; i < 8; ++i) listeners.push_back(Listen(server.port(), a, path));
  const std::size_t writes_before = WebsocketSession::WritesTotal();
  const std::size_t at_once_before = WebsocketSession::WritesAtOnceTotal();

  constexpr int kWrites = 300;
  std::vector<std::vector<int64_t>> seen(listeners.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    readers.emplace_back([&, i] {
      if (i % 3 == 0) {
        // Gone mid-stream: its socket closes while frames are on their way.
        seen[i] = Reported(listeners[i], 40);
        listeners[i].client.reset();
        return;
      }
      seen[i] = Reported(listeners[i], kWrites - 1);
    });
  }
  // The writer's own event for a write comes before the write's answer.
  std::vector<std::string> order, expected;
  for (int sent = 0, b = 0; sent < kWrites; ++b) {
    const int burst = std::min(pattern.bursts[b % pattern.bursts.size()], kWrites - sent);
    for (int i = sent; i < sent + burst; ++i) {
      writer.Send({{"op", "update"}, {"id", i}, {"path", path}, {"value", {{"n", i}}}});
      expected.push_back("event " + std::to_string(i));
      expected.push_back("answer " + std::to_string(i));
    }
    sent += burst;
    while (order.size() < expected.size()) {
      auto v = writer.Recv(20s);
      ASSERT_TRUE(v) << "after " << order.size() << " frames";
      if (v->as_object().contains("listen")) {
        ASSERT_EQ(v->at("listen"), own);
        order.push_back("event " + std::to_string(v->at("value").at("n").as_int64()));
      } else {
        ASSERT_EQ(v->at("ok"), true) << json::serialize(*v);
        order.push_back("answer " + std::to_string(v->at("id").as_int64()));
      }
    }
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(order, expected);
  const std::vector<int64_t> all = Upto(kWrites);
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    if (i % 3 == 0) {
      std::vector<int64_t> start(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(seen[i].size()));
      EXPECT_EQ(seen[i], start) << "listener " << i << " (dropped)";
    } else {
      EXPECT_EQ(seen[i], all) << "listener " << i;
    }
  }
  // The server goes on serving after the drops.
  EXPECT_EQ(writer.Call({{"op", "get"}, {"id", "last"}, {"path", path}}).at("value").at("n"), kWrites - 1);
  const std::size_t at_once = WebsocketSession::WritesAtOnceTotal() - at_once_before;
  const std::size_t handed_out = WebsocketSession::WritesTotal() - writes_before - at_once;
  if (pattern.at_once) {
    EXPECT_GT(at_once, 0u);
  }
  if (pattern.handed_out) {
    EXPECT_GT(handed_out, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FrameHandoutOrder,
    ::testing::Values(Pattern{"Pipelined", {300}, false, true}, Pattern{"OneAtATime", {1}, true, false},
                      Pattern{"Flipping", {1, 1, 1, 40, 1, 2, 60, 1}, true, true}),
    [](const ::testing::TestParamInfo<Pattern>& p) { return std::string(p.param.name); });

TEST(FrameHandoutServer, WritesCutShortByAFullSocketGoOnWholeAndInOrder) {
  // One connection thread; the queue's bound far above what is written.
  ServerOptions o = Options(2);
  o.limits.max_queued_bytes_per_connection = 64 << 20;
  TestServer server(o);
  Account a = SignUp(server.port());
  const std::string path = "Users/" + a.uid;
  // It reads nothing for the first half, then slowly: the socket's buffers
  // fill, and a write made at once finds room for part of its frames only.
  Listener lagging = Listen(server.port(), a, path);
  // Gone while its socket is full: what was cut short for it is dropped.
  Listener gone = Listen(server.port(), a, path);
  WsClient writer(server.port());
  ASSERT_TRUE(writer.Auth(a.token));
  const std::size_t cut_before = WebsocketSession::CutWritesTotal();
  // 16 MB, one write a round trip: commits of one update, two frames each
  // (the answer, the lagging listener's event) once `gone` is gone.
  constexpr int kWrites = 400;
  const std::string pad(40000, 'x');
  std::atomic<bool> half{false};
  std::vector<int64_t> heard;
  bool intact = true;
  std::thread hear([&] {
    while (!half) std::this_thread::sleep_for(5ms);
    while (heard.empty() || heard.back() < kWrites - 1) {
      auto v = lagging.client->Recv(20s);
      if (!v) break;
      heard.push_back(v->at("value").at("n").as_int64());
      intact = intact && v->at("value").at("pad").as_string() == pad;
      if (heard.size() % 4 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < kWrites; ++i) {
    if (i == kWrites / 4) gone.client.reset();
    if (i == kWrites / 2) half = true;
    json::value v = writer.Call({{"op", "update"}, {"id", i}, {"path", path}, {"value", {{"n", i}, {"pad", pad}}}});
    ASSERT_EQ(v.at("id"), i) << json::serialize(v);
  }
  hear.join();
  const std::vector<int64_t> all = Upto(kWrites);
  EXPECT_EQ(heard, all);
  EXPECT_TRUE(intact) << "a frame's bytes were lost or doubled";
  EXPECT_GT(WebsocketSession::CutWritesTotal(), cut_before) << "no write was cut short: the case did not happen";
}

TEST(FrameHandoutServer, AReaderThatStopsReadingIsClosedWhileItsNeighbourHearsEverything) {
  // One connection thread: the slow reader and its neighbour share it.
  ServerOptions o = Options(2);
  o.limits.max_queued_bytes_per_connection = 1 << 20;
  TestServer server(o);
  Account a = SignUp(server.port());
  const std::string path = "Users/" + a.uid;
  Listener slow = Listen(server.port(), a, path);
  Listener neighbour = Listen(server.port(), a, path);
  WsClient writer(server.port());
  ASSERT_TRUE(writer.Auth(a.token));
  // 24 MB: far more than the kernel's buffers and the queue's bound take
  // (a receive buffer whose reader reads nothing does not grow; a send
  // buffer grows to 4 MiB by default). One write a round trip, so the
  // neighbour, which reads, never falls behind by more than one event.
  constexpr int kWrites = 600;
  const std::string pad(40000, 'x');
  std::vector<int64_t> heard;
  std::thread hear([&] { heard = Reported(neighbour, kWrites - 1); });
  for (int i = 0; i < kWrites; ++i) {
    json::value v = writer.Call({{"op", "update"}, {"id", i}, {"path", path}, {"value", {{"n", i}, {"pad", pad}}}});
    ASSERT_EQ(v.at("id"), i) << json::serialize(v);
  }
  hear.join();
  const std::vector<int64_t> all = Upto(kWrites);
  EXPECT_EQ(heard, all);
  // What it was sent before it fell behind, then the close.
  EXPECT_EQ(slow.client->WaitClose(20s), 1008);
}

}  // namespace
}  // namespace salvo::server::testing
