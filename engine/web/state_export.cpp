/*
 * Builds one JSON object from the engine, its components, the scene's boxes, the advertisements,
 * the page's values and the record of recent activity, and serializes it at the end. The first
 * parts are read fresh on each call, so they describe the moment of the export. The log, sounds,
 * vibrations and frame figures are instead gathered by the record between exports, and reading
 * them does not clear them. The record's methods append and drop the oldest entries past a limit,
 * so its lists stay in order of arrival.
 */
#include "engine/web/state_export.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "engine/core/state_dump.h"

namespace salvo::web {

namespace json = boost::json;

namespace {

// Appends first and trims after, so between calls a list holds at most the given number of items,
// the oldest at the front. Erasing the front shifts the rest, a cost paid on each append once the
// list is full.
template <class T>
void Bounded(std::vector<T>& v, T item, size_t most) {
  v.push_back(std::move(item));
  if (v.size() > most) v.erase(v.begin());
}

}  // namespace

// T is deduced from the vector alone, as a braced list takes no part in deduction; that lets the
// braces become the pair.
void TestRecord::Log(LogLevel level, std::string line) { Bounded(log_, {level, std::move(line)}, kLogLines); }

void TestRecord::Sound(std::string clip) { Bounded(sounds_, std::move(clip), kSounds); }

void TestRecord::Vibration(int ms) { Bounded(vibrations_, ms, kVibrations); }

// The 4001st figure drops the oldest 1000 and leaves 3001, so a full record swings between 3001
// and 4000 figures.
void TestRecord::Frame(FrameFigure f) {
  frames_.push_back(f);
  // A quarter at a time, so the erase is rare.
  if (frames_.size() > kFrames) frames_.erase(frames_.begin(), frames_.begin() + kFrames / 4);
}

std::string StateJson(EngineCore& engine, const SceneBuilder& scene, const Presentation& presentation, HouseAds& ads,
                      const PageState& page, const TestRecord& record) {
  json::object root;
  root["screen"] = engine.ActiveScreenName();
  root["frame"] = engine.frame_count();
  root["time"] = engine.Time();
  root["quit"] = engine.quit_requested();
  root["closed"] = page.closed;
  root["draws"] = page.draws;
  TileRule rule;
  rule.is_tile = [](Component& c, const json::object& f) {
    return c.object().child("NewSprite") && f.contains("isMine");
  };
  // Uses the NewSprite child without a null check, so it counts on is_tile having accepted the
  // component first.
  rule.more = [&scene](Component& c, json::object& t) {
    Object* number = c.object().child("NewSprite");
    t["number"] = number->sprite() ? number->sprite()->sprite().name : "";
    auto col = c.object().sprite() ? c.object().sprite()->color() : Color{};
    t["tint"] = json::array{col.r, col.g, col.b, col.a};
    Box b = scene.WorldBox(c.object());
    t["box"] = json::array{b.x, b.y, b.w, b.h};
  };
  ComponentsJson components = DumpComponents(engine, rule);
  root["fields"] = std::move(components.fields);
  root["tiles"] = std::move(components.tiles);
  // What the screen shows: texts, panels and controls with their boxes.
  json::object objects;
  for (Object* o : engine.LiveObjects()) {
    if (!o->rect().set) continue;
    json::object e;
    Box b = scene.ScreenBox(*o);
    e["box"] = json::array{b.x, b.y, b.w, b.h};
    e["active"] = o->active_in_hierarchy();
    e["opacity"] = scene.Opacity(*o);
    if (o->text()) {
      e["text"] = o->text()->text();
      // Text sizes are scaled from a width of 1080 to the canvas: at 412 wide, a size of 54 is
      // exported as 20.6.
      e["font"] = presentation.StyleOf(*o).text_size * scene.width() / 1080.0f;
      auto c = o->text()->color();
      e["color"] = json::array{c.r, c.g, c.b, c.a};
    }
    if (o->image()) e["picture"] = o->image()->sprite().name;
    if (o->panel()) e["blocks"] = o->panel()->blocks();
    // The key is left out for anything that is neither button nor toggle, so false means a control
    // that cannot be pressed now.
    if (o->button() || o->toggle()) e["pressable"] = engine.CanPress(*o);
    if (o->toggle()) e["on"] = o->toggle()->is_on();
    if (o->input()) e["input"] = o->input()->text();
    if (o->dropdown()) {
      json::array opts;
      for (auto& s : o->dropdown()->options()) opts.emplace_back(s);
      e["options"] = std::move(opts);
      e["value"] = o->dropdown()->value();
    }
    // Keyed by name: of two live objects with the same name, the later one in the list replaces
    // the earlier.
    objects[o->name()] = std::move(e);
  }
  root["objects"] = std::move(objects);
  root["store"] = StoreJson(engine.store());
  const auto& r = ads.record();
  root["ads"] = json::object{{"interstitial", ads.interstitial_state()},
                             {"banner", ads.banner_showing()},
                             {"shows", r.shows},
                             {"closes", r.closes},
                             {"show_requests", r.show_requests}};
  Box close = scene.AdCloseBox();
  root["ads"].as_object()["close_box"] = json::array{close.x, close.y, close.w, close.h};
  root["live"] = page.live;
  root["focused"] = page.focused;
  root["connected"] = page.connected;
  root["pending_writes"] = page.pending_writes;
  if (page.uid) root["uid"] = *page.uid;
  json::array log;
  for (auto& [level, text] : record.log()) log.push_back(json::array{static_cast<int>(level), text});
  root["log"] = std::move(log);
  json::array sounds;
  for (auto& n : record.sounds()) sounds.emplace_back(n);
  root["sounds"] = std::move(sounds);
  json::array vibrations;
  for (int ms : record.vibrations()) vibrations.emplace_back(ms);
  root["vibrations"] = std::move(vibrations);
  // Three parallel arrays: the same index in each belongs to the same animation frame.
  json::array ms;
  json::array draw_ms, steps;
  for (auto& f : record.frames()) {
    ms.push_back(f.ms);
    draw_ms.push_back(f.draw_ms);
    steps.push_back(f.steps);
  }
  root["frame_draw_ms"] = std::move(draw_ms);
  root["frame_steps"] = std::move(steps);
  root["frame_ms"] = std::move(ms);
  return json::serialize(root);
}

}  // namespace salvo::web
