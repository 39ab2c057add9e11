// The engine's plain values: positions, colours, and the names of pictures
// and sound clips.
#pragma once

#include <string>

namespace salvo {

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

}  // namespace salvo
