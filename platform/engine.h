// The 2D game engine as the game sees it.
//
// Offers: screens loaded by name from their design files; objects (from the
// design, or copied from templates) with optional parts (world sprite, screen
// image, text, panel group, button, toggle, drop-down, text input, sound
// source, camera, pointer area); components created from the design by class
// name, their fields set from the design through `Describe`; routines
// (coroutines resumed by the frame loop); the frame clock; the pointer; random
// integers; the log; quitting; and the other platform services.
//
// What it offers is in one header per concern, all included here: plain values
// (platform/basics.h), parts (platform/parts.h), objects (platform/object.h),
// components and their description (platform/component.h), routines
// (platform/routine.h); the engine itself is below.
//
// Ownership: the engine owns every object, part and component, and the
// platform services below (it stops them before it tears down, so none of
// them reaches the game afterwards). Pointers handed out stay valid until the
// object is destroyed (explicitly, by a delayed destroy, or when its screen
// is left, unless it is kept across screens).
// Destroying an object destroys everything under it. Components must not keep
// pointers to objects of a screen they outlive.
//
// Threads: everything here runs on the frame loop's thread. The only call that
// may be made from another thread is `Dispatcher::Post`.
//
// Frame order, every frame:
//   1. the clock advances (`Time`, `DeltaTime`);
//   2. posted completions run, in the order they were posted;
//   3. components created since the last frame get `Start`, in creation order;
//   4. the pointer: `OnPointerOver` on the components of the top-most object
//      with a pointer area under the pointer (`PointerReleased` tells whether
//      the primary button was released in this frame);
//   5. `Update` on every live component;
//   6. routines whose wait is over are resumed, in the order they started;
//   7. tweens advance;
//   8. delayed destroys that are due happen; then a requested screen load
//      happens: the old screen's objects (not those kept across screens) are
//      destroyed with their routines, the new screen is built, `Awake` runs on
//      its components and `Start` in design order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/basics.h"
#include "platform/component.h"
#include "platform/object.h"
#include "platform/parts.h"
#include "platform/routine.h"

namespace salvo {

class KeyValueStore;
class AdService;
class Tweener;
class Database;
class Auth;

enum class LogLevel { Info, Warning, Error };

// Runs work on the frame loop. `Post` may be called from any thread; posted
// work runs at step 2 of a frame, one at a time, in posting order.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void Post(std::function<void()> work) = 0;
};

// ---- The engine -------------------------------------------------------------------

class Engine {
 public:
  virtual ~Engine() = default;

  // Screens. The load happens at the end of the current frame (step 8).
  virtual void LoadScreen(std::string_view name) = 0;
  virtual const std::string& ActiveScreenName() const = 0;

  // Objects. Lookups see the active screen's objects and those kept across
  // screens; destroyed objects are never returned.
  virtual Object* Instantiate(const Template& t, Vec3 position, Object* parent = nullptr) = 0;
  virtual Object* CreateObject(std::string name) = 0;
  virtual Object* FindObject(std::string_view name) const = 0;
  virtual void Destroy(Object* o, float delay_seconds = 0) = 0;
  virtual void KeepAcrossScreens(Object* o) = 0;
  // Every live component, in creation order.
  virtual void ForEachComponent(const std::function<void(Component&)>& fn) const = 0;

  template <class T>
  T* Find() const {
    T* found = nullptr;
    ForEachComponent([&](Component& c) {
      if (!found) found = dynamic_cast<T*>(&c);
    });
    return found;
  }
  template <class T>
  std::vector<T*> FindAll() const {
    std::vector<T*> all;
    ForEachComponent([&](Component& c) {
      if (auto* t = dynamic_cast<T*>(&c)) all.push_back(t);
    });
    return all;
  }

  // Clock: seconds since the application started, and since the last frame.
  virtual double Time() const = 0;
  virtual float DeltaTime() const = 0;

  // Screen size in pixels.
  virtual int ScreenWidth() const = 0;
  virtual int ScreenHeight() const = 0;

  // Whether the primary pointer button (a touch) was released in this frame.
  virtual bool PointerReleased() const = 0;

  // A uniform integer from min to max - 1 (max excluded). The game never seeds.
  virtual int RandomRange(int min, int max) = 0;

  virtual void Log(LogLevel level, std::string_view text) = 0;
  void LogInfo(std::string_view t) { Log(LogLevel::Info, t); }
  void LogWarning(std::string_view t) { Log(LogLevel::Warning, t); }
  void LogError(std::string_view t) { Log(LogLevel::Error, t); }

  // Ends the application: pending database writes get a short, bounded time to
  // leave, then the backend stops the frame loop.
  virtual void Quit() = 0;
  virtual bool quit_requested() const = 0;

  // A short vibration of the device, where it has one (nothing where not).
  virtual void Vibrate(int milliseconds) = 0;

  // Per-game-instance state kept by type, for the single-instance lookup (one
  // record per component type and game instance).
  template <class T>
  T& ClassState() {
    auto& slot = ClassStateSlot(typeid(T).name());
    if (!slot) slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
    return *static_cast<T*>(slot.get());
  }
  virtual std::shared_ptr<void>& ClassStateSlot(const char* key) = 0;

  // Platform services of this game instance.
  virtual KeyValueStore& store() = 0;
  virtual AdService& ads() = 0;
  virtual Tweener& tween() = 0;
  virtual Database& database() = 0;
  virtual Auth& auth() = 0;
  virtual Dispatcher& dispatcher() = 0;
  virtual const ComponentRegistry& registry() const = 0;
};

}  // namespace salvo
