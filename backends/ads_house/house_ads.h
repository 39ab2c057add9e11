// The house advertising service (platform/ads.h): our own advertisements, no
// outside network. An interstitial finishes loading `load_delay` seconds of
// frame time after `Load` and counts as loaded until it is closed; `Show`
// puts it on screen (once: later calls only count as requests); the player closes it
// (headless: `CloseShownAd`; the web client draws it and calls the same), and
// the closed handlers run at the next frame. The banner stands at the bottom.
//
// A cap, as real providers have one (off unless set): `Show` declines (the
// advertisement stays loaded, nothing is shown) within `min_interval` seconds
// of the last one shown, and the first `skip_first` requests of a visit are
// declined, so the first game of a visit ends on its result, never an ad.
//
// `Tick` must be called once per frame from the frame loop (the engine's frame
// hooks do it); the clock is the engine's, and is let go at `Stop`. Everything the game asked for is
// recorded in `record()` for tests and the scenario console.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ads.h"

namespace salvo {

struct HouseAdCap {
  double min_interval = 0;  // seconds between two shown advertisements
  int skip_first = 0;       // show requests of a visit declined at its start
};

class HouseAds : public AdService {
 public:
  struct Record {
    std::string app_id;
    bool initialized = false;
    int interstitials_created = 0;
    int loads = 0;
    int show_requests = 0;  // Show() calls
    int shows = 0;          // Show() calls that put a loaded ad on screen
    int capped = 0;         // Show() calls of a loaded ad that the cap declined
    int closes = 0;
    int released = 0;       // interstitials released
    int banners_created = 0;
    int banners_loaded = 0;
    int banners_released = 0;
    std::string interstitial_unit;
    std::string banner_unit;
  };
  // State of the most recent interstitial that is not released:
  // "none", "created", "loading", "loaded", "shown", "closed".
  std::string interstitial_state() const;
  bool banner_showing() const;

  using Cap = HouseAdCap;
  // The cap of a phone game: at most one per three minutes, none in the first game.
  static Cap PhoneCap() { return Cap{180, 1}; }

  HouseAds(std::function<double()> clock, double load_delay = 0.5, Cap cap = {});
  void set_cap(Cap cap);
  ~HouseAds() override;

  void Initialize(const std::string& app_id) override;
  std::unique_ptr<Interstitial> CreateInterstitial(const std::string& ad_unit_id) override;
  std::unique_ptr<Banner> CreateBanner(const std::string& ad_unit_id, AdPosition position) override;
  // Lets the clock go; from then on `Tick` does nothing (no load finishes, no
  // close is reported) and time stands where the last `Tick` found it.
  void Stop() override;

  // The frame loop's part: finishes loads that are due, reports closes.
  void Tick();
  // The player closes the shown interstitial. False when none is shown.
  bool CloseShownAd();

  const Record& record() const;

  struct State;  // shared with the advertisements handed out

 private:
  std::shared_ptr<State> state_;
};

}  // namespace salvo
