/*
 * Exercises an in-memory database and its accounts through simulated game instances that share one
 * backend. A call made on an instance can change the shared tree at once, while its completion and
 * any reports are queued on an instance's dispatcher until the test runs frames. The tests
 * therefore follow a rhythm: issue calls, run frames with RunOnce or Drain, then check what the
 * callbacks wrote into local variables and what the tree holds. Each instance has its own frames,
 * signed-in account, access-rule switch and injected faults, so running one instance's frames does
 * not deliver another's reports. Later tests add conditional updates, writes performed after a
 * disconnect, accounts kept across reloads, seeded ids and listener handles.
 */
#include "backends/memdb/memory_database.h"

#include <gtest/gtest.h>

#include "backends/memdb/queued_dispatcher.h"
#include "tree/path.h"
#include "tree/value_json.h"

namespace salvo::memdb {
namespace {

using M = Value::Map;

// One game instance: its frame loop's dispatcher, its accounts and database.
struct Phone {
  // The database gets the address of this phone's auth, which is how its access rules come to
  // depend on who is signed in on this phone.
  explicit Phone(MemoryBackend& b) : auth(b, frames), db(b, frames, &auth) {}
  // Members are built in declaration order and destroyed in reverse. The dispatcher comes first
  // because both others take it by reference, and auth precedes db because db is given its
  // address.
  QueuedDispatcher frames;
  MemoryAuth auth;
  MemoryDatabase db;
};

class MemoryDatabaseTest : public ::testing::Test {
 protected:
  // Creates the account and drains the frames, because the uid arrives only with the completion.
  // The phone is signed in afterwards, which the rule-checking tests rely on. The password is the
  // one later SignIn calls repeat. A failure is recorded with EXPECT, so the test carries on with
  // whatever uid the result holds.
  std::string SignUp(Phone& p, const std::string& email) {
    AuthResult got;
    p.auth.CreateUser(email, "482916", [&](const AuthResult& r) { got = r; });
    p.frames.Drain();
    EXPECT_EQ(got.outcome, Outcome::Completed) << got.status.message;
    return got.user.uid;
  }
  // Issues a write and returns its outcome once the frames have run.
  Outcome UpdateNow(Phone& p, const std::string& path, M values) {
    // Incomplete is also a real outcome, so it cannot by itself show that no completion came;
    // `ran` tells the two apart.
    Outcome out = Outcome::Incomplete;
    bool ran = false;
    p.db.Update(path, std::move(values), [&](Outcome o, const DatabaseError&) {
      out = o;
      ran = true;
    });
    // The completion writes to this method's locals by reference, so it has to run before the
    // return. Only p's frames are drained: reports the write caused on another phone stay queued
    // there.
    p.frames.Drain();
    EXPECT_TRUE(ran) << path;
    return out;
  }

  // Declared before the phones so that it is built first and destroyed last, as both hold on to
  // it. GoogleTest builds a new fixture for each test, so accounts and tree start empty each time.
  MemoryBackend backend;
  Phone a{backend};
  Phone b{backend};
};

TEST_F(MemoryDatabaseTest, EveryCompletionComesThroughTheDispatcherOnly) {
  const std::string uid = SignUp(a, "ali@salvo.example");
  std::vector<std::string> ran;
  a.db.CheckDependencies([&](DependencyStatus s) { ran.push_back(DependencyStatusName(s)); });
  a.db.Update("Users/" + uid, {{"Username", "Ali"}, {"Score", 0}},
              [&](Outcome o, const DatabaseError&) {
                ran.push_back(o == Outcome::Completed ? "update" : "?");
              });
  // The Remove below is issued before any frame runs, yet this read still yields "Ali": an
  // undelayed read takes its snapshot at the call and only its delivery waits for the frame.
  a.db.Get("Users/" + uid, [&](const ReadResult& r) {
    ran.push_back("get " + r.snapshot.Child("Username").Text());
  });
  a.db.Listen("Users/" + uid, {this, "h"},
              [&](const ValueChange& c) { ran.push_back("report " + c.snapshot.Key()); });
  a.db.Remove("Users/" + uid, [&](Outcome o, const DatabaseError&) {
    ran.push_back(o == Outcome::Completed ? "remove" : "?");
  });
  a.auth.SignIn("ali@salvo.example", "482916",
                [&](const AuthResult& r) { ran.push_back("signin " + r.user.email); });
  // Six calls have been made and no callback has run, which rules out any completion being called
  // from inside the call itself.
  EXPECT_TRUE(ran.empty());
  // True although the completions are still queued: a flush does not wait for callbacks to run, so
  // it can be called without running a frame.
  EXPECT_TRUE(a.db.FlushPendingWrites(0));
  a.frames.RunOnce();
  // One frame delivers all seven entries in the order of the calls. Listen accounts for the first
  // "report" and Remove for the second, which comes just before Remove's own completion.
  EXPECT_EQ(ran, (std::vector<std::string>{"Available", "update", "get Ali", "report " + uid,
                                           "report " + uid, "remove", "signin ali@salvo.example"}));
  // The removal was reported as an empty value (the second report).
  EXPECT_EQ(backend.Dump(), "null");
}

TEST_F(MemoryDatabaseTest, WritesReachOtherInstancesInTheOrderTheyWereMade) {
  // Seeds the tree through the store itself, so no phone, account or access rule takes part. The
  // ASSERT inside the lambda returns only from the lambda, not from the test.
  backend.WithStore([](tree::TreeStore& s) {
    ASSERT_TRUE(s.Update("OrtakDB/r1/Ust", {{"abMi", 0}}).ok());
  });
  a.db.set_access_rules(false);
  b.db.set_access_rules(false);
  std::vector<std::string> a_saw, b_saw;
  // The listener sits at Ust while the writes below go to its parent with a nested map, so this
  // also covers a write made above a listened path.
  b.db.Listen("OrtakDB/r1/Ust", {this, "ListenOrtakDB"}, [&](const ValueChange& c) {
    b_saw.push_back("code " + c.snapshot.Child("abMi").Text());
  });
  // The value 1 appears twice, and 0 equals the seeded value, so merged or dropped reports would
  // show up as missing entries.
  for (int code : {2, 1, 0, 1, 4}) {
    // `code` is captured by value because the completion runs after the loop variable is gone;
    // a_saw outlives the frames and can be captured by reference.
    a.db.Update(
        "OrtakDB/r1", {{"Ust", M{{"abMi", code}}}},
        [&a_saw, code](Outcome o, const DatabaseError&) {
          a_saw.push_back("done " + std::to_string(code) + (o == Outcome::Completed ? "" : "!"));
        });
  }
  EXPECT_TRUE(b_saw.empty());  // nothing before b's frame runs
  a.frames.Drain();
  b.frames.Drain();
  EXPECT_EQ(a_saw, (std::vector<std::string>{"done 2", "done 1", "done 0", "done 1", "done 4"}));
  // Six entries for five writes: "code 0" is the first report, taken from the seeded tree at
  // registration, and then comes one for each write. Each keeps the value of its own write,
  // although all five were made before b's frame ran.
  EXPECT_EQ(b_saw,
            (std::vector<std::string>{"code 0", "code 2", "code 1", "code 0", "code 1", "code 4"}));
}

TEST_F(MemoryDatabaseTest, ReportsAndCompletionOfOneInstanceInterleaveInWriteOrder) {
  a.db.set_access_rules(false);
  std::vector<std::string> seen;
  // Nothing exists at Rooms/r1 yet, so the first report carries an empty snapshot and its text
  // ends after "report ".
  a.db.Listen("Rooms/r1", {this, "ListenRoom"}, [&](const ValueChange& c) {
    seen.push_back("report " + c.snapshot.Child("Result").Text());
  });
  a.db.Update("Rooms/r1", {{"Result", "none"}},
              [&](Outcome, const DatabaseError&) { seen.push_back("done 1"); });
  a.db.Update("Rooms/r1", {{"Result", "PlayerB"}},
              [&](Outcome, const DatabaseError&) { seen.push_back("done 2"); });
  a.frames.Drain();
  // Each write queues its report and then its completion: none, done 1, PlayerB, done 2. The first
  // report still says "none" although PlayerB was already written when it ran.
  EXPECT_EQ(seen, (std::vector<std::string>{"report ", "report none", "done 1", "report PlayerB",
                                            "done 2"}));
}

TEST_F(MemoryDatabaseTest, ListenerRemovedByAnotherCallGetsNoQueuedReports) {
  a.db.set_access_rules(false);
  // Only the address matters here. Together with the name it identifies the listener, so the later
  // removal can find it from a newly built reference and a separately built string.
  int owner = 0;
  int reports = 0;
  a.db.Reference("Rooms/r1").AddValueListener({&owner, "ListenRoom"}, [&](const ValueChange&) {
    ++reports;
  });
  a.frames.Drain();
  EXPECT_EQ(reports, 1);
  // Both writes in this test pass an empty callback, which is accepted when the outcome is of no
  // interest.
  a.db.Update("Rooms/r1", {{"PlayerA", "u1"}}, {});
  // Queued, not yet run: the close-session removes the listener first.
  DatabaseReference(&a.db, "Rooms")
      .Child("r1")
      .RemoveValueListener({&owner, std::string("ListenRoom")});
  a.frames.Drain();
  // Still 1, counting only the first report. The report for "u1" was queued before the removal and
  // is dropped when its turn comes.
  EXPECT_EQ(reports, 1);
  // A fresh write after the removal shows that the registration itself has ended, not merely the
  // one queued report.
  a.db.Update("Rooms/r1", {{"PlayerA", "u2"}}, {});
  a.frames.Drain();
  EXPECT_EQ(reports, 1);
}

TEST_F(MemoryDatabaseTest, SameListenerRegisteredTwiceIsOneListener) {
  const std::string guest = SignUp(b, "ayse@salvo.example");
  int owner = 0;
  std::vector<std::string> seen;
  // Both calls use the same path, owner and name, and that is what makes the second a replacement
  // rather than an additional listener.
  auto listen = [&] {
    b.db.Listen("AcceptedInvites/" + guest, {&owner, "ListenAcceptedInvites"},
                [&](const ValueChange& c) {
                  seen.push_back(c.snapshot.HasChild("RoomID") ? c.snapshot.Child("RoomID").Text()
                                                               : "RoomId yok...");
                });
  };
  listen();
  listen();  // replaces the first: its queued first report is dropped
  b.frames.Drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"RoomId yok..."}));
  seen.clear();
  // Access rules are still on here. The write is allowed because b is signed in as the guest whose
  // invites these are.
  EXPECT_EQ(UpdateNow(b, "AcceptedInvites/" + guest, {{"RoomID", "r1"}}), Outcome::Completed);
  EXPECT_EQ(seen, (std::vector<std::string>{"r1"}));
  b.db.Unlisten("AcceptedInvites/" + guest, {&owner, "ListenAcceptedInvites"});
  seen.clear();
  // After Unlisten, even a change at exactly the listened path must report nothing.
  b.db.Remove("AcceptedInvites/" + guest, {});
  b.frames.Drain();
  EXPECT_TRUE(seen.empty());
}

TEST_F(MemoryDatabaseTest, AccessRulesUseTheInstancesSignedInAccount) {
  DatabaseError err;
  // Starts as Completed, so the Faulted check below also fails if the completion never runs.
  Outcome out = Outcome::Completed;
  a.db.Update("Users/someone", {{"Score", 1}}, [&](Outcome o, const DatabaseError& e) {
    out = o;
    err = e;
  });
  a.frames.Drain();
  EXPECT_EQ(out, Outcome::Faulted);  // nobody signed in
  EXPECT_EQ(err.code, "permission_denied");

  const std::string ali = SignUp(a, "ali@salvo.example");
  const std::string ayse = SignUp(b, "ayse@salvo.example");
  EXPECT_EQ(UpdateNow(a, "Users/" + ali, {{"Username", "Ali"}, {"Score", 0}}), Outcome::Completed);
  // The same path that a could write is refused to b, and the stored score stays 0. The rules go
  // by the account on the calling instance.
  EXPECT_EQ(UpdateNow(b, "Users/" + ali, {{"Score", 50}}), Outcome::Faulted);
  EXPECT_EQ(backend.Get("Users/" + ali + "/Score"), Value(0));

  std::optional<ValueChange> report;
  // Listen has no completion, so a refusal arrives as a report whose `error` is set.
  b.db.Listen("AcceptedInvites/" + ali, {this, "spy"}, [&](const ValueChange& c) { report = c; });
  b.frames.Drain();
  ASSERT_TRUE(report && report->error);
  EXPECT_EQ(report->error->code, "permission_denied");

  ReadResult read;
  // Reading is judged differently from writing: b may read ali's record although its write to the
  // same record was refused.
  b.db.Get("Users/" + ali, [&](const ReadResult& r) { read = r; });
  b.frames.Drain();
  EXPECT_EQ(read.outcome, Outcome::Completed);
  EXPECT_EQ(read.snapshot.Child("Username").Text(), "Ali");

  // The switch belongs to this database object. With it off, the very write that was refused above
  // goes through.
  b.db.set_access_rules(false);
  EXPECT_EQ(UpdateNow(b, "Users/" + ali, {{"Score", 50}}), Outcome::Completed);
  EXPECT_EQ(ayse.size(), 28u);
}

TEST_F(MemoryDatabaseTest, BadPathsFailWithAClearError) {
  a.db.set_access_rules(false);
  DatabaseError err;
  // The double slash leaves an empty key between Rooms and x. Rules are off, so the error seen is
  // about the path and not about permission.
  a.db.Update("Rooms//x", {{"a", 1}}, [&](Outcome, const DatabaseError& e) { err = e; });
  a.frames.Drain();
  EXPECT_EQ(err.code, "invalid_path");
  EXPECT_FALSE(err.message.empty());
  ReadResult read;
  // A dot inside a key is refused too, and a read reports it through ReadResult instead of a
  // separate error argument.
  a.db.Get("Rooms/a.b", [&](const ReadResult& r) { read = r; });
  a.frames.Drain();
  EXPECT_EQ(read.outcome, Outcome::Faulted);
  EXPECT_EQ(read.error.code, "invalid_path");
}

// ---- Fault injection -------------------------------------------------------------

struct WriteFaultCase {
  const char* name;
  MemoryOp op;
  Fault fault;
  std::optional<Outcome> outcome;  // nullopt: no completion ever
  // Whether the tree must have changed right after the call, before any frame runs.
  bool applied;
};

TEST_F(MemoryDatabaseTest, WriteFaultsPerOperation) {
  // In this table, only a delayed write reaches the tree. The failed, canceled, incomplete and
  // never-completing ones leave it as it was, so a case's outcome and its effect are checked
  // separately.
  const WriteFaultCase cases[] = {
      {"update fails", MemoryOp::Update, Fault::Failing("disk on fire"), Outcome::Faulted, false},
      {"update canceled", MemoryOp::Update, Fault::Canceled(), Outcome::Canceled, false},
      {"update incomplete", MemoryOp::Update, Fault::Incomplete(), Outcome::Incomplete, false},
      {"update never completes", MemoryOp::Update, Fault::NeverCompletes(), std::nullopt, false},
      {"update delayed", MemoryOp::Update, Fault::Delayed(3), Outcome::Completed, true},
      {"remove fails", MemoryOp::Remove, Fault::Failing(), Outcome::Faulted, false},
      {"remove canceled", MemoryOp::Remove, Fault::Canceled(), Outcome::Canceled, false},
      {"remove incomplete", MemoryOp::Remove, Fault::Incomplete(), Outcome::Incomplete, false},
      {"remove never completes", MemoryOp::Remove, Fault::NeverCompletes(), std::nullopt, false},
      {"remove delayed", MemoryOp::Remove, Fault::Delayed(2), Outcome::Completed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's backend, giving each case a fresh tree and a phone without leftover
    // faults.
    MemoryBackend backend;
    Phone p(backend);
    p.db.set_access_rules(false);
    backend.WithStore([](tree::TreeStore& s) {
      ASSERT_TRUE(s.Update("Rooms/r1", {{"Result", "none"}}).ok());
    });
    p.db.InjectFault(c.op, c.fault);
    std::optional<Outcome> got;
    DatabaseError err;
    auto done = [&](Outcome o, const DatabaseError& e) {
      got = o;
      err = e;
    };
    if (c.op == MemoryOp::Update) {
      p.db.Update("Rooms/r1", {{"Result", "PlayerA"}}, done);
    } else {
      p.db.Remove("Rooms/r1", done);
    }
    // Serves both operations: after an update the value is "PlayerA", after a remove it is absent,
    // and neither equals "none".
    const bool changed = !(backend.Get("Rooms/r1/Result") == Value("none"));
    EXPECT_EQ(changed, c.applied);
    // A delay holds back only the completion. With a delay of 3, frames 1 to 3 leave `got` empty
    // and the flush false, and the completion comes in a later frame, reached by the Drain below.
    if (c.fault.kind == Fault::Kind::Delay) {
      for (int i = 0; i < c.fault.delay_posts; ++i) {
        p.frames.RunOnce();
        EXPECT_FALSE(got) << "after frame " << i + 1;
        EXPECT_FALSE(p.db.FlushPendingWrites(0));
      }
    }
    // Drain stops at the first frame that runs nothing, so reaching a delayed completion depends
    // on the delay keeping something queued in each frame.
    p.frames.Drain();
    EXPECT_EQ(got, c.outcome);
    // A write that never completes keeps the flush false for good. Failed, canceled and incomplete
    // writes count as answered, so they do not hold it up.
    EXPECT_EQ(p.db.FlushPendingWrites(0), c.outcome.has_value());
    if (c.fault.kind == Fault::Kind::Fail) {
      EXPECT_EQ(err.message, c.fault.message);
    }
  }
}

TEST_F(MemoryDatabaseTest, ReadListenAndCheckFaults) {
  a.db.set_access_rules(false);
  backend.WithStore([](tree::TreeStore& s) {
    ASSERT_TRUE(s.Update("Rooms/r1", {{"Result", "none"}}).ok());
  });

  // Readiness: unavailable with a chosen status, then delayed, then never.
  std::vector<std::string> checks;
  auto check = [&] {
    a.db.CheckDependencies([&](DependencyStatus s) { checks.push_back(DependencyStatusName(s)); });
  };
  // Times(1) lets the fault act on one call, so of the two checks below the first is unavailable
  // and the second finds the normal status again.
  a.db.InjectFault(MemoryOp::Check,
                   Fault::Unavailable(DependencyStatus::UnavailableUpdating).Times(1));
  check();
  check();
  a.frames.Drain();
  EXPECT_EQ(checks, (std::vector<std::string>{"UnavailableUpdating", "Available"}));
  // Without Times the fault stays in force, so it has to be cleared before the later parts of the
  // test.
  a.db.InjectFault(MemoryOp::Check, Fault::NeverCompletes());
  check();
  a.frames.Drain();
  EXPECT_EQ(checks.size(), 2u);
  a.db.ClearFaults();

  // Reads: failed and canceled outcomes; a delayed read sees the tree as it is
  // when it happens.
  std::vector<std::string> reads;
  // Turns each outcome into a distinct text, so a single vector shows both the order and the kind
  // of the answers.
  auto get = [&] {
    a.db.Get("Rooms/r1", [&](const ReadResult& r) {
      reads.push_back(r.outcome == Outcome::Completed  ? r.snapshot.Child("Result").Text()
                      : r.outcome == Outcome::Canceled ? "canceled"
                      : r.outcome == Outcome::Faulted  ? "faulted " + r.error.message
                                                       : "incomplete");
    });
  };
  // Each fault is used up by the `get` that follows it, at the call and not at delivery. That is
  // why four can be set up in turn before a frame runs.
  a.db.InjectFault(MemoryOp::Get, Fault::Failing("no network").Times(1));
  get();
  a.db.InjectFault(MemoryOp::Get, Fault::Canceled().Times(1));
  get();
  a.db.InjectFault(MemoryOp::Get, Fault::Incomplete().Times(1));
  get();
  a.db.InjectFault(MemoryOp::Get, Fault::Delayed(2).Times(1));
  get();
  // The first frame answers the three undelayed reads; the one delayed by 2 needs the third frame.
  a.frames.RunOnce();
  EXPECT_EQ(reads, (std::vector<std::string>{"faulted no network", "canceled", "incomplete"}));
  // Written while the delayed read is still waiting. The read must return this value and not the
  // "none" that was there when it was issued.
  a.db.Update("Rooms/r1", {{"Result", "PlayerB"}}, {});
  a.frames.RunOnce();
  EXPECT_EQ(reads.size(), 3u);
  a.frames.RunOnce();  // two frames later than an undelayed read
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads.back(), "PlayerB");

  // Listeners: a failure is an error report and no registration.
  std::vector<std::string> reports;
  // The name is both part of the listener's identity and the prefix of its reports, so the four
  // registrations stay separate and can be told apart.
  auto listen = [&](const char* name) {
    a.db.Listen("Rooms/r1", {this, name}, [&reports, name](const ValueChange& c) {
      reports.push_back(std::string(name) + (c.error ? " error " + c.error->code
                                                     : " " + c.snapshot.Child("Result").Text()));
    });
  };
  a.db.InjectFault(MemoryOp::Listen, Fault::Failing().Times(1));
  listen("failed");
  a.db.InjectFault(MemoryOp::Listen, Fault::Canceled().Times(1));
  listen("canceled");
  a.db.InjectFault(MemoryOp::Listen, Fault::NeverCompletes().Times(1));
  listen("never");
  // The registration itself is delayed, so the first report shows the tree at that later moment:
  // "PlayerB", written earlier in this test.
  a.db.InjectFault(MemoryOp::Listen, Fault::Delayed(3).Times(1));
  listen("late");
  a.frames.Drain();
  a.db.Update("Rooms/r1", {{"Result", "PlayerA"}}, {});
  a.frames.Drain();
  // The refused listeners get their one error report and nothing for the later write, and "never"
  // does not appear at all. Only "late" was registered, so it alone hears of "PlayerA".
  EXPECT_EQ(reports, (std::vector<std::string>{"failed error injected", "canceled error canceled",
                                               "late PlayerB", "late PlayerA"}));
}

TEST_F(MemoryDatabaseTest, FaultCountsDownAndClears) {
  a.db.set_access_rules(false);
  // The count drops with each affected call: scores 0 and 1 are refused, and score 2 goes through.
  a.db.InjectFault(MemoryOp::Update, Fault::Failing().Times(2));
  std::vector<Outcome> outs;
  for (int i = 0; i < 3; ++i) {
    a.db.Update("Users/x", {{"Score", i}},
                [&](Outcome o, const DatabaseError&) { outs.push_back(o); });
  }
  a.frames.Drain();
  EXPECT_EQ(outs, (std::vector<Outcome>{Outcome::Faulted, Outcome::Faulted, Outcome::Completed}));
  // This fault has no count, so the write below can complete only because ClearFault removed it.
  a.db.InjectFault(MemoryOp::Update, Fault::Canceled());
  a.db.ClearFault(MemoryOp::Update);
  EXPECT_EQ(UpdateNow(a, "Users/x", {{"Score", 9}}), Outcome::Completed);
}

// ---- Accounts --------------------------------------------------------------------

TEST_F(MemoryDatabaseTest, AccountsCreateSignInAndDelete) {
  std::vector<AuthResult> results;
  auto keep = [&](const AuthResult& r) { results.push_back(r); };
  a.auth.CreateUser("ali@salvo.example", "482916", keep);
  EXPECT_FALSE(a.auth.CurrentUser());  // signed in with the completion
  a.frames.Drain();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].outcome, Outcome::Completed);
  // A copy, because later results are appended to the same vector, which may move its elements.
  const AuthUser ali = results[0].user;
  EXPECT_EQ(a.auth.CurrentUser()->uid, ali.uid);
  // The uid becomes a key in paths such as "Users/<uid>", so it must not contain characters that a
  // key may not have.
  EXPECT_TRUE(tree::IsValidKey(ali.uid));

  b.auth.CreateUser("ALI@salvo.example", "482916", keep);  // same address
  b.auth.CreateUser("no-at-sign", "482916", keep);
  b.auth.CreateUser("x@salvo.example", "123", keep);
  b.auth.SignIn("ali@salvo.example", "wrong!", keep);
  // An unknown address gives the same code as a wrong password, so the answer does not tell
  // whether the account exists.
  b.auth.SignIn("nobody@salvo.example", "482916", keep);
  b.frames.Drain();
  ASSERT_EQ(results.size(), 6u);
  const char* codes[] = {"email_taken", "invalid_email", "invalid_password", "wrong_credentials",
                         "wrong_credentials"};
  // results[0] is the successful sign-up, so result i is matched with codes[i - 1].
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(results[i].outcome, Outcome::Faulted) << i;
    EXPECT_FALSE(results[i].status.message.empty()) << i;
    EXPECT_EQ(results[i].status.code, codes[i - 1]) << i;
  }
  EXPECT_FALSE(b.auth.CurrentUser());

  b.auth.SignIn("ali@salvo.example", "482916", keep);
  b.frames.Drain();
  EXPECT_EQ(b.auth.CurrentUser()->uid, ali.uid);

  std::optional<Outcome> deleted;
  // The return value says whether there was a user to delete; the outcome itself comes later with
  // a frame. With nobody signed in, the second call below returns false.
  EXPECT_TRUE(a.auth.DeleteCurrentUser([&](Outcome o) { deleted = o; }));
  a.frames.Drain();
  EXPECT_EQ(deleted, Outcome::Completed);
  EXPECT_FALSE(a.auth.CurrentUser());
  EXPECT_FALSE(a.auth.DeleteCurrentUser());
  EXPECT_EQ(backend.account_count(), 0u);
  b.auth.SignIn("ali@salvo.example", "482916", keep);
  b.frames.Drain();
  EXPECT_EQ(results.back().outcome, Outcome::Faulted);
}

TEST_F(MemoryDatabaseTest, AccountFaultsPerOperation) {
  std::vector<std::string> seen;
  auto keep = [&](const AuthResult& r) {
    seen.push_back(r.outcome == Outcome::Completed  ? "ok"
                   : r.outcome == Outcome::Canceled ? "canceled"
                   : r.outcome == Outcome::Faulted  ? "faulted " + r.status.message
                                                    : "incomplete");
  };
  a.auth.InjectFault(MemoryOp::CreateUser, Fault::Failing("network error").Times(1));
  a.auth.CreateUser("ali@salvo.example", "482916", keep);
  a.frames.Drain();
  EXPECT_EQ(backend.account_count(), 0u);
  // A delay of 2 means two frames without an answer and the completion in the third. Until then
  // `seen` holds only the earlier failure.
  a.auth.InjectFault(MemoryOp::CreateUser, Fault::Delayed(2).Times(1));
  a.auth.CreateUser("ali@salvo.example", "482916", keep);
  a.frames.RunOnce();
  a.frames.RunOnce();
  EXPECT_EQ(seen.size(), 1u);
  a.frames.RunOnce();
  EXPECT_EQ(seen.size(), 2u);

  a.auth.InjectFault(MemoryOp::SignIn, Fault::Canceled().Times(1));
  a.auth.SignIn("ali@salvo.example", "482916", keep);
  a.auth.InjectFault(MemoryOp::SignIn, Fault::Incomplete().Times(1));
  a.auth.SignIn("ali@salvo.example", "482916", keep);
  a.auth.InjectFault(MemoryOp::SignIn, Fault::NeverCompletes().Times(1));
  a.auth.SignIn("ali@salvo.example", "482916", keep);
  a.auth.InjectFault(MemoryOp::DeleteUser, Fault::Failing("requires recent login").Times(1));
  std::optional<Outcome> deleted;
  // Still true, because somebody is signed in. The injected failure shows only in the completion
  // and leaves both the account and the sign-in in place.
  EXPECT_TRUE(a.auth.DeleteCurrentUser([&](Outcome o) { deleted = o; }));
  a.frames.Drain();
  // The fourth entry is the last: the sign-in that never completes adds nothing, and the deletion
  // reports to `deleted` instead.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"faulted network error", "ok", "canceled", "incomplete"}));
  EXPECT_EQ(deleted, Outcome::Faulted);
  EXPECT_TRUE(a.auth.CurrentUser());
  EXPECT_EQ(backend.account_count(), 1u);
}

TEST_F(MemoryDatabaseTest, DestroyedInstanceHearsNothingMore) {
  // Held by pointer so that the phone can be destroyed in the middle of the test while the backend
  // lives on.
  auto c = std::make_unique<Phone>(backend);
  c->db.set_access_rules(false);
  int reports = 0;
  c->db.Listen("Rooms", {this, "h"}, [&](const ValueChange&) { ++reports; });
  c->db.Get("Rooms", [&](const ReadResult&) {});
  a.db.set_access_rules(false);
  a.db.Update("Rooms/r1", {{"PlayerA", "u1"}}, {});
  // c's frames never ran; its reports are dropped with it.
  c.reset();
  a.frames.Drain();
  // Zero also covers the first report that Listen had queued, since it was waiting on the
  // dispatcher that went away with the phone.
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(UpdateNow(a, "Rooms/r1", {{"PlayerA", "u2"}}), Outcome::Completed);
}

TEST_F(MemoryDatabaseTest, PushKeysAndDump) {
  a.db.set_access_rules(false);
  const DatabaseReference rooms = a.db.Reference("Rooms");
  const DatabaseReference r1 = rooms.Push();
  const DatabaseReference r2 = rooms.Push();
  // Keys sort in the order they were made, even for two drawn in a row without moving the clock.
  EXPECT_LT(r1.Key(), r2.Key());
  EXPECT_EQ(r1.Path(), "Rooms/" + r1.Key());
  r1.UpdateChildren({{"PlayerA", "u1"}, {"PlayerBReady", false}});
  a.frames.Drain();
  // Only r1 appears: Push just makes up a key, and nothing is stored until something is written
  // there. The boolean false is kept as a value and not treated as absent.
  EXPECT_EQ(a.db.Dump(),
            "{\n  \"Rooms\": {\n    \"" + r1.Key() +
                "\": {\n      \"PlayerA\": \"u1\",\n      \"PlayerBReady\": false\n    }\n  }\n}");
  EXPECT_EQ(a.db.Root().Child("Rooms").Child(r1.Key()).Path(), r1.Path());
}


// ---- Conditional updates ------------------------------------------------------

TEST_F(MemoryDatabaseTest, TwoInstancesRacingOnOneConditionApplyExactlyOnce) {
  a.db.set_access_rules(false);
  b.db.set_access_rules(false);
  std::vector<std::string> reports;
  a.db.Listen("Rooms/r1", {this, "h"}, [&](const ValueChange& c) {
    reports.push_back(c.snapshot.Child("PlayerB").Text());
  });
  int applied = 0, completed = 0;
  auto claim = [&](MemoryDatabase& db, const char* who) {
    // An empty Value as the expected value means the child must not exist, so the claim succeeds
    // only while PlayerB is free.
    db.UpdateIf("Rooms/r1", {{"PlayerB", Value()}}, {{"PlayerB", who}},
                [&](Outcome o, const DatabaseError&, bool ok) {
                  // A condition that does not hold is no error: the outcome is still Completed and
                  // `ok` alone tells the loser. Both counters add a bool as 0 or 1.
                  completed += o == Outcome::Completed;
                  applied += ok;
                });
  };
  claim(a.db, "ali");
  claim(b.db, "ayse");  // both issued before either completion ran
  a.frames.Drain();
  b.frames.Drain();
  EXPECT_EQ(completed, 2);
  EXPECT_EQ(applied, 1);
  // The condition is checked and the write made within the call, so ali, who called first, wins;
  // ayse's condition already finds "ali" there.
  EXPECT_EQ(backend.Get("Rooms/r1/PlayerB"), Value("ali"));
  // The one that did not apply wrote nothing and was reported to no one.
  EXPECT_EQ(reports, (std::vector<std::string>{"", "ali"}));
}

TEST_F(MemoryDatabaseTest, ConditionalUpdatesAreJudgedByTheRulesWhateverTheCondition) {
  const std::string ali = SignUp(a, "ali@salvo.example");
  SignUp(b, "ayse@salvo.example");
  DatabaseError err;
  bool applied = true;
  // The condition fails as well, since ali has no score yet. Getting permission_denied shows that
  // the refusal takes precedence over an unmet condition.
  b.db.UpdateIf("Users/" + ali, {{"Score", 5}}, {{"Score", 6}},
                [&](Outcome, const DatabaseError& e, bool ok) {
                  err = e;
                  applied = ok;
                });
  b.frames.Drain();
  EXPECT_EQ(err.code, "permission_denied");
  EXPECT_FALSE(applied);
  Value::Map many;
  // All 17 conditions would hold, because none of these children exist, so the error comes from
  // their number and not from a mismatch.
  for (int i = 0; i < 17; ++i) many["k" + std::to_string(i)] = Value();
  a.db.UpdateIf("Users/" + ali, many, {{"Score", 1}},
                [&](Outcome, const DatabaseError& e, bool) { err = e; });
  a.frames.Drain();
  EXPECT_EQ(err.code, "invalid_argument");
  EXPECT_EQ(backend.Get("Users/" + ali), Value());
}

// ---- On-disconnect writes ----------------------------------------------------------

class PresenceTest : public MemoryDatabaseTest {
 protected:
  // Leaves a signed in as ali with Online true and Score 3, a grace of 30, and b watching that
  // record with its rules off. The watcher's first report is drained and cleared, so `seen` starts
  // with what each test causes.
  void SetUp() override {
    ali = SignUp(a, "ali@salvo.example");
    backend.set_ondisconnect_grace(30);
    EXPECT_EQ(UpdateNow(a, "Users/" + ali, {{"Online", true}, {"Score", 3}}), Outcome::Completed);
    b.db.set_access_rules(false);
    b.db.Listen("Users/" + ali, {this, "watch"}, [&](const ValueChange& c) {
      seen.push_back(c.snapshot.Child("Online").Text() + "/" + c.snapshot.Child("Score").Text());
    });
    b.frames.Drain();
    seen.clear();
  }
  // Hands the operation a completion, drains a's frames and returns the outcome. It stays
  // Incomplete if no answer came, and several tests ignore it because they only need the
  // registration made.
  Outcome Register(std::function<void(WriteDone)> op) {
    Outcome out = Outcome::Incomplete;
    op([&](Outcome o, const DatabaseError&) { out = o; });
    a.frames.Drain();
    return out;
  }
  std::string ali;
  std::vector<std::string> seen;
};

TEST_F(PresenceTest, PerformedInOrderOnceTheGraceRunsOut) {
  const DatabaseReference me = a.db.Reference("Users/" + ali);
  EXPECT_EQ(Register([&](WriteDone d) { me.OnDisconnectUpdate({{"Online", false}}, d); }),
            Outcome::Completed);
  EXPECT_EQ(Register([&](WriteDone d) { me.Child("Score").OnDisconnectRemove(d); }),
            Outcome::Completed);
  a.db.SimulateDisconnect();
  EXPECT_EQ(backend.pending_ondisconnect(), 2u);
  // 29.9 falls just short of the grace of 30. The further 0.1 reaches it exactly, and that is
  // enough for the writes to be performed.
  backend.AdvanceClock(29.9);
  b.frames.Drain();
  EXPECT_TRUE(seen.empty());
  backend.AdvanceClock(0.1);
  b.frames.Drain();
  // Two ordinary writes, in registration order, each reported.
  EXPECT_EQ(seen, (std::vector<std::string>{"False/3", "False/"}));
  EXPECT_EQ(backend.pending_ondisconnect(), 0u);
}

TEST_F(PresenceTest, AReconnectWithinTheGraceCancelsAndKeepsThemForNextTime) {
  const DatabaseReference me = a.db.Reference("Users/" + ali);
  Register([&](WriteDone d) { me.OnDisconnectUpdate({{"Online", false}}, d); });
  a.db.SimulateDisconnect();
  backend.AdvanceClock(10);
  a.db.SimulateReconnect();
  // Far beyond the grace counted from the first disconnect, so a countdown that the reconnect had
  // failed to stop would show here.
  backend.AdvanceClock(60);
  b.frames.Drain();
  EXPECT_TRUE(seen.empty());
  // Still registered: the next disconnect performs it.
  a.db.SimulateDisconnect();
  // The grace is counted afresh from the new disconnect and takes the full 30 again.
  backend.AdvanceClock(30);
  b.frames.Drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"False/3"}));
}

TEST_F(PresenceTest, CancelledRegistrationsAndASignInElsewhereLeaveTheTreeAlone) {
  const DatabaseReference me = a.db.Reference("Users/" + ali);
  Register([&](WriteDone d) { me.OnDisconnectUpdate({{"Online", false}}, d); });
  Register([&](WriteDone d) { me.Child("Score").OnDisconnectRemove(d); });
  // Cancelling at the record leaves the registration on its child Score in place, so something is
  // still pending when the disconnect comes.
  EXPECT_EQ(Register([&](WriteDone d) { me.CancelOnDisconnect(d); }), Outcome::Completed);
  EXPECT_EQ(a.db.ondisconnect_writes().size(), 1u);  // only the one at exactly that path
  EXPECT_EQ(a.db.ondisconnect_writes()[0].path, "Users/" + ali + "/Score");
  a.db.SimulateDisconnect();
  // The same account signs in on another device within the grace.
  Phone c(backend);
  AuthResult r;
  c.auth.SignIn("ali@salvo.example", "482916", [&](const AuthResult& x) { r = x; });
  c.frames.Drain();
  ASSERT_EQ(r.outcome, Outcome::Completed);
  // Score's removal would fall due in this time. It does not happen, because the account signed in
  // on c within the grace.
  backend.AdvanceClock(100);
  b.frames.Drain();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(Register([&](WriteDone d) { a.db.Root().CancelOnDisconnect(d); }), Outcome::Completed);
  EXPECT_TRUE(a.db.ondisconnect_writes().empty());
}

TEST_F(PresenceTest, ADestroyedInstanceIsGoneAndRefusedWritesAreDropped) {
  auto c = std::make_unique<Phone>(backend);
  AuthResult r;
  c->auth.SignIn("ali@salvo.example", "482916", [&](const AuthResult& x) { r = x; });
  c->frames.Drain();
  const DatabaseReference me = c->db.Reference("Users/" + ali);
  Outcome out = Outcome::Incomplete;
  DatabaseError err;
  auto keep = [&](Outcome o, const DatabaseError& e) {
    out = o;
    err = e;
  };
  c->db.Reference("Users/someone").OnDisconnectUpdate({{"Online", false}}, keep);
  c->frames.Drain();
  EXPECT_EQ(err.code, "permission_denied");  // judged when registered
  // Makes ali the PlayerA of r1, the condition under which the registration on OrtakDB/r1 below is
  // allowed.
  EXPECT_EQ(UpdateNow(*c, "Rooms/r1", {{"PlayerA", ali}}), Outcome::Completed);
  c->db.Reference("OrtakDB/r1/Ust").OnDisconnectUpdate({{"abMi", 9}}, keep);
  c->frames.Drain();
  EXPECT_EQ(out, Outcome::Completed);  // allowed now: ali hosts r1
  me.OnDisconnectUpdate({{"Online", false}}, {});
  for (int i = 0; i < 14; ++i) me.Child("k" + std::to_string(i)).OnDisconnectRemove({});
  // The seventeenth registration: one for Ust, one for Online and 14 for the k children make 16,
  // and this one is refused as too many.
  me.OnDisconnectRemove(keep);
  c->frames.Drain();
  EXPECT_EQ(out, Outcome::Faulted);
  EXPECT_EQ(err.code, "too_many_ondisconnect");
  // Takes away what made the Ust write permissible, so that it is accepted at registration but
  // refused when performed.
  c->db.Remove("Rooms/r1", {});
  c.reset();
  // Destroying the phone counts as a disconnect, so its 16 accepted writes are now waiting for the
  // grace.
  EXPECT_EQ(backend.pending_ondisconnect(), 16u);
  backend.AdvanceClock(30);
  b.frames.Drain();
  // Just one report from 16 writes: removing k0 to k13, which never existed, changes nothing, and
  // the Ust write lies outside the watched record.
  EXPECT_EQ(seen, (std::vector<std::string>{"False/3"}));
  // Refused when performed (ali no longer hosts r1): dropped.
  EXPECT_EQ(backend.Get("OrtakDB/r1"), Value());
}

TEST_F(PresenceTest, NewOperationsTakeFaultsLikeTheOthers) {
  const DatabaseReference me = a.db.Reference("Users/" + ali);
  a.db.InjectFault(MemoryOp::OnDisconnect, Fault::Failing("no").Times(1));
  EXPECT_EQ(Register([&](WriteDone d) { me.OnDisconnectUpdate({{"Online", false}}, d); }),
            Outcome::Faulted);
  // A failed registration must leave nothing behind that a later disconnect would perform.
  EXPECT_TRUE(a.db.ondisconnect_writes().empty());
  a.db.InjectFault(MemoryOp::CancelOnDisconnect, Fault::Canceled().Times(1));
  EXPECT_EQ(Register([&](WriteDone d) { me.CancelOnDisconnect(d); }), Outcome::Canceled);
  a.db.InjectFault(MemoryOp::UpdateIf, Fault::Delayed(3).Times(1));
  bool applied = false;
  int ran = 0;
  me.UpdateChildrenIf({{"Score", 3}}, {{"Score", 4}}, [&](Outcome, const DatabaseError&, bool ok) {
    applied = ok;
    ++ran;
  });
  // Applied at once, answered three frames later.
  EXPECT_EQ(backend.Get("Users/" + ali + "/Score"), Value(4));
  a.frames.RunOnce();
  a.frames.RunOnce();
  a.frames.RunOnce();
  EXPECT_EQ(ran, 0);
  // The new score is already in the tree, but the flush goes by the answer, which is still
  // outstanding.
  EXPECT_FALSE(a.db.FlushPendingWrites(0));
  a.frames.RunOnce();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(applied);
}

// ---- Kept accounts and seeds ---------------------------------------------------------

TEST_F(MemoryDatabaseTest, AReloadedInstanceResumesItsKeptAccount) {
  // Restores and drains, so the result is ready on return. The test repeats it to see whether an
  // account is still kept after each step.
  auto restore = [&](MemoryAuth& auth, QueuedDispatcher& frames) {
    AuthResult r;
    auth.RestoreKeptUser([&](const AuthResult& x) { r = x; });
    frames.Drain();
    return r;
  };
  // Shared by the instances below and declared outside their blocks, so it outlives each of them.
  QueuedDispatcher frames;
  std::string uid;
  {
    // The third argument names the device's storage. Leaving the block destroys the instance, and
    // a new one with the same name stands for a reload.
    MemoryAuth phone(backend, frames, "phone-1");
    EXPECT_EQ(restore(phone, frames).status.message, "no kept account");
    phone.CreateUser("ali@salvo.example", "482916", [&](const AuthResult& r) { uid = r.user.uid; });
    frames.Drain();
  }
  {
    MemoryAuth reloaded(backend, frames, "phone-1");
    const AuthResult r = restore(reloaded, frames);
    ASSERT_EQ(r.outcome, Outcome::Completed) << r.status.message;
    EXPECT_EQ(r.user.uid, uid);
    EXPECT_EQ(reloaded.CurrentUser()->email, "ali@salvo.example");
    // A fault that keeps the server from being asked keeps the account.
    reloaded.InjectFault(MemoryOp::RestoreUser, Fault::Failing("cannot reach").Times(1));
    EXPECT_EQ(restore(reloaded, frames).status.message, "cannot reach");
    // The failed attempt before this did not use up the kept account, so a plain retry succeeds.
    EXPECT_EQ(restore(reloaded, frames).outcome, Outcome::Completed);
  }
  MemoryAuth other_device(backend, frames, "phone-2");
  EXPECT_EQ(restore(other_device, frames).status.message, "no kept account");
  // With no storage name there is nowhere to find a kept account, even though "phone-1" has one in
  // the same backend.
  MemoryAuth no_storage(backend, frames);
  EXPECT_EQ(restore(no_storage, frames).status.message, "no kept account");

  // Deleted elsewhere: the kept account is refused once, then forgotten.
  ASSERT_TRUE(backend.DeleteAccount(uid));
  MemoryAuth again(backend, frames, "phone-1");
  EXPECT_EQ(restore(again, frames).status.message, "session expired");
  EXPECT_EQ(restore(again, frames).status.message, "no kept account");

  // A successful deletion forgets it too.
  again.SignIn("ali@salvo.example", "482916", {});
  // The sign-in before this fails, as ali's account is gone. The new account is thus the one that
  // is signed in and kept when the deletion comes.
  again.CreateUser("ayse@salvo.example", "482916", {});
  frames.Drain();
  EXPECT_TRUE(again.DeleteCurrentUser());
  frames.Drain();
  EXPECT_EQ(restore(again, frames).status.message, "no kept account");
}

TEST(MemoryBackendSeed, TheSameSeedDrawsTheSameIdsAndKeys) {
  // Builds everything anew for each seed, so equal results can come only from the seed and the
  // same sequence of calls.
  auto run = [](uint64_t seed) {
    MemoryBackend backend(seed);
    QueuedDispatcher frames;
    MemoryAuth auth(backend, frames);
    std::string uid;
    auth.CreateUser("ali@salvo.example", "482916", [&](const AuthResult& r) { uid = r.user.uid; });
    frames.Drain();
    std::string k1 = backend.NewPushKey();
    // Moves the clock between the two keys, so the order check below compares keys made at
    // different times.
    backend.AdvanceClock(1);
    return std::vector<std::string>{uid, k1, backend.NewPushKey()};
  };
  const auto first = run(7);
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
  EXPECT_LT(first[1], first[2]);
  EXPECT_EQ(first[0].size(), 28u);
}

// ---- Listener handles ------------------------------------------------------------

TEST_F(MemoryDatabaseTest, AListenerHandleEndsItsRegistrationWhenItGoes) {
  a.db.set_access_rules(false);
  std::vector<std::string> seen;
  // No owner or name is given here, so each call makes its own registration, even on the same
  // path. The handle is what ends it.
  ListenerHandle h = a.db.Reference("Rooms/r1").Listen([&](const ValueChange& c) {
    seen.push_back("1:" + c.snapshot.Child("PlayerA").Text());
  });
  ListenerHandle h2 = a.db.Reference("Rooms/r1").Listen([&](const ValueChange& c) {
    seen.push_back("2:" + c.snapshot.Child("PlayerA").Text());
  });
  a.frames.Drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"1:", "2:"}));  // two handles, two registrations
  seen.clear();
  // Queues a report for both registrations before one handle is moved and the other reset.
  a.db.Update("Rooms/r1", {{"PlayerA", "u1"}}, {});
  ListenerHandle moved = std::move(h);  // moving keeps the one registration
  EXPECT_FALSE(h.active());
  EXPECT_TRUE(moved.active());
  h2.Reset();  // its report is queued already: it never runs
  a.frames.Drain();
  // The report queued before the move still arrives, since the registration passed unchanged to
  // the new handle.
  EXPECT_EQ(seen, (std::vector<std::string>{"1:u1"}));
  {
    auto c = std::make_unique<Phone>(backend);
    c->db.set_access_rules(false);
    ListenerHandle outlives = c->db.Reference("Rooms/r1").Listen([](const ValueChange&) {});
    c.reset();
    // The handle notices that its database is gone, so it must not try to unregister there when it
    // is destroyed itself.
    EXPECT_FALSE(outlives.active());
  }  // destroyed after its database: does nothing
  // Assigning an empty handle ends the registration held until now, so the write of "u2" adds no
  // report.
  moved = ListenerHandle();
  a.db.Update("Rooms/r1", {{"PlayerA", "u2"}}, {});
  a.frames.Drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"1:u1"}));
}

}  // namespace
}  // namespace salvo::memdb
