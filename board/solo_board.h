// The solo game's board: `CreateFieldsTek`, the board controller of the
// "Minesweeper" screen, and `TileStatsTek`, the component of each of its 100
// tiles. A random fleet, salvos of three tiles reported with one sprite,
// opening tiles to win or lose, the elapsed-time display and the
// advertisement at a game's end.
#pragma once

#include "board/board_mechanics.h"
#include "board/tile_mechanics.h"
#include "platform/engine.h"

namespace salvo {

class TileStatsTek;

class CreateFieldsTek : public board::BoardMechanics<CreateFieldsTek, TileStatsTek> {
  SALVO_COMPONENT(CreateFieldsTek)

 public:
  Sprite sekil3;  // shape picture shown on image31

  void Describe(Describer& d) override;
  // Reaches the advertising service early, so that the first interstitial is
  // loading while the game is played.
  void Awake() override;
  // The start sequence: grid size, camera, tiles and fleet.
  void Start() override;

  void PlaceTheTiles();
  void BesliYerlestirZor();
  void DortluYerlestirZor();
  void UcluYerlestirZor();
  void IkiliYerlestirZor();

  // The win: display frozen, win panel, effects a second later, the won
  // state ending three seconds later.
  void Basarili();
  // The loss panel, hidden three seconds later.
  void Basarisiz();
  // Two seconds after water: the whole fleet shows, an advertisement follows.
  void GameOver();
  void AnaMenu();
  void InfoyaGit();
  void QuitFromApp();

  // Routine: after one second the win effects at `vvector33`.
  Routine BekleTekTekAc(Vec3 vvector33);
  // End of BekleHepsiniAc: the advertisement.
  void AfterWonState();

 private:
  void RequestAdvertisement();
};

class TileStatsTek : public board::TileMechanics<TileStatsTek, CreateFieldsTek> {
  SALVO_COMPONENT(TileStatsTek)
};

}  // namespace salvo
