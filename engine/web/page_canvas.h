// What the browser client shows on the page, through the JavaScript boundary
// (js_boundary.h): a worked-out frame drawn on the canvas, the form controls
// laid over it, and the pictures and texts the page prepares ahead. Nothing
// here decides anything; what is shown is worked out by the scene, the form
// control sync and the picture prefetch.
#pragma once

#include <vector>

#include "engine/web/picture_prefetch.h"
#include "engine/web/scene.h"

namespace salvo::web {

class PageCanvas final : public PicturePage {
 public:
  void Name(int id, const std::string& picture) override;
  void PictureHint(int id, float w, float h) override;
  void TextHint(const std::string& text, float size, float width) override;

  // Draws `f` on the canvas.
  void Draw(const Frame& f, PicturePrefetch& pictures);
  // The frame's form controls, `ids` in their order (FormControlSync::Show).
  void Controls(const Frame& f, const std::vector<int>& ids);
};

}  // namespace salvo::web
