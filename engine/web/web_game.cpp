#include "engine/web/web_game.h"

#include <emscripten.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "engine/core/design.h"
#include "engine/core/state_dump.h"
#include "engine/web/js_boundary.h"
#include "engine/web/web_store.h"

namespace salvo::web {

namespace json = boost::json;

namespace {

constexpr double kStep = 1.0 / 60;
constexpr int kMaxStepsPerAnimationFrame = 15;
constexpr double kQuitFlushSeconds = 2.0;

double PageSeconds() { return emscripten_get_now() / 1000.0; }

// The page's WebSocket and fetch, through the boundary.
class PageTransport : public webclient::Transport {
 public:
  int OpenSocket() override { return salvo_js_socket_open("/db"); }
  void Send(int socket, const std::string& text) override { salvo_js_socket_send(socket, text.c_str()); }
  void Close(int socket) override { salvo_js_socket_close(socket); }
  void Http(int request, const std::string& method, const std::string& path, const std::string& body,
            const std::string& bearer) override {
    salvo_js_http(request, method.c_str(), path.c_str(), body.c_str(), bearer.c_str());
  }
};

PageTransport& Transport() {
  static PageTransport t;
  return t;
}

// The signed-in account's token in the page's localStorage, so a reload
// stays signed in (RestoreKeptUser).
class PageAccountStorage : public webclient::TokenStorage {
 public:
  std::string Load() override {
    char* text = salvo_js_account_load();
    if (!text) return "";
    std::string out(text);
    std::free(text);
    return out;
  }
  void Save(const std::string& record) override { salvo_js_account_save(record.c_str()); }
};

PageAccountStorage& AccountStorage() {
  static PageAccountStorage s;
  return s;
}

std::string LoadStore() {
  char* text = salvo_js_store_load();
  if (!text) return "";
  std::string out(text);
  std::free(text);
  return out;
}

}  // namespace

int QueuedRandom::Range(int min, int max) {
  while (!queue_.empty()) {
    int v = queue_.front();
    queue_.pop_front();
    if (v >= min && v < max) return v;
  }
  return device_.Range(min, max);
}

WebGame::WebGame(const std::function<void(ComponentRegistry&)>& register_components, AssetReader assets,
                 bool test_build)
    : test_build_(test_build), touch_([this](float x, float y) { return scene_->HitTest(x, y); }) {
  // A phone game's cap on full-screen advertisements; the test build shows
  // every one unless its page asks for the cap.
  auto ads = std::make_unique<HouseAds>([this] { return engine_ ? engine_->Time() : 0.0; }, 0.5,
                                        test_build ? HouseAds::Cap{} : HouseAds::PhoneCap());
  ads_ = ads.get();
  EngineServices services;
  services.assets = assets;
  services.ads = std::move(ads);
  services.store = std::make_unique<WebKeyValueStore>(
      LoadStore, [](const std::string& text) { salvo_js_store_save(text.c_str()); },
      [](const std::string& problem) { salvo_js_log(1, problem.c_str()); });
  if (test_build_) {
    auto r = std::make_unique<QueuedRandom>();
    random_ = r.get();
    services.random = std::move(r);
  }
  EngineHooks hooks;
  hooks.log = [this](LogLevel level, std::string_view text) {
    std::string line(text);
    salvo_js_log(static_cast<int>(level), line.c_str());
    if (test_build_) {
      log_.emplace_back(level, std::move(line));
      if (log_.size() > 500) log_.erase(log_.begin());
    }
  };
  hooks.sound = [this](const Clip& c) {
    salvo_js_play(c.name.c_str());
    if (test_build_) {
      sounds_.push_back(c.name);
      if (sounds_.size() > 200) sounds_.erase(sounds_.begin());
    }
  };
  hooks.vibrate = [this](int ms) {
    salvo_js_vibrate(ms);
    if (test_build_) {
      vibrations_.push_back(ms);
      if (vibrations_.size() > 200) vibrations_.erase(vibrations_.begin());
    }
  };
  engine_ = std::make_unique<EngineCore>(std::move(services), std::move(hooks));
  if (register_components) register_components(engine_->mutable_registry());
  engine_->SetFrameStep(1, 60);
  webclient::Options options;
  options.log = [this](LogLevel level, const std::string& text) { engine_->Log(level, text); };
  auto client = std::make_unique<webclient::WebClient>(Transport(), *engine_, PageSeconds, options,
                                                       &AccountStorage());
  client_ = client.get();
  engine_->set_database_and_auth(std::move(client));
  engine_->AddFrameHook([this] {
    ads_->Tick();
    client_->Tick();
  });
  presentation_ = std::make_unique<Presentation>(*engine_);
  scene_ = std::make_unique<SceneBuilder>(*engine_, *presentation_, ads_);
}

WebGame::~WebGame() {
  // The engine stops and destroys its services (the ads and the client
  // among them) itself; components may still call them while they go.
  engine_.reset();
}

std::string WebGame::Start(const std::string& first_screen) { return engine_->LoadScreenNow(first_screen).message; }

void WebGame::Resize(float css_width, float css_height) {
  if (css_width < 1 || css_height < 1) return;
  width_ = css_width;
  height_ = css_height;
  engine_->SetScreenSize(static_cast<int>(std::lround(css_width)), static_cast<int>(std::lround(css_height)));
  scene_->SetCanvas(css_width, css_height);
  redraw_ = true;
}

void WebGame::Pointer(int kind, float x, float y) { events_.push_back({kind, x, y}); }

void WebGame::ControlText(int id, const std::string& text) {
  auto it = control_objects_.find(id);
  if (it == control_objects_.end()) return;
  for (Object* o : engine_->LiveObjects())
    if (o == it->second && o->input()) o->input()->set_text(text);
}

void WebGame::ControlValue(int id, int value) {
  auto it = control_objects_.find(id);
  if (it == control_objects_.end()) return;
  for (Object* o : engine_->LiveObjects())
    if (o == it->second && o->dropdown()) o->dropdown()->set_value(value);
}

void WebGame::Key(int kind) { events_.push_back({10 + kind, 0, 0}); }

const Object* WebGame::Alive(const Object* o) const {
  if (!o) return nullptr;
  for (Object* live : engine_->LiveObjects())
    if (live == o) return o;
  return nullptr;
}

void WebGame::MoveFocus(int step) {
  const auto list = scene_->Focusable();
  if (list.empty()) {
    focused_ = nullptr;
    return;
  }
  const int n = static_cast<int>(list.size());
  int at = -1;
  for (int i = 0; i < n; ++i)
    if (list[i] == focused_) at = i;
  at = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
  focused_ = list[at];
  const bool form = focused_->input() || focused_->dropdown();
  salvo_js_focus(form ? ControlId(focused_) : 0);
  redraw_ = true;
}

void WebGame::AnimationFrame(double now) {
  if (closed_) return;
  const double cpu_start = emscripten_get_now();
  if (quitting_) {
    client_->Tick();
    if (!client_->Busy() || now - quit_at_ > kQuitFlushSeconds) {
      closed_ = true;
      salvo_js_closed();
      emscripten_cancel_main_loop();
    }
    return;
  }
  if (last_now_ < 0) last_now_ = now;
  banked_ += std::min(now - last_now_, kStep * kMaxStepsPerAnimationFrame);
  last_now_ = now;
  int steps = 0;
  while (banked_ + 1e-9 >= kStep && steps < kMaxStepsPerAnimationFrame) {
    Step();
    banked_ -= kStep;
    ++steps;
    if (engine_->quit_requested()) break;
  }
  if (engine_->quit_requested()) {
    quitting_ = true;
    quit_at_ = now;
    Draw(true);
    return;
  }
  // Nothing the engine or the advertisements show changed: not even the
  // frame is worked out.
  std::string ads = ads_->interstitial_state() + (ads_->banner_showing() ? "+banner" : "");
  if (ads != drawn_ads_) {
    drawn_ads_ = std::move(ads);
    redraw_ = true;
  }
  if (redraw_ || (steps > 0 && engine_->changed())) {
    engine_->ClearChanged();
    Draw(false);
  }
  frame_figures_.push_back({emscripten_get_now() - cpu_start, draw_ms_, steps});
  draw_ms_ = 0;
  if (frame_figures_.size() > 4000) frame_figures_.erase(frame_figures_.begin(), frame_figures_.begin() + 1000);
}

void WebGame::Step() {
  bool released = false;
  while (!events_.empty() && !released) {
    PointerEvent e = events_.front();
    events_.pop_front();
    if (e.kind >= 10) {
      // The keyboard: Tab and Shift+Tab move the focus, Enter and Space press.
      keyboard_ = true;
      focused_ = Alive(focused_);
      if (e.kind == 11 || e.kind == 12) MoveFocus(e.kind == 11 ? 1 : -1);
      if (e.kind == 13 && focused_ && !scene_->InterstitialShown()) {
        Object* o = const_cast<Object*>(focused_);
        if (o->button()) o->button()->Press();
        else if (o->toggle()) o->toggle()->Press();
      }
      if (e.kind == 13 && scene_->InterstitialShown()) ads_->CloseShownAd();
      redraw_ = true;
      continue;
    }
    released = touch_.Feed(e.kind, e.x, e.y);
    if (e.kind == TouchRules::kDown) keyboard_ = false;
    // A held control looks pressed, and no longer once let go.
    if (e.kind == TouchRules::kDown || e.kind == TouchRules::kCancel) redraw_ = true;
  }
  PointerInput p;
  if (released) {
    const TouchRules::Release r = touch_.TakeRelease();
    switch (r.action) {
      case TouchRules::Release::Action::PressControl:
        if (r.control->button()) r.control->button()->Press();
        else if (r.control->toggle()) r.control->toggle()->Press();
        break;
      case TouchRules::Release::Action::CloseAd:
        ads_->CloseShownAd();
        break;
      case TouchRules::Release::Action::WorldTap:
        p.mode = PointerInput::Mode::ScreenPoint;
        p.x = r.x;
        p.y = r.y;
        p.released = true;
        break;
      case TouchRules::Release::Action::Nothing:
        break;
    }
    redraw_ = true;
  } else if (touch_.active() && !scene_->InterstitialShown()) {
    p.mode = PointerInput::Mode::ScreenPoint;
    p.x = touch_.x();
    p.y = touch_.y();
  }
  engine_->SetPointer(p);
  const std::string screen_before = engine_->ActiveScreenName();
  engine_->RunFrame();
  if (engine_->ActiveScreenName() != screen_before) {
    touch_.ForgetPressTarget();
    focused_ = nullptr;
  }
  // A mouse over a control it can press: a hand cursor and a lighter control.
  const Object* hovered = nullptr;
  if (touch_.hovering() && !touch_.finger_down() && !scene_->InterstitialShown()) {
    TapTarget t = scene_->HitTest(touch_.x(), touch_.y());
    if (t.kind == TapTarget::Kind::Control && engine_->CanPress(*t.object)) hovered = t.object;
  }
  if (hovered != hovered_) {
    hovered_ = hovered;
    redraw_ = true;
  }
  const int cursor = hovered || (scene_->InterstitialShown() && scene_->HitTest(touch_.x(), touch_.y()).kind ==
                                                                      TapTarget::Kind::AdClose)
                         ? 1
                         : 0;
  if (cursor != cursor_) {
    cursor_ = cursor;
    salvo_js_cursor(cursor);
  }
}

int WebGame::PictureId(const std::string& name) {
  auto it = pictures_.find(name);
  if (it != pictures_.end()) return it->second;
  int id = static_cast<int>(pictures_.size()) + 1;
  pictures_[name] = id;
  salvo_js_picture(id, name.c_str());
  return id;
}

namespace {
// Collects the picture fields of a component.
class PictureFields : public PassingDescriber {
 public:
  std::vector<std::string> names;
  void Field(const char*, Sprite& v) override {
    if (!v.empty()) names.push_back(v.name);
  }
  void Field(const char*, std::vector<Sprite>& v) override {
    for (auto& s : v)
      if (!s.empty()) names.push_back(s.name);
  }
};
}  // namespace

void WebGame::Prefetch(const Frame& f) {
  std::map<std::pair<int, int>, int> sizes;
  for (auto& c : f.commands)
    if (c.kind == DrawCommand::Kind::Picture && c.world)
      ++sizes[{static_cast<int>(std::lround(c.box.w * 4)), static_cast<int>(std::lround(c.box.h * 4))}];
  std::pair<int, int> common{0, 0};
  int most = 0;
  for (auto& [size, n] : sizes)
    if (n > most) {
      most = n;
      common = size;
    }
  PictureFields fields;
  engine_->ForEachComponent([&](Component& c) { c.Describe(fields); });
  for (auto& name : fields.names) {
    int id = PictureId(name);
    if (most > 0) salvo_js_picture_hint(id, common.first / 4.0f, common.second / 4.0f);
  }
  // The hidden panels and the advertisements, at the sizes they will show.
  Frame ahead = scene_->BuildAhead();
  std::set<std::pair<std::string, int>> texts;
  for (auto& c : ahead.commands) {
    if (c.kind == DrawCommand::Kind::Picture) salvo_js_picture_hint(PictureId(c.picture), c.box.w, c.box.h);
    if (c.kind == DrawCommand::Kind::Text && texts.insert({c.text, static_cast<int>(c.size * 100)}).second)
      salvo_js_text_hint(c.text.c_str(), c.size, c.box.w);
  }
}

int WebGame::ControlId(const Object* o) {
  auto it = control_ids_.find(o);
  if (it != control_ids_.end() && it->second.second == o->name()) return it->second.first;
  int id = next_control_++;
  control_ids_[o] = {id, o->name()};
  control_objects_[id] = o;
  return id;
}

void WebGame::Draw(bool force) {
  const double start = emscripten_get_now();
  focused_ = Alive(focused_);
  SceneBuilder::Marks marks;
  marks.pressed = touch_.held();
  marks.hovered = Alive(hovered_);
  marks.focused = keyboard_ ? focused_ : nullptr;
  Frame f = scene_->Build(marks);
  // Form controls: every frame is cheap for the page (it compares before it
  // touches an element), and a typed text must not be overwritten late.
  salvo_js_controls_begin();
  std::unordered_map<const Object*, std::pair<int, std::string>> seen;
  for (auto& c : f.controls) {
    int id = ControlId(c.object);
    seen[c.object] = control_ids_[c.object];
    json::array options;
    for (auto& o : c.options) options.emplace_back(o);
    salvo_js_control(id, c.kind, c.box.x, c.box.y, c.box.w, c.box.h, c.size, c.text.c_str(), c.placeholder.c_str(),
                     c.input_type, json::serialize(options).c_str(), c.value, c.enabled ? 1 : 0);
  }
  salvo_js_controls_end();
  for (auto it = control_objects_.begin(); it != control_objects_.end();)
    it = seen.count(it->second) ? std::next(it) : control_objects_.erase(it);
  control_ids_ = std::move(seen);

  if (engine_->ActiveScreenName() != prefetched_screen_ || engine_->frame_count() < prefetched_load_) {
    prefetched_screen_ = engine_->ActiveScreenName();
    prefetched_load_ = engine_->frame_count();
    Prefetch(f);
  }
  if (std::string live = scene_->LiveText(); live != live_) {
    live_ = std::move(live);
    salvo_js_live(live_.c_str());
  }
  if (!force && !redraw_ && f.digest == drawn_digest_) {
    draw_ms_ += emscripten_get_now() - start;
    return;
  }
  redraw_ = false;
  drawn_digest_ = f.digest;
  ++draws_;
  salvo_js_frame_begin(f.background.r, f.background.g, f.background.b);
  for (auto& c : f.commands) {
    const Box& b = c.box;
    switch (c.kind) {
      case DrawCommand::Kind::Picture:
        salvo_js_draw_picture(PictureId(c.picture), b.x, b.y, b.w, b.h, c.color.r, c.color.g, c.color.b, c.color.a);
        break;
      case DrawCommand::Kind::Text:
        salvo_js_draw_text(c.text.c_str(), b.x, b.y, b.w, b.h, c.size, c.align, c.color.r, c.color.g, c.color.b,
                           c.color.a);
        break;
      case DrawCommand::Kind::Fill:
        salvo_js_fill_rect(b.x, b.y, b.w, b.h, c.radius, c.color.r, c.color.g, c.color.b, c.color.a);
        break;
      case DrawCommand::Kind::Stroke:
        salvo_js_stroke_rect(b.x, b.y, b.w, b.h, c.radius, c.line, c.color.r, c.color.g, c.color.b, c.color.a);
        break;
    }
  }
  salvo_js_frame_end();
  draw_ms_ += emscripten_get_now() - start;
}

std::string WebGame::StateJson() {
  json::object root;
  root["screen"] = engine_->ActiveScreenName();
  root["frame"] = engine_->frame_count();
  root["time"] = engine_->Time();
  root["quit"] = engine_->quit_requested();
  root["closed"] = closed_;
  root["draws"] = draws_;
  TileRule rule;
  rule.is_tile = [](Component& c, const json::object& f) {
    return c.object().child("NewSprite") && f.contains("isMine");
  };
  rule.more = [this](Component& c, json::object& t) {
    Object* number = c.object().child("NewSprite");
    t["number"] = number->sprite() ? number->sprite()->sprite().name : "";
    auto col = c.object().sprite() ? c.object().sprite()->color() : Color{};
    t["tint"] = json::array{col.r, col.g, col.b, col.a};
    Box b = scene_->WorldBox(c.object());
    t["box"] = json::array{b.x, b.y, b.w, b.h};
  };
  ComponentsJson components = DumpComponents(*engine_, rule);
  root["fields"] = std::move(components.fields);
  root["tiles"] = std::move(components.tiles);
  // What the screen shows: texts, panels and controls with their boxes.
  json::object objects;
  for (Object* o : engine_->LiveObjects()) {
    if (!o->rect().set) continue;
    json::object e;
    Box b = scene_->ScreenBox(*o);
    e["box"] = json::array{b.x, b.y, b.w, b.h};
    e["active"] = o->active_in_hierarchy();
    e["opacity"] = scene_->Opacity(*o);
    if (o->text()) {
      e["text"] = o->text()->text();
      e["font"] = presentation_->StyleOf(*o).text_size * width_ / 1080.0f;
      auto c = o->text()->color();
      e["color"] = json::array{c.r, c.g, c.b, c.a};
    }
    if (o->image()) e["picture"] = o->image()->sprite().name;
    if (o->panel()) e["blocks"] = o->panel()->blocks();
    if (o->button() || o->toggle()) e["pressable"] = engine_->CanPress(*o);
    if (o->toggle()) e["on"] = o->toggle()->is_on();
    if (o->input()) e["input"] = o->input()->text();
    if (o->dropdown()) {
      json::array opts;
      for (auto& s : o->dropdown()->options()) opts.emplace_back(s);
      e["options"] = std::move(opts);
      e["value"] = o->dropdown()->value();
    }
    objects[o->name()] = std::move(e);
  }
  root["objects"] = std::move(objects);
  root["store"] = StoreJson(engine_->store());
  const auto& r = ads_->record();
  root["ads"] = json::object{{"interstitial", ads_->interstitial_state()},
                             {"banner", ads_->banner_showing()},
                             {"shows", r.shows},
                             {"closes", r.closes},
                             {"show_requests", r.show_requests}};
  Box close = scene_->AdCloseBox();
  root["ads"].as_object()["close_box"] = json::array{close.x, close.y, close.w, close.h};
  root["live"] = live_;
  root["focused"] = focused_ && keyboard_ ? focused_->name() : "";
  root["connected"] = client_->Connected();
  root["pending_writes"] = client_->PendingWrites();
  if (auto u = client_->CurrentUser()) root["uid"] = u->uid;
  json::array log;
  for (auto& [level, text] : log_) log.push_back(json::array{static_cast<int>(level), text});
  root["log"] = std::move(log);
  json::array sounds;
  for (auto& n : sounds_) sounds.emplace_back(n);
  root["sounds"] = std::move(sounds);
  json::array vibrations;
  for (int ms : vibrations_) vibrations.emplace_back(ms);
  root["vibrations"] = std::move(vibrations);
  json::array ms;
  json::array draw_ms, steps;
  for (auto& f : frame_figures_) {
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
