/*
 * Turns the JSON text of a screen into a ScreenDesign, and moves field values between JSON and
 * components. ParseScreenDesign hands each object and template to DesignParser::ParseObject, which
 * calls itself for children and stops at the first problem; CheckQuestions then looks at the
 * object tree as a whole, because a button may name a panel that comes later. Component fields are
 * stored as raw JSON, since only a component's Describe knows their types. SetFieldsFromDesign,
 * DumpFields, FindMethod and MethodNames each run Describe with a visitor of their own, and the
 * setter gathers all its errors where the parser keeps one.
 */
#include "engine/core/design.h"

#include <functional>
#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>

namespace salvo {

namespace json = boost::json;

namespace {

// Reads one design file; the first problem found ends the parse.
class DesignParser {
 public:
  // The first problem with its place in front, such as "objects, object 'Menu': unknown key
  // 'colour'"; empty while nothing has failed. ParseScreenDesign copies it out when ParseObject
  // returns false.
  std::string error;

  // Returns false so that a check can end in `return Fail(...)`. An earlier message is kept, so
  // the error names the first problem met.
  bool Fail(const std::string& where, const std::string& what) {
    if (error.empty()) error = where + ": " + what;
    return false;
  }

  // Leaves `out` alone and records no error when v is not a number; the caller knows the key and
  // words the message. Boost.JSON stores 5 and 5.0 as different kinds, so both must be taken here.
  bool Number(const json::value& v, float& out) {
    if (v.is_int64()) out = static_cast<float>(v.get_int64());
    else if (v.is_uint64()) out = static_cast<float>(v.get_uint64());
    else if (v.is_double()) out = static_cast<float>(v.get_double());
    else return false;
    return true;
  }

  // Accepts min_n to n numbers and writes only as many as the array holds, so the caller's preset
  // values stand for the rest. A bad element may leave `out` half written, which is why callers
  // pass a temporary array.
  bool Floats(const json::value& v, float* out, size_t n, size_t min_n) {
    if (!v.is_array()) return false;
    auto& a = v.get_array();
    if (a.size() < min_n || a.size() > n) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!Number(a[i], out[i])) return false;
    return true;
  }

  // Alpha may be left out and is then 1: [1, 0, 0] gives {1, 0, 0, 1}. `c` is written only once
  // the whole array has been read.
  bool ColorOf(const json::value& v, Color& c) {
    float f[4] = {1, 1, 1, 1};
    if (!Floats(v, f, 4, 3)) return false;
    c = {f[0], f[1], f[2], f[3]};
    return true;
  }

  // An absent key counts as success and leaves `out` at its default; only a value of the wrong
  // type fails, and JSON null is one. Bool, Num and Col follow the same rule, so callers can chain
  // them with ||.
  bool Str(const json::object& o, const char* key, std::string& out, const std::string& where) {
    auto* v = o.if_contains(key);
    if (!v) return true;
    if (!v->is_string()) return Fail(where, std::string("'") + key + "' must be a string");
    out = std::string(v->get_string());
    return true;
  }

  bool Bool(const json::object& o, const char* key, bool& out, const std::string& where) {
    auto* v = o.if_contains(key);
    if (!v) return true;
    if (!v->is_bool()) return Fail(where, std::string("'") + key + "' must be true or false");
    out = v->get_bool();
    return true;
  }

  bool Num(const json::object& o, const char* key, float& out, const std::string& where) {
    auto* v = o.if_contains(key);
    if (!v) return true;
    if (!Number(*v, out)) return Fail(where, std::string("'") + key + "' must be a number");
    return true;
  }

  bool Col(const json::object& o, const char* key, Color& out, const std::string& where) {
    auto* v = o.if_contains(key);
    if (!v) return true;
    if (!ColorOf(*v, out)) return Fail(where, std::string("'") + key + "' must be [r, g, b] or [r, g, b, a]");
    return true;
  }

  // Appends to `out` and may leave some strings there on failure. It records no error, so each
  // caller must call Fail with its own wording.
  bool Strings(const json::value& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    for (auto& e : v.get_array()) {
      if (!e.is_string()) return false;
      out.emplace_back(e.get_string());
    }
    return true;
  }

  // The part `key` of an object; a key it does not know is an error, so a
  // misspelt key does not silently fall back to a default.
  const json::object* Sub(const json::object& o, const char* key, const std::string& where) {
    // A key that ParseObject reads from a part must also stand in that part's row, or designs
    // using it are refused. A part without a row gets no key check at all, because the loop below
    // then matches nothing.
    static const std::pair<const char*, std::vector<const char*>> kPartKeys[] = {
        {"rect", {"x", "y", "w", "h", "anchor"}},
        {"sprite", {"picture", "color", "size", "order"}},
        {"image", {"picture", "color"}},
        {"text", {"text", "color", "size", "align", "live"}},
        {"panel", {"alpha", "interactable", "blocks"}},
        {"button", {"press", "confirm", "answer"}},
        {"toggle", {"on", "change"}},
        {"dropdown", {"options", "value"}},
        {"input", {"text", "placeholder", "secret", "type"}},
        {"audio", {"clip"}},
        {"camera", {"size"}},
        {"pointer", {"size"}},
    };
    auto* v = o.if_contains(key);
    // No error is recorded for an absent part. Callers test contains() first, so for them a null
    // result means that Fail has already run.
    if (!v) return nullptr;
    if (!v->is_object()) {
      Fail(where, std::string("'") + key + "' must be an object");
      return nullptr;
    }
    for (auto& [part, keys] : kPartKeys) {
      // Both sides are char pointers, so one is wrapped in a string_view to compare the text and
      // not the addresses.
      if (std::string_view(part) != key) continue;
      for (auto& kv : v->get_object()) {
        bool known = false;
        for (auto* k : keys) known = known || kv.key() == k;
        if (!known) {
          Fail(where, std::string("'") + key + "' has an unknown key '" + std::string(kv.key()) + "'");
          return nullptr;
        }
      }
    }
    // Points into the parsed JSON tree, so it is valid only as long as that tree is.
    return &v->get_object();
  }

  // Fills `d` from one JSON object and its children. On false, `d` may be half filled and the
  // caller must drop it. `context` is the path so far and goes into the messages.
  bool ParseObject(const json::value& v, ObjectDesign& d, const std::string& context) {
    if (!v.is_object()) return Fail(context, "an object must be a JSON object");
    auto& o = v.get_object();
    auto* name = o.if_contains("name");
    // The name is read before anything else because every later message quotes it.
    if (!name || !name->is_string() || name->get_string().empty())
      return Fail(context, "an object needs a non-empty \"name\"");
    d.name = std::string(name->get_string());
    // Grows with each level: a bad child 'Start' of 'Menu' is reported under "objects, object
    // 'Menu', object 'Start'".
    const std::string where = context + ", object '" + d.name + "'";
    // A new object key needs an entry here as well as the code below that reads it; otherwise the
    // loop refuses it as unknown.
    static const char* const kKnown[] = {"name",   "parent", "active", "position", "scale",    "rect",
                                         "sprite", "image",  "text",   "panel",    "button",   "toggle",
                                         "dropdown", "input", "audio", "camera",   "pointer",  "components",
                                         "children"};
    for (auto& kv : o) {
      bool known = false;
      for (auto* k : kKnown) known = known || kv.key() == k;
      if (!known) return Fail(where, "unknown key '" + std::string(kv.key()) + "'");
    }
    if (!Str(o, "parent", d.parent, where) || !Bool(o, "active", d.active, where)) return false;
    if (auto* p = o.if_contains("position")) {
      // The preset third value covers a two-number array: position [3, 4] becomes {3, 4, 0}, while
      // scale [2, 2] becomes {2, 2, 1}, so z is not scaled to nothing.
      float f[3] = {0, 0, 0};
      if (!Floats(*p, f, 3, 2)) return Fail(where, "'position' must be [x, y] or [x, y, z]");
      d.position = {f[0], f[1], f[2]};
    }
    if (auto* p = o.if_contains("scale")) {
      float f[3] = {1, 1, 1};
      if (!Floats(*p, f, 3, 2)) return Fail(where, "'scale' must be [x, y] or [x, y, z]");
      d.scale = {f[0], f[1], f[2]};
    }
    // The part is built in a local and stored in `d` only when all its keys are good; the parts
    // below work the same way. An empty object still creates the part, with its defaults.
    if (o.contains("rect")) {
      auto* r = Sub(o, "rect", where);
      if (!r) return false;
      Object::Rect rect;
      rect.set = true;
      if (!Num(*r, "x", rect.x, where) || !Num(*r, "y", rect.y, where) || !Num(*r, "w", rect.w, where) ||
          !Num(*r, "h", rect.h, where) || !Str(*r, "anchor", rect.anchor, where))
        return false;
      // Runs even when the design gives no anchor, so the default in Object::Rect must itself be
      // one of these three words.
      if (rect.anchor != "top" && rect.anchor != "middle" && rect.anchor != "bottom")
        return Fail(where, "rect anchor must be \"top\", \"middle\" or \"bottom\"");
      d.rect = rect;
    }
    if (o.contains("sprite")) {
      auto* s = Sub(o, "sprite", where);
      if (!s) return false;
      ObjectDesign::SpritePart part;
      if (!Str(*s, "picture", part.picture, where) || !Col(*s, "color", part.color, where)) return false;
      if (auto* sz = s->if_contains("size")) {
        float f[2] = {1, 1};
        if (!Floats(*sz, f, 2, 2)) return Fail(where, "sprite 'size' must be [w, h]");
        part.w = f[0];
        part.h = f[1];
      }
      // Read as a float because Num deals in floats, then cut toward zero: 2.9 gives order 2.
      float order = 0;
      if (!Num(*s, "order", order, where)) return false;
      part.order = static_cast<int>(order);
      d.sprite = part;
    }
    if (o.contains("image")) {
      auto* s = Sub(o, "image", where);
      if (!s) return false;
      ObjectDesign::ImagePart part;
      if (!Str(*s, "picture", part.picture, where) || !Col(*s, "color", part.color, where)) return false;
      d.image = part;
    }
    if (o.contains("text")) {
      auto* s = Sub(o, "text", where);
      if (!s) return false;
      ObjectDesign::TextPart part;
      if (!Str(*s, "text", part.text, where) || !Col(*s, "color", part.color, where) ||
          !Num(*s, "size", part.size, where) || !Str(*s, "align", part.align, where) ||
          !Bool(*s, "live", part.live, where))
        return false;
      // The default alignment passes through this test too, so changing it in TextPart means
      // keeping it within these words.
      if (part.align != "left" && part.align != "center" && part.align != "right")
        return Fail(where, "text align must be \"left\", \"center\" or \"right\"");
      d.text = part;
    }
    if (o.contains("panel")) {
      auto* s = Sub(o, "panel", where);
      if (!s) return false;
      ObjectDesign::PanelPart part;
      if (!Num(*s, "alpha", part.alpha, where) || !Bool(*s, "interactable", part.interactable, where) ||
          !Bool(*s, "blocks", part.blocks, where))
        return false;
      d.panel = part;
    }
    if (o.contains("button")) {
      auto* s = Sub(o, "button", where);
      if (!s) return false;
      std::vector<std::string> press;
      if (auto* p = s->if_contains("press"))
        if (!Strings(*p, press)) return Fail(where, "button 'press' must be an array of \"Class.Method\"");
      // Stored even when `press` is absent and the list is empty, since a button may only ask a
      // question or give an answer.
      d.button = press;
      if (auto* q = s->if_contains("confirm")) {
        ObjectDesign::ButtonQuestion question;
        // if_object gives null for anything but an object, which leaves `panel` null as well, so
        // one message covers both mistakes. Past that test `qo` can't be null, and the loop below
        // may dereference it.
        auto* qo = q->if_object();
        auto* panel = qo ? qo->if_contains("panel") : nullptr;
        if (!panel || !panel->is_string())
          return Fail(where, "button 'confirm' must be {\"panel\": NAME, \"skip_while\": [NAME, ...]}");
        question.panel = std::string(panel->get_string());
        // Sub checks the keys of the button only, not those nested inside 'confirm', so they are
        // checked here.
        for (auto& kv : *qo)
          if (kv.key() != "panel" && kv.key() != "skip_while")
            return Fail(where, "button 'confirm' has an unknown key '" + std::string(kv.key()) + "'");
        if (auto* skip = qo->if_contains("skip_while"))
          if (!Strings(*skip, question.skip_while)) return Fail(where, "button 'confirm.skip_while' must be an array of names");
        d.question = std::move(question);
      }
      if (!Str(*s, "answer", d.answer, where)) return false;
      // An empty answer means the button answers nothing, so "answer": "" is the same as leaving
      // the key out.
      if (!d.answer.empty() && d.answer != "yes" && d.answer != "no")
        return Fail(where, "button 'answer' must be \"yes\" or \"no\"");
    }
    if (o.contains("toggle")) {
      auto* s = Sub(o, "toggle", where);
      if (!s) return false;
      ObjectDesign::TogglePart part;
      if (!Bool(*s, "on", part.on, where)) return false;
      if (auto* p = s->if_contains("change"))
        if (!Strings(*p, part.change)) return Fail(where, "toggle 'change' must be an array of \"Class.Method\"");
      d.toggle = part;
    }
    if (o.contains("dropdown")) {
      auto* s = Sub(o, "dropdown", where);
      if (!s) return false;
      ObjectDesign::DropdownPart part;
      if (auto* p = s->if_contains("options"))
        if (!Strings(*p, part.options)) return Fail(where, "dropdown 'options' must be an array of strings");
      // As with a sprite's order, the number is read as a float and cut toward zero. Without a
      // 'value' the first argument to the cast is 0, whatever default DropdownPart has.
      float value = 0;
      if (!Num(*s, "value", value, where)) return false;
      part.value = static_cast<int>(value);
      d.dropdown = part;
    }
    if (o.contains("input")) {
      auto* s = Sub(o, "input", where);
      if (!s) return false;
      ObjectDesign::InputPart part;
      if (!Str(*s, "text", part.text, where) || !Bool(*s, "secret", part.secret, where) ||
          !Str(*s, "placeholder", part.placeholder, where) || !Str(*s, "type", part.type, where))
        return false;
      if (part.type != "text" && part.type != "email" && part.type != "name")
        return Fail(where, "input 'type' must be \"text\", \"email\" or \"name\"");
      d.input = part;
    }
    if (o.contains("audio")) {
      auto* s = Sub(o, "audio", where);
      if (!s) return false;
      std::string clip;
      if (!Str(*s, "clip", clip, where)) return false;
      d.audio = clip;
    }
    if (o.contains("camera")) {
      auto* s = Sub(o, "camera", where);
      if (!s) return false;
      // A camera given as {} gets this size.
      float size = 5;
      if (!Num(*s, "size", size, where)) return false;
      d.camera = size;
    }
    if (o.contains("pointer")) {
      auto* s = Sub(o, "pointer", where);
      if (!s) return false;
      float f[2] = {1, 1};
      if (auto* sz = s->if_contains("size"))
        if (!Floats(*sz, f, 2, 2)) return Fail(where, "pointer 'size' must be [w, h]");
      d.pointer = std::make_pair(f[0], f[1]);
    }
    if (auto* cs = o.if_contains("components")) {
      if (!cs->is_array()) return Fail(where, "'components' must be an array");
      for (auto& c : cs->get_array()) {
        if (!c.is_object()) return Fail(where, "a component must be an object");
        auto& co = c.get_object();
        // Checked before 'class' is read, so a misspelt "clas" is reported as an unknown key and
        // not as a missing class.
        for (auto& kv : co)
          if (kv.key() != "class" && kv.key() != "fields")
            return Fail(where, "a component has an unknown key '" + std::string(kv.key()) + "'");
        auto* cls = co.if_contains("class");
        if (!cls || !cls->is_string()) return Fail(where, "a component needs a \"class\"");
        ObjectDesign::ComponentDesign cd;
        cd.class_name = std::string(cls->get_string());
        // The values are taken over unchecked. Which fields exist and what types they have is
        // known only to the component's Describe, so mistakes in them come up in
        // SetFieldsFromDesign.
        if (auto* f = co.if_contains("fields")) {
          if (!f->is_object()) return Fail(where, "component " + cd.class_name + ": 'fields' must be an object");
          cd.fields = f->get_object();
        }
        d.components.push_back(std::move(cd));
      }
    }
    // Each level of children takes two levels of JSON, the array and the object in it. json::parse
    // refuses text nested deeper than its default limit of 32, and that also bounds this
    // recursion.
    if (auto* ch = o.if_contains("children")) {
      if (!ch->is_array()) return Fail(where, "'children' must be an array");
      for (auto& c : ch->get_array()) {
        ObjectDesign child;
        if (!ParseObject(c, child, where)) return false;
        d.children.push_back(std::move(child));
      }
    }
    return true;
  }
};

// ---- Describers ----

const char* TypeName(const json::value& v) {
  // The result is put after "not" or "but holds" in a message, hence the articles. The numeric
  // kinds are told apart by Boost.JSON only, so they share one wording.
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "?";
}

// Describe calls one method here per field, and the overload chosen by the field's type decides
// which JSON is acceptable. Nothing is thrown or undone on a bad value: the field keeps what it
// had, the error is listed and the next field follows.
class FieldSetter : public Describer {
 public:
  FieldSetter(const json::object& fields, const NameResolver& names, std::vector<std::string>& errors)
      : fields_(fields), names_(names), errors_(errors) {}

  // Filled by each Field, Reference and Method call, present in the design or not, so that after
  // Describe it holds every name the component knows.
  std::vector<std::string> seen;

  void Field(const char* name, int32_t& v) override {
    auto* j = Get(name);
    if (!j) return;
    double d;
    if (j->is_int64()) d = static_cast<double>(j->get_int64());
    else if (j->is_uint64()) d = static_cast<double>(j->get_uint64());
    else if (j->is_double()) d = j->get_double();
    else return Wrong(name, "an integer", *j);
    // Going through double loses nothing that matters, since it holds each 32-bit integer exactly.
    // 7.0 is taken as 7; 7.5 fails the floor test and 2147483648 the range test, which has to come
    // before the cast.
    if (d != std::floor(d) || d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max())
      return Error(name, "must be a 32-bit integer, not " + json::serialize(*j));
    v = static_cast<int32_t>(d);
  }
  void Field(const char* name, float& v) override {
    auto* j = Get(name);
    if (!j) return;
    if (j->is_int64()) v = static_cast<float>(j->get_int64());
    else if (j->is_uint64()) v = static_cast<float>(j->get_uint64());
    else if (j->is_double()) v = static_cast<float>(j->get_double());
    else Wrong(name, "a number", *j);
  }
  void Field(const char* name, bool& v) override {
    auto* j = Get(name);
    if (!j) return;
    if (!j->is_bool()) return Wrong(name, "true or false", *j);
    v = j->get_bool();
  }
  void Field(const char* name, std::string& v) override {
    // A null result covers both an absent key and a wrong type, which Name has already reported;
    // in both cases the old value stays.
    if (auto* s = Name(name, "a string")) v = *s;
  }
  void Field(const char* name, Sprite& v) override {
    if (auto* s = Name(name, "a picture name")) v.name = *s;
  }
  void Field(const char* name, Clip& v) override {
    if (auto* s = Name(name, "a clip name")) v.name = *s;
  }
  void Field(const char* name, std::vector<Sprite>& v) override {
    std::vector<std::string> names;
    if (!Names(name, "picture names", names)) return;
    // Cleared only after the whole array has proved good. An empty array in the design therefore
    // empties the list, while a missing key keeps it.
    v.clear();
    for (auto& n : names) v.push_back(Sprite{n});
  }
  void Field(const char* name, std::vector<std::string>& v) override {
    std::vector<std::string> names;
    if (Names(name, "strings", names)) v = std::move(names);
  }
  void Field(const char* name, std::vector<Object*>& v) override {
    std::vector<std::string> names;
    if (!Names(name, "object names", names)) return;
    std::vector<Object*> objs;
    for (auto& n : names) {
      // A resolver whose `object` lookup is not set finds nothing, so any name then ends in the
      // error below.
      Object* o = names_.object ? names_.object(n) : nullptr;
      if (!o) return Error(name, "no object named '" + n + "'");
      objs.push_back(o);
    }
    // Reached only when each name was found; until then the component's list is untouched.
    v = std::move(objs);
  }
  void Field(const char* name, const Template*& v) override {
    auto* j = Get(name);
    if (!j) return;
    // JSON null is a real value here and clears the template, unlike a missing key, which leaves
    // it.
    if (j->is_null()) {
      v = nullptr;
      return;
    }
    if (!j->is_string()) return Wrong(name, "a template name", *j);
    std::string n(j->get_string());
    const Template* t = names_.template_ ? names_.template_(n) : nullptr;
    if (!t) return Error(name, "no template named '" + n + "'");
    v = t;
  }
  // Obj gets the present pointer as its fallback, so the assignment changes nothing when the key
  // is missing or the name is unknown.
  void Field(const char* name, Object*& v) override { v = Obj(name, v); }
  // The design names an object and the field receives that object's part. The member pointer picks
  // the part, and the last argument is the noun used when the object has none.
  void Field(const char* name, SpriteRenderer*& v) override { PartOf(name, v, &Object::sprite, "sprite"); }
  void Field(const char* name, Image*& v) override { PartOf(name, v, &Object::image, "image"); }
  void Field(const char* name, Text*& v) override { PartOf(name, v, &Object::text, "text"); }
  void Field(const char* name, PanelGroup*& v) override { PartOf(name, v, &Object::panel, "panel"); }
  void Field(const char* name, Button*& v) override { PartOf(name, v, &Object::button, "button"); }
  void Field(const char* name, Toggle*& v) override { PartOf(name, v, &Object::toggle, "toggle"); }
  void Field(const char* name, Dropdown*& v) override { PartOf(name, v, &Object::dropdown, "drop-down"); }
  void Field(const char* name, TextInput*& v) override { PartOf(name, v, &Object::input, "text input"); }
  void Field(const char* name, AudioSource*& v) override { PartOf(name, v, &Object::audio, "sound source"); }
  void Field(const char* name, Camera*& v) override { PartOf(name, v, &Object::camera, "camera"); }
  void Reference(const char* name, const Component*) override {
    // Marked as seen first, so the key earns only this message and is not reported again as an
    // unknown field.
    seen.push_back(name);
    if (fields_.contains(name)) Error(name, "is set by code, not by the design");
  }
  void Method(const char* name, std::function<void()>) override {
    seen.push_back(name);
    if (fields_.contains(name)) Error(name, "is an operation, not a field");
  }

 private:
  // Lookups by field go through here because it also notes the name. A field read without it would
  // be set and then reported as unknown.
  const json::value* Get(const char* name) {
    seen.push_back(name);
    return fields_.if_contains(name);
  }
  void Error(const char* name, const std::string& what) {
    errors_.push_back(std::string("field '") + name + "' " + what);
  }
  void Wrong(const char* name, const char* want, const json::value& got) {
    Error(name, std::string("must be ") + want + ", not " + TypeName(got));
  }
  const std::string* Name(const char* name, const char* want) {
    auto* j = Get(name);
    if (!j) return nullptr;
    if (!j->is_string()) {
      Wrong(name, want, *j);
      return nullptr;
    }
    // Copied into a member so that a pointer can be returned; null is left free to mean "nothing
    // to assign". The text lasts until the next call.
    scratch_ = std::string(j->get_string());
    return &scratch_;
  }
  bool Names(const char* name, const char* want, std::vector<std::string>& out) {
    auto* j = Get(name);
    if (!j) return false;
    if (!j->is_array()) {
      // The joined text is a temporary that lives until Wrong returns, long enough because Wrong
      // copies it into the message.
      Wrong(name, (std::string("an array of ") + want).c_str(), *j);
      return false;
    }
    for (auto& e : j->get_array()) {
      if (!e.is_string()) {
        Error(name, std::string("must be an array of ") + want + ", but holds " + TypeName(e));
        return false;
      }
      // Strings before a bad element stay in `out`, so on false the caller must not use it.
      out.emplace_back(e.get_string());
    }
    return true;
  }
  // The object named by the field; keeps `current` when the field is absent.
  Object* Obj(const char* name, Object* current = nullptr, bool* present = nullptr) {
    auto* j = Get(name);
    // Lets PartOf tell a missing key from the other cases that end in a null object.
    if (present) *present = j != nullptr;
    if (!j) return current;
    if (j->is_null()) return nullptr;
    if (!j->is_string()) {
      Wrong(name, "an object name", *j);
      return current;
    }
    std::string n(j->get_string());
    Object* o = names_.object ? names_.object(n) : nullptr;
    if (!o) Error(name, "no object named '" + n + "'");
    // An unknown name has been reported above, and the caller gets its old pointer back.
    return o ? o : current;
  }
  // Sets a part pointer from an object's name. Four cases: a missing key changes nothing, JSON
  // null clears the pointer, an unknown object or a wrong type is reported by Obj, and an object
  // without the part is reported here.
  template <class P>
  void PartOf(const char* name, P*& v, P* (Object::*part)() const, const char* what) {
    bool present = false;
    auto* j = fields_.if_contains(name);
    // Null is passed as the fallback because the field holds a part, not an object. So `o` is null
    // after JSON null and after a failure alike, and `j` has to settle which it was.
    Object* o = Obj(name, nullptr, &present);
    if (!present) return;
    if (j && j->is_null()) {
      v = nullptr;
      return;
    }
    if (!o) return;
    P* p = (o->*part)();
    if (!p) return Error(name, "names object '" + o->name() + "', which has no " + std::string(what) + " part");
    v = p;
  }

  const json::object& fields_;
  const NameResolver& names_;
  std::vector<std::string>& errors_;
  std::string scratch_;
};

// A null pointer becomes JSON null, which FieldSetter reads back as "cleared".
json::value ObjectName(const Object* o) {
  if (!o) return nullptr;
  return json::value(o->name());
}

// The reverse of FieldSetter: each described field becomes a key of `out`, in the order Describe
// gives them. Only names are stored for objects, parts and templates, so the result holds no
// pointers into the scene.
class FieldDumper : public Describer {
 public:
  json::object out;
  void Field(const char* n, int32_t& v) override { out[n] = v; }
  // Widening shows the float's exact value, so a field set to 0.1 comes out as about 0.1000000015.
  // Compare dumped numbers with a tolerance.
  void Field(const char* n, float& v) override { out[n] = static_cast<double>(v); }
  void Field(const char* n, bool& v) override { out[n] = v; }
  void Field(const char* n, std::string& v) override { out[n] = v; }
  void Field(const char* n, Sprite& v) override { out[n] = v.name; }
  void Field(const char* n, Clip& v) override { out[n] = v.name; }
  void Field(const char* n, std::vector<Sprite>& v) override {
    json::array a;
    for (auto& s : v) a.emplace_back(s.name);
    out[n] = std::move(a);
  }
  void Field(const char* n, std::vector<std::string>& v) override {
    json::array a;
    for (auto& s : v) a.emplace_back(s);
    out[n] = std::move(a);
  }
  void Field(const char* n, std::vector<Object*>& v) override {
    json::array a;
    for (auto* o : v) a.push_back(ObjectName(o));
    out[n] = std::move(a);
  }
  void Field(const char* n, const Template*& v) override {
    out[n] = v ? json::value(v->name()) : json::value(nullptr);
  }
  void Field(const char* n, Object*& v) override { out[n] = ObjectName(v); }
  void Field(const char* n, SpriteRenderer*& v) override { PartRef(n, v); }
  void Field(const char* n, Image*& v) override { PartRef(n, v); }
  void Field(const char* n, Text*& v) override { PartRef(n, v); }
  void Field(const char* n, PanelGroup*& v) override { PartRef(n, v); }
  void Field(const char* n, Button*& v) override { PartRef(n, v); }
  void Field(const char* n, Toggle*& v) override { PartRef(n, v); }
  void Field(const char* n, Dropdown*& v) override { PartRef(n, v); }
  void Field(const char* n, TextInput*& v) override { PartRef(n, v); }
  void Field(const char* n, AudioSource*& v) override { PartRef(n, v); }
  void Field(const char* n, Camera*& v) override { PartRef(n, v); }
  // Dumped for the reader's benefit only; the same key in a design is refused by
  // FieldSetter::Reference.
  void Reference(const char* n, const Component* c) override {
    out[n] = c ? json::value(c->object().name()) : json::value(nullptr);
  }
  void Method(const char*, std::function<void()>) override {}

 private:
  // Takes the Part base, so one function serves all the part types above. The owner's name is
  // written, which PartOf can resolve again.
  void PartRef(const char* n, const Part* p) { out[n] = p ? ObjectName(&p->object()) : json::value(nullptr); }
};

// Sees only operations; fields are left untouched.
class MethodCollector : public PassingDescriber {
 public:
  // Kept as a list and not a map, so the order of Describe survives and a repeated name stays in
  // twice.
  std::vector<std::pair<std::string, std::function<void()>>> methods;
  void Method(const char* name, std::function<void()> fn) override { methods.emplace_back(name, std::move(fn)); }
};

}  // namespace

namespace {
// Every panel a button's question names is an object of the screen with a
// panel part, and every answering button lies inside such a panel.
std::string CheckQuestions(const std::vector<ObjectDesign>& objects) {
  // Holds pointers into `objects`, valid because the vectors aren't changed during the check. If
  // two objects share a name, the one indexed last is found.
  std::map<std::string, const ObjectDesign*> by_name;
  // A std::function, because a lambda has no name by which to call itself for the children.
  std::function<void(const ObjectDesign&)> index = [&](const ObjectDesign& d) {
    by_name[d.name] = &d;
    for (auto& c : d.children) index(c);
  };
  // The whole tree is indexed before any check, so a button may name a panel that stands further
  // down the design.
  for (auto& d : objects) index(d);
  std::string problem;
  std::function<void(const ObjectDesign&, bool)> check = [&](const ObjectDesign& d, bool in_question) {
    const bool is_question_panel = d.panel.has_value();
    // Each test looks at `problem` first, so the walk always runs to its end but reports only the
    // first mistake.
    if (d.question && problem.empty()) {
      auto it = by_name.find(d.question->panel);
      if (it == by_name.end() || !it->second->panel)
        problem = "objects, object '" + d.name + "': button 'confirm' names '" + d.question->panel +
                  "', no panel of this screen";
      for (auto& name : d.question->skip_while) {
        auto it = by_name.find(name);
        if (problem.empty() && (it == by_name.end() || !it->second->panel))
          problem = "objects, object '" + d.name + "': button 'confirm.skip_while' names '" + name +
                    "', no panel of this screen";
      }
    }
    // A panel on the object itself or on any object above it satisfies this.
    if (!d.answer.empty() && !in_question && !is_question_panel && problem.empty())
      problem = "objects, object '" + d.name + "': an answering button must lie inside a panel";
    // Once true, the flag stays true for the whole subtree, so a button nested several levels
    // below a panel still counts as inside it.
    for (auto& c : d.children) check(c, in_question || is_question_panel);
  };
  for (auto& d : objects) check(d, false);
  return problem;
}
}  // namespace

// Returns null on any failure and puts one message in *error, so `error` must not be null. On
// success *error is left as it was. The caller owns the result.
std::unique_ptr<ScreenDesign> ParseScreenDesign(std::string_view text, std::string* error) {
  boost::system::error_code ec;
  // With an error code passed in, bad JSON is reported through `ec` and not thrown.
  json::value root = json::parse(text, ec);
  if (ec) {
    *error = "not valid JSON (" + ec.message() + ")";
    return nullptr;
  }
  if (!root.is_object()) {
    *error = "the design must be a JSON object";
    return nullptr;
  }
  auto& o = root.get_object();
  auto design = std::make_unique<ScreenDesign>();
  // One parser serves the objects and the templates; sharing its error is harmless because the
  // first failure returns.
  DesignParser p;
  if (auto* n = o.if_contains("name"); n && n->is_string()) design->name = std::string(n->get_string());
  if (auto* b = o.if_contains("background")) {
    if (!p.ColorOf(*b, design->background)) {
      *error = "'background' must be [r, g, b] or [r, g, b, a]";
      return nullptr;
    }
  }
  if (auto* objs = o.if_contains("objects")) {
    if (!objs->is_array()) {
      *error = "'objects' must be an array";
      return nullptr;
    }
    for (auto& v : objs->get_array()) {
      ObjectDesign d;
      if (!p.ParseObject(v, d, "objects")) {
        *error = p.error;
        return nullptr;
      }
      design->objects.push_back(std::move(d));
    }
    // Has to wait until all top-level objects are in, since a question may point to any of them.
    if (std::string problem = CheckQuestions(design->objects); !problem.empty()) {
      *error = problem;
      return nullptr;
    }
  }
  if (auto* ts = o.if_contains("templates")) {
    if (!ts->is_array()) {
      *error = "'templates' must be an array";
      return nullptr;
    }
    for (auto& v : ts->get_array()) {
      ObjectDesign d;
      if (!p.ParseObject(v, d, "templates")) {
        *error = p.error;
        return nullptr;
      }
      // Tested before the template is added, otherwise it would find itself. Names must be unique
      // because templates are looked up by name.
      if (design->FindTemplate(d.name)) {
        *error = "templates: two templates are named '" + d.name + "'";
        return nullptr;
      }
      // The template is given the design itself. That object lives on the heap, so its address
      // does not change when the unique_ptr is returned.
      design->templates.push_back(std::make_unique<DesignTemplate>(*design, std::move(d)));
    }
  }
  return design;
}

void SetFieldsFromDesign(Component& c, const json::object& fields, const NameResolver& names,
                         std::vector<std::string>& errors) {
  FieldSetter setter(fields, names, errors);
  // Describe does the assigning and fills `seen`, so it must run before the loop below. Good
  // values stay assigned even if others fail; callers judge the outcome by `errors`.
  c.Describe(setter);
  // Catches keys that no Describe call asked for, such as a misspelling, which would otherwise
  // have no effect and no message.
  for (auto& kv : fields) {
    bool known = false;
    for (auto& s : setter.seen) known = known || kv.key() == s;
    if (!known) errors.push_back("field '" + std::string(kv.key()) + "' is not a field of " + c.class_name());
  }
}

json::object DumpFields(Component& c) {
  FieldDumper d;
  c.Describe(d);
  // The explicit move is needed because a member of a local is not moved by a plain return.
  return std::move(d.out);
}

std::function<void()> FindMethod(Component& c, std::string_view name) {
  MethodCollector m;
  c.Describe(m);
  // Returns a copy, since the collector's list dies with this call. If a name occurs twice the
  // first one is used; if it doesn't occur, the result is an empty function that must be tested
  // before it is called.
  for (auto& [n, fn] : m.methods)
    if (n == name) return fn;
  return {};
}

std::vector<std::string> MethodNames(Component& c) {
  MethodCollector m;
  // Describe only hands the operations over to be collected here; none of the functions is called.
  c.Describe(m);
  std::vector<std::string> names;
  for (auto& [n, fn] : m.methods) names.push_back(n);
  return names;
}

}  // namespace salvo
