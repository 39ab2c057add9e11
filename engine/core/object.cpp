// Objects, their parts, components, the registry and the routine waits: the
// parts of platform/engine.h that are plain data plus a call into the engine
// that made them (ObjectHost) where it must know (redraws, sounds, routines,
// presses).
#include <algorithm>
#include <cassert>

#include "engine/core/engine_access.h"

namespace salvo {

// ---- Parts ----

void Part::Changed() { EngineAccess::Host(*owner_).MarkChanged(); }

// Stores the value before reporting, and reports even when the new value equals the old one.
// Toggle::set_on is the one that filters repeats.
void SpriteRenderer::set_sprite(Sprite s) {
  sprite_ = std::move(s);
  Changed();
}
void SpriteRenderer::set_color(Color c) {
  color_ = c;
  Changed();
}
void Image::set_sprite(Sprite s) {
  sprite_ = std::move(s);
  Changed();
}
void Image::set_color(Color c) {
  color_ = c;
  Changed();
}
void Text::set_text(std::string t) {
  text_ = std::move(t);
  Changed();
}
void Text::set_color(Color c) {
  color_ = c;
  Changed();
}
void PanelGroup::set_alpha(float a) {
  alpha_ = a;
  Changed();
}
void PanelGroup::set_interactable(bool on) {
  interactable_ = on;
  Changed();
}
void PanelGroup::set_blocks(bool on) {
  blocks_ = on;
  Changed();
}
// Sets the three fields directly rather than through their setters, so the host gets one change
// report instead of three.
void PanelGroup::Show() {
  alpha_ = 1;
  interactable_ = true;
  blocks_ = true;
  Changed();
}
// Leaves the object active: an alpha of 0 is already enough for Showing to count the panel as not
// shown.
void PanelGroup::Hide() {
  alpha_ = 0;
  interactable_ = false;
  blocks_ = false;
  Changed();
}

namespace {
bool Pressable(const Object& o) { return EngineAccess::Host(o).CanPress(o); }
}  // namespace

void Button::OnPress(std::function<void()> action) { actions_.push_back(std::move(action)); }

// The result tells whether the press was accepted, not whether actions ran: it is also true when
// the press only opened a question or answered one.
bool Button::Press() {
  if (!interactable_ || !Pressable(object())) return false;
  if (answer_) Answer();
  else if (!Ask()) RunActions();
  return true;
}

// Called from Press, and from Answer on the button that asked, where the question must not be put
// a second time.
void Button::RunActions() {
  // Copied: an action may add actions or destroy this button's object.
  auto actions = actions_;
  for (auto& a : actions) a();
}

// Keeps names, not objects; Ask looks them up at each press, so the panel need not exist yet. An
// empty panel name means no question.
void Button::AskFirst(std::string panel, std::vector<std::string> skip_while) {
  question_panel_ = std::move(panel);
  skip_while_ = std::move(skip_while);
}

namespace {
bool Showing(const Object* o) {
  return o && o->active_in_hierarchy() && o->panel() && o->panel()->alpha() > 0;
}
}  // namespace

// Returns false when the actions should run at once: no question is set, the panel cannot be found
// or has no panel part, or an object in skip_while_ is showing.
bool Button::Ask() {
  if (question_panel_.empty()) return false;
  Engine& e = object().engine();
  Object* panel = e.FindObject(question_panel_);
  if (!panel || !panel->panel()) return false;
  for (auto& name : skip_while_)
    if (Showing(e.FindObject(name))) return false;
  // Both steps are needed: Show sets only the panel part's fields and would not bring back an
  // inactive object.
  panel->set_active(true);
  panel->panel()->Show();
  // The asker is recorded by name, so it may be gone by the time the answer comes; Answer then
  // finds nothing to run.
  EngineAccess::Host(object()).SetAsker(*panel, object().name());
  return true;
}

// Climbs from this button, itself included, to the nearest panel that has an asker waiting.
// Without one the press does nothing.
void Button::Answer() {
  Object* panel = &object();
  ObjectHost& host = EngineAccess::Host(object());
  while (panel && !(panel->panel() && host.HasAsker(*panel))) panel = panel->parent();
  if (!panel) return;
  const std::string asker = host.TakeAsker(*panel);
  // Hidden before the actions run, so an action that shows this panel again is not undone here.
  panel->panel()->Hide();
  if (answer_ != 1) return;
  // Runs the asker's actions directly. Going through Press would ask the question again.
  Object* o = object().engine().FindObject(asker);
  if (o && o->button()) o->button()->RunActions();
}

void Button::set_interactable(bool on) {
  interactable_ = on;
  Changed();
}

// Setting the current value runs nothing, so an action that sets the same value again does not
// loop.
void Toggle::set_on(bool on) {
  if (on_ == on) return;
  on_ = on;
  Changed();
  // Copied so that actions may add others meanwhile. Each call gets the value of this change, even
  // if an earlier action has switched the toggle since.
  auto actions = actions_;
  for (auto& a : actions) a(on);
}

bool Toggle::Press() {
  if (!Pressable(object())) return false;
  set_on(!on_);
  return true;
}

void Toggle::OnChange(std::function<void(bool)> action) { actions_.push_back(std::move(action)); }

void Dropdown::AddOptions(const std::vector<std::string>& more) {
  options_.insert(options_.end(), more.begin(), more.end());
  Changed();
}
void Dropdown::ClearOptions() {
  options_.clear();
  Changed();
}
void Dropdown::set_value(int index) {
  value_ = index;
  Changed();
}

void TextInput::set_text(std::string t) {
  text_ = std::move(t);
  Changed();
}

void AudioSource::Play() { EngineAccess::Host(object()).PlaySound(*this); }

void Camera::set_orthographic_size(float s) {
  size_ = s;
  Changed();
}

// ---- Objects ----

Object::Object(ObjectHost& host, std::string name)
    : host_(&host), engine_(&host.host_engine()), name_(std::move(name)) {}

Object::~Object() {
  // Components go first, while the object and its parts are still whole.
  components_.clear();
  // Children are destroyed with their parent; only the engine's own end frees
  // a parent before its children.
  if (parent_) {
    auto& sib = parent_->children_;
    sib.erase(std::remove(sib.begin(), sib.end(), this), sib.end());
  }
  // A child freed later must not reach into this object's list, which its own destructor would do
  // through parent_.
  for (Object* c : children_) c->parent_ = nullptr;
}

void Object::set_name(std::string n) { name_ = std::move(n); }

void Object::set_position(Vec3 p) {
  position_ = p;
  host_->MarkChanged();
}

void Object::set_scale(Vec3 s) {
  scale_ = s;
  host_->MarkChanged();
}

void Object::set_active(bool on) {
  active_ = on;
  host_->MarkChanged();
}

// One inactive ancestor is enough: an active button under an active row under an inactive panel
// gives false.
bool Object::active_in_hierarchy() const {
  for (const Object* o = this; o; o = o->parent_)
    if (!o->active_) return false;
  return true;
}

// p may be null, which makes this a root. It must not be this object or one of its descendants, or
// walks up parent_ would never end.
void Object::set_parent(Object* p) {
  if (p == parent_) return;
  for (Object* a = p; a; a = a->parent_) assert(a != this && "an object cannot be its own ancestor");
  if (parent_) {
    auto& sib = parent_->children_;
    sib.erase(std::remove(sib.begin(), sib.end(), this), sib.end());
  }
  parent_ = p;
  if (p) p->children_.push_back(this);
  host_->MarkChanged();
  // Everything under a destroyed object is destroyed.
  if (p && p->destroyed_) engine_->Destroy(this);
}

// Searches direct children only, in the order they were attached, and passes over destroyed ones
// still in the list.
Object* Object::child(std::string_view name) const {
  for (Object* c : children_)
    if (c->name_ == name && !c->destroyed_) return c;
  return nullptr;
}

void Object::set_pointer_area(float width, float height) {
  pointer_w_ = width;
  pointer_h_ = height;
}

void Object::set_rect(Rect r) {
  rect_ = std::move(r);
  rect_.set = true;
  host_->MarkChanged();
}

// Binding comes before OnAttached so the component already knows its object and class name there.
// The raw pointer stays valid after the move, since only ownership changes hands.
void Object::Attach(std::unique_ptr<Component> c, std::string class_name) {
  Component* raw = c.get();
  EngineAccess::Bind(*raw, *this, std::move(class_name));
  components_.push_back(std::move(c));
  host_->OnAttached(*raw);
}

// ---- Components ----

Component::~Component() {
  // A component that was never attached has no object, such as the scratch one CheckBinding
  // creates and drops.
  if (object_) EngineAccess::Host(*object_).ForgetComponent(this);
}

Engine& Component::engine() const {
  assert(object_ && "a component reaches the engine only once it is on an object");
  return object_->engine();
}

void Component::StartRoutine(Routine r) {
  assert(object_ && "a component starts routines only once it is on an object");
  EngineAccess::Host(*object_).StartRoutineFor(*this, std::move(r));
}

void Component::StopAllRoutines() {
  if (object_) EngineAccess::Host(*object_).StopRoutinesOf(this);
}

// A repeated name replaces the factory in place, so it keeps its position in Names().
void ComponentRegistry::Add(std::string name, Factory f) {
  for (auto& [n, existing] : factories_)
    if (n == name) {
      existing = std::move(f);
      return;
    }
  factories_.emplace_back(std::move(name), std::move(f));
}

std::unique_ptr<Component> ComponentRegistry::Create(std::string_view name) const {
  for (auto& [n, f] : factories_)
    if (n == name) return f();
  return nullptr;
}

std::vector<std::string> ComponentRegistry::Names() const {
  std::vector<std::string> names;
  for (auto& [n, f] : factories_) names.push_back(n);
  return names;
}

// ---- Routines ----

Routine::promise_type::Awaiter Routine::promise_type::await_transform(WaitSeconds w) {
  // With engine time 10 and a wait of 2.5 seconds, wake_time is 12.5. The other two fields are
  // reset so that no earlier kind of wait lingers.
  wake_time = (engine ? engine->Time() : 0) + static_cast<double>(w.seconds);
  condition = {};
  waiting_frame = false;
  return {};
}

Routine::promise_type::Awaiter Routine::promise_type::await_transform(WaitUntil w) {
  wake_time = 0;
  condition = std::move(w.condition);
  waiting_frame = false;
  return {};
}

Routine::promise_type::Awaiter Routine::promise_type::await_transform(NextFrame) {
  wake_time = 0;
  condition = {};
  waiting_frame = true;
  return {};
}

}  // namespace salvo
