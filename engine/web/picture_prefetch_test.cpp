// What the page is told to prepare ahead, on the real screens run by the
// headless engine at a phone's size.
#include "engine/web/picture_prefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include "engine/headless/headless_game.h"
#include "game/components.h"

namespace salvo::web {
namespace {

constexpr float kW = 412, kH = 915;

struct RecordingPage final : PicturePage {
  std::map<int, std::string> names;
  int named_twice = 0;
  std::vector<std::tuple<std::string, float, float>> pictures;  // name, w, h
  std::vector<std::tuple<std::string, float, float>> texts;     // text, size, width
  void Name(int id, const std::string& picture) override {
    if (!names.emplace(id, picture).second) ++named_twice;
  }
  void PictureHint(int id, float w, float h) override { pictures.emplace_back(names.at(id), w, h); }
  void TextHint(const std::string& text, float size, float width) override { texts.emplace_back(text, size, width); }
  size_t Hints() const { return pictures.size() + texts.size(); }
};

class Prefetch : public ::testing::Test {
 protected:
  Prefetch() : game_(SALVO_ASSETS_DIR, RegisterGameComponents, Phone()), presentation_(game_.engine()) {
    scene_.SetCanvas(kW, kH);
  }
  static HeadlessGame::Options Phone() {
    HeadlessGame::Options o;
    o.width = 412;
    o.height = 915;
    return o;
  }
  void Frame() { prefetch_.AfterFrame(scene_.Build(nullptr), scene_); }

  HeadlessGame game_;
  Presentation presentation_;
  SceneBuilder scene_{game_.engine(), presentation_, &game_.ads()};
  RecordingPage page_;
  PicturePrefetch prefetch_{game_.engine(), page_};
};

TEST_F(Prefetch, PreparesWhatAScreenMayShowOnceAfterItsLoad) {
  ASSERT_EQ(game_.LoadScreen("Minesweeper").message, "");
  game_.Step();
  Frame();
  EXPECT_EQ(page_.named_twice, 0);
  std::map<std::string, int> names;
  for (auto& entry : page_.names) ++names[entry.second];
  EXPECT_TRUE(std::all_of(names.begin(), names.end(), [](auto& n) { return n.second == 1; })) << "one number a name";

  // The numbers a tile may come to show, at the tiles' size.
  const Box tile = scene_.WorldBox(*game_.FindObject("00"));
  auto at_tile_size = [&](const std::string& name) {
    return std::any_of(page_.pictures.begin(), page_.pictures.end(), [&](auto& p) {
      return std::get<0>(p) == name && std::fabs(std::get<1>(p) - tile.w) <= 0.25f &&
             std::fabs(std::get<2>(p) - tile.h) <= 0.25f;
    });
  };
  // A tile's report of a salvo, e.g. three empty kinds, is a picture field.
  EXPECT_TRUE(at_tile_size("BosBosBos")) << "the tiles' report pictures are prepared at their size";
  EXPECT_TRUE(at_tile_size("IkiUcDort"));

  // The win panel is hidden; its text is laid out ahead, once.
  const std::string win = "Every piece cell is open.";
  EXPECT_EQ(std::count_if(page_.texts.begin(), page_.texts.end(), [&](auto& t) { return std::get<0>(t) == win; }),
            1);
  EXPECT_TRUE(std::any_of(page_.pictures.begin(), page_.pictures.end(),
                          [](auto& p) { return std::get<0>(p) == "panel_win"; }));

  const size_t after_load = page_.Hints();
  game_.Step();
  Frame();
  EXPECT_EQ(page_.Hints(), after_load) << "nothing again until the next screen";
  ASSERT_EQ(game_.LoadScreen("GirisSayfasiFilo").message, "");
  game_.Step();
  Frame();
  EXPECT_GT(page_.Hints(), after_load);
  EXPECT_EQ(page_.named_twice, 0);
  EXPECT_EQ(prefetch_.Id("panel_win"), prefetch_.Id("panel_win"));
}

}  // namespace
}  // namespace salvo::web
