// `Singleton<T>`: the single-instance base of the services and session
// records (and of a few screen components).
//
// `Singleton<T>::Instance(engine)` finds the live T of this game instance, or
// creates it on a holder object "(singleton) " + T::kClassName that survives
// screen loads. Once an instance of T has been destroyed, every later lookup
// gives nullptr (with a warning): the run is ending, and a service must not be
// resurrected half-way through a teardown.
//
// The class-wide fields (`_instance`, `_lock`, `applicationIsQuitting`) belong
// to one game instance: they live in the engine's per-type class state, so two
// games in one process (tests, bots) never share a service.
//
// Threads: the lookup takes T's lock for the find-or-create step, so it may
// be reached from completion handlers; the quitting test is made before the
// lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/engine.h"

namespace salvo {

template <class T>
class Singleton : public Component {
 public:
  struct ClassWide {
    T* _instance = nullptr;
    std::mutex _lock;
    bool applicationIsQuitting = false;
  };

  static ClassWide& State(Engine& engine) { return engine.ClassState<ClassWide>(); }

  static T* Instance(Engine& engine) {
    ClassWide& state = State(engine);
    const std::string type_name = T::kClassName;
    if (state.applicationIsQuitting) {
      engine.LogWarning("[Singleton] Instance '" + type_name +
                        "' already destroyed on application quit. Won't create again - returning "
                        "null.");
      return nullptr;
    }
    std::lock_guard<std::mutex> hold(state._lock);
    if (state._instance == nullptr) {
      const std::vector<T*> live = engine.FindAll<T>();
      state._instance = live.empty() ? nullptr : live.front();
      if (live.size() > 1) {
        engine.LogError(
            "[Singleton] Something went really wrong - there should never be more than 1 "
            "singleton! Reopening the scene might fix it.");
      } else if (live.empty()) {
        Object* holder = engine.CreateObject("(singleton) " + type_name);
        state._instance = holder->AddComponent<T>();
        engine.KeepAcrossScreens(holder);
      } else {
        engine.LogInfo("[Singleton] Using instance already created: " +
                       state._instance->object().name());
      }
    }
    return state._instance;
  }

  // An instance of T going away means the run is ending (or its screen is):
  // later lookups must not create a new one.
  void OnDestroyed() override {
    ClassWide& state = State(engine());
    state.applicationIsQuitting = true;
    if (state._instance == this) state._instance = nullptr;
  }
};

}  // namespace salvo
