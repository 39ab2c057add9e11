// Objects: a name, a place in the world or on the screen, a parent and
// children, optional parts (platform/parts.h) and components
// (platform/component.h).
//
// Ownership: the engine owns every object, part and component. Pointers handed
// out stay valid until the object is destroyed (explicitly, by a delayed
// destroy, or when its screen is left, unless it is kept across screens).
// Destroying an object destroys everything under it.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/basics.h"
#include "platform/parts.h"

namespace salvo {

class Engine;
class Component;
class ObjectHost;
struct EngineAccess;

// An object description of the screen design that is not placed on the
// screen but copied by `Engine::Instantiate`.
class Template {
 public:
  virtual ~Template() = default;
  virtual const std::string& name() const = 0;
};

// The edge of the parent a screen rect's `y` is measured from.
enum class Anchor : uint8_t { Top, Middle, Bottom };

class Object {
 public:
  // Objects are made by the engine (`Engine::CreateObject`, screens, copies).
  Object(ObjectHost& host, std::string name);
  ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Engine& engine() const { return *engine_; }
  const std::string& name() const { return name_; }
  void set_name(std::string n);

  // Position in world units for world objects; for screen objects the
  // design's screen rectangle decides where they are drawn.
  Vec3 position() const { return position_; }
  void set_position(Vec3 p);
  Vec3 scale() const { return scale_; }
  void set_scale(Vec3 s);

  // An inactive object (or one under an inactive parent) is not drawn, gets
  // no pointer and its controls cannot be pressed; its components still run.
  bool active() const { return active_; }
  void set_active(bool on);
  bool active_in_hierarchy() const;

  // An object placed under a destroyed parent is destroyed with it.
  Object* parent() const { return parent_; }
  void set_parent(Object* p);
  const std::vector<Object*>& children() const { return children_; }
  Object* child(std::string_view name) const;

  // Parts; nullptr when the object has none of that kind.
  template <class P>
  P* part() const {
    return static_cast<P*>(parts_[static_cast<size_t>(P::kKind)].get());
  }
  Part* part(PartKind kind) const { return parts_[static_cast<size_t>(kind)].get(); }
  SpriteRenderer* sprite() const { return part<SpriteRenderer>(); }
  Image* image() const { return part<Image>(); }
  Text* text() const { return part<Text>(); }
  PanelGroup* panel() const { return part<PanelGroup>(); }
  Button* button() const { return part<Button>(); }
  Toggle* toggle() const { return part<Toggle>(); }
  Dropdown* dropdown() const { return part<Dropdown>(); }
  TextInput* input() const { return part<TextInput>(); }
  AudioSource* audio() const { return part<AudioSource>(); }
  Camera* camera() const { return part<Camera>(); }
  bool has_pointer_area() const { return pointer_w_ > 0 && pointer_h_ > 0; }
  float pointer_width() const { return pointer_w_; }
  float pointer_height() const { return pointer_h_; }

  // Adds a part of the given kind (or returns the one it has). For the
  // engine's builders and for tests; the game's components never add parts.
  template <class P>
  P& add_part() {
    auto& slot = parts_[static_cast<size_t>(P::kKind)];
    if (!slot) slot = std::make_unique<P>(*this);
    return static_cast<P&>(*slot);
  }
  SpriteRenderer& add_sprite() { return add_part<SpriteRenderer>(); }
  Image& add_image() { return add_part<Image>(); }
  Text& add_text() { return add_part<Text>(); }
  PanelGroup& add_panel() { return add_part<PanelGroup>(); }
  Button& add_button() { return add_part<Button>(); }
  Toggle& add_toggle() { return add_part<Toggle>(); }
  Dropdown& add_dropdown() { return add_part<Dropdown>(); }
  TextInput& add_input() { return add_part<TextInput>(); }
  AudioSource& add_audio() { return add_part<AudioSource>(); }
  Camera& add_camera() { return add_part<Camera>(); }
  void set_pointer_area(float width, float height);

  const std::vector<std::unique_ptr<Component>>& components() const { return components_; }
  template <class T>
  T* component() const {
    for (auto& c : components_)
      if (auto* t = dynamic_cast<T*>(c.get())) return t;
    return nullptr;
  }
  // Adds a component of class T (registered with the engine), running its
  // `Awake` now and its `Start` at the next frame.
  template <class T>
  T* AddComponent() {
    auto owned = std::make_unique<T>();
    T* raw = owned.get();
    Attach(std::move(owned), T::kClassName);
    return raw;
  }

  // Whether the object was destroyed (it is then gone from every lookup).
  bool destroyed() const { return destroyed_; }
  // The screen rectangle of screen objects: x, y, width and height in a
  // 1080-wide canvas, `y` measured from the `anchor` edge of the parent.
  struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
    Anchor anchor = Anchor::Top;
    bool set = false;
  };
  const Rect& rect() const { return rect_; }
  void set_rect(Rect r);

 private:
  friend struct EngineAccess;
  void Attach(std::unique_ptr<Component> c, std::string class_name);

  ObjectHost* host_;
  Engine* engine_;
  std::string name_;
  Vec3 position_;
  Vec3 scale_{1, 1, 1};
  bool active_ = true;
  bool destroyed_ = false;
  Object* parent_ = nullptr;
  std::vector<Object*> children_;
  Rect rect_;
  float pointer_w_ = 0, pointer_h_ = 0;
  std::array<std::unique_ptr<Part>, kPartKindCount> parts_;
  std::vector<std::unique_ptr<Component>> components_;
};

}  // namespace salvo
