// The tree's serial runner: one item at a time, in order, on the caller's
// thread when idle, never inside another item.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "server/serial_runner.h"

namespace salvo::server::testing {
namespace {

namespace net = boost::asio;

// A home context with its own thread, as the server's first context.
struct Home {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  std::thread thread{[this] { ioc.run(); }};
  ~Home() {
    work.reset();
    thread.join();
  }
};

TEST(SerialRunner, ItemsFromManyThreadsRunOneAtATimeEachThreadsInOrder) {
  Home home;
  SerialRunner runner(home.ioc);
  constexpr int kThreads = 6, kItems = 3000;
  std::atomic<int> inside{0}, overlaps{0};
  // Touched only inside items: a data race here is what the runner prevents.
  std::vector<int> last(kThreads, -1);
  int out_of_order = 0, ran = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        auto item = [&, t, i] {
          if (inside.fetch_add(1) != 0) overlaps++;
          if (last[t] != i - 1) ++out_of_order;
          last[t] = i;
          ++ran;
          inside.fetch_sub(1);
        };
        // Both ways in, as the server uses them.
        if (i % 5 == 0) {
          runner.Post(item);
        } else {
          runner.Run(item, i % 3);
        }
      }
    });
  for (auto& c : callers) c.join();
  // Queued behind everything handed in before it (what callers left runs
  // on the home context).
  std::promise<int> p;
  runner.Post([&] { p.set_value(ran); });
  EXPECT_EQ(p.get_future().get(), kThreads * kItems);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(out_of_order, 0);
}

TEST(SerialRunner, RunOnAnIdleRunnerRunsHerePostRunsAtHome) {
  Home home;
  SerialRunner runner(home.ioc);
  std::thread::id ran_on;
  bool inside = false;
  runner.Run([&] {
    ran_on = std::this_thread::get_id();
    inside = runner.RunningHere();
  });
  // Done before Run returned, on this thread.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(inside);
  EXPECT_FALSE(runner.RunningHere());

  std::promise<std::thread::id> posted;
  runner.Post([&] { posted.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(posted.get_future().get(), home.thread.get_id());
}

TEST(SerialRunner, AnItemHandedInByAnItemRunsAfterIt) {
  Home home;
  SerialRunner runner(home.ioc);
  std::vector<std::string> order;
  runner.Run([&] {
    order.push_back("outer starts");
    runner.Run([&] { order.push_back("inner"); });
    order.push_back("outer ends");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"outer starts", "outer ends", "inner"}));
}

TEST(SerialRunner, ACallerRunsItsBatchesAndTheHomeContextTheRestInOrder) {
  struct Case {
    std::size_t batches;
    int here;  // how many of the items 0..4 run on the caller's thread
  } cases[] = {{0, 1}, {1, 3}, {2, 5}};
  for (const Case& c : cases) {
    Home home;
    SerialRunner runner(home.ioc);
    std::vector<std::pair<int, std::thread::id>> ran;
    std::promise<void> last;
    auto item = [&](int i) {
      return [&, i] {
        ran.push_back({i, std::this_thread::get_id()});
        if (i == 4) last.set_value();
      };
    };
    // Item 0 hands in 1 and 2 (the first batch), item 1 hands in 3 and 4
    // (the second).
    runner.Run(
        [&] {
          item(0)();
          runner.Run(
              [&] {
                item(1)();
                runner.Run(item(3));
                runner.Run(item(4));
              },
              c.batches);
          runner.Run(item(2));
        },
        c.batches);
    last.get_future().wait();
    ASSERT_EQ(ran.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(ran[i].first, i) << c.batches << " batches";
      EXPECT_EQ(ran[i].second, i < c.here ? std::this_thread::get_id() : home.thread.get_id())
          << c.batches << " batches, item " << i;
    }
  }
}

}  // namespace
}  // namespace salvo::server::testing
