// The live tree and the tree on disk never disagree: random (seeded) writes
// of every shape go through the tree service, and after each batch the tree
// reloaded from the disk (closed cleanly, or left as a crash leaves it) is the
// tree the service served.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "server/disk_tree.h"
#include "server/protocol.h"
#include "server/tests/test_support.h"
#include "server/tree_service.h"

namespace salvo::server::testing {
namespace {
namespace json = boost::json;
namespace net = boost::asio;

// Collects the answers handed to it, and every frame in the order it came.
class Collector : public Connection {
 public:
  void Deliver(OutFrame frame, bool answer) override {
    std::lock_guard lock(mu_);
    ++handoffs_;
    Take(frame, answer);
  }
  void DeliverAll(std::vector<Delivery> frames) override {
    std::lock_guard lock(mu_);
    ++handoffs_;
    for (const Delivery& d : frames) Take(d.frame, d.answer);
  }
  // Every frame so far, and in how many hand-offs they came.
  std::pair<std::vector<json::value>, std::size_t> Frames() {
    std::lock_guard lock(mu_);
    return {frames_, handoffs_};
  }
  void CloseWith(uint16_t, std::string) override {}
  // Waits for `n` answers in all; the last one.
  json::value WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_.size() >= n; })) return nullptr;
    return answers_[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }

 private:
  void Take(const OutFrame& frame, bool answer) {
    std::string text = *frame.head + (frame.body ? *frame.body : std::string()) + std::string(frame.tail);
    json::value v = json::parse(text);
    frames_.push_back(v);
    if (answer) answers_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::value> answers_;
  std::vector<json::value> frames_;
  std::size_t handoffs_ = 0;
};

// A tree service on a data file, with its own I/O threads.
class Service {
 public:
  Service(const std::string& file, bool fold_on_close) : disk_(Options(fold_on_close)) {
    std::string error;
    ok_ = disk_.Open(file, &error);
    EXPECT_TRUE(ok_) << error;
    service_ = std::make_unique<TreeService>(ioc_, disk_, limits_, [] {});
    ok_ = ok_ && service_->Load(&error);
    EXPECT_TRUE(ok_) << error;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Service() {
    std::promise<void> drained;
    service_->Drain([&] { drained.set_value(); });
    drained.get_future().wait();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    service_.reset();
  }
  bool ok() const { return ok_; }
  Collector& conn() { return *conn_; }
  std::pair<int64_t, int64_t> StoredBytes(const std::string& record, const std::string& uid) {
    return service_->StoredBytes(record, uid).get();
  }
  // Sends a request as `uid`; returns its answer.
  json::value Call(const std::string& uid, const json::object& request) {
    Decoded d = DecodeRequest(json::serialize(request), 2);
    if (!d.request) return json::object{{"decode", d.error.message}};
    std::size_t n = conn_->count() + 1;
    service_->Submit(conn_, uid, std::move(*d.request));
    return conn_->WaitFor(n);
  }
  // Sends many without waiting, then waits for all their answers.
  void Pipeline(const std::string& uid, const std::vector<json::object>& requests) {
    std::size_t n = conn_->count();
    for (const auto& r : requests) {
      Decoded d = DecodeRequest(json::serialize(r), 2);
      ASSERT_TRUE(d.request) << json::serialize(r) << ": " << d.error.message;
      service_->Submit(conn_, uid, std::move(*d.request));
    }
    ASSERT_FALSE(conn_->WaitFor(n + requests.size()).is_null());
  }

 private:
  static DiskTreeOptions Options(bool fold_on_close) {
    DiskTreeOptions o;
    o.fold_every = std::chrono::milliseconds(20);  // folds run among the writes
    o.fold_on_close = fold_on_close;
    return o;
  }
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  Limits limits_;
  DiskTree disk_;
  std::unique_ptr<TreeService> service_;
  std::shared_ptr<Collector> conn_ = std::make_shared<Collector>();
  std::vector<std::thread> threads_;
  bool ok_ = false;
};

// Random writes at, above and below existing leaves: keys from a small set,
// values plain, maps (with nulls inside) or nulls.
class Writes {
 public:
  Writes(uint32_t seed, std::string record) : rng_(seed), record_(std::move(record)) {}
  json::object Next() {
    std::string path = record_;
    int depth = Pick(4);
    for (int i = 0; i < depth; ++i) path += "/" + Key();
    int kind = Pick(10);
    if (kind < 3) return {{"op", "remove"}, {"id", 1}, {"path", path}};
    json::object value;
    int n = 1 + Pick(3);
    for (int i = 0; i < n; ++i) value[Key()] = kind < 5 ? json::value(nullptr) : Val(2);
    return {{"op", "update"}, {"id", 1}, {"path", path}, {"value", std::move(value)}};
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string Key() { return std::string(1, static_cast<char>('a' + Pick(3))); }
  json::value Val(int depth) {
    switch (Pick(depth > 0 ? 6 : 4)) {
      case 0: return nullptr;
      case 1: return Pick(100);
      case 2: return json::value(json::string("s" + std::to_string(Pick(10))));
      case 3: return Pick(2) == 0;
      default: {
        json::object m;
        int n = 1 + Pick(3);
        for (int i = 0; i < n; ++i) m[Key()] = Val(depth - 1);
        return m;
      }
    }
  }
  std::mt19937 rng_;
  std::string record_;
};

TEST(MemoryAndDisk, ARemovalBelowAPlainValueIsPersisted) {
  TempDir dir;
  std::string file = (dir.path() / "salvo.db").string();
  const std::string me = "Users/u1";
  struct Case {
    const char* what;
    json::object write;
  } cases[] = {
      {"remove below", {{"op", "remove"}, {"id", 2}, {"path", me + "/P/child"}}},
      {"nulls below", {{"op", "update"}, {"id", 2}, {"path", me + "/P/child"}, {"value", {{"x", nullptr}}}}},
      {"nulls at", {{"op", "update"}, {"id", 2}, {"path", me + "/P"}, {"value", {{"x", nullptr}}}}},
  };
  for (bool clean : {true, false}) {
    for (const auto& c : cases) {
      {
        Service s(file, clean);
        ASSERT_TRUE(s.ok());
        ASSERT_EQ(s.Call("u1", {{"op", "update"}, {"id", 1}, {"path", me}, {"value", {{"P", "plain"}, {"Q", 1}}}}).at("ok"), true);
        json::value r = s.Call("u1", c.write);
        ASSERT_EQ(r.at("ok"), true) << json::serialize(r);
        EXPECT_EQ(s.Call("u1", {{"op", "get"}, {"id", 3}, {"path", me}}).at("value"), json::parse(R"({"Q":1})")) << c.what;
      }
      Service again(file, true);
      EXPECT_EQ(again.Call("u1", {{"op", "get"}, {"id", 3}, {"path", me}}).at("value"), json::parse(R"({"Q":1})"))
          << c.what << (clean ? " after a clean stop" : " after a crash");
    }
  }
}

// A finished commit hands each connection its frames in one go, in the
// order they were made: a write's event, then its answer, write after write,
// none missing.
TEST(MemoryAndDisk, ACommitHandsAConnectionItsFramesInOrderInOneGo) {
  TempDir dir;
  Service s((dir.path() / "salvo.db").string(), true);
  ASSERT_TRUE(s.ok());
  json::value listen = s.Call("u1", {{"op", "listen"}, {"id", 1}, {"path", "Users/u1/n"}});
  ASSERT_EQ(listen.at("ok"), true) << json::serialize(listen);
  const int64_t listen_id = listen.at("listen").as_int64();
  constexpr int kWrites = 300;
  std::vector<json::object> requests;
  for (int i = 0; i < kWrites; ++i)
    requests.push_back({{"op", "update"}, {"id", 100 + i}, {"path", "Users/u1"}, {"value", {{"n", i}}}});
  s.Pipeline("u1", requests);
  auto [frames, handoffs] = s.conn().Frames();
  // After the listen's answer and first report: event i, answer i, ...
  std::vector<std::string> seen;
  for (const json::value& f : frames) {
    const json::object& o = f.as_object();
    if (o.contains("listen") && o.contains("value") && !o.contains("ok")) {
      ASSERT_EQ(o.at("listen").as_int64(), listen_id);
      seen.push_back(o.at("value").is_null() ? "first" : "event " + json::serialize(o.at("value")));
    } else {
      seen.push_back("answer " + json::serialize(o.at("id")));
    }
  }
  std::vector<std::string> expected = {"answer 1", "first"};
  for (int i = 0; i < kWrites; ++i) {
    expected.push_back("event " + std::to_string(i));
    expected.push_back("answer " + std::to_string(100 + i));
  }
  EXPECT_EQ(seen, expected);
  // Each commit's frames for this connection (an event and an answer at
  // least) came in one hand-off.
  EXPECT_LE(handoffs * 2, frames.size());
}

TEST(MemoryAndDisk, RandomWritesReloadAsTheLiveTree) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  TempDir dir;
  std::string file = (dir.path() / "salvo.db").string();
  Writes writes(seed, "Users/u1");
  json::value live;
  std::pair<int64_t, int64_t> booked;
  for (int batch = 0; batch < 12; ++batch) {
    {
      Service s(file, batch % 2 == 0);
      ASSERT_TRUE(s.ok());
      if (batch > 0) {
        json::value reloaded = s.Call("u1", {{"op", "get"}, {"id", 0}, {"path", "Users/u1"}}).at("value");
        ASSERT_EQ(reloaded, live) << "batch " << batch << ": the disk disagrees with the tree that was served";
        // The sizes booked write by write are those counted afresh at the start.
        ASSERT_EQ(s.StoredBytes("Users/u1", "u1"), booked) << "batch " << batch;
      }
      std::vector<json::object> requests;
      for (int i = 0; i < 150; ++i) requests.push_back(writes.Next());
      s.Pipeline("u1", requests);
      live = s.Call("u1", {{"op", "get"}, {"id", 0}, {"path", "Users/u1"}}).at("value");
      booked = s.StoredBytes("Users/u1", "u1");
    }
  }
}

}  // namespace
}  // namespace salvo::server::testing
