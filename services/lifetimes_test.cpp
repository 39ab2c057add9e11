// Work tied to a component is dropped once the component has gone, and an
// engine torn down with work in flight delivers nothing afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backends/memdb/memory_database.h"
#include "backends/memdb/queued_dispatcher.h"
#include "engine/headless/headless_game.h"
#include "game/components.h"
#include "platform/database.h"

namespace salvo {
namespace {

// Records what reaches it into a list that outlives it.
class Sink : public Component {
  SALVO_COMPONENT(Sink)

 public:
  std::shared_ptr<std::vector<std::string>> heard = std::make_shared<std::vector<std::string>>();
  void Hear(std::string what) { heard->push_back(std::move(what)); }
};

struct Fixture {
  memdb::MemoryBackend backend;
  memdb::MemoryDatabase* db = nullptr;  // owned by the engine
  memdb::MemoryAuth* auth = nullptr;
  std::unique_ptr<HeadlessGame> game = std::make_unique<HeadlessGame>(SALVO_ASSETS_DIR, RegisterGameComponents);
  Sink* NewSink(const char* name) { return game->engine().CreateObject(name)->AddComponent<Sink>(); }
  void UseMemoryServices() {
    auth = &game->UseAuth(std::make_unique<memdb::MemoryAuth>(backend, game->engine()));
    db = &game->UseDatabase(std::make_unique<memdb::MemoryDatabase>(backend, game->engine(), auth));
    db->set_access_rules(false);
  }
};

TEST(ComponentLifetime, PostedWorkAndGuardedCompletionsRunOnlyWhileTheComponentIsThere) {
  Fixture f;
  Sink* stays = f.NewSink("stays");
  Sink* goes = f.NewSink("goes");
  auto heard_goes = goes->heard;
  std::function<void(int)> late_stays = stays->guard().Bind([stays](int n) { stays->Hear("late " + std::to_string(n)); });
  std::function<void(int)> late_goes = goes->guard().Bind([goes](int n) { goes->Hear("late " + std::to_string(n)); });
  stays->Post([stays] { stays->Hear("posted"); });
  goes->Post([goes] { goes->Hear("posted"); });
  EXPECT_TRUE(stays->heard->empty());  // posted work runs at a later frame
  f.game->engine().Destroy(&goes->object());
  f.game->Step();
  EXPECT_EQ(*stays->heard, (std::vector<std::string>{"posted"}));
  EXPECT_TRUE(heard_goes->empty());
  late_stays(1);
  late_goes(2);  // its component is gone: nothing runs
  EXPECT_EQ(*stays->heard, (std::vector<std::string>{"posted", "late 1"}));
  EXPECT_TRUE(heard_goes->empty());
}

TEST(ComponentLifetime, TheGuardEndsAtOnDestroyedWhenItsScreenIsLeft) {
  Fixture f;
  ASSERT_EQ(f.game->LoadScreen("Info").message, "");
  Sink* sink = f.NewSink("onScreen");
  const Guard g = sink->guard();
  EXPECT_TRUE(g.alive());
  ASSERT_EQ(f.game->LoadScreen("Info").message, "");
  EXPECT_FALSE(g.alive());
}

TEST(EngineTeardown, StoppedServicesDeliverNothingToAnEngineThatRunsOn) {
  Fixture f;
  f.UseMemoryServices();
  auto heard = std::make_shared<std::vector<std::string>>();
  f.db->Get("Rooms/r1", [heard](const ReadResult&) { heard->push_back("read before"); });
  f.game->engine().StopServices();
  f.db->Get("Rooms/r1", [heard](const ReadResult&) { heard->push_back("read after"); });
  f.db->Update("Rooms/r1", {{"PlayerA", "u1"}}, [heard](Outcome, const DatabaseError&) { heard->push_back("written"); });
  f.auth->SignIn("a@b.c", "123456", [heard](const AuthResult&) { heard->push_back("signed in"); });
  f.game->engine().dispatcher().Post([heard] { heard->push_back("the engine's own work"); });
  f.game->Step(3);
  EXPECT_EQ(*heard, (std::vector<std::string>{"the engine's own work"}));
}

TEST(EngineTeardown, AnEngineTornDownWithWorkInFlightDeliversNothingAfterwards) {
  Fixture f;
  f.UseMemoryServices();
  Sink* sink = f.NewSink("sink");
  auto heard = sink->heard;
  Database& db = *f.db;
  db.Update("Rooms/r1", {{"PlayerA", "u1"}}, {});
  f.game->Step();
  // In flight: a listener with a report queued, a read delayed by frames, a
  // write's completion, posted work, and a raw dispatcher post.
  ListenerHandle listening = db.Reference("Rooms/r1").Listen(
      sink->guard().Bind([sink](const ValueChange& c) { sink->Hear("report " + c.snapshot.Child("PlayerA").Text()); }));
  static_cast<memdb::MemoryDatabase&>(db).InjectFault(memdb::MemoryOp::Get, memdb::Fault::Delayed(3));
  db.Get("Rooms/r1", [heard](const ReadResult&) { heard->push_back("read"); });
  db.Update("Rooms/r1", {{"PlayerA", "u2"}}, [heard](Outcome, const DatabaseError&) { heard->push_back("written"); });
  sink->Post([heard] { heard->push_back("posted"); });
  f.game->engine().dispatcher().Post([heard] { heard->push_back("dispatched"); });
  f.game.reset();
  f.db = nullptr;  // the engine owned its services: they went with it
  f.auth = nullptr;
  // Another client writes where the torn-down one listened: nothing of the
  // gone engine runs (under ASan a dangling dispatcher would show here).
  memdb::QueuedDispatcher frames;
  memdb::MemoryDatabase other(f.backend, frames, nullptr);
  other.set_access_rules(false);
  other.Update("Rooms/r1", {{"PlayerA", "u3"}}, {});
  frames.Drain();
  EXPECT_FALSE(listening.active());  // it outlived its database, safely
  listening.Reset();
  EXPECT_TRUE(heard->empty()) << heard->front();
}

}  // namespace
}  // namespace salvo
