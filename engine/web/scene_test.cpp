// What the web client draws and where taps land, on the real screen designs
// run by the headless engine at a phone's size (412 x 915 CSS pixels).
#include "engine/web/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "backends/memdb/memory_database.h"
#include "engine/core/part_kinds.h"
#include "engine/headless/headless_game.h"
#include "engine/web/web_store.h"
#include "game/components.h"

namespace salvo::web {
namespace {

constexpr float kW = 412, kH = 915;

class Scene : public ::testing::Test {
 protected:
  Scene() : game_(SALVO_ASSETS_DIR, RegisterGameComponents, Phone()), presentation_(game_.engine()) {
    scene_ = std::make_unique<SceneBuilder>(game_.engine(), presentation_, &game_.ads());
    scene_->SetCanvas(kW, kH);
  }
  static HeadlessGame::Options Phone() {
    HeadlessGame::Options o;
    o.width = 412;
    o.height = 915;
    return o;
  }
  void Load(const char* screen) {
    ASSERT_EQ(game_.LoadScreen(screen).message, "");
    game_.Step();
  }
  const DrawCommand* Find(const Frame& f, DrawCommand::Kind kind, const std::string& what) {
    for (auto& c : f.commands)
      if (c.kind == kind && (c.picture == what || c.text == what)) return &c;
    return nullptr;
  }

  memdb::MemoryBackend backend_;  // outlives the game that uses it
  HeadlessGame game_;
  Presentation presentation_;
  std::unique_ptr<SceneBuilder> scene_;
};

TEST_F(Scene, TilesStandInTheCameraGridWithTheirNumbersInFront) {
  Load("Minesweeper");
  // 412 / 915 = 0.45: orthographic size 12, so 915 / 24 pixels per unit.
  const float ppu = kH / 24;
  struct Case {
    const char* tile;
    float wx, wy;
  };
  for (const Case& c : {Case{"00", -4.5f, 4.5f}, Case{"37", 2.5f, 1.5f}, Case{"99", 4.5f, -4.5f}}) {
    Box b = scene_->WorldBox(*game_.FindObject(c.tile));
    EXPECT_NEAR(b.x + b.w / 2, kW / 2 + c.wx * ppu, 0.01) << c.tile;
    EXPECT_NEAR(b.y + b.h / 2, kH / 2 - c.wy * ppu, 0.01) << c.tile;
    EXPECT_NEAR(b.w, 0.96f * ppu, 0.01) << c.tile;  // the design's sprite size
    // The number child sits on its tile.
    Box n = scene_->WorldBox(*game_.FindObject(c.tile)->child("NewSprite"));
    EXPECT_NEAR(n.x, b.x, 0.01);
    EXPECT_NEAR(n.y, b.y, 0.01);
  }
  Frame f = scene_->Build(nullptr);
  size_t last_face = 0, first_number = f.commands.size();
  for (size_t i = 0; i < f.commands.size(); ++i) {
    if (!f.commands[i].world) continue;
    if (f.commands[i].picture == "number_none") first_number = std::min(first_number, i);
    else last_face = std::max(last_face, i);
  }
  EXPECT_LT(last_face, first_number) << "every face is drawn before every number child";
  // The world is drawn first, the screen objects over it.
  auto first_screen = std::find_if(f.commands.begin(), f.commands.end(), [](auto& c) { return !c.world; });
  EXPECT_TRUE(std::none_of(first_screen, f.commands.end(), [](auto& c) { return c.world; }));
}

TEST_F(Scene, PanelsDrawOnlyWhenShownAndTheirOpacityReachesTheirChildren) {
  Load("Minesweeper");
  const std::string win = "Every piece cell is open.";
  EXPECT_EQ(Find(scene_->Build(nullptr), DrawCommand::Kind::Text, win), nullptr);
  game_.FindObject("WinPanel")->panel()->Show();
  Frame shown = scene_->Build(nullptr);
  ASSERT_NE(Find(shown, DrawCommand::Kind::Text, win), nullptr);
  EXPECT_EQ(Find(shown, DrawCommand::Kind::Text, win)->color.a, 1.0f);
  game_.FindObject("WinPanel")->panel()->set_alpha(0.5f);
  Frame half = scene_->Build(nullptr);
  EXPECT_EQ(Find(half, DrawCommand::Kind::Text, win)->color.a, 0.5f);
  EXPECT_EQ(Find(half, DrawCommand::Kind::Picture, "panel_win")->color.a, 0.5f);
  // A text's size follows the canvas: the design's 48 units of 1080.
  EXPECT_NEAR(Find(half, DrawCommand::Kind::Text, win)->size, 48 * kW / 1080, 0.01);
}

TEST_F(Scene, TapsLandOnTheControlDrawnThereAndTheAdvertisementsTakeTheirs) {
  Load("Minesweeper");
  auto centre = [&](const char* name) {
    Box b = scene_->ScreenBox(*game_.FindObject(name));
    return std::make_pair(b.x + b.w / 2, b.y + b.h / 2);
  };
  auto [nx, ny] = centre("NewGameButton");
  TapTarget t = scene_->HitTest(nx, ny);
  EXPECT_EQ(t.kind, TapTarget::Kind::Control);
  EXPECT_EQ(t.object, game_.FindObject("NewGameButton"));
  // The button's label is its child and takes no tap of its own.
  EXPECT_EQ(scene_->HitTest(nx + 1, ny + 1).object, game_.FindObject("NewGameButton"));
  Box tile = scene_->WorldBox(*game_.FindObject("55"));
  EXPECT_EQ(scene_->HitTest(tile.x + 2, tile.y + 2).kind, TapTarget::Kind::None);  // for the world

  auto banner = game_.ads().CreateBanner("unit", AdPosition::Bottom);
  banner->Load({});
  EXPECT_EQ(scene_->HitTest(kW / 2, kH - 10).kind, TapTarget::Kind::AdBody);
  EXPECT_EQ(scene_->HitTest(nx, ny).object, game_.FindObject("NewGameButton")) << "the banner leaves the row free";

  auto ad = game_.ads().CreateInterstitial("unit");
  ad->Load({});
  game_.Advance(1);
  ad->Show();
  Box close = scene_->AdCloseBox();
  EXPECT_GE(close.w, 44) << "a thumb's size";
  EXPECT_EQ(scene_->HitTest(close.x + close.w / 2, close.y + close.h / 2).kind, TapTarget::Kind::AdClose);
  EXPECT_EQ(scene_->HitTest(nx, ny).kind, TapTarget::Kind::AdBody);
  EXPECT_EQ(scene_->HitTest(tile.x + 2, tile.y + 2).kind, TapTarget::Kind::AdBody);
}

TEST_F(Scene, TheDigestChangesWithWhatIsShownAndOnlyThen) {
  Load("Minesweeper");
  Frame a = scene_->Build(nullptr), b = scene_->Build(nullptr);
  EXPECT_EQ(a.digest, b.digest);
  Text* salvos = game_.FindObject("SalvoCount")->text();
  const std::string before = salvos->text();
  salvos->set_text("7");
  EXPECT_NE(scene_->Build(nullptr).digest, a.digest);
  salvos->set_text(before);
  EXPECT_EQ(scene_->Build(nullptr).digest, a.digest);
  game_.FindObject("00")->sprite()->set_color(Color::Red());
  EXPECT_NE(scene_->Build(nullptr).digest, a.digest);
  EXPECT_NE(scene_->Build(game_.FindObject("NewGameButton")).digest, a.digest) << "a held button looks pressed";
}

TEST_F(Scene, TextInputsAreLaidOverTheCanvasWithTheirPlaceholder) {
  auto& auth = game_.UseAuth(std::make_unique<memdb::MemoryAuth>(backend_, game_.engine()));
  game_.UseDatabase(std::make_unique<memdb::MemoryDatabase>(backend_, game_.engine(), &auth));
  Load("Signup");
  Frame f = scene_->Build(nullptr);
  ASSERT_EQ(f.controls.size(), 1u);
  const FormControl& c = f.controls[0];
  EXPECT_EQ(c.object, game_.FindObject("usernameForm"));
  EXPECT_EQ(c.kind, 0);
  EXPECT_EQ(c.placeholder, "User name");
  EXPECT_TRUE(c.enabled);
  EXPECT_GE(c.size, 16) << "phones zoom into smaller fields";
  Box b = scene_->ScreenBox(*game_.FindObject("usernameForm"));
  EXPECT_NEAR(b.x, (90 + 50) * kW / 1080, 0.01);  // inside its panel
  EXPECT_NEAR(b.w, 800 * kW / 1080, 0.01);
}

// The scene reaches every part through the table of part kinds: each part
// arrives at the visitor method of its own class, and nothing else does.
TEST_F(Scene, EveryPartReachesTheVisitorMethodOfItsClass) {
  struct Recorder final : PartVisitor {
    std::vector<std::pair<PartKind, const Part*>> got;
    void Visit(const SpriteRenderer& p) override { got.emplace_back(p.kKind, &p); }
    void Visit(const Image& p) override { got.emplace_back(p.kKind, &p); }
    void Visit(const Text& p) override { got.emplace_back(p.kKind, &p); }
    void Visit(const Button& p) override { got.emplace_back(p.kKind, &p); }
    void Visit(const Toggle& p) override { got.emplace_back(p.kKind, &p); }
    void Visit(const Dropdown& p) override { got.emplace_back(p.kKind, &p); }
    void Visit(const TextInput& p) override { got.emplace_back(p.kKind, &p); }
  };
  const std::vector<PartKind> visited = {PartKind::Sprite, PartKind::Image,    PartKind::Text, PartKind::Button,
                                         PartKind::Toggle, PartKind::Dropdown, PartKind::Input};
  auto& auth = game_.UseAuth(std::make_unique<memdb::MemoryAuth>(backend_, game_.engine()));
  game_.UseDatabase(std::make_unique<memdb::MemoryDatabase>(backend_, game_.engine(), &auth));
  std::set<PartKind> seen;
  for (const char* screen : {"GirisSayfasiFilo", "Minesweeper", "Signup", "Lobby"}) {
    Load(screen);
    for (const Object* o : game_.engine().LiveObjects()) {
      Recorder r;
      r.VisitParts(*o);
      std::vector<std::pair<PartKind, const Part*>> want;
      for (PartKind k : visited)
        if (const Part* p = o->part(k)) want.emplace_back(k, p);
      std::sort(r.got.begin(), r.got.end());
      EXPECT_EQ(r.got, want) << screen << " " << o->name();
      for (auto& [k, p] : r.got) seen.insert(k);
    }
  }
  EXPECT_EQ(seen, std::set<PartKind>(visited.begin(), visited.end())) << "the screens show every visited kind";
}

// The banner stands over the bottom of every screen once the menu has made
// it: a button whose centre lies under it cannot be pressed on a phone.
TEST(SceneBanner, LeavesEveryShownButtonOfEveryScreenFree) {
  for (const char* screen : {"GirisSayfasiFilo", "Minesweeper", "Scene1", "Signup", "Login", "Info", "Lobby",
                             "Transaction", "GamePlayABO", "GamePlayABOB", "Result"}) {
    memdb::MemoryBackend backend;
    HeadlessGame::Options o;
    o.width = 412;
    o.height = 915;
    HeadlessGame game(SALVO_ASSETS_DIR, RegisterGameComponents, o);
    auto& auth = game.UseAuth(std::make_unique<memdb::MemoryAuth>(backend, game.engine()));
    game.UseDatabase(std::make_unique<memdb::MemoryDatabase>(backend, game.engine(), &auth));
    ASSERT_EQ(game.LoadScreen(screen).message, "") << screen;
    game.Step();
    auto banner = game.ads().CreateBanner("unit", AdPosition::Bottom);
    banner->Load({});
    Presentation presentation(game.engine());
    SceneBuilder scene(game.engine(), presentation, &game.ads());
    scene.SetCanvas(kW, kH);
    const Box ad = scene.BannerBox();
    for (Object* obj : game.engine().LiveObjects()) {
      if (!(obj->button() || obj->toggle()) || !obj->active_in_hierarchy() || scene.Opacity(*obj) < 0.01f) continue;
      Box b = scene.ScreenBox(*obj);
      const bool under = ad.Contains(b.x + b.w / 2, b.y + b.h / 2);
      EXPECT_FALSE(under) << screen << ": " << obj->name() << " is under the banner";
      EXPECT_LE(b.y + b.h, kH) << screen << ": " << obj->name() << " leaves the screen";
    }
  }
}

// ---- The grid between the bars -----------------------------------------------

// A board screen at one size, drawn as the web client draws it, with the
// house banner up. Its database never answers the readiness check, so the
// screen stays while it is tapped (a ready database would send a player
// without an account to the log-in screen).
class BoardScreen {
 public:
  BoardScreen(const char* screen, float width, float height)
      : game_(SALVO_ASSETS_DIR, RegisterGameComponents, Size(width, height)) {
    auto& auth = game_.UseAuth(std::make_unique<memdb::MemoryAuth>(backend_, game_.engine()));
    auto& database =
        game_.UseDatabase(std::make_unique<memdb::MemoryDatabase>(backend_, game_.engine(), &auth));
    database.InjectFault(memdb::MemoryOp::Check, memdb::Fault::NeverCompletes());
    loaded_ = game_.LoadScreen(screen).message == "";
    game_.Step();
    banner_ = game_.ads().CreateBanner("unit", AdPosition::Bottom);
    banner_->Load({});
    presentation_ = std::make_unique<Presentation>(game_.engine());
    scene_ = std::make_unique<SceneBuilder>(game_.engine(), *presentation_, &game_.ads());
    scene_->SetCanvas(width, height);
    width_ = width, height_ = height;
  }
  static HeadlessGame::Options Size(float width, float height) {
    HeadlessGame::Options o;
    o.width = static_cast<int>(width);
    o.height = static_cast<int>(height);
    return o;
  }
  bool loaded() const { return loaded_; }
  HeadlessGame& game() { return game_; }
  const SceneBuilder& scene() const { return *scene_; }

  // The window changes its size after the screen has loaded.
  void Resize(float width, float height) {
    game_.SetScreenSize(static_cast<int>(width), static_cast<int>(height));
    scene_->SetCanvas(width, height);
    width_ = width, height_ = height;
    game_.Step();
  }

  Object* Tile(int index) { return game_.FindObject(std::to_string(index / 10) + std::to_string(index % 10)); }

  // The drawn box of the grid: the union of its one hundred tiles.
  Box Board() {
    float left = 1e9f, top = 1e9f, right = -1e9f, bottom = -1e9f;
    for (int i = 0; i < 100; ++i) {
      Object* tile = Tile(i);
      if (!tile) return {};
      Box b = scene_->WorldBox(*tile);
      left = std::min(left, b.x), top = std::min(top, b.y);
      right = std::max(right, b.x + b.w), bottom = std::max(bottom, b.y + b.h);
    }
    return {left, top, right - left, bottom - top};
  }

  // Every shown screen object the grid's drawn box runs into, the banner
  // when the grid reaches under it, and the screen's edge when it leaves it.
  std::vector<std::string> WhatTheBoardOverlaps() {
    if (!loaded_) return {"the screen does not load"};
    const Box board = Board();
    if (board.w <= 0) return {"the grid is missing"};
    auto meet = [&board](const Box& b) {
      return b.x < board.x + board.w && board.x < b.x + b.w && b.y < board.y + board.h && board.y < b.y + b.h;
    };
    std::vector<std::string> out;
    for (Object* obj : Shown()) {
      if (meet(scene_->ScreenBox(*obj))) out.push_back(obj->name());
    }
    if (meet(scene_->BannerBox())) out.push_back("the banner");
    if (board.x < 0 || board.y < 0 || board.x + board.w > width_ || board.y + board.h > height_)
      out.push_back("the screen's edge");
    return out;
  }

  // The free band the grid stands in, as drawn: from the lowest bottom of
  // the shown screen objects wholly above the grid's middle to the highest
  // top of those wholly below it (the banner counted).
  std::pair<float, float> Band() {
    const Box board = Board();
    const float middle = board.y + board.h / 2;
    float top = 0, bottom = scene_->BannerBox().y;
    for (Object* obj : Shown()) {
      const Box b = scene_->ScreenBox(*obj);
      if (b.y + b.h <= middle) top = std::max(top, b.y + b.h);
      else if (b.y >= middle) bottom = std::min(bottom, b.y);
    }
    return {top, bottom};
  }

 private:
  std::vector<Object*> Shown() {
    std::vector<Object*> out;
    for (Object* obj : game_.engine().LiveObjects()) {
      if (!obj->active_in_hierarchy() || scene_->Opacity(*obj) < 0.01f) continue;
      const Box b = scene_->ScreenBox(*obj);
      if (b.w > 0 && b.h > 0) out.push_back(obj);
    }
    return out;
  }

  memdb::MemoryBackend backend_;  // outlives the game that uses it
  HeadlessGame game_;
  bool loaded_ = false;
  std::unique_ptr<Banner> banner_;
  std::unique_ptr<Presentation> presentation_;
  std::unique_ptr<SceneBuilder> scene_;
  float width_ = 0, height_ = 0;
};

// The canvas the page gives a window: the whole window on a phone held
// upright, a 9:16 column of the window's height on anything wider.
std::pair<float, float> PortraitColumn(float window_width, float window_height) {
  if (window_width / window_height > 0.6f) return {std::round(window_height * 0.5625f), window_height};
  return {window_width, window_height};
}

// Taps at the middle and near the corners of a few tiles' drawn boxes land
// on those tiles.
std::vector<std::string> TapsThatMiss(BoardScreen& s) {
  std::vector<std::string> missed;
  for (int index : {0, 9, 37, 90, 99}) {
    Object* tile = s.Tile(index);
    const Box b = s.scene().WorldBox(*tile);
    for (auto [fx, fy] : {std::pair{0.5f, 0.5f}, {0.1f, 0.1f}, {0.9f, 0.9f}, {0.1f, 0.9f}, {0.9f, 0.1f}}) {
      Object* hit = s.game().TapScreen(b.x + fx * b.w, b.y + fy * b.h);
      if (hit != tile)
        missed.push_back(tile->name() + " at (" + std::to_string(fx) + ", " + std::to_string(fy) + ") went to " +
                         (hit ? hit->name() : std::string("nothing")));
    }
  }
  return missed;
}

struct BoardFitCase {
  const char* screen;
  float width, height;
};

TEST(SceneBoardFit, TheGridStaysClearOfTheBarsTheCountersAndTheBanner) {
  for (const BoardFitCase& c : {BoardFitCase{"Minesweeper", 360, 640}, BoardFitCase{"Minesweeper", 412, 915},
                                BoardFitCase{"GamePlayABO", 412, 915}, BoardFitCase{"GamePlayABOB", 412, 915}}) {
    BoardScreen s(c.screen, c.width, c.height);
    std::vector<std::string> hit = s.WhatTheBoardOverlaps();
    EXPECT_TRUE(hit.empty()) << c.screen << " " << c.width << "x" << c.height << ": the grid overlaps "
                             << ::testing::PrintToString(hit);
  }
}

// The camera fit table alone would size the match grids at 360 x 640 by the
// aspect ratio (9.5) and leave them taller (335 px) than the band the bars
// leave (134 to 437 px): they shrink just enough to fit it.
TEST(SceneBoardFit, TheMatchGridStaysClearOfItsBarsOnASmallPhone) {
  for (const BoardFitCase& c : {BoardFitCase{"GamePlayABO", 360, 640}, BoardFitCase{"GamePlayABOB", 360, 640}}) {
    BoardScreen s(c.screen, c.width, c.height);
    std::vector<std::string> hit = s.WhatTheBoardOverlaps();
    EXPECT_TRUE(hit.empty()) << c.screen << " " << c.width << "x" << c.height << ": the grid overlaps "
                             << ::testing::PrintToString(hit);
    const auto [top, bottom] = s.Band();
    EXPECT_GE(s.Board().h, 0.95f * (bottom - top)) << c.screen << ": the grid shrinks no more than it must";
  }
}

// Every board screen on the windows players bring: the grid stays clear of
// every bar, caption and the banner, fills the width or the band (whichever
// limits it) nearly, and taps on its tiles land on them.
TEST(SceneBoardFit, EveryBoardScreenFramesItsGridOnEveryWindow) {
  struct Window {
    const char* what;
    float width, height;
  };
  const Window windows[] = {
      {"a small phone", 360, 640},
      {"a tall phone", 412, 915},
      {"a 19.5:9 phone", 390, 844},
      {"a narrow folding phone's cover screen", 311, 861},  // the table's grid is wider than the screen
      {"a desktop window", 1280, 800},
      {"a phone held sideways", 915, 412},
  };
  for (const char* screen : {"Minesweeper", "GamePlayABO", "GamePlayABOB"}) {
    for (const Window& w : windows) {
      const auto [width, height] = PortraitColumn(w.width, w.height);
      SCOPED_TRACE(std::string(screen) + " on " + w.what + " (" + std::to_string(int(width)) + "x" +
                   std::to_string(int(height)) + ")");
      BoardScreen s(screen, width, height);
      ASSERT_TRUE(s.loaded());
      EXPECT_EQ(s.WhatTheBoardOverlaps(), std::vector<std::string>{});
      const Box board = s.Board();
      const auto [top, bottom] = s.Band();
      const float of_width = board.w / width, of_band = board.h / (bottom - top);
      EXPECT_GE(std::max(of_width, of_band), 0.89f) << "width " << of_width << ", band " << of_band;
      EXPECT_LE(of_width, 0.97f) << "the edge tiles keep off the screen's sides";
      EXPECT_EQ(TapsThatMiss(s), std::vector<std::string>{});
    }
  }
}

// A phone turned after the screen loaded (or a desktop window resized)
// frames the grid anew: loaded sideways, the page's column gives the camera
// the table's 9.5, which upright would draw the grid wider than the phone.
TEST(SceneBoardFit, AResizedWindowFramesTheGridAnew) {
  for (const char* screen : {"Minesweeper", "GamePlayABO", "GamePlayABOB"}) {
    SCOPED_TRACE(screen);
    const auto [sideways_w, sideways_h] = PortraitColumn(915, 412);
    BoardScreen s(screen, sideways_w, sideways_h);
    ASSERT_EQ(s.WhatTheBoardOverlaps(), std::vector<std::string>{});
    s.Resize(412, 915);
    EXPECT_EQ(s.WhatTheBoardOverlaps(), std::vector<std::string>{});
    EXPECT_GE(s.Board().w / 412, 0.89f);
    EXPECT_EQ(TapsThatMiss(s), std::vector<std::string>{});
    s.Resize(360, 640);
    EXPECT_EQ(s.WhatTheBoardOverlaps(), std::vector<std::string>{});
    EXPECT_EQ(TapsThatMiss(s), std::vector<std::string>{});
  }
}

TEST(WebStore, KeepsIntegersAndStartsEmptyOnAnythingElse) {
  std::string saved;
  std::vector<std::string> problems;
  {
    WebKeyValueStore s([] { return std::string(); }, [&](const std::string& t) { saved = t; },
                       [&](const std::string& p) { problems.push_back(p); });
    s.SetInt("Zorluk", 1);
    s.SetInt("Kimim", -3);
  }
  WebKeyValueStore again([&] { return saved; }, {}, {});
  EXPECT_EQ(again.All(), (std::map<std::string, int>{{"Kimim", -3}, {"Zorluk", 1}}));
  EXPECT_TRUE(problems.empty());
  for (const char* stored : {"not json", "[1,2]", R"({"a":"1"})", R"({"a":1.5})", R"({"a":4294967296})"}) {
    std::vector<std::string> logged;
    WebKeyValueStore s([&] { return std::string(stored); }, {}, [&](const std::string& p) { logged.push_back(p); });
    EXPECT_TRUE(s.All().empty()) << stored;
    EXPECT_EQ(logged.size(), 1u) << stored;
  }
}

}  // namespace
}  // namespace salvo::web
