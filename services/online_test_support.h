// Two (or more) phones in one process: each its own headless game with its
// own session records, all on one in-process database and accounts service,
// stepped frame by frame on one clock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/memdb/memory_database.h"
#include "engine/headless/headless_game.h"
#include "game/components.h"
#include "services/db_manager.h"
#include "services/room_data.h"
#include "services/user_data.h"

namespace salvo {
inline void PrintTo(const LogRecord& r, std::ostream* os) {
  *os << LogLevelName(r.level) << " \"" << r.text << "\"";
}
}  // namespace salvo

namespace salvo::testing_online {

struct Phone {
  // Each phone draws its own random numbers (a generated e-mail address
  // taken twice would fail the second sign-up).
  // `device` names the phone's storage for a kept account ("": nothing kept).
  Phone(memdb::MemoryBackend& backend, uint32_t seed, const std::string& device = {})
      : game(SALVO_ASSETS_DIR, RegisterGameComponents, Options(seed)) {
    auth = &game.UseAuth(std::make_unique<memdb::MemoryAuth>(backend, game.engine(), device));
    db = &game.UseDatabase(std::make_unique<memdb::MemoryDatabase>(backend, game.engine(), auth));
  }

  static HeadlessGame::Options Options(uint32_t seed) {
    HeadlessGame::Options o;
    o.seed = seed;
    return o;
  }

  HeadlessGame game;
  memdb::MemoryAuth* auth = nullptr;  // owned by the game's engine
  memdb::MemoryDatabase* db = nullptr;

  const std::string& screen() { return game.engine().ActiveScreenName(); }
  UserData* user() { return UserData::Instance(game.engine()); }
  RoomData* room() { return RoomData::Instance(game.engine()); }
  DBManager* DB() { return DBManager::Instance(game.engine()); }
  Object* object(const std::string& name) {
    Object* o = game.FindObject(name);
    EXPECT_NE(o, nullptr) << "no object " << name << " on " << screen();
    return o;
  }
  bool Press(const std::string& name) {
    Object* o = object(name);
    return o && o->button() && o->button()->Press();
  }
  void Type(const std::string& name, const std::string& text) {
    if (Object* o = object(name)) o->input()->set_text(text);
  }
  std::string Text(const std::string& name) {
    Object* o = object(name);
    return o && o->text() ? o->text()->text() : "<no text>";
  }
  // How many log lines of the level have exactly this text (from the start).
  int Count(LogLevel level, const std::string& text) const {
    int n = 0;
    for (const LogRecord& r : game.log())
      if (r.level == level && r.text == text) ++n;
    return n;
  }
  bool LogContains(const std::string& part) const {
    for (const LogRecord& r : game.log())
      if (r.text.find(part) != std::string::npos) return true;
    return false;
  }
  // Whether the game is on `name`, or asked for it and found no design yet
  // (the match screens are designed elsewhere and may not be there).
  bool OnOrAskedFor(const std::string& name) {
    return screen() == name || LogContains("screens/" + name + ".json");
  }
};

class OnlineTest : public ::testing::Test {
 protected:
  Phone& AddPhone(const std::string& device = {}) {
    phones_.push_back(std::make_unique<Phone>(backend_, static_cast<uint32_t>(phones_.size() + 1), device));
    return *phones_.back();
  }
  // The page reloaded (or the app restarted): the phone's game and its
  // services are built afresh on the same device storage.
  Phone& Reload(Phone& p, const std::string& device) {
    for (auto& slot : phones_)
      if (slot.get() == &p) {
        slot.reset();
        slot = std::make_unique<Phone>(backend_, static_cast<uint32_t>(phones_.size() + 7), device);
        return *slot;
      }
    ADD_FAILURE() << "no such phone";
    return p;
  }
  // One frame on every phone, in turn.
  void Frames(int n = 1) {
    for (int i = 0; i < n; ++i)
      for (auto& p : phones_) p->game.Step();
  }
  void Seconds(double s) { Frames(static_cast<int>(s * 60 + 0.5)); }
  bool RunUntil(const std::function<bool()>& condition, int max_frames = 1200) {
    for (int i = 0; i < max_frames; ++i) {
      if (condition()) return true;
      Frames();
    }
    return condition();
  }

  // The first entry into the online game: "Signup", then "Login" once the
  // database is ready.
  void ReachLogin(Phone& p) {
    ASSERT_EQ(p.game.LoadScreen("Signup").message, "");
    ASSERT_TRUE(RunUntil([&] { return p.screen() == "Login"; })) << p.screen();
  }
  // From the log-in screen: a failed (empty) log-in leads to sign-up, and a
  // sign-up with `name` into the lobby.
  void SignUp(Phone& p, const std::string& name) {
    ReachLogin(p);
    ASSERT_TRUE(p.Press("loginButtonForm"));
    ASSERT_TRUE(RunUntil([&] { return p.screen() == "Signup"; }));
    p.Type("usernameForm", name);
    ASSERT_TRUE(p.Press("signupButtonForm"));
    ASSERT_TRUE(RunUntil([&] { return p.screen() == "Lobby"; })) << p.screen() << Dump(p);
  }

  // A signed-up host waiting on its ready screen; returns the room key.
  std::string HostWaiting(Phone& host, const std::string& name) {
    SignUp(host, name);
    EXPECT_TRUE(host.Press("createRoomButton"));
    EXPECT_TRUE(RunUntil([&] { return host.screen() == "Transaction"; }));
    return host.room()->roomId;
  }

  static std::string Dump(const Phone& p) {
    std::string out;
    for (const LogRecord& r : p.game.log())
      out += std::string("\n  [") + LogLevelName(r.level) + "] " + r.text;
    return out;
  }

  Value At(const std::string& path) const { return backend_.Get(path); }

  // Seeded: the user ids and push keys, and so the order of listed rooms
  // and popups, are the same every run.
  memdb::MemoryBackend backend_{kBackendSeed};
  static constexpr uint64_t kBackendSeed = 7;
  std::vector<std::unique_ptr<Phone>> phones_;
};

}  // namespace salvo::testing_online
