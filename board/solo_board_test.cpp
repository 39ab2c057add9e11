// The solo board on its real screen design, driven by pointer events on the
// headless engine.
#include "board/solo_board.h"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <map>
#include <set>

#include "engine/core/design.h"
#include "engine/headless/headless_game.h"
#include "game/components.h"
#include "board/zaman_goster_c.h"

namespace salvo {
namespace {

// Draws of a known fleet, in placement order (orientation, row, column):
//   seven-cell: lying, side cells across the second cell, at row 1 col 0
//               -> 10 11 12 13 14, 1, 21
//   four-cell:  standing at 4,6 -> 46 56 66 76
//   three-cell: lying at 7,0 -> 70 71 72; standing at 0,7 -> 07 17 27
//   two-cell:   lying at 3,0 -> 30 31 (touching 21); standing at 8,8 -> 88 98;
//               lying at 5,2 -> 52 53
const std::vector<int> kLayout = {2, 1, 0, 1, 4, 6, 0, 7, 0, 1, 0, 7, 0, 3, 0, 1, 8, 8, 0, 5, 2};
const std::vector<int> kBesli = {10, 11, 12, 13, 14, 1, 21};
const std::vector<int> kDortlu = {46, 56, 66, 76};
const std::vector<int> kUclu = {70, 71, 72, 7, 17, 27};
const std::vector<int> kIkili = {30, 31, 88, 98, 52, 53};

std::vector<int> AllPieceCells() {
  std::vector<int> all;
  for (const auto* v : {&kBesli, &kDortlu, &kUclu, &kIkili}) all.insert(all.end(), v->begin(), v->end());
  return all;
}

std::string Name(int index) { return board::TileName(index / 10, index % 10); }

class SoloBoard : public ::testing::Test {
 protected:
  void Load(const std::vector<int>& draws = kLayout) {
    game_.QueueRandom(draws);
    ASSERT_EQ(game_.LoadScreen("Minesweeper").message, "");
    board_ = game_.Find<CreateFieldsTek>();
    ASSERT_NE(board_, nullptr);
    ASSERT_TRUE(game_.TakeErrors().empty());
    game_.Step();  // the first frame: components added at load have started
  }

  TileStatsTek* Tile(int index) { return board_->TileAt(index); }
  std::string Face(int index) { return board_->tiles[index]->sprite()->sprite().name; }
  std::string Number(int index) {
    return board_->tiles[index]->child("NewSprite")->sprite()->sprite().name;
  }

  // A tap where the player would touch the tile: at its point on the screen,
  // routed by the engine through the camera and the screen's panels.
  void TapTile(int index) {
    float px = 0, py = 0;
    game_.engine().WorldToScreen(board_->tiles[index]->position(), &px, &py);
    Object* hit = game_.TapScreen(px, py);
    ASSERT_EQ(hit, board_->tiles[index]) << "tile " << Name(index) << " did not get the tap";
  }
  void Salvo(int a, int b, int c) {
    TapTile(a);
    TapTile(b);
    TapTile(c);
  }
  void PressModeToggle() { ASSERT_TRUE(game_.FindObject("ModeToggle")->button()->Press()); }
  void OpeningMode() {
    PressModeToggle();
    ASSERT_EQ(board_->durum, 1);
  }

  static bool Shown(PanelGroup* p) { return p->alpha() == 1 && p->interactable() && p->blocks(); }
  static bool Hidden(PanelGroup* p) { return p->alpha() == 0 && !p->interactable() && !p->blocks(); }

  int CountObjects(const std::string& name) {
    int n = 0;
    for (Object* o : game_.engine().LiveObjects())
      if (o->name() == name) ++n;
    return n;
  }
  int Count(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<int>(std::count(v.begin(), v.end(), s));
  }

  HeadlessGame game_{SALVO_ASSETS_DIR, RegisterGameComponents};
  CreateFieldsTek* board_ = nullptr;
};

// ---- Start sequence and grid ------------------------------------------------

TEST_F(SoloBoard, StartSequenceBuildsTheGrid) {
  Load();
  EXPECT_EQ(board_->tiles.size(), 100u);
  std::set<std::string> names;
  for (Object* o : board_->tiles) names.insert(o->name());
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(board_->tiles[0]->name(), "00");
  EXPECT_EQ(board_->tiles[0]->position(), (Vec3{-4.5f, 4.5f, 0}));
  EXPECT_EQ(board_->tiles[99]->name(), "99");
  EXPECT_EQ(board_->tiles[99]->position(), (Vec3{4.5f, -4.5f, 0}));
  EXPECT_EQ(board_->tiles[37]->name(), "37");
  EXPECT_EQ(board_->tiles[37]->position(), (Vec3{2.5f, 1.5f, 0}));
  EXPECT_TRUE(board_->basim.empty());
  EXPECT_EQ(board_->atisNo, 0);
  EXPECT_EQ(board_->durum, 0);
  EXPECT_EQ(board_->difficultyLevel, 3);
  EXPECT_EQ(board_->totalTiles, 100);
  EXPECT_EQ(board_->ikiliSayisi + board_->ucluSayisi + board_->dortluSayisi + board_->besliSayisi, 0);
  EXPECT_FLOAT_EQ(board_->oran, 0.5625f);
  EXPECT_EQ(board_->theCamera->orthographic_size(), 9.5f);
  EXPECT_EQ(board_->image31->sprite(), board_->sekil3);
  EXPECT_EQ(board_->mineSpriteDummy, board_->mineSprite3lu);
  EXPECT_EQ(board_->image2->sprite(), board_->mineSprite3lu);
  EXPECT_EQ(board_->image22->sprite(), board_->mineSprite3lu);
  EXPECT_EQ(game_.FindObject("SalvoCount")->text()->text(), "0");
}

// The scenario console and the designs know the board by these names.
TEST_F(SoloBoard, DescribesItsFieldsByTheirNames) {
  Load();
  const auto dump = DumpFields(*board_);
  for (const char* f : {"columns", "durum", "tiles", "basim", "atisNo", "ciftAtisSayisi", "birde", "ikide",
                        "ucde", "ortakSprite", "yatdik5", "dogruyuBul", "theCamera", "minesweeperTile",
                        "image2", "image22", "mineSpriteDummy", "winPanel", "lostPanel", "ciftAtis",
                        "ciftAtisAlt", "BosBosBos", "BosIkiBes", "BesBesBes", "AtSay1", "AtSay34"})
    EXPECT_TRUE(dump.contains(f)) << f;
  const auto tile = DumpFields(*Tile(0));
  for (const char* f : {"mineSprite", "numberedSprites", "isMine", "isIkili", "isUclu", "isDortlu", "isBesli",
                        "mineCount", "tileRevealed", "objectFlame", "objectFireworks", "myClip",
                        "flagDisabled", "ikiSprite", "ucSprite", "dortSprite", "besSprite", "durumTile"})
    EXPECT_TRUE(tile.contains(f)) << f;
}

TEST(SoloBoardCamera, TheTablesSizeTheDesignsBelowItAndTheBandOnASquareScreen) {
  struct Case {
    int w, h;
    float size;
  };
  // A square screen: the table's 5.5 would draw the grid 909 px high over
  // both bars, which leave it 267 px (456 to 744 of the canvas's 1080
  // units, their gaps kept): the grid shrinks into that band, 26.67 px a
  // tile, so the camera's size is 1000 / (2 * 26.67).
  for (const Case c : {Case{1080, 1920, 9.5f}, Case{300, 1000, 18.0f}, Case{460, 1000, 12.0f},
                       Case{1000, 1000, 18.75f}}) {
    HeadlessGame::Options o;
    o.width = c.w;
    o.height = c.h;
    HeadlessGame game(SALVO_ASSETS_DIR, RegisterGameComponents, o);
    ASSERT_EQ(game.LoadScreen("Minesweeper").message, "");
    EXPECT_FLOAT_EQ(game.Find<CreateFieldsTek>()->theCamera->orthographic_size(), c.size) << c.w << "x" << c.h;
  }
}

// ---- Fleet placement -------------------------------------------------------

TEST_F(SoloBoard, KnownDrawsPlaceTheKnownFleet) {
  Load();
  std::map<int, board::Kind> expected;
  for (int i : kBesli) expected[i] = board::Kind::Bes;
  for (int i : kDortlu) expected[i] = board::Kind::Dort;
  for (int i : kUclu) expected[i] = board::Kind::Uc;
  for (int i : kIkili) expected[i] = board::Kind::Iki;
  for (int i = 0; i < 100; ++i) {
    const auto it = expected.find(i);
    EXPECT_EQ(Tile(i)->isMine, it != expected.end()) << i;
    EXPECT_EQ(Tile(i)->kind(), it == expected.end() ? board::Kind::Bos : it->second) << i;
  }
  EXPECT_EQ(board_->yatdik5, 2);
  EXPECT_EQ(board_->yatdik4, 1);
  EXPECT_FALSE(board_->dogruyuBul);
  EXPECT_EQ(game_.random().draws(), 21);
}

TEST_F(SoloBoard, SevenCellPieceInEachOrientation) {
  struct Case {
    int yatdik5, r, c;
    std::vector<int> cells;
  };
  const Case cases[] = {
      {0, 8, 5, {85, 86, 87, 88, 89, 78, 98}},
      {1, 0, 1, {1, 11, 21, 31, 41, 30, 32}},
      {2, 1, 0, {10, 11, 12, 13, 14, 1, 21}},
      {3, 5, 8, {58, 68, 78, 88, 98, 67, 69}},
  };
  for (const Case& c : cases) {
    HeadlessGame game(SALVO_ASSETS_DIR, RegisterGameComponents);
    game.QueueRandom({c.yatdik5, c.r, c.c});  // the rest of the fleet from the seeded generator
    ASSERT_EQ(game.LoadScreen("Minesweeper").message, "");
    EXPECT_TRUE(game.TakeErrors().empty());
    auto* b = game.Find<CreateFieldsTek>();
    std::vector<int> besli;
    for (int i = 0; i < 100; ++i)
      if (b->TileAt(i)->isBesli) besli.push_back(i);
    std::vector<int> want = c.cells;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(besli, want) << "orientation " << c.yatdik5;
    EXPECT_EQ(b->yatdik5, c.yatdik5);
  }
}

// The draws use half-open ranges: the scripted source reports a queued value
// that lies outside the range the board asked for.
TEST(SoloBoardPlacement, DrawRanges) {
  struct Case {
    std::vector<int> draws;
    bool in_range;
  };
  const Case cases[] = {
      {{0, 1, 0}, true},   {{0, 8, 5}, true},  {{0, 0, 0}, false},  // lying seven: rows 1..8
      {{0, 9, 0}, false},  {{0, 1, 6}, false},                      // columns 0..5
      {{1, 0, 1}, true},   {{1, 5, 8}, true},  {{1, 6, 1}, false},  // standing seven: rows 0..5
      {{1, 0, 0}, false},  {{1, 0, 9}, false},                      // columns 1..8
      {{3, 5, 8}, true},   {{2, 8, 5}, true},  {{4, 0, 0}, false},  // orientations 0..3
      {{2, 1, 0, 2}, false},                                        // four-cell orientation 0..1
      {{2, 1, 0, 0, 6, 6}, true}, {{2, 1, 0, 0, 7, 0}, false},      // four-cell rows 0..6
      {{2, 1, 0, 1, 6, 6, 0, 7, 7}, true}, {{2, 1, 0, 1, 6, 6, 0, 8, 0}, false},  // three-cell 0..7
      {{2, 1, 0, 1, 6, 6, 0, 7, 7, 0, 0, 3, 0, 8, 8}, true},                        // two-cell 0..8
      {{2, 1, 0, 1, 6, 6, 0, 7, 7, 0, 0, 3, 0, 0, 9}, false},
  };
  for (const Case& c : cases) {
    HeadlessGame game(SALVO_ASSETS_DIR, RegisterGameComponents);
    game.QueueRandom(c.draws);
    ASSERT_EQ(game.LoadScreen("Minesweeper").message, "");
    EXPECT_EQ(game.TakeErrors().empty(), c.in_range) << ::testing::PrintToString(c.draws);
  }
}

TEST_F(SoloBoard, TakenPositionIsDrawnAgainWithTheSameOrientation) {
  // Second three-cell piece: standing, first at 0,1 (11 and 21 are taken by
  // the seven-cell piece), then at 2,0 (20 free, 30 free, 40 free).
  std::vector<int> draws = {2, 1, 0, 1, 4, 6, 0, 7, 0, /*uclu2*/ 1, 0, 1, 2, 0,
                            /*ikili*/ 0, 3, 2, 1, 8, 8, 0, 5, 2};
  Load(draws);
  for (int i : {20, 30, 40}) EXPECT_TRUE(Tile(i)->isUclu) << i;
  for (int i : {1, 11, 21}) EXPECT_TRUE(Tile(i)->isBesli && !Tile(i)->isUclu) << i;
  EXPECT_EQ(game_.random().draws(), static_cast<int64_t>(draws.size()));
}

TEST(SoloBoardPlacement, FleetCountsWithAnyDraws) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    HeadlessGame::Options o;
    o.seed = seed;
    HeadlessGame game(SALVO_ASSETS_DIR, RegisterGameComponents, o);
    ASSERT_EQ(game.LoadScreen("Minesweeper").message, "");
    auto* b = game.Find<CreateFieldsTek>();
    int mines = 0, kinds[5] = {};
    for (int i = 0; i < 100; ++i) {
      const auto* t = b->TileAt(i);
      const int flags = t->isIkili + t->isUclu + t->isDortlu + t->isBesli;
      EXPECT_EQ(flags, t->isMine ? 1 : 0) << "seed " << seed << " tile " << i;
      mines += t->isMine;
      ++kinds[static_cast<int>(t->kind())];
    }
    EXPECT_EQ(mines, 23) << seed;
    EXPECT_EQ(kinds[int(board::Kind::Bes)], 7) << seed;
    EXPECT_EQ(kinds[int(board::Kind::Dort)], 4) << seed;
    EXPECT_EQ(kinds[int(board::Kind::Uc)], 6) << seed;
    EXPECT_EQ(kinds[int(board::Kind::Iki)], 6) << seed;
  }
}

// ---- Firing and the salvo report ------------------------------------------------

struct ReportCase {
  std::vector<int> tiles;
  const char* sprite;
  const char* letters;  // birde, ikide, ucde joined
};

TEST(SoloBoardReport, SpriteOfEverySalvoOrder) {
  const ReportCase cases[] = {
      {{0, 99, 45}, "BosBosBos", "   "},
      {{0, 30, 31}, "BosIkiIki", " 22"},
      {{30, 0, 31}, "BosIkiIki", "2 2"},
      {{30, 31, 0}, "BosIkiIki", "22 "},
      {{10, 0, 30}, "BosIkiBes", "5 2"},
      {{10, 30, 0}, "BosIkiBes", "52 "},
      {{0, 10, 30}, "BosIkiBes", " 52"},
      {{0, 30, 10}, "BosIkiBes", " 25"},
      {{30, 10, 0}, "BosIkiBes", "25 "},
      {{30, 0, 10}, "BosIkiBes", "2 5"},
      {{10, 11, 1}, "BesBesBes", "555"},
      {{46, 10, 56}, "DortDortBes", "454"},
      {{7, 70, 71}, "UcUcUc", "333"},
      {{88, 46, 17}, "IkiUcDort", "243"},
  };
  for (const ReportCase& c : cases) {
    HeadlessGame game(SALVO_ASSETS_DIR, RegisterGameComponents);
    game.QueueRandom(kLayout);
    ASSERT_EQ(game.LoadScreen("Minesweeper").message, "");
    auto* b = game.Find<CreateFieldsTek>();
    for (int i : c.tiles) ASSERT_TRUE(game.TapObject(b->tiles[i]));
    for (int i : c.tiles) {
      EXPECT_EQ(b->tiles[i]->sprite()->sprite().name, c.sprite) << ::testing::PrintToString(c.tiles);
      EXPECT_EQ(b->tiles[i]->child("NewSprite")->sprite()->sprite().name, "AtSay1");
      EXPECT_TRUE(b->TileAt(i)->tileRevealed);
    }
    EXPECT_EQ(b->birde + b->ikide + b->ucde, c.letters);
  }
}

TEST_F(SoloBoard, ThirdTileReportsOnceAndCounts) {
  Load();
  const std::string covered = Face(0);
  TapTile(0);
  EXPECT_EQ(Face(0), "tile_selected");
  EXPECT_TRUE(Tile(0)->tileRevealed);
  TapTile(0);  // a second tap takes it out of the salvo again
  EXPECT_TRUE(board_->basim.empty());
  EXPECT_FALSE(Tile(0)->tileRevealed);
  EXPECT_EQ(Face(0), covered);
  TapTile(0);
  ASSERT_EQ(board_->basim.size(), 1u);
  TapTile(45);
  EXPECT_EQ(board_->atisNo, 0);
  EXPECT_EQ(board_->ciftAtisSayisi, 0);
  TapTile(99);
  EXPECT_TRUE(board_->basim.empty());
  EXPECT_EQ(board_->atisNo, 1);
  EXPECT_EQ(board_->ciftAtisSayisi, 1);
  EXPECT_EQ(game_.FindObject("SalvoCount")->text()->text(), "1");
  EXPECT_EQ(game_.FindObject("WinSalvoCount")->text()->text(), "1");
  // Reported tiles are ignored in firing mode: no second report, no count.
  Salvo(0, 45, 99);
  EXPECT_TRUE(board_->basim.empty());
  EXPECT_EQ(board_->atisNo, 1);
  EXPECT_EQ(Face(0), "BosBosBos");
  Salvo(1, 2, 3);
  EXPECT_EQ(board_->atisNo, 2);
  EXPECT_EQ(board_->ciftAtisSayisi, 2);
  EXPECT_EQ(game_.FindObject("SalvoCount")->text()->text(), "2");
  EXPECT_EQ(Number(2), "AtSay2");
  EXPECT_EQ(Number(0), "AtSay1");  // an earlier salvo keeps its number
}

// Every tap that does something answers at once: the tile pops back to its
// size and the clip of the moment plays (selecting, the report, opening).
TEST_F(SoloBoard, EveryTapOnATileAnswersWithASoundAndAPop) {
  Load();
  const Vec3 size = board_->tiles[0]->scale();
  game_.TakeSounds();
  struct Step {
    const char* what;
    std::function<void()> tap;
    int tile;
    const char* clip;
  };
  const Step steps[] = {
      {"select", [&] { TapTile(0); }, 0, "tile_select"},
      {"unselect", [&] { TapTile(0); }, 0, "tile_select"},
      {"select again", [&] { TapTile(0); }, 0, "tile_select"},
      {"second", [&] { TapTile(45); }, 45, "tile_select"},
      {"report", [&] { TapTile(99); }, 99, "tile_report"},
      {"open", [&] { OpeningMode(); TapTile(10); }, 10, "tile_open"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.tap();
    EXPECT_LT(board_->tiles[s.tile]->scale().x, size.x) << "the pop starts smaller";
    EXPECT_EQ(game_.TakeSounds(), std::vector<std::string>{s.clip});
    game_.Advance(0.3);
    EXPECT_FLOAT_EQ(board_->tiles[s.tile]->scale().x, size.x) << "and ends at the tile's size";
  }
}

TEST_F(SoloBoard, ShotNumberPicturesStopAt34) {
  Load();
  board_->atisNo = 32;
  board_->ciftAtisSayisi = 32;
  Salvo(0, 2, 3);  // salvo 33
  EXPECT_EQ(Number(0), "AtSay33");
  Salvo(4, 5, 6);  // salvo 34
  EXPECT_EQ(Number(4), "AtSay34");
  Salvo(8, 9, 15);  // salvo 35: the picture of 34 again
  EXPECT_EQ(board_->atisNo, 35);
  for (int i : {8, 9, 15}) EXPECT_EQ(Number(i), "AtSay34");
  Salvo(16, 18, 19);  // and on
  EXPECT_EQ(Number(19), "AtSay34");
  EXPECT_EQ(board_->ciftAtisSayisi, 36);
  EXPECT_EQ(game_.FindObject("SalvoCount")->text()->text(), "36");
}

// ---- Mode toggle and opening ------------------------------------------------

TEST_F(SoloBoard, ModeToggleFollowsThePictureName) {
  Load();
  PressModeToggle();
  EXPECT_EQ(board_->durum, 1);
  EXPECT_EQ(board_->image22->sprite(), board_->mineSprite1);
  EXPECT_EQ(board_->image2->sprite(), board_->mineSprite1);
  PressModeToggle();
  EXPECT_EQ(board_->durum, 0);
  EXPECT_EQ(board_->image22->sprite(), board_->mineSprite3lu);
  EXPECT_EQ(board_->image2->sprite(), board_->mineSprite3lu);
  // Whatever `durum` says, the picture on image22 decides.
  board_->durum = 1;
  PressModeToggle();
  EXPECT_EQ(board_->durum, 1);
  board_->image22->set_sprite(Sprite{"something_else"});
  board_->durum = 1;
  PressModeToggle();
  EXPECT_EQ(board_->durum, 0);
  EXPECT_EQ(board_->image2->sprite(), board_->mineSpriteDummy);
}

TEST_F(SoloBoard, OpeningCountsEachPieceCellOnce) {
  Load();
  OpeningMode();
  TapTile(10);
  EXPECT_EQ(Face(10), "kind_bes");
  EXPECT_EQ(board_->besliSayisi, 1);
  TapTile(10);
  TapTile(10);
  EXPECT_EQ(board_->besliSayisi, 1);
  EXPECT_EQ(Face(10), "kind_bes");
  TapTile(46);
  TapTile(7);
  TapTile(30);
  EXPECT_EQ(Face(46), "kind_dort");
  EXPECT_EQ(Face(7), "kind_uc");
  EXPECT_EQ(Face(30), "kind_iki");
  EXPECT_EQ(board_->dortluSayisi, 1);
  EXPECT_EQ(board_->ucluSayisi, 1);
  EXPECT_EQ(board_->ikiliSayisi, 1);
  EXPECT_EQ(board_->atisNo, 0);  // opening never fires
}

TEST_F(SoloBoard, SalvoSurvivesModeChanges) {
  Load();
  TapTile(0);
  TapTile(10);
  OpeningMode();
  TapTile(10);  // a tile of the incomplete salvo opens and stays in it
  EXPECT_EQ(Face(10), "kind_bes");
  EXPECT_EQ(board_->besliSayisi, 1);
  ASSERT_EQ(board_->basim.size(), 2u);
  PressModeToggle();
  TapTile(30);
  EXPECT_EQ(board_->atisNo, 1);
  EXPECT_TRUE(board_->basim.empty());
  for (int i : {0, 30}) EXPECT_EQ(Face(i), "BosIkiBes");
  EXPECT_EQ(Face(10), "kind_bes");  // the opened cell keeps showing what it is
  EXPECT_EQ(Number(10), Number(0));  // and carries the salvo's number
}

// With fewer than three tiles left to fire at, the last of them fires the
// salvo (missing places count as water), so a turn can always end.
TEST_F(SoloBoard, TheLastTilesLeftFireAShortSalvo) {
  struct Case {
    std::vector<int> left;  // tiles not yet fired at or opened
    std::vector<int> taps;
    const char* report;
  };
  for (const Case& c : {Case{{0, 30}, {0, 30}, "BosBosIki"}, Case{{10}, {10}, "BosBosBes"},
                        Case{{0, 1, 2}, {0, 1}, ""}}) {
    SCOPED_TRACE(testing::PrintToString(c.left));
    Load();
    for (int i = 0; i < board::kGridSize * board::kGridSize; ++i)
      if (std::find(c.left.begin(), c.left.end(), i) == c.left.end()) Tile(i)->tileRevealed = true;
    for (int i : c.taps) TapTile(i);
    if (*c.report == 0) {  // three tiles left: two taps are no salvo yet
      EXPECT_EQ(board_->atisNo, 0);
      EXPECT_EQ(board_->basim.size(), 2u);
      continue;
    }
    EXPECT_EQ(board_->atisNo, 1);
    EXPECT_EQ(board_->ciftAtisSayisi, 1);
    EXPECT_TRUE(board_->basim.empty());
    for (int i : c.taps) EXPECT_EQ(Face(i), c.report);
  }
}

// ---- Whole games --------------------------------------------------------------

TEST_F(SoloBoard, WholeGameToAWin) {
  Load();
  game_.Advance(4);
  Salvo(0, 10, 30);
  Salvo(46, 56, 99);
  EXPECT_EQ(board_->ciftAtisSayisi, 2);
  OpeningMode();
  const std::vector<int> cells = AllPieceCells();
  for (size_t i = 0; i + 1 < cells.size(); ++i) TapTile(cells[i]);
  EXPECT_TRUE(Hidden(board_->winPanel));
  EXPECT_EQ(board_->durum, 1);
  game_.TakeSounds();
  const int64_t fx_before = CountObjects("fx_fireworks");

  TapTile(cells.back());  // the last piece cell: time 0 of the win
  EXPECT_EQ(board_->durum, 3);
  EXPECT_TRUE(Shown(board_->winPanel));
  EXPECT_TRUE(Hidden(board_->lostPanel));
  EXPECT_TRUE(game_.Find<ZamanGosterC>()->finished);
  EXPECT_EQ(board_->ikiliSayisi, 6);
  EXPECT_EQ(board_->ucluSayisi, 6);
  EXPECT_EQ(board_->dortluSayisi, 4);
  EXPECT_EQ(board_->besliSayisi, 7);

  // Effects and sound one second later, 23 of each at the board's position.
  game_.Step(59);
  EXPECT_EQ(CountObjects("fx_fireworks"), fx_before);
  EXPECT_EQ(Count(game_.TakeSounds(), "win_fanfare"), 0);
  game_.Step(1);
  EXPECT_EQ(CountObjects("fx_fireworks"), 23);
  EXPECT_EQ(CountObjects("fx_bubbles"), 23);
  EXPECT_EQ(game_.FindObject("fx_fireworks")->position(), (Vec3{0, 0, -2}));
  EXPECT_GE(Count(game_.TakeSounds(), "win_fanfare"), 1);  // 23 starts in one frame: heard once

  // The panel stays exactly three seconds; then the won state ends with one
  // advertisement request.
  game_.Step(119);
  EXPECT_TRUE(Shown(board_->winPanel));
  EXPECT_EQ(board_->durum, 3);
  EXPECT_EQ(game_.ads().record().show_requests, 0);
  game_.Step(1);
  EXPECT_TRUE(Hidden(board_->winPanel));
  EXPECT_TRUE(Hidden(board_->lostPanel));
  EXPECT_EQ(board_->durum, 0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(Tile(i)->tileRevealed) << i;
  EXPECT_EQ(Face(99), "BosDortDort");  // pictures unchanged
  EXPECT_EQ(game_.ads().record().show_requests, 1);
  EXPECT_EQ(game_.ads().record().shows, 1);

  // Effects gone at 4 s; nothing more is asked; the ended game ignores taps.
  game_.Step(60);
  EXPECT_EQ(CountObjects("fx_fireworks"), 0);
  const std::string clock = game_.FindObject("TimeText")->text()->text();
  EXPECT_EQ(game_.FindObject("TimeText")->text()->color(), Color::Red());
  // The indicator still shows the opening picture, so the toggle gives
  // firing mode; the next one opening mode.
  EXPECT_EQ(board_->image22->sprite(), board_->mineSprite1);
  PressModeToggle();
  EXPECT_EQ(board_->durum, 0);
  TapTile(45);
  EXPECT_TRUE(board_->basim.empty());
  OpeningMode();
  TapTile(45);  // water, but the game is over
  EXPECT_EQ(Face(45), "tile_covered");
  EXPECT_TRUE(Hidden(board_->lostPanel));
  game_.Advance(5);
  EXPECT_EQ(game_.ads().record().show_requests, 1);
  EXPECT_EQ(game_.FindObject("TimeText")->text()->text(), clock);
}

TEST_F(SoloBoard, WholeGameToALoss) {
  Load();
  game_.Advance(5);
  Salvo(0, 10, 30);
  OpeningMode();
  TapTile(46);
  game_.TakeSounds();

  TapTile(45);  // water: time 0 of the loss
  EXPECT_EQ(Face(45), "tile_water");
  EXPECT_EQ(board_->tiles[45]->sprite()->color(), Color::Red());
  EXPECT_TRUE(Tile(45)->tileRevealed);
  EXPECT_TRUE(Shown(board_->lostPanel));
  EXPECT_EQ(board_->durum, 0);
  EXPECT_EQ(CountObjects("fx_flame"), 1);
  EXPECT_EQ(game_.FindObject("fx_flame")->position(), (Vec3{0.5f, 0.5f, -2}));
  auto* clock = game_.Find<ZamanGosterC>();
  EXPECT_TRUE(clock->finished);
  game_.Step();
  EXPECT_EQ(game_.FindObject("TimeText")->text()->text(), "0:5");
  EXPECT_EQ(game_.FindObject("TimeText")->text()->color(), Color::Red());
  EXPECT_EQ(game_.FindObject("WinTimeText")->text()->color(), Color::Red());

  // GameOver exactly two seconds later: the fleet shows, one advertisement.
  game_.Step(118);
  EXPECT_EQ(Face(10), "BosIkiBes");
  EXPECT_EQ(Face(56), "tile_covered");
  EXPECT_EQ(game_.ads().record().show_requests, 0);
  game_.Step(1);
  for (int i : AllPieceCells()) EXPECT_EQ(Face(i), Tile(i)->KindPicture()->name) << i;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(Tile(i)->tileRevealed) << i;
  EXPECT_EQ(Face(0), "BosIkiBes");  // water keeps its face
  EXPECT_EQ(Face(99), "tile_covered");
  EXPECT_EQ(Face(45), "tile_water");
  EXPECT_EQ(board_->tiles[45]->sprite()->color(), Color::Red());
  EXPECT_EQ(game_.ads().record().show_requests, 1);
  EXPECT_TRUE(Shown(board_->lostPanel));

  // The panel goes at exactly three seconds, with the fireworks and the
  // tile's sound; the flame at five.
  game_.Step(59);
  EXPECT_TRUE(Shown(board_->lostPanel));
  EXPECT_EQ(CountObjects("fx_fireworks"), 0);
  game_.Step(1);
  EXPECT_TRUE(Hidden(board_->lostPanel));
  EXPECT_TRUE(Hidden(board_->winPanel));
  EXPECT_EQ(CountObjects("fx_fireworks"), 1);
  EXPECT_EQ(Count(game_.TakeSounds(), "tile_splash"), 1);
  game_.Step(120);
  EXPECT_EQ(CountObjects("fx_flame"), 0);
  EXPECT_EQ(CountObjects("fx_fireworks"), 1);
  game_.Step(60);
  EXPECT_EQ(CountObjects("fx_fireworks"), 0);

  // The lost game ignores taps in either mode. The board is in firing mode
  // while the indicator still shows the opening picture, so the next toggle
  // gives firing mode again, and the one after it opening mode.
  EXPECT_EQ(board_->durum, 0);
  EXPECT_EQ(board_->image22->sprite(), board_->mineSprite1);
  TapTile(99);
  EXPECT_TRUE(board_->basim.empty());
  EXPECT_EQ(Face(99), "tile_covered");
  PressModeToggle();
  EXPECT_EQ(board_->durum, 0);
  OpeningMode();
  TapTile(56);
  EXPECT_EQ(board_->dortluSayisi, 1);
  EXPECT_EQ(game_.ads().record().show_requests, 1);
  EXPECT_EQ(game_.FindObject("TimeText")->text()->text(), "0:5");
}

// ---- Screen actions --------------------------------------------------------------

TEST_F(SoloBoard, NewGameReloadsWithAFreshFleet) {
  Load();
  Salvo(0, 10, 30);
  OpeningMode();
  TapTile(45);
  game_.QueueRandom({0, 8, 5});  // the next fleet's seven-cell piece
  ASSERT_TRUE(game_.FindObject("NewGameButton")->button()->Press());
  game_.Step();
  auto* fresh = game_.Find<CreateFieldsTek>();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(game_.engine().ActiveScreenName(), "Minesweeper");
  EXPECT_EQ(fresh->tiles.size(), 100u);
  EXPECT_EQ(fresh->atisNo, 0);
  EXPECT_EQ(fresh->ciftAtisSayisi, 0);
  EXPECT_EQ(fresh->durum, 0);
  EXPECT_FALSE(fresh->gameEnded);
  EXPECT_TRUE(fresh->TileAt(85)->isBesli);
  EXPECT_FALSE(fresh->TileAt(10)->isBesli);
  EXPECT_TRUE(Hidden(fresh->lostPanel));
  EXPECT_TRUE(Hidden(fresh->winPanel));
  EXPECT_FALSE(game_.Find<ZamanGosterC>()->finished);
  // The routines of the old game went with its screen.
  game_.Advance(3);
  EXPECT_EQ(game_.ads().record().show_requests, 0);
}

// Leaving a game in progress asks first; NO keeps the game as it was, YES
// leaves as the button always did; a finished game is left at once.
TEST_F(SoloBoard, MenuAndInformationButtonsAskBeforeLeavingAGameInProgress) {
  struct Case {
    const char* button;
    const char* screen;
  };
  auto press = [&](const char* name) { return game_.FindObject(name)->button()->Press(); };
  auto question_shows = [&] { return game_.FindObject("LeaveQuestion")->panel()->alpha() > 0; };
  for (const Case c : {Case{"MenuButton", "GirisSayfasiFilo"}, Case{"InfoButton", "Scene1"}}) {
    SCOPED_TRACE(c.button);
    Load();
    ASSERT_TRUE(press(c.button));
    game_.Step();
    EXPECT_EQ(game_.engine().ActiveScreenName(), "Minesweeper");
    EXPECT_TRUE(question_shows());
    EXPECT_FALSE(press("NewGameButton")) << "the question takes the taps under it";
    ASSERT_TRUE(press("LeaveQuestionNo"));
    game_.Step();
    EXPECT_EQ(game_.engine().ActiveScreenName(), "Minesweeper");
    EXPECT_FALSE(question_shows());
    ASSERT_TRUE(press(c.button));
    ASSERT_TRUE(press("LeaveQuestionYes"));
    game_.Step();
    EXPECT_EQ(game_.engine().ActiveScreenName(), c.screen);

    Load();
    game_.FindObject("LostPanel")->panel()->Show();  // the game has ended
    ASSERT_TRUE(press(c.button));
    game_.Step();
    EXPECT_EQ(game_.engine().ActiveScreenName(), c.screen) << "nothing to abandon: no question";
  }
}

TEST_F(SoloBoard, QuitErasesTheStoreAndReleasesTheAdvertisement) {
  Load();
  game_.store().SetInt("Zorluk", 1);
  game_.store().SetInt("Kimim", 1);
  game_.Advance(1);
  ASSERT_EQ(game_.ads().interstitial_state(), "loaded");
  ASSERT_TRUE(game_.FindObject("QuitButton")->button()->Press());
  EXPECT_FALSE(game_.quit_requested()) << "quitting asks first";
  EXPECT_EQ(game_.store().All().size(), 2u);
  ASSERT_TRUE(game_.FindObject("QuitQuestionYes")->button()->Press());
  EXPECT_TRUE(game_.store().All().empty());
  EXPECT_TRUE(game_.quit_requested());
  EXPECT_EQ(game_.ads().record().released, 1);
  EXPECT_EQ(game_.ads().interstitial_state(), "none");
}

}  // namespace
}  // namespace salvo
