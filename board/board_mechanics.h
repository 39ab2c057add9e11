// The board controller mechanics shared by the three board families: solo
// `CreateFieldsTek`, host `CreateFields` and guest `CreateFieldsB`.
//
// `BoardMechanics<Derived, Tile>` is a CRTP base: `Derived` is the family's
// board controller, `Tile` its tile component (a `TileMechanics`). It holds
// every field the families share, builds the grid, hides the fleet by the
// shared random rules, reports salvos, toggles the mode and carries the
// win/loss building blocks. Each family writes its own start sequence, its
// placement methods (named as the family names them) and its end methods
// (`Basarili`, `Basarisiz`, `GameOver`, ...), composed from these blocks.
//
// Building blocks for the families: `BuildGrid(GridPlacement::Solo or
// Raised)` (the online grids stand one unit higher); `PlaceBesli` and
// `PlaceStraight` draw and mark a piece and return its cells in stored order
// (the host copies them into its published fields); `MarkCell` marks a copied
// cell (the guest), refusing indices off the grid; `RevealAll`,
// `PlaceWinEffects`, `PlayOwnClip`, `ShowPanel`/`HidePanel` and the routines
// `BekleAc`/`BekleHepsiniAc` make up the end methods.
//
// Hooks `Derived` may declare (found by name, no virtual calls):
//   void AfterWonState();   // end of BekleHepsiniAc (the solo board asks for
//                           // an advertisement there)
//
// A game that has ended (a win, opened water, or any reveal of the whole
// board) ignores taps on tiles until the screen is loaded again; see
// MarkGameEnded.
//
// The camera: `PrepareGrid` sizes it by the camera fit table, `BuildGrid`
// then frames the standing grid between the bars the design names
// (`barsAbove`, `barsBelow`), and a change of the screen's size frames it
// anew (board/board_fit.h).
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/board_fit.h"
#include "board/board_rules.h"
#include "board/effects.h"
#include "board/tile_record.h"
#include "platform/engine.h"

namespace salvo::board {

template <class Derived, class Tile>
class BoardMechanics : public Component {
 public:
  // ---- Fields (set by the design or by the rules), in declaration order ----
  int32_t columns = 0, rows = 0;
  int32_t columnCount = 0, rowCount = 0;
  int32_t totalTiles = 0;
  float oran = 0;
  int32_t difficultyLevel = 0;
  int32_t durum = 0;             // 0 firing, 1 opening, 3 won
  std::vector<Object*> tiles;    // tile index order
  std::vector<Object*> basim;    // the salvo being collected, 0 to 3 tiles
  int32_t atisNo = 0;            // salvos reported
  int32_t ciftAtisSayisi = 0;    // salvos counted (shown in the counter texts)
  int32_t ikiliSayisi = 0, ucluSayisi = 0, dortluSayisi = 0, besliSayisi = 0;
  std::string birde, ikide, ucde;  // kind letters of the last salvo
  Sprite ortakSprite;              // shot-number picture of the last salvo
  int32_t rastgele = 0, rastgele1 = 0;
  int32_t yatdik5 = 0, yatdik4 = 0, yatdik3 = 0, yatdik2 = 0;
  bool dogruyuBul = false;

  Camera* theCamera = nullptr;
  const Template* minesweeperTile = nullptr;
  Image* image2 = nullptr;
  Image* image22 = nullptr;
  Sprite mineSpriteDummy, mineSprite3lu, mineSprite1;
  Image* image31 = nullptr;
  PanelGroup* winPanel = nullptr;
  PanelGroup* lostPanel = nullptr;
  const Template* objectFireworks = nullptr;
  const Template* objectBubbles = nullptr;
  Clip myClip;
  Text* ciftAtis = nullptr;
  Text* ciftAtisAlt = nullptr;
  std::array<Sprite, kReportSpriteCount> reportSprites;  // BosBosBos ... BesBesBes
  std::array<Sprite, kShotNumberCount> shotNumbers;      // AtSay1 ... AtSay34

  // Set once the game has ended; tiles then ignore taps.
  bool gameEnded = false;

  // The screen objects the grid stays below (the top bar, a line under it)
  // and above (the bottom bar, its captions); the camera frames the grid in
  // the band between them (board/board_fit.h).
  std::vector<Object*> barsAbove;
  std::vector<Object*> barsBelow;

  // ---- Lookups ---------------------------------------------------------------

  Tile* TileAt(int index) const {
    assert(index >= 0 && index < static_cast<int>(tiles.size()));
    return tiles[index]->template component<Tile>();
  }
  static Tile* TileOf(Object* tile_object) { return tile_object->template component<Tile>(); }

  // ---- Start sequence blocks ------------------------------------------------

  // `mineSpriteDummy` becomes the three-shot picture, shown on both
  // mode-indicator images.
  void UseThreeShotIndicator() {
    mineSpriteDummy = mineSprite3lu;
    ShowOnModeIndicator(mineSpriteDummy);
  }

  // Clears the salvo list, copies the grid size into the counts and frames
  // the grid for the screen's aspect ratio.
  void PrepareGrid() {
    basim.clear();
    columnCount = columns;
    rowCount = rows;
    totalTiles = columnCount * rowCount;
    FitCamera();
  }

  // Sets `oran` and sizes the camera by the camera fit table; once the grid
  // stands, frames it in the band between the bars, from the size and place
  // the design gave the camera.
  void FitCamera() {
    assert(theCamera && "the board needs its camera");
    Object& camera = theCamera->object();
    if (!cameraDesign_) {
      const Vec3 at = camera.position();
      cameraDesign_ = CameraFrame{theCamera->orthographic_size(), at.x, at.y};
    }
    fittedWidth_ = engine().ScreenWidth();
    fittedHeight_ = engine().ScreenHeight();
    const float width = static_cast<float>(fittedWidth_), height = static_cast<float>(fittedHeight_);
    oran = width / height;
    CameraFrame frame = *cameraDesign_;
    frame.size = CameraSizeFor(oran, cameraDesign_->size);
    if (!tiles.empty()) frame = FrameGrid(frame, Extent(), RoomBetween(barsAbove, barsBelow, width, height));
    theCamera->set_orthographic_size(frame.size);
    camera.set_position({frame.x, frame.y, camera.position().z});
  }

  // A screen that changes its size (a window resized, a phone turned) frames
  // the grid anew.
  void Update() override {
    if (tiles.empty() || !theCamera) return;
    if (engine().ScreenWidth() != fittedWidth_ || engine().ScreenHeight() != fittedHeight_) FitCamera();
  }

  // The grid's outer edges: its tiles' centres, half a tile out.
  GridExtent Extent() const {
    GridExtent e{1e9f, -1e9f, 1e9f, -1e9f};
    for (const Object* o : tiles) {
      const Vec3 p = o->position();
      e.left = std::min(e.left, p.x - 0.5f);
      e.right = std::max(e.right, p.x + 0.5f);
      e.bottom = std::min(e.bottom, p.y - 0.5f);
      e.top = std::max(e.top, p.y + 0.5f);
    }
    return e;
  }

  // Copies the tile template once per tile, names each copy by its row and
  // column and lists it in tile index order; then frames the grid.
  void BuildGrid(GridPlacement placement) {
    assert(minesweeperTile && "the board needs its tile template");
    assert(tiles.empty() && "the grid is built once per showing");
    for (int i = 0; i < totalTiles; ++i) {
      Object* o = engine().Instantiate(*minesweeperTile,
                                       TilePosition(i, columnCount, rowCount, placement));
      assert(o && "the tile template builds");
      o->set_name(TileName(i / columnCount, i % columnCount));
      assert(TileOf(o) && "the tile template carries the board's tile component");
      tiles.push_back(o);
    }
    FitCamera();
  }

  // ---- Fleet placement ----------------------------------------------------
  // The draws come from the engine's shared generator, in the order
  // orientation, row, column; tile indices use the literal stride 10.

  // Places the seven-cell piece (first, on an empty grid, without a free-cell
  // test) and returns its cells: the straight five in order, then the two
  // side cells.
  std::array<int, 7> PlaceBesli() {
    besliSayisi = 0;
    yatdik5 = engine().RandomRange(0, 4);
    const DrawRange r = BesliRowRange(yatdik5), c = BesliColumnRange(yatdik5);
    rastgele = engine().RandomRange(r.min, r.max);
    rastgele1 = engine().RandomRange(c.min, c.max);
    const std::array<int, 7> cells = BesliCells(yatdik5, kStride * rastgele + rastgele1);
    for (int cell : cells) MarkCell(cell, Kind::Bes);
    return cells;
  }

  // Places one straight piece: the orientation is drawn once, the position
  // is drawn again until every cell is free. Returns its cells in order.
  std::vector<int> PlaceStraight(const StraightPiece& piece) {
    dogruyuBul = true;
    Counter(piece.kind) = 0;
    int32_t& yatdik = Orientation(piece.kind);
    yatdik = engine().RandomRange(0, 2);
    std::vector<int> cells;
    while (dogruyuBul) {
      rastgele = engine().RandomRange(piece.range.min, piece.range.max);
      rastgele1 = engine().RandomRange(piece.range.min, piece.range.max);
      cells = StraightCells(piece.length, yatdik == 1, kStride * rastgele + rastgele1);
      bool free = true;
      for (int cell : cells) {
        if (TileAt(cell)->isMine) {
          free = false;
          break;
        }
      }
      if (!free) continue;
      for (int cell : cells) MarkCell(cell, piece.kind);
      dogruyuBul = false;
    }
    return cells;
  }

  // Marks one piece cell. Indices outside the grid (a corrupt shared layout)
  // mark nothing and give false.
  bool MarkCell(int index, Kind kind) {
    if (index < 0 || index >= static_cast<int>(tiles.size())) return false;
    Tile* t = TileAt(index);
    t->isMine = true;
    t->SetKindFlag(kind);
    return true;
  }

  int32_t& Counter(Kind k) {
    switch (k) {
      case Kind::Iki: return ikiliSayisi;
      case Kind::Uc: return ucluSayisi;
      case Kind::Dort: return dortluSayisi;
      case Kind::Bes: return besliSayisi;
      case Kind::Bos: break;
    }
    assert(false && "water has no counter");
    return ikiliSayisi;
  }

  int32_t& Orientation(Kind k) {
    switch (k) {
      case Kind::Iki: return yatdik2;
      case Kind::Uc: return yatdik3;
      case Kind::Dort: return yatdik4;
      case Kind::Bes: return yatdik5;
      case Kind::Bos: break;
    }
    assert(false && "water has no orientation");
    return yatdik2;
  }

  // Whether the opened-cell counters say that every piece cell is open (and
  // the board plays the hard layout, the only one there is).
  bool AllPiecesOpened() const {
    return ikiliSayisi == kIkiliCells && ucluSayisi == kUcluCells &&
           dortluSayisi == kDortluCells && besliSayisi == kBesliCells && difficultyLevel == 3;
  }

  // ---- Salvo report -----------------------------------------------------------

  // Reports the tiles of `basim`: the report sprite of their kinds on every
  // face (an opened piece cell keeps showing its kind), the salvo's
  // shot-number picture on every number child; then empties `basim`.
  // A salvo has three tiles, fewer only when the board has no more tiles to
  // fire at (see `ShortSalvoEnds`): its missing places count as water.
  void UcBasilaniGoster() {
    assert(!basim.empty() && basim.size() <= 3 && "a salvo has one to three tiles");
    ++atisNo;
    auto letter = [&](size_t i) {
      return KindLetter(i < basim.size() ? TileOf(basim[i])->kind() : Kind::Bos);
    };
    birde = letter(0);
    ikide = letter(1);
    ucde = letter(2);
    const Sprite& report = reportSprites[ReportSpriteIndexOfLetters(birde, ikide, ucde)];
    for (Object* o : basim)
      if (!TileOf(o)->opened) o->sprite()->set_sprite(report);
    if (int n = ShotNumberIndex(atisNo); n >= 0) ortakSprite = shotNumbers[n];
    for (Object* o : basim) {
      Object* tile = TileNamed(o->name());
      assert(tile && "a salvo tile is a tile of this board");
      Object* number = tile->child("NewSprite");
      assert(number && number->sprite() && "the tile template has its number child");
      number->sprite()->set_sprite(ortakSprite);
    }
    basim.clear();
  }

  void CiftAtisSayisiGoster() {
    assert(ciftAtis && ciftAtisAlt && "the board needs both counter texts");
    ciftAtis->set_text(std::to_string(ciftAtisSayisi));
    ciftAtisAlt->set_text(std::to_string(ciftAtisSayisi));
  }

  // Whether a salvo being collected must end now because no tile is left to
  // add to it: with fewer than three tiles left, the last of them fires.
  bool ShortSalvoEnds() const {
    if (basim.empty() || basim.size() >= 3) return false;
    for (Object* o : tiles)
      if (!TileOf(o)->tileRevealed) return false;
    return true;
  }

  Object* TileNamed(const std::string& name) const {
    for (Object* o : tiles)
      if (o->name() == name) return o;
    return nullptr;
  }

  // ---- Mode toggle ------------------------------------------------------------

  // The mode follows the picture on `image22`: the three-shot picture gives
  // opening mode, anything else firing mode.
  void BayrakDegistir() {
    assert(image22 && "the board needs its mode indicator");
    if (image22->sprite().name == mineSpriteDummy.name) {
      ShowOnModeIndicator(mineSprite1);
      durum = 1;
    } else {
      ShowOnModeIndicator(mineSpriteDummy);
      durum = 0;
    }
  }

  void ShowOnModeIndicator(const Sprite& s) {
    assert(image2 && image22 && "the board needs its mode indicator");
    image22->set_sprite(s);
    image2->set_sprite(s);
  }

  // ---- Win and loss building blocks ---------------------------------------

  void MarkGameEnded() { gameEnded = true; }

  static void ShowPanel(PanelGroup* p) {
    assert(p && "panel missing from the design");
    p->Show();
  }
  static void HidePanel(PanelGroup* p) {
    assert(p && "panel missing from the design");
    p->Hide();
  }
  void HideWinAndLostPanels() {
    HidePanel(winPanel);
    HidePanel(lostPanel);
  }

  // `Explode` on every tile in tile index order: the whole fleet shows and
  // every tile is revealed. Ends the game.
  void RevealAll() {
    MarkGameEnded();
    for (Object* o : tiles) TileOf(o)->Explode();
  }

  // Every tile revealed, pictures unchanged.
  void MarkAllRevealed() {
    for (Object* o : tiles) TileOf(o)->tileRevealed = true;
  }

  // Where the board's own effects appear: its x and y, in front of the tiles.
  Vec3 EffectPosition() const { return {object().position().x, object().position().y, -2.0f}; }

  // One fireworks and one bubbles effect at `at`, each gone 3 seconds later,
  // and the board's win sound.
  void PlaceWinEffects(Vec3 at) {
    assert(objectFireworks && objectBubbles && "the board needs its win effects");
    PlaceEffect(engine(), *objectFireworks, at, 3.0f);
    PlaceEffect(engine(), *objectBubbles, at, 3.0f);
    PlayOwnClip(myClip);
  }

  void PlayOwnClip(const Clip& clip) {
    AudioSource* audio = object().audio();
    assert(audio && "the board object has a sound source");
    audio->set_clip(clip);
    audio->Play();
  }

  // Routine: after `zaman` seconds both panels are hidden.
  Routine BekleAc(float zaman) {
    co_await WaitSeconds{zaman};
    HideWinAndLostPanels();
  }

  // Routine: after `zaman` seconds the won state ends: panels hidden, firing
  // mode, every tile revealed so that nothing can be fired at any more.
  Routine BekleHepsiniAc(float zaman) {
    co_await WaitSeconds{zaman};
    HideWinAndLostPanels();
    durum = 0;
    MarkAllRevealed();
    self().AfterWonState();
  }
  void AfterWonState() {}

  // A new game: the current screen again, with a new board.
  void YeniOyun() {
    engine().LoadScreen(engine().ActiveScreenName());
    HideWinAndLostPanels();
  }

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }

  // The camera's size and place in the design, taken at the first fit; the
  // screen size the camera was last fitted to.
  std::optional<CameraFrame> cameraDesign_;
  int fittedWidth_ = 0, fittedHeight_ = 0;

  // The shared fields in declaration order (the report sprites and
  // shot-number pictures last, by their own names).
  void DescribeBoard(Describer& d) {
    d.Field("columns", columns);
    d.Field("rows", rows);
    d.Field("columnCount", columnCount);
    d.Field("rowCount", rowCount);
    d.Field("totalTiles", totalTiles);
    d.Field("oran", oran);
    d.Field("difficultyLevel", difficultyLevel);
    d.Field("durum", durum);
    d.Field("tiles", tiles);
    d.Field("basim", basim);
    d.Field("atisNo", atisNo);
    d.Field("ciftAtisSayisi", ciftAtisSayisi);
    d.Field("ikiliSayisi", ikiliSayisi);
    d.Field("ucluSayisi", ucluSayisi);
    d.Field("dortluSayisi", dortluSayisi);
    d.Field("besliSayisi", besliSayisi);
    d.Field("birde", birde);
    d.Field("ikide", ikide);
    d.Field("ucde", ucde);
    d.Field("ortakSprite", ortakSprite);
    d.Field("rastgele", rastgele);
    d.Field("rastgele1", rastgele1);
    d.Field("yatdik5", yatdik5);
    d.Field("yatdik4", yatdik4);
    d.Field("yatdik3", yatdik3);
    d.Field("yatdik2", yatdik2);
    d.Field("dogruyuBul", dogruyuBul);
    d.Field("theCamera", theCamera);
    d.Field("minesweeperTile", minesweeperTile);
    d.Field("image2", image2);
    d.Field("image22", image22);
    d.Field("mineSpriteDummy", mineSpriteDummy);
    d.Field("mineSprite3lu", mineSprite3lu);
    d.Field("mineSprite1", mineSprite1);
    d.Field("image31", image31);
    d.Field("winPanel", winPanel);
    d.Field("lostPanel", lostPanel);
    d.Field("objectFireworks", objectFireworks);
    d.Field("objectBubbles", objectBubbles);
    d.Field("myClip", myClip);
    d.Field("ciftAtis", ciftAtis);
    d.Field("ciftAtisAlt", ciftAtisAlt);
    d.Field("gameEnded", gameEnded);
    d.Field("barsAbove", barsAbove);
    d.Field("barsBelow", barsBelow);
    const auto& report_names = ReportSpriteNames();
    for (int i = 0; i < kReportSpriteCount; ++i) d.Field(report_names[i].c_str(), reportSprites[i]);
    const auto& shot_names = ShotNumberNames();
    for (int i = 0; i < kShotNumberCount; ++i) d.Field(shot_names[i].c_str(), shotNumbers[i]);

    d.Method("UcBasilaniGoster", [this] { UcBasilaniGoster(); });
    d.Method("CiftAtisSayisiGoster", [this] { CiftAtisSayisiGoster(); });
    d.Method("BayrakDegistir", [this] { self().BayrakDegistir(); });
    d.Method("YeniOyun", [this] { self().YeniOyun(); });
  }
};

}  // namespace salvo::board
