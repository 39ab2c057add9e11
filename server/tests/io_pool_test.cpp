// The server's threads: work posted to a connection's context runs in the
// order it was posted, whichever threads posted it. The tree hands a
// connection its frames from whichever thread runs the tree at the moment
// (often the connection's own), and a listener's reports must arrive in the
// order they were made.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/io_pool.h"

namespace salvo::server::testing {
namespace {

namespace net = boost::asio;

TEST(IoPool, WorkPostedFromAContextsOwnThreadAndFromOthersRunsInPostingOrder) {
  // Who posts each item, in turn, while one handler runs on the context:
  // 'o' the context's own thread (from inside that handler), 'x' another
  // thread (which has posted before the next item is posted).
  struct Case {
    const char* posters;
  };
  const Case cases[] = {{"ox"}, {"xo"}, {"oxo"}, {"xox"}, {"ooxx"}, {"oxxoxo"}};
  IoPool pool(2);
  pool.Run();
  net::io_context& ctx = pool.next();
  for (const Case& c : cases) {
    const std::string posters = c.posters;
    std::mutex mu;
    std::vector<int> ran;  // under mu
    std::promise<void> all;
    auto item = [&](int i) {
      return [&, i] {
        std::lock_guard lock(mu);
        ran.push_back(i);
        if (ran.size() == posters.size()) all.set_value();
      };
    };
    net::post(ctx, [&] {
      for (int i = 0; i < static_cast<int>(posters.size()); ++i) {
        if (posters[i] == 'o') {
          net::post(ctx, item(i));
        } else {
          std::thread other([&, i] { net::post(ctx, item(i)); });
          other.join();
        }
      }
    });
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << posters;
    std::vector<int> expected;
    for (int i = 0; i < static_cast<int>(posters.size()); ++i) expected.push_back(i);
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, expected) << "posted by " << posters;
  }
  pool.Stop();
}

}  // namespace
}  // namespace salvo::server::testing
