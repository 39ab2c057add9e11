// What one frame of the web client shows, worked out from the engine's state
// without touching the browser: the draw commands (world sprites through the
// orthographic camera, then screen objects in creation order, then the house
// advertisements on top), the form controls laid over the canvas, and which
// control a tap at a point lands on. Pure C++, so it is tested natively.
//
// Units: CSS pixels of the canvas. World: pixels per unit = canvas height /
// (2 × orthographic size), the camera's position at the centre. Screen
// objects: their canvas rect (1080 units wide) × canvas width / 1080.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backends/ads_house/house_ads.h"
#include "engine/core/engine_core.h"
#include "engine/web/presentation.h"

namespace salvo::web {

struct Box {
  float x = 0, y = 0, w = 0, h = 0;
  bool Contains(float px, float py) const { return px >= x && px <= x + w && py >= y && py <= y + h; }
};

struct DrawCommand {
  enum class Kind { Picture, Text, Fill, Stroke };
  Kind kind = Kind::Picture;
  std::string picture;  // Picture
  std::string text;     // Text
  Box box;
  Color color;
  float size = 0;    // Text: font size in CSS pixels
  int align = 1;     // Text: 0 left, 1 centre, 2 right
  float radius = 0;  // Fill, Stroke: corner radius
  float line = 0;    // Stroke: line width
  bool world = false;  // Picture: a world sprite
};

struct FormControl {
  const Object* object = nullptr;
  int kind = 0;  // 0 text input, 1 drop-down
  Box box;
  float size = 0;
  std::string text;
  std::string placeholder;
  bool secret = false;
  int input_type = 0;  // 0 text, 1 password, 2 e-mail address, 3 a person's name
  std::vector<std::string> options;
  int value = 0;
  bool enabled = true;
};

// Where a tap lands.
struct TapTarget {
  enum class Kind { None, Control, AdClose, AdBody };
  Kind kind = Kind::None;
  Object* object = nullptr;  // Control: a button or toggle
};

struct Frame {
  Color background;
  std::vector<DrawCommand> commands;
  std::vector<FormControl> controls;
  // A digest of everything drawn: equal digests draw the same picture.
  uint64_t digest = 0;
};

class SceneBuilder {
 public:
  SceneBuilder(EngineCore& core, const Presentation& presentation, HouseAds* ads)
      : core_(core), presentation_(presentation), ads_(ads) {}

  void SetCanvas(float css_width, float css_height) {
    width_ = css_width;
    height_ = css_height;
  }
  float width() const { return width_; }
  // How controls look beyond the engine's state: `pressed` is held down
  // under the pointer (drawn darker), `hovered` under a mouse (lighter),
  // `focused` has the keyboard's focus (a ring).
  struct Marks {
    const Object* pressed = nullptr;
    const Object* hovered = nullptr;
    const Object* focused = nullptr;
  };
  Frame Build(const Object* pressed) const { return Build(Marks{pressed, nullptr, nullptr}); }
  Frame Build(const Marks& marks) const;
  // Everything the screen may come to show without a new screen load: the
  // frame as drawn plus the hidden panels and the advertisements, for the
  // page to prepare their pictures and glyphs ahead of their first showing.
  Frame BuildAhead() const;
  // The object a tap at the point would press: the latest-created active
  // button or toggle whose drawn box holds the point (pressable or not: a
  // tap on a control that cannot be pressed does nothing, and goes no
  // further). While an interstitial shows, every tap belongs to it.
  TapTarget HitTest(float x, float y) const;
  // What a screen reader says of the screen: its texts that the design marks
  // live and that show now, one sentence each; the advertisement while it
  // covers the screen.
  std::string LiveText() const;
  // The controls the keyboard reaches, in the order Tab visits them: the
  // shown, pressable buttons, toggles, text inputs and drop-downs, in
  // creation order (nothing while an interstitial shows).
  std::vector<const Object*> Focusable() const;

  // Geometry, public for tests.
  Box ScreenBox(const Object& o) const;  // drawn box of a screen object (with scale)
  Box WorldBox(const Object& o) const;   // drawn box of a world sprite
  float Opacity(const Object& o) const;  // product of the panel groups' opacities up the hierarchy
  Box BannerBox() const;
  Box AdCloseBox() const;
  bool InterstitialShown() const;

 private:
  // The drawing of each part kind (reached through the table of part kinds).
  class WorldPainter;
  class ScreenPainter;

  float Unit() const { return width_ / 1080.0f; }
  Frame BuildFrame(const Marks& marks, bool ahead) const;
  void AddAds(Frame& f, bool ahead) const;

  EngineCore& core_;
  const Presentation& presentation_;
  HouseAds* ads_;
  float width_ = 360, height_ = 640;
};

}  // namespace salvo::web
