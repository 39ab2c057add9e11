// When the browser client steps the engine and draws, worked out from the
// page clock's times and the engine's state, so no browser is needed.
//
// Steps: the engine runs fixed steps of 1/60 s; each animation frame runs as
// many steps as the real time since the last one calls for, at most 15 (after
// a pause, such as a hidden tab, the game time resumes rather than racing);
// the rest of the time is kept for the next animation frame.
//
// Drawing: a frame is worked out only when something beyond the engine asked
// for it (a picture arrived, the canvas changed, input marked a control) or
// steps ran and the engine's state changed; it is drawn only when what it
// shows (its digest) differs from the last drawn one, unless asked or forced.
//
// Ending: once the engine asked to quit, the page closes when the database
// has nothing in flight, or after two seconds.
#pragma once

#include <cstdint>
#include <string>

namespace salvo::web {

class FramePacer {
 public:
  static constexpr double kStep = 1.0 / 60;
  static constexpr int kMaxSteps = 15;

  // A new animation frame at `now` seconds of the page clock.
  void Begin(double now);
  // Whether another engine step is due in this animation frame; takes it.
  bool TakeStep();
  // The steps taken since Begin.
  int steps() const { return steps_; }

 private:
  double last_now_ = -1, banked_ = 0;
  int steps_ = 0;
};

class RedrawRule {
 public:
  // Something the engine does not know of changed what the frame shows.
  void Ask() { asked_ = true; }
  // What the advertisements show this frame ("shown+banner", ...); a change
  // asks for a redraw.
  void Ads(const std::string& state);
  // Whether this animation frame's picture is worked out at all.
  bool WorkOut(int steps, bool engine_changed) const { return asked_ || (steps > 0 && engine_changed); }
  // Whether the frame worked out with `digest` is drawn; if so it becomes
  // the last drawn one.
  bool Draw(uint64_t digest, bool force);
  int64_t draws() const { return draws_; }

 private:
  bool asked_ = true;  // the first frame is drawn
  uint64_t drawn_digest_ = 0;
  std::string drawn_ads_;
  int64_t draws_ = 0;
};

class QuitFlush {
 public:
  static constexpr double kSeconds = 2.0;

  // The engine asked to quit at `now`.
  void Start(double now) {
    started_ = true;
    at_ = now;
  }
  bool started() const { return started_; }
  // Whether the page may close now, with the database `busy` or not.
  bool Done(double now, bool busy) const { return started_ && (!busy || now - at_ > kSeconds); }

 private:
  bool started_ = false;
  double at_ = 0;
};

}  // namespace salvo::web
