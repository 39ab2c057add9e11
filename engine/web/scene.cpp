#include "engine/web/scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

namespace salvo::web {

namespace {

constexpr float kBannerHeight = 150;  // canvas units, at the bottom edge

// FNV-1a over the bytes of the frame's content.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void Bytes(const void* p, size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  }
  void F(float f) { Bytes(&f, sizeof f); }
  void S(const std::string& s) {
    Bytes(s.data(), s.size());
    Bytes("\0", 1);
  }
  void I(int i) { Bytes(&i, sizeof i); }
};

bool HasRect(const Object& o) { return o.rect().set; }

}  // namespace

float SceneBuilder::Opacity(const Object& o) const {
  float a = 1;
  for (const Object* p = &o; p; p = p->parent())
    if (p->panel()) a *= p->panel()->alpha();
  return a;
}

Box SceneBuilder::ScreenBox(const Object& o) const {
  auto r = core_.ResolveRect(o);
  if (!r) return {};
  Box b{r->left, r->top, r->width, r->height};
  // Scales apply about the centre of each scaled object, innermost first, so
  // a scaled panel takes its children with it.
  for (const Object* p = &o; p; p = p->parent()) {
    Vec3 s = p->scale();
    if (s.x == 1 && s.y == 1) continue;
    auto pr = core_.ResolveRect(*p);
    if (!pr) continue;
    float cx = pr->left + pr->width / 2, cy = pr->top + pr->height / 2;
    b = {cx + (b.x - cx) * s.x, cy + (b.y - cy) * s.y, b.w * s.x, b.h * s.y};
    if (b.w < 0) b = {b.x + b.w, b.y, -b.w, b.h};
    if (b.h < 0) b = {b.x, b.y + b.h, b.w, -b.h};
  }
  const float k = Unit();
  return {b.x * k, b.y * k, b.w * k, b.h * k};
}

Box SceneBuilder::WorldBox(const Object& o) const {
  // A world object's position and scale are its parent's plus its own, as
  // the tile's number child sits on its tile.
  Vec3 p = o.position(), s = o.scale();
  for (const Object* a = o.parent(); a && !HasRect(*a); a = a->parent()) {
    Vec3 ap = a->position(), as = a->scale();
    p = {ap.x + p.x * as.x, ap.y + p.y * as.y, ap.z + p.z * as.z};
    s = {s.x * as.x, s.y * as.y, s.z * as.z};
  }
  Object* cam = core_.ActiveCamera();
  float size = cam ? cam->camera()->orthographic_size() : 5.0f;
  Vec3 c = cam ? cam->position() : Vec3{};
  const float ppu = height_ / (2 * size);
  const ObjectStyle style = presentation_.StyleOf(o);
  float w = style.sprite_w * std::fabs(s.x) * ppu, h = style.sprite_h * std::fabs(s.y) * ppu;
  float cx = width_ / 2 + (p.x - c.x) * ppu, cy = height_ / 2 - (p.y - c.y) * ppu;
  return {cx - w / 2, cy - h / 2, w, h};
}

bool SceneBuilder::InterstitialShown() const { return ads_ && ads_->interstitial_state() == "shown"; }

Box SceneBuilder::BannerBox() const {
  const float k = Unit();
  return {0, height_ - kBannerHeight * k, width_, kBannerHeight * k};
}

Box SceneBuilder::AdCloseBox() const {
  // Top right, well inside the edge and large enough for a thumb.
  const float k = Unit();
  const float side = std::max(56.0f, 150 * k);
  return {width_ - side - 30 * k, 60 * k, side, side};
}

Frame SceneBuilder::Build(const Marks& marks) const { return BuildFrame(marks, false); }

Frame SceneBuilder::BuildAhead() const { return BuildFrame(Marks{}, true); }

Frame SceneBuilder::BuildFrame(const Marks& marks, bool ahead) const {
  const Object* pressed = marks.pressed;
  Frame f;
  f.background = presentation_.Background();
  const float k = Unit();
  const auto objects = core_.LiveObjects();

  // World sprites: higher order in front, then smaller z, then the later one.
  struct WorldItem {
    int order;
    float z;
    size_t index;
    const Object* o;
  };
  std::vector<WorldItem> world;
  for (size_t i = 0; i < objects.size(); ++i) {
    const Object* o = objects[i];
    if (HasRect(*o) || !o->sprite() || o->sprite()->sprite().empty() || !o->active_in_hierarchy()) continue;
    float z = o->position().z;
    for (const Object* a = o->parent(); a && !HasRect(*a); a = a->parent()) z += a->position().z;
    world.push_back({presentation_.StyleOf(*o).order, z, i, o});
  }
  std::stable_sort(world.begin(), world.end(), [](const WorldItem& a, const WorldItem& b) {
    return std::make_tuple(a.order, -a.z, a.index) < std::make_tuple(b.order, -b.z, b.index);
  });
  for (auto& w : world) {
    DrawCommand c;
    c.kind = DrawCommand::Kind::Picture;
    c.picture = w.o->sprite()->sprite().name;
    c.box = WorldBox(*w.o);
    c.color = w.o->sprite()->color();
    c.world = true;
    f.commands.push_back(std::move(c));
  }

  // Screen objects, in creation order.
  for (const Object* o : objects) {
    if (!HasRect(*o) || !o->active_in_hierarchy()) continue;
    const float alpha = Opacity(*o);
    if (alpha <= 0.001f && !ahead) continue;
    const Box box = ScreenBox(*o);
    const ObjectStyle style = presentation_.StyleOf(*o);
    if (o->image() && !o->image()->sprite().empty()) {
      DrawCommand c;
      c.picture = o->image()->sprite().name;
      c.box = box;
      c.color = o->image()->color();
      c.color.a *= alpha;
      if (o == pressed) c.color = {c.color.r * 0.7f, c.color.g * 0.7f, c.color.b * 0.7f, c.color.a};
      f.commands.push_back(std::move(c));
      if (o == marks.hovered && o != pressed) {
        DrawCommand light;
        light.kind = DrawCommand::Kind::Fill;
        light.box = box;
        light.color = {1, 1, 1, 0.14f * alpha};
        light.radius = 24 * k;
        f.commands.push_back(std::move(light));
      }
    }
    if (o->toggle() && o->toggle()->is_on()) {
      // The design gives toggles no "on" picture: a bright frame marks the choice.
      DrawCommand c;
      c.kind = DrawCommand::Kind::Stroke;
      float inset = 6 * k;
      c.box = {box.x + inset, box.y + inset, box.w - 2 * inset, box.h - 2 * inset};
      c.color = {1.0f, 0.82f, 0.25f, alpha};
      c.radius = 24 * k;
      c.line = std::max(3.0f, 12 * k);
      f.commands.push_back(std::move(c));
    }
    if (o == marks.focused) {
      DrawCommand ring;
      ring.kind = DrawCommand::Kind::Stroke;
      ring.box = {box.x - 3, box.y - 3, box.w + 6, box.h + 6};
      ring.color = {1.0f, 0.82f, 0.25f, alpha};
      ring.radius = 24 * k;
      ring.line = 3;
      f.commands.push_back(std::move(ring));
    }
    if (o->text() && !o->text()->text().empty()) {
      DrawCommand c;
      c.kind = DrawCommand::Kind::Text;
      c.text = o->text()->text();
      c.box = box;
      c.color = o->text()->color();
      c.color.a *= alpha;
      c.size = style.text_size * k;
      c.align = style.align;
      f.commands.push_back(std::move(c));
    }
    if (o->input() || o->dropdown()) {
      FormControl fc;
      fc.object = o;
      fc.box = box;
      fc.size = std::max(16.0f, 44 * k);  // 16 px and more: phones do not zoom into the field
      fc.enabled = core_.CanPress(*o) && alpha > 0.5f && !InterstitialShown();
      if (o->input()) {
        fc.kind = 0;
        fc.text = o->input()->text();
        fc.secret = o->input()->secret();
        fc.input_type = fc.secret ? 1 : style.input_type;
        fc.placeholder = style.placeholder;
      } else {
        fc.kind = 1;
        fc.options = o->dropdown()->options();
        fc.value = o->dropdown()->value();
      }
      f.controls.push_back(std::move(fc));
    }
  }

  AddAds(f, ahead);
  if (InterstitialShown()) f.controls.clear();

  Digest d;
  d.F(f.background.r);
  d.F(f.background.g);
  d.F(f.background.b);
  d.F(width_);
  d.F(height_);
  for (auto& c : f.commands) {
    d.I(static_cast<int>(c.kind));
    d.S(c.picture);
    d.S(c.text);
    for (float v : {c.box.x, c.box.y, c.box.w, c.box.h, c.color.r, c.color.g, c.color.b, c.color.a, c.size, c.radius,
                    c.line})
      d.F(v);
    d.I(c.align);
  }
  f.digest = d.h;
  return f;
}

void SceneBuilder::AddAds(Frame& f, bool ahead) const {
  if (!ads_) return;
  const float k = Unit();
  auto fill = [&](Box b, Color c, float radius) {
    DrawCommand d;
    d.kind = DrawCommand::Kind::Fill;
    d.box = b;
    d.color = c;
    d.radius = radius;
    f.commands.push_back(std::move(d));
  };
  auto text = [&](std::string s, Box b, float size, Color c, int align = 1) {
    DrawCommand d;
    d.kind = DrawCommand::Kind::Text;
    d.text = std::move(s);
    d.box = b;
    d.size = size;
    d.color = c;
    d.align = align;
    f.commands.push_back(std::move(d));
  };
  const Color white{1, 1, 1, 1}, soft{0.81f, 0.85f, 0.9f, 1};
  if (ads_->banner_showing() || ahead) {
    Box b = BannerBox();
    fill(b, {0.11f, 0.2f, 0.36f, 1}, 0);
    fill({b.x, b.y, b.w, 4 * k}, {1.0f, 0.82f, 0.25f, 1}, 0);
    text("AD", {b.x + 24 * k, b.y + 20 * k, 90 * k, 40 * k}, 36 * k, soft, 0);
    // The banner speaks of what the player can do from the screen it is on,
    // in one line of the smallest size read on a phone.
    const std::string& screen = core_.ActiveScreenName();
    const bool solo = screen == "GirisSayfasiFilo" || screen == "Minesweeper" || screen == "Scene1";
    text(solo ? "Play a friend: choose ONLINE on the menu." : "Salvo online: open a room, a friend joins.",
         {b.x + 110 * k, b.y, b.w - 140 * k, b.h}, 36 * k, white, 0);
  }
  if (InterstitialShown() || ahead) {
    fill({0, 0, width_, height_}, {0.02f, 0.04f, 0.09f, 0.94f}, 0);
    Box card{80 * k, height_ * 0.5f - 560 * k, 920 * k, 1120 * k};
    fill(card, {0.11f, 0.2f, 0.36f, 1}, 40 * k);
    DrawCommand logo;
    logo.picture = "logo";
    logo.box = {card.x + 60 * k, card.y + 120 * k, card.w - 120 * k, 240 * k};
    f.commands.push_back(std::move(logo));
    text("HOUSE ADVERTISEMENT", {card.x, card.y + 30 * k, card.w, 60 * k}, 36 * k, soft);
    text("Play Salvo online", {card.x + 40 * k, card.y + 420 * k, card.w - 80 * k, 100 * k}, 64 * k, white);
    text("Sign up with just a name, open a room and let a friend join from another phone. "
         "You take turns of one salvo each; the first to open the whole fleet wins.",
         {card.x + 60 * k, card.y + 540 * k, card.w - 120 * k, 360 * k}, 40 * k, soft);
    Box close = AdCloseBox();
    fill(close, {0.95f, 0.95f, 0.97f, 1}, close.w / 2);
    text("\xC3\x97", close, close.h * 0.7f, {0.05f, 0.09f, 0.16f, 1});  // the multiplication sign
    Box bottom{card.x + 160 * k, card.y + card.h - 190 * k, card.w - 320 * k, 130 * k};
    fill(bottom, {0.95f, 0.95f, 0.97f, 1}, 30 * k);
    text("CLOSE", bottom, 48 * k, {0.05f, 0.09f, 0.16f, 1});
  }
}

TapTarget SceneBuilder::HitTest(float x, float y) const {
  TapTarget t;
  if (InterstitialShown()) {
    const float k = Unit();
    Box card{80 * k, height_ * 0.5f - 560 * k, 920 * k, 1120 * k};
    Box bottom{card.x + 160 * k, card.y + card.h - 190 * k, card.w - 320 * k, 130 * k};
    t.kind = AdCloseBox().Contains(x, y) || bottom.Contains(x, y) ? TapTarget::Kind::AdClose : TapTarget::Kind::AdBody;
    return t;
  }
  if (ads_ && ads_->banner_showing() && BannerBox().Contains(x, y)) {
    t.kind = TapTarget::Kind::AdBody;
    return t;
  }
  const auto objects = core_.LiveObjects();
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    Object* o = *it;
    if (!HasRect(*o) || !(o->button() || o->toggle()) || !o->active_in_hierarchy()) continue;
    if (Opacity(*o) <= 0.001f) continue;
    if (!ScreenBox(*o).Contains(x, y)) continue;
    t.kind = TapTarget::Kind::Control;
    t.object = o;
    return t;
  }
  return t;
}

std::string SceneBuilder::LiveText() const {
  if (InterstitialShown()) return "Advertisement. Close it with the button at the top right, or CLOSE below.";
  std::string out;
  for (const Object* o : core_.LiveObjects()) {
    if (!HasRect(*o) || !o->text() || o->text()->text().empty() || !o->active_in_hierarchy()) continue;
    if (Opacity(*o) <= 0.001f || !presentation_.StyleOf(*o).live) continue;
    if (!out.empty()) out += ' ';
    out += o->text()->text();
    const char last = out.back();
    if (last != '.' && last != '!' && last != '?' && last != ':' && static_cast<unsigned char>(last) < 0x80) out += '.';
  }
  return out;
}

std::vector<const Object*> SceneBuilder::Focusable() const {
  std::vector<const Object*> out;
  if (InterstitialShown()) return out;
  for (const Object* o : core_.LiveObjects()) {
    if (!HasRect(*o) || !(o->button() || o->toggle() || o->input() || o->dropdown())) continue;
    if (!o->active_in_hierarchy() || Opacity(*o) <= 0.5f || !core_.CanPress(*o)) continue;
    if (o->button() && !o->button()->interactable()) continue;
    out.push_back(o);
  }
  return out;
}

}  // namespace salvo::web
