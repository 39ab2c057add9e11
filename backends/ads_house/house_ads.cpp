#include "backends/ads_house/house_ads.h"

#include <algorithm>

namespace salvo {

namespace {
constexpr double kEpsilon = 1e-6;
}

struct HouseInterstitialState {
  enum class Phase { Created, Loading, Loaded, Shown, Closed };
  Phase phase = Phase::Created;
  double ready_at = 0;
  bool close_pending = false;
  std::vector<std::function<void()>> handlers;
};

struct HouseAds::State {
  std::function<double()> clock;  // empty once stopped
  double last_tick = 0;           // the clock at the last Tick: the time once stopped
  double Now() const { return clock ? clock() : last_tick; }
  double load_delay;
  HouseAds::Cap cap;
  double last_shown = -1;  // clock time of the last shown ad; < 0 before the first
  int requests_of_loaded = 0;
  Record record;
  // Live interstitials, oldest first; an advertisement outlives the service
  // safely because both hold this state.
  std::vector<std::shared_ptr<HouseInterstitialState>> interstitials;
  int banners_live = 0;
  int banners_loaded_live = 0;
};

namespace {

class HouseInterstitial : public Interstitial {
 public:
  HouseInterstitial(std::shared_ptr<HouseAds::State> s, std::shared_ptr<HouseInterstitialState> me)
      : s_(std::move(s)), me_(std::move(me)) {}
  ~HouseInterstitial() override {
    ++s_->record.released;
    auto& v = s_->interstitials;
    v.erase(std::remove(v.begin(), v.end(), me_), v.end());
  }
  void Load(const AdRequest&) override {
    ++s_->record.loads;
    me_->phase = HouseInterstitialState::Phase::Loading;
    me_->ready_at = s_->Now() + s_->load_delay;
  }
  // Loaded until closed: several show routines that wait side by side all see
  // it loaded in the same frame and all ask to show it; it is shown once.
  bool IsLoaded() const override {
    return me_->phase == HouseInterstitialState::Phase::Loaded || me_->phase == HouseInterstitialState::Phase::Shown;
  }
  void Show() override {
    ++s_->record.show_requests;
    if (me_->phase != HouseInterstitialState::Phase::Loaded) return;
    if (Capped()) {
      ++s_->record.capped;
      return;
    }
    s_->last_shown = s_->Now();
    ++s_->record.shows;
    me_->phase = HouseInterstitialState::Phase::Shown;
  }
  void OnClosed(std::function<void()> handler) override { me_->handlers.push_back(std::move(handler)); }

 private:
  // A request for a loaded advertisement that the cap declines. Requests made
  // in the frame of one already declined count once: several showing routines
  // waiting side by side stand for one moment of the game.
  bool Capped() {
    const auto& cap = s_->cap;
    const double now = s_->Now();
    if (s_->requests_of_loaded < cap.skip_first) {
      if (now != last_declined_at_) ++s_->requests_of_loaded;
      last_declined_at_ = now;
      return true;
    }
    if (now == last_declined_at_) return true;
    return s_->last_shown >= 0 && now - s_->last_shown + kEpsilon < cap.min_interval;
  }
  double last_declined_at_ = -1;
  std::shared_ptr<HouseAds::State> s_;
  std::shared_ptr<HouseInterstitialState> me_;
};

class HouseBanner : public Banner {
 public:
  explicit HouseBanner(std::shared_ptr<HouseAds::State> s) : s_(std::move(s)) { ++s_->banners_live; }
  ~HouseBanner() override {
    ++s_->record.banners_released;
    --s_->banners_live;
    if (loaded_) --s_->banners_loaded_live;
  }
  void Load(const AdRequest&) override {
    ++s_->record.banners_loaded;
    if (!loaded_) ++s_->banners_loaded_live;
    loaded_ = true;
  }

 private:
  std::shared_ptr<HouseAds::State> s_;
  bool loaded_ = false;
};

}  // namespace

HouseAds::HouseAds(std::function<double()> clock, double load_delay, Cap cap) : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  state_->load_delay = load_delay;
  state_->cap = cap;
}

HouseAds::~HouseAds() = default;

void HouseAds::set_cap(Cap cap) { state_->cap = cap; }

void HouseAds::Initialize(const std::string& app_id) {
  state_->record.app_id = app_id;
  state_->record.initialized = true;
}

std::unique_ptr<Interstitial> HouseAds::CreateInterstitial(const std::string& ad_unit_id) {
  ++state_->record.interstitials_created;
  state_->record.interstitial_unit = ad_unit_id;
  auto me = std::make_shared<HouseInterstitialState>();
  state_->interstitials.push_back(me);
  return std::make_unique<HouseInterstitial>(state_, me);
}

std::unique_ptr<Banner> HouseAds::CreateBanner(const std::string& ad_unit_id, AdPosition) {
  ++state_->record.banners_created;
  state_->record.banner_unit = ad_unit_id;
  return std::make_unique<HouseBanner>(state_);
}

// The clock is not read here: its owner may be going already.
void HouseAds::Stop() { state_->clock = nullptr; }

void HouseAds::Tick() {
  if (!state_->clock) return;  // stopped: nothing is reported any more
  const double now = state_->clock();
  state_->last_tick = now;
  // Copied: a closed handler may release and create interstitials.
  auto live = state_->interstitials;
  for (auto& ad : live) {
    if (ad->phase == HouseInterstitialState::Phase::Loading && now + kEpsilon >= ad->ready_at)
      ad->phase = HouseInterstitialState::Phase::Loaded;
    if (ad->close_pending) {
      ad->close_pending = false;
      auto handlers = ad->handlers;
      for (auto& h : handlers) h();
    }
  }
}

bool HouseAds::CloseShownAd() {
  for (auto& ad : state_->interstitials)
    if (ad->phase == HouseInterstitialState::Phase::Shown) {
      ad->phase = HouseInterstitialState::Phase::Closed;
      ad->close_pending = true;
      ++state_->record.closes;
      return true;
    }
  return false;
}

const HouseAds::Record& HouseAds::record() const { return state_->record; }

std::string HouseAds::interstitial_state() const {
  if (state_->interstitials.empty()) return "none";
  switch (state_->interstitials.back()->phase) {
    case HouseInterstitialState::Phase::Created: return "created";
    case HouseInterstitialState::Phase::Loading: return "loading";
    case HouseInterstitialState::Phase::Loaded: return "loaded";
    case HouseInterstitialState::Phase::Shown: return "shown";
    case HouseInterstitialState::Phase::Closed: return "closed";
  }
  return "none";
}

bool HouseAds::banner_showing() const { return state_->banners_loaded_live > 0; }

}  // namespace salvo
