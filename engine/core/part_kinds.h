// The part kinds of a screen design, in one table: each entry is the design
// key of a section of an object ("sprite", "button", ...), the keys that
// section takes, how it is read into the object's design, how it is built
// onto an object, and, for the sections that make a part, the part's kind and
// its name in messages. The design parser, the screen builder and the
// describers all go through this table, and a backend's scene reaches each
// part through its entry's `visit`, so a new part kind is its part class
// (platform/parts.h), its slot in ObjectDesign, one entry here and its drawing
// (the PartVisitor method a scene overrides).
//
// The screen rect and the pointer area are sections of the table too; they
// make no part (the object carries them itself).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/design.h"

namespace salvo {

// Reads values of a design file; the first problem found is kept in `error`
// ("<where>: <what>") and every later read fails.
class DesignReader {
 public:
  std::string error;

  bool Fail(const std::string& where, const std::string& what);
  static bool Number(const boost::json::value& v, float& out);
  // An array of `min_n` to `n` numbers into `out`.
  static bool Floats(const boost::json::value& v, float* out, size_t n, size_t min_n);
  static bool ColorOf(const boost::json::value& v, Color& c);
  static bool Strings(const boost::json::value& v, std::vector<std::string>& out);
  // An optional key of a section; absent keys leave `out` as it is.
  bool Str(const boost::json::object& o, const char* key, std::string& out, const std::string& where);
  bool Bool(const boost::json::object& o, const char* key, bool& out, const std::string& where);
  bool Num(const boost::json::object& o, const char* key, float& out, const std::string& where);
  bool Col(const boost::json::object& o, const char* key, Color& out, const std::string& where);
  // One of `names` (the design's words for `values`, in order).
  template <class E>
  bool Choice(const boost::json::object& o, const char* key, std::initializer_list<const char*> names,
              std::initializer_list<E> values, E& out, const std::string& where, const std::string& message) {
    std::string word;
    if (!Str(o, key, word, where)) return false;
    if (!o.contains(key)) return true;
    auto v = values.begin();
    for (const char* n : names) {
      if (word == n) {
        out = *v;
        return true;
      }
      ++v;
    }
    return Fail(where, message);
  }
};

// What building a part needs from the screen builder.
class PartBuilder {
 public:
  // A press binding "Class.Method", checked now; the returned action runs it.
  virtual std::function<void()> Binding(const std::string& binding) = 0;
  // The design's drawing order of the object's world sprite.
  virtual void SpriteOrder(int order) = 0;

 protected:
  ~PartBuilder() = default;
};

// How a backend's scene takes the parts of an object: the entry of each part
// hands the part to the method for its class. A scene overrides the parts it
// draws or lets the pointer and the keyboard reach; the rest stay the no-ops
// below. Parts that nothing shows (panels, sound sources, cameras) have no
// method.
class PartVisitor {
 public:
  virtual void Visit(const SpriteRenderer&) {}
  virtual void Visit(const Image&) {}
  virtual void Visit(const Text&) {}
  virtual void Visit(const Button&) {}
  virtual void Visit(const Toggle&) {}
  virtual void Visit(const Dropdown&) {}
  virtual void Visit(const TextInput&) {}
  // Every part of `o`, in the table's order, to the method of its class.
  void VisitParts(const Object& o);

 protected:
  ~PartVisitor() = default;
};

struct PartKindEntry {
  const char* key;                          // the section's key in an object's design
  std::vector<const char*> keys;            // the keys the section takes
  std::optional<PartKind> kind;             // the part it makes; none for rect and pointer
  const char* noun;                         // the part in messages ("drop-down")
  // Reads the section into `d`; false with the reader's error set.
  bool (*parse)(DesignReader& r, const boost::json::object& section, ObjectDesign& d, const std::string& where);
  // Builds the section onto `o` when `d` has it.
  void (*build)(const ObjectDesign& d, Object& o, PartBuilder& b);
  // Hands a part of this kind to the visitor's method for it; none for the
  // sections that make no part and for parts without a method.
  void (*visit)(const Part& p, PartVisitor& v);
};

// Every section, in the order they are read and built.
std::span<const PartKindEntry> PartKinds();
// The entry that makes parts of `kind`.
const PartKindEntry& PartKindEntryOf(PartKind kind);

}  // namespace salvo
