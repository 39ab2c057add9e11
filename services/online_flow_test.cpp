// The road of two players from sign-up through the lobby, the room, the
// invitation and the ready check to their match screens, on two phones
// sharing one in-process database.
#include <gtest/gtest.h>

#include "game/build_settings.h"
#include "services/db_layout.h"
#include "services/lobby.h"
#include "services/online_test_support.h"
#include "services/transaction.h"

namespace salvo::testing_online {
namespace {

const Color kGreen = Color::FromBytes(65, 203, 41, 255);

TEST_F(OnlineTest, TwoPlayersGoFromSignUpToTheirMatchScreens) {
  Phone& host = AddPhone();
  Phone& guest = AddPhone();
  SignUp(host, "alice");
  EXPECT_EQ(host.Text("kullaniciIsmi"), "alice");
  EXPECT_EQ(host.Count(LogLevel::Warning, "CreateUser tayım"), 1);
  const std::string hostId = host.user()->userId;
  EXPECT_EQ(At(db::UserPath(hostId)), Value(Value::Map{{"Score", 0}, {"Username", "alice"}}));

  // The host creates its room and waits on the ready screen.
  ASSERT_TRUE(host.Press("createRoomButton"));
  ASSERT_TRUE(RunUntil([&] { return host.screen() == "Transaction"; }));
  const std::string roomId = host.room()->roomId;
  ASSERT_FALSE(roomId.empty());
  EXPECT_EQ(roomId.find('/'), std::string::npos);
  EXPECT_EQ(host.Count(LogLevel::Info,
                       "Oda kuruldu, diğer oyuncu bekleniyor.  ---->>  Transaction sahnesine"),
            1);
  Frames(2);
  // The room as created, with the host's ready flag set by its ready screen.
  EXPECT_EQ(At(db::RoomPath(roomId)), Value(Value::Map{{"PlayerA", hostId},
                                                       {"PlayerAReady", true},
                                                       {"PlayerB", "none"},
                                                       {"PlayerBReady", false},
                                                       {"Result", "none"},
                                                       {"UsernameA", "alice"},
                                                       {"UsernameB", "none"}}));
  Value::Map layout;
  for (const char* key : db::kLayoutKeys) layout.emplace(key, 0);
  layout.emplace("Ust", Value::Map{{"abMi", 0}});
  EXPECT_EQ(At(db::OrtakDBPath(roomId)), Value(layout));
  Object* hostReadyA = host.object("playerAReadyText");
  EXPECT_EQ(hostReadyA->text()->text(), "alice Ready!. Waiting for the second Player.");
  EXPECT_EQ(hostReadyA->text()->color(), kGreen);
  EXPECT_EQ(host.Text("notice"), "alice");

  // The guest signs up, sees the room and asks to join.
  SignUp(guest, "bob");
  const std::string guestId = guest.user()->userId;
  ASSERT_TRUE(
      RunUntil([&] { return !guest.object("gameListForm")->dropdown()->options().empty(); }));
  EXPECT_EQ(guest.object("gameListForm")->dropdown()->options(),
            std::vector<std::string>{"alice/" + roomId});
  ASSERT_TRUE(guest.Press("joinRoomButton"));
  EXPECT_EQ(guest.Count(LogLevel::Info, "Odaya katılma daveti gönderilme süreci başladı. "), 1);
  ASSERT_TRUE(RunUntil([&] { return guest.Count(LogLevel::Error, "RoomId yok...") == 1; }));
  EXPECT_EQ(At(db::InvitePath(roomId, guestId)), Value(guestId));
  EXPECT_EQ(guest.screen(), "Lobby");

  // The host gets one popup naming the guest, and accepts.
  ASSERT_TRUE(RunUntil([&] { return host.game.FindAll<InviteManager>().size() == 1; }));
  ASSERT_TRUE(RunUntil(
      [&] { return host.Text("inviteMessages") == "bob Waiting to be accepted into the game."; }));
  InviteManager* popup = host.game.FindAll<InviteManager>()[0];
  EXPECT_EQ(popup->otherUserId, guestId);
  Frames(1);  // the popup binds its buttons when it starts
  ASSERT_TRUE(popup->acceptInvite->Press());
  ASSERT_TRUE(RunUntil([&] { return guest.screen() == "Transaction"; }));
  ASSERT_TRUE(RunUntil([&] {
    return host.Count(LogLevel::Info,
                      "Davet kabul edildi..   Oyun sahnesine yönlendiriliyorsunuz..") == 1;
  }));
  EXPECT_EQ(host.Text("inviteMessages"), "Waiting for bob…");
  EXPECT_EQ(At(db::RoomPath(roomId) + "/PlayerB"), Value(guestId));
  EXPECT_EQ(At(db::RoomPath(roomId) + "/UsernameB"), Value("bob"));
  EXPECT_EQ(At(db::AcceptedInvitePath(guestId)), Value(Value::Map{{"RoomID", roomId}}));
  EXPECT_EQ(host.room()->OtherUserId(), guestId);
  EXPECT_EQ(guest.room()->roomId, roomId);
  EXPECT_EQ(guest.room()->playerId, "PlayerB");

  // The guest moves on in the first frame its copy shows both flags; its ready
  // lines stay hidden and its notice is extended once.
  ASSERT_TRUE(RunUntil([&] { return guest.OnOrAskedFor("GamePlayABOB"); }, 120));
  EXPECT_EQ(guest.Count(LogLevel::Info,
                        "Eşleşme Sağlandı.. transaction sahnesine yönlendiriliyorsunuz.."),
            1);
  if (guest.screen() == "Transaction") {
    EXPECT_EQ(guest.Text("notice"), "bob .. Trying to go to the game screen.");
    EXPECT_FALSE(guest.object("playerAReadyText")->active());
    EXPECT_FALSE(guest.object("playerBReadyText")->active());
  }
  // The ready screen registered the accepted-invitation listener again: its
  // report came, and sent nobody anywhere.
  EXPECT_GE(guest.Count(LogLevel::Info, "Değişiklik algılandı. #2"), 3);

  // The host sees the guest ready, then goes on three seconds later.
  ASSERT_TRUE(RunUntil(
      [&] { return host.Text("notice") == "alice .. Trying to go to the game screen."; }, 120));
  Object* hostReadyB = host.object("playerBReadyText");
  EXPECT_EQ(hostReadyB->text()->text(), "PlayerB is Ready!");
  EXPECT_EQ(hostReadyB->text()->color(), kGreen);
  Seconds(2.9);
  EXPECT_FALSE(host.OnOrAskedFor("GamePlayABO"));
  Seconds(0.2);
  EXPECT_TRUE(host.OnOrAskedFor("GamePlayABO"));

  // A later report of the same acceptance (the entry written again) never
  // sends the guest back to the ready screen.
  const std::string guestScreen = guest.screen();
  backend_.WithStore([&](tree::TreeStore& s) {
    s.Update(db::AcceptedInvitePath(guestId), {{"RoomID", roomId}, {"Again", true}});
  });
  Frames(5);
  EXPECT_EQ(guest.screen(), guestScreen);
  EXPECT_EQ(guest.Count(LogLevel::Info,
                        "Eşleşme Sağlandı.. transaction sahnesine yönlendiriliyorsunuz.."),
            1);
}

TEST_F(OnlineTest, LoggingInClearsLeftoversOfTheAccountAndReachesTheLobby) {
  Phone& first = AddPhone();
  SignUp(first, "carol");
  const std::string uid = first.user()->userId;
  const std::string email = first.auth->CurrentUser()->email;
  // What a killed run could leave: two rooms hosted by carol, her accepted
  // invitation, and invitations in two rooms of others.
  backend_.WithStore([&](tree::TreeStore& s) {
    for (const char* r : {"-R0", "-R1"}) {
      s.Update(std::string("Rooms/") + r,
               {{"PlayerA", uid}, {"UsernameA", "carol"}, {"PlayerBReady", false}});
      s.Update(std::string("OrtakDB/") + r, {{"besli1", 0}});
    }
    s.Update("Rooms/-Q1", {{"PlayerA", "other"}, {"UsernameA", "dave"}, {"PlayerBReady", false}});
    s.Update("Rooms/-Q2", {{"PlayerA", "other2"}, {"UsernameA", "erin"}, {"PlayerBReady", false}});
    s.Update("AcceptedInvites/" + uid, {{"RoomID", "-Q1"}});
    s.Update("Invites/-Q1", {{"g1", "g1"}});
    s.Update("Invites/-Q2", {{"g2", "g2"}, {uid, uid}});
  });

  Phone& second = AddPhone();
  ReachLogin(second);
  second.Type("emailForm", email);
  second.Type("passwordForm", settings::kSignupPassword);
  ASSERT_TRUE(second.Press("loginButtonForm"));
  ASSERT_TRUE(RunUntil([&] { return second.screen() == "Lobby"; }));
  EXPECT_EQ(second.user()->userId, uid);
  EXPECT_EQ(second.user()->username, "carol");
  EXPECT_EQ(second.Text("kullaniciIsmi"), "carol");

  // Only the first of her rooms goes, with its layout record.
  EXPECT_TRUE(At("Rooms/-R0").is_null());
  EXPECT_TRUE(At("OrtakDB/-R0").is_null());
  EXPECT_FALSE(At("Rooms/-R1").is_null());
  EXPECT_FALSE(At("OrtakDB/-R1").is_null());
  EXPECT_TRUE(At("AcceptedInvites/" + uid).is_null());
  // Her own invitation goes; the other guests' stay.
  EXPECT_EQ(At("Invites/-Q1"), Value(Value::Map{{"g1", "g1"}}));
  EXPECT_EQ(At("Invites/-Q2"), Value(Value::Map{{"g2", "g2"}}));
  for (const char* line :
       {"Bu kişiye ait ortakDB silindi..", "Bu kişiye ait oyun silindi..",
        "Bu kişiye ait AcceptedInvites silindi..", "Bu kişiye ait davet silindi.."})
    EXPECT_EQ(second.Count(LogLevel::Info, line), 1) << line;
  // The lobby lists the other open rooms, and carol's remaining one.
  ASSERT_TRUE(
      RunUntil([&] { return !second.object("gameListForm")->dropdown()->options().empty(); }));
  EXPECT_EQ(second.object("gameListForm")->dropdown()->options(),
            (std::vector<std::string>{"dave/-Q1", "erin/-Q2", "carol/-R1"}));
}

TEST_F(OnlineTest, AFailedLogInLeadsToSignUp) {
  Phone& known = AddPhone();
  SignUp(known, "frank");
  const std::string email = known.auth->CurrentUser()->email;
  struct Case {
    std::string email, password;
  };
  for (const Case& c :
       {Case{"", ""}, Case{email, "000000"},
        Case{"nobody@" + std::string(settings::kEmailDomain), settings::kSignupPassword}}) {
    Phone& p = AddPhone();
    ReachLogin(p);
    p.Type("emailForm", c.email);
    p.Type("passwordForm", c.password);
    ASSERT_TRUE(p.Press("loginButtonForm"));
    ASSERT_TRUE(RunUntil([&] { return p.screen() == "Signup"; })) << c.email;
    EXPECT_TRUE(p.user()->userId.empty());
  }
}

}  // namespace
}  // namespace salvo::testing_online
