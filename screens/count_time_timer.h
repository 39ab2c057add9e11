// The turn clocks of an online match: `CountTimeTimer` on the host's screen,
// `CountTimeTimerB` on the guest's. A clock is the switch that lets the local
// player touch tiles: while it runs (`oynayayimmi`) it counts the turn time
// down from 1000 seconds on its two labels and its indicator shows the
// three-shot picture; stopped, it shows the idle picture. Running out of time
// loses the match as quitting would: the clock stops and the match session
// writes the player's loss code (with the reason, so both phones say why).
// Once the match has ended the clock is halted for good.
//
// The toggle `BayrakDegistir` decides by the name of the picture its own
// `image22` shows: the idle picture's name switches on, any other switches
// off. The match screens give the clock an indicator pair of its own, apart
// from the board's mode indicator, so the board's mode toggle never changes
// what the clock's toggle does.
//
// The guest's clock, when it switches on, also puts the guest's board in
// firing mode.
#pragma once

#include <string>

#include "platform/engine.h"
#include "services/match_session.h"

namespace salvo {

namespace turn_clock {

inline constexpr float kTurnSeconds = 1000.0f;

// The remaining seconds as the labels show them: rounded to a whole number
// (halves away from zero), at least two digits ("1000", "999", "07", "00").
std::string FormatSeconds(float seconds);

}  // namespace turn_clock

template <class Derived>
class TurnClock : public Component, public MatchClock {
 public:
  Image* image2 = nullptr;
  Image* image22 = nullptr;
  Sprite mineSpriteDummy;  // idle
  Sprite mineSprite3lu;    // running
  Text* zorluk21 = nullptr;
  Text* zorluk22 = nullptr;
  bool oynayayimmi = false;
  float currenTime = 0;

  void Describe(Describer& d) override {
    d.Field("image2", image2);
    d.Field("image22", image22);
    d.Field("mineSpriteDummy", mineSpriteDummy);
    d.Field("mineSprite3lu", mineSprite3lu);
    d.Field("zorluk21", zorluk21);
    d.Field("zorluk22", zorluk22);
    d.Field("oynayayimmi", oynayayimmi);
    d.Field("currenTime", currenTime);
    d.Field("halted", halted);
    d.Method("BayrakDegistirAc", [this] { BayrakDegistirAc(); });
    d.Method("BayrakDegistirKapat", [this] { BayrakDegistirKapat(); });
    d.Method("BayrakDegistir", [this] { BayrakDegistir(); });
    d.Method("Oynatma", [this] { Oynatma(); });
    d.Method("OynaBakalim", [this] { OynaBakalim(); });
  }

  // The clock is the match session's clock while it lives.
  void Awake() override {
    if (MatchSession* s = MatchSession::Instance(engine()))
      s->Attach(static_cast<MatchClock*>(this));
  }
  void OnDestroyed() override {
    if (MatchSession* s = MatchSession::Instance(engine()))
      s->Detach(static_cast<MatchClock*>(this));
  }

  // Stopped, showing the idle picture.
  void Start() override {
    oynayayimmi = false;
    Show(mineSpriteDummy);
  }

  void Update() override {
    if (!oynayayimmi) return;
    currenTime -= engine().DeltaTime();
    const std::string shown = turn_clock::FormatSeconds(currenTime);
    if (zorluk21) zorluk21->set_text(shown);
    if (zorluk22) zorluk22->set_text(shown);
    if (currenTime <= 0) {
      currenTime = 0;
      BayrakDegistirKapat();
      if (MatchSession* s = MatchSession::Instance(engine())) s->Forfeit(EndReason::TimeUp);
    }
  }

  // ---- The match session's clock ----
  bool Running() const override { return oynayayimmi; }
  void SwitchOn() override { BayrakDegistirAc(); }
  void SwitchOff() override { BayrakDegistirKapat(); }
  void Toggle() override { BayrakDegistir(); }
  void Halt() override {
    halted = true;
    BayrakDegistirKapat();
  }

  bool halted = false;  // the match has ended: the clock never runs again

  void BayrakDegistirAc() {
    if (halted) return;
    Show(mineSprite3lu);
    currenTime = turn_clock::kTurnSeconds;
    oynayayimmi = true;
    self().OnSwitchedOn();
  }

  void BayrakDegistirKapat() {
    oynayayimmi = false;
    Show(mineSpriteDummy);
  }

  void BayrakDegistir() {
    if (image22 && image22->sprite().name == mineSpriteDummy.name)
      BayrakDegistirAc();
    else
      BayrakDegistirKapat();
  }

  void Oynatma() { BayrakDegistirKapat(); }

  // A fresh count without touching the pictures.
  void OynaBakalim() {
    if (halted) return;
    currenTime = turn_clock::kTurnSeconds;
    oynayayimmi = true;
  }

  void OnSwitchedOn() {}

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  void Show(const Sprite& s) {
    if (image2) image2->set_sprite(s);
    if (image22) image22->set_sprite(s);
  }
};

class CountTimeTimer : public TurnClock<CountTimeTimer> {
  SALVO_COMPONENT(CountTimeTimer)
};

class CountTimeTimerB : public TurnClock<CountTimeTimerB> {
  SALVO_COMPONENT(CountTimeTimerB)

 public:
  // The guest's board goes to firing mode.
  void OnSwitchedOn();
};

}  // namespace salvo
