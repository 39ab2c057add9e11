// The scenario console end to end: the salvo-sim binary on small scripts, and
// the interpreter in process where a test component is needed.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/scenario.h"

namespace salvo {
namespace {

namespace json = boost::json;

// The status stays -1 unless the command ended with a normal exit, so a crash of the shell never
// looks like success. The dumps are the stdout lines parsed in print order.
struct SimRun {
  int status = -1;
  std::string out, err;
  std::vector<json::object> dumps;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// caller's checks and not here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the real binary through the shell: the script goes into a fresh temporary directory, stdout
// and stderr are redirected to files beside it, and all are read back before the directory is
// removed. The paths stand in single quotes, so they must not contain one; `extra` is pasted in
// unquoted so that it can carry an option together with its value, as the store test does.
SimRun RunSim(const std::string& script, const std::string& assets = SALVO_SIM_TESTDATA,
              const std::string& extra = "") {
  std::string dir = ::testing::TempDir() + "salvo-sim-test-XXXXXX";
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  const std::string base = dir;
  // The temporary stream closes at the end of this statement, so the script is flushed to disk
  // before the binary reads it.
  std::ofstream(base + "/script.txt") << script;
  const std::string cmd = std::string(SALVO_SIM_BINARY) + " --assets '" + assets + "' " + extra + " '" + base +
                          "/script.txt' >'" +
                          base + "/out' 2>'" + base + "/err'";
  SimRun r;
  int raw = std::system(cmd.c_str());
  // system() returns a wait status that has to be decoded: on Linux an exit code of 1 arrives as
  // 256.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = ReadFile(base + "/out");
  r.err = ReadFile(base + "/err");
  // Each stdout line must be a JSON object, or parsing throws and the test fails. `db` prints such
  // a line too, so its output lands in dumps as well.
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) r.dumps.push_back(json::parse(line).as_object());
  // rmdir removes only an empty directory, so the three files have to go first.
  std::remove((base + "/script.txt").c_str());
  std::remove((base + "/out").c_str());
  std::remove((base + "/err").c_str());
  rmdir(dir.c_str());
  return r;
}

TEST(SalvoSim, CommandsDriveTheGameAndDumpPrintsOneJsonLine) {
  SimRun r = RunSim(R"(# a comment, then a blank line

screen 720 1280
load Parts
set User name Ali  Veli
set Mode on
set Rooms 2
tap Tile
advance 1
dump
set Mode off
advance 0.5
dump
)");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.dumps.size(), 2u) << r.out;
  const json::object& d = r.dumps[0];
  EXPECT_EQ(d.at("screen"), "Parts");
  // Time advances by 1/60 s a frame: 3 frames for `set`, 1 for `tap` and 60 for `advance 1` make
  // 64. `screen` and `load` take none.
  EXPECT_NEAR(d.at("time").to_number<double>(), 64 / 60.0, 1e-6);  // three sets and a tap take a frame each
  EXPECT_EQ(d.at("camera").to_number<double>(), 6.5);
  auto& objects = d.at("objects").as_object();
  EXPECT_EQ(objects.at("Title").at("text"), "Salvo");
  EXPECT_EQ(json::serialize(objects.at("Title").at("color")), "[1,0,0,1]");
  // The object's name and its value both contain blanks, and the double blank in the value must
  // come through unchanged, so the line cannot simply be split at blanks.
  EXPECT_EQ(objects.at("User name").at("input"), "Ali  Veli");
  EXPECT_EQ(objects.at("Mode").at("on"), true);
  EXPECT_EQ(objects.at("Rooms").at("value"), 2);
  EXPECT_EQ(objects.at("Tile").at("sprite"), "tile_face");
  EXPECT_EQ(objects.at("Hidden").at("active"), false);
  EXPECT_EQ(objects.at("Popup").at("alpha").to_number<double>(), 0.5);
  EXPECT_EQ(objects.at("Popup").at("interactable"), false);
  EXPECT_EQ(objects.at("Popup").at("blocks"), false);
  EXPECT_EQ(objects.at("Popup").at("sprite"), "panel");
  // Sections with nothing in them are printed empty and not left out, so a reader can index them
  // without testing first.
  for (const char* key : {"fields", "tiles", "store"}) EXPECT_TRUE(d.at(key).as_object().empty()) << key;
  for (const char* key : {"log", "sounds"}) EXPECT_TRUE(d.at(key).as_array().empty()) << key;
  EXPECT_EQ(d.at("ads").at("interstitial"), "none");
  EXPECT_EQ(d.at("quit"), false);
  EXPECT_EQ(r.dumps[1].at("objects").at("Mode").at("on"), false);
  // From frame 64, `set Mode off` takes 1 and `advance 0.5` takes 30, which gives 95; dumping
  // takes none.
  EXPECT_NEAR(r.dumps[1].at("time").to_number<double>(), 95 / 60.0, 1e-6);
}

TEST(SalvoSim, BadLinesAreReportedWithTheirNumberAndTheRestStillRuns) {
  SimRun r = RunSim(R"(load Parts
tapp Tile
tap Nobody
advance soon
random 1 two
call Nothing.Here
press Title
set Mode maybe
load NoSuchScreen
screen 0 10
tap Hidden
dump
)");
  EXPECT_NE(r.status, 0);
  const std::vector<std::string> expected = {
      "line 2: `tapp Tile`: unknown command \"tapp\"",
      "line 3: `tap Nobody`: there is no object named \"Nobody\"",
      "line 4: `advance soon`: expected `advance SECONDS`",
      "line 5: `random 1 two`: \"two\" is not a whole number",
      "line 6: `call Nothing.Here`: there is no component Nothing on screen Parts",
      "line 7: `press Title`: \"Title\" has no button or toggle",
      "line 8: `set Mode maybe`: a toggle is set `on` or `off`, not \"maybe\"",
      "line 9: `load NoSuchScreen`: screen NoSuchScreen cannot be loaded: there is no design file",
      "line 10: `screen 0 10`: expected `screen WIDTH HEIGHT`",
      "line 11: `tap Hidden`: warning: \"Hidden\" did not get the pointer",
  };
  // Each message is searched for in stderr and not compared with the whole of it, so other output
  // there does not fail the test.
  for (auto& e : expected) EXPECT_NE(r.err.find("salvo-sim: " + e), std::string::npos) << e << "\n" << r.err;
  ASSERT_EQ(r.dumps.size(), 1u);
  EXPECT_EQ(r.dumps[0].at("screen"), "Parts");
  // The failed load was logged by the engine, and the dump hands the log over.
  auto& log = r.dumps[0].at("log").as_array();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at(0), "error");
}

// The worked example of docs/salvo-sim.md, on the real solo screen.
TEST(SalvoSim, TheSoloDemoLosesAndThenWins) {
  SimRun r = RunSim(ReadFile(SALVO_SOURCE_DIR "/docs/examples/solo-demo.txt"), SALVO_ASSETS_DIR);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.dumps.size(), 5u) << r.err;
  // These helpers use at(), which throws on a missing key, so a renamed tile, component or panel
  // fails the test.
  auto tile = [&](size_t dump, const char* name) { return r.dumps[dump].at("tiles").at(name).as_object(); };
  auto board = [&](size_t dump) { return r.dumps[dump].at("fields").at("CreateFieldsTek").as_object(); };
  auto panel = [&](size_t dump, const char* name) {
    return r.dumps[dump].at("objects").at(name).at("alpha").to_number<double>();
  };
  // The salvo: one report on all three tiles, numbered 1.
  for (const char* t : {"00", "10", "40"}) {
    EXPECT_EQ(tile(0, t).at("face"), "BosDortBes") << t;
    EXPECT_EQ(tile(0, t).at("number"), "AtSay1") << t;
  }
  EXPECT_EQ(tile(0, "10").at("isBesli"), true);
  EXPECT_EQ(tile(0, "00").at("isMine"), false);
  // The loss, and the fleet revealed afterwards.
  EXPECT_EQ(panel(1, "LostPanel"), 1);
  EXPECT_EQ(panel(2, "LostPanel"), 0);
  // The count of shown ads keeps growing through the run: 1 here and 2 in the last dump. Sounds
  // are taken out by each dump, so this list holds just those played since the previous one.
  EXPECT_EQ(r.dumps[2].at("ads").at("shows"), 1);
  EXPECT_EQ(r.dumps[2].at("sounds"), json::array{"tile_splash"});
  // The win on the same fleet.
  EXPECT_EQ(board(3).at("durum"), 3);
  EXPECT_EQ(panel(3, "WinPanel"), 1);
  EXPECT_EQ(board(4).at("durum"), 0);
  EXPECT_EQ(panel(4, "WinPanel"), 0);
  EXPECT_EQ(r.dumps[4].at("ads").at("shows"), 2);
}

TEST(SalvoSim, AStoreFileOutlivesARun) {
  std::string name = ::testing::TempDir() + "salvo-sim-store-XXXXXX";
  char* path = name.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path, std::ios::trunc) << "not a store\n";
  // The first `dump` comes before any screen is loaded, so it shows the store as it was read from
  // the file; the second shows what the script's press added.
  SimRun first = RunSim("dump\nload GirisSayfasiFilo\nadvance 3\npress StartButton\ndump\n", SALVO_ASSETS_DIR,
                        std::string("--store ") + path);
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.dumps.size(), 2u);
  // The corrupt file is reported in the log and the store starts empty.
  auto& log = first.dumps[0].at("log").as_array();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at(0), "error");
  EXPECT_TRUE(first.dumps[0].at("store").as_object().empty());
  EXPECT_EQ(first.dumps[1].at("store"), (json::object{{"Zorluk", 0}}));
  EXPECT_EQ(first.dumps[1].at("screen"), "Minesweeper");
  // This run loads no screen and presses nothing, so the record can only come from the file that
  // the first run left.
  SimRun second = RunSim("dump\n", SALVO_ASSETS_DIR, std::string("--store ") + path);
  ASSERT_EQ(second.dumps.size(), 1u);
  EXPECT_EQ(second.dumps[0].at("store"), (json::object{{"Zorluk", 0}}));
  std::remove(path);
}

// A component that draws, for the random script errors.
class Dice : public Component {
  SALVO_COMPONENT(Dice)
 public:
  int32_t last = -1;
  bool isMine = false;  // makes it a "tile" for the dump
  void Describe(Describer& d) override {
    d.Field("last", last);
    d.Field("isMine", isMine);
    // The upper bound is exclusive, so a roll gives 1 to 6, and a scripted 7 is the first value
    // past the range.
    d.Method("Roll", [this] { last = engine().RandomRange(1, 7); });
  }
  void Start() override { object().add_audio().set_clip(Clip{"roll"}); }
};

TEST(SalvoSim, ScriptedRandomValuesOutsideTheDrawAreBadLines) {
  HeadlessGame game(SALVO_SIM_TESTDATA, [](ComponentRegistry& r) { r.Register<Dice>(); });
  ASSERT_EQ(game.LoadScreen("Parts").message, "");
  game.FindObject("Tile")->AddComponent<Dice>();
  game.Step();
  std::ostringstream out, err;
  Scenario s(game, out, err);
  std::istringstream script("random 6 7 2\ncall Dice.Roll\ncall Dice.Roll\ncall Dice.Roll\ncall Dice.Spin\ndump\n");
  EXPECT_EQ(s.RunScript(script), 1);
  EXPECT_EQ(err.str(),
            "salvo-sim: line 3: `call Dice.Roll`: the scripted random value 7 is outside the draw's range [1, 7)\n"
            "salvo-sim: line 5: `call Dice.Spin`: Dice has no operation Spin (it has: Roll)\n");
  auto dump = json::parse(out.str()).as_object();
  auto& tile = dump.at("tiles").at("Tile").as_object();
  EXPECT_EQ(tile.at("last"), 2);  // the third value; the second fell back to the generator
  EXPECT_EQ(tile.at("isMine"), false);
  EXPECT_EQ(tile.at("face"), "tile_face");
  EXPECT_TRUE(tile.at("number").is_null());
  EXPECT_FALSE(dump.at("fields").as_object().contains("Dice"));
}

// Counts its frames and draws one number when it starts.
class Ticker : public Component {
  SALVO_COMPONENT(Ticker)
 public:
  int32_t frames = 0;
  int32_t drawn = -1;
  bool isMine = false;
  void Describe(Describer& d) override {
    d.Field("frames", frames);
    d.Field("drawn", drawn);
  }
  void Start() override { drawn = engine().RandomRange(0, 1000000); }
  void Update() override { ++frames; }
};

TEST(SalvoSim, InstancesRunSideBySideOnOneClock) {
  std::vector<std::string> made;
  Scenario::GameFactory factory = [&](const std::string& name, uint32_t seed) {
    made.push_back(name + " " + std::to_string(seed));
    HeadlessGame::Options options;
    options.seed = seed;
    return std::make_unique<HeadlessGame>(SALVO_SIM_TESTDATA,
                                          [](ComponentRegistry& r) { r.Register<Ticker>(); }, options);
  };
  std::ostringstream out, err;
  Scenario s(factory, out, err);
  // The line breaks and indents in this text must not reach the output, because `db` prints one
  // line.
  s.set_database_dump([] { return "{\n  \"Rooms\": {\n    \"r1\": {\"abMi\": 2, \"t\": 0.5}\n  }\n}"; });
  // Acts on the current instance, so it has to run after that instance's `load` and before the
  // next stepping command, or the Ticker would miss frames.
  auto add_ticker = [&] {
    s.current().engine().CreateObject("ticker")->AddComponent<Ticker>();
  };
  std::istringstream script(
      "load Parts\n"
      "advance 1\n"
      "instance guest\n"
      "load Parts\n"
      "advance 0.5\n"
      "dump\n"
      "instance main\n"
      "tap Tile\n"
      "dump\n"
      "instance nobody extra\n"
      "db\n");
  int number = 0;
  std::string line;
  bool ok = true;
  // Lines are fed one at a time and not through RunScript, because a Ticker has to be added
  // between each `load` and the command after it.
  while (std::getline(script, line)) {
    // RunLine stands to the left of &&, so it still runs after an earlier line has failed.
    ok = s.RunLine(++number, line) && ok;
    if (line == "load Parts") add_ticker();
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.str(), "salvo-sim: line 10: `instance nobody extra`: expected `instance NAME`\n");
  EXPECT_EQ(made, (std::vector<std::string>{"main 1", "guest 2"}));
  std::istringstream lines(out.str());
  std::vector<json::object> dumps;
  while (std::getline(lines, line)) dumps.push_back(json::parse(line).as_object());
  ASSERT_EQ(dumps.size(), 3u);
  // The guest joined at 1 s, on the shared clock, and ran 30 frames of its own.
  EXPECT_EQ(dumps[0].at("instance"), "guest");
  EXPECT_NEAR(dumps[0].at("time").to_number<double>(), 1.5, 1e-6);
  auto guest = dumps[0].at("fields").at("Ticker").as_object();
  EXPECT_EQ(guest.at("frames"), 30);
  // Back on main: the tap took one more frame of both.
  EXPECT_EQ(dumps[1].at("instance"), "main");
  EXPECT_NEAR(dumps[1].at("time").to_number<double>(), 91 / 60.0, 1e-6);
  auto main = dumps[1].at("fields").at("Ticker").as_object();
  // Main ran 60 frames alone, 30 beside the guest and 1 for the tap.
  EXPECT_EQ(main.at("frames"), 91);
  EXPECT_NE(main.at("drawn"), guest.at("drawn")) << "each instance has its own seed";
  // `db` re-prints the shared tree on one line.
  EXPECT_EQ(dumps[2], (json::object{{"Rooms", json::object{{"r1", json::object{{"abMi", 2}, {"t", 0.5}}}}}}));
  EXPECT_NE(out.str().find("{\"Rooms\":{\"r1\":{\"abMi\":2,\"t\":0.5}}}\n"), std::string::npos);
}

}  // namespace
}  // namespace salvo

namespace salvo {
namespace {

// Online scripts are reproducible: the in-process database draws its user ids
// and push keys from a fixed seed and the scenario's clock, so two runs list
// the same records under the same keys.
TEST(SalvoSim, AnOnlineScriptGivesTheSameDatabaseEveryRun) {
  // Each press is followed by an `advance`, which gives the online answers frames to arrive in.
  // Main creates its room before the guest instance exists, so there is a room to join.
  const std::string script = R"(load Signup
advance 1
press loginButtonForm
advance 1
set usernameForm alice
press signupButtonForm
advance 3
press createRoomButton
advance 2
instance guest
load Signup
advance 1
press loginButtonForm
advance 1
set usernameForm bob
press signupButtonForm
advance 3
press joinRoomButton
advance 2
db
)";
  SimRun first = RunSim(script, SALVO_ASSETS_DIR);
  SimRun second = RunSim(script, SALVO_ASSETS_DIR);
  EXPECT_EQ(first.status, 0) << first.err;
  // `db` is the one printing command in this script, so the single entry is the database tree and
  // not a game's dump.
  ASSERT_EQ(first.dumps.size(), 1u) << first.err;
  const json::object& db = first.dumps[0];
  ASSERT_TRUE(db.contains("Rooms")) << first.out;
  ASSERT_TRUE(db.contains("Invites")) << first.out;
  EXPECT_EQ(db.at("Users").as_object().size(), 2u);
  // The outputs are compared as text, so a different generated key or a different order would
  // show.
  EXPECT_EQ(first.out, second.out);
}

}  // namespace
}  // namespace salvo
