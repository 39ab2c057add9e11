// The describers: moving a component's described fields between the design
// (JSON) and the component (the field setter, used at load), out of it (the
// dumper, for the scenario console and the web test build) and finding its
// operations (press bindings).
#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>

#include "engine/core/design.h"
#include "engine/core/part_kinds.h"

namespace salvo {

namespace json = boost::json;

namespace {

// Words a JSON kind with its article, ready to follow "not" in an error such as "must be a string,
// not a number". The three numeric kinds share one wording, since the text of a design shows no
// difference a designer would care about.
const char* TypeName(const json::value& v) {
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

// One pass of Component::Describe over this visitor copies values from `fields` into the
// component. A key missing from the design leaves its field as it was, and a bad value adds a line
// to `errors` without ending the pass, so one load can report several mistakes. It stores
// references only, so the three arguments must outlive it.
class FieldSetter : public Describer {
 public:
  FieldSetter(const json::object& fields, const NameResolver& names, std::vector<std::string>& errors)
      : fields_(fields), names_(names), errors_(errors) {}

  // Names Describe has offered, whether or not the design sets them; SetFieldsFromDesign compares
  // the design's keys with this list to find unknown ones.
  std::vector<std::string> seen;

  void Field(const char* name, int32_t& v) override {
    auto* j = Get(name);
    if (!j) return;
    double d;
    if (j->is_int64()) d = static_cast<double>(j->get_int64());
    else if (j->is_uint64()) d = static_cast<double>(j->get_uint64());
    else if (j->is_double()) d = j->get_double();
    else return Wrong(name, "an integer", *j);
    // A whole double is accepted, so 3.0 sets 3, while 3.5 and 3000000000 are refused. The range
    // test must come before the cast, because converting an out-of-range double to int32_t is
    // undefined.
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
    // Resolved into a separate list first, so one unknown name leaves the component's old list
    // whole.
    std::vector<Object*> objs;
    for (auto& n : names) {
      Object* o = names_.object ? names_.object(n) : nullptr;
      if (!o) return Error(name, "no object named '" + n + "'");
      objs.push_back(o);
    }
    v = std::move(objs);
  }
  void Field(const char* name, const Template*& v) override {
    auto* j = Get(name);
    if (!j) return;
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
  // With the present value as the fallback, a missing key or a failed lookup writes the same
  // pointer back; only JSON null clears it.
  void Field(const char* name, Object*& v) override { v = Obj(name, v); }
  void PartField(const char* name, PartKind kind, Part*& v) override {
    bool present = false;
    // Looked up straight in fields_, because Obj below goes through Get, which records the name.
    // Obj returns null both for JSON null and for a failed lookup, so this value tells the two
    // apart: null clears the part, a failure leaves it alone.
    auto* j = fields_.if_contains(name);
    Object* o = Obj(name, nullptr, &present);
    if (!present) return;
    if (j && j->is_null()) {
      v = nullptr;
      return;
    }
    if (!o) return;
    Part* p = o->part(kind);
    if (!p)
      return Error(name, "names object '" + o->name() + "', which has no " + PartKindEntryOf(kind).noun + " part");
    v = p;
  }
  void Reference(const char* name, const Component*) override {
    // Recorded as seen although it can't be set, so a design that uses the name gets this one
    // error and not a second one about an unknown field.
    seen.push_back(name);
    if (fields_.contains(name)) Error(name, "is set by code, not by the design");
  }
  void Method(const char* name, std::function<void()>) override {
    seen.push_back(name);
    if (fields_.contains(name)) Error(name, "is an operation, not a field");
  }

 private:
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
    // The returned pointer refers to scratch_, which the next call overwrites, so callers copy at
    // once. An empty string still gives a non-null pointer and therefore does get assigned.
    scratch_ = std::string(j->get_string());
    return &scratch_;
  }
  bool Names(const char* name, const char* want, std::vector<std::string>& out) {
    auto* j = Get(name);
    if (!j) return false;
    if (!j->is_array()) {
      Wrong(name, (std::string("an array of ") + want).c_str(), *j);
      return false;
    }
    // A bad element ends the loop with earlier strings already in `out`, which is why callers pass
    // a local list and drop it on failure.
    for (auto& e : j->get_array()) {
      if (!e.is_string()) {
        Error(name, std::string("must be an array of ") + want + ", but holds " + TypeName(e));
        return false;
      }
      out.emplace_back(e.get_string());
    }
    return true;
  }
  // The object named by the field; keeps `current` when the field is absent.
  Object* Obj(const char* name, Object* current = nullptr, bool* present = nullptr) {
    auto* j = Get(name);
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
    return o ? o : current;
  }
  const json::object& fields_;
  const NameResolver& names_;
  std::vector<std::string>& errors_;
  std::string scratch_;
};

json::value ObjectName(const Object* o) {
  if (!o) return nullptr;
  return json::value(o->name());
}

// Writes what Describe shows as JSON, with pointers turned into object or template names, the
// spelling FieldSetter reads. References are written too, although FieldSetter refuses them, so a
// dump also shows links set by code.
class FieldDumper : public Describer {
 public:
  json::object out;
  void Field(const char* n, int32_t& v) override { out[n] = v; }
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
  void PartField(const char* n, PartKind, Part*& v) override {
    // A part is written as the name of the object that owns it, the form PartField looks up again.
    out[n] = v ? ObjectName(&v->object()) : json::value(nullptr);
  }
  void Reference(const char* n, const Component* c) override {
    out[n] = c ? json::value(c->object().name()) : json::value(nullptr);
  }
  void Method(const char*, std::function<void()>) override {}
};

// Sees only operations; fields are left untouched.
class MethodCollector : public PassingDescriber {
 public:
  std::vector<std::pair<std::string, std::function<void()>>> methods;
  void Method(const char* name, std::function<void()> fn) override { methods.emplace_back(name, std::move(fn)); }
};

}  // namespace

void SetFieldsFromDesign(Component& c, const json::object& fields, const NameResolver& names,
                         std::vector<std::string>& errors) {
  FieldSetter setter(fields, names, errors);
  c.Describe(setter);
  // Has to follow Describe, which fills `seen`. With `speed` described and `sped` in the design,
  // `speed` keeps its value and `sped` is reported here.
  for (auto& kv : fields) {
    bool known = false;
    for (auto& s : setter.seen) known = known || kv.key() == s;
    if (!known) errors.push_back("field '" + std::string(kv.key()) + "' is not a field of " + c.class_name());
  }
}

json::object DumpFields(Component& c) {
  FieldDumper d;
  c.Describe(d);
  // out is a member, so without the move the return would copy it.
  return std::move(d.out);
}

std::function<void()> FindMethod(Component& c, std::string_view name) {
  MethodCollector m;
  c.Describe(m);
  // The first match wins, and the function is copied out before the collector goes away. No match
  // gives an empty std::function, which throws when called, so callers must test it.
  for (auto& [n, fn] : m.methods)
    if (n == name) return fn;
  return {};
}

// Gives the names in the order Describe reports them; these are the names FindMethod matches.
std::vector<std::string> MethodNames(Component& c) {
  MethodCollector m;
  c.Describe(m);
  std::vector<std::string> names;
  for (auto& [n, fn] : m.methods) names.push_back(n);
  return names;
}

}  // namespace salvo
