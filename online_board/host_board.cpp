/*
 * Drives the host's half of an online match from screen start to result. Start prepares the board,
 * and PlaceTheTiles draws seven pieces whose cells pass through Record into the layout fields,
 * which are then published in one write. A delayed routine follows with the turn code and opens
 * the host's turn. The GameOver methods differ only in the outcome, text, sound and code they hand
 * to EndMatch, while the tile hooks link taps and salvos to the session.
 */
#include <cassert>

#include "online_board/online_board.h"

namespace salvo {

void CreateFields::Describe(Describer& d) {
  DescribeOnlineBoard(d);
  d.Method("Initialization", [this] { Initialization(); });
  d.Method("PlaceTheTiles", [this] { PlaceTheTiles(); });
  d.Method("BesliYerlestirZor", [this] { BesliYerlestirZor(); });
  d.Method("DortluYerlestirZor", [this] { DortluYerlestirZor(); });
  d.Method("Uclu1YerlestirZor", [this] { Uclu1YerlestirZor(); });
  d.Method("Uclu2YerlestirZor", [this] { Uclu2YerlestirZor(); });
  d.Method("Ikili1YerlestirZor", [this] { Ikili1YerlestirZor(); });
  d.Method("Ikili2YerlestirZor", [this] { Ikili2YerlestirZor(); });
  d.Method("Ikili3YerlestirZor", [this] { Ikili3YerlestirZor(); });
  d.Method("OrtakVerilereAt", [this] { StartRoutine(OrtakVerilereAt()); });
  d.Method("GameOver3", [this] { GameOver3(); });
  d.Method("GameOver5", [this] { GameOver5(); });
  d.Method("GameOver7", [this] { GameOver7(); });
}

void CreateFields::Start() {
  TakeServices();
  // Needs TakeServices before it and the grid size set after it: PlaceTheTiles reads room, DB,
  // columns and rows.
  Initialization();
  PrepareOnlineBoard();
  PlaceTheTiles();
  // The clock's own toggle; whatever it leaves, the turn opens 1.5 s later.
  if (MatchClock* clock = Clock()) clock->Toggle();
}

void CreateFields::Initialization() {
  // The answer may come after the board is gone, so Lifetime() goes along for the callback's use
  // of this. If the check fails, the reference stays invalid and the start sequence carries on.
  ReachOrtakDB(engine(), Lifetime(),
               [this](DatabaseReference ortak) { ortakDBReference = std::move(ortak); });
}

void CreateFields::PlaceTheTiles() {
  BuildGrid(board::GridPlacement::Raised);
  ortakDBId = room ? room->roomId : std::string();
  // The order of these calls fixes which random draws each piece consumes; the tests queue their
  // draws in this order.
  BesliYerlestirZor();
  DortluYerlestirZor();
  Uclu1YerlestirZor();
  Uclu2YerlestirZor();
  Ikili1YerlestirZor();
  Ikili2YerlestirZor();
  Ikili3YerlestirZor();
  // Without a room there is no record to publish to; the host's turn still
  // opens 1.5 s later.
  if (!ortakDBId.empty() && DB) DB->GuncelleOrtakDB(ortakDBId, LayoutValues());
  StartRoutine(OrtakVerilereAt());
}

template <class Cells>
void CreateFields::Record(const Cells& cells, std::initializer_list<int32_t*> fields) {
  assert(cells.size() == fields.size() && cells.size() <= 7);
  auto scratch = ScratchCells();
  // A short piece overwrites only the first scratch cells. After the whole fleet, sifirInt and
  // birInt hold ikili31 and ikili32, while ikiInt still holds uclu23 and ucInt dortlu4.
  for (size_t i = 0; i < cells.size(); ++i) *scratch[i] = cells[i];
  size_t i = 0;
  for (int32_t* f : fields) *f = *scratch[i++];
}

void CreateFields::BesliYerlestirZor() {
  Record(PlaceBesli(), {&besli1, &besli2, &besli3, &besli4, &besli5, &besli6, &besli7});
}
void CreateFields::DortluYerlestirZor() {
  Record(PlaceStraight(board::kDortlu), {&dortlu1, &dortlu2, &dortlu3, &dortlu4});
}
void CreateFields::Uclu1YerlestirZor() {
  Record(PlaceStraight(board::kUclu), {&uclu11, &uclu12, &uclu13});
}
void CreateFields::Uclu2YerlestirZor() {
  Record(PlaceStraight(board::kUclu), {&uclu21, &uclu22, &uclu23});
}
void CreateFields::Ikili1YerlestirZor() {
  Record(PlaceStraight(board::kIkili), {&ikili11, &ikili12});
}
void CreateFields::Ikili2YerlestirZor() {
  Record(PlaceStraight(board::kIkili), {&ikili21, &ikili22});
}
void CreateFields::Ikili3YerlestirZor() {
  Record(PlaceStraight(board::kIkili), {&ikili31, &ikili32});
}

Routine CreateFields::OrtakVerilereAt() {
  co_await WaitSeconds{1.5f};
  // Sent after the layout because the guest reads the layout on this code. It uses the stored id,
  // so both writes go to the same record.
  if (DB && !ortakDBId.empty()) DB->GuncelleOrtakDBAB(ortakDBId, Raw(TurnCode::LayoutPublished));
  if (MatchClock* clock = Clock()) clock->SwitchOn();
}

void CreateFields::GameOver() {
  EndMatch(TurnCode::ALost, online::kYouLose, myClipKay,
           Ending(Outcome3::Lost, EndReason::Water, true));
}
void CreateFields::GameOver3() {
  // No code to write: this end answers the opponent's own.
  EndMatch(std::nullopt, online::kYouWin, myClipKaz,
           Ending(Outcome3::Won, EndReason::Water, false));
}
void CreateFields::GameOver5() {
  EndMatch(std::nullopt, online::kYouLose, myClipKay,
           Ending(Outcome3::Lost, EndReason::Fleet, false));
}
void CreateFields::GameOver7() {
  EndMatch(std::nullopt, online::kYouDrew, myClipKaz,
           Ending(Outcome3::Drew, EndReason::Draw, false));
}
// The host keeps its session after a win: it closes when the host leaves.
void CreateFields::Basarili() { WinMatch(TurnCode::AFoundFleet, false); }
void CreateFields::QuitFromApp() { LeaveApplication(); }

// ---- Host tiles ---------------------------------------------------------------

bool TileStats::MayPlay() { return online::MayTap(engine()); }

bool TileStats::TakeFirstShotInstead(CreateFields& b) {
  // A salvo already begun may finish; only its first tap is caught, after 33 x 3 = 99 shots.
  if (!b.basim.empty() || b.ciftAtisSayisi != 33) return false;
  if (MatchSession* s = b.Session()) s->WriteTurnCode(TurnCode::Draw);
  return true;
}

// Without a session PassTurn returns at once, leaving the clock running.
void TileStats::AfterSalvo(CreateFields& b) { online::PassTurn(b.Session(), TurnCode::BTurn); }

}  // namespace salvo
