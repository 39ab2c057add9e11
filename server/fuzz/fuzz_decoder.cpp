// Any frame: the decoder answers a request or an error, never crashes, and
// what it accepts survives encoding and decoding again unchanged.
#include <bit>
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/protocol.h"
#include "tree/path.h"
#include "tree/value_json.h"

using namespace salvo;
using namespace salvo::server;

#define CHECK(c)       \
  do {                 \
    if (!(c)) abort(); \
  } while (0)

// Equal down to the bits of every double (so 0 and -0 differ).
static bool Same(const Value& a, const Value& b) {
  if (a.is_double() && b.is_double())
    return std::bit_cast<uint64_t>(a.as_double()) == std::bit_cast<uint64_t>(b.as_double());
  if (a.is_map() && b.is_map()) {
    const auto &m = a.as_map(), &n = b.as_map();
    if (m.size() != n.size()) return false;
    for (auto i = m.begin(), j = n.begin(); i != m.end(); ++i, ++j)
      if (i->first != j->first || !Same(i->second, j->second)) return false;
    return true;
  }
  return a == b;
}

static int Check(std::string_view frame, int protocol) {
  Decoded d = DecodeRequest(frame, protocol);
  if (!d.request) {
    CHECK(d.error.code != nullptr && !d.error.message.empty());
    // The error answer is JSON that echoes the id.
    boost::json::value answer =
        boost::json::parse(EncodeError(d.id, d.error.code, d.error.message));
    CHECK(answer.at("id") == d.id);
    return 0;
  }
  const Request& r = *d.request;
  CHECK(r.id.is_int64() || r.id.is_string());
  if (r.op != Op::Auth && r.op != Op::Unlisten) {
    CHECK(tree::JoinPath(r.keys) == r.path);
    CHECK(r.keys.size() <= tree::kMaxDepth);
    for (const auto& k : r.keys) CHECK(tree::IsValidKey(k));
  }
  if (r.has_value) {
    Value v(r.value);
    std::string text = tree::ToJsonText(v);
    tree::ValueFromJson again = tree::FromJsonText(text);
    CHECK(again.ok());
    CHECK(Same(again.value, v));
  }
  CHECK(protocol >= 2 || (r.wid.empty() && !r.has_if));
  CHECK(r.wid.size() <= kMaxWriteIdBytes);
  CHECK(r.conditions.size() <= kMaxConditions);
  for (const Condition& c : r.conditions) {
    CHECK(c.keys.size() <= tree::kMaxDepth);
    for (const auto& k : c.keys) CHECK(tree::IsValidKey(k));
  }
  boost::json::value ok = boost::json::parse(EncodeOk(r.id));
  CHECK(ok.at("id") == r.id);
  return 0;
}

// Both versions read every frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  Check(frame, 1);
  return Check(frame, 2);
}
