#include "engine/web/presentation.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace salvo::web {

namespace json = boost::json;

namespace {

float Num(const json::value& v, float fallback) {
  if (v.is_int64()) return static_cast<float>(v.get_int64());
  if (v.is_uint64()) return static_cast<float>(v.get_uint64());
  if (v.is_double()) return static_cast<float>(v.get_double());
  return fallback;
}

std::string Str(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string ShapeSignature(const Object& o) {
  std::string sig;
  for (auto& c : o.components()) sig += c->class_name() + ",";
  sig += "|";
  for (Object* c : o.children()) sig += c->name() + ",";
  return sig;
}

Presentation::Screen* Presentation::Load(const std::string& screen) {
  if (auto it = screens_.find(screen); it != screens_.end()) return it->second.get();
  auto s = std::make_unique<Screen>();
  auto* raw = s.get();
  screens_[screen] = std::move(s);
  auto text = assets_ ? assets_("screens/" + screen + ".json") : std::nullopt;
  if (!text) return raw;
  json::error_code ec;
  json::value root = json::parse(*text, ec);
  if (ec || !root.is_object()) return raw;  // the engine reports broken designs
  auto& ro = root.get_object();
  if (auto* bg = ro.if_contains("background"); bg && bg->is_array() && bg->get_array().size() >= 3) {
    auto& a = bg->get_array();
    raw->background = {Num(a[0], 0), Num(a[1], 0), Num(a[2], 0), a.size() > 3 ? Num(a[3], 1) : 1};
  }
  std::function<std::unique_ptr<Node>(const json::object&, bool)> build = [&](const json::object& o, bool named) {
    auto n = std::make_unique<Node>();
    n->name = Str(o, "name");
    if (auto* t = o.if_contains("text"); t && t->is_object()) {
      auto& to = t->get_object();
      if (auto* sz = to.if_contains("size")) n->style.text_size = Num(*sz, 40);
      std::string align = Str(to, "align");
      n->style.align = align == "left" ? 0 : align == "right" ? 2 : 1;
    }
    if (auto* in = o.if_contains("input"); in && in->is_object()) n->style.placeholder = Str(in->get_object(), "placeholder");
    if (auto* sp = o.if_contains("sprite"); sp && sp->is_object()) {
      auto& so = sp->get_object();
      n->picture = Str(so, "picture");
      if (auto* sz = so.if_contains("size"); sz && sz->is_array() && sz->get_array().size() == 2) {
        n->style.sprite_w = Num(sz->get_array()[0], 1);
        n->style.sprite_h = Num(sz->get_array()[1], 1);
      }
      if (auto* ord = so.if_contains("order")) n->style.order = static_cast<int>(Num(*ord, 0));
    }
    std::string sig;
    if (auto* cs = o.if_contains("components"); cs && cs->is_array())
      for (auto& c : cs->get_array())
        if (c.is_object()) sig += Str(c.get_object(), "class") + ",";
    sig += "|";
    if (auto* ch = o.if_contains("children"); ch && ch->is_array())
      for (auto& c : ch->get_array())
        if (c.is_object()) {
          auto child = build(c.get_object(), named);
          sig += child->name + ",";
          if (named) raw->by_name[child->name] = child.get();
          n->children[child->name] = std::move(child);
        }
    n->signature = sig;
    return n;
  };
  if (auto* objs = ro.if_contains("objects"); objs && objs->is_array())
    for (auto& o : objs->get_array())
      if (o.is_object()) {
        auto n = build(o.get_object(), true);
        raw->by_name[n->name] = n.get();
        raw->objects.push_back(std::move(n));
      }
  if (auto* ts = ro.if_contains("templates"); ts && ts->is_array())
    for (auto& t : ts->get_array())
      if (t.is_object()) raw->templates.push_back(build(t.get_object(), false));
  return raw;
}

Color Presentation::Background(const std::string& screen) { return Load(screen)->background; }

const Presentation::Node* Presentation::NodeOf(const Object& o, Screen& s) {
  if (o.parent()) {
    const Node* p = NodeOf(*o.parent(), s);
    if (p) {
      auto it = p->children.find(o.name());
      if (it != p->children.end()) return it->second.get();
    }
  }
  if (auto it = s.by_name.find(o.name()); it != s.by_name.end() && !o.parent()) return it->second;
  if (o.parent()) {
    if (auto it = s.by_name.find(o.name()); it != s.by_name.end()) return it->second;
  }
  // A template copy: the same components and children; the picture decides
  // between templates of the same shape.
  const std::string sig = ShapeSignature(o);
  const Node* first = nullptr;
  for (auto& t : s.templates) {
    if (t->signature != sig) continue;
    if (t->name == o.name()) return t.get();
    if (o.sprite() && t->picture == o.sprite()->sprite().name) return t.get();
    if (!first) first = t.get();
  }
  return first;
}

const ObjectStyle& Presentation::StyleOf(const Object& o, const std::string& screen) {
  Screen* s = Load(screen);
  const Node* n = NodeOf(o, *s);
  return n ? n->style : default_;
}

}  // namespace salvo::web
