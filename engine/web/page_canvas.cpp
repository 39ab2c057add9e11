/*
 * Passes a finished frame to the page call by call. Draw sends the background and the drawing
 * commands, and Controls sends the form controls with the ids given for them; each brackets its
 * calls with a begin and an end. The remaining methods pass names and hints straight on for the
 * picture prefetch.
 */
#include "engine/web/page_canvas.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "engine/web/js_boundary.h"

namespace salvo::web {

void PageCanvas::Name(int id, const std::string& picture) { salvo_js_picture(id, picture.c_str()); }

void PageCanvas::PictureHint(int id, float w, float h) { salvo_js_picture_hint(id, w, h); }

void PageCanvas::TextHint(const std::string& text, float size, float width) {
  salvo_js_text_hint(text.c_str(), size, width);
}

void PageCanvas::Draw(const Frame& f, PicturePrefetch& pictures) {
  salvo_js_frame_begin(f.background.r, f.background.g, f.background.b);
  // Commands go out in list order, so a later one covers an earlier one where they overlap.
  for (auto& c : f.commands) {
    const Box& b = c.box;
    switch (c.kind) {
      case DrawCommand::Kind::Picture:
        // Id runs before the draw call it is an argument of, so a picture met for the first time
        // is named to the page before its number is drawn.
        salvo_js_draw_picture(pictures.Id(c.picture), b.x, b.y, b.w, b.h, c.color.r, c.color.g, c.color.b,
                              c.color.a);
        break;
      case DrawCommand::Kind::Text:
        salvo_js_draw_text(c.text.c_str(), b.x, b.y, b.w, b.h, c.size, c.align, c.color.r, c.color.g, c.color.b,
                           c.color.a);
        break;
      case DrawCommand::Kind::Fill:
        salvo_js_fill_rect(b.x, b.y, b.w, b.h, c.radius, c.color.r, c.color.g, c.color.b, c.color.a);
        break;
      case DrawCommand::Kind::Stroke:
        salvo_js_stroke_rect(b.x, b.y, b.w, b.h, c.radius, c.line, c.color.r, c.color.g, c.color.b, c.color.a);
        break;
    }
  }
  salvo_js_frame_end();
}

void PageCanvas::Controls(const Frame& f, const std::vector<int>& ids) {
  // Begin and end are sent even for a frame without controls, which is how the page removes the
  // old ones.
  salvo_js_controls_begin();
  for (size_t i = 0; i < f.controls.size(); ++i) {
    const FormControl& c = f.controls[i];
    boost::json::array options;
    for (auto& o : c.options) options.emplace_back(o);
    // `ids` is read by the controls' index and must be at least as long as they are. The
    // serialized options live until this call returns, which is enough because the page copies its
    // strings.
    salvo_js_control(ids[i], c.kind, c.box.x, c.box.y, c.box.w, c.box.h, c.size, c.text.c_str(),
                     c.placeholder.c_str(), c.input_type, boost::json::serialize(options).c_str(), c.value,
                     c.enabled ? 1 : 0);
  }
  salvo_js_controls_end();
}

}  // namespace salvo::web
