// The network client against a real salvo-server, started by the tests on a
// free loopback port with a fresh data folder.
#include "backends/netclient/net_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/netclient/test_dispatcher.h"
#include "tests/support/server_process.h"

namespace salvo::netclient {
namespace {

using namespace std::chrono_literals;
using salvo::testing::FreePort;
using salvo::testing::ServerProcess;

#ifdef SALVO_SERVER_BINARY
// The build passes the server's path as a string literal. Without it the constant still exists, so
// the fixture compiles, and SetUp skips each test.
constexpr const char* kServerBinary = SALVO_SERVER_BINARY;
#else
constexpr const char* kServerBinary = "";
#endif

// The short reconnect delays let the tests that restart the server see clients come back quickly.
// The empty log handler keeps expected connection failures out of the test output.
Options FastOptions(const std::string& url) {
  Options o;
  o.server_url = url;
  o.reconnect_min = 50ms;
  o.reconnect_max = 200ms;
  o.log = [](LogLevel, const std::string&) {};
  return o;
}

std::string NewEmail() {
  static std::atomic<int> n{0};
  return "t" + std::to_string(getpid()) + "x" + std::to_string(n++) + "x" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000) +
         "@salvo.example";
}

class NetClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef SALVO_SERVER_BINARY
    // GTEST_SKIP returns from SetUp, so the server is not started and googletest does not run the
    // test's body.
    GTEST_SKIP() << "salvo-server is not built in this configuration";
#endif
    ASSERT_TRUE(server_.Start()) << "salvo-server did not come up";
  }

  // Clients made here share dispatcher_, so a single RunUntil runs the callbacks of all of them. A
  // test can therefore wait on conditions that involve several clients.
  std::unique_ptr<NetClient> NewClient(Options o) {
    return std::make_unique<NetClient>(dispatcher_, std::move(o));
  }
  std::unique_ptr<NetClient> NewClient() { return NewClient(FastOptions(server_.Url())); }

  // Turns the asynchronous call into a blocking one: got stays Incomplete until the callback
  // overwrites it, and RunUntil runs the dispatcher until that happens. If the wait times out, the
  // EXPECT fails and the caller gets Incomplete, so its own check for Completed fails too. The
  // default password is the one later sign-ins repeat.
  AuthResult SignUp(NetClient& c, const std::string& email,
                    const std::string& password = "482916") {
    AuthResult got;
    c.CreateUser(email, password, [&](const AuthResult& r) {
      // Callbacks must run from within the dispatcher, not directly on a network thread; inside
      // tells the two apart.
      EXPECT_TRUE(dispatcher_.inside);
      got = r;
    });
    EXPECT_TRUE(dispatcher_.RunUntil([&] { return got.outcome != Outcome::Incomplete; }));
    return got;
  }
  AuthResult SignIn(NetClient& c, const std::string& email, const std::string& password) {
    AuthResult got;
    c.SignIn(email, password, [&](const AuthResult& r) { got = r; });
    EXPECT_TRUE(dispatcher_.RunUntil([&] { return got.outcome != Outcome::Incomplete; }));
    return got;
  }
  // Waits for the write's outcome and drops the error. Tests that check an error code call Update
  // themselves.
  Outcome Write(NetClient& c, const std::string& path, Value::Map values) {
    Outcome got = Outcome::Incomplete;
    c.Update(path, std::move(values), [&](Outcome o, const DatabaseError&) {
      EXPECT_TRUE(dispatcher_.inside);
      got = o;
    });
    EXPECT_TRUE(dispatcher_.RunUntil([&] { return got != Outcome::Incomplete; }));
    return got;
  }
  // Blocks like Write. Writes issued earlier on the same client are sent first, so the result
  // includes them; several tests rely on that.
  ReadResult Read(NetClient& c, const std::string& path) {
    ReadResult got;
    c.Get(path, [&](const ReadResult& r) {
      EXPECT_TRUE(dispatcher_.inside);
      got = r;
    });
    EXPECT_TRUE(dispatcher_.RunUntil([&] { return got.outcome != Outcome::Incomplete; }));
    return got;
  }

  // Members are destroyed in reverse order, so the server goes before the dispatcher. Clients are
  // locals of a test or members of a derived fixture, so they are gone before both.
  TestDispatcher dispatcher_;
  ServerProcess server_{kServerBinary};
};

TEST_F(NetClientTest, AccountsSignUpSignInAndDelete) {
  auto c = NewClient();
  EXPECT_FALSE(c->CurrentUser());
  // With nobody signed in the call returns false at once, so there is no outcome to wait for.
  EXPECT_FALSE(c->DeleteCurrentUser()) << "nobody is signed in";

  std::string email = NewEmail();
  AuthResult up = SignUp(*c, email);
  ASSERT_EQ(up.outcome, Outcome::Completed) << up.status.message;
  EXPECT_FALSE(up.user.uid.empty());
  EXPECT_EQ(up.user.email, email);
  ASSERT_TRUE(c->CurrentUser());
  EXPECT_EQ(c->CurrentUser()->uid, up.user.uid);

  // The address is already registered, so the server refuses it. The checks below look at the code
  // as well as the message, and at the client still holding the first account.
  AuthResult again = SignUp(*c, email);
  EXPECT_EQ(again.outcome, Outcome::Faulted);
  EXPECT_FALSE(again.status.message.empty());
  EXPECT_EQ(again.status.code, "email_taken");
  EXPECT_EQ(c->CurrentUser()->uid, up.user.uid) << "a failed sign-up keeps the signed-in account";

  AuthResult wrong = SignIn(*c, email, "000000");
  EXPECT_EQ(wrong.outcome, Outcome::Faulted);
  EXPECT_FALSE(wrong.status.message.empty());
  EXPECT_EQ(wrong.status.code, "wrong_credentials");

  // A second client shares no state with the first. Getting the same uid shows that the uid
  // belongs to the account on the server and not to the client that created it.
  auto other = NewClient();
  AuthResult in = SignIn(*other, email, "482916");
  ASSERT_EQ(in.outcome, Outcome::Completed) << in.status.message;
  EXPECT_EQ(in.user.uid, up.user.uid);

  // The account's own record, removed right before the account: the removal
  // must reach the server while the account still exists.
  std::string record = "Users/" + up.user.uid;
  ASSERT_EQ(Write(*c, record, {{"Username", "deniz"}, {"Score", 0}}), Outcome::Completed);
  // Neither request is waited for on its own: the removal and the deletion are both under way when
  // the flush begins.
  Outcome removed = Outcome::Incomplete, deleted = Outcome::Incomplete;
  c->Remove(record, [&](Outcome o, const DatabaseError&) { removed = o; });
  // The return value only says that a deletion was started; whether it succeeded arrives through
  // the callback.
  ASSERT_TRUE(c->DeleteCurrentUser([&](Outcome o) {
    EXPECT_TRUE(dispatcher_.inside);
    deleted = o;
  }));
  // The game quits right after: the flush waits for the deletion too, so its
  // completion is already posted when the flush returns.
  ASSERT_TRUE(c->FlushPendingWrites(10000));
  // With a limit of 0ms RunUntil has no time to wait for the network, so this passes only if the
  // completion was queued before the flush returned.
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return deleted != Outcome::Incomplete; }, 0ms));
  EXPECT_EQ(removed, Outcome::Completed);
  EXPECT_EQ(deleted, Outcome::Completed);
  EXPECT_FALSE(c->CurrentUser());
  // The first account can no longer read anything, so a new account looks for the record.
  auto third = NewClient();
  ASSERT_EQ(SignUp(*third, NewEmail()).outcome, Outcome::Completed);
  ReadResult left = Read(*third, record);
  // Reading a path that holds nothing is a success with an empty snapshot, not a fault.
  EXPECT_EQ(left.outcome, Outcome::Completed);
  EXPECT_FALSE(left.snapshot.Exists());

  EXPECT_EQ(SignIn(*c, email, "482916").outcome, Outcome::Faulted) << "the account is gone";
}

// The cases separate an address that cannot work from one that does not answer. A free port with
// no listener gives UnavailableOther, while the ftp scheme and port 99999, above the maximum of
// 65535, give UnavailableInvalid.
TEST_F(NetClientTest, ReadinessAsksTheServerWithoutAnAccount) {
  struct Case {
    std::string url;
    DependencyStatus want;
  } cases[] = {
      {server_.Url(), DependencyStatus::Available},
      {"ws://127.0.0.1:" + std::to_string(FreePort()), DependencyStatus::UnavailableOther},
      {"ftp://127.0.0.1:1", DependencyStatus::UnavailableInvalid},
      {"ws://127.0.0.1:99999", DependencyStatus::UnavailableInvalid},
  };
  for (const auto& tc : cases) {
    Options o = FastOptions(tc.url);
    o.check_limit = 300ms;
    auto c = NewClient(o);
    // An empty optional means that no answer has come yet, so any status, including a failure,
    // ends the wait.
    std::optional<DependencyStatus> got;
    c->CheckDependencies([&](DependencyStatus s) { got = s; });
    ASSERT_TRUE(dispatcher_.RunUntil([&] { return got.has_value(); })) << tc.url;
    EXPECT_EQ(*got, tc.want) << tc.url << ": " << DependencyStatusName(*got);
  }
}

TEST_F(NetClientTest, UpdateGetRemoveRoundTrip) {
  auto c = NewClient();
  AuthResult up = SignUp(*c, NewEmail());
  ASSERT_EQ(up.outcome, Outcome::Completed) << up.status.message;
  std::string me = "Users/" + up.user.uid;

  // Issued at once, before the connection is even open: they leave in order.
  std::vector<Outcome> outcomes;
  // All three updates share this callback, so the size of outcomes counts how many have completed.
  auto record = [&](Outcome o, const DatabaseError& e) {
    EXPECT_EQ(o, Outcome::Completed) << e.code << ": " << e.message;
    outcomes.push_back(o);
  };
  // The three updates merge into one record. The first sets four children, the second changes
  // Score from 1 to 2 and adds Nested, and the third removes Ok. Username and Ratio, not named
  // again, must survive, which leaves the four children in want.
  c->Update(me, {{"Username", "deniz"}, {"Score", 1}, {"Ratio", 2.0}, {"Ok", true}}, record);
  c->Update(me, {{"Score", 2}, {"Nested", Value::Map{{"a", Value::Map{{"b", "c"}}}}}}, record);
  c->Update(me, {{"Ok", Value()}}, record);  // a null removes that child
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return outcomes.size() == 3; }));

  ReadResult r = Read(*c, me);
  ASSERT_EQ(r.outcome, Outcome::Completed) << r.error.message;
  EXPECT_EQ(r.snapshot.Key(), up.user.uid);
  Value::Map want{{"Username", "deniz"},
                  {"Score", 2},
                  {"Ratio", 2.0},
                  {"Nested", Value::Map{{"a", Value::Map{{"b", "c"}}}}}};
  EXPECT_EQ(r.snapshot.GetValue(), Value(want)) << "integers stay integers, doubles doubles";
  // Checks the type by itself: 2.0 must not come back as the integer 2 after its trip through the
  // server.
  EXPECT_TRUE(r.snapshot.GetValue().as_map().at("Ratio").is_double());

  // A read may go straight to a leaf; the snapshot's key is then the last segment of the path,
  // "b".
  ReadResult leaf = Read(*c, me + "/Nested/a/b");
  EXPECT_EQ(leaf.snapshot.Key(), "b");
  EXPECT_EQ(leaf.snapshot.Text(), "c");

  Outcome gone = Outcome::Incomplete;
  c->Remove(me + "/Nested", [&](Outcome o, const DatabaseError&) { gone = o; });
  // The removal is not waited for. When this read returns, gone must already be set, because the
  // earlier request is answered and reported first.
  ReadResult after = Read(*c, me + "/Nested");  // issued after the removal: sees it
  EXPECT_EQ(gone, Outcome::Completed);
  EXPECT_EQ(after.outcome, Outcome::Completed);
  EXPECT_FALSE(after.snapshot.Exists());
}

TEST_F(NetClientTest, ErrorsComeBackAsFaults) {
  auto c = NewClient();
  ASSERT_EQ(SignUp(*c, NewEmail()).outcome, Outcome::Completed);
  DatabaseError err;
  Outcome got = Outcome::Incomplete;
  // The signed-in account does not own this record, so the server refuses the write. Update is
  // called directly because the test needs the error's code.
  c->Update("Users/someone-else", {{"Score", 9}}, [&](Outcome o, const DatabaseError& e) {
    got = o;
    err = e;
  });
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return got != Outcome::Incomplete; }));
  EXPECT_EQ(got, Outcome::Faulted);
  EXPECT_EQ(err.code, "permission_denied");

  // Without this reset got would still be Faulted from the first write, and the next RunUntil
  // would return before the second answer.
  got = Outcome::Incomplete;
  c->Update("Users/a..b/../x", {{"k", 1}}, [&](Outcome o, const DatabaseError& e) {
    got = o;
    err = e;
  });
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return got != Outcome::Incomplete; }));
  EXPECT_EQ(got, Outcome::Faulted);
  EXPECT_EQ(err.code, "invalid_path");

  ValueChange change;
  bool reported = false;
  // Listen has no separate completion, so a refused registration reaches the same handler that
  // receives values, with error set.
  c->Listen("AcceptedInvites/someone-else", {this, "h"}, [&](const ValueChange& ch) {
    change = ch;
    reported = true;
  });
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return reported; }));
  ASSERT_TRUE(change.error);
  EXPECT_EQ(change.error->code, "permission_denied");
}

// Two players in one room, as a match has them: the host creates the room and
// accepts the guest; both may then write the room's shared record.
struct Room {
  std::string id;
  std::string path;  // OrtakDB/<id>
};

class MatchTest : public NetClientTest {
 protected:
  void SetUp() override {
    NetClientTest::SetUp();
    // An ASSERT or GTEST_SKIP in the base SetUp returns only from that function. Without this
    // check the code below would go on and sign up against a server that is not running.
    if (IsSkipped() || HasFatalFailure()) return;
    host_ = NewClient();
    guest_ = NewClient();
    AuthResult a = SignUp(*host_, NewEmail());
    AuthResult b = SignUp(*guest_, NewEmail());
    ASSERT_EQ(a.outcome, Outcome::Completed) << a.status.message;
    ASSERT_EQ(b.outcome, Outcome::Completed) << b.status.message;
    // The client makes the key itself, without asking the server, so it can name the room before
    // anything is written.
    room_.id = host_->NewPushKey();
    room_.path = "OrtakDB/" + room_.id;
    // The room record names both players by uid. Waiting for it here means that the tests can
    // write the shared record from their first line.
    ASSERT_EQ(
        Write(*host_, "Rooms/" + room_.id, {{"PlayerA", a.user.uid}, {"PlayerB", b.user.uid}}),
        Outcome::Completed);
  }
  // As members of the derived fixture these are destroyed before the base's dispatcher_ and
  // server_, so the clients never outlive the dispatcher they were given.
  std::unique_ptr<NetClient> host_, guest_;
  Room room_;
};

TEST_F(MatchTest, ListenersReportInOrderAndStopAfterUnlisten) {
  std::vector<std::string> seen;  // "-" for an absent value
  guest_->Listen(room_.path + "/Ust", {this, "turn"}, [&](const ValueChange& ch) {
    EXPECT_TRUE(dispatcher_.inside);
    ASSERT_FALSE(ch.error);
    EXPECT_EQ(ch.snapshot.Key(), "Ust");
    seen.push_back(ch.snapshot.Exists() ? ch.snapshot.Child("abMi").Text() : "-");
  });
  // The first report has to arrive before the host writes. Otherwise the listener could start from
  // a written code and "-" would not be the first entry.
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen.front(), "-") << "the first report is the value at registration, absent too";

  for (int code = 0; code < 8; ++code)
    host_->Update(room_.path, {{"Ust", Value::Map{{"abMi", code}}}}, {});
  // Nine reports are the one at registration plus one for each of the eight writes, so quick
  // successive writes must not be merged.
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return seen.size() == 9; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"-", "0", "1", "2", "3", "4", "5", "6", "7"}));

  // A write beside Ust is no change of Ust... but the protocol allows a repeat;
  // what must hold is that Unlisten ends the reports at once.
  guest_->Unlisten(room_.path + "/Ust", {this, "turn"});
  // The write below sets abMi to 1 where the last code was 7. It is a real change that a live
  // listener would report, so an unchanged count shows that the listener has ended.
  size_t before = seen.size();
  ASSERT_EQ(Write(*host_, room_.path, {{"Ust", Value::Map{{"abMi", 1}}}}), Outcome::Completed);
  // A missing report cannot be waited for, so the dispatcher runs for a fixed time in which a late
  // one would show up.
  dispatcher_.RunFor(200ms);
  EXPECT_EQ(seen.size(), before);
}

TEST_F(MatchTest, TurnCodesPassBackAndForth) {
  // Each side answers the other's code with the next one, as the match
  // controllers do, until code 7.
  int host_last = -1, guest_last = -1;
  // Builds one side's handler. parity is captured by copy because it is a parameter of player and
  // gone when player returns; me and last refer to the client and the counter, which outlive the
  // handler.
  auto player = [&](NetClient& me, int& last, int parity) {
    return [&, parity](const ValueChange& ch) {
      ASSERT_FALSE(ch.error);
      auto code = ch.snapshot.Child("abMi").AsInt32();
      // The report at registration has no code yet, and there is nothing to answer.
      if (!code) return;
      last = *code;
      // The guest (parity 0) answers even codes and the host (parity 1) odd ones: 0 makes the
      // guest write 1, 1 makes the host write 2, and so on until the guest answers 6 with 7.
      // Nobody answers 7, so the exchange ends with both sides having seen it.
      if (*code % 2 == parity && *code < 7)
        me.Update(room_.path, {{"Ust", Value::Map{{"abMi", *code + 1}}}}, {});
    };
  };
  host_->Listen(room_.path + "/Ust", {this, "host"}, player(*host_, host_last, 1));
  guest_->Listen(room_.path + "/Ust", {this, "guest"}, player(*guest_, guest_last, 0));
  dispatcher_.RunFor(100ms);
  host_->Update(room_.path, {{"Ust", Value::Map{{"abMi", 0}}}}, {});
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return host_last == 7 && guest_last == 7; }));
}

TEST_F(MatchTest, SurvivesAServerRestart) {
  std::vector<int> seen;
  guest_->Listen(room_.path + "/Ust", {this, "turn"}, [&](const ValueChange& ch) {
    ASSERT_FALSE(ch.error) << ch.error->message;
    auto code = ch.snapshot.Child("abMi").AsInt32();
    // An absent code is stored as -1, below any real code, so the check for rising values further
    // down also holds when the first report is empty.
    seen.push_back(code ? *code : -1);
  });
  ASSERT_EQ(Write(*host_, room_.path, {{"Ust", Value::Map{{"abMi", 1}}}}), Outcome::Completed);
  // The guest must have seen 1 before the server dies, so that a second report of 1 after the
  // restart would be recognised as a repeat.
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return !seen.empty() && seen.back() == 1; }));
  ASSERT_TRUE(host_->Connected());

  server_.Kill();
  // Waiting until both clients have noticed the loss ensures that the writes below are issued
  // while disconnected.
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return !host_->Connected() && !guest_->Connected(); }));

  // Written while the server is down: queued, and delivered in order.
  std::vector<int> completed;
  for (int code = 2; code <= 5; ++code) {
    host_->Update(room_.path, {{"Ust", Value::Map{{"abMi", code}}}},
                  [&, code](Outcome o, const DatabaseError& e) {
                    EXPECT_EQ(o, Outcome::Completed) << e.message;
                    completed.push_back(code);
                  });
  }
  ReadResult read;
  host_->Get(room_.path + "/Ust/abMi", [&](const ReadResult& r) { read = r; });
  // This is longer than the 200ms reconnect ceiling, so the host has time to try again while the
  // server is down. The writes must stay queued through that, neither completed nor faulted.
  dispatcher_.RunFor(300ms);
  EXPECT_TRUE(completed.empty());

  // The clients keep the address they were made with, so the restarted server has to come back on
  // the same port, with the accounts and the room still in its data.
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(dispatcher_.RunUntil(
      [&] { return completed.size() == 4 && read.outcome != Outcome::Incomplete; }));
  EXPECT_EQ(completed, (std::vector<int>{2, 3, 4, 5}));
  ASSERT_EQ(read.outcome, Outcome::Completed) << read.error.message;
  EXPECT_EQ(read.snapshot.AsInt32(), 5) << "the read issued after the writes sees them";

  // The guest's listener is registered again and reports the current value
  // (it may or may not see the codes in between, but ends at 5).
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return seen.back() == 5; }));
  // Together the two checks demand strictly rising codes: -1, 1, 3, 5 passes although some are
  // skipped, while 1, 1, 5 fails on the repeat.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(seen[i - 1], seen[i]) << "codes go forward";
    EXPECT_NE(seen[i - 1], seen[i]) << "a repeated value after re-listening is not reported";
  }
  // And the connection carries on as before.
  ASSERT_EQ(Write(*host_, room_.path, {{"Ust", Value::Map{{"abMi", 6}}}}), Outcome::Completed);
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return seen.back() == 6; }));
  // A limit of zero succeeds only when no write is pending, so nothing is left over from the
  // outage.
  EXPECT_TRUE(host_->FlushPendingWrites(0));
}

TEST_F(MatchTest, RelistenAfterRestartReportsAChangeMadeMeanwhile) {
  std::vector<int> seen;
  guest_->Listen(room_.path + "/Ust", {this, "turn"}, [&](const ValueChange& ch) {
    auto code = ch.snapshot.Child("abMi").AsInt32();
    seen.push_back(code ? *code : -1);
  });
  // Having one report before the server dies shows that the listener was registered, and gives
  // seen.back() an element to look at.
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return !seen.empty(); }));
  server_.Kill();
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return !guest_->Connected(); }));
  ASSERT_TRUE(server_.Start());
  // The host writes as soon as it is back; the guest learns it either from
  // its re-registration or from the event.
  ASSERT_EQ(Write(*host_, room_.path, {{"Ust", Value::Map{{"abMi", 3}}}}), Outcome::Completed);
  // Only the final value is checked, because both ways of learning it are allowed and may differ
  // in the reports before it.
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return seen.back() == 3; }));
}

TEST_F(MatchTest, WritesCaughtInFlightByACrashAreSentAgainInOrder) {
  // Many writes, then the server dies at once: some were answered, some were
  // sent and never answered, some had not left. All of them complete, in
  // order, and the last one is what the tree holds.
  std::vector<int> completed;
  constexpr int kWrites = 200;
  for (int code = 0; code < kWrites; ++code) {
    host_->Update(room_.path, {{"Ust", Value::Map{{"abMi", code}}}},
                  [&, code](Outcome o, const DatabaseError& e) {
                    EXPECT_EQ(o, Outcome::Completed) << e.code << ": " << e.message;
                    completed.push_back(code);
                  });
  }
  // Sleeping does not run the dispatcher, so completions that arrive now stay queued until the
  // RunUntil below. The writes themselves go out meanwhile without this thread's help.
  std::this_thread::sleep_for(5ms);
  server_.Kill();
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return !host_->Connected(); }));
  ASSERT_TRUE(server_.Start());
  // Resending up to 200 writes after a reconnect can take a while, hence the explicit 30s limit.
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return completed.size() == kWrites; }, 30s));
  // Comparing each position catches a lost, repeated or reordered completion: 0, 1, 1 would fail
  // at index 2.
  for (int i = 0; i < kWrites; ++i) ASSERT_EQ(completed[i], i);
  // The other client reads the value, so 199 must come from the server's tree and not from
  // anything the writing client holds.
  ReadResult r = Read(*guest_, room_.path + "/Ust/abMi");
  EXPECT_EQ(r.snapshot.AsInt32(), kWrites - 1);
}

// Both registrations use the same path and the same owner and name, which is what makes the second
// replace the first instead of adding to it.
TEST_F(MatchTest, ASecondRegistrationReplacesTheFirst) {
  int first = 0, second = 0;
  guest_->Listen(room_.path + "/Ust", {this, "turn"}, [&](const ValueChange&) { first++; });
  guest_->Listen(room_.path + "/Ust", {this, "turn"}, [&](const ValueChange&) { second++; });
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return second == 1; }));
  ASSERT_EQ(Write(*host_, room_.path, {{"Ust", Value::Map{{"abMi", 1}}}}), Outcome::Completed);
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return second == 2; }));
  dispatcher_.RunFor(100ms);
  // Not even the first handler's report at registration may arrive: it was replaced before the
  // dispatcher had run anything.
  EXPECT_EQ(first, 0);
}

TEST_F(NetClientTest, ListenersAndWritesWaitForTheFirstSignIn) {
  auto c = NewClient();
  // Issued before any account is signed in, as a game's start-up may.
  std::vector<std::string> seen;
  Outcome wrote = Outcome::Incomplete;
  std::string email = NewEmail();
  // A second client creates the account, so its uid is known for the path while c itself is still
  // signed out.
  auto writer = NewClient();
  AuthResult w = SignUp(*writer, email);
  ASSERT_EQ(w.outcome, Outcome::Completed);
  std::string me = "Users/" + w.user.uid;
  c->Listen(me + "/Username", {this, "name"}, [&](const ValueChange& ch) {
    ASSERT_FALSE(ch.error) << ch.error->message;
    seen.push_back(ch.snapshot.Text());
  });
  c->Update(me, {{"Username", "deniz"}}, [&](Outcome o, const DatabaseError&) { wrote = o; });
  // Being signed out must make the requests wait, not fail: after this time there is no report, no
  // error and no outcome.
  dispatcher_.RunFor(200ms);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(wrote, Outcome::Incomplete);

  ASSERT_EQ(SignIn(*c, email, "482916").outcome, Outcome::Completed);
  // Signing in releases the held requests in the order they were issued. The listener therefore
  // reports the missing name first, as an empty text, and then "deniz" from the write.
  ASSERT_TRUE(
      dispatcher_.RunUntil([&] { return wrote != Outcome::Incomplete && seen.size() == 2; }));
  EXPECT_EQ(wrote, Outcome::Completed);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "deniz"}))
      << "registered before the write, so it sees it happen";
}

// The rules' listener handle over the network client: once the handle goes,
// its handler hears nothing more, not even a report already queued on the
// frame loop.
TEST_F(NetClientTest, AListenerHandleGoingOutOfScopeDropsEvenAReportOnItsWay) {
  const std::string email = NewEmail();
  auto listener = NewClient();
  AuthResult a = SignUp(*listener, email);
  ASSERT_EQ(a.outcome, Outcome::Completed) << a.status.message;
  const std::string me = "Users/" + a.user.uid;
  TestDispatcher writer_frames;  // the writing phone's own frame loop
  // The writer uses its own dispatcher so that write can wait for an answer without running
  // dispatcher_, which would deliver the listener's report too early. The dispatcher is declared
  // first because the client must not outlive it.
  NetClient writer(writer_frames, FastOptions(server_.Url()));
  AuthResult w;
  writer.SignIn(email, "482916", [&](const AuthResult& r) { w = r; });
  ASSERT_TRUE(writer_frames.RunUntil([&] { return w.outcome != Outcome::Incomplete; }));
  ASSERT_EQ(w.outcome, Outcome::Completed) << w.status.message;
  auto write = [&](const std::string& name) {
    Outcome o = Outcome::Incomplete;
    writer.Update(me, {{"Username", name}}, [&](Outcome got, const DatabaseError&) { o = got; });
    EXPECT_TRUE(writer_frames.RunUntil([&] { return o != Outcome::Incomplete; }));
    EXPECT_EQ(o, Outcome::Completed);
  };

  std::vector<std::string> seen;
  {
    // The handle's block is the listener's lifetime; leaving it ends the registration without a
    // call to Unlisten.
    ListenerHandle handle = listener->Reference(me + "/Username").Listen([&](const ValueChange& ch) {
      ASSERT_FALSE(ch.error) << ch.error->message;
      seen.push_back(ch.snapshot.Text());
    });
    ASSERT_TRUE(dispatcher_.RunUntil([&] { return seen.size() == 1; }));
    write("deniz");
    ASSERT_TRUE(dispatcher_.RunUntil([&] { return seen.size() == 2; }));
    write("ada");
    // WaitQueued waits for the report of "ada" to be queued but does not run it. The handle is
    // then destroyed with that report still waiting, which is the moment under test.
    ASSERT_TRUE(dispatcher_.WaitQueued(1, 5s)) << "the report of the second write is on its way";
  }
  // The queued report is processed now. seen must stay at two entries, so "ada" has to be dropped
  // when its turn comes.
  dispatcher_.RunFor(200ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "deniz"}));
}

TEST_F(NetClientTest, ANewSignInSwitchesTheConnectionsAccount) {
  auto c = NewClient();
  AuthResult first = SignUp(*c, NewEmail());
  ASSERT_EQ(first.outcome, Outcome::Completed);
  ASSERT_EQ(Write(*c, "Users/" + first.user.uid, {{"Score", 1}}), Outcome::Completed);
  AuthResult second = SignUp(*c, NewEmail());
  ASSERT_EQ(second.outcome, Outcome::Completed);
  EXPECT_EQ(c->CurrentUser()->uid, second.user.uid);
  // The access rules let an account write only its own record: this tells
  // which account the connection speaks for.
  EXPECT_EQ(Write(*c, "Users/" + second.user.uid, {{"Score", 1}}), Outcome::Completed);
  // The same client could write this record before the second sign-up. The refusal shows that the
  // server now takes the connection for the second account.
  EXPECT_EQ(Write(*c, "Users/" + first.user.uid, {{"Score", 2}}), Outcome::Faulted);
}

TEST_F(NetClientTest, AnAccountDeletedElsewhereStopsTheConnection) {
  Options o = FastOptions(server_.Url());
  // The shorter limit makes the write that b issues after losing its account fault within the
  // test's wait.
  o.offline_write_limit = 300ms;
  auto a = NewClient();
  auto b = NewClient(o);
  std::string email = NewEmail();
  AuthResult up = SignUp(*a, email);
  ASSERT_EQ(up.outcome, Outcome::Completed);
  ASSERT_EQ(SignIn(*b, email, "482916").outcome, Outcome::Completed);
  // A completed write shows that b's connection was open, so Connected() turning false later is a
  // real change.
  ASSERT_EQ(Write(*b, "Users/" + up.user.uid, {{"Score", 1}}), Outcome::Completed);

  Outcome deleted = Outcome::Incomplete;
  ASSERT_TRUE(a->DeleteCurrentUser([&](Outcome got) { deleted = got; }));
  ASSERT_TRUE(
      dispatcher_.RunUntil([&] { return deleted != Outcome::Incomplete && !b->Connected(); }));
  EXPECT_EQ(deleted, Outcome::Completed);
  // b's token is refused from now on: its write waits, then faults.
  DatabaseError err;
  EXPECT_EQ(Write(*b, "Users/" + up.user.uid, {{"Score", 2}}), Outcome::Faulted);
  // Gives b more time than the 200ms reconnect ceiling, so a client still able to get back in
  // would have done so by the check below.
  dispatcher_.RunFor(300ms);
  EXPECT_FALSE(b->Connected());
}

TEST_F(NetClientTest, WritesAndReadsFaultAfterTheirBoundWhileDown) {
  Options o = FastOptions(server_.Url());
  o.offline_write_limit = 300ms;
  // The read's limit is below the write's 300ms, so the read has faulted by the time the write
  // does, and a single wait on the write covers both.
  o.read_wait_limit = 200ms;
  auto c = NewClient(o);
  AuthResult up = SignUp(*c, NewEmail());
  ASSERT_EQ(up.outcome, Outcome::Completed);
  // This write opens the connection and completes on it, so the wait after Kill sees a connection
  // that was really up.
  ASSERT_EQ(Write(*c, "Users/" + up.user.uid, {{"Score", 1}}), Outcome::Completed);
  server_.Kill();
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return !c->Connected(); }));

  // Taken before the write is issued, so the measured time covers its whole wait and cannot come
  // out below the 300ms limit.
  auto start = std::chrono::steady_clock::now();
  Outcome write = Outcome::Incomplete;
  DatabaseError err;
  c->Update("Users/" + up.user.uid, {{"Score", 2}}, [&](Outcome got, const DatabaseError& e) {
    write = got;
    err = e;
  });
  ReadResult read;
  c->Get("Users/" + up.user.uid, [&](const ReadResult& r) { read = r; });
  // 50ms is well under the write's limit, so the flush gives up and returns false while the write
  // is still queued.
  EXPECT_FALSE(c->FlushPendingWrites(50));
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return write != Outcome::Incomplete; }));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(write, Outcome::Faulted);
  EXPECT_EQ(err.code, "disconnected");
  EXPECT_GE(waited, 300ms);
  EXPECT_EQ(read.outcome, Outcome::Faulted);
  EXPECT_TRUE(c->FlushPendingWrites(0)) << "a faulted write is no longer pending";
}

TEST_F(NetClientTest, QueueLimitFaultsTheWriteThatDoesNotFit) {
  Options o = FastOptions(server_.Url());
  // Writes 0 and 1 fill the queue and keep waiting for a sign-in, so only write 2 gets an answer.
  // That is why codes holds exactly one entry.
  o.queue_limit = 2;
  auto c = NewClient(o);  // nobody signed in: everything waits
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i)
    c->Update("Users/x", {{"k", i}},
              [&](Outcome, const DatabaseError& e) { codes.push_back(e.code); });
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return codes.size() == 1; }));
  EXPECT_EQ(codes[0], "queue_full");
}

TEST_F(NetClientTest, NoCallbackAfterDestruction) {
  auto c = NewClient();
  bool called = false;
  c->CheckDependencies([&](DependencyStatus) { called = true; });
  c->Get("Users/x", [&](const ReadResult&) { called = true; });
  // Sleeping leaves the posted answer in the dispatcher unrun, so it is still queued when the
  // client is destroyed.
  std::this_thread::sleep_for(200ms);  // the check's answer is posted by now
  c.reset();
  // Runs whatever the destroyed client had posted. Neither that answer nor the read still waiting
  // for a sign-in may reach its callback.
  dispatcher_.RunFor(100ms);
  EXPECT_FALSE(called);
}

TEST_F(NetClientTest, TheKeptAccountIsAFileOnlyItsOwnerReadsUntilTheAccountIsDeleted) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("salvo-kept-" + std::to_string(getpid()));
  // Process ids are reused, so a folder left by an interrupted run could have the same name and a
  // stale account file.
  std::filesystem::remove_all(folder);
  Options o = FastOptions(server_.Url());
  o.account_folder = folder.string();
  auto c = NewClient(o);
  ASSERT_EQ(SignUp(*c, NewEmail()).outcome, Outcome::Completed);
  const auto file = folder / "salvo-account";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The mask leaves only the owner, group and other bits, and exactly read and write for the owner
  // (0600) must remain.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Outcome deleted = Outcome::Incomplete;
  ASSERT_TRUE(c->DeleteCurrentUser([&](Outcome r) { deleted = r; }));
  ASSERT_TRUE(dispatcher_.RunUntil([&] { return deleted != Outcome::Incomplete; }));
  EXPECT_EQ(deleted, Outcome::Completed);
  // The file must be gone by the time the deletion is reported, so that a later start finds no
  // account that the server no longer has.
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove_all(folder);
}

// A plain TEST without the fixture: no server is started, and the keys must come out although the
// client has nothing to connect to.
TEST(NetClientPushKeys, AreMadeLocallyAndOrdered) {
  TestDispatcher d;
  NetClient c(d, FastOptions("ws://127.0.0.1:1"));
  std::string prev = c.NewPushKey();
  for (int i = 0; i < 1000; ++i) {
    std::string k = c.NewPushKey();
    // Keys made in quick succession must still rise in plain string order, so a clock reading
    // alone would not be enough when two fall on the same tick.
    EXPECT_LT(prev, k);
    // Keys are used as one segment of a path, as in "Rooms/" plus the key; a slash inside would
    // split it into two.
    EXPECT_EQ(k.find('/'), std::string::npos);
    prev = k;
  }
}

}  // namespace
}  // namespace salvo::netclient
