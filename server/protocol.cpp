/*
 * Turns one JSON frame into a checked Request, and turns results, errors and listen events back
 * into JSON text. Decoding settles the id first, so that later failures can echo it, then the op,
 * then the fields that op takes, and last the write id. The helpers for version-2 fields fill the
 * same Request and hand back an error value, which DecodeRequest returns under the request's id.
 * Encoding keeps no state: the caller passes in the id or listen number that the text is to carry.
 */
#include "server/protocol.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "tree/path.h"
#include "tree/tree_store.h"
#include "tree/value_json.h"

namespace salvo::server {
namespace json = boost::json;
namespace {

// Leaves `request` unset, which is how a caller tells failure from success. The error keeps the
// pointer `c` itself, so it must be a constant such as those in namespace code.
Decoded Fail(json::value id, const char* c, std::string message) {
  Decoded d;
  d.id = std::move(id);
  d.error = {c, std::move(message)};
  return d;
}

struct OpEntry {
  const char* name;
  Op op;
};
// Read in both directions: DecodeRequest finds the op by name, OpName the name by op. An op
// without a row here cannot be requested.
constexpr OpEntry kOps[] = {{"auth", Op::Auth},
                           {"get", Op::Get},
                           {"update", Op::Update},
                           {"remove", Op::Remove},
                           {"push", Op::Push},
                           {"listen", Op::Listen},
                           {"unlisten", Op::Unlisten},
                           {"ondisconnect", Op::OnDisconnect},
                           {"cancel_ondisconnect", Op::CancelOnDisconnect}};

bool IsVersion2(Op op) { return op == Op::OnDisconnect || op == Op::CancelOnDisconnect; }
// For the other ops a "wid" is ignored, not refused.
bool TakesWriteId(Op op) {
  return op == Op::Update || op == Op::Remove || op == Op::Push || IsVersion2(op);
}

// "if": {RELPATH: VALUE_OR_NULL}; on failure the error message, else "".
std::optional<ProtocolError> ReadConditions(const json::value& v, Request& r) {
  // Needs r.keys filled in already, because the condition paths are relative to the update's own
  // path.
  if (!v.is_object()) return ProtocolError{code::kInvalidArgument, "\"if\" must be an object"};
  const json::object& o = v.get_object();
  if (o.size() > kMaxConditions)
    return ProtocolError{code::kInvalidArgument,
                         "at most " + std::to_string(kMaxConditions) + " conditions in \"if\""};
  for (const auto& [rel, want] : o) {
    // An empty relative path means the updated node itself. Otherwise the keys are appended: an
    // update path of two keys and a relative path of three give a condition on five.
    std::vector<std::string> keys = r.keys;
    if (!rel.empty()) {
      tree::ParsedPath p = tree::ParsePath(rel);
      if (!p.ok()) return ProtocolError{code::kInvalidPath, "\"if\": " + p.error};
      keys.insert(keys.end(), p.keys.begin(), p.keys.end());
      // Both parts may be within the limit while the joined path is not, so the sum is what
      // counts.
      if (keys.size() > tree::kMaxDepth)
        return ProtocolError{code::kInvalidPath, "\"if\": a path of more than " +
                                                     std::to_string(tree::kMaxDepth) + " keys"};
    }
    tree::ValueFromJson converted = tree::FromJson(want);
    if (!converted.ok()) return ProtocolError{code::kInvalidValue, "\"if\": " + converted.status.message};
    r.conditions.push_back({std::move(keys), tree::Normalized(converted.value)});
  }
  // Set for an empty "if" object too: such an update is conditional with no conditions to meet.
  r.has_if = true;
  return std::nullopt;
}

// A get's "where": {KEY: PLAIN VALUE} and "fields": [KEY, ...].
std::optional<ProtocolError> ReadFilter(const json::object& o, Request& r) {
  const json::value* w = o.if_contains("where");
  const json::value* f = o.if_contains("fields");
  if (!w) {
    // Refused rather than ignored, so a client learns that its field list would have had no
    // effect.
    if (f) return ProtocolError{code::kInvalidArgument, "\"fields\" goes with \"where\""};
    return std::nullopt;
  }
  // Exactly one key, which also makes the dereference of begin() below valid.
  if (!w->is_object() || w->get_object().size() != 1)
    return ProtocolError{code::kInvalidArgument, "\"where\" is an object of one key"};
  const auto& [key, want] = *w->get_object().begin();
  if (std::string e = tree::KeyError(key); !e.empty()) return ProtocolError{code::kInvalidPath, "\"where\": " + e};
  tree::ValueFromJson v = tree::FromJson(want);
  if (!v.ok()) return ProtocolError{code::kInvalidValue, "\"where\": " + v.status.message};
  if (v.value.is_null() || v.value.is_map())
    return ProtocolError{code::kInvalidArgument, "\"where\" compares with a boolean, a number or a string"};
  ChildFilter filter{std::string(key), std::move(v.value), {}};
  if (f) {
    // An explicit empty array is refused, so an empty `filter.fields` can only mean that "fields"
    // was not given.
    if (!f->is_array() || f->get_array().empty() || f->get_array().size() > kMaxFields)
      return ProtocolError{code::kInvalidArgument,
                           "\"fields\" is an array of 1 to " + std::to_string(kMaxFields) + " keys"};
    for (const json::value& k : f->get_array()) {
      if (!k.is_string()) return ProtocolError{code::kInvalidArgument, "\"fields\" holds keys (strings)"};
      if (std::string e = tree::KeyError(k.get_string()); !e.empty())
        return ProtocolError{code::kInvalidPath, "\"fields\": " + e};
      filter.fields.emplace_back(k.get_string());
    }
  }
  // Assigned only once everything has passed; a refused filter leaves `where` unset.
  r.where = std::move(filter);
  return std::nullopt;
}

// Recurses with WriteDepth. A plain value adds nothing, since the key it sits under is counted by
// the map that holds it.
std::size_t ValueDepth(const Value& v) { return v.is_map() ? WriteDepth(v.as_map()) : 0; }

}  // namespace

// {"a": 1} gives 1 and {"a": {"b": 1}} gives 2: the inner map returns 1 and the outer adds its own
// level. An empty map also counts as 1.
std::size_t WriteDepth(const Value::Map& m) {
  std::size_t deepest = 0;
  for (const auto& [k, child] : m) deepest = std::max(deepest, ValueDepth(child));
  return 1 + deepest;
}

const char* OpName(Op op) {
  for (const OpEntry& n : kOps)
    if (n.op == op) return n.name;
  return "?";
}

// The first failed check ends the decoding. Until the id has been accepted, failures carry a null
// id; after that they carry the client's own.
Decoded DecodeRequest(std::string_view frame, int protocol) {
  // Deep enough for a maximal write plus the request's own object; the exact
  // depth rule is checked below on the decoded value. Numbers are read exactly.
  // The document is read into buffers on the stack (a request's objects and
  // keys are a dozen small blocks otherwise); only a big one takes the heap,
  // and nothing of it outlives this call: what the request keeps is copied
  // out (a json::value assigned from it, like `id`, keeps its own storage).
  alignas(std::max_align_t) unsigned char doc_buffer[2048];
  unsigned char stack_buffer[1024];
  // Declared before `parsed` and so destroyed after it: the document's blocks live in this
  // resource, which the document does not own.
  json::monotonic_resource doc_memory(doc_buffer, sizeof doc_buffer);
  tree::JsonFromText parsed = tree::ParseJson(frame, tree::kMaxDepth + 4, &doc_memory, stack_buffer);
  if (!parsed.ok()) return Fail(nullptr, code::kBadRequest, parsed.status.message);
  const json::value& doc = parsed.json;
  if (!doc.is_object()) return Fail(nullptr, code::kBadRequest, "a request is a JSON object");
  const json::object& o = doc.get_object();

  json::value id;
  if (const json::value* p = o.if_contains("id")) {
    // An integer that fits int64 has that kind; 9223372036854775808, one past the maximum, is held
    // as uint64 and goes to the next branch.
    if (p->is_int64() || (p->is_string() && p->get_string().size() <= 64)) {
      id = *p;
    } else if (p->is_uint64()) {
      return Fail(nullptr, code::kInvalidArgument, "\"id\" is an integer beyond 64 bits");
    } else {
      return Fail(nullptr, code::kInvalidArgument, "\"id\" is an integer or a string of at most 64 bytes");
    }
  } else {
    return Fail(nullptr, code::kInvalidArgument, "a request needs an \"id\"");
  }

  const json::value* opv = o.if_contains("op");
  if (!opv || !opv->is_string()) return Fail(id, code::kUnknownOp, "a request needs an \"op\" string");
  const json::string& opname = opv->get_string();
  const OpEntry* found = std::find_if(std::begin(kOps), std::end(kOps),
                                     [&](const OpEntry& n) { return opname == n.name; });
  // The end check comes first, so `found` is dereferenced only when it points at a row. A
  // version-1 client gets the same answer for a version-2 op as for a misspelt one.
  if (found == std::end(kOps) || (protocol < 2 && IsVersion2(found->op))) {
    // At most 32 bytes, cut between characters: the answer must stay UTF-8
    // text (a WebSocket client drops the connection otherwise).
    std::size_t cut = std::min<std::size_t>(opname.size(), 32);
    while (cut > 0 && cut < opname.size() && (static_cast<unsigned char>(opname[cut]) & 0xC0) == 0x80) --cut;
    // For example, with a three-byte character at bytes 31 to 33, byte 32 is a continuation byte,
    // so the cut moves back to 31 and the whole character is left out.
    std::string shown(opname.data(), cut);
    return Fail(id, code::kUnknownOp, "unknown op \"" + shown + "\"");
  }

  Request r;
  r.op = found->op;
  // Copied, not moved: the failures below still need `id`.
  r.id = id;

  // Returns false both for a missing field and for one that is not a string, and leaves `out`
  // untouched then.
  auto string_field = [&](const char* name, std::string* out) -> bool {
    const json::value* p = o.if_contains(name);
    if (!p || !p->is_string()) return false;
    *out = std::string(p->get_string());
    return true;
  };

  switch (r.op) {
    case Op::Auth: {
      if (!string_field("token", &r.token)) return Fail(id, code::kInvalidArgument, "auth needs a \"token\" string");
      if (const json::value* p = o.if_contains("protocol")) {
        if (!p->is_int64() && !p->is_uint64())
          return Fail(id, code::kInvalidArgument, "\"protocol\" is an integer");
        // A value of kind uint64 is an integer, only too large, so it is answered as an
        // unsupported version and not as a malformed field. Without the field, the default of 1
        // stands.
        if (!p->is_int64() || p->get_int64() < 1 || p->get_int64() > kProtocolVersion)
          return Fail(id, code::kUnsupportedProtocol, "this server speaks protocols 1 and 2");
        r.protocol = static_cast<int>(p->get_int64());
      }
      break;
    }
    case Op::CancelOnDisconnect: {
      if (const json::value* p = o.if_contains("path")) {
        if (!p->is_string()) return Fail(id, code::kInvalidArgument, "\"path\" must be a string");
        r.path = std::string(p->get_string());
        tree::ParsedPath parsed = tree::ParsePath(r.path);
        if (!parsed.ok()) return Fail(id, code::kInvalidPath, parsed.error);
        r.keys = std::move(parsed.keys);
        // Tells a cancel limited to one path from a cancel without a path, which leaves `keys`
        // empty.
        r.has_path = true;
      }
      break;
    }
    case Op::Unlisten: {
      const json::value* p = o.if_contains("listen");
      // Takes any int64; whether such a listener exists is not checked here.
      if (!p || !p->is_int64()) return Fail(id, code::kInvalidArgument, "unlisten needs a \"listen\" integer");
      r.listen = p->get_int64();
      break;
    }
    default: {
      if (!string_field("path", &r.path)) return Fail(id, code::kInvalidArgument, "a \"path\" string is needed");
      tree::ParsedPath parsed = tree::ParsePath(r.path);
      if (!parsed.ok()) return Fail(id, code::kInvalidPath, parsed.error);
      r.keys = std::move(parsed.keys);
      const json::value* v = o.if_contains("value");
      // Only update insists on a value here: a push may come without one, and for get, remove and
      // listen it is ignored.
      if (r.op == Op::Update && !v) return Fail(id, code::kInvalidArgument, "update needs a \"value\" object");
      if (r.op == Op::OnDisconnect) {
        const json::value* rm = o.if_contains("remove");
        // A "remove" that is false or not a boolean counts as absent.
        r.remove = rm && rm->is_bool() && rm->get_bool();
        // Equal means both or neither: a removal with a value is true == true, and no removal
        // without a value is false == false. Both are refused.
        if (r.remove == (v != nullptr))
          return Fail(id, code::kInvalidArgument, "ondisconnect needs either a \"value\" object or \"remove\": true");
      }
      if (r.op == Op::Get && protocol >= 2)
        if (auto e = ReadFilter(o, r)) return Fail(id, e->code, std::move(e->message));
      // Has to follow the assignment of r.keys, which the conditions extend. On a version-1
      // connection an "if" is ignored and the update is unconditional.
      if (r.op == Op::Update && protocol >= 2) {
        if (const json::value* c = o.if_contains("if"))
          if (auto e = ReadConditions(*c, r)) return Fail(id, e->code, std::move(e->message));
      }
      if ((r.op == Op::Update || r.op == Op::Push || r.op == Op::OnDisconnect) && v) {
        if (!v->is_object()) return Fail(id, code::kInvalidArgument, "\"value\" must be an object");
        tree::ValueFromJson converted = tree::FromJson(*v);
        if (!converted.ok()) return Fail(id, code::kInvalidValue, converted.status.message);
        r.has_value = true;
        // If the conversion yields something other than a map, `value` stays an empty map while
        // has_value is still set.
        if (converted.value.is_map()) r.value = std::move(converted.value.as_map());
        // A push writes one key deeper than its path.
        std::size_t depth = r.keys.size() + (r.op == Op::Push ? 1 : 0) + WriteDepth(r.value);
        // A push of {"a": {"b": 1}} at a path of two keys counts 2 + 1 + 2 = 5.
        if (depth > tree::kMaxDepth)
          return Fail(id, code::kInvalidValue,
                      "the value nests too deep (at most " + std::to_string(tree::kMaxDepth) + " keys in all)");
      }
      break;
    }
  }
  if (protocol >= 2 && TakesWriteId(r.op)) {
    if (const json::value* w = o.if_contains("wid")) {
      // An empty string is refused because "" in Request::wid means that none was given.
      if (!w->is_string() || w->get_string().empty() || w->get_string().size() > kMaxWriteIdBytes)
        return Fail(id, code::kInvalidArgument,
                    "\"wid\" is a string of 1 to " + std::to_string(kMaxWriteIdBytes) + " bytes");
      r.wid = std::string(w->get_string());
    }
  }
  // On success Decoded::id stays null; the id is in the request.
  Decoded d;
  d.request = std::move(r);
  return d;
}

// Compares the text, not the pointers, since equal string constants need not share an address.
bool IsMisuse(const char* c) {
  for (const char* m : {code::kBadRequest, code::kUnknownOp, code::kInvalidArgument, code::kInvalidPath,
                        code::kInvalidValue, code::kUnauthenticated})
    if (std::strcmp(c, m) == 0) return true;
  return false;
}

// Takes `fields` by value so that their values can be moved out. A field named "id" or "ok" would
// replace the one set here.
std::string EncodeOk(const json::value& id, json::object fields) {
  json::object o;
  o["id"] = id;
  o["ok"] = true;
  for (auto& f : fields) o[f.key()] = std::move(f.value());
  return json::serialize(o);
}

// The hand-written path is only for results without an "id" of their own, as it would otherwise
// write that key twice.
std::string EncodeResult(const json::value& id, const json::object& result) {
  if (!result.contains("id")) {
    // The same text as the object {"id": id, ...result} would serialize to,
    // written without building that object (every write is answered so).
    std::string out = "{\"id\":";
    if (id.is_int64()) {
      out += std::to_string(id.get_int64());
    } else {
      out += json::serialize(id);
    }
    for (const auto& f : result) {
      out += ',';
      // Serializing the key adds the quotes and any escapes it needs.
      out += json::serialize(f.key());
      out += ':';
      if (f.value().is_bool()) {
        out += f.value().get_bool() ? "true" : "false";
      } else {
        out += json::serialize(f.value());
      }
    }
    out += '}';
    return out;
  }
  // Here the result's own "id" replaces the given one.
  json::object o;
  o["id"] = id;
  for (const auto& f : result) o[f.key()] = f.value();
  return json::serialize(o);
}

// Carries no id, so one result can be answered under whichever id EncodeResult is given; the text
// then equals that of EncodeError.
json::object ResultError(const char* c, std::string_view message) {
  return {{"ok", false}, {"error", json::object{{"code", c}, {"message", message}}}};
}

std::string EncodeError(const json::value& id, const char* c, std::string_view message) {
  json::object o;
  o["id"] = id;
  o["ok"] = false;
  o["error"] = json::object{{"code", c}, {"message", message}};
  return json::serialize(o);
}

// Events carry "listen" where answers carry "id", which is how a client can tell them apart.
std::string EncodeEvent(int64_t listen, const Value& value) {
  json::object o;
  o["listen"] = listen;
  o["value"] = tree::ToJson(value);
  return json::serialize(o);
}

// Has "error" in place of "value", and no "ok".
std::string EncodeEventError(int64_t listen, const char* c, std::string_view message) {
  json::object o;
  o["listen"] = listen;
  o["error"] = json::object{{"code", c}, {"message", message}};
  return json::serialize(o);
}

}  // namespace salvo::server
