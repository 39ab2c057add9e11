// The main menu: its opening sequence, the play choice and its buttons; and
// the information screen with its way back.
#include "screens/ana_ekran_sc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "engine/headless/headless_game.h"
#include "game/components.h"
#include "platform/kvstore.h"
#include "platform/tween.h"

namespace salvo {
namespace {

namespace fs = std::filesystem;

// The real assets, with a stand-in for the online path's first screen: the
// menu only has to open it by name, and the real one needs the online
// services. One folder per test process (ctest runs them side by side).
class AssetsWithSignup {
 public:
  // The folder is built on the first call, shared by every test of the process and removed when
  // the process ends.
  static const std::string& Dir() {
    static AssetsWithSignup assets;
    return assets.dir_;
  }

 private:
  AssetsWithSignup() {
    root_ = fs::path(::testing::TempDir()) / ("salvo_menu_assets_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left; otherwise creating the links
    // below would fail on names that exist.
    fs::remove_all(root_);
    fs::create_directories(root_ / "screens");
    const fs::path real = SALVO_ASSETS_DIR;
    for (const char* sub : {"pictures", "clips"}) fs::create_directory_symlink(real / sub, root_ / sub);
    // Signup.json must stay unlinked: the stream below would write through a link and overwrite
    // the real asset.
    for (const auto& e : fs::directory_iterator(real / "screens"))
      if (e.path().filename() != "Signup.json")
        fs::create_symlink(e.path(), root_ / "screens" / e.path().filename());
    std::ofstream(root_ / "screens" / "Signup.json") << R"({"name": "Signup", "objects": []})";
    dir_ = root_.string();
  }
  ~AssetsWithSignup() {
    // The error_code overload reports failure without throwing a filesystem error, which would end
    // the program if it left a destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
  std::string dir_;
};

class MainMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comparing the message instead of ok() makes a failed load print its reason.
    ASSERT_EQ(game_.LoadScreen("GirisSayfasiFilo").message, "");
    menu_ = game_.Find<AnaEkranSc>();
    ASSERT_NE(menu_, nullptr);
  }
  // False when the object is missing, has no button, or the button refuses the press, so a true
  // result covers all three.
  bool Press(const char* object) {
    Object* o = game_.FindObject(object);
    return o && o->button() && o->button()->Press();
  }
  // Checks the three values that PanelGroup::Show sets together; a panel with only some of them
  // does not count as shown.
  static bool Shown(PanelGroup* p) { return p->alpha() == 1 && p->interactable() && p->blocks(); }

  HeadlessGame game_{AssetsWithSignup::Dir(), RegisterGameComponents};
  AnaEkranSc* menu_ = nullptr;
};

TEST_F(MainMenu, PanelsAppearOneAfterAnother) {
  PanelGroup* panels[] = {menu_->panelUst, menu_->panelOrta, menu_->panelAlt};
  const int due_frame[] = {90, 120, 150};  // 1.5, 2.0 and 2.5 s at 60 frames a second
  int frame = 0;
  for (int i = 0; i < 3; ++i) {
    // Stops one frame short of the due time. For the second panel that is 120 - 1 - 90 = 29
    // frames, then one more on which it must appear.
    game_.Step(due_frame[i] - 1 - frame);
    // Starts at i, so the panels still to come are checked as well as the one now due.
    for (int j = i; j < 3; ++j) EXPECT_FALSE(Shown(panels[j])) << "panel " << j << " early";
    game_.Step(1);
    frame = due_frame[i];
    EXPECT_TRUE(Shown(panels[i])) << "panel " << i;
  }
  // Until then its buttons cannot be pressed.
  ASSERT_EQ(game_.LoadScreen("GirisSayfasiFilo").message, "");
  EXPECT_FALSE(Press("StartButton"));
  EXPECT_EQ(game_.engine().ActiveScreenName(), "GirisSayfasiFilo");
}

TEST_F(MainMenu, PicturesAlternateForAsLongAsTheScreenIsOpen) {
  Image* shape = menu_->image1->object().image();
  Image* salvo = menu_->atisAcImage;
  EXPECT_EQ(shape->sprite().name, "sekil3");  // the design's first picture
  // 59 frames is one short of the routine's first wait of 1 s, so the design's picture must still
  // be there.
  game_.Step(59);
  EXPECT_EQ(shape->sprite().name, "sekil3");
  game_.Step(1);  // 1 s
  EXPECT_EQ(shape->sprite(), menu_->sekil2);
  EXPECT_EQ(salvo->sprite(), menu_->resim01);
  // Each round is 90 frames, and 80 rounds make 7200 frames or 120 s. Round 1 starts at frame 60
  // with resim01, still sees it at frame 149 and finds resim02 at frame 150; even rounds go the
  // other way.
  for (int k = 1; k <= 80; ++k) {  // every 1.5 s, two minutes long
    game_.Step(89);
    EXPECT_EQ(salvo->sprite(), k % 2 ? menu_->resim01 : menu_->resim02) << k;
    game_.Step(1);
    EXPECT_EQ(salvo->sprite(), k % 2 ? menu_->resim02 : menu_->resim01) << k;
    EXPECT_EQ(shape->sprite(), k % 2 ? menu_->sekil3 : menu_->sekil2) << k;
  }
}

TEST_F(MainMenu, BackgroundGrowsToFortyInFiveSeconds) {
  EXPECT_EQ(menu_->kacinci, 0);
  EXPECT_TRUE(game_.engine().tween().Running(*menu_->dunyaArka));
  game_.Advance(2.5);
  // Only bounds are checked halfway, so the test does not depend on the exact easing curve.
  EXPECT_GT(menu_->dunyaArka->scale().x, 1.0f);
  EXPECT_LT(menu_->dunyaArka->scale().x, 40.0f);
  game_.Advance(2.5);
  EXPECT_FLOAT_EQ(menu_->dunyaArka->scale().x, 40.0f);
  EXPECT_FLOAT_EQ(menu_->dunyaArka->scale().y, 40.0f);
  EXPECT_FLOAT_EQ(menu_->dunyaArka->scale().z, 40.0f);
}

TEST(MainMenuChoice, ToggleChoiceOpensAndStores) {
  struct Case {
    bool solo, online;
    const char* screen;
    int zorluk;
  };
  const Case cases[] = {
      {false, false, "Minesweeper", 0},
      {true, false, "Minesweeper", 0},
      {false, true, "Signup", 1},
      {true, true, "Minesweeper", 0},  // solo wins
  };
  for (const Case& c : cases) {
    // A new game for each case, so the toggles start from the design's state and not from the
    // previous case's presses.
    HeadlessGame game(AssetsWithSignup::Dir(), RegisterGameComponents);
    ASSERT_EQ(game.LoadScreen("GirisSayfasiFilo").message, "");
    game.Advance(3);  // every panel shown
    auto press_toggle_to = [&](const char* name, bool on) {
      Toggle* t = game.FindObject(name)->toggle();
      // A press flips the toggle, so it is pressed only when its state differs from the wanted
      // one.
      if (t->is_on() != on) {
        ASSERT_TRUE(t->Press());
      }
    };
    press_toggle_to("SoloToggle", c.solo);
    press_toggle_to("OnlineToggle", c.online);
    ASSERT_TRUE(game.FindObject("StartButton")->button()->Press());
    // The value is stored during the press itself, so it can be read before the next frame; the
    // active screen is checked only after a step.
    EXPECT_EQ(game.store().GetInt("Zorluk"), c.zorluk);
    game.Step();
    EXPECT_EQ(game.engine().ActiveScreenName(), c.screen) << c.solo << c.online;
  }
}

TEST_F(MainMenu, ChoiceKeepsItsValueWhenNoToggleIsOn) {
  // 1 differs from the 0 that Start sets, so a fallback to solo would show up here.
  menu_->kacinci = 1;  // as if a choice had been read before
  menu_->ActiveToggle();
  EXPECT_EQ(menu_->kacinci, 1);
  EXPECT_EQ(game_.store().GetInt("Zorluk"), 1);
}

TEST_F(MainMenu, QuitErasesEveryStoredValue) {
  game_.store().SetInt("Zorluk", 1);
  game_.store().SetInt("Kimim", 1);
  // The menu code never writes this key; it shows that quitting wipes the whole store, not just
  // the menu's own choice.
  game_.store().SetInt("Other", 7);
  game_.Advance(3);
  // The quit button asks first: this press only brings up the question, and the yes press below
  // runs the action that erases and quits.
  ASSERT_TRUE(Press("QuitButton"));
  ASSERT_TRUE(Press("QuitQuestionYes"));
  EXPECT_TRUE(game_.store().All().empty());
  EXPECT_TRUE(game_.quit_requested());
}

TEST_F(MainMenu, InformationScreenAndBack) {
  game_.Advance(3);
  ASSERT_TRUE(Press("InfoButton"));
  game_.Step();
  ASSERT_EQ(game_.engine().ActiveScreenName(), "Scene1");
  auto* background = game_.Find<GameManager>();
  ASSERT_NE(background, nullptr);
  // GameManager's tween lasts 10 s where the menu's lasts 5, so at the halfway point the
  // background must still be below 40.
  game_.Advance(5);
  EXPECT_LT(background->dunyaArka->scale().x, 40.0f);  // ten seconds on this screen
  game_.Advance(5);
  EXPECT_FLOAT_EQ(background->dunyaArka->scale().x, 40.0f);
  ASSERT_TRUE(Press("BackButton"));
  game_.Step();
  EXPECT_EQ(game_.engine().ActiveScreenName(), "GirisSayfasiFilo");
}

}  // namespace
}  // namespace salvo
