// Advertising: the interstitial's show routines and reloads over a scripted
// advertising service, and the banner's single instance over the house ads.
#include "services/reklam.h"

#include <gtest/gtest.h>

#include "engine/headless/headless_game.h"
#include "game/build_settings.h"
#include "game/components.h"

namespace salvo {
namespace {

// An advertising service whose interstitials load when the test says so.
// A loaded interstitial stays loaded until it is closed or released.
class ScriptedAds : public AdService {
 public:
  struct Ad {
    std::string unit;
    bool loaded = false;
    bool released = false;
    int load_requests = 0;
    int shows = 0;
    std::vector<std::function<void()>> closed;
  };
  class Handle : public Interstitial {
   public:
    explicit Handle(std::shared_ptr<Ad> ad) : ad_(std::move(ad)) {}
    ~Handle() override { ad_->released = true; }
    void Load(const AdRequest& r) override {
      EXPECT_TRUE(r.keywords.empty() && r.test_devices.empty()) << "requests carry no options";
      ++ad_->load_requests;
    }
    bool IsLoaded() const override { return ad_->loaded; }
    void Show() override { ++ad_->shows; }
    void OnClosed(std::function<void()> h) override { ad_->closed.push_back(std::move(h)); }

   private:
    std::shared_ptr<Ad> ad_;
  };

  void Initialize(const std::string&) override {}
  std::unique_ptr<Interstitial> CreateInterstitial(const std::string& unit) override {
    ads.push_back(std::make_shared<Ad>());
    ads.back()->unit = unit;
    return std::make_unique<Handle>(ads.back());
  }
  std::unique_ptr<Banner> CreateBanner(const std::string&, AdPosition) override { return nullptr; }
  void Stop() override {}

  // The player closes the advertisement `i`.
  void Close(size_t i) {
    ads[i]->loaded = false;
    auto handlers = ads[i]->closed;
    for (auto& h : handlers) h();
  }
  int TotalShows() const {
    int n = 0;
    for (auto& a : ads) n += a->shows;
    return n;
  }

  std::vector<std::shared_ptr<Ad>> ads;
};

class Interstitials : public ::testing::Test {
 protected:
  void SetUp() override {
    ads_ = &game_.UseAds(std::make_unique<ScriptedAds>());
    reklam_ = ReklamSc::Instance(game_.engine());
    ASSERT_NE(reklam_, nullptr);
    game_.Step();  // its start creates the first interstitial
    ASSERT_EQ(ads_->ads.size(), 1u);
  }

  HeadlessGame game_{SALVO_ASSETS_DIR, RegisterGameComponents};
  ScriptedAds* ads_ = nullptr;  // owned by the game's engine
  ReklamSc* reklam_ = nullptr;
};

TEST_F(Interstitials, StartLoadsTheFirstForTheBuildsUnit) {
  EXPECT_EQ(ads_->ads[0]->unit, settings::kAdInterstitialUnitId);
  EXPECT_EQ(reklam_->adUnitId, settings::kAdInterstitialUnitId);
  EXPECT_EQ(ads_->ads[0]->load_requests, 1);
  EXPECT_EQ(ads_->ads[0]->closed.size(), 1u);  // subscribed once
}

TEST_F(Interstitials, ShowingMomentsWaitForTheLoadWithoutLimit) {
  reklam_->ReklamZamani();
  reklam_->StartRoutine(reklam_->ReklamiGoster());
  game_.Advance(30);
  EXPECT_EQ(ads_->TotalShows(), 0);
  ads_->ads[0]->loaded = true;
  game_.Step();
  EXPECT_EQ(ads_->ads[0]->shows, 2);  // both waiting moments ask in the same frame
  game_.Advance(5);
  EXPECT_EQ(ads_->TotalShows(), 2);  // and are done
}

TEST_F(Interstitials, ClosingLoadsTheNextAtOnce) {
  ads_->ads[0]->loaded = true;
  reklam_->ReklamZamani();
  game_.Step();
  ASSERT_EQ(ads_->ads[0]->shows, 1);
  ads_->Close(0);
  ASSERT_EQ(ads_->ads.size(), 2u);
  EXPECT_EQ(ads_->ads[1]->load_requests, 1);
  EXPECT_EQ(ads_->ads[1]->closed.size(), 1u);
  EXPECT_EQ(reklam_->reklamObjesi.get() != nullptr, true);
  game_.Step();
  EXPECT_TRUE(ads_->ads[0]->released);  // released, once its closed event is over
  // The next moment shows the new one once it has loaded.
  reklam_->ReklamZamani();
  game_.Advance(1);
  EXPECT_EQ(ads_->ads[1]->shows, 0);
  ads_->ads[1]->loaded = true;
  game_.Step();
  EXPECT_EQ(ads_->ads[1]->shows, 1);
  EXPECT_EQ(ads_->ads[0]->shows, 1);
}

TEST_F(Interstitials, AfterReklamKapatAMomentFindsNone) {
  ads_->ads[0]->loaded = true;
  reklam_->ReklamKapat();
  EXPECT_TRUE(ads_->ads[0]->released);
  EXPECT_EQ(reklam_->reklamObjesi, nullptr);
  reklam_->ReklamZamani();
  game_.Advance(10);
  EXPECT_EQ(ads_->TotalShows(), 0);
  EXPECT_EQ(ads_->ads.size(), 1u);  // only YeniReklamAl creates a new one
  // The moment is still waiting: a new interstitial that loads is shown.
  reklam_->YeniReklamAl();
  ads_->ads[1]->loaded = true;
  game_.Step();
  EXPECT_EQ(ads_->ads[1]->shows, 1);
}

// The interstitial lives on the kept holder: its waiting moments survive
// screen changes.
TEST_F(Interstitials, SurvivesScreenChanges) {
  reklam_->ReklamZamani();
  ASSERT_EQ(game_.LoadScreen("Scene1").message, "");
  ASSERT_EQ(game_.LoadScreen("GirisSayfasiFilo").message, "");
  EXPECT_EQ(ReklamSc::Instance(game_.engine()), reklam_);
  ads_->ads[0]->loaded = true;
  game_.Step();
  EXPECT_EQ(ads_->ads[0]->shows, 1);
}

TEST(Banner, OneBannerForTheWholeRun) {
  HeadlessGame game(SALVO_ASSETS_DIR, RegisterGameComponents);
  ASSERT_EQ(game.LoadScreen("GirisSayfasiFilo").message, "");
  game.Step();
  const auto& rec = game.ads().record();
  EXPECT_TRUE(rec.initialized);
  EXPECT_EQ(rec.app_id, settings::kAdAppId);
  EXPECT_EQ(rec.banner_unit, settings::kAdBannerUnitId);
  EXPECT_EQ(rec.banners_created, 1);
  EXPECT_EQ(rec.banners_loaded, 1);
  EXPECT_TRUE(game.ads().banner_showing());
  ReklamScBanner* first = ReklamScBanner::State(game.engine()).Instance;
  ASSERT_NE(first, nullptr);

  // Back on the first screen, its second banner component is a duplicate.
  for (const char* screen : {"Minesweeper", "GirisSayfasiFilo", "Scene1", "GirisSayfasiFilo"}) {
    ASSERT_EQ(game.LoadScreen(screen).message, "");
    game.Step(2);
    EXPECT_EQ(game.FindAll<ReklamScBanner>(), std::vector<ReklamScBanner*>{first}) << screen;
  }
  EXPECT_EQ(rec.banners_created, 1);
  EXPECT_EQ(rec.banners_released, 0);
  EXPECT_TRUE(game.ads().banner_showing());

  first->ReklamKapat();
  EXPECT_EQ(rec.banners_released, 1);
  EXPECT_FALSE(game.ads().banner_showing());
}

TEST(Banner, EachGameInstanceHasItsOwn) {
  HeadlessGame a(SALVO_ASSETS_DIR, RegisterGameComponents);
  HeadlessGame b(SALVO_ASSETS_DIR, RegisterGameComponents);
  ASSERT_EQ(a.LoadScreen("GirisSayfasiFilo").message, "");
  ASSERT_EQ(b.LoadScreen("GirisSayfasiFilo").message, "");
  a.Step();
  b.Step();
  EXPECT_EQ(a.ads().record().banners_created, 1);
  EXPECT_EQ(b.ads().record().banners_created, 1);
}

}  // namespace
}  // namespace salvo
