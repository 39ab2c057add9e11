/*
 * Sets up a solo game and carries out its ending on top of the shared board mechanics. Start
 * prepares the grid, then builds the tiles and places the fleet on them. A win or a loss freezes
 * the clock and shows its panel at once, while routines do the delayed work. Both endings lead to
 * the same advertisement request, through AfterWonState or GameOver.
 */
#include "board/solo_board.h"

#include <cassert>

#include "platform/kvstore.h"
#include "services/reklam.h"
#include "board/zaman_goster_c.h"

namespace salvo {

// Screen designs and the scenario console refer to these strings, so they must stay the same when
// a C++ member is renamed.
void CreateFieldsTek::Describe(Describer& d) {
  DescribeBoard(d);
  d.Field("sekil3", sekil3);
  d.Method("PlaceTheTiles", [this] { PlaceTheTiles(); });
  d.Method("BesliYerlestirZor", [this] { BesliYerlestirZor(); });
  d.Method("DortluYerlestirZor", [this] { DortluYerlestirZor(); });
  d.Method("UcluYerlestirZor", [this] { UcluYerlestirZor(); });
  d.Method("IkiliYerlestirZor", [this] { IkiliYerlestirZor(); });
  d.Method("Basarili", [this] { Basarili(); });
  d.Method("Basarisiz", [this] { Basarisiz(); });
  d.Method("GameOver", [this] { GameOver(); });
  d.Method("AnaMenu", [this] { AnaMenu(); });
  d.Method("InfoyaGit", [this] { InfoyaGit(); });
  d.Method("QuitFromApp", [this] { QuitFromApp(); });
}

void CreateFieldsTek::Awake() { ReklamSc::Instance(engine()); }

void CreateFieldsTek::Start() {
  difficultyLevel = 3;
  atisNo = 0;
  assert(image31 && "the board needs its shape picture");
  image31->set_sprite(sekil3);
  columns = board::kGridSize;
  rows = board::kGridSize;
  UseThreeShotIndicator();
  PrepareGrid();
  PlaceTheTiles();
}

// The tiles must exist before pieces can occupy them. Each call places one piece: 7 + 4 + 2 * 3 +
// 3 * 2 = 23 cells, which must agree with the kFleetCells total.
void CreateFieldsTek::PlaceTheTiles() {
  BuildGrid(board::GridPlacement::Solo);
  BesliYerlestirZor();
  DortluYerlestirZor();
  UcluYerlestirZor();
  UcluYerlestirZor();
  IkiliYerlestirZor();
  IkiliYerlestirZor();
  IkiliYerlestirZor();
}

void CreateFieldsTek::BesliYerlestirZor() { PlaceBesli(); }
void CreateFieldsTek::DortluYerlestirZor() { PlaceStraight(board::kDortlu); }
void CreateFieldsTek::UcluYerlestirZor() { PlaceStraight(board::kUclu); }
void CreateFieldsTek::IkiliYerlestirZor() { PlaceStraight(board::kIkili); }

void CreateFieldsTek::Basarili() {
  if (auto* clock = engine().Find<ZamanGosterC>()) clock->finished = true;
  ShowPanel(winPanel);
  const Vec3 at = EffectPosition();
  // Every fleet cell starts its own routine with the same position, so 23 copies of each effect
  // appear together.
  for (Object* o : tiles)
    if (TileOf(o)->isMine) StartRoutine(BekleTekTekAc(at));
  StartRoutine(BekleHepsiniAc(3));
}

// The position is taken by value, since the routine resumes after its caller has returned.
Routine CreateFieldsTek::BekleTekTekAc(Vec3 vvector33) {
  co_await WaitSeconds{1.0f};
  PlaceWinEffects(vvector33);
}

void CreateFieldsTek::AfterWonState() { RequestAdvertisement(); }

void CreateFieldsTek::Basarisiz() {
  if (auto* clock = engine().Find<ZamanGosterC>()) clock->finished = true;
  ShowPanel(lostPanel);
  StartRoutine(BekleAc(3));
}

void CreateFieldsTek::GameOver() {
  RevealAll();
  RequestAdvertisement();
}

void CreateFieldsTek::RequestAdvertisement() {
  if (ReklamSc* ads = ReklamSc::Instance(engine())) ads->StartRoutine(ads->ReklamiGoster());
}

void CreateFieldsTek::AnaMenu() { engine().LoadScreen("GirisSayfasiFilo"); }

void CreateFieldsTek::InfoyaGit() { engine().LoadScreen("Scene1"); }

void CreateFieldsTek::QuitFromApp() {
  // The advertisement is released only if one is held, and before the engine is told to quit.
  if (ReklamSc* ads = ReklamSc::Instance(engine()); ads && ads->reklamObjesi) ads->ReklamKapat();
  engine().store().DeleteAll();
  engine().Quit();
}

}  // namespace salvo
