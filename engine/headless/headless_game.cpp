/*
 * Runs an engine without a display and collects what it emits for a test to read. The constructor
 * moves the services into the engine but keeps raw pointers to the ads and the random source, and
 * its hooks append logs, sounds and vibrations to vectors. Step, Advance and the taps run their
 * frames before returning, so a test decides how far the game gets between two checks.
 */
#include "engine/headless/headless_game.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace salvo {

// A queued value is used up even when it is out of range, so one bad value costs one draw and the
// rest keep their places. Range(0, 3) with 3 queued records an error, then draws 0, 1 or 2 from
// the generator.
int ScriptedRandom::Range(int min, int max) {
  ++draws_;
  if (!queue_.empty()) {
    int v = queue_.front();
    queue_.pop_front();
    if (v >= min && v < max) return v;
    errors_.push_back("the scripted random value " + std::to_string(v) + " is outside the draw's range [" +
                      std::to_string(min) + ", " + std::to_string(max) + ")");
  }
  // The distribution includes both ends, so the exclusive max becomes max - 1; min must be below
  // max.
  std::uniform_int_distribution<int> d(min, max - 1);
  return d(gen_);
}

std::vector<std::string> ScriptedRandom::TakeErrors() {
  std::vector<std::string> out;
  out.swap(errors_);
  return out;
}

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
  }
  return "info";
}

HeadlessGame::HeadlessGame(std::string assets_dir) : HeadlessGame(std::move(assets_dir), Options{}) {}

HeadlessGame::HeadlessGame(std::string assets_dir, const std::function<void(ComponentRegistry&)>& register_components)
    : HeadlessGame(std::move(assets_dir), register_components, Options{}) {}

HeadlessGame::HeadlessGame(std::string assets_dir, const std::function<void(ComponentRegistry&)>& register_components,
                           Options options)
    : HeadlessGame(std::move(assets_dir), options) {
  // The delegated constructor has already built the engine, so the registry exists here; an empty
  // function registers nothing.
  if (register_components) register_components(registry());
}

HeadlessGame::HeadlessGame(std::string assets_dir, Options options) : assets_dir_(std::move(assets_dir)) {
  // The clock captures this because engine_ is still null here; it must not be called until the
  // engine is assigned below.
  auto ads = std::make_unique<HouseAds>([this] { return engine_->Time(); }, options.ad_load_delay);
  house_ads_ = ads.get();
  auto random = std::make_unique<ScriptedRandom>(options.seed);
  random_ = random.get();
  EngineServices services;
  services.store = std::make_unique<MemoryKeyValueStore>();
  services.ads = std::move(ads);
  services.random = std::move(random);
  // Holds its own copy of the directory. A file that cannot be opened gives nullopt, an empty one
  // an empty string.
  services.assets = [dir = assets_dir_](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(dir + "/" + path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
  };
  EngineHooks hooks;
  hooks.log = [this](LogLevel level, std::string_view text) { log_.push_back({level, std::string(text)}); };
  hooks.sound = [this](const Clip& c) { sounds_.push_back(c.name); };
  hooks.vibrate = [this](int ms) { vibrations_.push_back(ms); };
  engine_ = std::make_unique<EngineCore>(std::move(services), std::move(hooks));
  engine_->SetFrameStep(options.step_numerator, options.step_denominator);
  engine_->SetScreenSize(options.width, options.height);
  engine_->AddFrameHook([this] {
    if (house_ads_) house_ads_->Tick();
  });
}

HeadlessGame::~HeadlessGame() {
  // The engine's objects may call the hooks while they go; the engine stops
  // and destroys its services itself.
  engine_.reset();
}

Status HeadlessGame::LoadScreen(std::string_view name) { return engine_->LoadScreenNow(name); }

void HeadlessGame::Step(int frames) {
  for (int i = 0; i < frames; ++i) engine_->RunFrame();
}

void HeadlessGame::Advance(double seconds) {
  // At the default step of 1/60, 0.02 seconds is 1.2 frames and runs one; 0.008 is 0.48 and runs
  // none.
  const auto frames = std::llround(seconds * static_cast<double>(engine_->step_denominator()) /
                                   static_cast<double>(engine_->step_numerator()));
  for (long long i = 0; i < frames; ++i) engine_->RunFrame();
}

Object* HeadlessGame::Tap(const PointerInput& p) {
  engine_->SetPointer(p);
  engine_->RunFrame();
  Object* hit = const_cast<Object*>(engine_->last_pointer_target());
  // Clearing the pointer after the frame keeps the tap from carrying into later ones.
  engine_->SetPointer(PointerInput{});
  return hit;
}

bool HeadlessGame::TapObject(std::string_view name) { return TapObject(engine_->FindObject(name)); }

bool HeadlessGame::TapObject(Object* object) {
  PointerInput p;
  p.mode = PointerInput::Mode::OverObject;
  p.target = object;
  p.released = true;
  // The null check comes first, so a null object returns false without running a frame.
  return object != nullptr && Tap(p) == object;
}

Object* HeadlessGame::TapWorld(float x, float y) {
  PointerInput p;
  p.mode = PointerInput::Mode::WorldPoint;
  p.x = x;
  p.y = y;
  p.released = true;
  return Tap(p);
}

Object* HeadlessGame::TapScreen(float px, float py) {
  PointerInput p;
  p.mode = PointerInput::Mode::ScreenPoint;
  p.x = px;
  p.y = py;
  p.released = true;
  return Tap(p);
}

std::vector<std::string> HeadlessGame::TakeSounds() {
  std::vector<std::string> out;
  out.swap(sounds_);
  return out;
}

std::vector<LogRecord> HeadlessGame::TakeLog() {
  std::vector<LogRecord> out;
  out.swap(log_);
  return out;
}

HouseAds& HeadlessGame::ads() {
  if (!house_ads_) EngineFatal("the house ads are asked for, but the game's advertising service was replaced");
  return *house_ads_;
}

}  // namespace salvo
