#include "tree/value_json.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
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

namespace {

// A string as JSON text: as it is between its quotes when nothing in it
// needs escaping (the common case: ids, names, keys), else as Boost.JSON
// escapes it.
void AppendString(std::string_view s, std::string& out) {
  const bool plain = std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  });
  if (!plain) {
    out += json::serialize(json::string_view(s.data(), s.size()));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// The text json::serialize(ToJson(v)) makes, written without building the
// JSON value (a listener's report is made of it after every change).
void AppendJson(const Value& v, std::string& out) {
  if (v.is_bool()) {
    out += v.as_bool() ? "true" : "false";
  } else if (v.is_int()) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v.as_int()).ptr;
    out.append(buf, end);
  } else if (v.is_double()) {
    out += json::serialize(ToJson(v));  // its shortest form, or null
  } else if (v.is_string()) {
    AppendString(v.as_string(), out);
  } else if (v.is_map()) {
    out += '{';
    bool first = true;
    for (const auto& [k, child] : v.as_map()) {
      if (!first) out += ',';
      first = false;
      AppendString(k, out);
      out += ':';
      AppendJson(child, out);
    }
    out += '}';
  } else {
    out += "null";
  }
}

}  // namespace

std::string ToJsonText(const Value& v) {
  std::string out;
  AppendJson(v, out);
  return out;
}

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

// The double nearest to a JSON number's text (which has a fraction or an
// exponent); false when it lies beyond the double range. `rough` is Boost.JSON's
// reading, right to within a few units in the last place.
bool ReadDouble(const std::string& text, double rough, double& out) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Either too large (refused) or so small that it rounds to a zero.
    if (std::fabs(rough) >= 1) return false;
    out = text[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return ec == std::errc() && end == text.data() + text.size();
#else
  // Without floating-point from_chars (libc++ before 17, as in the browser
  // build): strtod is as exact, but reads the locale's decimal point.
  std::string local = text;
  if (const char* point = std::localeconv()->decimal_point; point && *point && *point != '.') {
    if (std::string::size_type dot = local.find('.'); dot != std::string::npos)
      local.replace(dot, 1, point);
  }
  char* end = nullptr;
  out = std::strtod(local.c_str(), &end);
  (void)rough;
  return !std::isinf(out) && end == local.c_str() + local.size();
#endif
}

// Builds a json::value like Boost.JSON's own parser, except that numbers are
// read from their text.
class ExactHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // The document's values are allocated from `sp`; the building stack
  // starts in `temp` (may be null) and takes the heap past it.
  ExactHandler(json::storage_ptr sp, unsigned char* temp, std::size_t temp_size) : st_(sp, temp, temp_size) {
    st_.reset(std::move(sp));
  }

  json::value Release() { return st_.release(); }
  const std::string& error() const { return error_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st_.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st_.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st_.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    st_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    st_.push_uint64(u);
    return true;
  }
  bool on_double(double rough, json::string_view s, json::error_code& ec) {
    number_.append(s.data(), s.size());
    double d = 0;
    if (number_.find_first_of(".eE") == std::string::npos) {
      // Boost.JSON makes a double of an integer beyond 64 bits; it is none.
      error_ = "integer out of range";
    } else if (!ReadDouble(number_, rough, d)) {
      error_ = "number out of range";
    }
    number_.clear();
    if (!error_.empty()) {
      ec = json::error::exception;
      return false;
    }
    st_.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  json::value_stack st_;
  std::string number_;  // the text of the number being read
  std::string error_;
};

ValueFromJson Invalid(std::string message) {
  return {{}, Status::Error(status_code::kInvalidValue, std::move(message))};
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
        return Invalid("integer out of range");
      }
      return {Value(static_cast<int64_t>(j.get_uint64())), {}};
    case json::kind::double_:
      return {Value(j.get_double()), {}};
    case json::kind::string:
      return {Value(std::string(j.get_string())), {}};
    case json::kind::array:
      return Invalid("arrays are not supported");
    case json::kind::object: {
      if (depth >= kMaxDepth) return Invalid("value nested deeper than " + std::to_string(kMaxDepth));
      Value::Map m;
      for (const auto& [k, child] : j.get_object()) {
        if (std::string e = KeyError(k); !e.empty()) return Invalid(std::move(e));
        ValueFromJson c = Convert(child, depth + 1);
        if (!c.ok()) return c;
        m.insert_or_assign(std::string(k), std::move(c.value));
      }
      return {Value(std::move(m)), {}};
    }
  }
  return Invalid("unknown JSON kind");
}

}  // namespace

std::string ToPrettyJsonText(const Value& v) {
  std::string out;
  Pretty(v, 0, out);
  return out;
}

ValueFromJson FromJson(const json::value& j) { return Convert(j, 0); }

JsonFromText ParseJson(std::string_view text, std::size_t max_depth) { return ParseJson(text, max_depth, {}, {}); }

JsonFromText ParseJson(std::string_view text, std::size_t max_depth, json::storage_ptr sp,
                       std::span<unsigned char> temp) {
  json::parse_options opts;
  opts.max_depth = max_depth;
  json::basic_parser<ExactHandler> p(opts, std::move(sp), temp.data(), temp.size());
  json::error_code ec;
  std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) {
    const std::string& mine = p.handler().error();
    return {nullptr, Status::Error(status_code::kInvalidValue, !mine.empty() ? mine : "not JSON: " + ec.message())};
  }
  return {p.handler().Release(), {}};
}

ValueFromJson FromJsonText(std::string_view text) {
  // One level more than a value may hold, so that FromJson names the limit.
  JsonFromText parsed = ParseJson(text, kMaxDepth + 1);
  if (!parsed.ok()) return {{}, std::move(parsed.status)};
  return FromJson(parsed.json);
}

}  // namespace salvo::tree
