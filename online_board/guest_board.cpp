/*
 * Runs the guest's board in an online match. Start builds an empty grid and a routine waits for
 * atabilirsin; then the host's fleet is read from the shared record into the layout fields, and
 * two seconds later those fields are marked on the grid as pieces. Only then does layoutCopied let
 * the guest's tiles be played. The rest ends the match for the guest or passes the turn on after a
 * salvo.
 */
#include <cassert>

#include "online_board/online_board.h"

namespace salvo {

// Publishes the guest's flags and methods by name on top of what the shared board describes. The
// names are plain strings, so renaming a member does not change them.
void CreateFieldsB::Describe(Describer& d) {
  DescribeOnlineBoard(d);
  d.Field("atabilirsin", atabilirsin);
  d.Field("almayiBekle", almayiBekle);
  d.Field("layoutCopied", layoutCopied);
  d.Method("PlaceTheTiles", [this] { PlaceTheTiles(); });
  d.Method("OrtakDegerleriAl", [this] { OrtakDegerleriAl(); });
  d.Method("OrtakDegerYerlestir", [this] { OrtakDegerYerlestir(); });
  d.Method("BesliYerlestirZorCopy", [this] { BesliYerlestirZorCopy(); });
  d.Method("DortluYerlestirZorCopy", [this] { DortluYerlestirZorCopy(); });
  d.Method("Uclu1YerlestirZorCopy", [this] { Uclu1YerlestirZorCopy(); });
  d.Method("Uclu2YerlestirZorCopy", [this] { Uclu2YerlestirZorCopy(); });
  d.Method("Ikili1YerlestirZorCopy", [this] { Ikili1YerlestirZorCopy(); });
  d.Method("Ikili2YerlestirZorCopy", [this] { Ikili2YerlestirZorCopy(); });
  d.Method("Ikili3YerlestirZorCopy", [this] { Ikili3YerlestirZorCopy(); });
  d.Method("GameOver4", [this] { GameOver4(); });
  d.Method("GameOver6", [this] { GameOver6(); });
  d.Method("GameOver7", [this] { GameOver7(); });
}

void CreateFieldsB::Start() {
  // Both flags are cleared before the routines that wait on them start; a leftover true would
  // begin the read at once.
  atabilirsin = false;
  almayiBekle = false;
  TakeServices();
  PrepareOnlineBoard();
  PlaceTheTiles();
  StartRoutine(CheckAtildiginiBekle());
  StartRoutine(CheckAlmayiBekle());
}

void CreateFieldsB::PlaceTheTiles() { BuildGrid(board::GridPlacement::Raised); }

// Runs through once and ends, which is why the layout is read a single time: a later turn code
// finds no routine waiting, and a changed record does not alter the board.
Routine CreateFieldsB::CheckAtildiginiBekle() {
  co_await WaitUntil{[this] { return atabilirsin; }};
  almayiBekle = false;
  OrtakDegerleriAl();
}

Routine CreateFieldsB::CheckAlmayiBekle() {
  co_await WaitUntil{[this] { return almayiBekle; }};
}

void CreateFieldsB::OrtakDegerleriAl() {
  // Without a room the id is empty, and the callback below then stops before reading.
  ortakDBId = room ? room->roomId : std::string();
  std::weak_ptr<int> alive = Lifetime();
  ReachOrtakDB(engine(), alive, [this, alive](DatabaseReference ortak) {
    ortakDBReference = std::move(ortak);
    // A session closed meanwhile names no record; reading "OrtakDB" whole
    // would be wrong.
    if (ortakDBId.empty()) return;
    ortakDBReference.Child(ortakDBId).GetValue([this, alive](const ReadResult& r) {
      // The answer can come after the board is gone, so the lifetime token is checked before any
      // member is touched.
      if (alive.expired()) return;
      OnLayoutRead(r);
    });
  });
  // Says that the read was asked for, not that it succeeded: it stays true after a failed read,
  // while layoutCopied stays false.
  almayiBekle = true;
}

void CreateFieldsB::OnLayoutRead(const ReadResult& r) {
  if (r.outcome == Outcome::Faulted) {
    engine().LogError("faulted");
    return;
  }
  if (r.outcome == Outcome::Canceled) {
    engine().LogError("canceled");
    return;
  }
  // Any other unfinished outcome ends here without a log line.
  if (r.outcome != Outcome::Completed) return;
  // A missing or non-integer key stops the reading there: the fields before
  // it keep their new values and no copy is scheduled.
  auto fields = LayoutFields();
  for (int i = 0; i < db::kLayoutSize; ++i) {
    std::optional<int32_t> v = r.snapshot.Child(db::kLayoutKeys[i]).AsInt32();
    // With dortlu1 missing, for example, besli1 to besli7 are already filled when this returns,
    // and dortlu1 keeps its 0.
    if (!v) return;
    *fields[i] = *v;
  }
  StartRoutine(BirazBekleYahu(2));
  // The clock stays off until the guest's first turn; a guest that reads the
  // layout late, in its own turn already, keeps its turn.
  MatchSession* session = Session();
  // With no session it does not count as the guest's turn, so the clock is switched off.
  const bool guests_turn = session && session->lastCode() == TurnCode::BTurn;
  if (!guests_turn)
    if (MatchClock* clock = Clock()) clock->SwitchOff();
}

// After the wait the seven copies run without a pause between them, marking 7 + 4 + 3 + 3 + 2 + 2
// + 2 = 23 cells. layoutCopied must come last, since it opens the tiles for play.
Routine CreateFieldsB::BirazBekleYahu(float zaman) {
  co_await WaitSeconds{zaman};
  BesliYerlestirZorCopy();
  DortluYerlestirZorCopy();
  Uclu1YerlestirZorCopy();
  Uclu2YerlestirZorCopy();
  Ikili1YerlestirZorCopy();
  Ikili2YerlestirZorCopy();
  Ikili3YerlestirZorCopy();
  layoutCopied = true;
}

// Schedules the same delayed copy without reading the record, so the layout fields must be filled
// before the two seconds are over.
void CreateFieldsB::OrtakDegerYerlestir() { StartRoutine(BirazBekleYahu(2)); }

// Moves one piece through the shared scratch cells, then marks the cells they name. A piece may
// have at most seven cells. A shorter one overwrites only the first scratch cells: after the last
// two-cell piece, 52 and 53, the first two hold those numbers and the others keep earlier values.
void CreateFieldsB::Copy(std::initializer_list<int32_t*> fields, board::Kind kind) {
  assert(fields.size() <= 7);
  auto scratch = ScratchCells();
  size_t n = 0;
  for (int32_t* f : fields) *scratch[n++] = *f;
  for (size_t i = 0; i < n; ++i) MarkCell(*scratch[i], kind);
}

void CreateFieldsB::BesliYerlestirZorCopy() {
  Copy({&besli1, &besli2, &besli3, &besli4, &besli5, &besli6, &besli7}, board::Kind::Bes);
}
void CreateFieldsB::DortluYerlestirZorCopy() {
  Copy({&dortlu1, &dortlu2, &dortlu3, &dortlu4}, board::Kind::Dort);
}
void CreateFieldsB::Uclu1YerlestirZorCopy() { Copy({&uclu11, &uclu12, &uclu13}, board::Kind::Uc); }
void CreateFieldsB::Uclu2YerlestirZorCopy() { Copy({&uclu21, &uclu22, &uclu23}, board::Kind::Uc); }
void CreateFieldsB::Ikili1YerlestirZorCopy() { Copy({&ikili11, &ikili12}, board::Kind::Iki); }
void CreateFieldsB::Ikili2YerlestirZorCopy() { Copy({&ikili21, &ikili22}, board::Kind::Iki); }
void CreateFieldsB::Ikili3YerlestirZorCopy() { Copy({&ikili31, &ikili32}, board::Kind::Iki); }

// The only one of the four endings here that gives EndMatch a turn code; the numbered ones pass
// nullopt.
void CreateFieldsB::GameOver() {
  EndMatch(TurnCode::BLost, online::kYouLose, myClipKay,
           Ending(Outcome3::Lost, EndReason::Water, true));
}
void CreateFieldsB::GameOver4() {
  EndMatch(std::nullopt, online::kYouWin, myClipKaz,
           Ending(Outcome3::Won, EndReason::Water, false));
}
void CreateFieldsB::GameOver6() {
  EndMatch(std::nullopt, online::kYouLose, myClipKay,
           Ending(Outcome3::Lost, EndReason::Fleet, false));
}
// A draw uses the same clip as a win, myClipKaz.
void CreateFieldsB::GameOver7() {
  EndMatch(std::nullopt, online::kYouDrew, myClipKaz,
           Ending(Outcome3::Drew, EndReason::Draw, false));
}
void CreateFieldsB::Basarili() { WinMatch(TurnCode::BFoundFleet, true); }
void CreateFieldsB::QuitFromApp() { LeaveApplication(); }

// ---- Guest tiles --------------------------------------------------------------

bool TileStatsB::MayPlay() {
  // A tile with no board skips the fleet check and is left to MayTap alone.
  const CreateFieldsB* b = board();
  // Until the host's fleet is copied there is nothing to play on.
  if (b && !b->layoutCopied) return false;
  return online::MayTap(engine());
}

// Stores the preference first, then hands the turn to the host.
void TileStatsB::AfterSalvo(CreateFieldsB& b) {
  engine().store().SetInt("Kimim", 1);
  online::PassTurn(b.Session(), TurnCode::ATurn);
}

}  // namespace salvo
