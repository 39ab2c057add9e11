// The web backend: the engine core driven by the browser's animation frames
// on the real clock, drawn on the page's canvas, fed by touch and mouse, with
// sound through WebAudio, the key-value store in localStorage, house
// advertisements drawn over the game, and the database and accounts of
// salvo-server through the page's WebSocket and fetch (backends/webclient).
//
// Frames: the engine runs fixed steps of 1/60 s; each animation frame runs as
// many steps as the real time since the last one calls for (at most 15: after
// a pause, such as a hidden tab, the game time resumes rather than racing).
// A frame is drawn only when what it shows differs from the last drawn one.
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
#include <unordered_map>
#include <vector>

#include "backends/ads_house/house_ads.h"
#include "backends/webclient/web_client.h"
#include "engine/core/engine_core.h"
#include "engine/web/presentation.h"
#include "engine/web/scene.h"
#include "engine/web/touch_rules.h"

namespace salvo::web {

// Random numbers of the test build: queued values first, then the device's.
class QueuedRandom : public RandomSource {
 public:
  void Queue(const std::vector<int>& v) { queue_.insert(queue_.end(), v.begin(), v.end()); }
  int Range(int min, int max) override;

 private:
  std::deque<int> queue_;
  DeviceRandomSource device_;
};

class WebGame {
 public:
  WebGame(const std::function<void(ComponentRegistry&)>& register_components, AssetReader assets, bool test_build);
  ~WebGame();

  // Starts the first screen.
  std::string Start(const std::string& first_screen);

  // From the page.
  void Resize(float css_width, float css_height);
  void Pointer(int kind, float x, float y);  // kind: 0 move, 1 down, 2 up, 3 cancel, 4 leave
  void ControlText(int id, const std::string& text);
  void ControlValue(int id, int value);
  // A key: 1 Tab, 2 Shift+Tab (the next or previous control), 3 Enter or
  // Space (presses the focused button or toggle).
  void Key(int kind);
  void PictureArrived() { redraw_ = true; }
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
  void Step();                     // one engine frame with the pending input
  void Draw(bool force);
  int PictureId(const std::string& name);
  // After a screen load: the pictures the screen's components may show later
  // (their picture fields) are fetched now and prepared at the size of the
  // screen's most common world sprite (the tiles).
  void Prefetch(const Frame& f);
  int ControlId(const Object* o);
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

  float width_ = 360, height_ = 640;
  double last_now_ = -1, banked_ = 0;
  bool redraw_ = true;
  uint64_t drawn_digest_ = 0;
  std::string drawn_ads_;
  std::string prefetched_screen_;
  int64_t prefetched_load_ = -1;

  std::deque<PointerEvent> events_;
  TouchRules touch_;
  const Object* hovered_ = nullptr;  // the control under a mouse
  const Object* focused_ = nullptr;  // the control the keyboard reached
  bool keyboard_ = false;            // the focus ring shows since a key was used
  int cursor_ = -1;
  std::string live_;

  std::unordered_map<std::string, int> pictures_;
  std::unordered_map<const Object*, std::pair<int, std::string>> control_ids_;
  std::unordered_map<int, const Object*> control_objects_;
  int next_control_ = 1;

  bool quitting_ = false, closed_ = false;
  double quit_at_ = 0;

  std::vector<std::pair<LogLevel, std::string>> log_;  // test build: the last lines
  std::vector<std::string> sounds_;                     // test build: the clips played
  std::vector<int> vibrations_;                         // test build: the vibrations asked for (ms)
  // CPU time of recent animation frames: the whole frame, its drawing part,
  // the engine frames it ran (for the benchmark and the tests).
  struct FrameFigure {
    double ms, draw_ms;
    int steps;
  };
  std::vector<FrameFigure> frame_figures_;
  double draw_ms_ = 0;
  int64_t draws_ = 0;
};

}  // namespace salvo::web
