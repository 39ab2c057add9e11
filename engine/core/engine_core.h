// The engine core: everything of platform/engine.h that does not depend on
// where frames come from, how pictures are drawn or where touches, sound and
// the key-value store live. A backend (headless, web) owns one `EngineCore`,
// calls `RunFrame` once per frame, feeds the pointer with `SetPointer`, and
// receives log lines and sound requests through `EngineHooks`.
//
// Screens are read as design files "screens/<Name>.json" through the asset
// reader (docs/screen-design.md). The core uses no threads and no file API of
// its own, so the same code builds for the browser.
//
// Decisions worth knowing:
// - Time is frames × step with an exact fractional step, so a 3 s wait at
//   60 frames per second ends in frame 180 exactly; waits compare with a
//   1e-6 s tolerance.
// - Every wait (seconds, condition, next frame) resumes in a later frame than
//   the one it began in; a condition is first tested in the next frame.
// - `Destroy` marks an object and everything under it destroyed at once (an
//   object placed under a destroyed one later is destroyed as it is placed):
//   lookups, updates, the pointer and routines no longer see it. The teardown
//   (`OnDestroyed`, routines freed, memory freed) happens at step 8 of the
//   frame, so a routine or a handler may destroy its own object safely.
// - A screen load builds and checks the whole new screen first; a design
//   error is logged (screen, object, field) and the old screen stays.
// - Pointer routing: the top-most object under the pointer is the one with the
//   highest sprite `order`, then the smallest z, then the latest created.
//   A blocking panel group (blocks on, active in hierarchy, with a rect) that
//   covers the pointer's screen point takes the pointer: the world behind it
//   gets nothing.
// - A button or toggle can be pressed when it and its object are active in
//   hierarchy, every panel group on it or above it in the hierarchy is
//   interactable, and no blocking panel group drawn after it (later in
//   creation order, not one of its ancestors) covers the centre of its rect.
// - Screen rects: a canvas 1080 wide, height 1080 × screen height / width,
//   origin top-left, y downwards. x is from the parent's left edge. For
//   anchor "top" y is from the parent's top edge to the rect's top edge; for
//   "bottom" from the parent's bottom edge up to the rect's bottom edge; for
//   "middle" from the parent's middle line down to the rect's top edge.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/core/engine_access.h"
#include "platform/ads.h"
#include "platform/auth.h"
#include "platform/database.h"
#include "platform/engine.h"
#include "platform/kvstore.h"
#include "platform/status.h"

namespace salvo {

class ScaleTweener;
struct ScreenDesign;
struct ObjectDesign;
struct NameResolver;

// Where random integers come from. `Range(min, max)` is only called with
// min < max and returns a value in [min, max).
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual int Range(int min, int max) = 0;
};

// Unseeded in play: seeded from std::random_device.
class DeviceRandomSource : public RandomSource {
 public:
  DeviceRandomSource();
  explicit DeviceRandomSource(uint32_t seed) : gen_(seed) {}
  int Range(int min, int max) override;

 private:
  std::mt19937 gen_;
};

// Reads an asset by its path relative to the assets folder
// ("screens/Minesweeper.json"); nullopt when there is none.
using AssetReader = std::function<std::optional<std::string>(const std::string& path)>;

// The platform services of one game instance, handed to the engine, which
// is then their only owner. Any may be left empty; using an empty one is a
// fatal error naming it.
//
// Teardown: when the engine goes, it first stops every service (`Stop`), in
// the order database, accounts, advertising, key-value store, so nothing of
// theirs reaches the engine from then on; then its routines, components and
// objects go (which may still call the stopped services: a listener handle
// unregistering, an advertisement released); then the services are destroyed
// in the same order (the in-process database reads the accounts service's
// signed-in account while it goes, so it goes first).
struct EngineServices {
  std::unique_ptr<KeyValueStore> store;
  std::unique_ptr<AdService> ads;
  std::unique_ptr<Database> database;
  std::unique_ptr<Auth> auth;
  AssetReader assets;
  std::unique_ptr<RandomSource> random;  // DeviceRandomSource when empty
};

// What the core tells its backend.
struct EngineHooks {
  std::function<void(LogLevel, std::string_view)> log;  // every log line
  std::function<void(const Clip&)> sound;               // a sound source played
  std::function<void(int)> vibrate;                     // a vibration asked for, in ms
};

// The pointer as the backend sees it during one frame.
struct PointerInput {
  enum class Mode { None, ScreenPoint, WorldPoint, OverObject };
  Mode mode = Mode::None;
  float x = 0, y = 0;        // pixels from the top-left (ScreenPoint) or world units (WorldPoint)
  Object* target = nullptr;  // OverObject: the object under the pointer, chosen by the backend
  bool released = false;     // the primary button was released in this frame
};

class EngineCore : public Engine, public Dispatcher {
 public:
  EngineCore(EngineServices services, EngineHooks hooks);
  ~EngineCore() override;
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  ComponentRegistry& mutable_registry() { return registry_; }

  // ---- Backend controls ----
  // The frame step as an exact fraction of a second (default 1/60).
  void SetFrameStep(int64_t numerator, int64_t denominator);
  void SetScreenSize(int width, int height);
  // The pointer for the next frames, until changed.
  void SetPointer(const PointerInput& p) { pointer_ = p; }
  const PointerInput& pointer() const { return pointer_; }
  // One frame, in the order documented in platform/engine.h.
  void RunFrame();
  int64_t frame_count() const { return frame_; }
  int64_t step_numerator() const { return step_num_; }
  int64_t step_denominator() const { return step_den_; }
  // The object that got the pointer in the last frame (compare only: it may
  // have been destroyed since), or nullptr.
  const Object* last_pointer_target() const { return last_pointer_target_; }
  // Loads a screen now (outside a frame): tears down the old one and builds,
  // wakes and starts the new one. An error (also logged) leaves the old
  // screen standing.
  Status LoadScreenNow(std::string_view name);
  // Whether something visible changed since the last `ClearChanged`.
  bool changed() const { return changed_; }
  void ClearChanged() { changed_ = false; }
  // Extra per-frame work at step 7, after the tweens (the house ads' timers).
  void AddFrameHook(std::function<void()> hook) { frame_hooks_.push_back(std::move(hook)); }
  // A service handed in after construction (one built on the engine as its
  // dispatcher). The engine owns it from now on; one it replaces is stopped
  // and destroyed at once, so replace only before the game has used it.
  void set_database(std::unique_ptr<Database> db);
  void set_auth(std::unique_ptr<Auth> a);
  void set_store(std::unique_ptr<KeyValueStore> s);
  void set_ads(std::unique_ptr<AdService> a);
  // One object that is both the database and the accounts service (a
  // client of salvo-server), owned once, stopped once.
  template <class Client>
  void set_database_and_auth(std::unique_ptr<Client> client) {
    Auth* auth = client.get();
    SetDatabaseAndAuth(std::unique_ptr<Database>(std::move(client)), auth);
  }
  void set_random(std::unique_ptr<RandomSource> r);
  bool has_database() const { return database_ != nullptr; }
  // Stops every service in the teardown order (see EngineServices); the
  // destructor does it, a backend may do it earlier. Idempotent.
  void StopServices();
  bool services_stopped() const { return services_stopped_; }
  // The design of a screen in `*design` (parsed once and cached); an error
  // when the name is no screen name, the file is missing or malformed.
  Status Design(std::string_view name, const ScreenDesign** design);
  // The design an object was built from (screen objects and template copies,
  // children included); nullptr for objects made in code.
  const ObjectDesign* DesignOf(const Object& o) const;
  // The design of the active screen; nullptr before the first load.
  const ScreenDesign* ActiveDesign() const;
  // The object with a camera part that draws the world (first active one).
  Object* ActiveCamera() const;
  // Every live object in creation order (draw order of screen objects).
  std::vector<Object*> LiveObjects() const;
  // Screen geometry (see the top of this file).
  float CanvasHeight() const;
  struct CanvasRect {
    float left = 0, top = 0, width = 0, height = 0;
    bool Contains(float x, float y) const {
      return x >= left && x <= left + width && y >= top && y <= top + height;
    }
  };
  // The resolved canvas rect of a screen object; nullopt when it has none.
  std::optional<CanvasRect> ResolveRect(const Object& o) const;
  // Screen pixels <-> world units through the active camera.
  Vec3 ScreenToWorld(float px, float py) const;
  void WorldToScreen(Vec3 w, float* px, float* py) const;
  // Whether a blocking panel group covers the canvas point, other than those
  // that are `except` or its ancestors, drawn after `after` when given.
  bool BlockedAt(float cx, float cy, const Object* except, const Object* after) const;
  // The press rule for buttons and toggles (top of this file).
  bool CanPress(const Object& o) const;
  // The single component of a class on the current screen or kept, by class name.
  Component* FindByClass(std::string_view class_name) const;
  // Runs "Class.Method" as a binding; logs and returns false when it does not resolve.
  bool RunBinding(const std::string& binding);
  bool kept(const Object* o) const;
  // The question a panel shows: the name of the button that asked it.
  void SetAsker(const Object& panel, std::string button) { askers_[&panel] = std::move(button); }
  bool HasAsker(const Object& panel) const { return askers_.count(&panel) > 0; }
  std::string TakeAsker(const Object& panel);

  // ---- For parts, objects and components (engine internals) ----
  void OnAttached(Component& c);
  void ForgetComponent(Component* c);
  void StartRoutineFor(Component& owner, Routine r);
  void StopRoutinesOf(const Component* owner);
  // A source played again in the same frame restarts with the clip it was
  // given last: heard once, reported to the backend once, at the end of the
  // frame's routines (a play outside a frame is reported at once).
  void PlaySound(const AudioSource& source);

  // ---- Engine ----
  void LoadScreen(std::string_view name) override;
  const std::string& ActiveScreenName() const override { return screen_name_; }
  Object* Instantiate(const Template& t, Vec3 position, Object* parent = nullptr) override;
  Object* CreateObject(std::string name) override;
  Object* FindObject(std::string_view name) const override;
  void Destroy(Object* o, float delay_seconds = 0) override;
  void KeepAcrossScreens(Object* o) override;
  void ForEachComponent(const std::function<void(Component&)>& fn) const override;
  double Time() const override;
  float DeltaTime() const override;
  int ScreenWidth() const override { return width_; }
  int ScreenHeight() const override { return height_; }
  bool PointerReleased() const override { return pointer_released_; }
  int RandomRange(int min, int max) override;
  void Log(LogLevel level, std::string_view text) override;
  void Quit() override;
  void Vibrate(int milliseconds) override;
  bool quit_requested() const override { return quit_requested_; }
  std::shared_ptr<void>& ClassStateSlot(const char* key) override;
  KeyValueStore& store() override;
  AdService& ads() override;
  Tweener& tween() override;
  Database& database() override;
  Auth& auth() override;
  Dispatcher& dispatcher() override { return *this; }
  const ComponentRegistry& registry() const override { return registry_; }
  // Something visible changed since the backend last drew.
  void MarkChanged() { changed_ = true; }

  // ---- Dispatcher ----
  void Post(std::function<void()> work) override;

 private:
  struct RoutineEntry {
    Component* owner = nullptr;
    Routine routine;
    int64_t suspended_frame = 0;
    bool running = false;
    bool cancelled = false;
  };
  struct PendingDestroy {
    Object* object;
    double due;
  };

  // How this engine's objects, parts and components reach it.
  class Host;
  ObjectHost& host();
  Object* NewObject(std::string name);
  void MarkDestroyed(Object* o);
  // Tears down every object marked destroyed: OnDestroyed, routines, memory.
  void CollectDestroyed();
  void ResumeRoutine(RoutineEntry& e);
  void RunRoutines();
  void StartPending();
  void RoutePointer();
  bool Due(double wake) const;
  // Builds one object (and its children) from the design. Objects go to
  // `built`; errors are appended with the screen and object named.
  struct BuildContext;
  Object* BuildObject(const ObjectDesign& d, Object* parent, BuildContext& ctx);
  void ApplyFields(BuildContext& ctx, const NameResolver& names);
  // Moves a finished build into the engine's lists; its components, in order.
  std::vector<Component*> Commit(BuildContext& ctx);
  bool ResumeWaiting(RoutineEntry& e) const;
  int SpriteOrder(const Object& o) const;

  void SetDatabaseAndAuth(std::unique_ptr<Database> db, Auth* auth);
  // Destroys the services in the teardown order.
  void DestroyServices();

  EngineServices services_;
  // What the engine calls: the services, the accounts service included when
  // the database object is also the accounts service (then `services_.auth`
  // is empty and `auth_` points into `services_.database`).
  Database* database_ = nullptr;
  Auth* auth_ = nullptr;
  bool services_stopped_ = false;
  EngineHooks hooks_;
  std::unique_ptr<Host> host_;
  ComponentRegistry registry_;
  std::unique_ptr<ScaleTweener> tweener_;

  // Designs parsed so far, kept for the engine's life: templates point into them.
  std::map<std::string, std::unique_ptr<ScreenDesign>, std::less<>> designs_;

  std::vector<std::unique_ptr<Object>> objects_;  // creation order
  std::vector<Component*> components_;            // creation order
  std::vector<Component*> pending_start_;
  std::unordered_set<const Object*> kept_;
  std::vector<std::unique_ptr<RoutineEntry>> routines_;  // start order
  std::vector<PendingDestroy> delayed_;
  std::unordered_map<const Object*, int> sprite_order_;  // the design's sprite "order"
  std::unordered_map<const Object*, const ObjectDesign*> design_of_;
  std::unordered_map<const Object*, std::string> askers_;  // question panel -> the button that asked
  bool in_frame_ = false;
  bool has_marked_ = false;
  bool collecting_ = false;
  int suppress_awake_ = 0;  // a staged build attaches components without Awake

  std::string screen_name_;
  std::optional<std::string> requested_screen_;
  int64_t frame_ = 0;
  int64_t step_num_ = 1, step_den_ = 60;
  int width_ = 1080, height_ = 1920;
  PointerInput pointer_;
  bool pointer_released_ = false;
  Object* last_pointer_target_ = nullptr;
  bool quit_requested_ = false;
  bool changed_ = true;
  std::unordered_map<std::string, std::shared_ptr<void>> class_state_;
  std::vector<std::function<void()>> frame_hooks_;
  // The sources played in this frame and the clip each was given last; the
  // flag tells whether it has been reported to the backend yet.
  struct FramePlay {
    const AudioSource* source;
    Clip clip;
    bool reported;
  };
  std::vector<FramePlay> played_this_frame_;
  void ReportFrameSounds();
  int64_t played_frame_ = -1;

  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;  // guarded by posted_mutex_
};

// Ends the program with a message: a broken invariant of the engine's use
// (an unconfigured service, a foreign template).
[[noreturn]] void EngineFatal(std::string_view message);

}  // namespace salvo
