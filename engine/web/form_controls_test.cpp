// How the page's form controls follow the frame's text inputs and drop-downs,
// on the real screens run by the headless engine.
#include "engine/web/form_controls.h"

#include <gtest/gtest.h>

#include "backends/memdb/memory_database.h"
#include "engine/headless/headless_game.h"
#include "game/components.h"

namespace salvo::web {
namespace {

class FormControls : public ::testing::Test {
 protected:
  FormControls() : game_(SALVO_ASSETS_DIR, RegisterGameComponents), presentation_(game_.engine()) {
    scene_ = std::make_unique<SceneBuilder>(game_.engine(), presentation_, &game_.ads());
    auto& auth = game_.UseAuth(std::make_unique<memdb::MemoryAuth>(backend_, game_.engine()));
    game_.UseDatabase(std::make_unique<memdb::MemoryDatabase>(backend_, game_.engine(), &auth));
  }
  void Load(const char* screen) {
    ASSERT_EQ(game_.LoadScreen(screen).message, "");
    game_.Step();
  }
  std::vector<FormControl> Controls() { return scene_->Build(nullptr).controls; }

  memdb::MemoryBackend backend_;
  HeadlessGame game_;
  Presentation presentation_;
  std::unique_ptr<SceneBuilder> scene_;
  FormControlSync sync_{game_.engine()};
};

TEST_F(FormControls, KeepTheirIdsWhileTheyShowAndForgetThemAfter) {
  Load("Login");
  auto controls = Controls();
  ASSERT_EQ(controls.size(), 2u);
  const std::vector<int> ids = sync_.Show(controls);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(sync_.Show(Controls()), ids) << "the next frame keeps them";
  EXPECT_EQ(sync_.IdOf(*controls[1].object), ids[1]);

  // The first one leaves the frame: its id is forgotten, and it comes back
  // under a new one.
  Object* first = const_cast<Object*>(controls[0].object);
  first->set_active(false);
  EXPECT_EQ(sync_.Show(Controls()), std::vector<int>{ids[1]});
  sync_.Text(ids[0], "typed late");
  first->set_active(true);
  EXPECT_EQ(first->input()->text(), "") << "a forgotten id reaches nothing";
  const std::vector<int> again = sync_.Show(Controls());
  EXPECT_NE(again[0], ids[0]);
  EXPECT_EQ(again[1], ids[1]);
}

TEST_F(FormControls, TakeWhatThePlayerTypesOrPicksOnlyForALiveControlOfThatKind) {
  Load("Login");
  auto inputs = Controls();
  const std::vector<int> ids = sync_.Show(inputs);
  sync_.Text(ids[0], "ada@example.org");
  EXPECT_EQ(inputs[0].object->input()->text(), "ada@example.org");
  EXPECT_EQ(inputs[1].object->input()->text(), "");
  sync_.Value(ids[0], 3);  // a text input has no choice
  sync_.Text(12345, "nobody");

  Load("Lobby");
  // The inputs of the last screen are gone; their ids reach nothing.
  sync_.Text(ids[0], "after the screen went");
  auto lists = Controls();
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_NE(lists[0].object->dropdown(), nullptr);
  const int list = sync_.Show(lists)[0];
  const_cast<Object*>(lists[0].object)->dropdown()->AddOptions({"a", "b", "c"});
  sync_.Value(list, 2);
  EXPECT_EQ(lists[0].object->dropdown()->value(), 2);
  sync_.Text(list, "a drop-down takes no text");
  EXPECT_EQ(lists[0].object->dropdown()->value(), 2);
}

}  // namespace
}  // namespace salvo::web
