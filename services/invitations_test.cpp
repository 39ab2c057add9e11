// Invitations, the lobby listing, the quit buttons and the failure paths of
// the database service, with several phones on one in-process database.
#include <gtest/gtest.h>

#include <regex>

#include "game/build_settings.h"
#include "services/auth_manager.h"
#include "services/db_layout.h"
#include "services/lobby.h"
#include "services/online_test_support.h"

namespace salvo::testing_online {
namespace {

using memdb::Fault;
using memdb::MemoryOp;

// Each phone runs its own game while all of them share one backend, so popups are counted per
// phone and stored records are read through At.
class InviteTest : public OnlineTest {
 protected:
  size_t Popups(Phone& p) { return p.game.FindAll<InviteManager>().size(); }
};

// A report carries the whole invitation group rather than the newest entry, so earlier guests get
// another popup each time. The third guest signs up here but stays silent until the last step,
// where the host is no longer on the ready screen.
TEST_F(InviteTest, EveryInvitationReportBringsAPopupPerInvitationOnlyOnTheReadyScreen) {
  Phone& host = AddPhone();
  const std::string roomId = HostWaiting(host, "alice");
  Phone& g1 = AddPhone();
  Phone& g2 = AddPhone();
  Phone& g3 = AddPhone();
  SignUp(g1, "bob");
  SignUp(g2, "cem");
  SignUp(g3, "dan");

  g1.DB()->SendInvite(roomId);
  ASSERT_TRUE(RunUntil([&] { return Popups(host) == 1; }));
  g2.DB()->SendInvite(roomId);
  // The second report holds both guests, so two popups join the one already there: 1 + 2 = 3, with
  // the first guest shown twice.
  ASSERT_TRUE(RunUntil([&] { return Popups(host) == 3; }));
  Frames(3);
  EXPECT_EQ(Popups(host), 3u);
  // Multisets keep the duplicate popup visible and leave the comparison independent of the order
  // in which FindAll returns the components.
  std::multiset<std::string> texts, ids;
  for (InviteManager* m : host.game.FindAll<InviteManager>()) {
    texts.insert(m->inviteMessages->text());
    ids.insert(m->otherUserId);
  }
  const std::string w = " Waiting to be accepted into the game.";
  EXPECT_EQ(texts, (std::multiset<std::string>{"bob" + w, "bob" + w, "cem" + w}));
  EXPECT_EQ(ids,
            (std::multiset<std::string>{g1.user()->userId, g1.user()->userId, g2.user()->userId}));
  EXPECT_EQ(host.Count(LogLevel::Info, "Değişiklik algılandı.. #2"),
            3);  // empty group, then two invitations

  // Dismissing a popup removes it and leaves the invitation. Popups stack:
  // the newest is on top, and only it can be pressed.
  EXPECT_FALSE(host.game.FindAll<InviteManager>()[0]->rejectInvite->Press());
  // Index 2 accepts the press that index 0 refused just above, so the list ends with the topmost
  // popup.
  InviteManager* first = host.game.FindAll<InviteManager>()[2];
  ASSERT_TRUE(first->rejectInvite->Press());
  Frames(1);
  EXPECT_EQ(Popups(host), 2u);
  EXPECT_EQ(At(db::InvitePath(roomId, g2.user()->userId)), Value(g2.user()->userId));

  // A second invitation from the same guest rewrites the same entry.
  g1.DB()->SendInvite(roomId);
  Frames(3);
  // Entries are keyed by guest id and hold that same id, so inviting twice leaves two entries in
  // the group and not three.
  EXPECT_EQ(At(db::InviteGroupPath(roomId)),
            Value(Value::Map{{g1.user()->userId, g1.user()->userId},
                             {g2.user()->userId, g2.user()->userId}}));

  // Off the ready screen a report makes no popup.
  const size_t shown = Popups(host);
  // Only the stored state changes and no screen is loaded, which shows that the popup decision
  // follows gameState. The count was taken after the repeated invitation had settled, so a
  // difference could come only from the third guest.
  host.user()->gameState = GameState::Lobby;
  g3.DB()->SendInvite(roomId);
  Frames(3);
  EXPECT_EQ(Popups(host), shown);
}

// Accepting fills the guest's half of the room and leaves the room key under the guest's accepted
// invitations. The name comes from a separate read of the user record, and with no record to read
// the id takes its place in UsernameB.
TEST_F(InviteTest, AcceptingAGuestWithoutAUserRecordNamesItByItsId) {
  Phone& host = AddPhone();
  const std::string roomId = HostWaiting(host, "alice");
  host.DB()->AcceptInvite("ghost");
  Frames(3);
  EXPECT_EQ(At(db::RoomPath(roomId) + "/PlayerB"), Value("ghost"));
  EXPECT_EQ(At(db::RoomPath(roomId) + "/PlayerBReady"), Value(true));
  EXPECT_EQ(At(db::RoomPath(roomId) + "/UsernameB"), Value("ghost"));
  EXPECT_EQ(At(db::AcceptedInvitePath("ghost")), Value(Value::Map{{"RoomID", roomId}}));
  EXPECT_EQ(host.room()->OtherUserId(), "ghost");
  EXPECT_EQ(host.Text("playerBReadyText"), "PlayerB is Ready!");

  // As a guest, or after a session reset, accepting writes nothing.
  for (const char* role : {"PlayerB", ""}) {
    // The second pass also resets the session, covering a phone with no room at all. Both passes
    // use a fresh guest id, because the entry written for the first one is still stored and would
    // not be null.
    host.room()->playerId = role;
    if (std::string(role).empty()) host.room()->SessionReset();
    host.DB()->AcceptInvite("ghost2");
    Frames(3);
    EXPECT_TRUE(At(db::AcceptedInvitePath("ghost2")).is_null()) << role;
  }
}

// The five records are written straight into the store, so shapes that the game's own room
// creation does not produce can be listed too.
TEST_F(InviteTest, TheLobbyListsOpenRoomsAndPassesOverTakenOnesAndStrayRecords) {
  Phone& p = AddPhone();
  SignUp(p, "zed");
  backend_.WithStore([](tree::TreeStore& s) {
    s.Update("Rooms/-A", {{"PlayerA", "u1"}, {"UsernameA", "ann/1"}, {"PlayerBReady", false}});
    s.Update("Rooms/-B", {{"PlayerA", "u2"}, {"UsernameA", "ben"}, {"PlayerBReady", true}});
    s.Update("Rooms/-C", {{"PlayerA", "u3"}, {"UsernameA", "cat"}, {"PlayerBReady", false}});
    s.Update("Rooms/-D",
             {{"PlayerBReady", false}, {"Result", "PlayerB"}});  // a late write to a removed room
    // The flag is a string here instead of a boolean; such a record is passed over rather than
    // taken as open.
    s.Update("Rooms/-E", {{"PlayerA", "u5"}, {"UsernameA", "eve"}, {"PlayerBReady", "yes"}});
  });
  ASSERT_TRUE(p.Press("RefreshButton"));
  Frames(3);
  Dropdown* list = p.object("gameListForm")->dropdown();
  // Two of the five remain: -B is taken, -D has no host fields and -E has no boolean flag.
  EXPECT_EQ(list->options(), (std::vector<std::string>{"ann/1/-A", "cat/-C"}));
  // roomList runs parallel to the drop-down's options, so index 1 means room -C in both; a filter
  // applied to one must apply to the other.
  ASSERT_EQ(p.room()->roomList.size(), 2u);
  EXPECT_EQ(p.room()->roomList[1].roomId, "-C");
  EXPECT_EQ(p.room()->roomList[1].hostId, "u3");
  EXPECT_EQ(p.room()->roomList[1].username, "cat");

  // Joining takes the key after the last "/": a host name may hold one.
  list->set_value(0);
  ASSERT_TRUE(p.Press("joinRoomButton"));
  Frames(2);
  EXPECT_EQ(At("Invites/-A/" + p.user()->userId), Value(p.user()->userId));
  // Cutting "ann/1/-A" at each slash and taking the second piece would have addressed Invites/1
  // instead of Invites/-A.
  EXPECT_TRUE(At("Invites/1").is_null());
}

TEST_F(InviteTest, JoiningWithNoOpenRoomSendsNothing) {
  Phone& p = AddPhone();
  SignUp(p, "solo");
  Frames(2);
  ASSERT_TRUE(p.object("gameListForm")->dropdown()->options().empty());
  ASSERT_TRUE(p.Press("joinRoomButton"));
  Frames(2);
  // The log line proves that the press reached its handler, so the empty Invites node below is the
  // result of the empty list and not of a dead button.
  EXPECT_EQ(p.Count(LogLevel::Info, "Odaya katılma daveti gönderilme süreci başladı. "), 1);
  EXPECT_TRUE(At(db::kInvites).is_null());
}

// The invitation outlives its sender: quitting from the lobby deletes the user record and the
// account, while the entry in the host's group stays until something else removes it.
TEST_F(InviteTest, QuittingFromTheLobbyRemovesTheUserAndAccountButNotItsInvitation) {
  Phone& host = AddPhone();
  const std::string roomId = HostWaiting(host, "alice");
  Phone& guest = AddPhone();
  SignUp(guest, "bob");
  const std::string guestId = guest.user()->userId;
  // The room has to be listed before joining, since a press with an empty list sends no invitation
  // and the last check on the entry would then fail.
  ASSERT_TRUE(
      RunUntil([&] { return !guest.object("gameListForm")->dropdown()->options().empty(); }));
  ASSERT_TRUE(guest.Press("joinRoomButton"));
  Frames(2);
  // Counted after both sign-ups, so the later drop by one is the guest's account and the host's is
  // still included.
  const size_t accounts = backend_.account_count();
  ASSERT_TRUE(guest.Press("QuitButton"));
  EXPECT_FALSE(guest.game.quit_requested()) << "quitting asks first";
  EXPECT_EQ(backend_.account_count(), accounts);
  ASSERT_TRUE(guest.Press("QuitQuestionYes"));
  // The quit is requested by the press itself; the database removals are checked only after
  // further frames have let them complete.
  EXPECT_TRUE(guest.game.quit_requested());
  Frames(2);
  EXPECT_TRUE(At(db::UserPath(guestId)).is_null());
  EXPECT_EQ(backend_.account_count(), accounts - 1);
  EXPECT_EQ(At(db::InvitePath(roomId, guestId)), Value(guestId));
  EXPECT_EQ(guest.Count(LogLevel::Info, "Bu kişi Users tablosundan silindi.."), 1);
}

// On these two screens a confirmed quit clears the phone's local store but leaves the account and
// the user record in the database, unlike a quit from the lobby.
TEST_F(InviteTest, QuittingFromTheLogInOrSignUpScreenKeepsTheAccount) {
  for (const char* screen : {"Login", "Signup"}) {
    Phone& p = AddPhone();
    SignUp(p, "kept");
    const std::string uid = p.user()->userId;
    // Gives the local store an entry, so that finding it empty after the quit shows a real
    // clearing.
    p.game.store().SetInt("Zorluk", 1);
    ASSERT_EQ(p.game.LoadScreen(screen).message, "");
    const size_t accounts = backend_.account_count();
    ASSERT_TRUE(p.Press(std::string(screen) == "Login" ? "QuitButton" : "LogoutButtonForm"));
    ASSERT_TRUE(p.Press("QuitQuestionYes"));
    Frames(2);
    EXPECT_TRUE(p.game.quit_requested());
    EXPECT_TRUE(p.game.store().All().empty());
    EXPECT_EQ(backend_.account_count(), accounts);
    EXPECT_EQ(At(db::UserPath(uid) + "/Username"), Value("kept"));
  }
}

// Once accepted, the guest's quit removes shared data as well as its own: the room, the layout
// record stored under the same key, its accepted invitation and its user record.
TEST_F(InviteTest, AGuestQuittingTheReadyScreenTakesTheRoomAndItsOwnRecordsWithIt) {
  Phone& host = AddPhone();
  const std::string roomId = HostWaiting(host, "alice");
  Phone& guest = AddPhone();
  SignUp(guest, "bob");
  const std::string guestId = guest.user()->userId;
  // The guest is accepted and reaches its ready screen; the host's match screen
  // must not come, so the host leaves its routine waiting: the guest quits first.
  guest.DB()->SendInvite(roomId);
  ASSERT_TRUE(RunUntil([&] { return Popups(host) == 1; }));
  host.DB()->AcceptInvite(guestId);
  ASSERT_TRUE(RunUntil([&] { return guest.screen() == "Transaction"; }));
  ASSERT_TRUE(guest.Press("QuitButton"));
  ASSERT_TRUE(guest.Press("QuitQuestionYes"));
  Frames(3);
  EXPECT_TRUE(At(db::RoomPath(roomId)).is_null());
  EXPECT_TRUE(At(db::OrtakDBPath(roomId)).is_null());
  EXPECT_TRUE(At(db::AcceptedInvitePath(guestId)).is_null());
  EXPECT_TRUE(At(db::UserPath(guestId)).is_null());
  EXPECT_TRUE(guest.game.quit_requested());
}

TEST(SignupEmail, HasTheShapeLetterNineDigitsAtDomain) {
  HeadlessGame game(SALVO_ASSETS_DIR, RegisterGameComponents);
  const std::regex shape("([a-e])([0-9]{9})@" + std::string(settings::kEmailDomain));
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    const std::string email = MakeSignupEmail(game.engine(), settings::kEmailDomain);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(email, m, shape)) << email;
    // The largest nine-digit number, 999999999, fits a 32-bit long, so the conversion cannot
    // overflow on any platform.
    const long n = std::stol(m[2]);
    EXPECT_GE(n, 100000000);
    // The upper bound is exclusive: 999999998 is the largest number an address can carry.
    EXPECT_LT(n, 999999999);
    seen.insert(m[1]);
  }
  // With even draws, the chance of missing one of five letters in 300 tries is about 5 × 0.8^300,
  // so demanding all five does not make the test flaky.
  EXPECT_EQ(seen.size(), 5u);
  // Each address takes two draws, first the letter's index and then the number: 0 gives "a" and 4
  // gives "e", here paired with the lowest and highest numbers.
  game.QueueRandom({0, 100000000, 4, 999999998});
  EXPECT_EQ(MakeSignupEmail(game.engine(), "d.example"), "a100000000@d.example");
  EXPECT_EQ(MakeSignupEmail(game.engine(), "d.example"), "e999999998@d.example");
  game.QueueRandom({5, 999999999});  // outside the draws' ranges
  MakeSignupEmail(game.engine(), "d.example");
  // Both queued values lie one past their range, and each is reported separately.
  EXPECT_EQ(game.TakeErrors().size(), 2u);
}

// The empty name stops the sign-up before the account is created, so neither an account nor a user
// record appears. The two seconds give a wrongly started sign-up time to show itself.
TEST_F(InviteTest, SignUpWithAnEmptyNameDoesNothing) {
  Phone& p = AddPhone();
  ReachLogin(p);
  ASSERT_TRUE(p.Press("loginButtonForm"));
  ASSERT_TRUE(RunUntil([&] { return p.screen() == "Signup"; }));
  const size_t accounts = backend_.account_count();
  ASSERT_TRUE(p.Press("signupButtonForm"));
  Seconds(2);
  EXPECT_EQ(backend_.account_count(), accounts);
  EXPECT_TRUE(At(db::kUsers).is_null());
  EXPECT_EQ(p.screen(), "Signup");
}

// ---- Failures ----

TEST_F(InviteTest, AnUnavailableDatabaseLeavesThePlayerOnSignUp) {
  Phone& p = AddPhone();
  // The fault must be in place before the screen loads, because loading is what brings on the
  // readiness check.
  p.db->InjectFault(MemoryOp::Check, Fault::Unavailable(DependencyStatus::UnavailableUpdating));
  ASSERT_EQ(p.game.LoadScreen("Signup").message, "");
  Frames(10);
  EXPECT_EQ(p.screen(), "Signup");
  EXPECT_EQ(p.Count(LogLevel::Error, "Hata UnavailableUpdating"), 1);
  // Without the database, a sign-up creates the account but writes nothing.
  p.Type("usernameForm", "x");
  ASSERT_TRUE(p.Press("signupButtonForm"));
  Seconds(2);
  EXPECT_EQ(p.screen(), "Signup");
  EXPECT_TRUE(At(db::kUsers).is_null());
}

// The first three cases fail the read of a good record, the last three read an unusable record
// successfully. Only a failed and a cancelled read log a line, yet in all six the user name stays
// empty and the screen does not change.
TEST_F(InviteTest, AFailedUserReadKeepsThePlayerOnTheLogInScreen) {
  struct Case {
    std::string what;
    std::optional<Fault> fault;
    Value::Map record;
    std::vector<LogRecord> lines;
  };
  const std::vector<Case> cases = {
      {"faulted",
       Fault::Failing().Times(1),
       {{"Username", "u"}, {"Score", 1}},
       {{LogLevel::Error, "faulted"}}},
      {"canceled",
       Fault::Canceled().Times(1),
       {{"Username", "u"}, {"Score", 1}},
       {{LogLevel::Error, "canceled"}}},
      {"incomplete", Fault::Incomplete().Times(1), {{"Username", "u"}, {"Score", 1}}, {}},
      {"no name", std::nullopt, {{"Score", 1}}, {}},
      {"no score", std::nullopt, {{"Username", "u"}}, {}},
      {"score no integer", std::nullopt, {{"Username", "u"}, {"Score", "many"}}, {}},
  };
  for (const Case& c : cases) {
    Phone& p = AddPhone();
    ReachLogin(p);
    // The record is placed under an invented id that no account owns, so the access rules are
    // switched off for this phone.
    p.db->set_access_rules(false);
    p.user()->userId = "u-" + std::to_string(phones_.size());
    backend_.WithStore(
        [&](tree::TreeStore& s) { s.Update(db::UserPath(p.user()->userId), c.record); });
    if (c.fault) p.db->InjectFault(MemoryOp::Get, *c.fault);
    // Drops the lines logged while reaching the log-in screen, since the comparison below is for
    // the exact log.
    p.game.TakeLog();
    p.DB()->GetUserInformation();
    Seconds(2);
    EXPECT_EQ(p.game.TakeLog(), c.lines) << c.what;
    EXPECT_EQ(p.screen(), "Login") << c.what;
    EXPECT_EQ(p.user()->username, "") << c.what;
  }
}

TEST_F(InviteTest, FailedReadsAndListenersLogTheirLines) {
  Phone& p = AddPhone();
  const std::string roomId = HostWaiting(p, "alice");
  Frames(3);  // the ready flag's report
  p.game.TakeLog();
  // One failure for each of the two lookups that follow. Each stops at its failed read, so no
  // removal is started and the room is still there afterwards.
  p.db->InjectFault(MemoryOp::Get, Fault::Failing().Times(2));
  p.DB()->FindTheRoomVeSil(p.user()->userId);
  p.DB()->FindTheInviteVeSil(p.user()->userId);
  Frames(2);
  EXPECT_EQ(p.game.TakeLog(),
            (std::vector<LogRecord>{{LogLevel::Error, "faulted"}, {LogLevel::Error, "faulted"}}));
  EXPECT_FALSE(At(db::RoomPath(roomId)).is_null());

  // Cancellation is silent in these two operations, whereas GetUserInformation logs a line for it.
  p.db->InjectFault(MemoryOp::Get, Fault::Canceled().Times(2));
  p.room()->OtherUserId(p.user()->userId);
  p.DB()->GetOtherUserInformation();
  p.DB()->FindTheRoomVeSil(p.user()->userId);
  Frames(2);
  EXPECT_TRUE(p.game.TakeLog().empty());
  EXPECT_FALSE(At(db::RoomPath(roomId)).is_null());

  // Each listener uses up one failure. The log keeps the opening order, and the
  // accepted-invitations listener writes the bare message without a prefix.
  p.db->InjectFault(MemoryOp::Listen, Fault::Failing("boom").Times(3));
  p.DB()->OpenListenRoom();
  p.DB()->OpenListenInvites();
  p.DB()->OpenListenAcceptedInvites();
  Frames(2);
  EXPECT_EQ(p.game.TakeLog(),
            (std::vector<LogRecord>{{LogLevel::Error, "ListenRoom Error.. boom"},
                                    {LogLevel::Error, "ListenInvites Error.. boom"},
                                    {LogLevel::Error, "boom"}}));

  p.db->InjectFault(MemoryOp::Remove, Fault::Failing().Times(1));
  p.DB()->VarsaAcceptedInvitesSil(p.user()->userId);
  Frames(2);
  // A failed removal is logged at Info, not at Error like the failed reads above.
  EXPECT_EQ(p.game.TakeLog(), (std::vector<LogRecord>{{LogLevel::Info, "faulted"}}));
}

TEST_F(InviteTest, EditScoreCountsFromTheScoreAtTheCall) {
  Phone& p = AddPhone();
  SignUp(p, "winner");
  p.DB()->EditScore();
  p.DB()->EditScore();  // before the first completes: the same new score
  Frames(2);
  // Both calls started from 0 and wrote 0 + 1, so the result is 1 and not 2. The local score is
  // raised on completion, which is why the second call still saw 0.
  EXPECT_EQ(At(db::UserPath(p.user()->userId) + "/Score"), Value(1));
  EXPECT_EQ(p.user()->score, 1);
  p.db->InjectFault(MemoryOp::Update, Fault::Failing().Times(1));
  p.game.TakeLog();
  p.DB()->EditScore();
  Frames(2);
  EXPECT_EQ(p.game.TakeLog(), (std::vector<LogRecord>{{LogLevel::Info, "faulted"}}));
  // A failed write leaves the local score alone, so it keeps matching the stored value.
  EXPECT_EQ(p.user()->score, 1);
}

// Removing the user entry does not depend on a signed-in account: the missing account costs only a
// warning, and the entry goes all the same.
TEST_F(InviteTest, DeletingWithNoSignedInAccountWarnsAndStillRemovesTheEntry) {
  Phone& p = AddPhone();
  ReachLogin(p);
  p.db->set_access_rules(false);
  backend_.WithStore([](tree::TreeStore& s) { s.Update("Users/nobody", {{"Username", "n"}}); });
  p.DB()->BuKullaniciyiSil("nobody");
  Frames(2);
  EXPECT_EQ(p.Count(LogLevel::Warning, "auth.CurrentUser.DeleteAsync()  Hatası.."), 1);
  EXPECT_TRUE(At("Users/nobody").is_null());
}

}  // namespace
}  // namespace salvo::testing_online
