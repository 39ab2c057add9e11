// The main menu "GirisSayfasiFilo": `AnaEkranSc` animates the screen when it
// opens, lets the player choose solo or online play with two toggles and
// offers start, information and quit buttons. `GameManager` gives another
// screen the same growing background. `ScreenLink` is a button target that
// opens one named screen (the information screen's way back).
#pragma once

#include <cstdint>
#include <string>

#include "platform/engine.h"

namespace salvo {

class AnaEkranSc : public Component {
  SALVO_COMPONENT(AnaEkranSc)

 public:
  Object* dunyaArka = nullptr;
  PanelGroup* panelUst = nullptr;
  PanelGroup* panelOrta = nullptr;
  PanelGroup* panelAlt = nullptr;
  PanelGroup* image1 = nullptr;  // a panel whose image alternates
  Sprite sekil2, sekil3;
  Image* atisAcImage = nullptr;
  Sprite resim01, resim02;
  Toggle* isEasy = nullptr;
  Toggle* isMiddle = nullptr;
  int32_t kacinci = 0;  // 0 solo, 1 online

  void Describe(Describer& d) override;
  void Start() override;

  void ActiveToggle();
  void LoadTheLevel();
  void LoadTheInfo();
  void QuitFromApp();
  void PanelUstGoster();
  void PanelOrtaGoster();
  void PanelAltGoster();
  void PanelImage1Goster();

 private:
  Routine PanelChain();
  Routine Alternate();
};

class GameManager : public Component {
  SALVO_COMPONENT(GameManager)

 public:
  Object* dunyaArka = nullptr;

  void Describe(Describer& d) override;
  void Start() override;
};

class ScreenLink : public Component {
  SALVO_COMPONENT(ScreenLink)

 public:
  std::string screen;  // the screen that Open loads

  void Describe(Describer& d) override;
  void Open();
};

}  // namespace salvo
