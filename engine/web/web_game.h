// The web backend: the engine core driven by the browser's animation frames
// on the real clock, drawn on the page's canvas, fed by touch and mouse, with
// sound through WebAudio, the key-value store in localStorage, house
// advertisements drawn over the game, and the database and accounts of
// salvo-server through the page's WebSocket and fetch (backends/webclient).
//
// Frames (frame_pacer.h): fixed engine steps of 1/60 s on the real clock, a
// frame drawn only when what it shows changed. What is drawn comes from the
// scene (scene.h), the form controls over the canvas are kept in step by
// form_controls.h, the pictures prepared ahead by picture_prefetch.h; the
// canvas and the services' side of the page are page_canvas.h and
// page_services.h. This class wires them to the engine, feeds it the page's
// input, and passes its sounds, vibrations, log lines, cursor and screen
// reader's text on to the page.
//
// Pointer (the rules in touch_rules.h): the page reports down, move, up and
// cancel in canvas CSS pixels. A release lands in exactly one engine frame. A
// release on a button or toggle (the same one the press began on) presses it;
// a release on the world, after a press that began on no control, reaches the
// world as the engine's pointer at that point, so a tile under it gets its
// tap. A mouse hovering is the pointer too; a finger is only while it touches.
//
// Ending: Engine::Quit stops the frames; once the database has no write in
// flight and no account deletion is on its way (or after two seconds) the
// page shows its closed screen.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "backends/ads_house/house_ads.h"
#include "backends/webclient/web_client.h"
#include "engine/core/engine_core.h"
#include "engine/web/form_controls.h"
#include "engine/web/frame_pacer.h"
#include "engine/web/page_canvas.h"
#include "engine/web/picture_prefetch.h"
#include "engine/web/presentation.h"
#include "engine/web/queued_random.h"
#include "engine/web/scene.h"
#include "engine/web/state_export.h"
#include "engine/web/touch_rules.h"
#include "platform/status.h"

namespace salvo::web {

class WebGame {
 public:
  WebGame(const std::function<void(ComponentRegistry&)>& register_components, AssetReader assets, bool test_build);
  ~WebGame();

  // Starts the first screen: ok, or why it could not be loaded (the screen
  // load's Status).
  Status Start(const std::string& first_screen);

  // From the page.
  void Resize(float css_width, float css_height);
  void Pointer(int kind, float x, float y);  // kind: 0 move, 1 down, 2 up, 3 cancel, 4 leave
  void ControlText(int id, const std::string& text);
  void ControlValue(int id, int value);
  // A key: 1 Tab, 2 Shift+Tab (the next or previous control), 3 Enter or
  // Space (presses the focused button or toggle).
  void Key(int kind);
  void PictureArrived() { redraw_.Ask(); }
  // One animation frame at `now` seconds of the page clock.
  void AnimationFrame(double now);

  EngineCore& engine() { return *engine_; }
  HouseAds& ads() { return *ads_; }
  webclient::WebClient& client() { return *client_; }
  QueuedRandom* random() { return random_; }
  bool closed() const { return closed_; }

  // Test build: the engine's state as JSON (screen, components' fields,
  // tiles, store, ads, log, frame figures).
  std::string StateJson();

 private:
  struct PointerEvent {
    int kind;
    float x, y;
  };
  void Step();  // one engine frame with the pending input
  void Draw(bool force);
  void MoveFocus(int step);
  // `o` if it is still a live object, else nullptr.
  const Object* Alive(const Object* o) const;

  HouseAds* ads_ = nullptr;                  // owned by the engine
  webclient::WebClient* client_ = nullptr;  // owned by the engine
  std::unique_ptr<EngineCore> engine_;
  std::unique_ptr<Presentation> presentation_;
  std::unique_ptr<SceneBuilder> scene_;
  QueuedRandom* random_ = nullptr;  // owned by the engine (test build only)
  bool test_build_;

  FramePacer pacer_;
  RedrawRule redraw_;
  QuitFlush quit_;
  bool closed_ = false;

  PageCanvas canvas_;
  std::unique_ptr<FormControlSync> controls_;
  std::unique_ptr<PicturePrefetch> pictures_;

  std::deque<PointerEvent> events_;
  TouchRules touch_;
  const Object* hovered_ = nullptr;  // the control under a mouse
  const Object* focused_ = nullptr;  // the control the keyboard reached
  bool keyboard_ = false;            // the focus ring shows since a key was used
  int cursor_ = -1;
  std::string live_;

  TestRecord record_;
  double draw_ms_ = 0;  // of the animation frame under way
};

}  // namespace salvo::web
