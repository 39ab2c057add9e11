// The engine's side of objects, parts and components: what only the engine
// does to them (marking destroyed, attaching under a class name, starting)
// and the seam through which they reach the engine that runs them. Game code
// cannot include this header (its include root holds platform/ alone).
#pragma once

#include <memory>
#include <string>

#include "platform/engine.h"

namespace salvo {

// What objects, their parts and components ask of the engine that made them.
class ObjectHost {
 public:
  virtual Engine& host_engine() = 0;
  // Something visible changed (backends redraw).
  virtual void MarkChanged() = 0;
  // A component was attached to an object: listed, woken, started later.
  virtual void OnAttached(Component& c) = 0;
  // A component is being freed: it leaves every list, its routines end.
  virtual void ForgetComponent(Component* c) = 0;
  // The press rule for buttons and toggles.
  virtual bool CanPress(const Object& o) const = 0;
  virtual void PlaySound(const AudioSource& source) = 0;
  virtual void StartRoutineFor(Component& owner, Routine r) = 0;
  virtual void StopRoutinesOf(const Component* owner) = 0;
  // The question a panel shows: the name of the button that asked it.
  virtual void SetAsker(const Object& panel, std::string button) = 0;
  virtual bool HasAsker(const Object& panel) const = 0;
  virtual std::string TakeAsker(const Object& panel) = 0;

 protected:
  ~ObjectHost() = default;
};

struct EngineAccess {
  static ObjectHost& Host(const Object& o) { return *o.host_; }
  // Marks this one object; the engine marks the subtree (EngineCore::Destroy).
  static void MarkDestroyed(Object& o) { o.destroyed_ = true; }
  static void Attach(Object& o, std::unique_ptr<Component> c, std::string class_name) {
    o.Attach(std::move(c), std::move(class_name));
  }
  static void Bind(Component& c, Object& o, std::string class_name) {
    c.object_ = &o;
    c.class_name_ = std::move(class_name);
  }
  static void MarkStarted(Component& c) { c.started_ = true; }
};

}  // namespace salvo
