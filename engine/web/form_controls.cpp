/*
 * Numbers form controls for the page and routes what the player enters back to the object by that
 * number. Show rebuilds ids_ from the frame's controls and prunes objects_ to match. Numbers only
 * rise, so late input for a forgotten one finds nothing.
 */
#include "engine/web/form_controls.h"

namespace salvo::web {

int FormControlSync::IdOf(const Object& o) {
  auto it = ids_.find(&o);
  if (it != ids_.end() && it->second.name == o.name()) return it->second.id;
  if (it != ids_.end()) objects_.erase(it->second.id);
  const int id = next_++;
  ids_[&o] = {id, o.name()};
  objects_[id] = &o;
  return id;
}

std::vector<int> FormControlSync::Show(const std::vector<FormControl>& controls) {
  std::vector<int> out;
  std::unordered_map<const Object*, Known> shown;
  for (auto& c : controls) {
    out.push_back(IdOf(*c.object));
    shown[c.object] = ids_[c.object];
  }
  // An entry survives only if its object is shown under that same id.
  for (auto it = objects_.begin(); it != objects_.end();) {
    auto s = shown.find(it->second);
    it = s != shown.end() && s->second.id == it->first ? std::next(it) : objects_.erase(it);
  }
  ids_ = std::move(shown);
  return out;
}

Object* FormControlSync::ObjectOf(int id) const {
  auto it = objects_.find(id);
  if (it == objects_.end()) return nullptr;
  // Compares addresses without dereferencing the stored pointer, which may dangle once its object
  // is gone.
  for (Object* o : core_.LiveObjects())
    if (o == it->second) return o;
  return nullptr;
}

void FormControlSync::Text(int id, const std::string& text) {
  if (Object* o = ObjectOf(id); o && o->input()) o->input()->set_text(text);
}

void FormControlSync::Value(int id, int value) {
  if (Object* o = ObjectOf(id); o && o->dropdown()) o->dropdown()->set_value(value);
}

}  // namespace salvo::web
