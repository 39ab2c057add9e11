// Any text as a path: parsed keys are valid and join back to the same text;
// a refusal carries a message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tree/path.h"

using namespace salvo::tree;

#define CHECK(c)       \
  do {                 \
    if (!(c)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedPath p = ParsePath(text);
  if (!p.ok()) {
    CHECK(p.keys.empty() || !p.error.empty());
    return 0;
  }
  CHECK(p.keys.size() <= kMaxDepth);
  CHECK(JoinPath(p.keys) == text);
  for (const auto& k : p.keys) {
    CHECK(IsValidKey(k));
    CHECK(!k.empty() && k.size() <= kMaxKeyLength);
    CHECK(k != "." && k != "..");
    CHECK(k.find('/') == std::string_view::npos);
  }
  // A single key is a path of one key.
  if (IsValidKey(text)) CHECK(p.keys.size() == 1);
  return 0;
}
