// The page's form controls (text inputs and drop-downs laid over the canvas)
// kept in step with the frame's: each object keeps its control's id while it
// shows; an object the page has not seen before (also one at a freed
// object's address) gets a new id; the ids of controls no longer shown are
// forgotten. What the player types or picks reaches the object only while
// it lives and is that kind of control. No browser is needed.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/engine_core.h"
#include "engine/web/scene.h"

namespace salvo::web {

class FormControlSync {
 public:
  explicit FormControlSync(EngineCore& core) : core_(core) {}

  // The id of `o`'s control.
  int IdOf(const Object& o);
  // The frame's controls shown: their ids, in order. Every other id is
  // forgotten.
  std::vector<int> Show(const std::vector<FormControl>& controls);

  // From the page: the text of text input `id`, the choice of drop-down `id`.
  void Text(int id, const std::string& text);
  void Value(int id, int value);

 private:
  struct Known {
    int id;
    std::string name;  // tells a new object at a freed object's address
  };
  // The live object the control `id` stands for.
  Object* ObjectOf(int id) const;

  EngineCore& core_;
  std::unordered_map<const Object*, Known> ids_;
  std::unordered_map<int, const Object*> objects_;
  int next_ = 1;
};

}  // namespace salvo::web
