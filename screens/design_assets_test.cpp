// Every screen design builds, and every picture and clip it names exists,
// whether named by an object's part or by a component field.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "engine/core/design.h"
#include "engine/headless/headless_game.h"
#include "board/board_rules.h"
#include "game/components.h"

namespace salvo {
namespace {

namespace fs = std::filesystem;

// Which described fields of a component hold pictures or clips.
class AssetFieldKinds : public PassingDescriber {
 public:
  // A kPictures field holds an array of names, the other two a single name; Collect reads the
  // design's value by this difference.
  enum Kind { kPicture, kPictures, kClip };
  // Keyed by the field's described name. A field of another type leaves no entry here, so Collect
  // passes over it.
  std::map<std::string, Kind> kinds;

  void Field(const char* n, Sprite&) override { kinds[n] = kPicture; }
  void Field(const char* n, std::vector<Sprite>&) override { kinds[n] = kPictures; }
  void Field(const char* n, Clip&) override { kinds[n] = kClip; }
};

// The names gathered from one design. Being sets, they let a picture shared by many objects be
// checked, and reported, once.
struct Named {
  std::set<std::string> pictures, clips, classes;
};

// Adds the names used by an object and, by recursion, its children. In the design a component
// field is plain JSON, so a throwaway instance of the class describes itself to tell which fields
// name pictures or clips.
void Collect(const ObjectDesign& o, const ComponentRegistry& registry, Named& out) {
  if (o.sprite && !o.sprite->picture.empty()) out.pictures.insert(o.sprite->picture);
  if (o.image && !o.image->picture.empty()) out.pictures.insert(o.image->picture);
  if (o.audio && !o.audio->empty()) out.clips.insert(*o.audio);
  for (const auto& c : o.components) {
    out.classes.insert(c.class_name);
    auto component = registry.Create(c.class_name);
    // A class the registry can't create has no fields to describe. Its name is already in
    // out.classes, so the test still reports it.
    if (!component) continue;
    AssetFieldKinds kinds;
    component->Describe(kinds);
    for (const auto& kv : c.fields) {
      const auto it = kinds.kinds.find(std::string(kv.key()));
      if (it == kinds.kinds.end()) continue;
      if (it->second == AssetFieldKinds::kPictures) {
        for (const auto& v : kv.value().as_array()) out.pictures.insert(std::string(v.as_string()));
      } else if (!kv.value().as_string().empty()) {
        (it->second == AssetFieldKinds::kClip ? out.clips : out.pictures)
            .insert(std::string(kv.value().as_string()));
      }
    }
  }
  for (const auto& child : o.children) Collect(child, registry, out);
}

std::vector<fs::path> DesignFiles() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(SALVO_ASSETS_DIR) / "screens"))
    if (e.path().extension() == ".json") files.push_back(e.path());
  // Directory iteration has no fixed order; sorting keeps failures in the same order from run to
  // run.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(DesignAssets, EveryNamedPictureAndClipExists) {
  ComponentRegistry registry;
  RegisterGameComponents(registry);
  const fs::path assets = SALVO_ASSETS_DIR;
  const auto files = DesignFiles();
  // With no design found the loop below would check nothing and the test would pass.
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::unique_ptr<ScreenDesign> design;
    const Status parsed = ParseScreenDesign(text.str(), &design);
    // Stops the whole test at the first design that gives no object, since the steps after it
    // dereference the pointer.
    ASSERT_NE(design, nullptr) << file << ": " << parsed.message;
    Named named;
    for (const auto& o : design->objects) Collect(o, registry, named);
    // Templates are kept apart from the placed objects, so what only a template names would be
    // missed without this pass.
    for (const auto& t : design->templates) Collect(t->design(), registry, named);
    for (const auto& p : named.pictures)
      EXPECT_TRUE(fs::exists(assets / "pictures" / (p + ".svg"))) << file.filename() << " names picture " << p;
    for (const auto& c : named.clips)
      EXPECT_TRUE(fs::exists(assets / "clips" / (c + ".wav"))) << file.filename() << " names clip " << c;
    for (const auto& c : named.classes)
      EXPECT_NE(registry.Create(c), nullptr) << file.filename() << " uses unregistered class " << c;
  }
}

// The solo path's screens build without a single error (the engine refuses a
// design with an unresolved name, a missing part or a mistyped field).
TEST(DesignAssets, SoloScreensBuild) {
  for (const char* screen : {"GirisSayfasiFilo", "Minesweeper", "Scene1"}) {
    // A fresh game for each screen keeps one screen's log entries from being blamed on the next.
    HeadlessGame game(SALVO_ASSETS_DIR, RegisterGameComponents);
    EXPECT_EQ(game.LoadScreen(screen).message, "") << screen;
    // The log is read after one step, so errors from that step count as well as those from
    // loading.
    game.Step();
    for (const auto& r : game.log()) EXPECT_NE(r.level, LogLevel::Error) << screen << ": " << r.text;
  }
}

// The board's 69 picture fields are all set by its design, each to the
// picture of the same name.
TEST(DesignAssets, SoloBoardHasEveryReportAndShotPicture) {
  HeadlessGame game(SALVO_ASSETS_DIR, RegisterGameComponents);
  ASSERT_EQ(game.LoadScreen("Minesweeper").message, "");
  Component* board = game.engine().FindByClass("CreateFieldsTek");
  ASSERT_NE(board, nullptr);
  const auto dump = DumpFields(*board);
  // The dump is looked up with at(), so a field missing from the board fails the test just as a
  // wrong picture does.
  for (const auto& name : board::ReportSpriteNames()) EXPECT_EQ(dump.at(name).as_string(), name);
  for (const auto& name : board::ShotNumberNames()) EXPECT_EQ(dump.at(name).as_string(), name);
}

}  // namespace
}  // namespace salvo
