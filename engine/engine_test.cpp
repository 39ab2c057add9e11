// The engine core's behaviour, run on the headless backend with the small
// designs under engine/testdata/screens.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <thread>

#include "engine/core/design.h"
#include "engine/headless/headless_game.h"
#include "platform/database.h"
#include "platform/tween.h"

namespace salvo {
namespace {

// What the test components saw, per game instance.
struct Events {
  // The hooks of Probe and TileProbe append one line each, so a test can compare the full order of
  // calls.
  std::vector<std::string> lines;
};
// The list outlives a screen load: after a switch from Basic to Second it still starts with the
// lines of Basic. The reference also stays good across frames, so a test may hold it while it
// steps the game.
std::vector<std::string>& Ev(Engine& e) { return e.ClassState<Events>().lines; }

// Carries many kinds of field, so that one design can exercise them together. The defaults differ
// from what the Basic screen sets (count 0 against 3, flag false against true), so a field the
// loader skips shows up in the checks.
class Probe : public Component {
  SALVO_COMPONENT(Probe)
 public:
  int32_t count = 0;
  float speed = 0;
  bool flag = false;
  std::string label;
  Sprite pic;
  Clip clip;
  std::vector<Sprite> pics;
  std::vector<std::string> words;
  std::vector<Object*> items;
  const Template* tile = nullptr;
  Object* target = nullptr;
  Text* text = nullptr;
  PanelGroup* panel = nullptr;

  // One description serves several uses: the loader sets fields through it, DumpFields reads them,
  // and "Probe.Bump" bindings and FindMethod look up methods in it. The order of the calls is the
  // order of the dump's keys and of MethodNames, so moving a line changes the expected strings. A
  // design field that is not listed here is a load error.
  void Describe(Describer& d) override {
    d.Field("count", count);
    d.Field("speed", speed);
    d.Field("flag", flag);
    d.Field("label", label);
    d.Field("pic", pic);
    d.Field("clip", clip);
    d.Field("pics", pics);
    d.Field("words", words);
    d.Field("items", items);
    d.Field("tile", tile);
    d.Field("target", target);
    d.Field("text", text);
    d.Field("panel", panel);
    d.Method("Bump", [this] { ++count; });
    d.Method("GoSecond", [this] { engine().LoadScreen("Second"); });
  }
  // The count shows whether fields were set before the call: Basic gives "count=3", a Probe added
  // in code gives "count=0".
  void Awake() override { Ev(engine()).push_back("Awake " + object().name() + " count=" + std::to_string(count)); }
  void Start() override { Ev(engine()).push_back("Start " + object().name()); }
  void OnDestroyed() override { Ev(engine()).push_back("OnDestroyed " + object().name()); }
};

// Refers to three different places: an object of the screen, a sprite inside the same copy, and
// another template. Instantiate has to resolve each of them for every copy it makes.
class TileProbe : public Component {
  SALVO_COMPONENT(TileProbe)
 public:
  Object* board = nullptr;
  SpriteRenderer* number = nullptr;
  const Template* effect = nullptr;
  int overs = 0, taps = 0;
  void Describe(Describer& d) override {
    d.Field("board", board);
    d.Field("number", number);
    d.Field("effect", effect);
  }
  void Awake() override { Ev(engine()).push_back("Awake tile " + object().name()); }
  void Start() override { Ev(engine()).push_back("Start tile " + object().name()); }
  // Runs in each frame the pointer rests on the object, so `overs` counts frames, while `taps`
  // counts just those in which the pointer was released. One tap followed by two hovering frames
  // gives overs 3 and taps 1.
  void OnPointerOver() override {
    ++overs;
    if (engine().PointerReleased()) ++taps;
  }
};

// A component for routine tests, added in code.
class Worker : public Component {
  SALVO_COMPONENT(Worker)
 public:
  // Where the lines go; not owned. Say needs it set, while OnDestroyed accepts null, as for a
  // Worker that was added without NewWorker.
  std::vector<std::string>* out = nullptr;
  // std::to_string prints six decimals, so the fourth frame of 1/60 s reads "@0.066667". The
  // expected strings below depend on that format.
  void Say(const std::string& s) { out->push_back(s + " @" + std::to_string(engine().Time())); }
  void OnDestroyed() override {
    if (out) out->push_back("destroyed");
  }
};

// A design file can name only registered classes; any other name fails the load as an unknown
// component class. Components added in code need no entry here, as Witness shows.
void Register(ComponentRegistry& r) {
  r.Register<Probe>();
  r.Register<TileProbe>();
  r.Register<Worker>();
}

class EngineTest : public ::testing::Test {
 protected:
  HeadlessGame game{SALVO_ENGINE_TESTDATA, Register};
  std::vector<std::string> said;

  // `out` is set after AddComponent has already woken the component. That is early enough because
  // Worker has no Awake of its own; one that called Say would find a null pointer.
  Worker* NewWorker(const char* name = "worker") {
    Object* o = game.engine().CreateObject(name);
    auto* w = o->AddComponent<Worker>();
    w->out = &said;
    return w;
  }
  // Looks for a part of a line, so a test can name the words that matter and ignore whatever
  // stands before or after them.
  bool LoggedContaining(const std::string& part) const {
    for (auto& l : game.log())
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }
};

// ---- Screens and fields ----

TEST_F(EngineTest, LoadBuildsTheScreenAndSetsEveryKindOfField) {
  // An empty message means the load succeeded. ASSERT ends the test on failure, since the lookups
  // below would otherwise dereference null.
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  EXPECT_EQ(game.engine().ActiveScreenName(), "Basic");
  auto* p = game.Find<Probe>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->count, 3);
  EXPECT_FLOAT_EQ(p->speed, 1.5f);
  EXPECT_TRUE(p->flag);
  // The blank at the end belongs to the value and must come through the load untrimmed.
  EXPECT_EQ(p->label, "hello ");
  EXPECT_EQ(p->pic, Sprite{"face"});
  EXPECT_EQ(p->clip, Clip{"boom"});
  EXPECT_EQ(p->pics, (std::vector<Sprite>{{"a"}, {"b"}}));
  EXPECT_EQ(p->words, (std::vector<std::string>{"x", "y"}));
  Object* label = game.FindObject("Label");
  ASSERT_NE(label, nullptr);
  // The design gives objects by name; the field receives the live objects, in the order listed.
  EXPECT_EQ(p->items, (std::vector<Object*>{label, game.FindObject("Board")}));
  ASSERT_NE(p->tile, nullptr);
  EXPECT_EQ(p->tile->name(), "Tile");
  EXPECT_EQ(p->target, label);
  // A field that wants a part also names an object, and the loader takes that object's part:
  // `target` and `text` both come from "Label", one as the object and one as its text.
  EXPECT_EQ(p->text, label->text());
  EXPECT_EQ(p->panel, game.FindObject("Popup")->panel());
  // Parts from the design.
  EXPECT_EQ(label->text()->text(), "0");
  EXPECT_EQ(game.FindObject("Board")->audio()->clip(), Clip{"win"});
  EXPECT_EQ(game.FindObject("Board")->position(), (Vec3{1, 2, 0}));
  auto* names = game.FindObject("Names");
  EXPECT_EQ(names->dropdown()->options(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names->dropdown()->value(), 1);
  EXPECT_EQ(names->input()->text(), "abc");
  EXPECT_TRUE(names->input()->secret());
  EXPECT_EQ(game.engine().ActiveCamera()->camera()->orthographic_size(), 5);
  EXPECT_EQ(game.FindObject("PopupButton")->parent(), game.FindObject("Popup"));
  // Fields are set before Awake, and Start runs within the load.
  EXPECT_EQ(Ev(game.engine()), (std::vector<std::string>{"Awake Board count=3", "Start Board"}));
}

TEST_F(EngineTest, TheDesignOfEachBuiltObjectStaysAvailableToTheBackend) {
  // Before the first load there is no design to hand out, and asking for it gives null instead of
  // an error.
  EXPECT_EQ(game.engine().ActiveDesign(), nullptr);
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  const ScreenDesign* screen = game.engine().ActiveDesign();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->background, (Color{0.1f, 0.2f, 0.3f, 1}));
  const ObjectDesign* label = game.engine().DesignOf(*game.FindObject("Label"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text->size, 48);
  EXPECT_EQ(label->text->align, TextAlign::Left);
  EXPECT_EQ(game.engine().DesignOf(*game.FindObject("Names"))->input->placeholder, "User name");
  // A copy of a template leads back to its design too, down to its children. An object made in
  // code has no design and gives null.
  Object* tile = game.engine().Instantiate(*game.Find<Probe>()->tile, {});
  EXPECT_EQ(game.engine().DesignOf(*tile->child("NewSprite"))->sprite->picture, "blank");
  EXPECT_EQ(game.engine().DesignOf(*game.engine().CreateObject("code")), nullptr);
}

TEST_F(EngineTest, DumpAndMethodsComeFromDescribe) {
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  auto* p = game.Find<Probe>();
  auto j = DumpFields(*p);
  // Compared as text because the order of the keys matters as well as their values. Boost.JSON
  // writes the double 1.5 as 1.5E0, and references appear as the names of their objects, so
  // `target` and `text` read the same.
  EXPECT_EQ(boost::json::serialize(j),
            R"({"count":3,"speed":1.5E0,"flag":true,"label":"hello ","pic":"face","clip":"boom","pics":["a","b"],)"
            R"("words":["x","y"],"items":["Label","Board"],"tile":"Tile","target":"Label","text":"Label",)"
            R"("panel":"Popup"})");
  EXPECT_EQ(MethodNames(*p), (std::vector<std::string>{"Bump", "GoSecond"}));
  // The result is a callable bound to the live component: calling it takes count from 3 to 4. An
  // unknown name gives an empty function, which tests as false and must not be called.
  FindMethod(*p, "Bump")();
  EXPECT_EQ(p->count, 4);
  EXPECT_FALSE(FindMethod(*p, "Nope"));
}

TEST_F(EngineTest, ABrokenDesignFailsTheLoadNamingScreenObjectAndFieldAndKeepsTheOldScreen) {
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  struct Case {
    const char* screen;
    // Each part must appear both in the returned message and in the log.
    std::vector<std::string> expected;
  };
  // BadFields expects five messages from a single load: the loader gathers the errors of a design
  // instead of stopping at the first. "../Basic" must be refused as a name, not reported as a
  // missing file.
  const Case cases[] = {
      {"BadFields",
       {"screen 'BadFields', object 'Board', Probe: field 'count' must be an integer, not a string",
        "screen 'BadFields', object 'Board', Probe: field 'tile' no template named 'NoTemplate'",
        "screen 'BadFields', object 'Board', Probe: field 'target' no object named 'Nowhere'",
        "screen 'BadFields', object 'Board', Probe: field 'panel' names object 'Label', which has no panel part",
        "screen 'BadFields', object 'Board', Probe: field 'colour' is not a field of Probe"}},
      {"BadClass",
       {"screen 'BadClass', object 'A': unknown component class NoSuchClass",
        "screen 'BadClass', object 'B': binding \"Probe.NoSuchMethod\": Probe has no operation NoSuchMethod"}},
      {"BadTemplate", {"template 'Tile' of screen 'BadTemplate', object 'Tile', TileProbe: field 'board' no object named 'Missing'"}},
      {"Broken", {"screens/Broken.json: not valid JSON"}},
      {"Missing", {"there is no design file screens/Missing.json"}},
      {"../Basic", {"is not a screen name"}},
  };
  // The cases share one game, so Basic has to survive six failed loads in a row, each starting
  // from what the last one left behind.
  for (auto& c : cases) {
    SCOPED_TRACE(c.screen);
    std::string error = game.LoadScreen(c.screen).message;
    for (auto& e : c.expected) EXPECT_NE(error.find(e), std::string::npos) << error;
    for (auto& e : c.expected) EXPECT_TRUE(LoggedContaining(e)) << e;
    EXPECT_EQ(game.engine().ActiveScreenName(), "Basic");
    EXPECT_NE(game.FindObject("Board"), nullptr);
  }
  // Nothing of the failed builds was woken or started.
  EXPECT_EQ(Ev(game.engine()), (std::vector<std::string>{"Awake Board count=3", "Start Board"}));
}

TEST_F(EngineTest, LoadingAnotherScreenDestroysTheOldOneAndEndsItsRoutines) {
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  auto* p = game.Find<Probe>();
  bool fired = false;
  // The flag is passed as a parameter, not captured. A coroutine's frame keeps copies of its
  // parameters, but captures live in the lambda object, a temporary that is gone before the wait
  // ends. The routines in the tests below take their pointers the same way for this reason.
  p->StartRoutine([](bool* fired) -> Routine {
    co_await WaitSeconds{1};
    *fired = true;
  }(&fired));
  ASSERT_EQ(game.LoadScreen("Second").message, "");
  // Two seconds go well past the one-second wait, so the flag would be set by now if the routine
  // had outlived its screen.
  game.Advance(2);
  EXPECT_FALSE(fired);
  EXPECT_EQ(game.FindObject("Board"), nullptr);
  EXPECT_EQ(game.Find<Probe>()->label, "second");
  // The old screen is torn down before the new one wakes, so "OnDestroyed Board" must stand
  // between the two starts.
  EXPECT_EQ(Ev(game.engine()), (std::vector<std::string>{"Awake Board count=3", "Start Board", "OnDestroyed Board",
                                                         "Awake Other count=0", "Start Other"}));
}

TEST_F(EngineTest, LoadScreenInAFrameWaitsForTheFrameEnd) {
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  auto* p = game.Find<Probe>();
  // GoSecond calls the engine's LoadScreen, which only notes the request, so the running frame can
  // finish on the old screen. The game's own LoadScreen, used for setup, loads at once.
  FindMethod(*p, "GoSecond")();
  EXPECT_EQ(game.engine().ActiveScreenName(), "Basic");
  game.Step();
  EXPECT_EQ(game.engine().ActiveScreenName(), "Second");
  // Basic has size 5, so 8 shows that the camera changed along with the screen.
  EXPECT_EQ(game.engine().ActiveCamera()->camera()->orthographic_size(), 8);
  // A direct load supersedes a load the game asked for before it.
  FindMethod(*game.Find<Probe>(), "GoSecond")();
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  // Had the earlier request survived the direct load, this frame would carry it out and end on
  // Second.
  game.Step();
  EXPECT_EQ(game.engine().ActiveScreenName(), "Basic");
}

// ---- Templates ----

TEST_F(EngineTest, InstantiateCopiesATemplateWithChildrenAndResolvesItsFields) {
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  auto* p = game.Find<Probe>();
  Object* parent = game.FindObject("Board");
  // One copy is placed under a parent and the other at the top level, so the checks cover both
  // forms of the call and can tell the two copies apart.
  Object* a = game.engine().Instantiate(*p->tile, {2.5f, 1.5f, 0}, parent);
  Object* b = game.engine().Instantiate(*p->tile, {-4.5f, 4.5f, 0});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->position(), (Vec3{2.5f, 1.5f, 0}));
  EXPECT_EQ(a->parent(), parent);
  EXPECT_EQ(b->parent(), nullptr);
  EXPECT_EQ(a->sprite()->sprite(), Sprite{"tile_face"});
  ASSERT_NE(a->child("NewSprite"), nullptr);
  auto* ta = a->component<TileProbe>();
  auto* tb = b->component<TileProbe>();
  // Resolved by the name "Board" on the screen, not taken from the parent. The two are the same
  // object here only because the copy was placed under the Board.
  EXPECT_EQ(ta->board, parent);
  EXPECT_EQ(ta->number, a->child("NewSprite")->sprite());  // its own child, not another copy's
  EXPECT_EQ(tb->number, b->child("NewSprite")->sprite());
  ASSERT_NE(ta->effect, nullptr);
  EXPECT_EQ(ta->effect->name(), "Effect");
  // Awake now, Start at the next frame.
  auto& ev = Ev(game.engine());
  // `ev` is a reference to the live list, so the same variable shows the Start line after the next
  // frame.
  EXPECT_EQ(ev.back(), "Awake tile Tile");
  game.Step();
  EXPECT_EQ(ev.back(), "Start tile Tile");
  EXPECT_EQ(game.FindAll<TileProbe>().size(), 2u);
  // With several matches Find gives the one created first, here the copy `a`.
  EXPECT_EQ(game.Find<TileProbe>(), ta);
}

TEST_F(EngineTest, FindSeesLiveComponentsOfTheScreenAndKeptOnes) {
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  Worker* kept = NewWorker("service");
  // Marks the object, and with it the Worker, to stay through the load below. The second Worker is
  // left unmarked and is destroyed by hand.
  game.engine().KeepAcrossScreens(&kept->object());
  Worker* gone = NewWorker("temp");
  EXPECT_EQ(game.FindAll<Worker>(), (std::vector<Worker*>{kept, gone}));
  game.engine().Destroy(&gone->object());
  EXPECT_EQ(game.FindAll<Worker>(), (std::vector<Worker*>{kept}));  // at once, before the teardown
  EXPECT_EQ(game.FindObject("temp"), nullptr);
  ASSERT_EQ(game.LoadScreen("Second").message, "");
  EXPECT_EQ(game.Find<Worker>(), kept);
  EXPECT_NE(game.FindObject("service"), nullptr);
  // One Probe, not two: the one of Basic went with its screen and the one of Second took its
  // place.
  EXPECT_EQ(game.FindAll<Probe>().size(), 1u);
}

// ---- Routines ----

TEST_F(EngineTest, WaitSecondsResumesInTheFirstFrameAtOrAfterItsEnd) {
  Worker* w = NewWorker();
  w->StartRoutine([](Worker* w) -> Routine {
    w->Say("begin");
    co_await WaitSeconds{3};
    w->Say("three");
    co_await WaitSeconds{0.1f};
    w->Say("tenth");
    co_await WaitSeconds{0};
    w->Say("zero");
  }(w));
  EXPECT_EQ(said, (std::vector<std::string>{"begin @0.000000"}));  // ran to its first wait at once
  // Frames last 1/60 s, so three seconds are 180 frames. After 179 the wait must still hold, and
  // the next frame ends it.
  game.Step(179);
  EXPECT_EQ(said.size(), 1u);
  game.Step();
  EXPECT_EQ(game.engine().frame_count(), 180);
  EXPECT_EQ(said.back(), "three @3.000000");
  // A tenth of a second is six frames, so five must not be enough. As a float 0.1 is about
  // 0.1000000015, and a bare comparison with the clock would miss frame 186 (3.1 s) and resume one
  // frame late.
  game.Step(5);
  EXPECT_EQ(said.size(), 2u);
  game.Step();  // 3.1 s exactly, whatever the float's rounding
  EXPECT_EQ(said.back(), "tenth @3.100000");
  game.Step();  // a zero wait still waits for the next frame
  EXPECT_EQ(said.back(), "zero @3.116667");
}

TEST_F(EngineTest, WaitUntilIsTestedOncePerFrameFromTheNextFrame) {
  Worker* w = NewWorker();
  int tests = 0;
  bool open = false;
  w->StartRoutine([](Worker* w, int* tests, bool* open) -> Routine {
    // The condition copies the two pointers, while what they point to stays in the test. That lets
    // the test open the gate from outside and count how often it was asked.
    co_await WaitUntil{[=] {
      ++*tests;
      return *open;
    }};
    w->Say("open");
    co_await NextFrame{};
    w->Say("next");
  }(w, &tests, &open));
  // Starting the wait does not ask the condition. Even one that already holds would be noticed in
  // the next frame at the earliest.
  EXPECT_EQ(tests, 0);
  game.Step(3);
  EXPECT_EQ(tests, 3);
  open = true;
  // The fourth frame asks a fourth time, finds the gate open and resumes the routine in that same
  // frame: 4/60 s is the 0.066667 below. NextFrame then adds one frame, which gives 5/60 s.
  game.Step();
  EXPECT_EQ(tests, 4);
  EXPECT_EQ(said, (std::vector<std::string>{"open @0.066667"}));
  game.Step();
  EXPECT_EQ(said.back(), "next @0.083333");
}

TEST_F(EngineTest, RoutinesRunSideBySideInStartOrder) {
  Worker* w = NewWorker();
  // Takes the name by value, so each routine owns its text through both waits. The lambda captures
  // nothing and can start several routines.
  auto chain = [](Worker* w, std::string name, float a, float b) -> Routine {
    co_await WaitSeconds{a};
    w->Say(name + "1");
    co_await WaitSeconds{b};
    w->Say(name + "2");
  };
  w->StartRoutine(chain(w, "A", 1, 1));
  w->StartRoutine(chain(w, "B", 1, 0.5f));
  w->StartRoutine(chain(w, "C", 0.5f, 0.5f));
  game.Advance(2);
  // At one second three waits end together: A's first, B's first and C's second (0.5 + 0.5). They
  // resume in the order the routines were started, not the order in which they began to wait, so C
  // comes last.
  EXPECT_EQ(said, (std::vector<std::string>{"C1 @0.500000", "A1 @1.000000", "B1 @1.000000", "C2 @1.000000",
                                            "B2 @1.500000", "A2 @2.000000"}));
}

TEST_F(EngineTest, ARoutineMayDestroyItsOwnObjectOrStopItselfOrLoadAScreen) {
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  Worker* w = NewWorker();
  w->StartRoutine([](Worker* w) -> Routine {
    co_await WaitSeconds{0.5f};
    w->Say("destroying");
    // Destroying the object does not cut off the code that is running: the routine goes on to its
    // next wait and is not resumed from there. The teardown follows, which is why "destroyed"
    // comes after "destroying".
    w->engine().Destroy(&w->object());
    co_await NextFrame{};
    w->Say("never");
  }(w));
  Worker* s = NewWorker("stopper");
  s->StartRoutine([](Worker* s) -> Routine {
    co_await NextFrame{};
    // Stopping takes effect at the next wait too. "stopped" is still said after the call, and the
    // line behind the following NextFrame is not reached.
    s->StopAllRoutines();
    s->Say("stopped");
    co_await NextFrame{};
    s->Say("never");
  }(s));
  game.Advance(1);
  EXPECT_EQ(said, (std::vector<std::string>{"stopped @0.016667", "destroying @0.500000", "destroyed"}));
  EXPECT_EQ(game.FindObject("worker"), nullptr);

  auto* p = game.Find<Probe>();
  p->StartRoutine([](Probe* p) -> Routine {
    co_await WaitSeconds{0.25f};
    // Two requests from one routine in one frame: load another screen and destroy the object the
    // routine belongs to. The load must still happen although the object that asked for it is
    // going.
    p->engine().LoadScreen("Second");
    p->engine().Destroy(&p->object());
    co_await WaitSeconds{10};
  }(p));
  game.Advance(0.5);
  EXPECT_EQ(game.engine().ActiveScreenName(), "Second");
}

TEST_F(EngineTest, DestroyingAComponentsObjectEndsItsRoutinesAndDelayedDestroyIsExact) {
  Worker* w = NewWorker();
  bool fired = false;
  w->StartRoutine([](bool* fired) -> Routine {
    co_await WaitSeconds{5};
    *fired = true;
  }(&fired));
  // Asked for at time 0 with a delay of 3 s, so it is due in frame 180. After 179 frames the
  // object must still be found.
  game.engine().Destroy(&w->object(), 3);
  game.Step(179);
  ASSERT_NE(game.FindObject("worker"), nullptr);
  game.Step();
  EXPECT_EQ(game.FindObject("worker"), nullptr);
  EXPECT_EQ(said, (std::vector<std::string>{"destroyed"}));
  // Brings the clock to 6 s, past the end of the five-second wait, so a routine that had survived
  // its object would have fired.
  game.Advance(3);
  EXPECT_FALSE(fired);
}

// Builds the chain root, child, grandchild with a sibling outside it, then destroys the root
// alone. Lookups must treat the whole chain as gone at once, although the teardown waits for the
// next frame.
TEST_F(EngineTest, DestroyingAnObjectDestroysEverythingUnderIt) {
  Worker* root = NewWorker("root");
  Worker* child = NewWorker("child");
  Worker* grandchild = NewWorker("grandchild");
  Worker* sibling = NewWorker("sibling");
  child->object().set_parent(&root->object());
  grandchild->object().set_parent(&child->object());
  bool fired = false;
  grandchild->StartRoutine([](bool* fired) -> Routine {
    co_await NextFrame{};
    *fired = true;
  }(&fired));
  game.engine().Destroy(&root->object());
  for (const char* name : {"root", "child", "grandchild"}) EXPECT_EQ(game.FindObject(name), nullptr) << name;
  EXPECT_TRUE(child->object().destroyed());
  EXPECT_TRUE(grandchild->object().destroyed());
  EXPECT_EQ(game.FindAll<Worker>(), (std::vector<Worker*>{sibling}));
  // Placed under the destroyed root before the teardown: destroyed as it is placed.
  Worker* late = NewWorker("late");
  late->object().set_parent(&root->object());
  // Not found although no frame has run since it was placed: the parent's state reaches it inside
  // set_parent.
  EXPECT_EQ(game.FindObject("late"), nullptr);
  game.Step();
  EXPECT_FALSE(fired);
  // Four lines: root, child, grandchild and the late one. A fifth would mean that the sibling was
  // taken along or that one of the four was torn down twice.
  EXPECT_EQ(said, (std::vector<std::string>(4, "destroyed")));
  EXPECT_NE(game.FindObject("sibling"), nullptr);
}

TEST_F(EngineTest, KeptObjectsSurviveLoadsWithTheirRoutines) {
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  Worker* w = NewWorker("service");
  game.engine().KeepAcrossScreens(&w->object());
  // Loops without end on purpose. The routine lives as long as its object, so each load that the
  // kept object survives must leave the loop running.
  w->StartRoutine([](Worker* w) -> Routine {
    for (;;) {
      co_await WaitSeconds{1};
      w->Say("tick " + w->engine().ActiveScreenName());
    }
  }(w));
  game.Advance(1);
  ASSERT_EQ(game.LoadScreen("Second").message, "");
  game.Advance(1);
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  game.Advance(1);
  // The times run on evenly through both loads: a load neither resets the clock nor restarts a
  // wait. The screen's name is read anew on each tick and follows the change.
  EXPECT_EQ(said, (std::vector<std::string>{"tick Basic @1.000000", "tick Second @2.000000", "tick Basic @3.000000"}));
  EXPECT_EQ(game.FindAll<Probe>().size(), 1u);  // the old Basic's Probe went
}

TEST_F(EngineTest, AddComponentWakesNowAndStartsAtTheNextFrame) {
  // No screen has been loaded, which shows that objects and components made in code do not need
  // one.
  Object* o = game.engine().CreateObject("late");
  auto* p = o->AddComponent<Probe>();
  EXPECT_EQ(Ev(game.engine()), (std::vector<std::string>{"Awake late count=0"}));
  // Unlike a component built by a load, which starts within that load, one added in code is awake
  // but not yet started until the next frame.
  EXPECT_FALSE(p->started());
  game.Step();
  EXPECT_TRUE(p->started());
  EXPECT_EQ(Ev(game.engine()).back(), "Start late");
}

// ---- Controls and the pointer ----

TEST_F(EngineTest, PressBindingsResolveAtPressTime) {
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  auto* p = game.Find<Probe>();
  // Press tells whether the control accepted the press. The button is bound to Probe.Bump, so
  // count, which Basic sets to 3, tells whether the binding ran.
  EXPECT_TRUE(game.FindObject("Go")->button()->Press());
  EXPECT_EQ(p->count, 4);
  // A press flips the toggle and runs its binding, so count goes from 4 to 5.
  EXPECT_TRUE(game.FindObject("Choice")->toggle()->Press());
  EXPECT_TRUE(game.FindObject("Choice")->toggle()->is_on());
  EXPECT_EQ(p->count, 5);
  // Setting the same value again is no change.
  game.FindObject("Choice")->toggle()->set_on(true);
  // Would be 6 if setting the same value ran the binding again.
  EXPECT_EQ(p->count, 5);
  // The popup is not interactable: its button cannot be pressed.
  EXPECT_FALSE(game.FindObject("PopupButton")->button()->Press());
  // Showing the panel makes it interactable again, and its button with it.
  game.FindObject("Popup")->panel()->Show();
  EXPECT_TRUE(game.FindObject("PopupButton")->button()->Press());
  EXPECT_EQ(p->count, 6);
  // Shown, the popup blocks and covers the button drawn before it.
  EXPECT_FALSE(game.FindObject("Go")->button()->Press());
  // Needed before the last step: while the popup is shown, Go is covered and its press would be
  // refused before the binding is looked up.
  game.FindObject("Popup")->panel()->Hide();
  // With the component gone the press logs that it found none.
  game.engine().Destroy(&p->object());
  // Still true: the button took the press, and the missing component is a matter for the log. The
  // Probe was destroyed without a frame in between, so the lookup already passes over it.
  EXPECT_TRUE(game.FindObject("Go")->button()->Press());
  EXPECT_TRUE(LoggedContaining("binding \"Probe.Bump\": there is no Probe on screen Basic"));
}

TEST_F(EngineTest, PanelsDecideWhatCanBePressed) {
  ASSERT_EQ(game.LoadScreen("Panels").message, "");
  Object* play = game.FindObject("Play");
  Object* inside = game.FindObject("Inside");
  PanelGroup* cover = game.FindObject("Cover")->panel();
  EXPECT_FALSE(play->button()->Press()) << "covered by a blocking panel drawn after it";
  EXPECT_TRUE(inside->button()->Press()) << "a control of the blocking panel itself";
  cover->set_blocks(false);
  EXPECT_TRUE(play->button()->Press());
  // Affects the panel's own controls: Inside is refused although nothing covers it.
  cover->set_interactable(false);
  EXPECT_FALSE(inside->button()->Press());
  // Show undoes set_interactable(false), but it makes the panel block again as well. Blocking is
  // therefore switched off once more below, so that each refusal that follows has a single cause.
  cover->Show();
  play->set_active(false);
  cover->set_blocks(false);
  EXPECT_FALSE(play->button()->Press()) << "inactive";
  play->set_active(true);
  play->button()->set_interactable(false);
  EXPECT_FALSE(play->button()->Press());
  // The two accepted presses, Inside once and Play once. A refused press must not run its binding.
  EXPECT_EQ(game.Find<Probe>()->count, 2);
}

TEST_F(EngineTest, ThePointerGoesToTheTopMostObjectAndReleaseLastsOneFrame) {
  ASSERT_EQ(game.LoadScreen("Panels").message, "");
  auto* tile = game.FindObject("Tile")->component<TileProbe>();
  auto* front = game.FindObject("Front")->component<TileProbe>();
  auto* far = game.FindObject("Far")->component<TileProbe>();
  // The full-screen cover blocks the pointer.
  EXPECT_EQ(game.TapWorld(0, 0), nullptr);
  // Tapping by name is no way around the panel: the object has to be reachable by the pointer.
  EXPECT_FALSE(game.TapObject("Far"));
  game.FindObject("Cover")->panel()->Hide();
  EXPECT_EQ(game.TapWorld(0.2f, -0.3f), game.FindObject("Front"));  // higher sprite order
  EXPECT_EQ(game.TapScreen(540, 960), game.FindObject("Front"));    // the middle of a 1080 x 1920 screen
  // Camera size 5: 192 pixels per unit, so x = 2 is 384 pixels right of the middle.
  EXPECT_EQ(game.TapScreen(540 + 384, 960), game.FindObject("Far"));
  // 200 pixels are a little more than one unit (200 / 192 = 1.04), enough to miss Far, so the tap
  // hits nothing.
  EXPECT_EQ(game.TapScreen(540 + 384, 960 + 200), nullptr);
  EXPECT_TRUE(game.TapObject("Tile"));
  // Front was tapped once in world and once in screen coordinates. Far counts one because its
  // first tap was blocked by the cover.
  EXPECT_EQ(front->taps, 2);
  EXPECT_EQ(far->taps, 1);
  EXPECT_EQ(tile->taps, 1);
  EXPECT_FALSE(game.engine().PointerReleased());
  // Hovering without a release reaches the handler but is no tap.
  PointerInput hover;
  hover.mode = PointerInput::Mode::OverObject;
  hover.target = game.FindObject("Far");
  // Set once and kept by the engine, so both of the following frames see the same hover.
  game.engine().SetPointer(hover);
  game.Step(2);
  // One frame from the earlier tap and two from hovering.
  EXPECT_EQ(far->overs, 3);
  EXPECT_EQ(far->taps, 1);
  game.FindObject("Far")->set_active(false);
  game.Step();
  EXPECT_EQ(far->overs, 3);
}

// ---- Random, tween, services ----

TEST_F(EngineTest, ScriptedRandomValuesComeFirstAndOutOfRangeOnesAreErrors) {
  // Queued values are handed out in order, one per draw, before the generator is used. The third
  // does not fit the draw that will receive it.
  game.QueueRandom({7, 0, 10, 3});
  EXPECT_EQ(game.engine().RandomRange(0, 10), 7);
  EXPECT_EQ(game.engine().RandomRange(0, 10), 0);
  // The misfit is used up and reported, and the draw falls back to a value inside its range. The
  // queue then stays in step: the next draw receives the 3.
  int fallback = game.engine().RandomRange(0, 10);  // 10 is outside [0, 10)
  EXPECT_GE(fallback, 0);
  EXPECT_LT(fallback, 10);
  auto errors = game.TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "the scripted random value 10 is outside the draw's range [0, 10)");
  EXPECT_EQ(game.engine().RandomRange(2, 5), 3);
  // An empty range gives its lower bound, not an error.
  EXPECT_EQ(game.engine().RandomRange(4, 4), 4);
  // Past the queue: the seeded generator, the same for the same seed.
  HeadlessGame other(SALVO_ENGINE_TESTDATA);
  HeadlessGame same(SALVO_ENGINE_TESTDATA);
  for (int i = 0; i < 20; ++i) {
    int v = other.engine().RandomRange(0, 100);
    EXPECT_EQ(v, same.engine().RandomRange(0, 100));
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 100);
  }
}

TEST_F(EngineTest, TheTweenEasesOutToTheEndScaleAndEndsWithItsObject) {
  Object* o = game.engine().CreateObject("background");
  // A new object has scale 1, so the tween covers 39 units on each axis.
  game.engine().tween().ScaleTo(*o, {40, 40, 40}, 5);
  EXPECT_TRUE(game.engine().tween().Running(*o));
  game.Advance(2.5);
  // Ease-out cubic: at half time 1 - 0.5^3 = 87.5 % of the way.
  EXPECT_NEAR(o->scale().x, 1 + 39 * 0.875, 1e-3);
  game.Advance(2.5);
  // Compared exactly: the last frame assigns the end scale itself, so no rounding from the
  // interpolation is left.
  EXPECT_EQ(o->scale(), (Vec3{40, 40, 40}));
  EXPECT_FALSE(game.engine().tween().Running(*o));

  Object* p = game.engine().CreateObject("other");
  game.engine().tween().ScaleTo(*p, {2, 2, 2}, 1);
  game.engine().Destroy(p);
  // The frame tears the object down, which also has to drop its tween. One left behind would hold
  // a pointer to an object that is gone.
  game.Step();
  EXPECT_FALSE(game.engine().tween().Running(*p));  // compared by address only
}

// Answers no request: the callbacks are dropped, so a caller waits without end. The one thing it
// records is flushing, which Quit is expected to do.
class FakeDatabase : public Database {
 public:
  int flushes = 0, timeout = 0;
  void CheckDependencies(std::function<void(DependencyStatus)>) override {}
  std::string NewPushKey() override { return "k"; }
  void Update(const std::string&, Value::Map, WriteDone) override {}
  void Remove(const std::string&, WriteDone) override {}
  void Get(const std::string&, ReadDone) override {}
  void Listen(const std::string&, ListenerKey, ValueHandler) override {}
  void Unlisten(const std::string&, const ListenerKey&) override {}
  void UpdateIf(const std::string&, Value::Map, Value::Map, ConditionalDone) override {}
  void OnDisconnectUpdate(const std::string&, Value::Map, WriteDone) override {}
  void OnDisconnectRemove(const std::string&, WriteDone) override {}
  void CancelOnDisconnect(const std::string&, WriteDone) override {}
  void Stop() override {}  // it delivers nothing
  bool FlushPendingWrites(int timeout_ms) override {
    ++flushes;
    timeout = timeout_ms;
    return true;
  }
};

TEST_F(EngineTest, QuitFlushesTheDatabaseWhenThereIsOne) {
  // First without a database. Using one that is not configured is a fatal error, so Quit has to
  // check before it flushes.
  game.engine().Quit();
  EXPECT_TRUE(game.quit_requested());
  HeadlessGame online(SALVO_ENGINE_TESTDATA);
  // The game owns the database; the pointer is for reading the counters and is good for as long as
  // `online` lives.
  auto* db = &online.UseDatabase(std::make_unique<FakeDatabase>());
  online.engine().Quit();
  EXPECT_TRUE(online.quit_requested());
  EXPECT_EQ(db->flushes, 1);
  EXPECT_EQ(db->timeout, 500);
}

// Services that write into one journal when they are stopped and when they
// go, and a component that notes, as it goes, whether they were stopped.
using Journal = std::shared_ptr<std::vector<std::string>>;

// Notes when it is stopped and when it goes. `stopped` can be read from outside, so a component
// can tell in its destructor whether the service was already stopped.
class JournalDatabase : public FakeDatabase {
 public:
  JournalDatabase(Journal journal, std::string name) : journal_(std::move(journal)), name_(std::move(name)) {}
  ~JournalDatabase() override { journal_->push_back(name_ + " destroyed"); }
  void Stop() override {
    stopped = true;
    journal_->push_back(name_ + " stopped");
  }
  bool stopped = false;

 private:
  // Shared, because the destructor writes into the journal while the game is being taken apart,
  // and the test reads it afterwards.
  Journal journal_;
  std::string name_;
};

// An accounts service that never answers; `Stop` is left to the class.
class SilentAuth : public Auth {
 public:
  void CreateUser(const std::string&, const std::string&, AuthDone) override {}
  void SignIn(const std::string&, const std::string&, AuthDone) override {}
  void RestoreKeptUser(AuthDone) override {}
  std::optional<AuthUser> CurrentUser() const override { return std::nullopt; }
  bool DeleteCurrentUser(std::function<void(Outcome)>) override { return false; }
};

class JournalAuth : public SilentAuth {
 public:
  explicit JournalAuth(Journal journal) : journal_(std::move(journal)) {}
  ~JournalAuth() override { journal_->push_back("accounts destroyed"); }
  void Stop() override { journal_->push_back("accounts stopped"); }

 private:
  Journal journal_;
};

// One object that is both, as a client of salvo-server is: one Stop for both.
class JournalClient : public JournalDatabase, public SilentAuth {
 public:
  explicit JournalClient(Journal journal) : JournalDatabase(std::move(journal), "client") {}
  // Overrides the Stop of both bases, so a call through either interface lands here. Stopping once
  // for each interface would show as two "client stopped" lines.
  void Stop() override { JournalDatabase::Stop(); }
};

class JournalAds : public HouseAds {
 public:
  explicit JournalAds(Journal journal) : HouseAds([] { return 0.0; }), journal_(std::move(journal)) {}
  ~JournalAds() override { journal_->push_back("ads destroyed"); }
  void Stop() override {
    HouseAds::Stop();
    journal_->push_back("ads stopped");
  }

 private:
  Journal journal_;
};

class JournalStore : public MemoryKeyValueStore {
 public:
  JournalStore(Journal journal, std::string name) : journal_(std::move(journal)), name_(std::move(name)) {}
  ~JournalStore() override { journal_->push_back(name_ + " destroyed"); }
  // Only notes the call and leaves the values alone. Witness relies on that when it writes and
  // reads a key after the stop.
  void Stop() override { journal_->push_back(name_ + " stopped"); }

 private:
  Journal journal_;
  std::string name_;
};

// Does its work in the destructor because that is the last moment at which a component could touch
// a service. It needs the database and the store to be still there, stopped or not.
class Witness : public Component {
  SALVO_COMPONENT(Witness)
 public:
  // The destructor uses these three pointers without a check, so they must be set before the game
  // ends.
  Journal journal;
  const JournalDatabase* db = nullptr;
  KeyValueStore* store = nullptr;
  ~Witness() override {
    journal->push_back(std::string("the component goes, the database ") + (db->stopped ? "stopped" : "running"));
    store->SetInt("kept", 1);  // a stopped store still keeps values
    journal->push_back("the store holds " + std::to_string(store->GetInt("kept").value_or(0)));
  }
};

TEST(EngineServices, StopInTheirOrderBeforeTheTeardownAndGoInTheSameOrderAfterIt) {
  auto journal = std::make_shared<std::vector<std::string>>();
  {
    // The inner block ends the game while the journal lives on, so the complete teardown can be
    // checked.
    HeadlessGame game(SALVO_ENGINE_TESTDATA);
    const auto& db = game.UseDatabase(std::make_unique<JournalDatabase>(journal, "database"));
    game.UseAuth(std::make_unique<JournalAuth>(journal));
    game.UseAds(std::make_unique<JournalAds>(journal));
    auto& store = game.UseStore(std::make_unique<JournalStore>(journal, "store"));
    auto* witness = game.engine().CreateObject("witness")->AddComponent<Witness>();
    // Filled in by hand, as this component has no design to set its fields.
    witness->journal = journal;
    witness->db = &db;
    witness->store = &store;
    game.Step();
    // An ordinary frame stops nothing. Without this check a service stopped too early would look
    // the same in the final list.
    EXPECT_TRUE(journal->empty());
  }
  // Three phases: the services stop, then the components go, then the services are destroyed. The
  // first and the last run in the same order, which is database, accounts, ads, store.
  EXPECT_EQ(*journal, (std::vector<std::string>{
                          "database stopped", "accounts stopped", "ads stopped", "store stopped",
                          "the component goes, the database stopped", "the store holds 1",
                          "database destroyed", "accounts destroyed", "ads destroyed", "store destroyed"}));
}

TEST(EngineServices, OneClientThatIsBothIsStoppedOnceAndAReplacedServiceGoesAtOnce) {
  auto journal = std::make_shared<std::vector<std::string>>();
  {
    HeadlessGame game(SALVO_ENGINE_TESTDATA);
    auto& client = game.UseDatabaseAndAuth(std::make_unique<JournalClient>(journal));
    // The casts matter because the two bases lie at different places inside the one object, so
    // each interface has its own address.
    EXPECT_EQ(&game.engine().database(), static_cast<Database*>(&client));
    EXPECT_EQ(&game.engine().auth(), static_cast<Auth*>(&client));
    game.UseStore(std::make_unique<JournalStore>(journal, "first store"));
    // Takes the place of the store set one line earlier, which must be stopped and destroyed here,
    // not at the end of the game.
    game.UseStore(std::make_unique<JournalStore>(journal, "second store"));
    EXPECT_EQ(*journal, (std::vector<std::string>{"first store stopped", "first store destroyed"}));
    // Leaves only the lines of the teardown for the comparison below.
    journal->clear();
  }
  // The client appears once per phase although it serves as two services. The first store does not
  // appear again.
  EXPECT_EQ(*journal, (std::vector<std::string>{"client stopped", "second store stopped", "client destroyed",
                                                "second store destroyed"}));
}

TEST_F(EngineTest, PostedWorkRunsOnTheFrameLoopInPostingOrder) {
  std::vector<int> ran;
  std::thread t([&] {
    // `i` is captured by value, since the work runs after the loop has ended.
    for (int i = 0; i < 3; ++i) game.engine().dispatcher().Post([&ran, i] { ran.push_back(i); });
  });
  // Waits for the thread first, so the three items are known to be queued and the check of `ran`
  // does not race with the posting.
  t.join();
  // Post only queues. The work runs in the frame below, on the thread that steps the game.
  EXPECT_TRUE(ran.empty());
  game.Step();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST_F(EngineTest, ASourceStartedTwiceInOneFramePlaysTheLastClipOnce) {
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  game.Step();
  // Throws away whatever loading the screen and the first frame played, so the lists below hold
  // only what the test asks for.
  game.TakeSounds();
  auto* audio = game.FindObject("Board")->audio();
  // Posted as one piece of work, so all the calls fall within a single frame.
  game.engine().dispatcher().Post([audio] {
    audio->set_clip(Clip{"win"});
    for (int i = 0; i < 23; ++i) audio->Play();
    audio->set_clip(Clip{"boom"});
    audio->Play();
  });
  game.Step();
  // The clip set at the last Play counts: 23 starts of "win" followed by one of "boom" are heard
  // as one "boom".
  EXPECT_EQ(game.TakeSounds(), (std::vector<std::string>{"boom"}));
  game.engine().dispatcher().Post([audio] {
    audio->set_clip(Clip{"win"});
    for (int i = 0; i < 23; ++i) audio->Play();
  });
  game.Step();
  // The same without a change of clip: the 23 starts are heard once, and nothing is left over from
  // the frame before.
  EXPECT_EQ(game.TakeSounds(), (std::vector<std::string>{"win"}));
}

TEST_F(EngineTest, VibrationsAreRecorded) {
  game.engine().Vibrate(40);
  game.engine().Vibrate(0);  // nothing to ask for
  EXPECT_EQ(game.vibrations(), (std::vector<int>{40}));
}

TEST_F(EngineTest, SoundsLogAndClassStateAreRecordedPerInstance) {
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  auto* audio = game.FindObject("Board")->audio();
  audio->Play();
  audio->Play();  // a restart in the same frame is heard once
  game.Step();
  audio->set_clip(Clip{"boom"});
  // A start in a new frame counts as a sound of its own. It is in the list below although no
  // further frame is stepped.
  audio->Play();
  game.engine().LogWarning("careful");
  EXPECT_EQ(game.TakeSounds(), (std::vector<std::string>{"win", "boom"}));
  EXPECT_EQ(game.TakeLog(), (std::vector<LogRecord>{{LogLevel::Warning, "careful"}}));
  // Taking the sounds empties the list.
  EXPECT_TRUE(game.TakeSounds().empty());
  HeadlessGame other(SALVO_ENGINE_TESTDATA);
  // A second game in the same process sees none of the lines of the first, because the list
  // belongs to the engine instance.
  EXPECT_TRUE(Ev(other.engine()).empty());
  EXPECT_FALSE(Ev(game.engine()).empty());
  // Cleared first, so that the flag below can only come from the change of text.
  game.engine().ClearChanged();
  game.FindObject("Label")->text()->set_text("1");
  EXPECT_TRUE(game.engine().changed());
}

TEST_F(EngineTest, RectsFollowTheirAnchorAndParentOnAnyScreenShape) {
  // The canvas is 1080 wide whatever the screen, and its height follows the shape: 1600 * 1080 /
  // 720 = 2400.
  game.SetScreenSize(720, 1600);  // canvas 1080 x 2400
  Object* parent = game.engine().CreateObject("parent");
  parent->set_rect({100, 200, 800, 1000, Anchor::Top, true});
  struct Case {
    const char* name;
    Anchor anchor;
    bool nested;
    float left, top;
  };
  // The same rect (10, 20, 300 x 50) under three anchors, alone and nested. Bottom measures up
  // from the lower edge to the rect's own lower edge: 2400 - 20 - 50 = 2330. Middle measures down
  // from the centre: 1200 + 20 = 1220. Nested, the parent's corner (100, 200) and height 1000
  // replace the canvas, so middle gives 200 + 500 + 20 = 720.
  const Case cases[] = {
      {"top", Anchor::Top, false, 10, 20},
      {"bottom", Anchor::Bottom, false, 10, 2400 - 20 - 50},
      {"middle", Anchor::Middle, false, 10, 1200 + 20},
      {"top", Anchor::Top, true, 110, 220},
      {"bottom", Anchor::Bottom, true, 110, 200 + 1000 - 20 - 50},
      {"middle", Anchor::Middle, true, 110, 200 + 500 + 20},
  };
  EXPECT_FLOAT_EQ(game.engine().CanvasHeight(), 2400);
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.nested ? " nested" : ""));
    Object* o = game.engine().CreateObject("r");
    o->set_rect({10, 20, 300, 50, c.anchor, true});
    // The parent is set after the rect, so the result has to be worked out from the present parent
    // when it is asked for.
    if (c.nested) o->set_parent(parent);
    auto r = game.engine().ResolveRect(*o);
    ASSERT_TRUE(r);
    EXPECT_FLOAT_EQ(r->left, c.left);
    EXPECT_FLOAT_EQ(r->top, c.top);
    EXPECT_FLOAT_EQ(r->width, 300);
    EXPECT_FLOAT_EQ(r->height, 50);
  }
  // An object without a rect gives no result, not an empty rect.
  EXPECT_FALSE(game.engine().ResolveRect(*game.engine().CreateObject("world")));
}

TEST_F(EngineTest, AKeptObjectLeavesItsParentAndTakesItsChildrenAlong) {
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  Object* holder = game.FindObject("Board");
  Object* service = game.engine().CreateObject("service");
  Object* part = game.engine().CreateObject("part");
  // Hangs the service under an object of the screen, which would take it down at the next load.
  service->set_parent(holder);
  part->set_parent(service);
  game.engine().KeepAcrossScreens(service);
  // Taken out of its parent, so the end of the Board no longer reaches it.
  EXPECT_EQ(service->parent(), nullptr);
  ASSERT_EQ(game.LoadScreen("Second").message, "");
  EXPECT_EQ(game.FindObject("service"), service);
  // Was not marked itself; it stays because it hangs under the kept object. The same pointers are
  // compared, so these are the old objects and not rebuilt ones.
  EXPECT_EQ(game.FindObject("part"), part);
  EXPECT_EQ(part->parent(), service);
  EXPECT_EQ(game.FindObject("Board"), nullptr);
}

TEST_F(EngineTest, ACopyWhoseFieldNoLongerResolvesIsNotMadeAndSaysWhy) {
  ASSERT_EQ(game.LoadScreen("Basic").message, "");
  // Read before the Board is destroyed, because the Probe sits on it and goes with it. The
  // template belongs to the screen and can still be used afterwards.
  const Template* tile = game.Find<Probe>()->tile;
  game.engine().Destroy(game.FindObject("Board"));
  // Completes the teardown, so that the name "Board" no longer leads to an object.
  game.Step();
  EXPECT_EQ(game.engine().Instantiate(*tile, {}), nullptr);
  EXPECT_TRUE(LoggedContaining("template 'Tile', object 'Tile', TileProbe: field 'board' no object named 'Board'"));
  // Neither the root of the copy nor its child may be left behind half built.
  EXPECT_EQ(game.FindObject("Tile"), nullptr);
  EXPECT_EQ(game.FindObject("NewSprite"), nullptr);
}

TEST(EngineDeathTest, ARoutineThatThrowsIsLoggedAndEndsTheProgram) {
  // In this style the child process runs the test program again from its start instead of going on
  // from a bare fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        HeadlessGame game(SALVO_ENGINE_TESTDATA, Register);
        Object* o = game.engine().CreateObject("w");
        auto* w = o->AddComponent<Worker>();
        w->StartRoutine([]() -> Routine {
          // Puts the throw into a frame, where the engine resumes the routine, and not into the
          // StartRoutine call.
          co_await NextFrame{};
          throw std::runtime_error("the board lost a tile");
        }());
        game.Step();
      },
      "a routine ended with an exception: the board lost a tile");
}

TEST(EngineDeathTest, UsingAServiceThatIsNotConfiguredIsAFatalErrorNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Built without any services, so each access below is the first use of something that is not
  // there.
  HeadlessGame game(SALVO_ENGINE_TESTDATA);
  // The engine dies in a child process, so the game in this process is unharmed and serves the
  // second check too.
  EXPECT_DEATH(game.engine().database(), "the database is used, but this engine has none configured");
  EXPECT_DEATH(game.engine().auth(), "the accounts service is used, but this engine has none configured");
}

}  // namespace
}  // namespace salvo
