// The part table drives the whole path of a part kind: the design parser
// reads its section (and refuses keys it does not take), the builder puts the
// part on the object, and the describers set and dump a component's reference
// to it. One pass over the table, so a kind added to it is tested as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <map>

#include "engine/core/design.h"
#include "engine/core/engine_core.h"
#include "engine/core/part_kinds.h"

namespace salvo {
namespace {

namespace json = boost::json;

// A reference field for every part kind, named as the kind's design key.
class EveryPart : public Component {
  SALVO_COMPONENT(EveryPart)
 public:
  SpriteRenderer* sprite = nullptr;
  Image* image = nullptr;
  Text* text = nullptr;
  PanelGroup* panel = nullptr;
  Button* button = nullptr;
  Toggle* toggle = nullptr;
  Dropdown* dropdown = nullptr;
  TextInput* input = nullptr;
  AudioSource* audio = nullptr;
  Camera* camera = nullptr;
  void Describe(Describer& d) override {
    d.Field("sprite", sprite);
    d.Field("image", image);
    d.Field("text", text);
    d.Field("panel", panel);
    d.Field("button", button);
    d.Field("toggle", toggle);
    d.Field("dropdown", dropdown);
    d.Field("input", input);
    d.Field("audio", audio);
    d.Field("camera", camera);
  }
  // In the order of PartKind.
  const Part* Ref(PartKind k) const {
    const Part* all[] = {sprite, image, text, panel, button, toggle, dropdown, input, audio, camera};
    return all[static_cast<size_t>(k)];
  }
};

// An engine core whose one screen, "S", is the text given.
struct OneScreen {
  std::string design;
  std::vector<std::string> errors;
  EngineCore core;

  explicit OneScreen(std::string text) : design(std::move(text)), core(Services(design), Hooks(errors)) {
    core.mutable_registry().Register<EveryPart>();
  }
  static EngineServices Services(const std::string& design) {
    EngineServices s;
    s.assets = [&design](const std::string& path) -> std::optional<std::string> {
      if (path == "screens/S.json") return design;
      return std::nullopt;
    };
    return s;
  }
  static EngineHooks Hooks(std::vector<std::string>& errors) {
    EngineHooks h;
    h.log = [&errors](LogLevel, std::string_view line) { errors.emplace_back(line); };
    return h;
  }
};

// A holder whose component names `target` in the field `field`, and the target.
std::string Design(const std::string& field, const json::object& target) {
  json::object fields;
  fields[field] = "Target";
  json::object component{{"class", "EveryPart"}, {"fields", fields}};
  json::object holder{{"name", "Holder"}, {"components", json::array{component}}};
  return json::serialize(json::object{{"objects", json::array{holder, target}}});
}

TEST(PartTable, EveryKindHasOneEntryAndEveryEntryIsReadBuiltAndDescribed) {
  for (size_t k = 0; k < kPartKindCount; ++k) {
    const auto kind = static_cast<PartKind>(k);
    const auto n = std::count_if(PartKinds().begin(), PartKinds().end(), [&](auto& e) { return e.kind == kind; });
    EXPECT_EQ(n, 1) << "part kind " << k;
  }
  for (const PartKindEntry& e : PartKinds()) {
    SCOPED_TRACE(e.key);
    // A key the section does not take is refused, naming both.
    json::object bad{{"name", "Target"}, {e.key, json::object{{"nonsense", 1}}}};
    std::unique_ptr<ScreenDesign> refused;
    std::string error = ParseScreenDesign(json::serialize(json::object{{"objects", json::array{bad}}}), &refused).message;
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(error.find(std::string("'") + e.key + "' has an unknown key 'nonsense'"), std::string::npos) << error;
    // The section with its defaults is read and built.
    json::object target{{"name", "Target"}, {e.key, json::object{}}};
    if (!e.kind) {
      std::unique_ptr<ScreenDesign> design;
      error = ParseScreenDesign(json::serialize(json::object{{"objects", json::array{target}}}), &design).message;
      ASSERT_NE(design, nullptr) << error;
      OneScreen screen(json::serialize(json::object{{"objects", json::array{target}}}));
      ASSERT_EQ(screen.core.LoadScreenNow("S").message, "");
      const Object& o = *screen.core.FindObject("Target");
      EXPECT_TRUE(o.rect().set || o.has_pointer_area()) << "the object carries what its section gave";
      continue;
    }
    OneScreen with(Design(e.key, target));
    ASSERT_EQ(with.core.LoadScreenNow("S").message, "");
    Object* o = with.core.FindObject("Target");
    ASSERT_NE(o->part(*e.kind), nullptr);
    for (size_t k = 0; k < kPartKindCount; ++k) {
      if (static_cast<PartKind>(k) != *e.kind) {
        EXPECT_EQ(o->part(static_cast<PartKind>(k)), nullptr) << k;
      }
    }
    auto* holder = with.core.FindObject("Holder")->component<EveryPart>();
    EXPECT_EQ(holder->Ref(*e.kind), o->part(*e.kind));
    EXPECT_EQ(DumpFields(*holder).at(e.key).as_string(), "Target");
    // Without the section the reference is an error naming the part.
    OneScreen without(Design(e.key, json::object{{"name", "Target"}}));
    std::string failed = without.core.LoadScreenNow("S").message;
    EXPECT_NE(failed.find(std::string("field '") + e.key + "' names object 'Target', which has no " + e.noun + " part"),
              std::string::npos)
        << failed;
  }
}

}  // namespace
}  // namespace salvo

namespace salvo {
namespace {

// A button that asks first: its press shows the question panel and runs
// nothing; NO hides it, YES hides it and runs the asking button's action as
// it always ran; while a panel of `skip_while` shows, no question is asked.
// Names that do not resolve are errors at load.
TEST(Questions, AButtonAsksFirstAndRunsItsActionOnYesOnly) {
  auto button = [](const char* name, json::object part, float y) {
    return json::object{{"name", name}, {"rect", json::object{{"x", 0}, {"y", y}, {"w", 100}, {"h", 100}}},
                        {"button", std::move(part)}};
  };
  // A panel over the screen's lower half (the button that asks stands above it).
  auto panel = [](const char* name, float alpha, json::array children) {
    return json::object{{"name", name},
                        {"rect", json::object{{"x", 0}, {"y", 200}, {"w", 1080}, {"h", 900}}},
                        {"panel", json::object{{"alpha", alpha}, {"interactable", alpha > 0}, {"blocks", alpha > 0}}},
                        {"children", std::move(children)}};
  };
  json::array objects{
      button("Ask", json::object{{"confirm", json::object{{"panel", "Q"}, {"skip_while", json::array{"Over"}}}}}, 0),
      panel("Over", 0, {}),
      panel("Q", 0,
            json::array{button("Yes", json::object{{"answer", "yes"}}, 300),
                        button("No", json::object{{"answer", "no"}}, 500)})};
  OneScreen one(json::serialize(json::object{{"objects", objects}}));
  ASSERT_EQ(one.core.LoadScreenNow("S").message, "") << (one.errors.empty() ? "" : one.errors.back());
  int ran = 0;
  Object* ask = one.core.FindObject("Ask");
  ask->button()->OnPress([&] { ++ran; });
  PanelGroup* q = one.core.FindObject("Q")->panel();
  auto press = [&](const char* name) { return one.core.FindObject(name)->button()->Press(); };

  EXPECT_FALSE(press("Yes")) << "a hidden question takes no answer";
  ASSERT_TRUE(press("Ask"));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(q->alpha(), 1);
  ASSERT_TRUE(press("No"));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(q->alpha(), 0);
  ASSERT_TRUE(press("Ask"));
  ASSERT_TRUE(press("Yes"));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(q->alpha(), 0);
  one.core.FindObject("Over")->panel()->Show();
  ASSERT_TRUE(press("Ask"));
  EXPECT_EQ(ran, 2) << "nothing to lose while the other panel shows: no question";
  EXPECT_EQ(q->alpha(), 0);

  struct Bad {
    json::object part;
    const char* says;
  };
  const Bad bad[] = {
      {json::object{{"confirm", json::object{{"panel", "Nowhere"}}}}, "names 'Nowhere', no panel of this screen"},
      {json::object{{"confirm", json::object{{"panel", "Q"}, {"skip_while", json::array{"Nowhere"}}}}},
       "'confirm.skip_while' names 'Nowhere'"},
      {json::object{{"confirm", "Q"}}, "button 'confirm' must be"},
      {json::object{{"answer", "maybe"}}, "button 'answer' must be"},
  };
  for (const Bad& b : bad) {
    json::array objs{button("B", b.part, 0), panel("Q", 0, {})};
    std::unique_ptr<ScreenDesign> refused;
    const std::string error = ParseScreenDesign(json::serialize(json::object{{"objects", objs}}), &refused).message;
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace salvo
