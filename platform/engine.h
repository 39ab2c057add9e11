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
// Ownership: the engine owns every object, part and component. Pointers handed
// out stay valid until the object is destroyed (explicitly, by a delayed
// destroy, or when its screen is left, unless it is kept across screens).
// Components must not keep pointers to objects of a screen they outlive.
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
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/coroutine.h"

namespace salvo {

class Engine;
class Object;
class Component;
class KeyValueStore;
class AdService;
class Tweener;
class Database;
class Auth;

struct Vec3 {
  float x = 0, y = 0, z = 0;
  friend bool operator==(const Vec3&, const Vec3&) = default;
};

// Colour with float channels in 0..1.
struct Color {
  float r = 1, g = 1, b = 1, a = 1;
  static Color FromBytes(int r, int g, int b, int a) {
    return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
  }
  static Color White() { return {1, 1, 1, 1}; }
  static Color Red() { return {1, 0, 0, 1}; }
  static Color Green() { return {0, 1, 0, 1}; }
  friend bool operator==(const Color&, const Color&) = default;
};

enum class LogLevel { Info, Warning, Error };

// A named picture (an asset under assets/pictures/<name>.svg). Pictures are
// compared by name wherever the game compares them. An empty name is "no
// picture".
struct Sprite {
  std::string name;
  bool empty() const { return name.empty(); }
  friend bool operator==(const Sprite&, const Sprite&) = default;
};

// A named sound clip (an asset under assets/clips/<name>.wav).
struct Clip {
  std::string name;
  bool empty() const { return name.empty(); }
  friend bool operator==(const Clip&, const Clip&) = default;
};

// An object description of the screen design that is not placed on the
// screen but copied by `Engine::Instantiate`.
class Template {
 public:
  virtual ~Template() = default;
  virtual const std::string& name() const = 0;
};

// ---- Parts of an object ---------------------------------------------------
// Each part exists on an object only when the design (or template) gives it;
// Object's accessors return nullptr otherwise. Setters tell the engine that the
// picture changed, so a backend redraws only when needed.

class Part {
 public:
  explicit Part(Object& owner) : owner_(&owner) {}
  virtual ~Part() = default;
  Object& object() const { return *owner_; }

 protected:
  void Changed();

 private:
  Object* owner_;
};

// A picture drawn in world units (tiles, effects), with a colour tint.
class SpriteRenderer : public Part {
 public:
  using Part::Part;
  const Sprite& sprite() const { return sprite_; }
  void set_sprite(Sprite s);
  const Color& color() const { return color_; }
  void set_color(Color c);

 private:
  Sprite sprite_;
  Color color_;
};

// A picture drawn in screen space, with a colour.
class Image : public Part {
 public:
  using Part::Part;
  const Sprite& sprite() const { return sprite_; }
  void set_sprite(Sprite s);
  const Color& color() const { return color_; }
  void set_color(Color c);

 private:
  Sprite sprite_;
  Color color_;
};

class Text : public Part {
 public:
  using Part::Part;
  const std::string& text() const { return text_; }
  void set_text(std::string t);
  const Color& color() const { return color_; }
  void set_color(Color c);

 private:
  std::string text_;
  Color color_;
};

// A group of screen controls (the object and everything under it) with an
// opacity, an interactable switch and a touch-blocking switch. A control under
// a group that is not interactable cannot be pressed.
class PanelGroup : public Part {
 public:
  using Part::Part;
  float alpha() const { return alpha_; }
  void set_alpha(float a);
  bool interactable() const { return interactable_; }
  void set_interactable(bool on);
  bool blocks() const { return blocks_; }
  void set_blocks(bool on);
  // Show: opacity 1, interactable, blocking. Hide: opacity 0, neither.
  void Show();
  void Hide();

 private:
  float alpha_ = 1;
  bool interactable_ = true;
  bool blocks_ = true;
};

class Button : public Part {
 public:
  using Part::Part;
  // Adds a press action in code (the design's bindings are added when the
  // screen is built). Actions run in the order they were added.
  void OnPress(std::function<void()> action);
  // Presses the button as a player would: runs its actions, unless the button
  // or a panel group above it is not interactable or the object is inactive.
  // Returns whether it was pressed.
  // A button that asks first shows its question panel instead and runs its
  // actions only when the player answers yes there (see AskFirst).
  bool Press();
  bool interactable() const { return interactable_; }
  void set_interactable(bool on);

  // Makes a press ask first: it shows `panel` (an object of the screen with a
  // panel group) unless one of the panels named in `skip_while` shows.
  void AskFirst(std::string panel, std::vector<std::string> skip_while = {});
  // Makes this button answer the question of the panel it lies in: it hides
  // the panel, and on yes runs the actions of the button that asked.
  void Answers(bool yes) { answer_ = yes ? 1 : 2; }
  bool asks() const { return !question_panel_.empty(); }

 private:
  bool Ask();
  void RunActions();
  void Answer();
  std::vector<std::function<void()>> actions_;
  bool interactable_ = true;
  std::string question_panel_;
  std::vector<std::string> skip_while_;
  int answer_ = 0;  // 0 none, 1 yes, 2 no
};

class Toggle : public Part {
 public:
  using Part::Part;
  bool is_on() const { return on_; }
  void set_on(bool on);
  // A player's press: flips the toggle (through `set_on`) when pressable.
  bool Press();
  void OnChange(std::function<void(bool)> action);

 private:
  bool on_ = false;
  std::vector<std::function<void(bool)>> actions_;
};

class Dropdown : public Part {
 public:
  using Part::Part;
  const std::vector<std::string>& options() const { return options_; }
  void AddOptions(const std::vector<std::string>& more);
  void ClearOptions();
  // The selected index; may lie outside the options (for example 0 of an
  // empty list).
  int value() const { return value_; }
  void set_value(int index);

 private:
  std::vector<std::string> options_;
  int value_ = 0;
};

class TextInput : public Part {
 public:
  using Part::Part;
  const std::string& text() const { return text_; }
  void set_text(std::string t);
  bool secret() const { return secret_; }  // drawn as dots (passwords)
  void set_secret(bool on) { secret_ = on; }

 private:
  std::string text_;
  bool secret_ = false;
};

// A sound source: plays its clip. Playing restarts the clip.
class AudioSource : public Part {
 public:
  using Part::Part;
  const Clip& clip() const { return clip_; }
  void set_clip(Clip c) { clip_ = std::move(c); }
  void Play();

 private:
  Clip clip_;
};

// The orthographic camera: `size` is half the visible height in world units.
class Camera : public Part {
 public:
  using Part::Part;
  float orthographic_size() const { return size_; }
  void set_orthographic_size(float s);

 private:
  float size_ = 5;
};

// ---- Objects ----------------------------------------------------------------

class Object {
 public:
  explicit Object(Engine& engine, std::string name);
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

  Object* parent() const { return parent_; }
  void set_parent(Object* p);
  const std::vector<Object*>& children() const { return children_; }
  Object* child(std::string_view name) const;

  // Parts; nullptr when the object has none of that kind.
  SpriteRenderer* sprite() const { return sprite_.get(); }
  Image* image() const { return image_.get(); }
  Text* text() const { return text_.get(); }
  PanelGroup* panel() const { return panel_.get(); }
  Button* button() const { return button_.get(); }
  Toggle* toggle() const { return toggle_.get(); }
  Dropdown* dropdown() const { return dropdown_.get(); }
  TextInput* input() const { return input_.get(); }
  AudioSource* audio() const { return audio_.get(); }
  Camera* camera() const { return camera_.get(); }
  bool has_pointer_area() const { return pointer_w_ > 0 && pointer_h_ > 0; }
  float pointer_width() const { return pointer_w_; }
  float pointer_height() const { return pointer_h_; }

  // Adds a part of the given kind (or returns the one it has). For the
  // engine's builders and for tests; the game's components never add parts.
  SpriteRenderer& add_sprite();
  Image& add_image();
  Text& add_text();
  PanelGroup& add_panel();
  Button& add_button();
  Toggle& add_toggle();
  Dropdown& add_dropdown();
  TextInput& add_input();
  AudioSource& add_audio();
  Camera& add_camera();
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
  void Attach(std::unique_ptr<Component> c, std::string class_name);

  // For the engine: whether the object was marked destroyed, and the screen
  // rectangle of screen objects (x, y, width, height in a 1080-wide canvas,
  // measured from `anchor`: "top", "middle" or "bottom").
  bool destroyed() const { return destroyed_; }
  void mark_destroyed() { destroyed_ = true; }
  struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
    std::string anchor = "top";
    bool set = false;
  };
  const Rect& rect() const { return rect_; }
  void set_rect(Rect r);

 private:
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
  std::unique_ptr<SpriteRenderer> sprite_;
  std::unique_ptr<Image> image_;
  std::unique_ptr<Text> text_;
  std::unique_ptr<PanelGroup> panel_;
  std::unique_ptr<Button> button_;
  std::unique_ptr<Toggle> toggle_;
  std::unique_ptr<Dropdown> dropdown_;
  std::unique_ptr<TextInput> input_;
  std::unique_ptr<AudioSource> audio_;
  std::unique_ptr<Camera> camera_;
  std::vector<std::unique_ptr<Component>> components_;
};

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
  virtual void Field(const char* name, SpriteRenderer*& v) = 0;
  virtual void Field(const char* name, Image*& v) = 0;
  virtual void Field(const char* name, Text*& v) = 0;
  virtual void Field(const char* name, PanelGroup*& v) = 0;
  virtual void Field(const char* name, Button*& v) = 0;
  virtual void Field(const char* name, Toggle*& v) = 0;
  virtual void Field(const char* name, Dropdown*& v) = 0;
  virtual void Field(const char* name, TextInput*& v) = 0;
  virtual void Field(const char* name, AudioSource*& v) = 0;
  virtual void Field(const char* name, Camera*& v) = 0;
  // A reference to another component that code sets (services, records);
  // described for the dump only, as the name of the object carrying it.
  virtual void Reference(const char* name, const Component* c) = 0;
  // A public operation without arguments.
  virtual void Method(const char* name, std::function<void()> fn) = 0;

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

// ---- Routines -----------------------------------------------------------------
// "Wait N seconds, then act" and "wait until a condition holds" are written as
// coroutines returning `Routine`:
//
//   Routine BekleAc(float zaman) { co_await WaitSeconds{zaman}; GameOver(); }
//   ...
//   StartRoutine(BekleAc(2));
//
// A started routine runs at once up to its first wait, is resumed by the frame
// loop when the wait is over, and is destroyed with the component that started
// it (and so with its screen).
struct WaitSeconds {
  float seconds;
};
// Tested once per frame, from the next frame on.
struct WaitUntil {
  std::function<bool()> condition;
};
// Resumes in the next frame.
struct NextFrame {};

class Routine {
 public:
  struct promise_type {
    Engine* engine = nullptr;
    double wake_time = 0;               // when waiting for a time
    std::function<bool()> condition;    // when waiting for a condition
    bool waiting_frame = false;         // when waiting for the next frame
    Routine get_return_object() {
      return Routine(co::coroutine_handle<promise_type>::from_promise(*this));
    }
    co::suspend_always initial_suspend() noexcept { return {}; }
    co::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception();

    struct Awaiter {
      bool await_ready() const noexcept { return false; }
      void await_suspend(co::coroutine_handle<>) const noexcept {}
      void await_resume() const noexcept {}
    };
    Awaiter await_transform(WaitSeconds w);
    Awaiter await_transform(WaitUntil w);
    Awaiter await_transform(NextFrame);
  };
  using Handle = co::coroutine_handle<promise_type>;

  Routine() = default;
  explicit Routine(Handle h) : handle_(h) {}
  Routine(Routine&& o) noexcept : handle_(o.handle_) { o.handle_ = {}; }
  Routine& operator=(Routine&& o) noexcept {
    if (this != &o) {
      reset();
      handle_ = o.handle_;
      o.handle_ = {};
    }
    return *this;
  }
  ~Routine() { reset(); }
  Handle handle() const { return handle_; }
  bool done() const { return !handle_ || handle_.done(); }
  void reset() {
    if (handle_) handle_.destroy();
    handle_ = {};
  }

 private:
  Handle handle_;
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

  // Starts a routine owned by this component; it runs up to its first wait now.
  void StartRoutine(Routine r);
  void StopAllRoutines();

  // For the engine.
  void Bind(Object& o, std::string class_name) {
    object_ = &o;
    class_name_ = std::move(class_name);
  }
  bool started = false;

 private:
  Object* object_ = nullptr;
  std::string class_name_;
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
  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::vector<std::pair<std::string, Factory>> factories_;
};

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

  // Called by parts when something visible changed (backends redraw).
  virtual void MarkChanged() = 0;
};

}  // namespace salvo
