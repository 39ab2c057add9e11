/*
 * Turns live engine state into JSON. One walk over the components sorts them into tiles and
 * per-class groups, a second walk over the groups fixes the shape of each class's entry, and
 * stored keys are copied by a plain loop.
 */
#include "engine/core/state_dump.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/design.h"

namespace salvo {

namespace json = boost::json;

ComponentsJson DumpComponents(const Engine& engine, const TileRule& rule) {
  ComponentsJson out;
  std::vector<std::string> classes;
  std::map<std::string, std::vector<std::pair<std::string, json::object>>> by_class;
  engine.ForEachComponent([&](Component& c) {
    json::object f = DumpFields(c);
    if (rule.is_tile && rule.is_tile(c, f)) {
      json::object t;
      for (auto& kv : f)
        if (kv.value().is_bool() || kv.value().is_int64()) t[kv.key()] = kv.value();
      t["face"] = c.object().sprite() ? c.object().sprite()->sprite().name : "";
      if (rule.more) rule.more(c, t);
      out.tiles[c.object().name()] = std::move(t);
      return;
    }
    // Noted before the group exists, because the sorted map loses the order in which classes were
    // met.
    if (!by_class.count(c.class_name())) classes.push_back(c.class_name());
    by_class[c.class_name()].emplace_back(c.object().name(), std::move(f));
  });
  for (auto& cls : classes) {
    auto& list = by_class[cls];
    // One Probe gives its fields directly; two give {"Board":{...},"Other":{...}}.
    if (list.size() == 1) {
      out.fields[cls] = std::move(list[0].second);
    } else {
      json::object many;
      for (auto& [name, f] : list) many[name] = std::move(f);
      out.fields[cls] = std::move(many);
    }
  }
  return out;
}

json::object StoreJson(const KeyValueStore& store) {
  json::object out;
  for (auto& [k, v] : store.All()) out[k] = v;
  return out;
}

}  // namespace salvo
