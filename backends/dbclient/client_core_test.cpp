// The client core against a scripted transport: what it sends,
// in which order, and what the game is told, across connections that drop.
#include "backends/dbclient/client_core.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace salvo::dbclient {
namespace {

namespace json = boost::json;

// Drives the client core with hand-made server events and a hand-moved clock, so connection loss,
// waiting and replay run without a network. FakeTransport records sockets, parsed frames and HTTP
// requests; a test reads them, then calls the core's On* methods as the server would. Completions
// and listener reports gather in Posted and reach the test's variables only when Run is called.
// The fixture ties these together: SignedIn leaves an authenticated connection through Up, and
// Drop, Later and Up then lose and restore it. The last test builds its own cores on one shared
// storage, to play successive runs of a program.
class FakeTransport : public Transport {
 public:
  struct Request {
    int id;
    std::string method, path, body, bearer;
  };
  int OpenSocket() override {
    // Handles count up from 1 and are not reused, so an event for an earlier socket cannot be
    // mistaken for one of the current socket.
    opened.push_back(++last_socket);
    return last_socket;
  }
  // Parsing here makes a frame that is not a JSON object throw at the moment it is sent, and lets
  // tests compare fields instead of text.
  void Send(int socket, const std::string& text) override { sent.push_back({socket, json::parse(text).as_object()}); }
  void Close(int socket) override { closed.push_back(socket); }
  void Http(int request, const std::string& method, const std::string& path, const std::string& body,
            const std::string& bearer) override {
    requests.push_back({request, method, path, body, bearer});
  }
  // The ops sent so far ("update Users/u1", ...), and forget them.
  std::vector<std::string> TakeOps() {
    // An op without a path is listed by its name alone, as "unlisten" is. Since the frames are
    // forgotten afterwards, IdOf(0) next means the first frame sent after this call; take any id
    // still needed before calling it.
    std::vector<std::string> out;
    for (auto& [s, o] : sent) {
      std::string op(o.at("op").as_string());
      if (auto* p = o.if_contains("path")) op += " " + std::string(p->as_string());
      out.push_back(op);
    }
    sent.clear();
    return out;
  }

  int last_socket = 0;
  // Holds just the sockets the core closed itself; one lost through OnSocketClosed is not added by
  // that event.
  std::vector<int> opened, closed;
  std::vector<std::pair<int, json::object>> sent;
  std::vector<Request> requests;
};

class Posted : public Dispatcher {
 public:
  void Post(std::function<void()> work) override { work_.push_back(std::move(work)); }
  void Run() {
    // The batch is moved out first, so work that posts more work neither disturbs this loop nor
    // runs in it: the new work waits for the next Run.
    auto w = std::move(work_);
    work_.clear();
    for (auto& f : w) f();
  }

 private:
  std::vector<std::function<void()>> work_;
};

class ClientCoreTest : public ::testing::Test {
 protected:
  // The core keeps using the transport, the dispatcher and the clock, so now_, transport_ and
  // posted_ are declared above client_: they are built before it and destroyed after it.
  ClientCoreTest() : client_(transport_, posted_, [this] { return now_; }, Opts()) {}
  static Options Opts() {
    Options o;
    o.reconnect_min = 0.2;
    // Tests step 1.1 seconds to get a reconnect, just over this cap. The waiting limits keep their
    // defaults: 30 seconds for writes, 10 for reads.
    o.reconnect_max = 1.0;
    return o;
  }

  // Signs in and brings the first connection up.
  void SignedIn() {
    client_.SignIn("a100000000@salvo.example", "482916", [this](const AuthResult& r) { auth_ = r; });
    // Requires that no HTTP request was made before, since request 0 is taken as the sign-in. A
    // failed ASSERT in a helper leaves the helper only; the test goes on.
    ASSERT_EQ(transport_.requests.size(), 1u);
    client_.OnHttpDone(transport_.requests[0].id, 200,
                       R"({"uid":"u1","email":"a100000000@salvo.example","token":"tok1","expires_in":1})");
    posted_.Run();
    ASSERT_EQ(auth_.outcome, Outcome::Completed);
    // The socket already exists here: the core opened it while handling the successful sign-in.
    Up();
  }
  // Opens and authenticates the latest socket.
  void Up() {
    int s = transport_.opened.back();
    client_.OnSocketOpen(s);
    // Opening the socket must make the core send its auth frame last, whatever was recorded before
    // it.
    auto& auth = transport_.sent.back().second;
    ASSERT_EQ(auth.at("op").as_string(), "auth");
    ASSERT_EQ(auth.at("token").as_string(), "tok1");
    ASSERT_EQ(auth.at("protocol").as_int64(), 2);
    // The id is copied out because auth refers into the vector and dangles after the pop_back
    // below.
    const int64_t id = auth.at("id").as_int64();
    // Removed before the answer, because the answer makes the core send what was waiting at once.
    // With nothing else recorded, IdOf(0) is then the first frame after authentication.
    transport_.sent.pop_back();
    Answer(s, id, R"("ok":true,"uid":"u1","protocol":1)");
  }
  void Answer(int socket, int64_t id, const std::string& fields) {
    // The fields are spliced in as raw JSON, without the outer braces: id 5 with "ok":true gives
    // {"id":5,"ok":true}. They must not be empty, or the comma would break the JSON.
    client_.OnSocketMessage(socket, "{\"id\":" + std::to_string(id) + "," + fields + "}");
  }
  int64_t IdOf(size_t i) { return transport_.sent.at(i).second.at("id").as_int64(); }
  int Socket() { return transport_.opened.back(); }
  void Drop() { client_.OnSocketClosed(Socket(), 1006); }
  void Later(double seconds) {
    // Time moves in one jump followed by a single Tick, so timers that fell due within the jump
    // are seen together, at its end.
    now_ += seconds;
    client_.Tick();
  }

  double now_ = 100;
  FakeTransport transport_;
  Posted posted_;
  ClientCore client_;
  AuthResult auth_;
};

TEST_F(ClientCoreTest, SignInConnectsWithTheTokenAndOperationsWaitForTheConnection) {
  std::vector<Outcome> done;
  client_.Update("Users/u1", {{"Username", Value("ada")}}, [&](Outcome o, const DatabaseError&) { done.push_back(o); });
  // Issuing without an account must neither send nor fail: the update waits, and goes out once
  // SignedIn has authenticated the socket.
  EXPECT_TRUE(transport_.sent.empty());  // no account, no connection yet
  SignedIn();
  EXPECT_EQ(client_.CurrentUser()->uid, "u1");
  ASSERT_EQ(transport_.sent.size(), 1u);
  EXPECT_EQ(json::serialize(transport_.sent[0].second.at("value")), R"({"Username":"ada"})");
  // Sent is not done: a write counts as pending until the server answers it.
  EXPECT_EQ(client_.PendingWrites(), 1);
  Answer(Socket(), IdOf(0), R"("ok":true)");
  posted_.Run();
  EXPECT_EQ(done, std::vector<Outcome>{Outcome::Completed});
  EXPECT_EQ(client_.PendingWrites(), 0);
}

TEST_F(ClientCoreTest, AFilteredReadAsksForTheFilterAndKeepsOnlyWhatPassesWhateverTheAnswer) {
  SignedIn();
  // Passes children whose PlayerBReady is false and keeps two of their fields. In the second
  // answer below, r2 fails with true, r3 fails because a missing field is not false, and r1 loses
  // UsernameA, so both reads give the same snapshot.
  const ChildFilter open{"PlayerBReady", Value(false), {"PlayerA", "PlayerBReady"}};
  std::vector<Value> got;
  for (int i = 0; i < 2; ++i)
    client_.GetWhere("Rooms", open, [&](const ReadResult& r) {
      ASSERT_EQ(r.outcome, Outcome::Completed);
      EXPECT_EQ(r.snapshot.Key(), "Rooms");
      got.push_back(r.snapshot.GetValue());
    });
  ASSERT_EQ(transport_.sent.size(), 2u);
  EXPECT_EQ(json::serialize(transport_.sent[0].second.at("where")), R"({"PlayerBReady":false})");
  EXPECT_EQ(json::serialize(transport_.sent[0].second.at("fields")), R"(["PlayerA","PlayerBReady"])");
  // A server that filtered, and one that ignored the option and sent the whole node.
  Answer(Socket(), IdOf(0), R"("ok":true,"value":{"r1":{"PlayerA":"u","PlayerBReady":false}})");
  Answer(Socket(), IdOf(1),
         R"("ok":true,"value":{"r1":{"PlayerA":"u","UsernameA":"n","PlayerBReady":false},"r2":{"PlayerA":"v","PlayerBReady":true},"r3":{"PlayerA":"w"}})");
  posted_.Run();
  const Value want(Value::Map{{"r1", Value(Value::Map{{"PlayerA", Value("u")}, {"PlayerBReady", Value(false)}})}});
  EXPECT_EQ(got, (std::vector<Value>{want, want}));
}

TEST_F(ClientCoreTest, UnansweredWritesGoAgainInTheirOrderAfterAReconnect) {
  SignedIn();
  std::vector<std::string> done;
  // The label is captured by value because note has returned by the time the completion runs; done
  // is captured by reference and outlives it.
  auto note = [&](std::string what) { return [&done, what](Outcome o, const DatabaseError&) {
    done.push_back(what + (o == Outcome::Completed ? " ok" : " failed"));
  }; };
  client_.Update("Rooms/r1", {{"a", Value(1)}}, note("first"));
  client_.Remove("Rooms/r2", note("second"));
  // Only the first write is answered, so it must not be replayed. Its completion is merely posted
  // and stays in the queue until Run near the end.
  Answer(Socket(), IdOf(0), R"("ok":true)");
  transport_.TakeOps();
  Drop();
  client_.Update("Rooms/r3", {{"b", Value(2)}}, note("third"));  // issued while offline
  EXPECT_TRUE(transport_.sent.empty());
  // The drop alone opens nothing: a reconnect needs its delay to pass and a Tick to notice it.
  EXPECT_EQ(transport_.opened.size(), 1u);
  Later(1.1);  // past the first backoff
  ASSERT_EQ(transport_.opened.size(), 2u);
  Up();
  // The write that was sent but not answered goes ahead of the one issued offline, which keeps the
  // order in which the game issued them.
  EXPECT_EQ(transport_.TakeOps(), (std::vector<std::string>{"remove Rooms/r2", "update Rooms/r3"}));
  posted_.Run();
  // Losing the connection does not fail the other two: they have been sent again and still wait
  // for their answers.
  EXPECT_EQ(done, std::vector<std::string>{"first ok"});
}

TEST_F(ClientCoreTest, WaitingOperationsFailPastTheirBoundsAndNeverVanish) {
  SignedIn();
  Drop();
  std::vector<std::string> done;
  client_.Update("Rooms/r1", {{"a", Value(1)}}, [&](Outcome o, const DatabaseError& e) {
    done.push_back(std::string(o == Outcome::Faulted ? "write faulted " : "write ok ") + e.code);
  });
  client_.Get("Rooms/r1", [&](const ReadResult& r) {
    done.push_back(std::string(r.outcome == Outcome::Faulted ? "read faulted " : "read ok ") + r.error.code);
  });
  // The server stays away: every reconnect attempt fails at once.
  for (int i = 0; i < 12; ++i) {
    Later(1.0);
    // The first socket was lost through Drop and is not in closed; the + 1 allows for it, so no
    // failure is reported until a reconnect has opened a second socket.
    if (transport_.opened.size() > transport_.closed.size() + 1) client_.OnSocketClosed(Socket(), 1006);
    posted_.Run();
  }
  // 12 seconds have passed: over the read limit of 10, under the write limit of 30.
  EXPECT_EQ(done, std::vector<std::string>{"read faulted disconnected"});  // reads wait 10 s
  // 20 more seconds make 32 in all, past the write limit of 30, so the update must now end too,
  // exactly once.
  for (int i = 0; i < 20; ++i) {
    Later(1.0);
    client_.OnSocketClosed(Socket(), 1006);
    posted_.Run();
  }
  EXPECT_EQ(done, (std::vector<std::string>{"read faulted disconnected", "write faulted disconnected"}));
  EXPECT_EQ(client_.PendingWrites(), 0);
}

TEST_F(ClientCoreTest, ListenersComeBackAfterAReconnectAndRepeatNoValue) {
  SignedIn();
  std::vector<std::string> reports;
  // The listener is found again by path and key, so Unlisten below can pass a newly built key with
  // the same owner and name.
  client_.Listen("OrtakDB/r1/Ust", {this, "ListenOrtakDB"}, [&](const ValueChange& c) {
    reports.push_back(c.error ? "error " + c.error->code : c.snapshot.Key() + "=" + c.snapshot.Child("abMi").Text());
  });
  ASSERT_EQ(transport_.sent.size(), 1u);
  // The server picks the number that its events carry. It holds for one connection only: 7 here, 2
  // after the reconnect, and the core must follow the new one.
  Answer(Socket(), IdOf(0), R"("ok":true,"listen":7)");
  client_.OnSocketMessage(Socket(), R"({"listen":7,"value":{"abMi":0}})");
  posted_.Run();
  transport_.TakeOps();

  // Same value after the reconnect: not told again. A new value: told.
  Drop();
  Later(1.1);
  Up();
  ASSERT_EQ(transport_.sent.size(), 1u);
  EXPECT_EQ(transport_.sent[0].second.at("op").as_string(), "listen");
  Answer(Socket(), IdOf(0), R"("ok":true,"listen":2)");
  transport_.TakeOps();
  // This first report after the reconnect equals the last one told (0) and is skipped; the next
  // line's 1 differs and is told.
  client_.OnSocketMessage(Socket(), R"({"listen":2,"value":{"abMi":0}})");
  client_.OnSocketMessage(Socket(), R"({"listen":2,"value":{"abMi":1}})");
  posted_.Run();
  EXPECT_EQ(reports, (std::vector<std::string>{"Ust=0", "Ust=1"}));

  // Removed: an event still on the way is not reported.
  client_.Unlisten("OrtakDB/r1/Ust", {this, "ListenOrtakDB"});
  // The frame has no path, so TakeOps gives the bare name.
  EXPECT_EQ(transport_.TakeOps().back(), "unlisten");
  client_.OnSocketMessage(Socket(), R"({"listen":2,"value":{"abMi":2}})");
  posted_.Run();
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(ClientCoreTest, DeletingTheAccountWaitsForEarlierWrites) {
  SignedIn();
  client_.Remove("Users/u1", {});
  Outcome deleted = Outcome::Incomplete;
  ASSERT_TRUE(client_.DeleteCurrentUser([&](Outcome o) { deleted = o; }));
  // The deletion is held back while the remove is unanswered. The clock stands still in this test,
  // so it is the answer, not delete_flush_limit, that lets it go.
  EXPECT_EQ(transport_.requests.size(), 1u);  // the sign-in only
  EXPECT_TRUE(client_.Busy());
  Answer(Socket(), IdOf(0), R"("ok":true)");
  // The request leaves while the answer is being handled, before any posted work runs.
  ASSERT_EQ(transport_.requests.size(), 2u);
  EXPECT_EQ(transport_.requests[1].path, "/auth/delete");
  EXPECT_EQ(transport_.requests[1].bearer, "tok1");
  EXPECT_TRUE(client_.Busy()) << "the deletion is still on its way";
  client_.OnHttpDone(transport_.requests[1].id, 200, R"({"ok":true})");
  posted_.Run();
  EXPECT_FALSE(client_.Busy());
  EXPECT_EQ(deleted, Outcome::Completed);
  EXPECT_FALSE(client_.CurrentUser());
  EXPECT_FALSE(client_.DeleteCurrentUser());  // nobody is signed in
}

TEST_F(ClientCoreTest, AccountErrorsAndReadinessAreReportedAsValues) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::string code;  // the server's own, or what the client says of it
  };
  // Covers the server's own errors, whose code and message pass through (a retry_after is added to
  // the text), and the ones the core words itself: a body that is not JSON, status 0 with or
  // without a reason, and a 200 without a usable uid.
  const Case cases[] = {
      {401, R"({"error":{"code":"wrong_credentials","message":"wrong e-mail address or password"}})",
       "wrong e-mail address or password", "wrong_credentials"},
      {409, R"({"error":{"code":"email_taken","message":"the address has an account"}})",
       "the address has an account", "email_taken"},
      {400, R"({"error":{"code":"invalid_password","message":"at least 6 characters"}})",
       "at least 6 characters", "invalid_password"},
      {429, R"({"error":{"code":"too_many_attempts","message":"too many failed sign-ins"},"retry_after":12})",
       "too many failed sign-ins (retry after 12 seconds)", "too_many_attempts"},
      {502, "<html>bad gateway</html>", "salvo-server answered 502", "internal"},
      {0, "", "salvo-server cannot be reached", "unavailable"},
      {0, "certificate has expired", "salvo-server cannot be reached: certificate has expired", "unavailable"},
      {200, R"({"uid":""})", "salvo-server's answer has no account", "internal"},
  };
  for (const auto& c : cases) {
    AuthResult r;
    client_.SignIn("x@salvo.example", "bad", [&](const AuthResult& a) { r = a; });
    client_.OnHttpDone(transport_.requests.back().id, c.status, c.body);
    posted_.Run();
    EXPECT_EQ(r.outcome, Outcome::Faulted) << c.body;
    EXPECT_EQ(r.status.message, c.message);
    EXPECT_EQ(r.status.code, c.code) << c.body;
  }
  // No failed sign-in may open a socket, not even the 200 without an account.
  EXPECT_TRUE(transport_.opened.empty());

  std::vector<DependencyStatus> seen;
  client_.CheckDependencies([&](DependencyStatus s) { seen.push_back(s); });
  client_.OnHttpDone(transport_.requests.back().id, 0, "");  // not up yet: tried again
  // 0.6 seconds is just over check_retry (0.5), so this Tick asks again.
  Later(0.6);
  EXPECT_EQ(transport_.requests.back().path, "/healthz");
  client_.OnHttpDone(transport_.requests.back().id, 200, R"({"status":"ok","protocol":1})");
  posted_.Run();
  EXPECT_EQ(seen, std::vector<DependencyStatus>{DependencyStatus::Available});
  client_.CheckDependencies([&](DependencyStatus s) { seen.push_back(s); });
  // Ten rounds of 0.6 seconds make 6, well past check_limit (3). The later rounds answer a request
  // that is already finished, and the size check at the end shows that they cause no second
  // report.
  for (int i = 0; i < 10; ++i) {
    client_.OnHttpDone(transport_.requests.back().id, 503, "");
    Later(0.6);
  }
  posted_.Run();
  EXPECT_EQ(seen.back(), DependencyStatus::UnavailableOther);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ClientCoreTest, BadPathsFailAtOnceWithoutTraffic) {
  SignedIn();
  Outcome o = Outcome::Incomplete;
  std::string code;
  client_.Update("Users/../x", {}, [&](Outcome out, const DatabaseError& e) {
    o = out;
    code = e.code;
  });
  // The failure is found at once but still told through the dispatcher, so it needs a Run like any
  // other completion.
  posted_.Run();
  EXPECT_EQ(o, Outcome::Faulted);
  EXPECT_EQ(code, "invalid_path");
  EXPECT_TRUE(transport_.sent.empty());
  EXPECT_EQ(client_.PendingWrites(), 0);
}


TEST_F(ClientCoreTest, AfterAReconnectOnDisconnectWritesThenListenersThenTheReplayLeave) {
  SignedIn();
  std::vector<std::string> done;
  client_.OnDisconnectUpdate("Users/u1", {{"Online", false}}, [&](Outcome o, const DatabaseError&) {
    done.push_back(o == Outcome::Completed ? "registered" : "refused");
  });
  client_.Listen("Users/u1", {this, "watch"}, [](const ValueChange&) {});
  client_.Update("Users/u1", {{"Score", 1}}, [&](Outcome o, const DatabaseError&) {
    done.push_back(o == Outcome::Completed ? "written" : "failed");
  });
  ASSERT_EQ(transport_.sent.size(), 3u);
  // Copied, not referenced: the recorded frames are cleared further down.
  const json::object first_registration = transport_.sent[0].second;
  const json::object update = transport_.sent[2].second;
  EXPECT_EQ(first_registration.at("op").as_string(), "ondisconnect");
  ASSERT_TRUE(update.contains("wid"));
  EXPECT_NE(update.at("wid"), first_registration.at("wid"));
  // The prefix is 16 bytes written as 32 characters; the counter follows it. That makes ids differ
  // within one client, as the check above shows.
  EXPECT_EQ(std::string(update.at("wid").as_string()).substr(0, 32), client_.write_id_prefix());
  Answer(Socket(), IdOf(0), R"("ok":true)");
  Answer(Socket(), IdOf(1), R"("ok":true,"listen":4)");
  transport_.sent.clear();
  Drop();  // the update's answer never came
  Later(1.1);
  Up();
  ASSERT_EQ(transport_.sent.size(), 3u);
  // The on-disconnect write goes first although its registration had been answered: the server
  // cancels this account's earlier registrations at authentication, so the client has to make it
  // again.
  EXPECT_EQ(transport_.TakeOps(), (std::vector<std::string>{"ondisconnect Users/u1", "listen Users/u1",
                                                            "update Users/u1"}));
  EXPECT_EQ(client_.PendingWrites(), 1) << "the registration again is not the game's write";
  posted_.Run();
  // Registering again must not complete the game's callback a second time.
  EXPECT_EQ(done, std::vector<std::string>{"registered"});
}

TEST_F(ClientCoreTest, TheReplayCarriesTheSameWriteIdAndACancelledRegistrationStaysCancelled) {
  SignedIn();
  client_.Update("Users/u1", {{"Score", 1}}, {});
  client_.OnDisconnectRemove("Users/u1/Score", {});
  client_.CancelOnDisconnect("Users/u1/Score", {});
  // None of the three is answered before the drop, so on this evidence alone each of them could be
  // replayed.
  ASSERT_EQ(transport_.sent.size(), 3u);
  const json::value wid = transport_.sent[0].second.at("wid");
  transport_.sent.clear();
  Drop();
  Later(1.1);
  Up();
  ASSERT_EQ(transport_.sent.size(), 1u) << "nothing is registered again; the cancellation is done";
  EXPECT_EQ(transport_.sent[0].second.at("op").as_string(), "update");
  // The same id lets the server recognise the update if it had applied it before the drop. A fresh
  // id would make it apply the update twice, possibly over a newer value.
  EXPECT_EQ(transport_.sent[0].second.at("wid"), wid);
}

TEST_F(ClientCoreTest, AServerThatDoesNotSpeakTheProtocolIsNotAskedAgain) {
  // The steps of SignedIn are written out because Up would accept the authentication, and this
  // server must refuse it.
  client_.SignIn("a100000000@salvo.example", "482916", {});
  client_.OnHttpDone(transport_.requests[0].id, 200,
                     R"({"uid":"u1","email":"a100000000@salvo.example","token":"tok1"})");
  std::optional<std::string> code;
  client_.Update("Users/u1", {{"a", 1}}, [&](Outcome, const DatabaseError& e) { code = e.code; });
  client_.OnSocketOpen(Socket());
  const int64_t id = transport_.sent.back().second.at("id").as_int64();
  Answer(Socket(), id, R"("ok":false,"error":{"code":"unsupported_protocol","message":"protocol 1 only"})");
  // 10 seconds is ample for a reconnect but short of the 30-second write limit, so it is the
  // refusal, not the time bound, that ends the waiting update.
  for (int i = 0; i < 10; ++i) Later(1.0);
  posted_.Run();
  EXPECT_EQ(transport_.opened.size(), 1u);
  EXPECT_EQ(code, "disconnected") << "what waited is told, not dropped";
  EXPECT_EQ(client_.PendingWrites(), 0);
}

// A device's storage for the kept account, shared by the "runs" of a test.
class Kept : public TokenStorage {
 public:
  std::string Load() override { return record; }
  void Save(const std::string& r) override { record = r; }
  std::string record;
};

TEST(ClientCoreKeptAccount, ARestartResumesTheTokenUntilItIsRefused) {
  FakeTransport transport;
  Posted posted;
  Kept kept;
  double now = 0;
  // Each call builds a new core on the same transport and storage, as a restart would; leaving a
  // block destroys that run's core before the next one starts. The clock stays at 0, so no restore
  // here depends on a timer.
  auto run = [&] { return std::make_unique<ClientCore>(transport, posted, [&] { return now; }, Options{}, &kept); };
  // Starts a restore and, if a socket was opened, lets `server` play the other side once the auth
  // frame is out. An empty function is fine only when no socket is expected, as in the first run,
  // where nothing is kept.
  auto restore = [&](ClientCore& c, const std::function<void(int socket, int64_t auth_id)>& server) {
    AuthResult r;
    c.RestoreKeptUser([&](const AuthResult& x) { r = x; });
    if (!transport.opened.empty() && transport.sent.empty()) {
      const int s = transport.opened.back();
      c.OnSocketOpen(s);
      server(s, transport.sent.back().second.at("id").as_int64());
      // The next restore relies on this: the condition above skips the server's part while old
      // frames are still recorded.
      transport.sent.clear();
    }
    posted.Run();
    return r;
  };
  {
    auto first = run();
    EXPECT_EQ(restore(*first, {}).status.message, "no kept account");
    first->SignIn("a@salvo.example", "482916", {});
    first->OnHttpDone(transport.requests.back().id, 200,
                      R"({"uid":"u1","email":"a@salvo.example","token":"tok1"})");
    posted.Run();
    EXPECT_NE(kept.record.find("tok1"), std::string::npos);
  }
  // Forgets the first run's socket; otherwise a restore that opened none would be handed that old
  // handle.
  transport.opened.clear();
  transport.sent.clear();
  {
    // The server cannot be asked: the token stays for another try.
    auto second = run();
    // The socket closes before the auth frame is answered, so the server has said nothing about
    // the token, and it must not be forgotten.
    const AuthResult r = restore(*second, [&](int s, int64_t) { second->OnSocketClosed(s, 1006); });
    EXPECT_EQ(r.status.message, "salvo-server cannot be reached");
    EXPECT_EQ(r.status.code, "unavailable");
    EXPECT_FALSE(second->CurrentUser());
    EXPECT_NE(kept.record.find("tok1"), std::string::npos);
    const AuthResult ok = restore(*second, [&](int s, int64_t id) {
      EXPECT_EQ(transport.sent.back().second.at("token").as_string(), "tok1");
      second->OnSocketMessage(s, "{\"id\":" + std::to_string(id) + R"(,"ok":true,"uid":"u1","protocol":2})");
    });
    ASSERT_EQ(ok.outcome, Outcome::Completed) << ok.status.message;
    EXPECT_EQ(ok.user.uid, "u1");
    // The server's answer names only the uid, so the e-mail address must come from the kept
    // record.
    EXPECT_EQ(second->CurrentUser()->email, "a@salvo.example");
  }
  transport.opened.clear();
  {
    auto third = run();
    const AuthResult r = restore(*third, [&](int s, int64_t id) {
      third->OnSocketMessage(s, "{\"id\":" + std::to_string(id) +
                                    R"(,"ok":false,"error":{"code":"invalid_token","message":"expired"}})");
    });
    // The message is the core's own, not the server's "expired"; the code is the server's. A
    // caller can thus tell a refused token from an unreachable server, where trying again makes
    // sense.
    EXPECT_EQ(r.status.message, "session expired");
    EXPECT_EQ(r.status.code, "invalid_token");
    EXPECT_TRUE(kept.record.empty()) << "a refused token is forgotten";
  }
}

}  // namespace
}  // namespace salvo::dbclient
