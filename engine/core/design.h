// Screen designs as parsed from "screens/<Name>.json" (docs/screen-design.md;
// design_parser.cpp), and the describers that move component fields between
// the design (JSON) and the components (describers.cpp): the field setter used
// at load, the dumper used by the scenario console, and the method finder used
// by press bindings. Which parts a design may give, and how each is read and
// built, is one table (part_kinds.h).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine.h"
#include "platform/status.h"

namespace salvo {

struct ScreenDesign;

// How a text is aligned in its rect; the design says "left", "center" or
// "right". The values are what the browser's drawing takes.
enum class TextAlign : uint8_t { Left = 0, Center = 1, Right = 2 };

struct ObjectDesign {
  std::string name;
  std::string parent;  // by name, "" for none (or the enclosing object for children)
  bool active = true;
  Vec3 position;
  Vec3 scale{1, 1, 1};
  std::optional<Object::Rect> rect;
  struct SpritePart {
    std::string picture;
    Color color;
    float w = 1, h = 1;
    int order = 0;
  };
  std::optional<SpritePart> sprite;
  struct ImagePart {
    std::string picture;
    Color color;
  };
  std::optional<ImagePart> image;
  struct TextPart {
    std::string text;
    Color color;
    float size = 40;
    TextAlign align = TextAlign::Center;
    bool live = false;  // read out to screen readers when it changes
  };
  std::optional<TextPart> text;
  struct PanelPart {
    float alpha = 1;
    bool interactable = true;
    bool blocks = true;
  };
  std::optional<PanelPart> panel;
  std::optional<std::vector<std::string>> button;  // press bindings
  // A button that asks first: its press shows the panel `panel` (an object of
  // the screen) and its bindings run when the player answers yes there; no
  // question is asked while one of the panels `skip_while` shows.
  struct ButtonQuestion {
    std::string panel;
    std::vector<std::string> skip_while;
  };
  std::optional<ButtonQuestion> question;
  std::string answer;  // "yes" or "no": the button answers its panel's question
  struct TogglePart {
    bool on = false;
    std::vector<std::string> change;
  };
  std::optional<TogglePart> toggle;
  struct DropdownPart {
    std::vector<std::string> options;
    int value = 0;
  };
  std::optional<DropdownPart> dropdown;
  struct InputPart {
    std::string text;
    std::string placeholder;
    bool secret = false;
    std::string type = "text";  // "text", "email" or "name": the keyboard a phone shows
  };
  std::optional<InputPart> input;
  std::optional<std::string> audio;  // clip name
  std::optional<float> camera;       // orthographic size
  std::optional<std::pair<float, float>> pointer;
  struct ComponentDesign {
    std::string class_name;
    boost::json::object fields;
  };
  std::vector<ComponentDesign> components;
  std::vector<ObjectDesign> children;
};

// A template of a screen design; lives as long as the engine that parsed it.
class DesignTemplate : public Template {
 public:
  DesignTemplate(const ScreenDesign& screen, ObjectDesign d) : screen_(&screen), design_(std::move(d)) {}
  const std::string& name() const override { return design_.name; }
  const ObjectDesign& design() const { return design_; }
  const ScreenDesign& screen() const { return *screen_; }

 private:
  const ScreenDesign* screen_;
  ObjectDesign design_;
};

struct ScreenDesign {
  std::string name;
  Color background{0, 0, 0, 1};
  std::vector<ObjectDesign> objects;
  std::vector<std::unique_ptr<DesignTemplate>> templates;
  const DesignTemplate* FindTemplate(std::string_view n) const {
    for (auto& t : templates)
      if (t->name() == n) return t.get();
    return nullptr;
  }
};

// Parses a design file into `*design`; malformed input is an
// "invalid_argument" error whose message says where and what.
Status ParseScreenDesign(std::string_view json_text, std::unique_ptr<ScreenDesign>* design);

// How names in the design resolve while fields are set.
struct NameResolver {
  std::function<Object*(std::string_view)> object;
  std::function<const Template*(std::string_view)> template_;
};

// Sets the described fields of `c` from `fields`. Each problem (unknown
// field, wrong type, unresolved name, missing part) is appended to `errors`
// as "field 'x': ...".
void SetFieldsFromDesign(Component& c, const boost::json::object& fields, const NameResolver& names,
                         std::vector<std::string>& errors);

// The described fields of a component: plain fields as values, pictures and
// clips by name, references by object name (null when empty), lists as lists.
boost::json::object DumpFields(Component& c);

// A describer that passes over every field and operation: one that looks
// for a few kinds alone overrides just those.
class PassingDescriber : public Describer {
 public:
  void Field(const char*, int32_t&) override {}
  void Field(const char*, float&) override {}
  void Field(const char*, bool&) override {}
  void Field(const char*, std::string&) override {}
  void Field(const char*, Sprite&) override {}
  void Field(const char*, Clip&) override {}
  void Field(const char*, std::vector<Sprite>&) override {}
  void Field(const char*, std::vector<std::string>&) override {}
  void Field(const char*, std::vector<Object*>&) override {}
  void Field(const char*, const Template*&) override {}
  void Field(const char*, Object*&) override {}
  void PartField(const char*, PartKind, Part*&) override {}
  void Reference(const char*, const Component*) override {}
  void Method(const char*, std::function<void()>) override {}
};

// The described operation of that name, or an empty function.
std::function<void()> FindMethod(Component& c, std::string_view name);
// The names of every described operation.
std::vector<std::string> MethodNames(Component& c);

}  // namespace salvo
