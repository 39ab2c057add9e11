/*
 * Runs the main menu's opening, play choice and buttons, plus two small components for other
 * screens. Describe pairs names with fields and handlers, and Start then begins the background
 * tween and two routines: one reveals three panels in turn, the other swaps pictures until the
 * screen goes. The play toggles set kacinci, which ActiveToggle stores and LoadTheLevel turns into
 * the screen to open. The pointers must be set before Start, since it and the routines use them at
 * once.
 */
#include "screens/ana_ekran_sc.h"

#include <cassert>

#include "platform/kvstore.h"
#include "platform/tween.h"

namespace salvo {

void AnaEkranSc::Describe(Describer& d) {
  d.Field("dunyaArka", dunyaArka);
  d.Field("panelUst", panelUst);
  d.Field("panelOrta", panelOrta);
  d.Field("panelAlt", panelAlt);
  d.Field("image1", image1);
  d.Field("sekil2", sekil2);
  d.Field("sekil3", sekil3);
  d.Field("atisAcImage", atisAcImage);
  d.Field("resim01", resim01);
  d.Field("resim02", resim02);
  d.Field("isEasy", isEasy);
  d.Field("isMiddle", isMiddle);
  d.Field("kacinci", kacinci);
  d.Method("ActiveToggle", [this] { ActiveToggle(); });
  d.Method("LoadTheLevel", [this] { LoadTheLevel(); });
  d.Method("LoadTheInfo", [this] { LoadTheInfo(); });
  d.Method("QuitFromApp", [this] { QuitFromApp(); });
  d.Method("PanelUstGoster", [this] { PanelUstGoster(); });
  d.Method("PanelOrtaGoster", [this] { PanelOrtaGoster(); });
  d.Method("PanelAltGoster", [this] { PanelAltGoster(); });
  d.Method("PanelImage1Goster", [this] { PanelImage1Goster(); });
}

void AnaEkranSc::Start() {
  kacinci = 0;
  assert(dunyaArka && "the menu needs its background");
  engine().tween().ScaleTo(*dunyaArka, {40, 40, 40}, 5.0f);
  StartRoutine(PanelChain());
  StartRoutine(Alternate());
}

// The waits add up, so the panels show 1.5, 2.0 and 2.5 s after Start.
Routine AnaEkranSc::PanelChain() {
  co_await WaitSeconds{1.5f};
  PanelUstGoster();
  co_await WaitSeconds{0.5f};
  PanelOrtaGoster();
  co_await WaitSeconds{0.5f};
  PanelAltGoster();
  co_await WaitSeconds{0.5f};
}

Routine AnaEkranSc::Alternate() {
  assert(atisAcImage && image1 && image1->object().image() &&
         "the menu needs its two alternating images");
  Image* shape = image1->object().image();
  co_await WaitSeconds{1.0f};
  // Has no exit of its own: the routine is destroyed with its component, which ends the loop.
  for (;;) {
    atisAcImage->set_sprite(resim01);
    shape->set_sprite(sekil2);
    co_await WaitSeconds{1.5f};
    atisAcImage->set_sprite(resim02);
    shape->set_sprite(sekil3);
    co_await WaitSeconds{1.5f};
  }
}

void AnaEkranSc::ActiveToggle() {
  assert(isEasy && isMiddle && "the menu needs both play toggles");
  // isEasy is tested first, so it wins when both are on; with neither on, kacinci keeps its value
  // and is stored again.
  if (isEasy->is_on())
    kacinci = 0;
  else if (isMiddle->is_on())
    kacinci = 1;
  engine().store().SetInt("Zorluk", kacinci);
}

void AnaEkranSc::LoadTheLevel() {
  // Reads the toggles again, so the stored value and the screen opened below come from the same
  // choice.
  ActiveToggle();
  engine().LoadScreen(kacinci != 0 ? "Signup" : "Minesweeper");
}

void AnaEkranSc::LoadTheInfo() { engine().LoadScreen("Scene1"); }

void AnaEkranSc::QuitFromApp() {
  engine().store().DeleteAll();
  engine().Quit();
}

void AnaEkranSc::PanelUstGoster() {
  assert(panelUst);
  panelUst->Show();
}
void AnaEkranSc::PanelOrtaGoster() {
  assert(panelOrta);
  panelOrta->Show();
}
void AnaEkranSc::PanelAltGoster() {
  assert(panelAlt);
  panelAlt->Show();
}
void AnaEkranSc::PanelImage1Goster() {
  assert(image1);
  image1->Show();
}

void GameManager::Describe(Describer& d) { d.Field("dunyaArka", dunyaArka); }

void GameManager::Start() {
  assert(dunyaArka && "GameManager needs its background");
  engine().tween().ScaleTo(*dunyaArka, {40, 40, 40}, 10.0f);
}

void ScreenLink::Describe(Describer& d) {
  d.Field("screen", screen);
  d.Method("Open", [this] { Open(); });
}

void ScreenLink::Open() {
  // An empty name makes the press do nothing.
  if (!screen.empty()) engine().LoadScreen(screen);
}

}  // namespace salvo
