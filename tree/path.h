// Paths and keys of the tree, checked in one place.
//
// A path is keys joined by "/"; "" is the root. A key is 1 to 128 bytes of
// well-formed UTF-8 with no "/", no control character, none of ". # $ [ ]",
// and is never "." or "..". A path has at most kMaxDepth keys, and a value
// written at a path may nest at most kMaxDepth keys below the root in all.
//
// Everything that comes from outside (the wire, the game) goes through
// ParsePath / KeyError before it reaches the store; errors are values with a
// message that names the offending key. Thread-safe (pure functions).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace salvo::tree {

inline constexpr std::size_t kMaxKeyLength = 128;
inline constexpr std::size_t kMaxDepth = 32;

// "" when `key` is a valid key; otherwise what is wrong with it.
std::string KeyError(std::string_view key);
inline bool IsValidKey(std::string_view key) { return KeyError(key).empty(); }

struct ParsedPath {
  std::vector<std::string> keys;  // empty for the root
  std::string error;              // "" when the path is valid
  bool ok() const { return error.empty(); }
};

// Splits and checks a path. "" is the root; a leading or trailing "/" or an
// empty key ("a//b") is an error, as is a path deeper than kMaxDepth.
ParsedPath ParsePath(std::string_view path);

// A valid path's keys as views into it (or into the strings they came from).
struct PathKeys {
  std::array<std::string_view, kMaxDepth> keys;
  std::size_t size = 0;
  std::string_view operator[](std::size_t i) const { return keys[i]; }
};
// Splits and checks a path as ParsePath does, without copying its keys:
// false when it is not valid (ParsePath tells why).
bool SplitPath(std::string_view path, PathKeys& out);
// Splits a path known to be valid, checking nothing.
PathKeys SplitCheckedPath(std::string_view path);
// Views of keys already checked.
PathKeys KeysOf(const std::vector<std::string>& keys);

// Keys joined by "/" ("" for none). The keys are assumed valid.
std::string JoinPath(const std::vector<std::string>& keys);
std::string JoinPath(const std::vector<std::string>& keys, std::size_t count);

// `parent` + "/" + `child`, or `child` when `parent` is the root.
std::string ChildPath(std::string_view parent, std::string_view child);

// The last key of a path ("" for the root). No checks.
std::string_view LastKey(std::string_view path);

}  // namespace salvo::tree
