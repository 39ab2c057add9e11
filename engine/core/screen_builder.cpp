// Building screens and template copies from their designs. A build is staged:
// its objects stay out of the engine's lists until every part, component and
// field has been set without error, so a broken design never half-works.
#include <algorithm>
#include <cassert>

#include "engine/core/design.h"
#include "engine/core/engine_core.h"
#include "engine/core/part_kinds.h"

namespace salvo {

// Everything one build produces before it is committed. Dropping the context frees the staged
// objects, which is how a failed build is undone. The field and design pointers refer into the
// ScreenDesign, which must outlive the context.
struct EngineCore::BuildContext {
  std::string where;  // "screen 'Minesweeper'" or "template 'tile' of screen 'Minesweeper'"
  std::vector<std::unique_ptr<Object>> staged;
  struct Comp {
    Component* component;
    Object* owner;
    const boost::json::object* fields;
  };
  std::vector<Comp> comps;
  std::vector<std::string> errors;
  std::unordered_map<const Object*, int> sprite_order;
  std::unordered_map<const Object*, const ObjectDesign*> design_of;

  // Sees children as well as roots, since BuildObject stages both, and returns the first of equal
  // names in build order.
  Object* Find(std::string_view name) const {
    for (auto& o : staged)
      if (o->name() == name) return o.get();
    return nullptr;
  }
};

namespace {

// The name becomes part of a file path in Design. With neither '.' nor '/' allowed, the file is
// always directly under screens/. A name of 100 characters passes and one of 101 does not.
bool ValidScreenName(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Puts the newline before each line but the first, so "a" and "b" give "a\nb" with none at the
// end.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

}  // namespace

// Reads a design on first use and then serves it from designs_. Failures are not cached, so the
// next call reads the file again, and they leave *out untouched.
Status EngineCore::Design(std::string_view name, const ScreenDesign** out) {
  if (auto it = designs_.find(name); it != designs_.end()) {
    *out = it->second.get();
    return Status::Ok();
  }
  if (!ValidScreenName(name)) {
    return Status::Error(status_code::kInvalidArgument,
                         "\"" + std::string(name) + "\" is not a screen name (letters, digits, '_' and '-' only)");
  }
  if (!services_.assets) return Status::Error(status_code::kUnavailable, "no asset reader is configured");
  const std::string path = "screens/" + std::string(name) + ".json";
  auto text = services_.assets(path);
  if (!text) return Status::Error(status_code::kNotFound, "there is no design file " + path);
  std::unique_ptr<ScreenDesign> design;
  if (Status parsed = ParseScreenDesign(*text, &design); !parsed.ok())
    return Status::Error(parsed.code, path + ": " + parsed.message);
  if (design->name.empty()) design->name = std::string(name);
  *out = design.get();
  // Keyed by the name asked for, which may differ from the name inside the file. The map owns the
  // design through a unique_ptr, so the pointer just given out survives the move and later
  // insertions.
  designs_.emplace(std::string(name), std::move(design));
  return Status::Ok();
}

namespace {
// A binding must name a registered class and one of its described operations.
std::string CheckBinding(const ComponentRegistry& registry, const std::string& binding) {
  // Splits at the first dot: "Board.Reset" gives "Board" and "Reset". ".Reset" and "Board." are
  // refused because one side is empty.
  auto dot = binding.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == binding.size())
    return "binding \"" + binding + "\" is not Class.Method";
  std::string cls = binding.substr(0, dot), method = binding.substr(dot + 1);
  // Operations are described by instances, so a throwaway component is made just to look the
  // method up.
  auto scratch = registry.Create(cls);
  if (!scratch) return "binding \"" + binding + "\": unknown component class " + cls;
  if (!FindMethod(*scratch, method)) return "binding \"" + binding + "\": " + cls + " has no operation " + method;
  return "";
}
}  // namespace

namespace {
// Builds the part table's sections of one object: bindings are checked as
// they are made, problems go to the build's errors.
class StagedParts : public PartBuilder {
 public:
  StagedParts(EngineCore& core, const ComponentRegistry& registry, Object& o, const std::string& where,
              std::vector<std::string>& errors, std::unordered_map<const Object*, int>& sprite_order)
      : core_(core), registry_(registry), o_(o), where_(where), errors_(errors), sprite_order_(sprite_order) {}
  std::function<void()> Binding(const std::string& binding) override {
    std::string problem = CheckBinding(registry_, binding);
    if (!problem.empty()) errors_.push_back(where_ + ": " + problem);
    // Returned even after a problem, so the build can go on and gather further errors. The name is
    // captured by value and resolved at each press, when the component may be a different one from
    // that at build time.
    return [core = &core_, binding] { core->RunBinding(binding); };
  }
  void SpriteOrder(int order) override { sprite_order_[&o_] = order; }

 private:
  EngineCore& core_;
  const ComponentRegistry& registry_;
  Object& o_;
  // Refers to a local of BuildObject, so this helper must not outlive that call; the actions it
  // returns do not use it.
  const std::string& where_;
  std::vector<std::string>& errors_;
  std::unordered_map<const Object*, int>& sprite_order_;
};
}  // namespace

// Stages the object, then its children, so a parent always precedes them. The raw pointer stays
// good as ctx.staged grows, because the vector moves the unique_ptrs and not the objects.
Object* EngineCore::BuildObject(const ObjectDesign& d, Object* parent, BuildContext& ctx) {
  ctx.staged.push_back(std::make_unique<Object>(host(), d.name));
  Object* o = ctx.staged.back().get();
  ctx.design_of[o] = &d;
  const std::string where = ctx.where + ", object '" + d.name + "'";
  if (parent) o->set_parent(parent);
  o->set_active(d.active);
  o->set_position(d.position);
  o->set_scale(d.scale);
  StagedParts parts(*this, registry_, *o, where, ctx.errors, ctx.sprite_order);
  for (auto& e : PartKinds()) e.build(d, *o, parts);
  for (auto& cd : d.components) {
    auto c = registry_.Create(cd.class_name);
    if (!c) {
      ctx.errors.push_back(where + ": unknown component class " + cd.class_name);
      continue;
    }
    Component* raw = c.get();
    EngineAccess::Attach(*o, std::move(c), cd.class_name);  // no Awake: the build is staged
    // Fields are only noted here. ApplyFields sets them once the whole build exists, so a field
    // may name an object that comes later in the design.
    ctx.comps.push_back({raw, o, &cd.fields});
  }
  for (auto& child : d.children) BuildObject(child, o, ctx);
  return o;
}

void EngineCore::ApplyFields(BuildContext& ctx, const NameResolver& names) {
  for (auto& c : ctx.comps) {
    std::vector<std::string> errors;
    SetFieldsFromDesign(*c.component, *c.fields, names, errors);
    for (auto& e : errors)
      ctx.errors.push_back(ctx.where + ", object '" + c.owner->name() + "', " + c.component->class_name() + ": " + e);
  }
}

// Nothing here can refuse the build, so callers must check ctx.errors first. Returns the
// components in build order for the caller to wake.
std::vector<Component*> EngineCore::Commit(BuildContext& ctx) {
  for (auto& o : ctx.staged) objects_.push_back(std::move(o));
  ctx.staged.clear();
  for (auto& [o, order] : ctx.sprite_order) sprite_order_[o] = order;
  for (auto& [o, d] : ctx.design_of) design_of_[o] = d;
  std::vector<Component*> comps;
  for (auto& c : ctx.comps) {
    components_.push_back(c.component);
    comps.push_back(c.component);
  }
  MarkChanged();
  return comps;
}

Status EngineCore::LoadScreenNow(std::string_view name_view) {
  const std::string name(name_view);
  if (in_frame_) {
    // Inside a frame a load always waits for step 8.
    LoadScreen(name);
    // Ok here means only that the load was asked for; its errors come when it is carried out.
    return Status::Ok();
  }
  // A load made now supersedes one the game asked for earlier; one asked for
  // while this screen wakes and starts still happens at the next frame's end.
  requested_screen_.reset();
  const ScreenDesign* design = nullptr;
  if (Status found = Design(name, &design); !found.ok()) {
    const std::string error = "screen " + name + " cannot be loaded: " + found.message;
    LogError(error);
    return Status::Error(found.code, error);
  }
  BuildContext ctx;
  ctx.where = "screen '" + name + "'";
  // Held up over the whole staged build, templates included, and lowered before the errors are
  // looked at, so success and failure both leave the count balanced.
  ++suppress_awake_;
  for (auto& d : design->objects) {
    if (ctx.Find(d.name)) ctx.errors.push_back(ctx.where + ": two objects are named '" + d.name + "'");
    Object* parent = nullptr;
    if (!d.parent.empty()) {
      // Only objects already staged are found, so a design must list a parent before the objects
      // that name it.
      parent = ctx.Find(d.parent);
      if (!parent)
        ctx.errors.push_back(ctx.where + ", object '" + d.name + "': parent '" + d.parent +
                             "' is not an earlier object");
    }
    BuildObject(d, parent, ctx);
  }
  // Names resolve among the new screen's objects, then among kept objects.
  auto screen_object = [&](std::string_view n) -> Object* {
    if (Object* o = ctx.Find(n)) return o;
    Object* k = FindObject(n);
    // An unkept object belongs to the screen about to go, so a field naming it is left unresolved
    // rather than tied to something that will be destroyed.
    return k && kept(k) ? k : nullptr;
  };
  NameResolver names{screen_object, [&](std::string_view n) -> const Template* { return design->FindTemplate(n); }};
  ApplyFields(ctx, names);
  // Templates are checked now, so a broken one fails the load, not a later copy.
  for (auto& t : design->templates) {
    // A trial build in its own context: its objects are freed at the end of this pass and only the
    // errors are carried over.
    BuildContext tctx;
    tctx.where = "template '" + t->name() + "' of screen '" + name + "'";
    BuildObject(t->design(), nullptr, tctx);
    NameResolver tnames{[&](std::string_view n) -> Object* {
                          if (Object* o = tctx.Find(n)) return o;
                          return screen_object(n);
                        },
                        names.template_};
    ApplyFields(tctx, tnames);
    ctx.errors.insert(ctx.errors.end(), tctx.errors.begin(), tctx.errors.end());
  }
  --suppress_awake_;
  // The current screen has not been touched yet, so a failed load leaves it running. Every problem
  // found is reported, not just the first.
  if (!ctx.errors.empty()) {
    for (auto& e : ctx.errors) LogError(e);
    return Status::Error(status_code::kInvalidArgument, "screen " + name + " cannot be loaded:\n" + Join(ctx.errors));
  }
  // The old screen goes, with its routines and tweens; kept objects stay.
  for (auto& o : objects_)
    if (!kept(o.get())) MarkDestroyed(o.get());
  // Marking and collecting must come before Commit: the new objects are not kept either, and would
  // be swept away with the old ones once in objects_.
  CollectDestroyed();
  screen_name_ = name;
  auto comps = Commit(ctx);
  for (Component* c : comps)
    if (!c->object().destroyed()) c->Awake();
  // A separate loop, so every Awake has run before the first Start. Either may destroy objects,
  // hence the repeated check, and marking comes before the call so that Start is not entered
  // twice.
  for (Component* c : comps) {
    if (c->started() || c->object().destroyed()) continue;
    EngineAccess::MarkStarted(*c);
    c->Start();
  }
  return Status::Ok();
}

// Builds a copy beside the running screen. Returns null, with the errors logged, if the build
// fails; the staged root then detaches itself from parent in its destructor.
Object* EngineCore::Instantiate(const Template& t, Vec3 position, Object* parent) {
  auto* dt = dynamic_cast<const DesignTemplate*>(&t);
  if (!dt) EngineFatal("Instantiate was given a template that no screen design made");
  BuildContext ctx;
  ctx.where = "template '" + t.name() + "'";
  ++suppress_awake_;
  Object* root = BuildObject(dt->design(), parent && !parent->destroyed() ? parent : nullptr, ctx);
  // Replaces the position from the design, for the root only; its children keep theirs.
  root->set_position(position);
  // Names resolve within the copy first, so two copies do not refer to each other's objects, then
  // among the engine's objects, kept or not. Templates come from the screen design that defined
  // this one, even if another screen is active.
  NameResolver names{[&](std::string_view n) -> Object* {
                       if (Object* o = ctx.Find(n)) return o;
                       return FindObject(n);
                     },
                     [&](std::string_view n) -> const Template* { return dt->screen().FindTemplate(n); }};
  ApplyFields(ctx, names);
  --suppress_awake_;
  if (!ctx.errors.empty()) {
    for (auto& e : ctx.errors) LogError(e);
    return nullptr;
  }
  auto comps = Commit(ctx);
  // Queued before any Awake runs, so a copy made inside an Awake is queued after this one. Start
  // is left for later, unlike in LoadScreenNow.
  for (Component* c : comps) pending_start_.push_back(c);
  for (Component* c : comps)
    if (!c->object().destroyed()) c->Awake();
  return root;
}

// Null for an object that did not come from a design.
const ObjectDesign* EngineCore::DesignOf(const Object& o) const {
  auto it = design_of_.find(&o);
  return it == design_of_.end() ? nullptr : it->second;
}

const ScreenDesign* EngineCore::ActiveDesign() const {
  // Works because screen_name_ holds the name the load asked for, the same key Design stores
  // under.
  auto it = designs_.find(screen_name_);
  return it == designs_.end() ? nullptr : it->second.get();
}

// Looks up class and method afresh on each run, since the component found when the binding was
// checked was only a scratch one. A failure is logged and returned as false.
bool EngineCore::RunBinding(const std::string& binding) {
  auto dot = binding.find('.');
  if (dot == std::string::npos) {
    LogError("binding \"" + binding + "\" is not Class.Method");
    return false;
  }
  std::string cls = binding.substr(0, dot), method = binding.substr(dot + 1);
  Component* c = FindByClass(cls);
  if (!c) {
    LogError("binding \"" + binding + "\": there is no " + cls + " on screen " + screen_name_);
    return false;
  }
  auto fn = FindMethod(*c, method);
  if (!fn) {
    LogError("binding \"" + binding + "\": " + cls + " has no operation " + method);
    return false;
  }
  fn();
  return true;
}

}  // namespace salvo
