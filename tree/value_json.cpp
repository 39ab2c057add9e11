#include "tree/value_json.h"

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "tree/path.h"

namespace salvo::tree {
namespace json = boost::json;

json::value ToJson(const Value& v) {
  if (v.is_bool()) return json::value(v.as_bool());
  if (v.is_int()) return json::value(v.as_int());
  if (v.is_double()) {
    if (!std::isfinite(v.as_double())) return json::value(nullptr);
    return json::value(v.as_double());
  }
  if (v.is_string()) return json::value(json::string(v.as_string()));
  if (v.is_map()) {
    json::object o;
    o.reserve(v.as_map().size());
    for (const auto& [k, child] : v.as_map()) o.emplace(k, ToJson(child));
    return o;
  }
  return json::value(nullptr);
}

std::string ToJsonText(const Value& v) { return json::serialize(ToJson(v)); }

namespace {

void Pretty(const Value& v, int indent, std::string& out) {
  if (!v.is_map() || v.as_map().empty()) {
    out += json::serialize(ToJson(v));
    return;
  }
  out += "{\n";
  bool first = true;
  for (const auto& [k, child] : v.as_map()) {
    if (!first) out += ",\n";
    first = false;
    out.append(indent + 2, ' ');
    out += json::serialize(json::value(json::string(k)));
    out += ": ";
    Pretty(child, indent + 2, out);
  }
  out += '\n';
  out.append(indent, ' ');
  out += '}';
}

ValueFromJson Convert(const json::value& j, std::size_t depth) {
  switch (j.kind()) {
    case json::kind::null:
      return {};
    case json::kind::bool_:
      return {Value(j.get_bool()), {}};
    case json::kind::int64:
      return {Value(j.get_int64()), {}};
    case json::kind::uint64:
      if (j.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return {{}, "integer out of range"};
      }
      return {Value(static_cast<int64_t>(j.get_uint64())), {}};
    case json::kind::double_:
      return {Value(j.get_double()), {}};
    case json::kind::string:
      return {Value(std::string(j.get_string())), {}};
    case json::kind::array:
      return {{}, "arrays are not supported"};
    case json::kind::object: {
      if (depth >= kMaxDepth) return {{}, "value nested deeper than " + std::to_string(kMaxDepth)};
      Value::Map m;
      for (const auto& [k, child] : j.get_object()) {
        if (std::string e = KeyError(k); !e.empty()) return {{}, e};
        ValueFromJson c = Convert(child, depth + 1);
        if (!c.ok()) return c;
        m.insert_or_assign(std::string(k), std::move(c.value));
      }
      return {Value(std::move(m)), {}};
    }
  }
  return {{}, "unknown JSON kind"};
}

}  // namespace

std::string ToPrettyJsonText(const Value& v) {
  std::string out;
  Pretty(v, 0, out);
  return out;
}

ValueFromJson FromJson(const json::value& j) { return Convert(j, 0); }

ValueFromJson FromJsonText(std::string_view text) {
  boost::system::error_code ec;
  json::value j = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return {{}, "not JSON: " + ec.message()};
  return FromJson(j);
}

}  // namespace salvo::tree
