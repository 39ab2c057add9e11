// The pure rules of a board, shared by the solo, host and guest families:
// the camera fit table, tile names and positions, the kinds of piece with
// their letters and words, the report sprite of a salvo and the shapes of the
// fleet's pieces. Nothing here touches the engine, so every rule can be
// checked on its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine.h"

namespace salvo::board {

// ---- Grid --------------------------------------------------------------------

inline constexpr int kGridSize = 10;      // columns and rows of every board
inline constexpr int kTileCount = 100;    // kGridSize * kGridSize
inline constexpr int kStride = 10;        // tile index = kStride * row + column

// The camera's orthographic size for a screen aspect ratio `oran` (width
// divided by height). Every threshold that `oran` reaches overrides the one
// before; below the first one the design's size `design_size` stays.
float CameraSizeFor(float oran, float design_size);

// The threshold rows of the camera fit table, in ascending order.
struct CameraFitRow {
  float oran_at_least;
  float size;
};
const std::array<CameraFitRow, 13>& CameraFitTable();

// Where a board's grid stands. The online boards stand one unit higher than
// the solo board on grids with an even number of rows, to leave room for the
// turn clock below.
enum class GridPlacement { Solo, Raised };

// Tile object name: row digit(s) then column digit(s), "00" to "99".
std::string TileName(int row, int column);

// Centre of tile `index` on a grid of `columns` x `rows` tiles.
Vec3 TilePosition(int index, int columns, int rows, GridPlacement placement);

// ---- Kinds and the salvo report ------------------------------------------

// The content of a tile, in the fixed order of the report sprite names.
enum class Kind : int { Bos = 0, Iki = 1, Uc = 2, Dort = 3, Bes = 4 };
inline constexpr int kKindCount = 5;

// " ", "2", "3", "4", "5".
const char* KindLetter(Kind k);
// "Bos", "Iki", "Uc", "Dort", "Bes".
const char* KindWord(Kind k);
// The kind of a kind letter; false when `letter` is none of the five.
bool KindFromLetter(std::string_view letter, Kind* out);

// The kind a tile reports from its record flags: water without `isMine`;
// otherwise the last flag set in the order isIkili, isUclu, isDortlu, isBesli.
Kind KindOfFlags(bool is_mine, bool is_ikili, bool is_uclu, bool is_dortlu, bool is_bes);

inline constexpr int kReportSpriteCount = 35;
inline constexpr int kShotNumberCount = 34;

// The 35 report sprite names ("BosBosBos" ... "BesBesBes") in their declared
// order: every multiset of three kinds, its words in kind order.
const std::array<std::string, kReportSpriteCount>& ReportSpriteNames();
// "AtSay1" ... "AtSay34".
const std::array<std::string, kShotNumberCount>& ShotNumberNames();

// Index (into ReportSpriteNames) of the report of three kinds, in any order.
int ReportSpriteIndex(Kind a, Kind b, Kind c);
// The same from three kind letters; asserts that they are kind letters.
int ReportSpriteIndexOfLetters(std::string_view a, std::string_view b, std::string_view c);

// Index (into ShotNumberNames) of the picture of salvo number `atis_no`, or -1
// when the number has no picture of its own (0 and below, or past 34), in
// which case the previous picture stays.
int ShotNumberIndex(int atis_no);

// ---- Fleet shapes ---------------------------------------------------------

// The seven cells of the seven-cell piece for orientation `yatdik5` (0..3)
// and first cell b: the straight five in order, then the side cell above (or
// left), then the one below (or right).
std::array<int, 7> BesliCells(int yatdik5, int b);
// The drawn row and column ranges of the seven-cell piece, as half-open
// [min, max) ranges for RandomRange.
struct DrawRange {
  int min;
  int max;
};
DrawRange BesliRowRange(int yatdik5);
DrawRange BesliColumnRange(int yatdik5);

// The cells of a straight piece of `length` cells from first cell b, lying
// (to the right, `standing` false) or standing (downwards).
std::vector<int> StraightCells(int length, bool standing, int b);

// The straight pieces: their length and the half-open draw range shared by
// the row and the column.
struct StraightPiece {
  Kind kind;
  int length;
  DrawRange range;
};
inline constexpr StraightPiece kDortlu{Kind::Dort, 4, {0, 7}};
inline constexpr StraightPiece kUclu{Kind::Uc, 3, {0, 8}};
inline constexpr StraightPiece kIkili{Kind::Iki, 2, {0, 9}};

// Cells of each kind in the whole fleet: what the win test counts to.
inline constexpr int kIkiliCells = 6;
inline constexpr int kUcluCells = 6;
inline constexpr int kDortluCells = 4;
inline constexpr int kBesliCells = 7;
inline constexpr int kFleetCells = 23;

}  // namespace salvo::board
