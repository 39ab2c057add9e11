/*
 * Checks, splits and joins tree paths. ParsePath and SplitPath judge keys by the same KeyError,
 * the first returning copies and a message, the second views and a bool, while SplitCheckedPath
 * and KeysOf cut without judging. KeyError walks a key one UTF-8 sequence at a time, and Quoted
 * makes the key printable for its messages. The views in a PathKeys point into the caller's text,
 * which must outlive them.
 */
#include "tree/path.h"

#include <algorithm>
#include <cstdint>

namespace salvo::tree {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  // The cast matters: where char is signed, a byte such as 0xC3 is negative and would pass the
  // next test as ASCII.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  uint32_t cp;
  // The lead byte's high bits give the length, its low bits the start of the code point. For C3
  // A7, n is 2 and cp starts as 3; the loop makes it (3 << 6) | 0x27 = 0xE7.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Has to come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length: C0 AF decodes to 0x2F, below kMin[2] = 0x80, so this overlong "/"
  // is refused.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  // C1 control characters (U+0080..U+009F).
  if (cp >= 0x80 && cp <= 0x9F) return 0;
  return n;
}

// Bytes outside printable ASCII become \x and two hex digits, so a message stays plain ASCII
// whatever the key holds.
std::string Quoted(std::string_view key) {
  std::string out = "\"";
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || b >= 0x80) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string KeyError(std::string_view key) {
  if (key.empty()) return "empty key";
  // This message leaves the key out, so a key quoted in the later ones has at most kMaxKeyLength
  // bytes before escaping.
  if (key.size() > kMaxKeyLength) {
    return "key longer than " + std::to_string(kMaxKeyLength) + " bytes";
  }
  if (key == "." || key == "..") return "key " + Quoted(key) + " is not allowed";
  for (std::size_t i = 0; i < key.size();) {
    const char c = key[i];
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return "key " + Quoted(key) + " holds a control character";
    switch (c) {
      case '/':
      case '.':
      case '#':
      case '$':
      case '[':
      case ']':
        return "key " + Quoted(key) + " holds '" + std::string(1, c) + "'";
      default:
        break;
    }
    const std::size_t n = Utf8SequenceLength(key, i);
    if (n == 0) return "key " + Quoted(key) + " is not well-formed UTF-8 text";
    i += n;
  }
  return {};
}

ParsedPath ParsePath(std::string_view path) {
  ParsedPath out;
  // Without this the loop would see one empty key and refuse the root.
  if (path.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view key = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Reached with kMaxDepth keys stored, one more follows; a path of exactly 32 keys has left the
    // loop by then.
    if (out.keys.size() == kMaxDepth) {
      out.keys.clear();
      out.error = "path deeper than " + std::to_string(kMaxDepth) + " keys";
      return out;
    }
    if (std::string e = KeyError(key); !e.empty()) {
      // The place is counted from 1 and must be read before the clear: in "Users//x" one key is
      // stored, so the message names key 2.
      out.error = "bad path: key " + std::to_string(out.keys.size() + 1) + ": " + e;
      out.keys.clear();
      return out;
    }
    out.keys.emplace_back(key);
    if (slash == std::string_view::npos) break;
    // After a trailing "/" start equals path.size(), so the next round gets an empty key and
    // refuses it.
    start = slash + 1;
  }
  return out;
}

PathKeys SplitCheckedPath(std::string_view path) {
  PathKeys out;
  if (path.empty()) return out;
  std::size_t start = 0;
  // The bound keeps writes inside the fixed array. Further keys are dropped without notice, which
  // is why SplitPath counts slashes first.
  while (out.size < kMaxDepth) {
    const std::size_t slash = path.find('/', start);
    out.keys[out.size++] = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool SplitPath(std::string_view path, PathKeys& out) {
  // More keys than a path may have: more slashes than it may have.
  if (std::count(path.begin(), path.end(), '/') >= static_cast<std::ptrdiff_t>(kMaxDepth)) return false;
  // `out` is overwritten before the keys are judged, so its content counts only when the result is
  // true.
  out = SplitCheckedPath(path);
  return std::all_of(out.keys.begin(), out.keys.begin() + out.size, IsValidKey);
}

// The result points into the strings of `keys`, which must stay alive and unchanged; keys past
// kMaxDepth are dropped.
PathKeys KeysOf(const std::vector<std::string>& keys) {
  PathKeys out;
  for (const auto& k : keys) {
    if (out.size == kMaxDepth) break;
    out.keys[out.size++] = k;
  }
  return out;
}

std::string JoinPath(const std::vector<std::string>& keys, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < keys.size(); ++i) {
    if (i) out += '/';
    out += keys[i];
  }
  return out;
}

std::string JoinPath(const std::vector<std::string>& keys) { return JoinPath(keys, keys.size()); }

std::string ChildPath(std::string_view parent, std::string_view child) {
  if (parent.empty()) return std::string(child);
  // Returning the parent alone avoids a trailing "/", which ParsePath refuses.
  if (child.empty()) return std::string(parent);
  std::string out(parent);
  out += '/';
  out += child;
  return out;
}

std::string_view LastKey(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace salvo::tree
