// The way into the online game as a new player meets it: what the log-in and
// sign-up screens say when something fails, the way from log-in to sign-up,
// and what the lobby says about its rooms.
#include <string>

#include "game/build_settings.h"
#include "services/db_layout.h"
#include "services/auth_manager.h"
#include "services/lobby.h"
#include "services/online_test_support.h"

namespace salvo::testing_online {
namespace {

using memdb::Fault;
using memdb::MemoryOp;

TEST_F(OnlineTest, TheLogInScreenLeadsANewPlayerToSignUp) {
  Phone& p = AddPhone();
  ReachLogin(p);
  ASSERT_TRUE(p.Press("NewPlayerButton"));
  ASSERT_TRUE(RunUntil([&] { return p.screen() == "Signup"; }));
  EXPECT_EQ(p.Text("errorText"), "") << "nothing went wrong";
  EXPECT_EQ(backend_.account_count(), 0u);
}

// A failed log-in still leads to the sign-up screen, which says why.
TEST_F(OnlineTest, AFailedLogInIsExplainedOnTheSignUpScreen) {
  Phone& known = AddPhone();
  SignUp(known, "frank");
  const std::string email = known.auth->CurrentUser()->email;
  struct Case {
    const char* what;
    std::string email, password;
    Fault fault;
    std::string said;
  };
  const std::string wrong = "Wrong e-mail or password. New here? Just choose a name to play.";
  const Case cases[] = {
      {"empty fields", "", "", {}, wrong},
      {"wrong password", email, "000000", {}, wrong},
      {"server gone", email, settings::kSignupPassword, Fault::Failing("salvo-server cannot be reached"),
       "The server cannot be reached. Check your connection, then try again."},
      {"slowed down", email, "000000", Fault::Failing("too many failed sign-ins; wait 16 seconds"),
       "Too many attempts. Wait 16 seconds, then try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone& p = AddPhone();
    ReachLogin(p);
    if (c.said != wrong) p.auth->InjectFault(MemoryOp::SignIn, c.fault);
    p.Type("emailForm", c.email);
    p.Type("passwordForm", c.password);
    ASSERT_TRUE(p.Press("loginButtonForm"));
    EXPECT_EQ(p.Text("errorText"), "Logging in\xE2\x80\xA6");
    ASSERT_TRUE(RunUntil([&] { return p.screen() == "Signup"; }));
    Frames(1);
    EXPECT_EQ(p.Text("errorText"), c.said);
    EXPECT_TRUE(p.user()->userId.empty());
  }
}

TEST_F(OnlineTest, SignUpSaysWhatIsMissingOrWrongAndPressingAgainRetries) {
  Phone& p = AddPhone();
  ReachLogin(p);
  ASSERT_TRUE(p.Press("NewPlayerButton"));
  ASSERT_TRUE(RunUntil([&] { return p.screen() == "Signup"; }));

  ASSERT_TRUE(p.Press("signupButtonForm"));
  Frames(2);
  EXPECT_EQ(p.Text("errorText"), "Type a name first: it is how other players see you.");
  EXPECT_EQ(backend_.account_count(), 0u) << "an empty name makes no account";

  p.Type("usernameForm", "gina");
  p.auth->InjectFault(MemoryOp::CreateUser, Fault::Failing("salvo-server cannot be reached").Times(1));
  ASSERT_TRUE(p.Press("signupButtonForm"));
  EXPECT_EQ(p.Text("errorText"), "Signing up\xE2\x80\xA6");
  Frames(3);
  EXPECT_EQ(p.Text("errorText"), "The server cannot be reached. Check your connection, then try again.");
  EXPECT_EQ(p.screen(), "Signup");

  ASSERT_TRUE(p.Press("signupButtonForm"));  // the retry
  ASSERT_TRUE(RunUntil([&] { return p.screen() == "Lobby"; })) << Dump(p);
  EXPECT_EQ(p.Text("kullaniciIsmi"), "gina");
  EXPECT_EQ(backend_.account_count(), 1u);
}

// The database's start-up check fails on the first entry: the sign-up screen
// says so, and the next press of SIGN UP asks again and leads on.
TEST_F(OnlineTest, AnUnreachableServerAtTheFirstEntryIsToldAndRetried) {
  Phone& p = AddPhone();
  p.db->InjectFault(MemoryOp::Check, Fault::Unavailable(DependencyStatus::UnavailableOther).Times(1));
  ASSERT_EQ(p.game.LoadScreen("Signup").message, "");
  Frames(5);
  EXPECT_EQ(p.screen(), "Signup");
  EXPECT_EQ(p.Count(LogLevel::Error, "Hata UnavailableOther"), 1) << Dump(p);
  EXPECT_EQ(p.Text("errorText"),
            "The server cannot be reached. Check your connection, then press SIGN UP to try again.");
  p.Type("usernameForm", "hana");
  ASSERT_TRUE(p.Press("signupButtonForm"));
  EXPECT_EQ(backend_.account_count(), 0u) << "no account without a database for its record";
  ASSERT_TRUE(RunUntil([&] { return p.screen() == "Login"; })) << Dump(p);
}

TEST_F(OnlineTest, TheLobbySaysWhenNoRoomIsOpenAndWhomTheGuestWaitsFor) {
  Phone& guest = AddPhone();
  SignUp(guest, "bob");
  ASSERT_TRUE(RunUntil([&] { return guest.Text("statusText") != ""; }));
  EXPECT_EQ(guest.Text("statusText"), "No open rooms \xE2\x80\x94 create one");

  Phone& host = AddPhone();
  SignUp(host, "alice");
  ASSERT_TRUE(host.Press("createRoomButton"));
  ASSERT_TRUE(RunUntil([&] { return host.screen() == "Transaction"; }));
  // The guest's list refreshes itself while the lobby shows.
  ASSERT_TRUE(RunUntil([&] { return guest.object("gameListForm")->dropdown()->options().size() == 1; }, 8 * 60));
  EXPECT_EQ(guest.Text("statusText"), "");
  EXPECT_EQ(guest.Count(LogLevel::Info, "Odaya katılma daveti gönderilme süreci başladı. "), 0);
  ASSERT_TRUE(guest.Press("joinRoomButton"));
  EXPECT_EQ(guest.Text("statusText"), "Waiting for alice to accept\xE2\x80\xA6");
  Seconds(6);  // a refresh keeps both the selection and the note
  EXPECT_EQ(guest.object("gameListForm")->dropdown()->value(), 0);
  EXPECT_EQ(guest.Text("statusText"), "Waiting for alice to accept\xE2\x80\xA6");
}

// A player who signed up stays signed in: after a reload the online game goes
// on to the lobby with the player's name and score, clearing what the
// earlier run left (here a room it hosted), as a log-in does.
TEST_F(OnlineTest, AReloadKeepsTheAccountAndLandsInTheLobby) {
  Phone* p = &AddPhone("phone-1");
  SignUp(*p, "ida");
  const std::string uid = p->user()->userId;
  ASSERT_TRUE(p->Press("createRoomButton"));
  ASSERT_TRUE(RunUntil([&] { return p->screen() == "Transaction"; }));
  const std::string roomId = p->room()->roomId;
  ASSERT_FALSE(At(db::RoomPath(roomId)).is_null());
  p->db->Update(db::UserPath(uid), {{"Score", Value(4)}}, {});
  Frames(2);

  p = &Reload(*p, "phone-1");
  ASSERT_EQ(p->game.LoadScreen("Signup").message, "");
  ASSERT_TRUE(RunUntil([&] { return p->screen() == "Lobby"; })) << Dump(*p);
  EXPECT_EQ(p->user()->userId, uid);
  Seconds(2);  // the user record is read, the lobby shown again with it
  EXPECT_EQ(p->screen(), "Lobby");
  EXPECT_EQ(p->Text("kullaniciIsmi"), "ida");
  EXPECT_EQ(p->user()->score, 4);
  EXPECT_TRUE(At(db::RoomPath(roomId)).is_null()) << "the log-in clean-ups ran";
  EXPECT_EQ(p->Count(LogLevel::Info, "Bu kişiye ait oyun silindi.."), 1);
  EXPECT_EQ(backend_.account_count(), 1u);

  // QUIT deletes the account: the next reload meets the log-in screen.
  ASSERT_TRUE(p->Press("QuitButton"));
  ASSERT_TRUE(p->Press("QuitQuestionYes"));
  Frames(3);
  EXPECT_EQ(backend_.account_count(), 0u);
  p = &Reload(*p, "phone-1");
  ASSERT_EQ(p->game.LoadScreen("Signup").message, "");
  ASSERT_TRUE(RunUntil([&] { return p->screen() == "Login"; })) << Dump(*p);
  EXPECT_TRUE(p->user()->userId.empty());
}

// The plain words for the accounts service's messages, as the web client and
// the in-process service word them.
TEST(PlainAuthProblem, NamesTheCauseInWords) {
  struct Case {
    const char* message;
    bool signing_in;
    const char* said;
  };
  const Case cases[] = {
      {"wrong e-mail address or password", true, "Wrong e-mail or password. New here? Just choose a name to play."},
      {"The password is invalid or the user does not have a password.", true,
       "Wrong e-mail or password. New here? Just choose a name to play."},
      {"salvo-server cannot be reached", false, "The server cannot be reached. Check your connection, then try again."},
      {"too many new accounts from here; wait before trying again", false,
       "Too many attempts. Wait a few minutes, then try again."},
      {"too many failed sign-ins; wait before trying again (retry after 12 seconds)", true,
       "Too many attempts. Wait 12 seconds, then try again."},
      {"the e-mail address is taken", false, "Could not sign up: the e-mail address is taken. Please try again."},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainAuthProblem(c.message, c.signing_in), c.said) << c.message;
}

}  // namespace
}  // namespace salvo::testing_online
