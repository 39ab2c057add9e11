#pragma once
// The parts of an engine-state report that the scenario console's `dump` and
// the web test build's state export share, so the two cannot drift apart.

#include <boost/json/object.hpp>
#include <functional>

#include "platform/engine.h"
#include "platform/kvstore.h"

namespace salvo {

// The described fields of every component, split into the board's tiles and
// the rest.
struct ComponentsJson {
  // By class name, in the order classes are first met: a class with one
  // component holds that component's fields; one with more holds each
  // component's fields under its object's name.
  boost::json::object fields;
  // By object name: a tile's plain true/false and whole-number fields, then
  // "face" (its sprite's picture, "" without one), then what `more` adds.
  boost::json::object tiles;
};

struct TileRule {
  // Whether the component, with its dumped fields, is a tile.
  std::function<bool(Component&, const boost::json::object& fields)> is_tile;
  // Adds what this report shows beyond the shared entries; may be empty.
  std::function<void(Component&, boost::json::object& tile)> more;
};

ComponentsJson DumpComponents(const Engine& engine, const TileRule& rule);

// Every stored key with its value.
boost::json::object StoreJson(const KeyValueStore& store);

}  // namespace salvo
