/*
 * Numbers pictures and, once for each screen load, hints what the screen may show. AfterFrame
 * detects the load and has the scene build a frame that includes the hidden parts. Prefetch then
 * takes the tile size from the real frame, the names from the components, and the remaining sizes
 * and texts from the frame built ahead.
 */
#include "engine/web/picture_prefetch.h"

#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "engine/core/design.h"

namespace salvo::web {

namespace {

// Collects the picture fields of a component.
class PictureFields : public PassingDescriber {
 public:
  std::vector<std::string> names;
  void Field(const char*, Sprite& v) override {
    if (!v.empty()) names.push_back(v.name);
  }
  void Field(const char*, std::vector<Sprite>& v) override {
    for (auto& s : v)
      if (!s.empty()) names.push_back(s.name);
  }
};

}  // namespace

int PicturePrefetch::Id(const std::string& name) {
  auto it = ids_.find(name);
  if (it != ids_.end()) return it->second;
  // Taken before the insertion below, so numbers run from 1 without gaps: with two names known,
  // the third gets 3.
  const int id = static_cast<int>(ids_.size()) + 1;
  ids_[name] = id;
  page_.Name(id, name);
  return id;
}

void PicturePrefetch::AfterFrame(const Frame& f, const SceneBuilder& scene) {
  // A change of screen name is a load; so is the same name with a frame count below the one kept,
  // as the count has then started again.
  if (core_.ActiveScreenName() == screen_ && core_.frame_count() >= load_) return;
  screen_ = core_.ActiveScreenName();
  load_ = core_.frame_count();
  Prefetch(f, scene.BuildAhead());
}

void PicturePrefetch::Prefetch(const Frame& f, const Frame& ahead) {
  // World sprites' sizes to a quarter pixel.
  std::map<std::pair<int, int>, int> sizes;
  // Rounding to quarters makes nearly equal sizes count together: widths of 20.3 and 20.2 both
  // become 81, that is 20.25.
  for (auto& c : f.commands)
    if (c.kind == DrawCommand::Kind::Picture && c.world)
      ++sizes[{static_cast<int>(std::lround(c.box.w * 4)), static_cast<int>(std::lround(c.box.h * 4))}];
  std::pair<int, int> common{0, 0};
  // Only a strictly larger count replaces the leader, so on a tie the first size in map order, the
  // narrowest, stays.
  int most = 0;
  for (auto& [size, n] : sizes)
    if (n > most) {
      most = n;
      common = size;
    }
  PictureFields fields;
  core_.ForEachComponent([&](Component& c) { c.Describe(fields); });
  for (auto& name : fields.names) {
    const int id = Id(name);
    // Without world sprites there is no size to hint, but Id has still named the picture to the
    // page.
    if (most > 0) page_.PictureHint(id, common.first / 4.0f, common.second / 4.0f);
  }
  std::set<std::pair<std::string, int>> texts;
  for (auto& c : ahead.commands) {
    if (c.kind == DrawCommand::Kind::Picture) page_.PictureHint(Id(c.picture), c.box.w, c.box.h);
    // The key is the text and its size in hundredths, not the width: the same text at the same
    // size is hinted once, with the width of its first box.
    if (c.kind == DrawCommand::Kind::Text && texts.insert({c.text, static_cast<int>(c.size * 100)}).second)
      page_.TextHint(c.text, c.size, c.box.w);
  }
}

}  // namespace salvo::web
