// JSON form of tree values, for the wire, the durable store and dumps.
//
// Null, booleans, strings and maps map to JSON null, booleans, strings and
// objects (keys in key order). Integers stay integers (JSON numbers without a
// fraction or exponent, as int64); other numbers are doubles. The tree has no
// arrays: a JSON array is an error, as is an object key that is no valid key
// (tree/path.h), an unsigned number beyond int64, or nesting deeper than
// kMaxDepth. Nulls inside objects are kept (in an update they mean "remove");
// the store drops them when it stores a value.
//
// Thread-safe (pure functions).
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "platform/database.h"

namespace salvo::tree {

boost::json::value ToJson(const Value& v);
// Compact JSON text. Non-finite numbers (which JSON cannot hold) become null.
std::string ToJsonText(const Value& v);
// Indented JSON text (two blanks per level, one key per line), for people.
std::string ToPrettyJsonText(const Value& v);

struct ValueFromJson {
  Value value;
  std::string error;  // "" when the conversion succeeded
  bool ok() const { return error.empty(); }
};

ValueFromJson FromJson(const boost::json::value& j);
// Parses JSON text (errors name the parser's complaint).
ValueFromJson FromJsonText(std::string_view text);

}  // namespace salvo::tree
