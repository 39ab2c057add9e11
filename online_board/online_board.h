// The two boards of an online match, on the shared mechanics of board/.
//
// `CreateFields` (host, screen "GamePlayABO") builds the grid one unit higher
// than solo, hides the hard fleet by the solo rules, publishes its 23 piece
// cells to OrtakDB/<roomId> and writes turn code 2 one and a half seconds
// later. `CreateFieldsB` (guest, screen "GamePlayABOB") builds the same grid
// without pieces, waits for turn code 2, reads the layout once and marks the
// same cells two seconds after the read. Their tiles, `TileStats` and
// `TileStatsB`, act only while the side's turn clock runs and hand the turn
// over after each salvo; the host's tiles end the match as a draw when a
// salvo would begin after 33.
//
// The ends of the match (turn codes 3 to 7) are the boards' end methods;
// the match controller of the screen (screens/game_play.h) calls those the
// opponent's codes ask for.
//
// The guest's board decisions:
//   - The layout is read once per showing of the screen, the first time the
//     match controller sets `atabilirsin` (on turn code 2, or on a later
//     code while the guest still has no layout).
//   - Its tiles ignore touches until the layout has been copied
//     (`layoutCopied`), so a salvo can never be fired at a board without the
//     host's fleet.
//   - When the read completes while it is already the guest's turn (a late
//     guest), the turn clock is left running rather than switched off.
#pragma once

#include "board/tile_mechanics.h"
#include "online_board/online_board_mechanics.h"
#include "platform/engine.h"

namespace salvo {

class TileStats;
class TileStatsB;

// ---- Host ---------------------------------------------------------------------

class CreateFields : public online::OnlineBoardMechanics<CreateFields, TileStats> {
  SALVO_COMPONENT(CreateFields)

 public:
  void Describe(Describer& d) override;
  // The start sequence: services, readiness check, grid, fleet, layout
  // published, turn clock toggled.
  void Start() override;

  // The readiness check; when available the "OrtakDB" reference is kept.
  void Initialization();
  void PlaceTheTiles();
  void BesliYerlestirZor();
  void DortluYerlestirZor();
  void Uclu1YerlestirZor();
  void Uclu2YerlestirZor();
  void Ikili1YerlestirZor();
  void Ikili2YerlestirZor();
  void Ikili3YerlestirZor();
  // Routine: 1.5 s after the layout, turn code 2 and the host's clock on.
  Routine OrtakVerilereAt();

  // Ends: opened water (2 s later, writes 4), the guest lost (3), the guest
  // won (5), a draw (7), every piece cell opened (writes 6, session kept).
  void GameOver();
  void GameOver3();
  void GameOver5();
  void GameOver7();
  void Basarili();
  void QuitFromApp();

  void OpponentLost() { GameOver3(); }
  void OpponentFoundFleet() { GameOver5(); }

 private:
  // Copies the placed cells into the scratch cells and then into `fields`.
  template <class Cells>
  void Record(const Cells& cells, std::initializer_list<int32_t*> fields);
};

class TileStats : public board::TileMechanics<TileStats, CreateFields> {
  SALVO_COMPONENT(TileStats)

 public:
  // Only while the host's turn clock runs (a tap otherwise says why).
  bool MayPlay();
  // The salvo limit: with 33 salvos done, the tap that would begin the next
  // one ends the match as a draw instead.
  bool TakeFirstShotInstead(CreateFields& b);
  // The host's clock stops and the turn marks show the guest's turn, then the
  // turn passes to the guest (code 1).
  void AfterSalvo(CreateFields& b);
};

// ---- Guest ----------------------------------------------------------------------

class CreateFieldsB : public online::OnlineBoardMechanics<CreateFieldsB, TileStatsB> {
  SALVO_COMPONENT(CreateFieldsB)

 public:
  bool atabilirsin = false;   // set by the match controller: the layout is there
  bool almayiBekle = false;   // the read has been requested
  bool layoutCopied = false;  // the host's fleet is on this board

  void Describe(Describer& d) override;
  // The start sequence: the grid, then waiting for the layout.
  void Start() override;

  void PlaceTheTiles();
  // Routine: waits until `atabilirsin`, then reads the layout.
  Routine CheckAtildiginiBekle();
  // Routine: waits until `almayiBekle`; nothing else.
  Routine CheckAlmayiBekle();
  // The one read of OrtakDB/<roomId>.
  void OrtakDegerleriAl();
  // Routine: after `zaman` seconds the seven copy placements.
  Routine BirazBekleYahu(float zaman);
  void OrtakDegerYerlestir();
  void BesliYerlestirZorCopy();
  void DortluYerlestirZorCopy();
  void Uclu1YerlestirZorCopy();
  void Uclu2YerlestirZorCopy();
  void Ikili1YerlestirZorCopy();
  void Ikili2YerlestirZorCopy();
  void Ikili3YerlestirZorCopy();

  // Ends: opened water (2 s later, writes 3), the host lost (4), the host
  // won (6), a draw (7), every piece cell opened (writes 5, session closed).
  void GameOver();
  void GameOver4();
  void GameOver6();
  void GameOver7();
  void Basarili();
  void QuitFromApp();

  void OpponentLost() { GameOver4(); }
  void OpponentFoundFleet() { GameOver6(); }
  // The match session: the layout is published (read it once), and whether
  // the board still waits for that news.
  void LayoutPublished() override { atabilirsin = true; }
  bool WaitsForLayout() const override { return !atabilirsin; }

 private:
  void OnLayoutRead(const ReadResult& r);
  // Marks the cells held in `fields` with `kind`, through the scratch cells.
  void Copy(std::initializer_list<int32_t*> fields, board::Kind kind);
};

class TileStatsB : public board::TileMechanics<TileStatsB, CreateFieldsB> {
  SALVO_COMPONENT(TileStatsB)

 public:
  // Only while the guest's turn clock runs and the host's fleet is copied.
  bool MayPlay();
  // "Kimim" stored, the guest's clock stops, the turn passes to the host
  // (code 0).
  void AfterSalvo(CreateFieldsB& b);
};

}  // namespace salvo
