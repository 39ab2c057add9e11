// Components: the game's behaviour on objects, created from the design by
// class name, their fields set from the design through `Describe`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/object.h"
#include "platform/routine.h"

namespace salvo {

class Component;

// ---- Describing a component's fields and operations ------------------------
// A component lists its design-settable fields and its public operations in
// `Describe`. The engine uses it to set fields from the design, to resolve
// press bindings "Class.Method", and to dump state (the scenario console).
// In the design a field's value is a number, a boolean or a string for plain
// fields, a picture name for Sprite, a clip name for Clip, an object name for
// object and part references, a template name for templates, and arrays for
// lists.
class Describer {
 public:
  virtual ~Describer() = default;
  virtual void Field(const char* name, int32_t& v) = 0;
  virtual void Field(const char* name, float& v) = 0;
  virtual void Field(const char* name, bool& v) = 0;
  virtual void Field(const char* name, std::string& v) = 0;
  virtual void Field(const char* name, Sprite& v) = 0;
  virtual void Field(const char* name, Clip& v) = 0;
  virtual void Field(const char* name, std::vector<Sprite>& v) = 0;
  virtual void Field(const char* name, std::vector<std::string>& v) = 0;
  virtual void Field(const char* name, std::vector<Object*>& v) = 0;
  virtual void Field(const char* name, const Template*& v) = 0;
  virtual void Field(const char* name, Object*& v) = 0;
  // A reference to a part of an object (`Text*`, `Button*`, ...), seen as its
  // kind and a pointer to the part's base; a describer that sets it sets a
  // part of that kind or nullptr.
  virtual void PartField(const char* name, PartKind kind, Part*& v) = 0;
  // A reference to another component that code sets (services, records);
  // described for the dump only, as the name of the object carrying it.
  virtual void Reference(const char* name, const Component* c) = 0;
  // A public operation without arguments.
  virtual void Method(const char* name, std::function<void()> fn) = 0;

  template <class P>
    requires std::is_base_of_v<Part, P>
  void Field(const char* name, P*& v) {
    Part* p = v;
    PartField(name, P::kKind, p);
    v = static_cast<P*>(p);
  }
  // Enumerations are described as their integer value.
  template <class E>
    requires std::is_enum_v<E>
  void Field(const char* name, E& v) {
    int32_t i = static_cast<int32_t>(v);
    Field(name, i);
    v = static_cast<E>(i);
  }
  template <class C>
    requires std::is_base_of_v<Component, C>
  void Field(const char* name, C*& v) {
    Reference(name, v);
  }
};

// ---- Components -----------------------------------------------------------------
// Every component class declares its registered name with SALVO_COMPONENT.
#define SALVO_COMPONENT(Class) \
 public:                       \
  static constexpr const char* kClassName = #Class;

class Component {
 public:
  virtual ~Component();
  virtual void Describe(Describer&) {}
  // Right after creation, before `Start`; fields from the design are set.
  virtual void Awake() {}
  // The start sequence, run when the screen starts (or at the next frame for a
  // component added later).
  virtual void Start() {}
  // Every frame.
  virtual void Update() {}
  // Every frame while the pointer is over this object's pointer area.
  virtual void OnPointerOver() {}
  // When the component is destroyed (its object destroyed or its screen left).
  virtual void OnDestroyed() {}

  Object& object() const { return *object_; }
  Engine& engine() const;
  const std::string& class_name() const { return class_name_; }
  // Whether its `Start` has run.
  bool started() const { return started_; }

  // Starts a routine owned by this component; it runs up to its first wait now.
  void StartRoutine(Routine r);
  void StopAllRoutines();

 private:
  friend struct EngineAccess;
  Object* object_ = nullptr;
  std::string class_name_;
  bool started_ = false;
};

// Creates components by class name; the game registers every component class
// it has (explicitly, in one list).
class ComponentRegistry {
 public:
  using Factory = std::function<std::unique_ptr<Component>()>;
  template <class T>
  void Register() {
    Add(T::kClassName, [] { return std::make_unique<T>(); });
  }
  void Add(std::string name, Factory f);
  // nullptr for an unknown class.
  std::unique_ptr<Component> Create(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::vector<std::pair<std::string, Factory>> factories_;
};

}  // namespace salvo
