// Advertising: `ReklamSc` owns the interstitial (full-screen advertisement)
// shown at fixed moments, `ReklamScBanner` the bottom banner of the whole run.
// Both keep their advertisement alive across screen changes. The app id and
// the ad unit ids are build settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ads.h"
#include "platform/engine.h"
#include "services/singleton.h"

namespace salvo {

class ReklamSc : public Singleton<ReklamSc> {
  SALVO_COMPONENT(ReklamSc)

 public:
  ReklamSc();

  std::unique_ptr<Interstitial> reklamObjesi;
  std::string adUnitId;

  void Describe(Describer& d) override;
  void Start() override;
  void Update() override;

  // Releases the current interstitial and starts loading a new one, which
  // reloads itself the same way when the player closes it.
  void YeniReklamAl();
  // Routine: shows the interstitial as soon as one has loaded, waiting frame
  // by frame without limit. Several may wait at once; each shows it.
  Routine ReklamiGoster();
  // Starts ReklamiGoster on this component.
  void ReklamZamani();
  // Releases the current interstitial; afterwards there is none.
  void ReklamKapat();

 private:
  // An interstitial released from inside its own closed event is kept until
  // the next frame, so the advertising service never runs on a destroyed
  // object.
  std::vector<std::unique_ptr<Interstitial>> released_;
  bool in_closed_event_ = false;
  void Release();
};

class ReklamScBanner : public Component {
  SALVO_COMPONENT(ReklamScBanner)

 public:
  // The one banner component of the run (per game instance).
  struct ClassWide {
    ReklamScBanner* Instance = nullptr;
  };
  static ClassWide& State(Engine& engine) { return engine.ClassState<ClassWide>(); }

  std::unique_ptr<Banner> reklamObjesi;

  void Describe(Describer& d) override;
  void Awake() override;
  void Start() override;
  void OnDestroyed() override;

  // Registers the first banner component of the run and keeps it across
  // screens; a later one is a duplicate and removes itself at once.
  void InstantiateController();
  void ReklamKapat();
};

}  // namespace salvo
