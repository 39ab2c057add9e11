/*
 * Runs the game: it holds the objects, lists their components and routines, and moves them on one
 * fixed step per RunFrame. Objects, parts and components call back into it through Host, while
 * outside work enters through Post and is run at the start of the next frame. Destroying has two
 * stages: MarkDestroyed flags a subtree at once, and CollectDestroyed later calls the handlers,
 * removes the raw pointers kept in the various lists and frees the memory. Creation order in
 * `objects_` carries meaning, since lookups, pointer routing and panel blocking depend on it.
 * Services are stopped before anything is torn down and destroyed last.
 */
#include "engine/core/engine_core.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/core/design.h"
#include "engine/core/tween.h"

namespace salvo {

namespace {
// Slack in seconds for comparing times. With a step of 1/60, frame 6 is at 0.1, but a float delay
// of 0.1f widened to double is about 0.1000000015; without the slack it would come due one frame
// late.
constexpr double kEpsilon = 1e-6;

bool IsAncestorOrSelf(const Object* a, const Object* of) {
  for (const Object* o = of; o; o = o->parent())
    if (o == a) return true;
  return false;
}
}  // namespace

// The view need not end in a null character, hence the explicit length in the format. abort() runs
// no destructors, so no service is stopped on this path.
[[noreturn]] void EngineFatal(std::string_view message) {
  std::fprintf(stderr, "salvo engine: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

DeviceRandomSource::DeviceRandomSource() : gen_(std::random_device{}()) {}

// `max` is exclusive: Range(0, 3) yields 0, 1 or 2. The distribution requires its bounds in order,
// so `max` must be greater than `min`; RandomRange sees to that.
int DeviceRandomSource::Range(int min, int max) {
  std::uniform_int_distribution<int> d(min, max - 1);
  return d(gen_);
}

// The seam between this engine and what it made: every call an object, part
// or component makes into the engine goes through here.
class EngineCore::Host final : public ObjectHost {
 public:
  explicit Host(EngineCore& core) : core_(core) {}
  Engine& host_engine() override { return core_; }
  void MarkChanged() override { core_.MarkChanged(); }
  void OnAttached(Component& c) override { core_.OnAttached(c); }
  void ForgetComponent(Component* c) override { core_.ForgetComponent(c); }
  bool CanPress(const Object& o) const override { return core_.CanPress(o); }
  void PlaySound(const AudioSource& source) override { core_.PlaySound(source); }
  void StartRoutineFor(Component& owner, Routine r) override { core_.StartRoutineFor(owner, std::move(r)); }
  void StopRoutinesOf(const Component* owner) override { core_.StopRoutinesOf(owner); }
  void SetAsker(const Object& panel, std::string button) override { core_.SetAsker(panel, std::move(button)); }
  bool HasAsker(const Object& panel) const override { return core_.HasAsker(panel); }
  std::string TakeAsker(const Object& panel) override { return core_.TakeAsker(panel); }

 private:
  EngineCore& core_;
};

ObjectHost& EngineCore::host() { return *host_; }

// Only the random source gets a default; another service may stay null, and its accessor ends the
// program when it is used. `database_` and `auth_` are plain pointers beside the owning ones,
// because the accounts service may live inside the database.
EngineCore::EngineCore(EngineServices services, EngineHooks hooks)
    : services_(std::move(services)), hooks_(std::move(hooks)), host_(std::make_unique<Host>(*this)) {
  if (!services_.random) services_.random = std::make_unique<DeviceRandomSource>();
  database_ = services_.database.get();
  auth_ = services_.auth.get();
  tweener_ = std::make_unique<ScaleTweener>(*this);
}

EngineCore::~EngineCore() {
  // The services stop before anything goes: from here on nothing of theirs
  // reaches the engine.
  StopServices();
  // Routines first: their frames may refer to components and objects.
  routines_.clear();
  // These lists hold raw pointers into the objects, so they are emptied before the objects go. A
  // ForgetComponent call made while a component is freed then finds nothing to walk.
  pending_start_.clear();
  components_.clear();
  kept_.clear();
  objects_.clear();
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    // Posted work that has not run is dropped, not run. Its captures are released here, while the
    // services still exist.
    posted_.clear();
  }
  DestroyServices();
}

// The flag is raised first and never lowered here: the setters read it, so a service handed in
// later is stopped on arrival.
void EngineCore::StopServices() {
  services_stopped_ = true;
  if (database_) database_->Stop();
  if (auth_ && services_.auth) auth_->Stop();  // a shared one stopped with the database
  if (services_.ads) services_.ads->Stop();
  if (services_.store) services_.store->Stop();
}

void EngineCore::DestroyServices() {
  database_ = nullptr;
  auth_ = nullptr;
  services_.database.reset();
  services_.auth.reset();
  services_.ads.reset();
  services_.store.reset();
}

namespace {
// Stops a service that is replaced or handed in after the stop, then lets it go.
template <class S>
void Retire(std::unique_ptr<S>& slot) {
  if (slot) slot->Stop();
  slot.reset();
}
}  // namespace

// `auth_` set while `services_.auth` is empty means that the accounts object belongs to the
// database. Replacing the database alone would leave `auth_` pointing into freed memory.
void EngineCore::set_database(std::unique_ptr<Database> db) {
  if (auth_ && !services_.auth)  // the accounts service lives in this database
    EngineFatal("the database is also the accounts service; replace both with set_database_and_auth");
  Retire(services_.database);
  services_.database = std::move(db);
  database_ = services_.database.get();
  if (services_stopped_ && database_) database_->Stop();
}

void EngineCore::set_auth(std::unique_ptr<Auth> a) {
  Retire(services_.auth);
  services_.auth = std::move(a);
  auth_ = services_.auth.get();
  if (services_stopped_ && auth_) auth_->Stop();
}

// `auth` is not owned here and has to live as long as `db`. Leaving `services_.auth` empty is what
// marks it as shared for StopServices and set_database.
void EngineCore::SetDatabaseAndAuth(std::unique_ptr<Database> db, Auth* auth) {
  Retire(services_.database);
  Retire(services_.auth);
  services_.database = std::move(db);
  database_ = services_.database.get();
  auth_ = auth;
  if (services_stopped_ && database_) database_->Stop();
}

void EngineCore::set_store(std::unique_ptr<KeyValueStore> s) {
  Retire(services_.store);
  services_.store = std::move(s);
  if (services_stopped_ && services_.store) services_.store->Stop();
}

void EngineCore::set_ads(std::unique_ptr<AdService> a) {
  Retire(services_.ads);
  services_.ads = std::move(a);
  if (services_stopped_ && services_.ads) services_.ads->Stop();
}

// The step is a fraction so that Time can work from whole frame counts. A change applies to past
// frames too: frame 60 is at 1 s with 1/60, and reads 2 s once the step is 1/30.
void EngineCore::SetFrameStep(int64_t numerator, int64_t denominator) {
  assert(numerator > 0 && denominator > 0);
  step_num_ = numerator;
  step_den_ = denominator;
}

void EngineCore::SetScreenSize(int width, int height) {
  assert(width > 0 && height > 0);
  width_ = width;
  height_ = height;
  MarkChanged();
}

void EngineCore::set_random(std::unique_ptr<RandomSource> r) {
  services_.random = r ? std::move(r) : std::make_unique<DeviceRandomSource>();
}

// Multiplies the integers and divides once, so no rounding error builds up from frame to frame as
// it would by summing the steps.
double EngineCore::Time() const { return static_cast<double>(frame_ * step_num_) / static_cast<double>(step_den_); }

float EngineCore::DeltaTime() const {
  return frame_ == 0 ? 0.0f : static_cast<float>(static_cast<double>(step_num_) / static_cast<double>(step_den_));
}

bool EngineCore::Due(double wake) const { return Time() + kEpsilon >= wake; }

// ---- The frame ----

void EngineCore::RunFrame() {
  assert(!in_frame_ && "RunFrame is not re-entrant");
  // While this is set, PlaySound only records; the sounds go out at the two ReportFrameSounds
  // calls below.
  in_frame_ = true;
  // 1. The clock.
  ++frame_;
  // 2. Posted completions, in posting order; work posted now waits a frame.
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    // Swapped out under the lock but run after it is released. Work that calls Post would
    // otherwise lock the same mutex twice, and other threads would wait for the whole batch.
    work.swap(posted_);
  }
  for (auto& w : work) w();
  // 3. Start for components created since the last frame.
  StartPending();
  // 4. The pointer.
  RoutePointer();
  // 5. Update; components added meanwhile wait for their Start.
  for (size_t i = 0; i < components_.size(); ++i) {
    // Goes by index because an Update may attach a component, which grows `components_` and would
    // invalidate iterators. Destroyed objects are still listed until they are collected, hence the
    // check.
    Component* c = components_[i];
    if (c->started() && !c->object().destroyed()) c->Update();
  }
  // 6. Routines.
  RunRoutines();
  // 7. Tweens, then the backends' timers.
  tweener_->Advance();
  for (auto& hook : frame_hooks_) hook();
  ReportFrameSounds();
  // 8. Destroys that are due, then a requested screen load.
  const double now = Time();
  // The due objects are copied out and their entries erased before any is marked. Both passes use
  // the same `now`, so exactly the copied entries are erased.
  std::vector<Object*> due;
  for (auto& d : delayed_)
    if (now + kEpsilon >= d.due) due.push_back(d.object);
  delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(), [&](const PendingDestroy& d) {
                   return now + kEpsilon >= d.due;
                 }),
                 delayed_.end());
  // The pointers stay good through this loop even if one object is the child of another: marking
  // frees nothing, and marking twice has no effect.
  for (Object* o : due) MarkDestroyed(o);
  CollectDestroyed();
  pointer_released_ = false;
  in_frame_ = false;
  // Picks up sounds played since the first report, for example by an OnDestroyed handler. Entries
  // already reported are skipped.
  ReportFrameSounds();
  if (requested_screen_) {
    // Taken out and cleared before the load, so that a LoadScreen call made during it is kept for
    // the next frame and not wiped.
    std::string name = std::move(*requested_screen_);
    requested_screen_.reset();
    LoadScreenNow(name);
  }
}

void EngineCore::StartPending() {
  std::vector<Component*> starting;
  // Swapping leaves `pending_start_` empty, so components attached from within a Start wait for
  // the next call and do not disturb this loop.
  starting.swap(pending_start_);
  for (Component* c : starting) {
    // A component torn down before its Start is no longer listed.
    if (std::find(components_.begin(), components_.end(), c) == components_.end()) continue;
    if (c->started() || c->object().destroyed()) continue;
    EngineAccess::MarkStarted(*c);
    c->Start();
  }
}

// Finds at most one object under the pointer and calls OnPointerOver on its components. A blocking
// panel over the point leaves no target.
void EngineCore::RoutePointer() {
  pointer_released_ = pointer_.released;
  Object* target = nullptr;
  // Looks the address up before reading through it, since the target was given from outside and
  // may no longer exist. The order of the two tests matters.
  auto live = [&](Object* o) {
    return std::any_of(objects_.begin(), objects_.end(), [&](auto& p) { return p.get() == o; }) && !o->destroyed();
  };
  // The canvas is 1080 units wide on any screen, and both axes are scaled by the width. On a
  // 540-pixel-wide screen, pixel (270, 100) is canvas point (540, 200).
  auto to_canvas = [&](float px, float py, float* cx, float* cy) {
    *cx = px * 1080.0f / static_cast<float>(width_);
    *cy = py * 1080.0f / static_cast<float>(width_);
  };
  switch (pointer_.mode) {
    case PointerInput::Mode::None:
      break;
    case PointerInput::Mode::OverObject: {
      Object* o = pointer_.target;
      if (!o || !live(o) || !o->active_in_hierarchy() || !o->has_pointer_area()) break;
      float px, py, cx, cy;
      WorldToScreen(o->position(), &px, &py);
      to_canvas(px, py, &cx, &cy);
      if (!BlockedAt(cx, cy, nullptr, nullptr)) target = o;
      break;
    }
    case PointerInput::Mode::ScreenPoint:
    case PointerInput::Mode::WorldPoint: {
      float px = pointer_.x, py = pointer_.y;
      // Both forms of the point are needed whichever one was given: the world point is tested
      // against pointer areas, the pixel against panels by way of the canvas.
      Vec3 w{pointer_.x, pointer_.y, 0};
      if (pointer_.mode == PointerInput::Mode::ScreenPoint) w = ScreenToWorld(px, py);
      else WorldToScreen(w, &px, &py);
      float cx, cy;
      to_canvas(px, py, &cx, &cy);
      if (BlockedAt(cx, cy, nullptr, nullptr)) break;
      for (auto& p : objects_) {
        Object* o = p.get();
        if (o->destroyed() || !o->has_pointer_area() || !o->active_in_hierarchy()) continue;
        Vec3 at = o->position();
        // Half extents around the object's position, edges included. The absolute value lets a
        // mirrored object be hit: width 2 with scale -1.5 gives 1.5.
        float hw = o->pointer_width() * std::fabs(o->scale().x) / 2;
        float hh = o->pointer_height() * std::fabs(o->scale().y) / 2;
        if (std::fabs(w.x - at.x) > hw || std::fabs(w.y - at.y) > hh) continue;
        if (!target) {
          target = o;
          continue;
        }
        // Higher sprite order in front, then smaller z, then the later one.
        int oo = SpriteOrder(*o), to = SpriteOrder(*target);
        if (oo > to || (oo == to && o->position().z <= target->position().z)) target = o;
      }
      break;
    }
  }
  last_pointer_target_ = target;
  if (!target) return;
  const auto& comps = target->components();
  // A handler may destroy the target or attach components to it, so the destroyed flag and the
  // size are read again on each turn. The object itself is still allocated, as marking does not
  // free it.
  for (size_t i = 0; i < comps.size() && !target->destroyed(); ++i) comps[i]->OnPointerOver();
}

int EngineCore::SpriteOrder(const Object& o) const {
  auto it = sprite_order_.find(&o);
  return it == sprite_order_.end() ? 0 : it->second;
}

// One kind of wait is consulted, in this order: a condition, then a wait for the next frame, then
// a wake time. A condition is called on each check until it returns true.
bool EngineCore::ResumeWaiting(RoutineEntry& e) const {
  auto& p = e.routine.handle().promise();
  if (p.condition) return p.condition();
  if (p.waiting_frame) return true;
  return Due(p.wake_time);
}

// `running` guards the coroutine while its own code is on the stack: StopRoutinesOf then only sets
// `cancelled`, and the frame is destroyed here after it has suspended.
void EngineCore::ResumeRoutine(RoutineEntry& e) {
  e.running = true;
  e.routine.handle().resume();
  e.running = false;
  // Keeps a routine from running twice in one frame. One started from an Update in frame 10 stores
  // 10, is passed over by RunRoutines in that frame and can go on in frame 11.
  e.suspended_frame = frame_;
  if (e.cancelled || e.routine.done()) e.routine.reset();
}

void EngineCore::RunRoutines() {
  for (size_t i = 0; i < routines_.size(); ++i) {
    // A resumed routine may start another, which grows the vector and moves the unique_ptrs but
    // not the entries they own. So `e` stays valid where a reference to the element would not.
    RoutineEntry* e = routines_[i].get();
    if (e->cancelled || e->running || e->routine.done()) continue;
    if (e->suspended_frame >= frame_ || e->owner->object().destroyed()) continue;
    if (!ResumeWaiting(*e)) continue;
    ResumeRoutine(*e);
  }
  routines_.erase(std::remove_if(routines_.begin(), routines_.end(),
                                 [](auto& e) { return !e->running && e->routine.done(); }),
                  routines_.end());
}

// Runs the routine up to its first wait before returning, inside the caller's own call. The
// promise gets its engine before that first resume. An empty routine is ignored.
void EngineCore::StartRoutineFor(Component& owner, Routine r) {
  if (!r.handle()) return;
  r.handle().promise().engine = this;
  auto entry = std::make_unique<RoutineEntry>();
  entry->owner = &owner;
  entry->routine = std::move(r);
  RoutineEntry* raw = entry.get();
  routines_.push_back(std::move(entry));
  ResumeRoutine(*raw);
}

// Entries are cancelled but not erased, because this can be called from a routine while
// RunRoutines is walking the list. RunRoutines sweeps them out at its end.
void EngineCore::StopRoutinesOf(const Component* owner) {
  for (auto& e : routines_) {
    if (e->owner != owner) continue;
    e->cancelled = true;
    // A routine that stops itself is destroyed once it has suspended.
    if (!e->running) e->routine.reset();
  }
}

// ---- Objects ----

Object* EngineCore::NewObject(std::string name) {
  // Appending matters: later objects count as in front for BlockedAt and win ties in RoutePointer,
  // while FindObject returns the earliest of several with the same name.
  objects_.push_back(std::make_unique<Object>(host(), std::move(name)));
  MarkChanged();
  return objects_.back().get();
}

Object* EngineCore::CreateObject(std::string name) { return NewObject(std::move(name)); }

Object* EngineCore::FindObject(std::string_view name) const {
  for (auto& o : objects_)
    if (!o->destroyed() && o->name() == name) return o.get();
  return nullptr;
}

std::vector<Object*> EngineCore::LiveObjects() const {
  std::vector<Object*> out;
  for (auto& o : objects_)
    if (!o->destroyed()) out.push_back(o.get());
  return out;
}

// A delay of zero or less marks the object right away; memory is freed only on collection.
// Repeated delayed calls each add an entry: the earliest takes effect, and the rest are removed
// when the object is collected.
void EngineCore::Destroy(Object* o, float delay_seconds) {
  if (!o || o->destroyed()) return;
  if (delay_seconds > 0) {
    delayed_.push_back({o, Time() + static_cast<double>(delay_seconds)});
    return;
  }
  MarkDestroyed(o);
}

void EngineCore::MarkDestroyed(Object* o) {
  // Ends the recursion at a subtree that is already marked, so EndLifetime is called once for each
  // component here.
  if (o->destroyed()) return;
  EngineAccess::MarkDestroyed(*o);
  // Work tied to its components is dropped from the destroy on.
  for (const auto& c : o->components()) EngineAccess::EndLifetime(*c);
  has_marked_ = true;
  MarkChanged();
  for (Object* c : o->children()) MarkDestroyed(c);
}

void EngineCore::CollectDestroyed() {
  // A call made from an OnDestroyed handler returns at once; the loop of the outer call sees
  // `has_marked_` and does the work.
  if (collecting_) return;
  collecting_ = true;
  while (has_marked_) {
    // Cleared before the handlers run. If collecting A makes a handler destroy B, marking B sets
    // the flag again and B is handled in a second round.
    has_marked_ = false;
    std::vector<Object*> doomed;
    for (auto& o : objects_)
      if (o->destroyed()) doomed.push_back(o.get());
    // OnDestroyed while every doomed object is still whole; objects destroyed
    // from a handler are collected in the next round.
    for (Object* o : doomed) {
      const auto& comps = o->components();
      for (size_t i = 0; i < comps.size(); ++i) comps[i]->OnDestroyed();
    }
    auto is_doomed = [&](const Object* o) { return std::find(doomed.begin(), doomed.end(), o) != doomed.end(); };
    for (auto& e : routines_)
      if (is_doomed(&e->owner->object())) {
        e->cancelled = true;
        e->routine.reset();
      }
    routines_.erase(std::remove_if(routines_.begin(), routines_.end(),
                                   [](auto& e) { return !e->running && e->routine.done(); }),
                    routines_.end());
    components_.erase(std::remove_if(components_.begin(), components_.end(),
                                     [&](Component* c) { return is_doomed(&c->object()); }),
                      components_.end());
    pending_start_.erase(std::remove_if(pending_start_.begin(), pending_start_.end(),
                                        [&](Component* c) { return is_doomed(&c->object()); }),
                         pending_start_.end());
    delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(),
                                  [&](const PendingDestroy& d) { return is_doomed(d.object); }),
                   delayed_.end());
    for (Object* o : doomed) {
      // These tables are keyed by address or point at the object. An entry left behind could be
      // taken for that of a new object allocated at the same address, which would inherit its
      // sprite order or asker.
      tweener_->Forget(o);
      kept_.erase(o);
      sprite_order_.erase(o);
      design_of_.erase(o);
      askers_.erase(o);
      if (pointer_.target == o) pointer_.target = nullptr;
      if (last_pointer_target_ == o) last_pointer_target_ = nullptr;
      if (o->audio())
        played_this_frame_.erase(std::remove_if(played_this_frame_.begin(), played_this_frame_.end(),
                                                [&](const FramePlay& p) { return p.source == o->audio(); }),
                                 played_this_frame_.end());
    }
    std::vector<std::unique_ptr<Object>> freed;
    std::vector<std::unique_ptr<Object>> alive;
    // Survivors keep their relative order, on which front-to-back decisions rest. An object marked
    // by a handler in this round is not in `doomed`, so it stays until its own OnDestroyed has
    // been called. `objects_` already holds only the survivors when the others are freed.
    for (auto& o : objects_) (o->destroyed() && is_doomed(o.get()) ? freed : alive).push_back(std::move(o));
    objects_ = std::move(alive);
    freed.clear();
  }
  collecting_ = false;
}

void EngineCore::KeepAcrossScreens(Object* o) {
  if (!o) return;
  // Only whole trees survive a load: a kept object leaves its parent.
  if (o->parent()) o->set_parent(nullptr);
  kept_.insert(o);
}

// Being kept passes down the tree: a child of a kept object is kept without being in the set
// itself.
bool EngineCore::kept(const Object* o) const {
  for (const Object* a = o; a; a = a->parent())
    if (kept_.count(a)) return true;
  return false;
}

void EngineCore::ForEachComponent(const std::function<void(Component&)>& fn) const {
  // By index, since `fn` may attach components; those are visited in the same pass.
  for (size_t i = 0; i < components_.size(); ++i) {
    Component* c = components_[i];
    if (!c->object().destroyed()) fn(*c);
  }
}

Component* EngineCore::FindByClass(std::string_view class_name) const {
  for (Component* c : components_)
    if (!c->object().destroyed() && c->class_name() == class_name) return c;
  return nullptr;
}

// While `suppress_awake_` is above zero the component is not listed at all, so it gets no Awake,
// Start or Update and FindByClass does not see it. Otherwise it is listed first, so its Awake can
// already find it.
void EngineCore::OnAttached(Component& c) {
  if (suppress_awake_ > 0) return;
  components_.push_back(&c);
  pending_start_.push_back(&c);
  c.Awake();
}

void EngineCore::ForgetComponent(Component* c) {
  // Removes each raw pointer to the component before its memory goes. For one that was never
  // listed, nothing happens.
  components_.erase(std::remove(components_.begin(), components_.end(), c), components_.end());
  pending_start_.erase(std::remove(pending_start_.begin(), pending_start_.end(), c), pending_start_.end());
  for (auto& e : routines_)
    if (e->owner == c) {
      assert(!e->running && "a component was freed while its routine ran");
      e->cancelled = true;
      e->routine.reset();
    }
  routines_.erase(std::remove_if(routines_.begin(), routines_.end(),
                                   [&](auto& e) { return e->owner == c && !e->running; }),
                    routines_.end());
}

// Only records the name, so the calling component is not torn down under its own feet. RunFrame
// loads after the frame's work, and the last of several requests wins.
void EngineCore::LoadScreen(std::string_view name) { requested_screen_ = std::string(name); }

// ---- Geometry and presses ----

Object* EngineCore::ActiveCamera() const {
  for (auto& o : objects_)
    if (!o->destroyed() && o->camera() && o->active_in_hierarchy()) return o.get();
  return nullptr;
}

// The width is fixed at 1080 and the height follows the screen's shape: both 540 x 960 and 1080 x
// 1920 give 1920.
float EngineCore::CanvasHeight() const { return 1080.0f * static_cast<float>(height_) / static_cast<float>(width_); }

std::optional<EngineCore::CanvasRect> EngineCore::ResolveRect(const Object& o) const {
  if (!o.rect().set) return std::nullopt;
  // Starts from the whole canvas and narrows to the parent's rect if it has one. A parent without
  // a rect resolves to nothing, so its own ancestors are not consulted and the child is placed on
  // the whole canvas.
  CanvasRect base{0, 0, 1080.0f, CanvasHeight()};
  if (o.parent())
    if (auto p = ResolveRect(*o.parent())) base = *p;
  const auto& r = o.rect();
  CanvasRect out;
  out.left = base.left + r.x;
  out.width = r.w;
  out.height = r.h;
  // `top` grows downwards. With a base of height 1920 at 0, y = 100 and h = 200, Top gives 100,
  // Middle 1060 (the upper edge, not the centre) and Bottom 1620, where y is the gap below.
  switch (r.anchor) {
    case Anchor::Top: out.top = base.top + r.y; break;
    case Anchor::Middle: out.top = base.top + base.height / 2 + r.y; break;
    case Anchor::Bottom: out.top = base.top + base.height - r.y - r.h; break;
  }
  return out;
}

// The orthographic size is half the visible height in world units. With size 5 and a height of
// 1000 pixels one pixel is 0.01 units, so 100 pixels right of the centre is x + 1. Pixel y runs
// down and world y up, hence the swapped subtraction. Without a camera, size 5 at the origin is
// used.
Vec3 EngineCore::ScreenToWorld(float px, float py) const {
  Object* cam = ActiveCamera();
  float size = cam ? cam->camera()->orthographic_size() : 5.0f;
  Vec3 c = cam ? cam->position() : Vec3{};
  float upp = 2 * size / static_cast<float>(height_);
  return {c.x + (px - width_ / 2.0f) * upp, c.y + (height_ / 2.0f - py) * upp, 0};
}

void EngineCore::WorldToScreen(Vec3 w, float* px, float* py) const {
  Object* cam = ActiveCamera();
  float size = cam ? cam->camera()->orthographic_size() : 5.0f;
  Vec3 c = cam ? cam->position() : Vec3{};
  float ppu = static_cast<float>(height_) / (2 * size);
  *px = width_ / 2.0f + (w.x - c.x) * ppu;
  *py = height_ / 2.0f - (w.y - c.y) * ppu;
}

// With `after` given, only objects created after it count, as those lie in front; with null, the
// whole list does. `except` also exempts its ancestors and descendants, so a button is not blocked
// by the panel it sits in. A panel without a rect blocks nothing.
bool EngineCore::BlockedAt(float cx, float cy, const Object* except, const Object* after) const {
  bool counting = after == nullptr;
  for (auto& p : objects_) {
    const Object* o = p.get();
    if (!counting) {
      counting = o == after;
      continue;
    }
    if (o->destroyed() || !o->panel() || !o->panel()->blocks() || !o->active_in_hierarchy()) continue;
    if (except && (IsAncestorOrSelf(o, except) || IsAncestorOrSelf(except, o))) continue;
    auto r = ResolveRect(*o);
    if (r && r->Contains(cx, cy)) return true;
  }
  return false;
}

// Each panel from the object up to the root must be interactable, and no panel in front may cover
// the centre of its rect. A 100 x 100 button at (0, 0) is tested at (50, 50), so a panel starting
// at y = 200 does not block it. Without a rect, the covering test is left out.
bool EngineCore::CanPress(const Object& o) const {
  if (o.destroyed() || !o.active_in_hierarchy()) return false;
  for (const Object* p = &o; p; p = p->parent())
    if (p->panel() && !p->panel()->interactable()) return false;
  if (auto r = ResolveRect(o))
    if (BlockedAt(r->left + r->width / 2, r->top + r->height / 2, &o, &o)) return false;
  return true;
}

// ---- Services and the rest ----

int EngineCore::RandomRange(int min, int max) {
  // An empty or reversed range returns `min` without drawing a number, which also keeps invalid
  // bounds away from the random source.
  if (max <= min) return min;
  return services_.random->Range(min, max);
}

void EngineCore::Log(LogLevel level, std::string_view text) {
  if (hooks_.log) {
    hooks_.log(level, text);
    return;
  }
  // Indexed by the LogLevel value, so the strings must stay in the order of that enum.
  static const char* const kLevel[] = {"info", "warning", "error"};
  std::fprintf(stderr, "[%s] %.*s\n", kLevel[static_cast<int>(level)], static_cast<int>(text.size()), text.data());
}

// Each source is heard at most once per frame number. Played twice during Update with clips "a"
// and then "b", it is reported once, as "b". Outside a frame the first play is reported at once,
// and further ones are dropped until the frame number changes.
void EngineCore::PlaySound(const AudioSource& source) {
  if (played_frame_ != frame_) {
    played_frame_ = frame_;
    played_this_frame_.clear();
  }
  auto same = std::find_if(played_this_frame_.begin(), played_this_frame_.end(),
                           [&](const FramePlay& p) { return p.source == &source; });
  if (same == played_this_frame_.end()) {
    played_this_frame_.push_back({&source, source.clip(), false});
    same = played_this_frame_.end() - 1;
  } else if (!same->reported) {
    same->clip = source.clip();  // the last clip given in the frame is the one heard
  } else {
    return;  // already reported (a play outside the frame loop): heard once
  }
  if (!in_frame_) ReportFrameSounds();
}

void EngineCore::ReportFrameSounds() {
  for (FramePlay& p : played_this_frame_) {
    if (p.reported) continue;
    p.reported = true;
    if (hooks_.sound) hooks_.sound(p.clip);
  }
}

void EngineCore::Vibrate(int milliseconds) {
  if (milliseconds > 0 && hooks_.vibrate) hooks_.vibrate(milliseconds);
}

void EngineCore::Quit() {
  // Pending writes are flushed before the request is flagged. Nothing ends here; only
  // `quit_requested_` is set.
  if (database_) database_->FlushPendingWrites(500);
  quit_requested_ = true;
}

// An unknown key gets a new empty slot, returned by reference so that the caller can fill it.
std::shared_ptr<void>& EngineCore::ClassStateSlot(const char* key) { return class_state_[key]; }

KeyValueStore& EngineCore::store() {
  if (!services_.store) EngineFatal("the key-value store is used, but this engine has none configured");
  return *services_.store;
}
AdService& EngineCore::ads() {
  if (!services_.ads) EngineFatal("the advertising service is used, but this engine has none configured");
  return *services_.ads;
}
Tweener& EngineCore::tween() { return *tweener_; }
Database& EngineCore::database() {
  if (!database_) EngineFatal("the database is used, but this engine has none configured");
  return *database_;
}
Auth& EngineCore::auth() {
  if (!auth_) EngineFatal("the accounts service is used, but this engine has none configured");
  return *auth_;
}

// May be called from any thread, as the lock covers the list; the work itself runs on the thread
// that calls RunFrame.
void EngineCore::Post(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(posted_mutex_);
  posted_.push_back(std::move(work));
}

// Removes the name as it hands it over, so one question is answered at most once. An empty string
// means that no question was pending on this panel.
std::string EngineCore::TakeAsker(const Object& panel) {
  auto it = askers_.find(&panel);
  if (it == askers_.end()) return "";
  std::string name = std::move(it->second);
  askers_.erase(it);
  return name;
}

}  // namespace salvo
