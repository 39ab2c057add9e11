/*
 * Looks up the design behind the screen or an object and copies the parts that matter for drawing
 * into plain values, leaving the defaults where the design is silent.
 */
#include "engine/web/presentation.h"

#include "engine/core/design.h"

namespace salvo::web {

Color Presentation::Background() const {
  const ScreenDesign* d = core_.ActiveDesign();
  // With no active design the background is opaque black.
  return d ? d->background : Color{0, 0, 0, 1};
}

ObjectStyle Presentation::StyleOf(const Object& o) const {
  ObjectStyle s;
  const ObjectDesign* d = core_.DesignOf(o);
  if (!d) return s;
  if (d->text) {
    s.text_size = d->text->size;
    s.align = static_cast<int>(d->text->align);
    s.live = d->text->live;
  }
  if (d->input) {
    s.placeholder = d->input->placeholder;
    // A secret field is a password whatever its type says; a type other than the two named here
    // falls back to plain text.
    s.input_type = d->input->secret ? 1 : d->input->type == "email" ? 2 : d->input->type == "name" ? 3 : 0;
  }
  if (d->sprite) {
    s.sprite_w = d->sprite->w;
    s.sprite_h = d->sprite->h;
    s.order = d->sprite->order;
  }
  return s;
}

}  // namespace salvo::web
