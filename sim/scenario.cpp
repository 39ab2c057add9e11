/*
 * Interprets a line-based command script against one or more headless game instances. RunScript
 * reads the lines and RunLine carries out each one on the current instance; commands that act on
 * the game then step frames and collect errors. Frames pass through StepAll, which moves the
 * instances together, while `current_` only selects the one that commands address. A failed
 * command is reported on the error stream and turns the exit status to 1, but the script goes on.
 * Dump gathers the current instance's state as JSON, which Write prints in short form.
 */
#include "sim/scenario.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

#include "engine/core/design.h"
#include "engine/core/state_dump.h"

namespace salvo {

namespace json = boost::json;

namespace {

// Numbers for people: 3.116667 rather than 3.1166666666666667E0.
void Write(const json::value& v, std::string& out) {
  // Arrays and objects are walked here rather than given to the library, so that doubles nested in
  // them get the short form too. Other kinds need no special form.
  switch (v.kind()) {
    case json::kind::double_: {
      double d = v.get_double();
      // JSON has no way to write NaN or infinity.
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      char buf[64];
      // Whole numbers below this limit are exact in a double and print without a point, so 3.0
      // becomes 3.
      if (d == std::floor(d) && std::fabs(d) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", d);
      } else {
        std::snprintf(buf, sizeof buf, "%.6f", d);
        // Trailing zeros go first, then a point left bare: 2.5 is printed as 2.500000 and ends as
        // 2.5, while 0.0000001 is printed as 0.000000 and ends as 0.
        size_t n = std::strlen(buf);
        while (n > 0 && buf[n - 1] == '0') buf[--n] = 0;
        if (n > 0 && buf[n - 1] == '.') buf[--n] = 0;
      }
      out += buf;
      break;
    }
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        Write(e, out);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        // Keys pass through the serializer so that quotes and backslashes in object names are
        // escaped.
        out += json::serialize(json::string(kv.key()));
        out += ':';
        Write(kv.value(), out);
      }
      out += '}';
      break;
    }
    default:
      out += json::serialize(v);
  }
}

json::array ColorJson(const Color& c) { return {c.r, c.g, c.b, c.a}; }

// The offsets let RunLine cut names and values out of the line with their inner blanks as typed.
struct Token {
  std::string text;
  size_t begin, end;  // offsets in the line
};

// Splits on runs of white space; `end` is one past the last character. "tap  Box" with two blanks
// gives "tap" at 0 to 3 and "Box" at 5 to 8.
std::vector<Token> Tokenize(const std::string& line) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    size_t b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    out.push_back({line.substr(b, i - b), b, i});
  }
  return out;
}

// The whole text must be a number: "12px" stops at the p and fails, as do an empty text, a leading
// plus and a value too large for int.
bool ParseInt(const std::string& s, int& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// The empty text is refused first because strtod would consume nothing and the end test would
// still hold. The upper bound keeps the frame count small enough for int: at 60 frames a second it
// is 60 million.
bool ParseSeconds(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && std::isfinite(v) && v >= 0 && v <= 1e6;
}

// Dropping the carriage return lets scripts with Windows line ends work. A text of blanks gives an
// empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A component that carries the tile record.
bool IsTile(const json::object& fields) {
  auto* m = fields.if_contains("isMine");
  return m && m->is_bool();
}

}  // namespace

// The game is borrowed, so the caller must keep it alive as long as the scenario. No factory is
// set, so `instance` cannot add another one.
Scenario::Scenario(HeadlessGame& game, std::ostream& out, std::ostream& err) : out_(out), err_(err) {
  instances_.push_back({"main", &game, nullptr});
}

Scenario::Scenario(GameFactory factory, std::ostream& out, std::ostream& err)
    : factory_(std::move(factory)), out_(out), err_(err) {
  // The first instance gets seed 1; later ones get their place in the list, so the second gets 2.
  auto game = factory_("main", 1);
  HeadlessGame* raw = game.get();
  instances_.push_back({"main", raw, std::move(game)});
}

// Instances go newest first: a later phone may hold on to an earlier one's
// shared backend objects, never the other way round.
Scenario::~Scenario() {
  while (!instances_.empty()) instances_.pop_back();
}

// Goes frame by frame across the instances, so none runs ahead of another. An instance that has
// quit stays in the list but is no longer stepped, and the hook runs once per frame, not once per
// instance.
void Scenario::StepAll(int frames) {
  for (int i = 0; i < frames; ++i) {
    for (auto& in : instances_)
      if (!in.game->quit_requested()) in.game->Step();
    if (after_frame_) after_frame_();
  }
}

// Returns false so that a command can report and leave in one statement.
bool Scenario::Fail(const std::string& what) {
  err_ << "salvo-sim: line " << line_number_ << ": `" << line_ << "`: " << what << "\n";
  return false;
}

// Unlike Fail, this leaves the exit status alone.
void Scenario::Warn(const std::string& what) {
  err_ << "salvo-sim: line " << line_number_ << ": `" << line_ << "`: warning: " << what << "\n";
}

// Asks every instance, not just the current one, since StepAll moves the others too. Each error is
// reported separately, and one is enough to return false.
bool Scenario::CheckRandomErrors() {
  bool ok = true;
  for (auto& in : instances_)
    for (auto& e : in.game->TakeErrors())
      ok = Fail(instances_.size() > 1 ? "instance " + in.name + ": " + e : e);
  return ok;
}

// Stops before the end of the input once every instance has quit. The loop variable `in` hides the
// stream only inside its own loop.
int Scenario::RunScript(std::istream& in) {
  std::string line;
  int number = 0;
  bool ok = true;
  while (std::getline(in, line)) {
    ++number;
    if (!RunLine(number, line)) ok = false;
    bool all_quit = true;
    for (auto& in : instances_) all_quit = all_quit && in.game->quit_requested();
    if (all_quit) break;
  }
  return ok ? 0 : 1;
}

// Blank lines and lines starting with `#` count as success. The number and text are stored first
// because Fail and Warn quote them, and token offsets refer to the trimmed `line_`, not to `raw`.
bool Scenario::RunLine(int number, const std::string& raw) {
  line_number_ = number;
  line_ = Trim(raw);
  if (line_.empty() || line_[0] == '#') return true;
  const auto tokens = Tokenize(line_);
  const std::string& cmd = tokens[0].text;
  // The rest of the line after the command word.
  const std::string rest = tokens.size() > 1 ? Trim(line_.substr(tokens[1].begin)) : "";
  // These stay bound to the instance that was current when the line began, even while `instance`
  // switches to another.
  HeadlessGame& game = current();
  EngineCore& engine = game.engine();

  if (cmd == "instance") {
    if (tokens.size() != 2) return Fail("expected `instance NAME`");
    const std::string& name = tokens[1].text;
    for (size_t i = 0; i < instances_.size(); ++i)
      if (instances_[i].name == name) {
        // A known name only switches, so this works without a factory as well.
        current_ = i;
        return true;
      }
    if (!factory_) return Fail("this console runs one game instance only");
    auto made = factory_(name, static_cast<uint32_t>(instances_.size() + 1));
    // The newcomer is stepped by itself, not through StepAll, so the other instances and the
    // after-frame hook stand still while it catches up.
    HeadlessGame* raw = made.get();
    // A new phone joins the shared clock where the others are.
    while (raw->engine().frame_count() < engine.frame_count()) raw->Step();
    instances_.push_back({name, raw, std::move(made)});
    current_ = instances_.size() - 1;
    return true;
  }
  if (cmd == "db") {
    if (tokens.size() != 1) return Fail("expected `db`");
    if (!db_dump_) return Fail("this console has no shared database to show");
    boost::system::error_code ec;
    // Parsed and written again so that numbers look the same as in `dump`.
    json::value tree = json::parse(db_dump_(), ec);
    if (ec) return Fail("the database dump is not JSON (" + ec.message() + ")");
    std::string text;
    Write(tree, text);
    out_ << text << "\n";
    out_.flush();
    return true;
  }
  if (cmd == "screen") {
    int w = 0, h = 0;
    if (tokens.size() != 3 || !ParseInt(tokens[1].text, w) || !ParseInt(tokens[2].text, h) || w <= 0 || h <= 0 ||
        w > 100000 || h > 100000)
      return Fail("expected `screen WIDTH HEIGHT` in whole pixels");
    game.SetScreenSize(w, h);
    return true;
  }
  if (cmd == "random") {
    if (tokens.size() < 2) return Fail("expected `random V1 V2 ...`");
    std::vector<int> values;
    // All values are read before any is queued, so one bad word leaves the queue as it was.
    for (size_t i = 1; i < tokens.size(); ++i) {
      int v;
      if (!ParseInt(tokens[i].text, v)) return Fail("\"" + tokens[i].text + "\" is not a whole number");
      values.push_back(v);
    }
    game.QueueRandom(values);
    return true;
  }
  if (cmd == "load") {
    if (tokens.size() != 2) return Fail("expected `load SCREEN`");
    std::string error = game.LoadScreen(tokens[1].text).message;
    // Collected before the load's own error is looked at, so both are reported when the load
    // fails.
    bool ok = CheckRandomErrors();
    if (!error.empty()) return Fail(error);
    return ok;
  }
  if (cmd == "tap") {
    if (rest.empty()) return Fail("expected `tap OBJECT`");
    Object* o = game.FindObject(rest);
    if (!o) return Fail("there is no object named \"" + rest + "\"");
    PointerInput p;
    p.mode = PointerInput::Mode::OverObject;
    p.target = o;
    p.released = true;
    engine.SetPointer(p);
    StepAll();
    // Must be read before the pointer is reset. The reset then keeps later frames from seeing the
    // same release again.
    const bool hit = engine.last_pointer_target() == o;
    engine.SetPointer(PointerInput{});
    if (!hit) Warn("\"" + rest + "\" did not get the pointer (inactive, no pointer area, or under a blocking panel)");
    return CheckRandomErrors();
  }
  if (cmd == "press") {
    if (rest.empty()) return Fail("expected `press OBJECT`");
    Object* o = game.FindObject(rest);
    if (!o) return Fail("there is no object named \"" + rest + "\"");
    if (!o->button() && !o->toggle()) return Fail("\"" + rest + "\" has no button or toggle");
    // An object with both parts is pressed as a button. A refused press only warns, and the frames
    // still run.
    bool pressed = o->button() ? o->button()->Press() : o->toggle()->Press();
    if (!pressed) Warn("\"" + rest + "\" cannot be pressed now (inactive, not interactable, or covered)");
    StepAll();
    return CheckRandomErrors();
  }
  if (cmd == "call") {
    // The first dot splits the name, and the token count rules out blanks in either half.
    auto dot = rest.find('.');
    if (tokens.size() != 2 || dot == std::string::npos) return Fail("expected `call Class.Method`");
    std::string cls = rest.substr(0, dot), method = rest.substr(dot + 1);
    Component* c = engine.FindByClass(cls);
    if (!c) return Fail("there is no component " + cls + " on screen " + engine.ActiveScreenName());
    auto fn = FindMethod(*c, method);
    if (!fn) {
      std::string names;
      for (auto& n : MethodNames(*c)) names += (names.empty() ? "" : ", ") + n;
      return Fail(cls + " has no operation " + method + " (it has: " + (names.empty() ? "none" : names) + ")");
    }
    fn();
    StepAll();
    return CheckRandomErrors();
  }
  if (cmd == "set") {
    // The object's name may hold blanks: the longest leading run of words that
    // names an object is the name, the rest of the line is the value.
    Object* o = nullptr;
    std::string value;
    // For `set Sound Toggle on` this tries "Sound Toggle on", then "Sound Toggle", and takes "on"
    // as the value. If the whole rest names an object the value is empty, which clears a text
    // input but is refused by a toggle or drop-down. A bare `set` skips the loop and meets the
    // usage message below.
    for (size_t k = tokens.size() - 1; k >= 1 && !o; --k) {
      std::string name = line_.substr(tokens[1].begin, tokens[k].end - tokens[1].begin);
      if ((o = game.FindObject(name))) value = k + 1 < tokens.size() ? Trim(line_.substr(tokens[k].end)) : "";
    }
    if (tokens.size() < 2) return Fail("expected `set OBJECT VALUE`");
    if (!o) return Fail("there is no object named like \"" + rest + "\"");
    // The first part found decides: toggle, then text input, then drop-down.
    if (auto* t = o->toggle()) {
      if (value == "on" || value == "true" || value == "1") t->set_on(true);
      else if (value == "off" || value == "false" || value == "0") t->set_on(false);
      else return Fail("a toggle is set `on` or `off`, not \"" + value + "\"");
    } else if (auto* in = o->input()) {
      in->set_text(value);
    } else if (auto* d = o->dropdown()) {
      int index;
      if (!ParseInt(value, index)) return Fail("a drop-down is set to an index, not \"" + value + "\"");
      d->set_value(index);
    } else {
      return Fail("\"" + o->name() + "\" has no toggle, text input or drop-down");
    }
    StepAll();
    return CheckRandomErrors();
  }
  if (cmd == "advance") {
    double seconds;
    if (tokens.size() != 2 || !ParseSeconds(tokens[1].text, seconds))
      return Fail("expected `advance SECONDS` with a number of seconds from 0 to 1000000");
    // Seconds times steps per second, rounded to the nearest frame. With a step of 1/60 second,
    // 0.05 gives 3 frames, 0.01 gives 1 (from 0.6) and 0.005 gives none.
    StepAll(static_cast<int>(std::llround(seconds * static_cast<double>(engine.step_denominator()) /
                                          static_cast<double>(engine.step_numerator()))));
    return CheckRandomErrors();
  }
  if (cmd == "close-ad") {
    if (tokens.size() != 1) return Fail("expected `close-ad`");
    if (!game.ads().CloseShownAd()) Warn("no advertisement is shown");
    StepAll();
    return CheckRandomErrors();
  }
  if (cmd == "dump") {
    if (tokens.size() != 1) return Fail("expected `dump`");
    out_ << Dump() << "\n";
    out_.flush();
    return true;
  }
  return Fail("unknown command \"" + cmd + "\"");
}

std::string Scenario::Dump() {
  HeadlessGame& game = current();
  EngineCore& engine = game.engine();
  json::object root;
  // The key appears only when there is more than one instance to tell apart.
  if (instances_.size() > 1) root["instance"] = instances_[current_].name;
  root["screen"] = engine.ActiveScreenName();
  root["time"] = engine.Time();
  Object* cam = engine.ActiveCamera();
  root["camera"] = cam ? json::value(static_cast<double>(cam->camera()->orthographic_size())) : json::value(nullptr);

  json::object objects;
  for (Object* o : engine.LiveObjects()) {
    // Without this test a later object of the same name would overwrite the entry stored at the
    // end of the loop.
    if (objects.contains(o->name())) continue;  // the first of a name
    json::object j;
    j["active"] = o->active_in_hierarchy();
    // A sprite takes precedence over an image, as both use the same keys. Here and below, a
    // missing key means that the object lacks that part.
    if (o->sprite()) {
      j["sprite"] = o->sprite()->sprite().name;
      j["tint"] = ColorJson(o->sprite()->color());
    } else if (o->image()) {
      j["sprite"] = o->image()->sprite().name;
      j["tint"] = ColorJson(o->image()->color());
    }
    if (o->text()) {
      j["text"] = o->text()->text();
      j["color"] = ColorJson(o->text()->color());
    }
    if (auto* p = o->panel()) {
      j["alpha"] = static_cast<double>(p->alpha());
      j["interactable"] = p->interactable();
      j["blocks"] = p->blocks();
    }
    if (o->toggle()) j["on"] = o->toggle()->is_on();
    if (o->input()) j["input"] = o->input()->text();
    if (o->dropdown()) j["value"] = o->dropdown()->value();
    // Left out at the normal scale of 1, so a missing key here means unscaled.
    if (o->scale() != Vec3{1, 1, 1}) j["scale"] = json::array{o->scale().x, o->scale().y, o->scale().z};
    objects[o->name()] = std::move(j);
  }
  root["objects"] = std::move(objects);

  // A tile here is any component with a true/false `isMine`; its number is
  // null when the tile has no number sprite.
  TileRule rule;
  rule.is_tile = [](Component&, const json::object& f) { return IsTile(f); };
  rule.more = [](Component& c, json::object& t) {
    Object* number = c.object().child("NewSprite");
    t["number"] = number && number->sprite() ? json::value(number->sprite()->sprite().name) : json::value(nullptr);
  };
  ComponentsJson components = DumpComponents(engine, rule);
  root["fields"] = std::move(components.fields);
  root["tiles"] = std::move(components.tiles);

  json::array log;
  for (auto& l : game.TakeLog()) log.push_back(json::array{LogLevelName(l.level), l.text});
  root["log"] = std::move(log);
  root["store"] = StoreJson(game.store());

  auto& ads = game.ads();
  // The counts come from this record, while the interstitial's state and the banner's visibility
  // are asked of `ads` itself.
  const auto& r = ads.record();
  json::object a;
  a["initialized"] = r.initialized;
  a["app_id"] = r.app_id;
  a["interstitial"] = ads.interstitial_state();
  a["created"] = r.interstitials_created;
  a["show_requests"] = r.show_requests;
  a["shows"] = r.shows;
  a["closes"] = r.closes;
  a["released"] = r.released;
  a["banner"] = json::object{{"showing", ads.banner_showing()},
                             {"created", r.banners_created},
                             {"loaded", r.banners_loaded},
                             {"released", r.banners_released}};
  root["ads"] = std::move(a);

  json::array sounds;
  for (auto& s : game.TakeSounds()) sounds.emplace_back(s);
  root["sounds"] = std::move(sounds);
  root["quit"] = game.quit_requested();

  std::string out;
  // Write adds no line break, so the result stays one line and the caller ends it.
  Write(root, out);
  return out;
}

}  // namespace salvo
