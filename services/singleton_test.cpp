// The single-instance lookup: find or create, keep across screens, the log
// lines, and the end of a type's life.
#include "services/singleton.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/headless/headless_game.h"
#include "game/components.h"
#include "services/reklam.h"

namespace salvo {
namespace {

// Adds nothing to the base class, so these tests see the behaviour of the lookup alone.
class TestService : public Singleton<TestService> {
  SALVO_COMPONENT(TestService)
};

class SingletonLookup : public ::testing::Test {
 protected:
  // The lookup's own lines, in order.
  std::vector<LogRecord> SingletonLog() {
    // `TakeLog` empties the log, so each call returns only what was logged since the last one.
    // Lines that do not begin with the prefix are dropped for good.
    std::vector<LogRecord> out;
    for (auto& r : game_.TakeLog())
      if (r.text.rfind("[Singleton]", 0) == 0) out.push_back(r);
    return out;
  }
  // Puts the component on an ordinary object without going through `Instance`. The object is not
  // kept across screens, unlike a holder that the lookup creates.
  Object* Carrier(const std::string& name) {
    Object* o = game_.engine().CreateObject(name);
    o->AddComponent<TestService>();
    return o;
  }

  HeadlessGame game_{SALVO_ASSETS_DIR, RegisterGameComponents};
};

const char kDestroyed[] =
    "[Singleton] Instance 'TestService' already destroyed on application quit. Won't create again - "
    "returning null.";

TEST_F(SingletonLookup, FirstLookupCreatesAKeptHolderSilently) {
  ASSERT_EQ(game_.LoadScreen("Scene1").message, "");
  game_.TakeLog();
  TestService* first = TestService::Instance(game_.engine());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->object().name(), "(singleton) TestService");
  EXPECT_EQ(TestService::Instance(game_.engine()), first);
  EXPECT_TRUE(SingletonLog().empty());
  EXPECT_EQ(game_.FindAll<TestService>().size(), 1u);

  // Returns to the starting screen at the end, so the holder must outlive being left and being
  // come back to, with no second one made.
  for (const char* screen : {"GirisSayfasiFilo", "Minesweeper", "Scene1"}) {
    ASSERT_EQ(game_.LoadScreen(screen).message, "");
    game_.Step();
    EXPECT_EQ(TestService::Instance(game_.engine()), first) << screen;
    EXPECT_EQ(game_.FindObject("(singleton) TestService"), &first->object());
  }
  EXPECT_TRUE(SingletonLog().empty());
}

// The holder's name carries no namespace: "ReklamSc", not "salvo::ReklamSc".
TEST_F(SingletonLookup, TypeNameIsTheBareClassName) {
  ReklamSc* ads = ReklamSc::Instance(game_.engine());
  ASSERT_NE(ads, nullptr);
  EXPECT_EQ(ads->object().name(), "(singleton) ReklamSc");
}

TEST_F(SingletonLookup, UsesAnInstanceCarriedByTheScreen) {
  Object* carrier = Carrier("Carrier");
  game_.TakeLog();
  EXPECT_EQ(TestService::Instance(game_.engine()), carrier->component<TestService>());
  EXPECT_EQ(TestService::Instance(game_.engine()), carrier->component<TestService>());
  const auto log = SingletonLog();
  // Two lookups give one line, because the first stores the instance it found and the second
  // returns it without searching.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], (LogRecord{LogLevel::Info, "[Singleton] Using instance already created: Carrier"}));
  EXPECT_EQ(game_.FindObject("(singleton) TestService"), nullptr);
}

TEST_F(SingletonLookup, MoreThanOneLiveInstanceIsAnError) {
  Object* a = Carrier("A");
  Object* b = Carrier("B");
  game_.TakeLog();
  // The lookup reports the error but still answers, with the first instance found, which here is
  // the one created first. It destroys neither of the two.
  EXPECT_EQ(TestService::Instance(game_.engine()), a->component<TestService>());
  const auto log = SingletonLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], (LogRecord{LogLevel::Error,
                               "[Singleton] Something went really wrong - there should never be more "
                               "than 1 singleton! Reopening the scene might fix it."}));
  game_.Step();
  EXPECT_FALSE(a->destroyed());
  EXPECT_FALSE(b->destroyed());
  EXPECT_EQ(game_.FindAll<TestService>().size(), 2u);
}

TEST_F(SingletonLookup, NoneOnceAnInstanceWasDestroyed) {
  TestService* first = TestService::Instance(game_.engine());
  ASSERT_NE(first, nullptr);
  game_.engine().Destroy(&first->object());
  game_.Step();  // the teardown tells the component
  game_.TakeLog();
  EXPECT_EQ(TestService::Instance(game_.engine()), nullptr);
  EXPECT_EQ(TestService::Instance(game_.engine()), nullptr);
  // Each refused lookup logs its own warning; the line is not limited to the first one.
  EXPECT_EQ(SingletonLog(), (std::vector<LogRecord>{{LogLevel::Warning, kDestroyed},
                                                    {LogLevel::Warning, kDestroyed}}));
  // A new carrier changes nothing: the type is finished for this run.
  Carrier("Late");
  // The destroyed mark is tested before the search, so the live component on "Late" is never
  // looked for.
  EXPECT_EQ(TestService::Instance(game_.engine()), nullptr);
}

TEST_F(SingletonLookup, LeavingAScreenThatCarriedOneEndsTheType) {
  ASSERT_EQ(game_.LoadScreen("Scene1").message, "");
  Carrier("OnScreen");
  ASSERT_NE(TestService::Instance(game_.engine()), nullptr);
  // Loading another screen destroys the carrier, and that alone marks the type as finished. A
  // service that must last the whole run therefore cannot sit on a screen's own object.
  ASSERT_EQ(game_.LoadScreen("GirisSayfasiFilo").message, "");
  game_.TakeLog();
  EXPECT_EQ(TestService::Instance(game_.engine()), nullptr);
  EXPECT_EQ(SingletonLog(), (std::vector<LogRecord>{{LogLevel::Warning, kDestroyed}}));
}

TEST(SingletonPerGame, EachGameHasItsOwnInstances) {
  HeadlessGame a(SALVO_ASSETS_DIR, RegisterGameComponents);
  HeadlessGame b(SALVO_ASSETS_DIR, RegisterGameComponents);
  TestService* in_a = TestService::Instance(a.engine());
  TestService* in_b = TestService::Instance(b.engine());
  ASSERT_NE(in_a, nullptr);
  ASSERT_NE(in_b, nullptr);
  EXPECT_NE(in_a, in_b);
  // Marks the type as finished in game `a` only, since the mark lives in that engine's class
  // state. Game `b` still returns the instance it had.
  a.engine().Destroy(&in_a->object());
  a.Step();
  EXPECT_EQ(TestService::Instance(a.engine()), nullptr);
  EXPECT_EQ(TestService::Instance(b.engine()), in_b);
}

// Completion handlers may reach the lookup too: concurrent first lookups
// still make exactly one instance.
TEST_F(SingletonLookup, ConcurrentFirstLookupsCreateOne) {
  TestService::State(game_.engine());  // the class-wide record exists before the threads
  // Sized before the threads start and never resized, so each thread writes its own element and
  // needs no lock for it.
  std::vector<TestService*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = TestService::Instance(game_.engine()); });
  // All threads must have ended before `seen` is read.
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (TestService* s : seen) EXPECT_EQ(s, seen[0]);
  // Equal pointers alone would not reveal a second holder that was created and then forgotten;
  // counting the live components does.
  EXPECT_EQ(game_.FindAll<TestService>().size(), 1u);
}

}  // namespace
}  // namespace salvo
