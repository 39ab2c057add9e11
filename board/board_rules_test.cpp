// The pure board rules: camera fit, tile geometry, report sprites, shapes.
#include "board/board_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace salvo::board {
namespace {

// The quotient of two whole pixel counts is rounded once, so 350 / 1000 gives the same float as
// the literal 0.35f and a case can sit exactly on a threshold.
struct CameraCase {
  int width, height;  // oran is computed from pixels as the board does
  float expected;
};

TEST(CameraFit, ThresholdsAndBetween) {
  const float kDesign = 18.0f;
  // Neighbouring cases straddle a step: 349 keeps the design's 18 while 350 takes 13. A ratio
  // between two thresholds, such as 460, keeps the size of the lower one, here 12.
  const CameraCase cases[] = {
      {300, 1000, kDesign},  // 0.3: below the table, the design's size stays
      {349, 1000, kDesign},  {350, 1000, 13.0f}, {399, 1000, 13.0f}, {400, 1000, 12.5f},
      {450, 1000, 12.0f},    {460, 1000, 12.0f}, {475, 1000, 11.5f}, {499, 1000, 11.5f},
      {500, 1000, 11.0f},    {540, 1000, 10.0f}, {559, 1000, 10.0f}, {560, 1000, 9.5f},
      {1080, 1920, 9.5f},    // a common phone, 0.5625
      {600, 1000, 9.0f},     {699, 1000, 9.0f},  {700, 1000, 8.0f},  {750, 1000, 7.0f},
      {800, 1000, 6.5f},     {850, 1000, 6.0f},  {899, 1000, 6.0f},  {900, 1000, 5.5f},
      {1000, 1000, 5.5f},    {1920, 1080, 5.5f},  // 1.0 and wider
  };
  for (const auto& c : cases) {
    const float oran = static_cast<float>(c.width) / static_cast<float>(c.height);
    // Exact equality suits these sizes, since each is a multiple of one half, which a float holds
    // without rounding.
    EXPECT_EQ(CameraSizeFor(oran, kDesign), c.expected) << c.width << "x" << c.height;
  }
}

TEST(CameraFit, EveryThresholdIsReachedExactlyAtItsValue) {
  for (const auto& row : CameraFitTable()) {
    EXPECT_EQ(CameraSizeFor(row.oran_at_least, 99.0f), row.size) << row.oran_at_least;
    // The design size 99 matches no row, so just below the first threshold the result is 99 and
    // not 13. Below each later threshold the preceding row answers, so this check also needs
    // neighbouring rows to differ in size.
    EXPECT_NE(CameraSizeFor(std::nextafter(row.oran_at_least, 0.0f), 99.0f), row.size)
        << "just below " << row.oran_at_least;
  }
}

TEST(TileGeometry, NamesAndPositions) {
  struct Case {
    int index;
    const char* name;
    Vec3 solo, raised;
  };
  // Index 37 is row 3, column 7. On a 10 by 10 grid x is 7 - 4.5 = 2.5 and y is 4.5 - 3 = 1.5,
  // since rows run downwards; the raised grid adds 1 to y and gives 2.5.
  const Case cases[] = {
      {0, "00", {-4.5f, 4.5f, 0}, {-4.5f, 5.5f, 0}},
      {99, "99", {4.5f, -4.5f, 0}, {4.5f, -3.5f, 0}},
      {37, "37", {2.5f, 1.5f, 0}, {2.5f, 2.5f, 0}},
      {9, "09", {4.5f, 4.5f, 0}, {4.5f, 5.5f, 0}},
      {90, "90", {-4.5f, -4.5f, 0}, {-4.5f, -3.5f, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TileName(c.index / 10, c.index % 10), c.name);
    EXPECT_EQ(TilePosition(c.index, 10, 10, GridPlacement::Solo), c.solo) << c.name;
    EXPECT_EQ(TilePosition(c.index, 10, 10, GridPlacement::Raised), c.raised) << c.name;
  }
  // Odd counts centre a tile on the origin, and the raised grid is not moved.
  EXPECT_EQ(TilePosition(4, 3, 3, GridPlacement::Solo), (Vec3{0, 0, 0}));
  EXPECT_EQ(TilePosition(0, 3, 3, GridPlacement::Raised), (Vec3{-1, 1, 0}));
}

// The groups by first word hold 15, 10, 6, 3 and 1 names, so they start at 0, 15, 25, 31 and 34.
// Index 5 comes right after the five names that begin with BosBos.
TEST(ReportSprite, NamesInDeclaredOrder) {
  const auto& names = ReportSpriteNames();
  EXPECT_EQ(names.front(), "BosBosBos");
  EXPECT_EQ(names[5], "BosIkiIki");
  EXPECT_EQ(names[14], "BosBesBes");
  EXPECT_EQ(names[15], "IkiIkiIki");
  EXPECT_EQ(names[25], "UcUcUc");
  EXPECT_EQ(names[31], "DortDortDort");
  EXPECT_EQ(names.back(), "BesBesBes");
  // A set drops repeats, so a size of 35 proves that no two names are equal.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 35u);
}

// Every ordered triple of kinds (125) gives the sprite whose name is its three
// words sorted in kind order, whatever the order of the tiles.
TEST(ReportSprite, EveryMultisetInEveryOrder) {
  const auto& names = ReportSpriteNames();
  std::set<int> seen;
  for (int a = 0; a < kKindCount; ++a)
    for (int b = 0; b < kKindCount; ++b)
      for (int c = 0; c < kKindCount; ++c) {
        int s[3] = {a, b, c};
        // Kind values ascend in the order of the words, so sorting 4, 0, 1 into 0, 1, 4 yields
        // BosIkiBes.
        std::sort(s, s + 3);
        const std::string expected = std::string(KindWord(Kind(s[0]))) + KindWord(Kind(s[1])) +
                                     KindWord(Kind(s[2]));
        const int index = ReportSpriteIndexOfLetters(KindLetter(Kind(a)), KindLetter(Kind(b)),
                                                     KindLetter(Kind(c)));
        EXPECT_EQ(names[index], expected) << a << b << c;
        seen.insert(index);
      }
  // The 35 multisets are 5 with three equal kinds, 20 with exactly one pair and 10 with three
  // different kinds.
  EXPECT_EQ(seen.size(), 35u);  // every sprite is some salvo's report
}

TEST(ReportSprite, KindOfFlagsLastFlagDecides) {
  EXPECT_EQ(KindOfFlags(false, true, true, true, true), Kind::Bos);  // water ignores flags
  EXPECT_EQ(KindOfFlags(true, true, false, false, false), Kind::Iki);
  EXPECT_EQ(KindOfFlags(true, true, true, false, false), Kind::Uc);
  EXPECT_EQ(KindOfFlags(true, false, false, true, false), Kind::Dort);
  EXPECT_EQ(KindOfFlags(true, true, false, true, true), Kind::Bes);
  EXPECT_STREQ(KindLetter(Kind::Bos), " ");
  // Left without a value: the failed lookups are judged by their return value alone, so k must not
  // be read afterwards.
  Kind k;
  EXPECT_FALSE(KindFromLetter("6", &k));
  EXPECT_FALSE(KindFromLetter("", &k));
}

TEST(ShotNumber, PicturesStopAt34) {
  // Salvo n maps to index n - 1 from 1 to 34. Anything else gives -1, which has to be ruled out
  // before indexing ShotNumberNames.
  const int cases[][2] = {{0, -1}, {1, 0}, {2, 1}, {34, 33}, {35, -1}, {200, -1}, {-3, -1}};
  for (const auto& c : cases) EXPECT_EQ(ShotNumberIndex(c[0]), c[1]) << c[0];
  EXPECT_EQ(ShotNumberNames().front(), "AtSay1");
  EXPECT_EQ(ShotNumberNames().back(), "AtSay34");
}

TEST(FleetShapes, SevenCellPieceInEveryOrientation) {
  struct Case {
    int yatdik5, r, c;
    std::array<int, 7> cells;
  };
  // The side pair flanks the fourth cell in orientations 0 and 1, the second cell in 2 and 3.
  // Lying from 85, the fourth cell is 88, so the pair is 78 and 98. The arrays are compared
  // element by element, so cell order counts too.
  const Case cases[] = {
      {0, 8, 5, {85, 86, 87, 88, 89, 78, 98}},
      {1, 0, 1, {1, 11, 21, 31, 41, 30, 32}},
      {2, 1, 0, {10, 11, 12, 13, 14, 1, 21}},
      {3, 0, 1, {1, 11, 21, 31, 41, 10, 12}},
  };
  for (const auto& c : cases) EXPECT_EQ(BesliCells(c.yatdik5, 10 * c.r + c.c), c.cells);
}

// Over the whole drawable range every orientation stays on the grid without
// wrapping into the next row.
TEST(FleetShapes, RangesKeepEveryPieceOnTheGrid) {
  // Checks rows and columns because a tile index hides a wrap: row 3, column 10 would become 40, a
  // valid tile of the next row.
  auto row_col_ok = [](const std::vector<std::pair<int, int>>& rc) {
    for (auto [r, c] : rc)
      if (r < 0 || r > 9 || c < 0 || c > 9) return false;
    return true;
  };
  for (int o = 0; o < 4; ++o) {
    const DrawRange rr = BesliRowRange(o), cr = BesliColumnRange(o);
    for (int r = rr.min; r < rr.max; ++r)
      for (int c = cr.min; c < cr.max; ++c) {
        // Rebuild the shape from rows and columns to see it does not wrap.
        std::vector<std::pair<int, int>> rc;
        const bool lying = o == 0 || o == 2;
        for (int i = 0; i < 5; ++i) rc.push_back(lying ? std::pair{r, c + i} : std::pair{r + i, c});
        // Steps from the first cell to the one the side pair flanks.
        const int across = (o == 0 || o == 1) ? 3 : 1;
        if (lying) {
          rc.push_back({r - 1, c + across});
          rc.push_back({r + 1, c + across});
        } else {
          rc.push_back({r + across, c - 1});
          rc.push_back({r + across, c + 1});
        }
        ASSERT_TRUE(row_col_ok(rc)) << o << " " << r << " " << c;
        const auto cells = BesliCells(o, 10 * r + c);
        for (size_t i = 0; i < 7; ++i) EXPECT_EQ(cells[i], 10 * rc[i].first + rc[i].second);
      }
  }
  for (const StraightPiece& p : {kDortlu, kUclu, kIkili})
    for (bool standing : {false, true})
      for (int r = p.range.min; r < p.range.max; ++r)
        for (int c = p.range.min; c < p.range.max; ++c) {
          const auto cells = StraightCells(p.length, standing, 10 * r + c);
          // Must hold before the loop below, which indexes cells up to the piece's length.
          ASSERT_EQ(cells.size(), static_cast<size_t>(p.length));
          for (int i = 0; i < p.length; ++i) {
            const int rr = standing ? r + i : r, cc = standing ? c : c + i;
            // Only the far edges need a test, as draws start at 0 and a piece grows right or down.
            // The four-cell piece draws at most 6, and 6 + 3 = 9.
            ASSERT_TRUE(rr <= 9 && cc <= 9);
            EXPECT_EQ(cells[i], 10 * rr + cc);
          }
        }
}

}  // namespace
}  // namespace salvo::board
