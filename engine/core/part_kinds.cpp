/*
 * Turns the sections of an object's JSON design into plain data, and that data into parts on a
 * live object. Each section has a pair of functions: the Parse one fills its slot in ObjectDesign
 * or fails through the reader, and the Build one, run later, does nothing if the slot is empty.
 * kEntries ties the pairs to their design keys, and its order is the order in which BuildObject
 * builds sections and VisitParts hands out parts. The functions keep no state of their own, so a
 * design parsed once can be built many times, as templates are.
 */
#include "engine/core/part_kinds.h"

#include <cassert>

namespace salvo {

namespace json = boost::json;

namespace {

// Fills a local rect and stores it last, so a failed read leaves d.rect as it was. Absent keys
// keep the defaults of Object::Rect.
bool ParseRect(DesignReader& r, const json::object& s, ObjectDesign& d, const std::string& where) {
  Object::Rect rect;
  rect.set = true;
  if (!r.Num(s, "x", rect.x, where) || !r.Num(s, "y", rect.y, where) || !r.Num(s, "w", rect.w, where) ||
      !r.Num(s, "h", rect.h, where))
    return false;
  // Words and values are paired by position, so the two lists must keep the same order and length.
  if (!r.Choice(s, "anchor", {"top", "middle", "bottom"}, {Anchor::Top, Anchor::Middle, Anchor::Bottom}, rect.anchor,
                where, "rect anchor must be \"top\", \"middle\" or \"bottom\""))
    return false;
  d.rect = rect;
  return true;
}
void BuildRect(const ObjectDesign& d, Object& o, PartBuilder&) {
  if (d.rect) o.set_rect(*d.rect);
}

bool ParseSprite(DesignReader& r, const json::object& s, ObjectDesign& d, const std::string& where) {
  ObjectDesign::SpritePart part;
  if (!r.Str(s, "picture", part.picture, where) || !r.Col(s, "color", part.color, where)) return false;
  if (auto* sz = s.if_contains("size")) {
    float f[2] = {1, 1};
    // Minimum and maximum are both 2, so a size with one number or three is refused.
    if (!DesignReader::Floats(*sz, f, 2, 2)) return r.Fail(where, "sprite 'size' must be [w, h]");
    part.w = f[0];
    part.h = f[1];
  }
  // The reader yields floats, so the order is read as one and cut toward zero: 2.7 becomes 2 and
  // -1.5 becomes -1.
  float order = 0;
  if (!r.Num(s, "order", order, where)) return false;
  part.order = static_cast<int>(order);
  d.sprite = part;
  return true;
}
// The part gets picture and color only. The size stays in the design, which EngineCore::DesignOf
// can return for the object.
void BuildSprite(const ObjectDesign& d, Object& o, PartBuilder& b) {
  if (!d.sprite) return;
  auto& s = o.add_sprite();
  s.set_sprite(Sprite{d.sprite->picture});
  s.set_color(d.sprite->color);
  // The drawing order is not a property of the part; the builder holds it until the build is
  // committed.
  b.SpriteOrder(d.sprite->order);
}

bool ParseImage(DesignReader& r, const json::object& s, ObjectDesign& d, const std::string& where) {
  ObjectDesign::ImagePart part;
  if (!r.Str(s, "picture", part.picture, where) || !r.Col(s, "color", part.color, where)) return false;
  d.image = part;
  return true;
}
void BuildImage(const ObjectDesign& d, Object& o, PartBuilder&) {
  if (!d.image) return;
  auto& s = o.add_image();
  s.set_sprite(Sprite{d.image->picture});
  s.set_color(d.image->color);
}

bool ParseText(DesignReader& r, const json::object& s, ObjectDesign& d, const std::string& where) {
  ObjectDesign::TextPart part;
  if (!r.Str(s, "text", part.text, where) || !r.Col(s, "color", part.color, where) ||
      !r.Num(s, "size", part.size, where))
    return false;
  if (!r.Choice(s, "align", {"left", "center", "right"}, {TextAlign::Left, TextAlign::Center, TextAlign::Right},
                part.align, where, "text align must be \"left\", \"center\" or \"right\"") ||
      !r.Bool(s, "live", part.live, where))
    return false;
  d.text = part;
  return true;
}
// Size, align and live are not copied to the part and remain readable only from the design.
void BuildText(const ObjectDesign& d, Object& o, PartBuilder&) {
  if (!d.text) return;
  auto& t = o.add_text();
  t.set_text(d.text->text);
  t.set_color(d.text->color);
}

bool ParsePanel(DesignReader& r, const json::object& s, ObjectDesign& d, const std::string& where) {
  ObjectDesign::PanelPart part;
  if (!r.Num(s, "alpha", part.alpha, where) || !r.Bool(s, "interactable", part.interactable, where) ||
      !r.Bool(s, "blocks", part.blocks, where))
    return false;
  d.panel = part;
  return true;
}
void BuildPanel(const ObjectDesign& d, Object& o, PartBuilder&) {
  if (!d.panel) return;
  auto& p = o.add_panel();
  p.set_alpha(d.panel->alpha);
  p.set_interactable(d.panel->interactable);
  p.set_blocks(d.panel->blocks);
}

// Reads three independent things: the press bindings, an optional question to ask first, and an
// optional role as the answer to another button's question.
bool ParseButton(DesignReader& r, const json::object& s, ObjectDesign& d, const std::string& where) {
  std::vector<std::string> press;
  if (auto* p = s.if_contains("press"))
    if (!DesignReader::Strings(*p, press)) return r.Fail(where, "button 'press' must be an array of \"Class.Method\"");
  // Set even when "press" is absent. An empty list still makes a button, which an answer button
  // without actions of its own relies on.
  d.button = press;
  if (auto* q = s.if_contains("confirm")) {
    const json::object* qo = q->if_object();
    const json::value* panel = qo ? qo->if_contains("panel") : nullptr;
    if (!panel || !panel->is_string())
      return r.Fail(where, "button 'confirm' must be {\"panel\": NAME, \"skip_while\": [NAME, ...]}");
    // The table's key list covers the section's own keys, not those nested inside "confirm", so a
    // misspelt "skip_whlie" has to be caught here.
    for (auto& kv : *qo)
      if (kv.key() != "panel" && kv.key() != "skip_while")
        return r.Fail(where, "button 'confirm' has an unknown key '" + std::string(kv.key()) + "'");
    ObjectDesign::ButtonQuestion question;
    question.panel = std::string(panel->get_string());
    if (auto* skip = qo->if_contains("skip_while"))
      if (!DesignReader::Strings(*skip, question.skip_while))
        return r.Fail(where, "button 'confirm.skip_while' must be an array of names");
    d.question = std::move(question);
  }
  // An empty answer means the button answers nothing, so it passes the check below, and
  // BuildButton then leaves Answers uncalled.
  if (!r.Str(s, "answer", d.answer, where)) return false;
  if (!d.answer.empty() && d.answer != "yes" && d.answer != "no")
    return r.Fail(where, "button 'answer' must be \"yes\" or \"no\"");
  return true;
}
void BuildButton(const ObjectDesign& d, Object& o, PartBuilder& b) {
  if (!d.button) return;
  auto& button = o.add_button();
  // Binding checks the name now but yields an action either way; a problem goes to the builder's
  // error list, not back to this function.
  for (auto& binding : *d.button) button.OnPress(b.Binding(binding));
  if (d.question) button.AskFirst(d.question->panel, d.question->skip_while);
  if (!d.answer.empty()) button.Answers(d.answer == "yes");
}

bool ParseToggle(DesignReader& r, const json::object& s, ObjectDesign& d, const std::string& where) {
  ObjectDesign::TogglePart part;
  if (!r.Bool(s, "on", part.on, where)) return false;
  if (auto* p = s.if_contains("change"))
    if (!DesignReader::Strings(*p, part.change))
      return r.Fail(where, "toggle 'change' must be an array of \"Class.Method\"");
  d.toggle = part;
  return true;
}
void BuildToggle(const ObjectDesign& d, Object& o, PartBuilder& b) {
  if (!d.toggle) return;
  auto& t = o.add_toggle();
  // Must come before the OnChange calls. set_on runs the registered actions on a change, so with
  // the order reversed a toggle designed as on would fire its bindings during the build.
  t.set_on(d.toggle->on);
  // Bindings take no argument, so the new value is dropped; an operation that needs it must read
  // the toggle.
  for (auto& binding : d.toggle->change) t.OnChange([run = b.Binding(binding)](bool) { run(); });
}

bool ParseDropdown(DesignReader& r, const json::object& s, ObjectDesign& d, const std::string& where) {
  ObjectDesign::DropdownPart part;
  if (auto* p = s.if_contains("options"))
    if (!DesignReader::Strings(*p, part.options)) return r.Fail(where, "dropdown 'options' must be an array of strings");
  float value = 0;
  if (!r.Num(s, "value", value, where)) return false;
  // Cut toward zero like the sprite order, so 1.9 selects index 1.
  part.value = static_cast<int>(value);
  d.dropdown = part;
  return true;
}
void BuildDropdown(const ObjectDesign& d, Object& o, PartBuilder&) {
  if (!d.dropdown) return;
  auto& dd = o.add_dropdown();
  // Adds to the list rather than replacing it, which gives exactly the design's options because
  // the part was just made.
  dd.AddOptions(d.dropdown->options);
  dd.set_value(d.dropdown->value);
}

bool ParseInput(DesignReader& r, const json::object& s, ObjectDesign& d, const std::string& where) {
  ObjectDesign::InputPart part;
  if (!r.Str(s, "text", part.text, where) || !r.Bool(s, "secret", part.secret, where) ||
      !r.Str(s, "placeholder", part.placeholder, where) || !r.Str(s, "type", part.type, where))
    return false;
  // Also tests the default when the key is absent, so the default in InputPart must be one of
  // these three words.
  if (part.type != "text" && part.type != "email" && part.type != "name")
    return r.Fail(where, "input 'type' must be \"text\", \"email\" or \"name\"");
  d.input = part;
  return true;
}
// Placeholder and type are not handed to the part; they stay in the design.
void BuildInput(const ObjectDesign& d, Object& o, PartBuilder&) {
  if (!d.input) return;
  auto& in = o.add_input();
  in.set_text(d.input->text);
  in.set_secret(d.input->secret);
}

// The slot is filled even without a "clip" key, so an empty section still makes a sound source,
// with an empty clip name.
bool ParseAudio(DesignReader& r, const json::object& s, ObjectDesign& d, const std::string& where) {
  std::string clip;
  if (!r.Str(s, "clip", clip, where)) return false;
  d.audio = clip;
  return true;
}
void BuildAudio(const ObjectDesign& d, Object& o, PartBuilder&) {
  if (d.audio) o.add_audio().set_clip(Clip{*d.audio});
}

bool ParseCamera(DesignReader& r, const json::object& s, ObjectDesign& d, const std::string& where) {
  // The size used when the section has no "size" key.
  float size = 5;
  if (!r.Num(s, "size", size, where)) return false;
  d.camera = size;
  return true;
}
void BuildCamera(const ObjectDesign& d, Object& o, PartBuilder&) {
  if (d.camera) o.add_camera().set_orthographic_size(*d.camera);
}

bool ParsePointer(DesignReader& r, const json::object& s, ObjectDesign& d, const std::string& where) {
  // A pointer section without a size gives an area of 1 by 1.
  float f[2] = {1, 1};
  if (auto* sz = s.if_contains("size"))
    if (!DesignReader::Floats(*sz, f, 2, 2)) return r.Fail(where, "pointer 'size' must be [w, h]");
  d.pointer = std::make_pair(f[0], f[1]);
  return true;
}
void BuildPointer(const ObjectDesign& d, Object& o, PartBuilder&) {
  if (d.pointer) o.set_pointer_area(d.pointer->first, d.pointer->second);
}

// The visit hook of parts of class P.
template <class P>
void VisitAs(const Part& p, PartVisitor& v) {
  // The cast is unchecked, so P must be the class that Object::part returns for the kind in the
  // same table entry.
  v.Visit(static_cast<const P&>(p));
}

// Entries without a kind make no part. A kind with a null visit, such as panel, is built but
// passed over by VisitParts. The key vectors are filled during static initialisation, so
// initialisers in other source files must not depend on this table.
const PartKindEntry kEntries[] = {
    {"rect", {"x", "y", "w", "h", "anchor"}, std::nullopt, "screen rect", ParseRect, BuildRect, nullptr},
    {"sprite", {"picture", "color", "size", "order"}, PartKind::Sprite, "sprite", ParseSprite, BuildSprite,
     VisitAs<SpriteRenderer>},
    {"image", {"picture", "color"}, PartKind::Image, "image", ParseImage, BuildImage, VisitAs<Image>},
    {"text", {"text", "color", "size", "align", "live"}, PartKind::Text, "text", ParseText, BuildText,
     VisitAs<Text>},
    {"panel", {"alpha", "interactable", "blocks"}, PartKind::Panel, "panel", ParsePanel, BuildPanel,
     nullptr},
    {"button", {"press", "confirm", "answer"}, PartKind::Button, "button", ParseButton, BuildButton,
     VisitAs<Button>},
    {"toggle", {"on", "change"}, PartKind::Toggle, "toggle", ParseToggle, BuildToggle, VisitAs<Toggle>},
    {"dropdown", {"options", "value"}, PartKind::Dropdown, "drop-down", ParseDropdown, BuildDropdown,
     VisitAs<Dropdown>},
    {"input", {"text", "placeholder", "secret", "type"}, PartKind::Input, "text input", ParseInput, BuildInput,
     VisitAs<TextInput>},
    {"audio", {"clip"}, PartKind::Audio, "sound source", ParseAudio, BuildAudio, nullptr},
    {"camera", {"size"}, PartKind::Camera, "camera", ParseCamera, BuildCamera, nullptr},
    {"pointer", {"size"}, std::nullopt, "pointer area", ParsePointer, BuildPointer, nullptr},
};

}  // namespace

std::span<const PartKindEntry> PartKinds() { return kEntries; }

// Tests kind before asking the object, since rect and pointer have none to ask for, and skips
// parts the object lacks.
void PartVisitor::VisitParts(const Object& o) {
  for (auto& e : kEntries)
    if (e.kind && e.visit)
      if (const Part* p = o.part(*e.kind)) e.visit(*p, *this);
}

// An empty kind compares unequal to every PartKind, so the rect and pointer entries can never
// match.
const PartKindEntry& PartKindEntryOf(PartKind kind) {
  for (auto& e : kEntries)
    if (e.kind == kind) return e;
  assert(false && "every part kind has its entry in the table");
  return kEntries[0];
}

}  // namespace salvo
