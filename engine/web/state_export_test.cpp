// The web test build's state export on a real screen run by the headless
// engine: the browser tests read these keys.
#include "engine/web/state_export.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "engine/headless/headless_game.h"
#include "game/components.h"

namespace salvo::web {
namespace {

namespace json = boost::json;

// Runs a real screen for one step, fills the page's values and the record by hand, then parses the
// exported text back, so the checks cover the serialized form and not just the values passed in.
TEST(StateExport, ShowsTheScreenItsObjectsTilesAndThePagesSide) {
  HeadlessGame::Options phone;
  phone.width = 412;
  phone.height = 915;
  HeadlessGame game(SALVO_ASSETS_DIR, RegisterGameComponents, phone);
  Presentation presentation(game.engine());
  SceneBuilder scene(game.engine(), presentation, &game.ads());
  // The canvas width set here is the 412 in the expected font size further down.
  scene.SetCanvas(412, 915);
  ASSERT_EQ(game.LoadScreen("Minesweeper").message, "");
  game.Step();

  PageState page;
  page.draws = 4;
  page.focused = "NewGameButton";
  page.uid = "u1";
  TestRecord record;
  for (int i = 0; i < 600; ++i) record.Log(LogLevel::Info, "line " + std::to_string(i));
  record.Sound("pop");
  record.Frame({1.5, 0.5, 2});
  const json::object state =
      json::parse(StateJson(game.engine(), scene, presentation, game.ads(), page, record)).as_object();

  EXPECT_EQ(state.at("screen").as_string(), "Minesweeper");
  EXPECT_EQ(state.at("draws").as_int64(), 4);
  EXPECT_EQ(state.at("focused").as_string(), "NewGameButton");
  EXPECT_EQ(state.at("uid").as_string(), "u1");
  EXPECT_EQ(state.at("tiles").as_object().size(), 100u);
  const json::array& box = state.at("tiles").at("37").at("box").as_array();
  const Box want = scene.WorldBox(*game.FindObject("37"));
  // Index 0 is x and index 2 is the width. The tolerance allows for numbers that went through text
  // and came back as doubles.
  EXPECT_NEAR(box.at(0).to_number<double>(), want.x, 1e-3);
  EXPECT_NEAR(box.at(2).to_number<double>(), want.w, 1e-3);
  const json::object& button = state.at("objects").at("NewGameButton").as_object();
  EXPECT_TRUE(button.at("pressable").as_bool());
  EXPECT_TRUE(button.at("active").as_bool());
  EXPECT_NEAR(state.at("objects").at("SalvoCount").at("font").to_number<double>(),
              presentation.StyleOf(*game.FindObject("SalvoCount")).text_size * 412 / 1080.0, 1e-3);

  // The record is bounded: the last 500 lines.
  const json::array& log = state.at("log").as_array();
  ASSERT_EQ(log.size(), TestRecord::kLogLines);
  EXPECT_EQ(log.front().as_array().at(1).as_string(), "line 100");
  EXPECT_EQ(log.back().as_array().at(1).as_string(), "line 599");
  EXPECT_EQ(state.at("sounds").as_array().size(), 1u);
  // The third figure given to Frame above, its count of engine frames.
  EXPECT_EQ(state.at("frame_steps").as_array().at(0).as_int64(), 2);
  EXPECT_FALSE(state.at("ads").at("banner").as_bool());
}

}  // namespace
}  // namespace salvo::web
