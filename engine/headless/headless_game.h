// The headless backend: the engine core on a simulated clock, with no
// drawing, for tests and the scenario console.
//
//   HeadlessGame game(SALVO_ASSETS_DIR, salvo::RegisterGameComponents);
//   game.LoadScreen("Minesweeper");      // built, woken and started at once
//   game.TapObject("37");                 // pointer over "37" for one frame, released in it
//   game.Advance(3);                      // 180 frames at 60 per second
//   game.Find<CreateFieldsTek>()->durum;
//
// Each HeadlessGame is self-contained (its own engine, clock, store, ads and
// random numbers; no globals), so several can run side by side and be
// stepped in turn on one shared timeline.
//
// Random numbers: `QueueRandom` lines up values that the next draws return,
// in order; a queued value outside a draw's range is an error, recorded in
// `TakeErrors` (and the engine log), and that draw falls back to the seeded
// generator, as every draw does once the queue is empty.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "backends/ads_house/house_ads.h"
#include "backends/kvstore_file/kvstore_file.h"
#include "engine/core/engine_core.h"

namespace salvo {

class ScriptedRandom : public RandomSource {
 public:
  explicit ScriptedRandom(uint32_t seed) : gen_(seed) {}
  void Queue(const std::vector<int>& values) { queue_.insert(queue_.end(), values.begin(), values.end()); }
  size_t queued() const { return queue_.size(); }
  void Seed(uint32_t seed) { gen_.seed(seed); }
  int Range(int min, int max) override;
  // Problems since the last call (a queued value outside its draw's range).
  std::vector<std::string> TakeErrors();
  // How many draws were made so far.
  int64_t draws() const { return draws_; }

 private:
  std::deque<int> queue_;
  std::mt19937 gen_;
  std::vector<std::string> errors_;
  int64_t draws_ = 0;
};

struct LogRecord {
  LogLevel level;
  std::string text;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

const char* LogLevelName(LogLevel level);  // "info", "warning", "error"

class HeadlessGame {
 public:
  struct Options {
    int width = 1080;
    int height = 1920;
    int64_t step_numerator = 1;  // frame step in seconds, as an exact fraction
    int64_t step_denominator = 60;
    uint32_t seed = 1;  // the random generator's seed once the queue is empty
    double ad_load_delay = 0.5;
  };

  explicit HeadlessGame(std::string assets_dir);
  HeadlessGame(std::string assets_dir, Options options);
  HeadlessGame(std::string assets_dir, const std::function<void(ComponentRegistry&)>& register_components);
  HeadlessGame(std::string assets_dir, const std::function<void(ComponentRegistry&)>& register_components,
               Options options);
  ~HeadlessGame();
  HeadlessGame(const HeadlessGame&) = delete;
  HeadlessGame& operator=(const HeadlessGame&) = delete;

  EngineCore& engine() { return *engine_; }
  const EngineCore& engine() const { return *engine_; }
  ComponentRegistry& registry() { return engine_->mutable_registry(); }

  // Loads a screen now, outside a frame: the old screen goes, the new one is
  // built, woken and started. An error (also logged) keeps the old screen.
  Status LoadScreen(std::string_view name);
  // One frame; or `frames` of them.
  void Step(int frames = 1);
  // Runs frames for `seconds` (rounded to whole frames).
  void Advance(double seconds);

  // The pointer is over the object for one frame and released in that frame.
  // Returns whether the object got the pointer (false when it is missing,
  // inactive, has no pointer area or a blocking panel covers it).
  bool TapObject(std::string_view name);
  bool TapObject(Object* object);
  // A tap at a world point or at a screen point in pixels from the top-left:
  // routed to the top-most object there. Returns the object hit, or nullptr.
  Object* TapWorld(float x, float y);
  Object* TapScreen(float px, float py);

  void SetScreenSize(int width, int height) { engine_->SetScreenSize(width, height); }
  void QueueRandom(const std::vector<int>& values) { random_->Queue(values); }
  ScriptedRandom& random() { return *random_; }
  // Errors of the scripted random source since the last call.
  std::vector<std::string> TakeErrors() { return random_->TakeErrors(); }

  Object* FindObject(std::string_view name) const { return engine_->FindObject(name); }
  template <class T>
  T* Find() const {
    return engine_->Find<T>();
  }
  template <class T>
  std::vector<T*> FindAll() const {
    return engine_->FindAll<T>();
  }
  double Time() const { return engine_->Time(); }

  // Records.
  const std::vector<std::string>& sounds() const { return sounds_; }
  std::vector<std::string> TakeSounds();
  // The vibrations asked for, in milliseconds, in order.
  const std::vector<int>& vibrations() const { return vibrations_; }
  const std::vector<LogRecord>& log() const { return log_; }
  std::vector<LogRecord> TakeLog();
  bool quit_requested() const { return engine_->quit_requested(); }
  // The house ads the game starts with (not after UseAds replaced them).
  HouseAds& ads();
  KeyValueStore& store() { return engine_->store(); }

  // Services other than the defaults (an in-memory store, house ads, no
  // database, no accounts service), handed to the engine, which owns them
  // from then on: the reference returned stays valid while the game lives.
  // Set them before the game uses them (one replaced is stopped and goes).
  template <class T>
  T& UseStore(std::unique_ptr<T> store) {
    return HandOver(std::move(store), [this](auto s) { engine_->set_store(std::move(s)); });
  }
  template <class T>
  T& UseAds(std::unique_ptr<T> ads) {
    house_ads_ = nullptr;
    return HandOver(std::move(ads), [this](auto a) { engine_->set_ads(std::move(a)); });
  }
  template <class T>
  T& UseDatabase(std::unique_ptr<T> db) {
    return HandOver(std::move(db), [this](auto d) { engine_->set_database(std::move(d)); });
  }
  template <class T>
  T& UseAuth(std::unique_ptr<T> auth) {
    return HandOver(std::move(auth), [this](auto a) { engine_->set_auth(std::move(a)); });
  }
  // One client that is both (a client of salvo-server).
  template <class T>
  T& UseDatabaseAndAuth(std::unique_ptr<T> client) {
    return HandOver(std::move(client), [this](auto c) { engine_->set_database_and_auth(std::move(c)); });
  }

 private:
  Object* Tap(const PointerInput& p);
  // Hands a service to the engine; the caller keeps a reference to it.
  template <class T, class Give>
  static T& HandOver(std::unique_ptr<T> service, Give give) {
    T& kept = *service;
    give(std::move(service));
    return kept;
  }

  std::string assets_dir_;
  HouseAds* house_ads_ = nullptr;  // owned by the engine; null once replaced
  ScriptedRandom* random_ = nullptr;  // owned by the engine
  std::vector<std::string> sounds_;
  std::vector<int> vibrations_;
  std::vector<LogRecord> log_;
  std::unique_ptr<EngineCore> engine_;
};

}  // namespace salvo
