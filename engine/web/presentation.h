// How the design says an object looks where the engine's parts do not carry
// it: the size and alignment of texts, the drawn size and order of world
// sprites, the placeholder of a text input, and each screen's background.
//
// Read from the same design files the engine builds from. Screen objects are
// found by name; copies of templates (their roots get new names, like the
// tiles "00".."99") by their shape: component classes and child names, then
// the picture. Children of a copy by name within its template.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/core/engine_core.h"

namespace salvo::web {

struct ObjectStyle {
  float text_size = 40;  // canvas units (1080 wide)
  int align = 1;         // 0 left, 1 centre, 2 right
  std::string placeholder;
  float sprite_w = 1, sprite_h = 1;  // world units
  int order = 0;
};

class Presentation {
 public:
  explicit Presentation(AssetReader assets) : assets_(std::move(assets)) {}
  Color Background(const std::string& screen);
  // The style of a live object of `screen`; the defaults when not found.
  const ObjectStyle& StyleOf(const Object& o, const std::string& screen);

 private:
  struct Node {
    std::string name;
    std::string picture;     // sprite picture
    std::string signature;   // component classes and child names
    ObjectStyle style;
    std::map<std::string, std::unique_ptr<Node>> children;
  };
  struct Screen {
    Color background{0, 0, 0, 1};
    std::unordered_map<std::string, const Node*> by_name;  // screen objects, nested included
    std::vector<std::unique_ptr<Node>> objects;
    std::vector<std::unique_ptr<Node>> templates;
  };
  Screen* Load(const std::string& screen);
  const Node* NodeOf(const Object& o, Screen& s);

  AssetReader assets_;
  std::map<std::string, std::unique_ptr<Screen>> screens_;
  ObjectStyle default_;
};

// The shape of a live object as the template matching compares it.
std::string ShapeSignature(const Object& o);

}  // namespace salvo::web
