/*
 * Runs the engine inside a web page. The constructor wires the engine's services and hooks to the
 * page's functions and builds the scene on top. Pointer and key events are queued as they come;
 * AnimationFrame asks the pacer how many engine frames are due, and each Step takes events from
 * the queue before running one. Draw follows when something shown may have changed. When the
 * engine asks to quit, a last frame is drawn and later calls tick the client until the game can
 * close.
 */
#include "engine/web/web_game.h"

#include <emscripten.h>

#include <cmath>

#include "engine/web/js_boundary.h"
#include "engine/web/keyboard_focus.h"
#include "engine/web/page_services.h"
#include "engine/web/web_store.h"

namespace salvo::web {

namespace {

// A player's press of a button or toggle.
void Press(Object& o) {
  if (o.button()) o.button()->Press();
  else if (o.toggle()) o.toggle()->Press();
}

}  // namespace

// The order of construction matters. The lambdas for the hit test and the advertisements' clock
// use the scene and the engine, which do not exist yet when the lambdas are made, so neither may
// need them before they are built; the clock returns 0 until then.
WebGame::WebGame(const std::function<void(ComponentRegistry&)>& register_components, AssetReader assets,
                 bool test_build)
    : test_build_(test_build), touch_([this](float x, float y) { return scene_->HitTest(x, y); }) {
  // A phone game's cap on full-screen advertisements; the test build shows
  // every one unless its page asks for the cap.
  auto ads = std::make_unique<HouseAds>([this] { return engine_ ? engine_->Time() : 0.0; }, 0.5,
                                        test_build ? HouseAds::Cap{} : HouseAds::PhoneCap());
  // A plain pointer kept before ownership moves into the services; the same is done for the random
  // source and the client. These pointers are valid only as long as the engine is.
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
    if (test_build_) record_.Log(level, std::move(line));
  };
  hooks.sound = [this](const Clip& c) {
    salvo_js_play(c.name.c_str());
    if (test_build_) record_.Sound(c.name);
  };
  hooks.vibrate = [this](int ms) {
    salvo_js_vibrate(ms);
    if (test_build_) record_.Vibration(ms);
  };
  engine_ = std::make_unique<EngineCore>(std::move(services), std::move(hooks));
  if (register_components) register_components(engine_->mutable_registry());
  engine_->SetFrameStep(1, 60);
  webclient::Options options;
  options.log = [this](LogLevel level, const std::string& text) { engine_->Log(level, text); };
  // The client needs the engine for its construction, so it is handed over afterwards and not
  // along with the other services.
  auto client = std::make_unique<webclient::WebClient>(Transport(), *engine_, PageSeconds, options,
                                                       &AccountStorage());
  client_ = client.get();
  engine_->set_database_and_auth(std::move(client));
  // Both advance with the engine's frames. While quitting no frames run, so AnimationFrame ticks
  // the client itself.
  engine_->AddFrameHook([this] {
    ads_->Tick();
    client_->Tick();
  });
  presentation_ = std::make_unique<Presentation>(*engine_);
  scene_ = std::make_unique<SceneBuilder>(*engine_, *presentation_, ads_);
  controls_ = std::make_unique<FormControlSync>(*engine_);
  pictures_ = std::make_unique<PicturePrefetch>(*engine_, canvas_);
}

WebGame::~WebGame() {
  // The engine stops and destroys its services (the ads and the client
  // among them) itself; components may still call them while they go.
  engine_.reset();
}

Status WebGame::Start(const std::string& first_screen) { return engine_->LoadScreenNow(first_screen); }

// Sizes below one pixel are ignored and the last size stays. The engine gets whole pixels and the
// scene the exact size: a width of 411.6 is 412 for the engine and 411.6 for the canvas.
void WebGame::Resize(float css_width, float css_height) {
  if (css_width < 1 || css_height < 1) return;
  engine_->SetScreenSize(static_cast<int>(std::lround(css_width)), static_cast<int>(std::lround(css_height)));
  scene_->SetCanvas(css_width, css_height);
  redraw_.Ask();
}

// Queued, not handled at once, so input takes effect at the start of an engine frame.
void WebGame::Pointer(int kind, float x, float y) { events_.push_back({kind, x, y}); }

void WebGame::ControlText(int id, const std::string& text) { controls_->Text(id, text); }

void WebGame::ControlValue(int id, int value) { controls_->Value(id, value); }

// Keys share the pointer's queue, which keeps the order between the two. Adding 10 sets them apart
// from the pointer kinds 0 to 4: key 1 becomes 11 (focus forward), 2 becomes 12 (back) and 3
// becomes 13 (press).
void WebGame::Key(int kind) { events_.push_back({10 + kind, 0, 0}); }

// Compares addresses and never follows the pointer, so it may be asked about an object that has
// since been destroyed.
const Object* WebGame::Alive(const Object* o) const {
  if (!o) return nullptr;
  for (Object* live : engine_->LiveObjects())
    if (live == o) return o;
  return nullptr;
}

void WebGame::MoveFocus(int step) {
  focused_ = NextFocus(scene_->Focusable(), focused_, step);
  if (!focused_) return;
  const bool form = focused_->input() || focused_->dropdown();
  // Text inputs and dropdowns have an element of their own on the page, named by its id; 0 is
  // passed for other controls.
  salvo_js_focus(form ? controls_->IdOf(*focused_) : 0);
  redraw_.Ask();
}

void WebGame::AnimationFrame(double now) {
  if (closed_) return;
  const double cpu_start = emscripten_get_now();
  // Shutting down: the client is ticked on each animation frame until the quit is done, which
  // depends on the time passed and on whether the client is still busy.
  if (quit_.started()) {
    client_->Tick();
    if (quit_.Done(now, client_->Busy())) {
      closed_ = true;
      salvo_js_closed();
      emscripten_cancel_main_loop();
    }
    return;
  }
  pacer_.Begin(now);
  while (pacer_.TakeStep()) {
    Step();
    // Steps still due are dropped, so no engine frame runs after the request to quit.
    if (engine_->quit_requested()) break;
  }
  if (engine_->quit_requested()) {
    quit_.Start(now);
    // Forced, so the last state is drawn even if the redraw rules see no reason for it.
    Draw(true);
    return;
  }
  // Nothing the engine or the advertisements show changed: not even the
  // frame is worked out.
  redraw_.Ads(ads_->interstitial_state() + (ads_->banner_showing() ? "+banner" : ""));
  if (redraw_.WorkOut(pacer_.steps(), engine_->changed())) {
    // Cleared before drawing, so a change flagged while drawing still counts for the next
    // animation frame.
    engine_->ClearChanged();
    Draw(false);
  }
  // Recorded in each build, unlike the log, sounds and vibrations. The drawing part is 0 when no
  // draw took place, because it is reset after each record.
  record_.Frame({emscripten_get_now() - cpu_start, draw_ms_, pacer_.steps()});
  draw_ms_ = 0;
}

void WebGame::Step() {
  bool released = false;
  // Stops at the first release and leaves the rest queued. Two quick taps (down, up, down, up)
  // therefore need two steps, and neither release is lost.
  while (!events_.empty() && !released) {
    PointerEvent e = events_.front();
    events_.pop_front();
    if (e.kind >= 10) {
      // The keyboard: Tab and Shift+Tab move the focus, Enter and Space press.
      keyboard_ = true;
      // The focused object may have been destroyed since the last key, so it is checked before it
      // is used.
      focused_ = Alive(focused_);
      if (e.kind == 11 || e.kind == 12) MoveFocus(e.kind == 11 ? 1 : -1);
      if (e.kind == 13 && focused_ && !scene_->InterstitialShown()) Press(const_cast<Object&>(*focused_));
      if (e.kind == 13 && scene_->InterstitialShown()) ads_->CloseShownAd();
      redraw_.Ask();
      continue;
    }
    released = touch_.Feed(e.kind, e.x, e.y);
    // Hides the focus ring but keeps the focused control, so the next Tab goes on from there.
    if (e.kind == TouchRules::kDown) keyboard_ = false;
    // A held control looks pressed, and no longer once let go.
    if (e.kind == TouchRules::kDown || e.kind == TouchRules::kCancel) redraw_.Ask();
  }
  PointerInput p;
  if (released) {
    const TouchRules::Release r = touch_.TakeRelease();
    switch (r.action) {
      case TouchRules::Release::Action::PressControl:
        // The press happens before the engine's frame below, so that frame already sees its
        // effect. The pointer input stays empty, which keeps the same tap from also reaching the
        // world.
        Press(*r.control);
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
    redraw_.Ask();
  } else if (touch_.active() && !scene_->InterstitialShown()) {
    p.mode = PointerInput::Mode::ScreenPoint;
    p.x = touch_.x();
    p.y = touch_.y();
  }
  // Set in every step, even when empty; otherwise the engine could see the last frame's release
  // again.
  engine_->SetPointer(p);
  const std::string screen_before = engine_->ActiveScreenName();
  engine_->RunFrame();
  if (engine_->ActiveScreenName() != screen_before) {
    // Both refer to controls of the screen that just went.
    touch_.ForgetPressTarget();
    focused_ = nullptr;
  }
  // A mouse over a control it can press: a hand cursor and a lighter control.
  const Object* hovered = nullptr;
  if (touch_.hovering() && !touch_.finger_down() && !scene_->InterstitialShown()) {
    TapTarget t = scene_->HitTest(touch_.x(), touch_.y());
    if (t.kind == TapTarget::Kind::Control && engine_->CanPress(*t.object)) hovered = t.object;
  }
  // Redraws only when the control under the mouse changes, not on each movement.
  if (hovered != hovered_) {
    hovered_ = hovered;
    redraw_.Ask();
  }
  // 1 over a control that can be pressed or over the close button of a full-screen advertisement,
  // 0 elsewhere. The page is told only when it changes.
  const int cursor = hovered || (scene_->InterstitialShown() && scene_->HitTest(touch_.x(), touch_.y()).kind ==
                                                                      TapTarget::Kind::AdClose)
                         ? 1
                         : 0;
  if (cursor != cursor_) {
    cursor_ = cursor;
    salvo_js_cursor(cursor);
  }
}

// Builds the frame and brings the page in line with it. The form controls, pictures and screen
// reader text are updated on each call, while the canvas is painted only if the frame's digest or
// the force flag calls for it.
void WebGame::Draw(bool force) {
  const double start = emscripten_get_now();
  focused_ = Alive(focused_);
  SceneBuilder::Marks marks;
  marks.pressed = touch_.held();
  // Kept from an earlier step, so the object may be gone by now.
  marks.hovered = Alive(hovered_);
  marks.focused = keyboard_ ? focused_ : nullptr;
  Frame f = scene_->Build(marks);
  // Form controls: every frame is cheap for the page (it compares before it
  // touches an element), and a typed text must not be overwritten late.
  canvas_.Controls(f, controls_->Show(f.controls));
  pictures_->AfterFrame(f, *scene_);
  if (std::string live = scene_->LiveText(); live != live_) {
    live_ = std::move(live);
    salvo_js_live(live_.c_str());
  }
  if (redraw_.Draw(f.digest, force)) canvas_.Draw(f, *pictures_);
  draw_ms_ += emscripten_get_now() - start;
}

std::string WebGame::StateJson() {
  PageState page;
  page.closed = closed_;
  page.draws = redraw_.draws();
  page.live = live_;
  // Reported only while the keyboard was used last, the same condition under which Draw marks the
  // focus.
  page.focused = focused_ && keyboard_ ? focused_->name() : "";
  page.connected = client_->Connected();
  page.pending_writes = client_->PendingWrites();
  if (auto u = client_->CurrentUser()) page.uid = u->uid;
  // Written with its namespace because this method's own name hides the free function.
  return salvo::web::StateJson(*engine_, *scene_, *presentation_, *ads_, page, record_);
}

}  // namespace salvo::web
