/*
 * Turns the engine's live objects into a flat frame of drawing commands and form controls, and
 * answers where a tap lands, what a screen reader says and what the keyboard reaches. BuildFrame
 * collects and sorts the world sprites, then paints the screen objects in creation order, then the
 * advertisements, and last takes a digest of the result. The box and opacity helpers are shared by
 * drawing and hit testing, so a control is pressed where it is seen. A shown interstitial takes
 * over taps, spoken text and focus. SetCanvas must have given the size, since the boxes are worked
 * out from it.
 */
#include "engine/web/scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <tuple>

#include "engine/core/part_kinds.h"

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
    // The zero byte ends each string, so "ab" then "c" does not feed the same bytes as "a" then
    // "bc".
    Bytes("\0", 1);
  }
  void I(int i) { Bytes(&i, sizeof i); }
};

bool HasRect(const Object& o) { return o.rect().set; }

// The parts a tap presses.
struct TapParts final : PartVisitor {
  // Text inputs and drop-downs leave this false: they are form controls on the page, not something
  // pressed on the canvas.
  bool taps = false;
  void Visit(const Button&) override { taps = true; }
  void Visit(const Toggle&) override { taps = true; }
};

// The parts the keyboard reaches; a button only while it is interactable.
struct FocusParts final : PartVisitor {
  // `refused` sticks once set: a toggle on the same object as a button that is not interactable is
  // not reached either.
  bool reached = false, refused = false;
  void Visit(const Button& b) override {
    reached = true;
    refused = refused || !b.interactable();
  }
  void Visit(const Toggle&) override { reached = true; }
  void Visit(const Dropdown&) override { reached = true; }
  void Visit(const TextInput&) override { reached = true; }
};

bool TakesTaps(const Object& o) {
  TapParts parts;
  parts.VisitParts(o);
  return parts.taps;
}

bool TakesFocus(const Object& o) {
  FocusParts parts;
  parts.VisitParts(o);
  return parts.reached && !parts.refused;
}

}  // namespace

// The drawing of the world's parts: the sprites of the objects without a
// screen rect, higher order in front, then smaller z, then the later one.
class SceneBuilder::WorldPainter final : public PartVisitor {
 public:
  explicit WorldPainter(const SceneBuilder& scene) : scene_(scene) {}

  // `index`: the object's place in creation order.
  void Paint(const Object& o, size_t index) {
    // Visit receives only the part, so the object and its index are kept here for the visits that
    // follow.
    object_ = &o;
    index_ = index;
    VisitParts(o);
  }
  void Visit(const SpriteRenderer& s) override {
    if (s.sprite().empty()) return;
    float z = object_->position().z;
    // Depth adds up along the parents and stops at the first one with a screen rect, where the
    // world hierarchy ends.
    for (const Object* a = object_->parent(); a && !HasRect(*a); a = a->parent()) z += a->position().z;
    items_.push_back({scene_.presentation_.StyleOf(*object_).order, z, index_, &s});
  }
  void Finish(std::vector<DrawCommand>& out) {
    // Items are painted from first to last, so the front one must sort last: at equal order, z 1
    // gives -1 and comes before z 0, which is then painted over it. Sprites of one object share
    // all three keys, and the stable sort keeps them in the order visited.
    std::stable_sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
      return std::make_tuple(a.order, -a.z, a.index) < std::make_tuple(b.order, -b.z, b.index);
    });
    for (auto& w : items_) {
      DrawCommand c;
      c.kind = DrawCommand::Kind::Picture;
      c.picture = w.sprite->sprite().name;
      c.box = scene_.WorldBox(w.sprite->object());
      c.color = w.sprite->color();
      // Lets the picture prefetch tell tiles from screen pictures when it looks for the most
      // common size.
      c.world = true;
      out.push_back(std::move(c));
    }
  }

 private:
  struct Item {
    int order;
    float z;
    size_t index;
    const SpriteRenderer* sprite;
  };
  const SceneBuilder& scene_;
  const Object* object_ = nullptr;
  size_t index_ = 0;
  std::vector<Item> items_;
};

// The drawing of one screen object's parts: its pictures first, the marks
// over them (a toggle that is on, the keyboard's focus ring), then its
// texts; a text input or drop-down is a form control laid over the canvas.
class SceneBuilder::ScreenPainter final : public PartVisitor {
 public:
  // Scale, box and style are worked out once and used by the visits. The object and the marks are
  // held by reference, so the painter must not outlive them.
  ScreenPainter(const SceneBuilder& scene, const Object& o, const Marks& marks, float alpha)
      : scene_(scene),
        object_(o),
        marks_(marks),
        alpha_(alpha),
        k_(scene.Unit()),
        box_(scene.ScreenBox(o)),
        style_(scene.presentation_.StyleOf(o)) {}

  void Visit(const Image& image) override {
    if (image.sprite().empty()) return;
    DrawCommand c;
    c.picture = image.sprite().name;
    c.box = box_;
    c.color = image.color();
    // The panels' opacity multiplies the image's own: 0.5 in a panel at 0.5 is drawn at 0.25.
    c.color.a *= alpha_;
    const bool pressed = &object_ == marks_.pressed;
    // A pressed picture is darkened to 70% of its colour; its opacity stays, so a fading panel
    // still fades evenly.
    if (pressed) c.color = {c.color.r * 0.7f, c.color.g * 0.7f, c.color.b * 0.7f, c.color.a};
    pictures_.push_back(std::move(c));
    // The light goes into the pictures' layer right after its image, so it covers the image but
    // not the object's text. A press takes its place.
    if (&object_ == marks_.hovered && !pressed) {
      DrawCommand light;
      light.kind = DrawCommand::Kind::Fill;
      light.box = box_;
      light.color = {1, 1, 1, 0.14f * alpha_};
      light.radius = 24 * k_;
      pictures_.push_back(std::move(light));
    }
  }
  void Visit(const Toggle& toggle) override {
    if (!toggle.is_on()) return;
    // The design gives toggles no "on" picture: a bright frame marks the choice.
    DrawCommand c;
    c.kind = DrawCommand::Kind::Stroke;
    // Drawn inward to stay within the toggle: at k 0.5 the inset is 3 px, and a box 200 wide gives
    // a frame 194 wide.
    const float inset = 6 * k_;
    c.box = {box_.x + inset, box_.y + inset, box_.w - 2 * inset, box_.h - 2 * inset};
    c.color = {1.0f, 0.82f, 0.25f, alpha_};
    c.radius = 24 * k_;
    // Never thinner than 3 px: at k 0.2 the scaled line would be 2.4.
    c.line = std::max(3.0f, 12 * k_);
    marks_drawn_.push_back(std::move(c));
  }
  void Visit(const Text& text) override {
    if (text.text().empty()) return;
    DrawCommand c;
    c.kind = DrawCommand::Kind::Text;
    c.text = text.text();
    c.box = box_;
    c.color = text.color();
    c.color.a *= alpha_;
    c.size = style_.text_size * k_;
    c.align = style_.align;
    texts_.push_back(std::move(c));
  }
  void Visit(const TextInput& input) override {
    FormControl& fc = Control();
    fc.kind = 0;
    fc.text = input.text();
    fc.secret = input.secret();
    // The engine's secret flag wins over the design, so a field that is secret only in the engine
    // is still a password field on the page.
    fc.input_type = fc.secret ? 1 : style_.input_type;
    fc.placeholder = style_.placeholder;
  }
  void Visit(const Dropdown& dropdown) override {
    FormControl& fc = Control();
    fc.kind = 1;
    fc.options = dropdown.options();
    fc.value = dropdown.value();
  }

  void Finish(Frame& f) {
    if (&object_ == marks_.focused) {
      DrawCommand ring;
      ring.kind = DrawCommand::Kind::Stroke;
      // The ring lies 3 px outside the box on each side, where the inset frame of a toggle that is
      // on does not cover it.
      ring.box = {box_.x - 3, box_.y - 3, box_.w + 6, box_.h + 6};
      ring.color = {1.0f, 0.82f, 0.25f, alpha_};
      ring.radius = 24 * k_;
      ring.line = 3;
      marks_drawn_.push_back(std::move(ring));
    }
    // This order is the painting order, whatever order the parts were visited in. The commands are
    // moved out, so Finish is called once for each painter.
    for (auto* layer : {&pictures_, &marks_drawn_, &texts_})
      for (auto& c : *layer) f.commands.push_back(std::move(c));
    if (control_) f.controls.push_back(std::move(*control_));
  }

 private:
  // The object's one form control (a text input before a drop-down).
  FormControl& Control() {
    // A new control replaces an earlier one, so where an object has two such parts the one visited
    // last remains. The visit fills in the rest through the returned reference.
    control_.emplace();
    control_->object = &object_;
    control_->box = box_;
    control_->size = std::max(16.0f, 44 * k_);  // 16 px and more: phones do not zoom into the field
    // A control in a panel at half opacity or less is disabled, the same limit Focusable uses, so
    // a fading form takes no typing.
    control_->enabled = scene_.core_.CanPress(object_) && alpha_ > 0.5f && !scene_.InterstitialShown();
    return *control_;
  }

  const SceneBuilder& scene_;
  const Object& object_;
  const Marks& marks_;
  const float alpha_, k_;
  const Box box_;
  const ObjectStyle style_;
  std::vector<DrawCommand> pictures_, marks_drawn_, texts_;
  std::optional<FormControl> control_;
};

float SceneBuilder::Opacity(const Object& o) const {
  float a = 1;
  // Starts with the object itself, so its own panel counts: a panel at 0.5 inside another at 0.5
  // gives 0.25. Objects without a panel change nothing.
  for (const Object* p = &o; p; p = p->parent())
    if (p->panel()) a *= p->panel()->alpha();
  return a;
}

Box SceneBuilder::ScreenBox(const Object& o) const {
  auto r = core_.ResolveRect(o);
  // Without a resolved rect the result is an empty box, not an error.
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
    // With a centre at 100 and scale 0.5, a box from 80 to 120 starts at 100 + (80 - 100) * 0.5 =
    // 90 and is 20 wide.
    b = {cx + (b.x - cx) * s.x, cy + (b.y - cy) * s.y, b.w * s.x, b.h * s.y};
    // A negative scale mirrors the box and leaves its width negative: the same box at scale -1
    // starts at 120 with width -40, turned here into 80 with width 40. Contains and the page then
    // get an ordinary rectangle.
    if (b.w < 0) b = {b.x + b.w, b.y, -b.w, b.h};
    if (b.h < 0) b = {b.x, b.y + b.h, b.w, -b.h};
  }
  // Up to here everything is in canvas units; the change to pixels comes last, so the scaling
  // centres and the box share one unit.
  const float k = Unit();
  return {b.x * k, b.y * k, b.w * k, b.h * k};
}

Box SceneBuilder::WorldBox(const Object& o) const {
  // A world object's position and scale are its parent's plus its own, as
  // the tile's number child sits on its tile.
  Vec3 p = o.position(), s = o.scale();
  // Each parent scales the offset before adding its own position: a child at 0.5 under a parent at
  // 2 with scale 3 lies at 2 + 0.5 * 3 = 3.5. Scales multiply. An ancestor with a screen rect ends
  // the walk.
  for (const Object* a = o.parent(); a && !HasRect(*a); a = a->parent()) {
    Vec3 ap = a->position(), as = a->scale();
    p = {ap.x + p.x * as.x, ap.y + p.y * as.y, ap.z + p.z * as.z};
    s = {s.x * as.x, s.y * as.y, s.z * as.z};
  }
  Object* cam = core_.ActiveCamera();
  // Without a camera the view is 5 units either way from the origin.
  float size = cam ? cam->camera()->orthographic_size() : 5.0f;
  Vec3 c = cam ? cam->position() : Vec3{};
  // The size is half the visible height: with 5, a canvas 900 px high shows 10 units at 90 px
  // each. The width gets the same factor, so sprites keep their proportions.
  const float ppu = height_ / (2 * size);
  const ObjectStyle style = presentation_.StyleOf(o);
  float w = style.sprite_w * std::fabs(s.x) * ppu, h = style.sprite_h * std::fabs(s.y) * ppu;
  // World y points up and page y down, hence the minus. The result is the sprite's centre; half
  // its size is taken off below to get the top-left corner.
  float cx = width_ / 2 + (p.x - c.x) * ppu, cy = height_ / 2 - (p.y - c.y) * ppu;
  return {cx - w / 2, cy - h / 2, w, h};
}

// Also answers for a scene without advertisements, so callers need no null check of their own.
bool SceneBuilder::InterstitialShown() const { return ads_ && ads_->interstitial_state() == "shown"; }

Box SceneBuilder::BannerBox() const {
  const float k = Unit();
  return {0, height_ - kBannerHeight * k, width_, kBannerHeight * k};
}

Box SceneBuilder::AdCloseBox() const {
  // Top right, well inside the edge and large enough for a thumb.
  const float k = Unit();
  // On narrow canvases the lower limit holds: at k 0.3 the scaled side would be 45 px, so it stays
  // 56.
  const float side = std::max(56.0f, 150 * k);
  return {width_ - side - 30 * k, 60 * k, side, side};
}

Frame SceneBuilder::Build(const Marks& marks) const { return BuildFrame(marks, false); }

// No marks are passed: the frame serves only to find pictures, texts and sizes, not to be shown.
Frame SceneBuilder::BuildAhead() const { return BuildFrame(Marks{}, true); }

Frame SceneBuilder::BuildFrame(const Marks& marks, bool ahead) const {
  Frame f;
  f.background = presentation_.Background();
  const auto objects = core_.LiveObjects();

  // World sprites: higher order in front, then smaller z, then the later one.
  WorldPainter world(*this);
  // The index counts all live objects, skipped ones included, so it still orders sprites by
  // creation.
  for (size_t i = 0; i < objects.size(); ++i) {
    const Object* o = objects[i];
    if (HasRect(*o) || !o->active_in_hierarchy()) continue;
    world.Paint(*o, i);
  }
  world.Finish(f.commands);

  // Screen objects, in creation order.
  for (const Object* o : objects) {
    if (!HasRect(*o) || !o->active_in_hierarchy()) continue;
    const float alpha = Opacity(*o);
    // Ahead, faded-out panels are kept so their contents can be prepared. Inactive objects were
    // already left out above, in both kinds of frame.
    if (alpha <= 0.001f && !ahead) continue;
    ScreenPainter screen(*this, *o, marks, alpha);
    screen.VisitParts(*o);
    screen.Finish(f);
  }

  // Added last, so the advertisements are painted over the game.
  AddAds(f, ahead);
  // The page lays form controls over the canvas, so they would show through the interstitial if
  // they stayed in the list.
  if (InterstitialShown()) f.controls.clear();

  // The digest covers what the canvas shows, which RedrawRule::Draw compares. Form controls are
  // not in it, so a change in them alone gives the same digest. The canvas size is, so a resize
  // gives different input even with equal commands. A new visible field of DrawCommand has to be
  // added here, or a change in it would not cause a redraw.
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
  // Both helpers append at once, so the order of the calls below is the painting order. Boxes and
  // sizes must already be in pixels.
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
  // Ahead, the banner and the interstitial are both added whatever their state, so their texts and
  // pictures can be prepared before either is shown.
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
    // Centred on the canvas: 560 units above the middle with a height of 1120, and 80 + 920 + 80
    // makes the 1080 units of the width.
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
    // A radius of half the side makes the square a circle.
    fill(close, {0.95f, 0.95f, 0.97f, 1}, close.w / 2);
    text("\xC3\x97", close, close.h * 0.7f, {0.05f, 0.09f, 0.16f, 1});  // the multiplication sign
    Box bottom{card.x + 160 * k, card.y + card.h - 190 * k, card.w - 320 * k, 130 * k};
    fill(bottom, {0.95f, 0.95f, 0.97f, 1}, 30 * k);
    text("CLOSE", bottom, 48 * k, {0.05f, 0.09f, 0.16f, 1});
  }
}

// Asks from the front to the back: the interstitial, then the banner, then the game's controls.
// The first that holds the point wins, and with none the target is returned as it was constructed.
TapTarget SceneBuilder::HitTest(float x, float y) const {
  TapTarget t;
  if (InterstitialShown()) {
    const float k = Unit();
    // The same figures as in AddAds: the card and its button must be changed in both places, or
    // CLOSE would be pressed beside where it is drawn.
    Box card{80 * k, height_ * 0.5f - 560 * k, 920 * k, 1120 * k};
    Box bottom{card.x + 160 * k, card.y + card.h - 190 * k, card.w - 320 * k, 130 * k};
    // A point outside both buttons still counts as the advertisement, so no tap reaches the game
    // underneath.
    t.kind = AdCloseBox().Contains(x, y) || bottom.Contains(x, y) ? TapTarget::Kind::AdClose : TapTarget::Kind::AdBody;
    return t;
  }
  if (ads_ && ads_->banner_showing() && BannerBox().Contains(x, y)) {
    t.kind = TapTarget::Kind::AdBody;
    return t;
  }
  const auto objects = core_.LiveObjects();
  // Later objects are painted in front, so the search runs backwards and finds the topmost control
  // first.
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    Object* o = *it;
    if (!HasRect(*o) || !o->active_in_hierarchy() || !TakesTaps(*o)) continue;
    // The limit BuildFrame uses for drawing, so a control faded out of sight takes no taps.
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
    // A full stop keeps texts apart when read out: "Your turn" becomes "Your turn." A last byte of
    // 0x80 or more belongs to a multi-byte UTF-8 character, such as an ellipsis, and gets none.
    if (last != '.' && last != '!' && last != '?' && last != ':' && static_cast<unsigned char>(last) < 0x80) out += '.';
  }
  return out;
}

std::vector<const Object*> SceneBuilder::Focusable() const {
  std::vector<const Object*> out;
  // An empty list makes NextFocus return no control, so Tab cannot reach the game behind the
  // interstitial.
  if (InterstitialShown()) return out;
  for (const Object* o : core_.LiveObjects()) {
    if (!HasRect(*o) || !TakesFocus(*o)) continue;
    // Stricter than the limit for drawing: a control at 0.3 opacity is visible but not reached.
    // The list keeps creation order, which becomes the Tab order.
    if (!o->active_in_hierarchy() || Opacity(*o) <= 0.5f || !core_.CanPress(*o)) continue;
    out.push_back(o);
  }
  return out;
}

}  // namespace salvo::web
