/*
 * Works out the numbers and names a board controller needs: camera size, tile positions, piece
 * cells, and which picture reports a salvo. The functions change no board state; random draws and
 * tile marking stay with the caller. For the seven-cell piece the caller draws row and column
 * within the ranges given here, turns them into a base index, and passes that to the cell
 * function. Kinds index the letter and word tables, so the order of those tables is shared by the
 * whole report lookup.
 */
#include "board/board_rules.h"

#include <algorithm>
#include <cassert>

namespace salvo::board {

// Rows must stay in rising order, because the lookup lets the last matching row win.
const std::array<CameraFitRow, 13>& CameraFitTable() {
  static const std::array<CameraFitRow, 13> table{{
      {0.35f, 13.0f},
      {0.4f, 12.5f},
      {0.45f, 12.0f},
      {0.475f, 11.5f},
      {0.5f, 11.0f},
      {0.54f, 10.0f},
      {0.56f, 9.5f},
      {0.6f, 9.0f},
      {0.7f, 8.0f},
      {0.75f, 7.0f},
      {0.8f, 6.5f},
      {0.85f, 6.0f},
      {0.9f, 5.5f},
  }};
  return table;
}

// A screen of 1080 x 1920 has ratio 0.5625, passes the 0.56 row but not 0.6, and gets 9.5. Below
// 0.35 no row matches and the design's size stays.
float CameraSizeFor(float oran, float design_size) {
  float size = design_size;
  for (const CameraFitRow& row : CameraFitTable())
    if (oran >= row.oran_at_least) size = row.size;
  return size;
}

std::string TileName(int row, int column) {
  return std::to_string(row) + std::to_string(column);
}

// On a 10 x 10 solo grid the first tile stands at (-4.5, 4.5), so index 23 (row 2, column 3)
// stands at (-1.5, 2.5).
Vec3 TilePosition(int index, int columns, int rows, GridPlacement placement) {
  assert(columns > 0 && rows > 0 && index >= 0 && index < columns * rows);
  const bool even_columns = columns % 2 == 0;
  const bool even_rows = rows % 2 == 0;
  float left = static_cast<float>(-(columns / 2)) + (even_columns ? 0.5f : 0.0f);
  float top = static_cast<float>(rows / 2) - (even_rows ? 0.5f : 0.0f);
  // An odd number of rows is not raised.
  if (placement == GridPlacement::Raised && even_rows) top += 1.0f;
  const int row = index / columns;
  const int column = index % columns;
  return {left + static_cast<float>(column), top - static_cast<float>(row), 0.0f};
}

namespace {
constexpr const char* kLetters[kKindCount] = {" ", "2", "3", "4", "5"};
constexpr const char* kWords[kKindCount] = {"Bos", "Iki", "Uc", "Dort", "Bes"};
}  // namespace

const char* KindLetter(Kind k) { return kLetters[static_cast<int>(k)]; }
const char* KindWord(Kind k) { return kWords[static_cast<int>(k)]; }

// An unknown letter leaves `*out` untouched.
bool KindFromLetter(std::string_view letter, Kind* out) {
  for (int i = 0; i < kKindCount; ++i) {
    if (letter == kLetters[i]) {
      *out = static_cast<Kind>(i);
      return true;
    }
  }
  return false;
}

// When several flags are set, the last one tested wins.
Kind KindOfFlags(bool is_mine, bool is_ikili, bool is_uclu, bool is_dortlu, bool is_besli) {
  Kind k = Kind::Bos;
  if (!is_mine) return k;
  if (is_ikili) k = Kind::Iki;
  if (is_uclu) k = Kind::Uc;
  if (is_dortlu) k = Kind::Dort;
  if (is_besli) k = Kind::Bes;
  return k;
}

// Built once and kept, so pointers into these strings stay valid.
const std::array<std::string, kReportSpriteCount>& ReportSpriteNames() {
  static const std::array<std::string, kReportSpriteCount> names = [] {
    std::array<std::string, kReportSpriteCount> n;
    int at = 0;
    for (int i = 0; i < kKindCount; ++i)
      for (int j = i; j < kKindCount; ++j)
        for (int k = j; k < kKindCount; ++k)
          n[at++] = std::string(kWords[i]) + kWords[j] + kWords[k];
    assert(at == kReportSpriteCount);
    return n;
  }();
  return names;
}

const std::array<std::string, kShotNumberCount>& ShotNumberNames() {
  static const std::array<std::string, kShotNumberCount> names = [] {
    std::array<std::string, kShotNumberCount> n;
    for (int i = 0; i < kShotNumberCount; ++i) n[i] = "AtSay" + std::to_string(i + 1);
    return n;
  }();
  return names;
}

// Sorting makes the order of shots irrelevant: Uc, Bos, Iki becomes 0, 1, 2 and gives index 6,
// "BosIkiUc".
int ReportSpriteIndex(Kind a, Kind b, Kind c) {
  std::array<int, 3> s{static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)};
  std::sort(s.begin(), s.end());
  // Position of the sorted triple in the lexicographic walk of
  // ReportSpriteNames.
  int index = 0;
  for (int i = 0; i < kKindCount; ++i)
    for (int j = i; j < kKindCount; ++j)
      for (int k = j; k < kKindCount; ++k) {
        if (i == s[0] && j == s[1] && k == s[2]) return index;
        ++index;
      }
  assert(false && "kinds out of range");
  return 0;
}

int ReportSpriteIndexOfLetters(std::string_view a, std::string_view b, std::string_view c) {
  Kind ka{}, kb{}, kc{};
  [[maybe_unused]] const bool ok =
      KindFromLetter(a, &ka) && KindFromLetter(b, &kb) && KindFromLetter(c, &kc);
  assert(ok && "not a kind letter");
  return ReportSpriteIndex(ka, kb, kc);
}

// Outside the range it gives -1, and the salvo report then keeps its previous picture.
int ShotNumberIndex(int atis_no) {
  if (atis_no < 1 || atis_no > kShotNumberCount) return -1;
  return atis_no - 1;
}

// With stride 10, orientation 0 at base 15 gives 15 to 19 plus 8 and 28, the cells above and below
// the fourth.
std::array<int, 7> BesliCells(int yatdik5, int b) {
  switch (yatdik5) {
    case 0: return {b, b + 1, b + 2, b + 3, b + 4, b - 7, b + 13};
    case 1: return {b, b + 10, b + 20, b + 30, b + 40, b + 29, b + 31};
    case 2: return {b, b + 1, b + 2, b + 3, b + 4, b - 9, b + 11};
    case 3: return {b, b + 10, b + 20, b + 30, b + 40, b + 9, b + 11};
  }
  assert(false && "orientation out of range");
  return {};
}

DrawRange BesliRowRange(int yatdik5) {
  return (yatdik5 == 0 || yatdik5 == 2) ? DrawRange{1, 9} : DrawRange{0, 6};
}

// The upper bound is exclusive: a lying piece starts at column 5 at most and ends at 9.
DrawRange BesliColumnRange(int yatdik5) {
  return (yatdik5 == 0 || yatdik5 == 2) ? DrawRange{0, 6} : DrawRange{1, 9};
}

// Nothing here checks the grid's edge; the caller's draw range must keep the piece inside.
std::vector<int> StraightCells(int length, bool standing, int b) {
  std::vector<int> cells;
  cells.reserve(length);
  for (int i = 0; i < length; ++i) cells.push_back(b + i * (standing ? kStride : 1));
  return cells;
}

}  // namespace salvo::board
