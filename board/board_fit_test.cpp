// Framing the grid between the bars: the pure fit, and the band read from
// the real board screens.
#include "board/board_fit.h"

#include <gtest/gtest.h>

#include <string>

#include "backends/memdb/memory_database.h"
#include "engine/headless/headless_game.h"
#include "game/components.h"

namespace salvo::board {
namespace {

constexpr GridExtent kSolo{-5, 5, -5, 5};
constexpr GridExtent kRaised{-5, 5, -4, 6};

// Where the framed grid is drawn, in pixels: a world y stands at
// height / 2 - (y - camera y) * pixels per unit.
struct Drawn {
  float top, bottom, width;
};
Drawn Draw(const CameraFrame& f, const GridExtent& g, const FitRoom& r) {
  const float ppu = r.screen_height / (2 * f.size);
  const float top = r.screen_height / 2 - (g.top - f.y) * ppu;
  return {top, top + (g.top - g.bottom) * ppu, (g.right - g.left) * ppu};
}

TEST(FrameGrid, KeepsTheTablesFrameWhereItsGridFits) {
  struct Case {
    const char* what;
    float size;
    GridExtent grid;
    FitRoom room;
  };
  const Case cases[] = {
      {"a tall phone, solo", 12, kSolo, {412, 915, 175, 786}},
      {"a tall phone, raised", 12, kRaised, {412, 915, 160, 680}},
      {"16:9, solo", 9.5f, kSolo, {1080, 1920, 440, 1584}},
      {"the design's size below the table", 18, kSolo, {300, 1000, 127, 907}},
  };
  for (const Case& c : cases) {
    const CameraFrame f = FrameGrid({c.size, 0, 0}, c.grid, c.room);
    EXPECT_EQ(f.size, c.size) << c.what;
    EXPECT_EQ(f.y, 0) << c.what;
    EXPECT_EQ(f.x, 0) << c.what;
  }
}

TEST(FrameGrid, ShrinksGrowsAndMovesJustEnough) {
  struct Case {
    const char* what;
    float size;
    GridExtent grid;
    FitRoom room;
    // The grid's drawn height fills the band (or its width the given share
    // of the screen's width).
    bool fills_band;
    float width_share;
  };
  const Case cases[] = {
      // The table's 9.5 draws the raised grid 337 px high in a 292 px band.
      {"a small phone's match screen", 9.5f, kRaised, {360, 640, 139, 431}, true, 0},
      // The table's 13 at 0.361 draws the grid 1.07 times the screen's width.
      {"a narrow phone", 13, kSolo, {311, 861, 175, 700}, false, kMostWidthFill},
      // A design size that leaves the grid a third of the width.
      {"a far camera", 40, kSolo, {412, 915, 175, 786}, false, kLeastFill},
      // A square screen: the table's 5.5 covers both bars.
      {"a square screen", 5.5f, kSolo, {1000, 1000, 422, 689}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CameraFrame f = FrameGrid({c.size, 0, 0}, c.grid, c.room);
    const Drawn d = Draw(f, c.grid, c.room);
    EXPECT_GE(d.top, c.room.band_top - 0.01f);
    EXPECT_LE(d.bottom, c.room.band_bottom + 0.01f);
    if (c.fills_band) {
      EXPECT_NEAR(d.bottom - d.top, c.room.band_bottom - c.room.band_top, 0.01f);
    } else {
      EXPECT_NEAR(d.width, c.width_share * c.room.screen_width, 0.01f);
    }
  }
}

TEST(FrameGrid, MovesTheCameraOnlyAsFarAsTheBandAsks) {
  // The table's size fits, but at the design's place the grid's top (267 px)
  // would stand under a bar reaching down to 300 px, or its bottom (648 px)
  // over one from 600 px.
  const FitRoom low{412, 915, 300, 786}, high{412, 915, 175, 600};
  const CameraFrame down = FrameGrid({12, 0, 0}, kSolo, low);
  EXPECT_EQ(down.size, 12);
  EXPECT_NEAR(Draw(down, kSolo, low).top, 300, 0.01f);
  const CameraFrame up = FrameGrid({12, 0, 0}, kSolo, high);
  EXPECT_EQ(up.size, 12);
  EXPECT_NEAR(Draw(up, kSolo, high).bottom, 600, 0.01f);
  // Bars that meet leave no band: the table's frame stays as it is.
  const CameraFrame none = FrameGrid({12, 0, 3}, kSolo, {412, 915, 500, 480});
  EXPECT_EQ(none.size, 12);
  EXPECT_EQ(none.y, 3);
}

// The board reads a bar where the engine draws it: top, middle and bottom
// anchors, children of rectangles, on every board screen at two sizes.
TEST(SpanOnCanvas, AgreesWithTheEngineOnEveryRectangleOfTheBoardScreens) {
  for (const char* screen : {"Minesweeper", "GamePlayABO", "GamePlayABOB"}) {
    for (auto [w, h] : {std::pair{360, 640}, std::pair{1080, 1920}, std::pair{412, 915}}) {
      HeadlessGame::Options o;
      o.width = w;
      o.height = h;
      memdb::MemoryBackend backend;
      HeadlessGame game(SALVO_ASSETS_DIR, RegisterGameComponents, o);
      auto& auth = game.UseAuth(std::make_unique<memdb::MemoryAuth>(backend, game.engine()));
      game.UseDatabase(std::make_unique<memdb::MemoryDatabase>(backend, game.engine(), &auth));
      ASSERT_EQ(game.LoadScreen(screen).message, "") << screen;
      const float canvas_height = 1080.0f * static_cast<float>(h) / static_cast<float>(w);
      int checked = 0;
      for (Object* obj : game.engine().LiveObjects()) {
        const auto r = game.engine().ResolveRect(*obj);
        if (!r) continue;
        const CanvasSpan s = SpanOnCanvas(*obj, canvas_height);
        EXPECT_NEAR(s.top, r->top, 0.01f) << screen << " " << obj->name();
        EXPECT_NEAR(s.bottom, r->top + r->height, 0.01f) << screen << " " << obj->name();
        ++checked;
      }
      EXPECT_GT(checked, 20) << screen;
    }
  }
}

}  // namespace
}  // namespace salvo::board
