/*
 * Shows interstitial ads one after another and keeps a single banner across screens. An
 * interstitial is loaded at start, shown by a routine once ready, and replaced when the player
 * closes it. The banner's first instance registers itself in Awake, which Start relies on before
 * it creates the ad.
 */
#include "services/reklam.h"

#include "game/build_settings.h"

namespace salvo {

ReklamSc::ReklamSc() : adUnitId(settings::kAdInterstitialUnitId) {}

void ReklamSc::Describe(Describer& d) {
  d.Field("adUnitId", adUnitId);
  d.Method("YeniReklamAl", [this] { YeniReklamAl(); });
  d.Method("ReklamiGoster", [this] { StartRoutine(ReklamiGoster()); });
  d.Method("ReklamZamani", [this] { ReklamZamani(); });
  d.Method("ReklamKapat", [this] { ReklamKapat(); });
}

void ReklamSc::Start() { YeniReklamAl(); }

void ReklamSc::Update() { released_.clear(); }

void ReklamSc::Release() {
  if (!reklamObjesi) return;
  // The closed handler runs from inside the ad it replaces, so that ad is parked here and
  // destroyed at the next Update, not under its own callback.
  if (in_closed_event_)
    released_.push_back(std::move(reklamObjesi));
  else
    reklamObjesi.reset();
}

void ReklamSc::YeniReklamAl() {
  Release();
  reklamObjesi = engine().ads().CreateInterstitial(adUnitId);
  if (!reklamObjesi) return;
  reklamObjesi->OnClosed([this] {
    in_closed_event_ = true;
    YeniReklamAl();
    in_closed_event_ = false;
  });
  reklamObjesi->Load(AdRequest{});
}

// Checks once a frame until an ad is loaded; with none present it keeps waiting and shows
// whichever comes later.
Routine ReklamSc::ReklamiGoster() {
  for (;;) {
    if (reklamObjesi && reklamObjesi->IsLoaded()) {
      reklamObjesi->Show();
      co_return;
    }
    co_await NextFrame{};
  }
}

void ReklamSc::ReklamZamani() { StartRoutine(ReklamiGoster()); }

void ReklamSc::ReklamKapat() { Release(); }

void ReklamScBanner::Describe(Describer& d) {
  d.Method("ReklamKapat", [this] { ReklamKapat(); });
}

void ReklamScBanner::Awake() { InstantiateController(); }

void ReklamScBanner::InstantiateController() {
  ClassWide& state = State(engine());
  if (state.Instance == nullptr) {
    state.Instance = this;
    engine().KeepAcrossScreens(&object());
  } else if (state.Instance != this) {
    engine().Destroy(&object());
  }
}

void ReklamScBanner::Start() {
  if (State(engine()).Instance != this) return;  // a duplicate never creates a banner
  engine().ads().Initialize(settings::kAdAppId);
  // Frees the old banner before the new one is created, so the two never coexist.
  reklamObjesi.reset();
  reklamObjesi = engine().ads().CreateBanner(settings::kAdBannerUnitId, AdPosition::Bottom);
  if (reklamObjesi) reklamObjesi->Load(AdRequest{});
}

void ReklamScBanner::ReklamKapat() { reklamObjesi.reset(); }

void ReklamScBanner::OnDestroyed() {
  ClassWide& state = State(engine());
  // A destroyed duplicate must leave the survivor's registration alone.
  if (state.Instance == this) state.Instance = nullptr;
}

}  // namespace salvo
