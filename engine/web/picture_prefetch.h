// The page's pictures and what it prepares ahead. Pictures go to the page by
// number: a name is told to the page once, when it first gets its number.
// After each screen load (on its first drawn frame) the page is told what the
// screen may come to show, so a picture or text is ready before its first
// showing: the pictures of the components' picture fields at the size of the
// screen's most common world sprite (the tiles), and everything the hidden
// panels and the advertisements show, at their sizes. No browser is needed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/core/engine_core.h"
#include "engine/web/scene.h"

namespace salvo::web {

// What the page offers for pictures and texts ahead of their drawing.
class PicturePage {
 public:
  virtual void Name(int id, const std::string& picture) = 0;
  virtual void PictureHint(int id, float w, float h) = 0;
  virtual void TextHint(const std::string& text, float size, float width) = 0;

 protected:
  ~PicturePage() = default;
};

class PicturePrefetch {
 public:
  PicturePrefetch(const EngineCore& core, PicturePage& page) : core_(core), page_(page) {}

  // The number of the picture `name` (told to the page on first use).
  int Id(const std::string& name);
  // After the frame `f` worked out: on a screen load's first, the hints.
  void AfterFrame(const Frame& f, const SceneBuilder& scene);

 private:
  void Prefetch(const Frame& f, const Frame& ahead);

  const EngineCore& core_;
  PicturePage& page_;
  std::unordered_map<std::string, int> ids_;
  std::string screen_;
  int64_t load_ = -1;
};

}  // namespace salvo::web
