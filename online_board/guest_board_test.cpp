// The guest's board alone on its match screen, with the shared record set up
// directly: the one read of the layout, its failures (the database's fault
// injection), and a guest that comes late to the match.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "online_board/match_test_support.h"

namespace salvo::testing_online {
namespace {

class GuestBoardTest : public MatchTest {
 protected:
  void Open(int code, std::optional<Value::Map> layout = std::nullopt) {
    OpenAlone("GamePlayABOB", code, layout ? *layout : FleetRecord());
  }

  int PieceTiles() {
    int n = 0;
    for (Object* t : GuestBoard()->tiles) n += GuestBoard()->TileOf(t)->isMine ? 1 : 0;
    return n;
  }
};

TEST_F(GuestBoardTest, TheLayoutIsReadOnceOnCodeTwo) {
  Open(0);
  EXPECT_EQ(guest_->Text("playerAUsername"), "alice");
  EXPECT_EQ(GuestController()->playerAName, "alice");
  Seconds(2);
  EXPECT_FALSE(GuestBoard()->almayiBekle);
  EXPECT_EQ(PieceTiles(), 0);
  WriteCode(2);
  Seconds(1.1);
  EXPECT_TRUE(GuestBoard()->atabilirsin);
  EXPECT_TRUE(GuestBoard()->almayiBekle);
  Seconds(2.1);
  ASSERT_TRUE(GuestBoard()->layoutCopied);
  EXPECT_EQ(PieceTiles(), 23);
  EXPECT_EQ(GuestBoard()->sifirInt, 52);  // the last copy was the third two-cell piece
  EXPECT_EQ(GuestBoard()->birInt, 53);

  // A later code 2, with another layout in the record, changes nothing.
  Value::Map other = FleetRecord();
  other["besli1"] = 99;
  backend_.WithStore([&](tree::TreeStore& s) { s.Update(db::OrtakDBPath(kAloneRoom), other); });
  WriteCode(0);
  Seconds(1.1);
  WriteCode(2);
  Seconds(4);
  EXPECT_EQ(GuestBoard()->besli1, 10);
  EXPECT_FALSE(GuestBoard()->TileAt(99)->isMine);
  EXPECT_EQ(PieceTiles(), 23);
}

// A failure on the way to the layout: logged (or not) with its fixed line,
// and the board stays without pieces for good.
struct ReadFailure {
  const char* name;
  std::function<void(GuestBoardTest&, memdb::MemoryDatabase&)> inject;
  const char* error_line;  // nullptr: nothing is logged
  std::optional<Value::Map> layout = std::nullopt;
  int besli7 = 0;  // what the seventh cell reads afterwards
};

void PrintTo(const ReadFailure& f, std::ostream* os) { *os << f.name; }

class GuestReadFailureTest : public GuestBoardTest,
                             public ::testing::WithParamInterface<ReadFailure> {};

Value::Map Without(const char* key) {
  Value::Map m;
  for (int i = 0; i < db::kLayoutSize; ++i)
    if (std::string(db::kLayoutKeys[i]) != key) m[db::kLayoutKeys[i]] = kFleetLayout[i];
  return m;
}

TEST_P(GuestReadFailureTest, LeavesTheBoardWithoutPieces) {
  const ReadFailure& f = GetParam();
  Open(0, f.layout);
  f.inject(*this, *guest_->db);
  guest_->game.TakeLog();
  WriteCode(2);
  Seconds(4);
  int errors = 0;
  for (const LogRecord& r : guest_->game.log()) {
    if (r.level != LogLevel::Error) continue;
    ++errors;
    EXPECT_NE(f.error_line, nullptr) << r.text;
    if (f.error_line) {
      EXPECT_EQ(r.text, f.error_line);
    }
  }
  EXPECT_EQ(errors, f.error_line ? 1 : 0);
  EXPECT_TRUE(GuestBoard()->almayiBekle);
  EXPECT_FALSE(GuestBoard()->layoutCopied);
  EXPECT_EQ(PieceTiles(), 0);
  EXPECT_EQ(GuestBoard()->besli7, f.besli7);
  EXPECT_EQ(GuestBoard()->dortlu1, 0);
}

const ReadFailure kReadFailures[] = {
    {"ReadinessUnavailable",
     [](GuestBoardTest&, memdb::MemoryDatabase& db) {
       db.InjectFault(memdb::MemoryOp::Check,
                      memdb::Fault::Unavailable(DependencyStatus::UnavailableOther));
     },
     "Hata UnavailableOther"},
    {"ReadFaulted",
     [](GuestBoardTest&, memdb::MemoryDatabase& db) {
       db.InjectFault(memdb::MemoryOp::Get, memdb::Fault::Failing());
     },
     "faulted"},
    {"ReadCanceled",
     [](GuestBoardTest&, memdb::MemoryDatabase& db) {
       db.InjectFault(memdb::MemoryOp::Get, memdb::Fault::Canceled());
     },
     "canceled"},
    {"ReadIncomplete",
     [](GuestBoardTest&, memdb::MemoryDatabase& db) {
       db.InjectFault(memdb::MemoryOp::Get, memdb::Fault::Incomplete());
     },
     nullptr},
    {"ReadNeverCompletes",
     [](GuestBoardTest&, memdb::MemoryDatabase& db) {
       db.InjectFault(memdb::MemoryOp::Get, memdb::Fault::NeverCompletes());
     },
     nullptr},
    // The reading stops at the missing key: the cells before it stay read.
    {"AKeyIsMissing", [](GuestBoardTest&, memdb::MemoryDatabase&) {}, nullptr, Without("dortlu1"),
     21},
    {"AValueIsNoInteger", [](GuestBoardTest&, memdb::MemoryDatabase&) {}, nullptr,
     [] {
       Value::Map m = Without("dortlu1");
       m["dortlu1"] = "four";
       return m;
     }(),
     21},
    {"TheRecordIsGone", [](GuestBoardTest&, memdb::MemoryDatabase&) {}, nullptr, Value::Map{}},
};

INSTANTIATE_TEST_SUITE_P(Failures, GuestReadFailureTest, ::testing::ValuesIn(kReadFailures),
                         [](const ::testing::TestParamInfo<ReadFailure>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(GuestBoardTest, AGuestThatMissedCodeTwoReadsOnCodeOneAndKeepsItsTurn) {
  // The host has published and fired its first salvo before the guest's
  // screen listens.
  Open(1);
  Seconds(1.05);
  ASSERT_TRUE(GuestClock()->oynayayimmi);
  EXPECT_TRUE(GuestBoard()->atabilirsin);
  Seconds(0.2);
  EXPECT_TRUE(GuestClock()->oynayayimmi) << "the read must not end the guest's turn";
  // No salvo before the fleet is there.
  GuestTap(10);
  EXPECT_FALSE(GuestBoard()->TileAt(10)->tileRevealed);
  Seconds(2);
  ASSERT_TRUE(GuestBoard()->layoutCopied);
  EXPECT_EQ(PieceTiles(), 23);
  GuestSalvo(10, 0, 46);
  EXPECT_EQ(GuestBoard()->tiles[10]->sprite()->sprite().name, "BosDortBes");
  EXPECT_EQ(TurnCode(), 0);
}

TEST_F(GuestBoardTest, OfTwoChangesWithinASecondOnlyTheLastIsActedOn) {
  Open(0);
  Seconds(2);
  WriteCode(2);
  Seconds(0.5);
  WriteCode(1);  // the host was quick
  Seconds(1.1);
  // One toggle of the clock, not two: the guest's turn is open.
  EXPECT_TRUE(GuestClock()->oynayayimmi);
  EXPECT_EQ(MarkColour(*guest_, "playerBTurn"), Color::Green());
  Seconds(2.5);
  EXPECT_TRUE(GuestBoard()->layoutCopied);
  EXPECT_TRUE(GuestClock()->oynayayimmi);
}

TEST_F(GuestBoardTest, NoReportActsOnAClosedMatchScreen) {
  Open(0);
  Seconds(2);
  ASSERT_EQ(guest_->game.LoadScreen("Login").message, "");
  guest_->game.TakeSounds();
  WriteCode(4);
  WriteCode(1);
  Seconds(2);
  EXPECT_TRUE(guest_->game.TakeSounds().empty());
  EXPECT_EQ(guest_->screen(), "Login");
}

}  // namespace
}  // namespace salvo::testing_online
