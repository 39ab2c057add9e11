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
// Text is read exactly: every number becomes the double nearest to it, so a
// double written by ToJsonText (its shortest form that reads back the same)
// comes back bit for bit, -0 included. Boost.JSON's own parser cannot be used
// for this: before 1.83 it may read a double one unit off in its last place.
//
// Thread-safe (pure functions).
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/database.h"
#include "platform/status.h"

namespace salvo::tree {

boost::json::value ToJson(const Value& v);
// Compact JSON text. Non-finite numbers (which JSON cannot hold) become null.
std::string ToJsonText(const Value& v);
// Indented JSON text (two blanks per level, one key per line), for people.
std::string ToPrettyJsonText(const Value& v);

// A failed conversion or read is an "invalid_value" Status naming what is
// wrong; callers that answer another code (a frame that is no JSON is a bad
// request) take the message.
struct ValueFromJson {
  Value value;
  Status status;  // ok when the conversion succeeded
  bool ok() const { return status.ok(); }
};

ValueFromJson FromJson(const boost::json::value& j);
// Parses JSON text (errors name the parser's complaint).
ValueFromJson FromJsonText(std::string_view text);

struct JsonFromText {
  boost::json::value json;  // null on failure
  Status status;            // ok when the text was read
  bool ok() const { return status.ok(); }
};

// boost::json::parse for untrusted text, reading numbers exactly as above: a
// number with a fraction or exponent becomes the nearest double (beyond the
// double range it is an error), one without them an int64 or uint64 (beyond
// 64 bits it is an error rather than a double). Containers nested deeper than
// max_depth are an error.
JsonFromText ParseJson(std::string_view text, std::size_t max_depth);
// The same, the document allocated from `sp` (say, a monotonic resource
// over a buffer on the caller's stack: nothing of a small document then
// touches the heap), its building stack in `temp` as far as it goes. The
// document then lives only as long as `sp`'s resource; a json::value
// assigned from it keeps its own storage.
JsonFromText ParseJson(std::string_view text, std::size_t max_depth, boost::json::storage_ptr sp,
                       std::span<unsigned char> temp);

}  // namespace salvo::tree
