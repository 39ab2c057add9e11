// The parts of an object. Each part exists on an object only when the design
// (or template) gives it; Object's accessors return nullptr otherwise. Setters
// tell the engine that the picture changed, so a backend redraws only when
// needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/basics.h"

namespace salvo {

class Object;

// Every kind of part, one per part class (its `kKind`).
enum class PartKind : uint8_t { Sprite, Image, Text, Panel, Button, Toggle, Dropdown, Input, Audio, Camera, Count };
inline constexpr size_t kPartKindCount = static_cast<size_t>(PartKind::Count);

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
  static constexpr PartKind kKind = PartKind::Sprite;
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
  static constexpr PartKind kKind = PartKind::Image;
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
  static constexpr PartKind kKind = PartKind::Text;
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
  static constexpr PartKind kKind = PartKind::Panel;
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
  static constexpr PartKind kKind = PartKind::Button;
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
  static constexpr PartKind kKind = PartKind::Toggle;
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
  static constexpr PartKind kKind = PartKind::Dropdown;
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
  static constexpr PartKind kKind = PartKind::Input;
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
  static constexpr PartKind kKind = PartKind::Audio;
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
  static constexpr PartKind kKind = PartKind::Camera;
  using Part::Part;
  float orthographic_size() const { return size_; }
  void set_orthographic_size(float s);

 private:
  float size_ = 5;
};

}  // namespace salvo
