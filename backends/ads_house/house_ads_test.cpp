/*
 * Drives the house advertising service by a frame counter instead of real time, so load delays,
 * closes and caps fall on exact frames. A test moves time by raising the counter and calling Tick
 * for that frame, then compares interstitial_state, banner_showing and the counters in record()
 * with what was asked. Closed handlers run inside Tick, so a close shows its effect one frame
 * later.
 */
#include "backends/ads_house/house_ads.h"

#include <gtest/gtest.h>

#include <iterator>

namespace salvo {
namespace {

// The service on a hand-driven clock of 60 frames per second.
struct Clock {
  int frame = 0;
  double now() const { return frame / 60.0; }
};

class HouseAdsTest : public ::testing::Test {
 protected:
  Clock clock;
  // Declared after clock, because the lambda reads it through `this`; members are built in order
  // and destroyed in reverse, so the clock outlives the service.
  HouseAds ads{[this] { return clock.now(); }};
  void Frames(int n) {
    for (int i = 0; i < n; ++i) {
      ++clock.frame;
      ads.Tick();
    }
  }
};

TEST_F(HouseAdsTest, AnInterstitialLoadsAfterTheDelayAndReportsEachCloseOnTheNextFrame) {
  ads.Initialize("app");
  auto ad = ads.CreateInterstitial("unit");
  int closed = 0;
  ad->OnClosed([&] { ++closed; });
  EXPECT_EQ(ads.interstitial_state(), "created");
  ad->Load({});
  EXPECT_EQ(ads.interstitial_state(), "loading");
  // Load at time 0 makes the ad due at 0.5 s. Frame 29 is 0.483 s and too early; frame 30 is
  // exactly 0.5 s.
  Frames(29);
  EXPECT_FALSE(ad->IsLoaded());
  Frames(1);  // 0.5 s
  EXPECT_TRUE(ad->IsLoaded());
  ad->Show();
  EXPECT_EQ(ads.interstitial_state(), "shown");
  EXPECT_TRUE(ad->IsLoaded()) << "loaded until the player closes it";
  ad->Show();  // a second showing moment in the same frame: asked, not shown twice
  EXPECT_TRUE(ads.CloseShownAd());
  EXPECT_FALSE(ad->IsLoaded()) << "a closed advertisement is used up";
  EXPECT_FALSE(ads.CloseShownAd());
  // CloseShownAd only marks the close as pending; the handler waits for the next Tick, which
  // clears the mark, so later frames do not report it again.
  EXPECT_EQ(closed, 0);
  Frames(1);
  EXPECT_EQ(closed, 1);
  Frames(5);
  EXPECT_EQ(closed, 1);
  const auto& r = ads.record();
  EXPECT_EQ(r.app_id, "app");
  EXPECT_EQ(r.interstitial_unit, "unit");
  EXPECT_EQ(r.show_requests, 2);
  EXPECT_EQ(r.shows, 1);
  EXPECT_EQ(r.closes, 1);
  ad.reset();
  EXPECT_EQ(ads.interstitial_state(), "none");
  EXPECT_EQ(ads.record().released, 1);
}

TEST_F(HouseAdsTest, ShowBeforeLoadingShowsNothingAndAClosedHandlerMayReplaceTheAd) {
  std::unique_ptr<Interstitial> current = ads.CreateInterstitial("unit");
  // Captured by reference, so `next` can pass itself on to the replacement ad and has to stay
  // alive as long as frames run.
  std::function<void()> next = [&] {
    current = ads.CreateInterstitial("unit");  // releases the closed one inside its own handler
    current->OnClosed(next);
    current->Load({});
  };
  current->OnClosed(next);
  current->Show();
  EXPECT_EQ(ads.record().shows, 0);
  current->Load({});
  Frames(30);
  current->Show();
  ads.CloseShownAd();
  Frames(1);
  // The replacement was created during this Tick, which walks a copy of the list, and its own 0.5
  // s has only begun.
  EXPECT_EQ(ads.interstitial_state(), "loading");
  EXPECT_EQ(ads.record().interstitials_created, 2);
  EXPECT_EQ(ads.record().released, 1);
}

TEST_F(HouseAdsTest, TheBannerIsRecordedFromCreationToRelease) {
  auto banner = ads.CreateBanner("bottom-unit", AdPosition::Bottom);
  // Creating a banner is not enough: banner_showing counts loaded banners that are still alive.
  EXPECT_FALSE(ads.banner_showing());
  banner->Load({});
  EXPECT_TRUE(ads.banner_showing());
  banner.reset();
  EXPECT_FALSE(ads.banner_showing());
  const auto& r = ads.record();
  EXPECT_EQ(r.banner_unit, "bottom-unit");
  EXPECT_EQ(r.banners_created, 1);
  EXPECT_EQ(r.banners_loaded, 1);
  EXPECT_EQ(r.banners_released, 1);
}

// The phone cap over a visit, with the game's own pattern: each showing
// moment asks until a loaded ad is there; a close loads the next one.
TEST(HouseAdsCap, NoAdInTheFirstGameAndAtMostOnePerThreeMinutes) {
  Clock clock;
  HouseAds ads([&] { return clock.now(); }, 0.5, HouseAds::PhoneCap());
  std::unique_ptr<Interstitial> ad = ads.CreateInterstitial("unit");
  std::function<void()> next = [&] {
    ad = ads.CreateInterstitial("unit");
    ad->OnClosed(next);
    ad->Load({});
  };
  ad->OnClosed(next);
  ad->Load({});
  auto at = [&](double seconds) {
    // The small margin keeps a rounding difference in frame / 60.0 from costing one frame more; 20
    // s is frame 1200.
    while (clock.now() + 1e-9 < seconds) {
      ++clock.frame;
      ads.Tick();
    }
  };
  // A moment of the game: two routines asking in the same frame, as the
  // game's showing routine does for a won game and a sign-up at once.
  auto moment = [&](double seconds) {
    at(seconds);
    ad->Show();
    ad->Show();
    const bool shown = ads.interstitial_state() == "shown";
    if (shown) ads.CloseShownAd();
    return shown;
  };
  struct Case {
    double at;
    bool shown;
    const char* why;
  };
  // With PhoneCap (180 s, skip 1) the first Show at 20 s uses up the skip, and the second is
  // declined for falling in the same frame. At 50 s nothing has been shown yet, so the ad appears;
  // 229 - 50 = 179 is too soon, 230.5 - 50 = 180.5 is enough.
  const Case cases[] = {
      {20, false, "the end of the first game of the visit"},
      {50, true, "the second game (the first game's two requests counted as one moment)"},
      {120, false, "70 s after the last one"},
      {229, false, "179 s after the last one"},
      {230.5, true, "three minutes after the last one"},
      {233, false, "right after the last one"},
  };
  int shown = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(moment(c.at), c.shown) << c.why << " (" << c.at << " s)";
    shown += c.shown;
  }
  const auto& r = ads.record();
  EXPECT_EQ(r.shows, shown);
  // Four declined moments with two requests each give 8. In a shown moment the second Show finds
  // the ad already on screen and is not counted as capped.
  EXPECT_EQ(r.capped, 2 * (static_cast<int>(std::size(cases)) - shown));
  EXPECT_EQ(r.show_requests, 2 * static_cast<int>(std::size(cases)));
  at(234);
  EXPECT_TRUE(ad->IsLoaded()) << "a declined advertisement stays loaded for the next moment";
}

TEST_F(HouseAdsTest, WithoutACapEveryMomentShowsALoadedAd) {
  auto ad = ads.CreateInterstitial("unit");
  ad->Load({});
  Frames(30);
  ad->Show();
  EXPECT_EQ(ads.interstitial_state(), "shown");
  EXPECT_EQ(ads.record().capped, 0);
}

TEST(HouseAdsLifetime, AdvertisementsMayOutliveTheService) {
  std::unique_ptr<Interstitial> ad;
  {
    HouseAds ads([] { return 0.0; });
    ad = ads.CreateInterstitial("unit");
  }
  // The ad shares the service's state, clock included, so loading still works; with no Tick left
  // to finish it, it stays unloaded.
  ad->Load({});
  EXPECT_FALSE(ad->IsLoaded());
  ad.reset();
}

}  // namespace
}  // namespace salvo
