// The web test build's state export: the engine's state as JSON for the
// browser tests (screen, components' fields, tiles, what the screen shows
// with its boxes, store, advertisements, log, sounds, vibrations, frame
// figures), from the engine and the scene alone, so it runs natively too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/ads_house/house_ads.h"
#include "engine/core/engine_core.h"
#include "engine/web/presentation.h"
#include "engine/web/scene.h"

namespace salvo::web {

// What the browser client keeps for the export: the last lines logged, clips
// played and vibrations asked for (test build only), and the CPU time of
// recent animation frames (for the benchmark and the tests). Each is bounded.
class TestRecord {
 public:
  struct FrameFigure {
    double ms, draw_ms;  // the whole animation frame, its drawing part
    int steps;           // the engine frames it ran
  };
  static constexpr size_t kLogLines = 500, kSounds = 200, kVibrations = 200, kFrames = 4000;

  void Log(LogLevel level, std::string line);
  void Sound(std::string clip);
  void Vibration(int ms);
  void Frame(FrameFigure f);

  const std::vector<std::pair<LogLevel, std::string>>& log() const { return log_; }
  const std::vector<std::string>& sounds() const { return sounds_; }
  const std::vector<int>& vibrations() const { return vibrations_; }
  const std::vector<FrameFigure>& frames() const { return frames_; }

 private:
  std::vector<std::pair<LogLevel, std::string>> log_;
  std::vector<std::string> sounds_;
  std::vector<int> vibrations_;
  std::vector<FrameFigure> frames_;
};

// The page's side of the export.
struct PageState {
  bool closed = false;
  int64_t draws = 0;
  std::string live;     // what the screen reader was told last
  std::string focused;  // the control the keyboard's focus ring shows on
  bool connected = false;
  int pending_writes = 0;
  std::optional<std::string> uid;  // the signed-in account
};

std::string StateJson(EngineCore& engine, const SceneBuilder& scene, const Presentation& presentation, HouseAds& ads,
                      const PageState& page, const TestRecord& record);

}  // namespace salvo::web
