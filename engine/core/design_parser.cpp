// The design parser: a design file into a ScreenDesign. Each section of an
// object that gives it a part is read by its entry of the part table
// (part_kinds.h); an unknown key anywhere is an error, so a misspelt key does
// not silently fall back to a default.
#include <boost/json/parse.hpp>
#include <functional>
#include <map>

#include "engine/core/design.h"
#include "engine/core/part_kinds.h"

namespace salvo {

namespace json = boost::json;

// ---- Reading values ----

bool DesignReader::Fail(const std::string& where, const std::string& what) {
  // Only the first message is kept, so the innermost and earliest cause survives when callers up
  // the chain also fail. It returns false so that a caller can report and leave in one `return`.
  if (error.empty()) error = where + ": " + what;
  return false;
}

// Boost.JSON keeps a whole number as int64, or as uint64 when it is too large for that, and
// anything with a fraction or exponent as double. So `1` and `1.0` arrive as different kinds and
// both must be taken. `out` is left alone for other kinds.
bool DesignReader::Number(const json::value& v, float& out) {
  if (v.is_int64()) out = static_cast<float>(v.get_int64());
  else if (v.is_uint64()) out = static_cast<float>(v.get_uint64());
  else if (v.is_double()) out = static_cast<float>(v.get_double());
  else return false;
  return true;
}

// Writes only as many elements as the array gives, so the caller's initial values stand in for the
// missing ones. With n = 3 and min_n = 2, [4, 5] fills out[0] and out[1] and leaves out[2]. A bad
// element stops the loop with the earlier ones already written, so callers read into a scratch
// array and copy it on success.
bool DesignReader::Floats(const json::value& v, float* out, size_t n, size_t min_n) {
  if (!v.is_array()) return false;
  auto& a = v.get_array();
  if (a.size() < min_n || a.size() > n) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!Number(a[i], out[i])) return false;
  return true;
}

// Alpha defaults to 1 when three numbers are given: [1, 0, 0] becomes opaque red. `c` changes only
// on success, and the numbers are not checked against a range.
bool DesignReader::ColorOf(const json::value& v, Color& c) {
  float f[4] = {1, 1, 1, 1};
  if (!Floats(v, f, 4, 3)) return false;
  c = {f[0], f[1], f[2], f[3]};
  return true;
}

// Appends to `out` without clearing it, and strings read before a bad element stay in it. The
// result is usable only when true is returned.
bool DesignReader::Strings(const json::value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (auto& e : v.get_array()) {
    if (!e.is_string()) return false;
    out.emplace_back(e.get_string());
  }
  return true;
}

// An absent key counts as success and leaves `out` as it was, which is how the member defaults in
// ObjectDesign take effect. A key that is present with the wrong type, null included, is an error.
// Bool, Num and Col keep the same rule.
bool DesignReader::Str(const json::object& o, const char* key, std::string& out, const std::string& where) {
  auto* v = o.if_contains(key);
  if (!v) return true;
  if (!v->is_string()) return Fail(where, std::string("'") + key + "' must be a string");
  out = std::string(v->get_string());
  return true;
}

bool DesignReader::Bool(const json::object& o, const char* key, bool& out, const std::string& where) {
  auto* v = o.if_contains(key);
  if (!v) return true;
  if (!v->is_bool()) return Fail(where, std::string("'") + key + "' must be true or false");
  out = v->get_bool();
  return true;
}

bool DesignReader::Num(const json::object& o, const char* key, float& out, const std::string& where) {
  auto* v = o.if_contains(key);
  if (!v) return true;
  if (!Number(*v, out)) return Fail(where, std::string("'") + key + "' must be a number");
  return true;
}

bool DesignReader::Col(const json::object& o, const char* key, Color& out, const std::string& where) {
  auto* v = o.if_contains(key);
  if (!v) return true;
  if (!ColorOf(*v, out)) return Fail(where, std::string("'") + key + "' must be [r, g, b] or [r, g, b, a]");
  return true;
}

namespace {

// The keys of an object's design that are not sections of the part table.
constexpr const char* kObjectKeys[] = {"name", "parent", "active", "position", "scale", "components", "children"};

bool IsOneOf(std::string_view key, std::span<const char* const> keys) {
  for (const char* k : keys)
    if (key == k) return true;
  return false;
}

// The section keys come from the part table, so a kind added there is accepted here without
// touching this function. A new key that is not a section has to be added to kObjectKeys, or
// designs using it are refused.
bool KnownObjectKey(std::string_view key) {
  if (IsOneOf(key, kObjectKeys)) return true;
  for (auto& e : PartKinds())
    if (key == e.key) return true;
  return false;
}

// Fills `d` as it reads and recurses into the children. On false, `r.error` says where and what,
// while `d` may be half filled and must be dropped.
bool ParseObject(DesignReader& r, const json::value& v, ObjectDesign& d, const std::string& context) {
  if (!v.is_object()) return r.Fail(context, "an object must be a JSON object");
  auto& o = v.get_object();
  auto* name = o.if_contains("name");
  // The name is read before anything else because the later messages of this object carry it in
  // `where`.
  if (!name || !name->is_string() || name->get_string().empty())
    return r.Fail(context, "an object needs a non-empty \"name\"");
  d.name = std::string(name->get_string());
  const std::string where = context + ", object '" + d.name + "'";
  for (auto& kv : o)
    if (!KnownObjectKey(kv.key())) return r.Fail(where, "unknown key '" + std::string(kv.key()) + "'");
  if (!r.Str(o, "parent", d.parent, where) || !r.Bool(o, "active", d.active, where)) return false;
  if (auto* p = o.if_contains("position")) {
    float f[3] = {0, 0, 0};
    if (!DesignReader::Floats(*p, f, 3, 2)) return r.Fail(where, "'position' must be [x, y] or [x, y, z]");
    d.position = {f[0], f[1], f[2]};
  }
  if (auto* p = o.if_contains("scale")) {
    // Starts at 1 where the position starts at 0, so a two-number scale such as [2, 2] gives (2,
    // 2, 1) and does not flatten z.
    float f[3] = {1, 1, 1};
    if (!DesignReader::Floats(*p, f, 3, 2)) return r.Fail(where, "'scale' must be [x, y] or [x, y, z]");
    d.scale = {f[0], f[1], f[2]};
  }
  // Goes through the table and not through the JSON, so sections are read in table order whatever
  // their order in the file. The section's keys are checked before its parse function runs, which
  // therefore never has to look for unknown ones.
  for (auto& e : PartKinds()) {
    auto* section = o.if_contains(e.key);
    if (!section) continue;
    if (!section->is_object()) return r.Fail(where, std::string("'") + e.key + "' must be an object");
    for (auto& kv : section->get_object())
      if (!IsOneOf(kv.key(), e.keys))
        return r.Fail(where, std::string("'") + e.key + "' has an unknown key '" + std::string(kv.key()) + "'");
    if (!e.parse(r, section->get_object(), d, where)) return false;
  }
  if (auto* cs = o.if_contains("components")) {
    if (!cs->is_array()) return r.Fail(where, "'components' must be an array");
    for (auto& c : cs->get_array()) {
      if (!c.is_object()) return r.Fail(where, "a component must be an object");
      auto& co = c.get_object();
      for (auto& kv : co)
        if (kv.key() != "class" && kv.key() != "fields")
          return r.Fail(where, "a component has an unknown key '" + std::string(kv.key()) + "'");
      auto* cls = co.if_contains("class");
      if (!cls || !cls->is_string()) return r.Fail(where, "a component needs a \"class\"");
      ObjectDesign::ComponentDesign cd;
      cd.class_name = std::string(cls->get_string());
      if (auto* f = co.if_contains("fields")) {
        if (!f->is_object()) return r.Fail(where, "component " + cd.class_name + ": 'fields' must be an object");
        // Kept as raw JSON, since the parser does not know which fields the class has. Names and
        // types are checked when SetFieldsFromDesign meets the actual component.
        cd.fields = f->get_object();
      }
      d.components.push_back(std::move(cd));
    }
  }
  if (auto* ch = o.if_contains("children")) {
    if (!ch->is_array()) return r.Fail(where, "'children' must be an array");
    for (auto& c : ch->get_array()) {
      ObjectDesign child;
      // Passing `where` as the child's context makes the message spell out the path, as in
      // "objects, object 'A', object 'B'".
      if (!ParseObject(r, c, child, where)) return false;
      d.children.push_back(std::move(child));
    }
  }
  return true;
}

}  // namespace

namespace {
// Every panel a button's question names is an object of the screen with a
// panel part, and every answering button lies inside such a panel.
std::string CheckQuestions(const std::vector<ObjectDesign>& objects) {
  // Points into `objects`, which must not change while this runs. If two objects share a name, the
  // one visited last, parents before children, is the one found.
  std::map<std::string, const ObjectDesign*> by_name;
  std::function<void(const ObjectDesign&)> index = [&](const ObjectDesign& d) {
    by_name[d.name] = &d;
    for (auto& c : d.children) index(c);
  };
  for (auto& d : objects) index(d);
  std::string problem;
  // `in_question` tells whether some enclosing object has a panel part; it is handed down, so
  // depth does not matter. Any panel counts, whether or not a question names it. The walk goes on
  // after a problem, but only the first is kept.
  std::function<void(const ObjectDesign&, bool)> check = [&](const ObjectDesign& d, bool in_question) {
    const bool is_question_panel = d.panel.has_value();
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
    if (!d.answer.empty() && !in_question && !is_question_panel && problem.empty())
      problem = "objects, object '" + d.name + "': an answering button must lie inside a panel";
    for (auto& c : d.children) check(c, in_question || is_question_panel);
  };
  for (auto& d : objects) check(d, false);
  return problem;
}
}  // namespace

// `*out` is assigned only at the very end, so a failed parse leaves the caller's pointer as it
// was.
Status ParseScreenDesign(std::string_view text, std::unique_ptr<ScreenDesign>* out) {
  const auto bad = [](std::string message) { return Status::Error(status_code::kInvalidArgument, std::move(message)); };
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) {
    return bad("not valid JSON (" + ec.message() + ")");
  }
  if (!root.is_object()) {
    return bad("the design must be a JSON object");
  }
  auto& o = root.get_object();
  // Built on the heap from the start because each template stores the address of its screen.
  // Moving the unique_ptr to the caller later leaves the ScreenDesign where it is, so those
  // addresses stay valid.
  auto design = std::make_unique<ScreenDesign>();
  DesignReader r;
  if (auto* n = o.if_contains("name"); n && n->is_string()) design->name = std::string(n->get_string());
  if (auto* b = o.if_contains("background")) {
    if (!DesignReader::ColorOf(*b, design->background)) {
      return bad("'background' must be [r, g, b] or [r, g, b, a]");
    }
  }
  if (auto* objs = o.if_contains("objects")) {
    if (!objs->is_array()) {
      return bad("'objects' must be an array");
    }
    for (auto& v : objs->get_array()) {
      ObjectDesign d;
      if (!ParseObject(r, v, d, "objects")) {
        return bad(r.error);
      }
      design->objects.push_back(std::move(d));
    }
    // Has to wait until the whole list is read, as a button may name a panel that comes later in
    // the file.
    if (std::string problem = CheckQuestions(design->objects); !problem.empty()) {
      return bad(problem);
    }
  }
  if (auto* ts = o.if_contains("templates")) {
    if (!ts->is_array()) {
      return bad("'templates' must be an array");
    }
    for (auto& v : ts->get_array()) {
      ObjectDesign d;
      if (!ParseObject(r, v, d, "templates")) {
        return bad(r.error);
      }
      // FindTemplate returns the first match, so a second template of the same name could never be
      // reached.
      if (design->FindTemplate(d.name)) {
        return bad("templates: two templates are named '" + d.name + "'");
      }
      design->templates.push_back(std::make_unique<DesignTemplate>(*design, std::move(d)));
    }
  }
  *out = std::move(design);
  return Status::Ok();
}

}  // namespace salvo
