// The tile component mechanics shared by the three board families: solo
// `TileStatsTek`, host `TileStats` and guest `TileStatsB`.
//
// `TileMechanics<Derived, Board>` is a CRTP base: `Derived` is the family's
// tile component, `Board` its board controller (a `BoardMechanics`), which the
// tile looks up on the current screen each time it needs it. It turns a tap
// into firing (a salvo of three tiles) or opening, carries the loss effects of
// opened water and the reveal at a game's end.
//
// Hooks `Derived` may declare (found by name, no virtual calls):
//   bool MayPlay();                         // before anything else in the
//       pointer handler: false ignores the pointer entirely (the online turn
//       clocks)
//   bool TakeFirstShotInstead(Board&);      // after the selected picture is
//       shown on a firing tap: true takes the tap for something else and
//       neither adds the tile nor reveals it (the host's salvo limit)
//   void AfterSalvo(Board&);                // after the salvo counter display
//       on the third tile (the online boards hand the turn over)
// The board's end methods called are `Board::Basarili` (last piece cell
// opened), `Board::Basarisiz` (water opened) and `Board::GameOver` (two
// seconds after water), so each family's board decides what an end does.
//
// Decisions that hold on every board: a piece cell counts once (opening an
// opened piece cell changes nothing, so the win test always works); once a
// game has ended, taps on tiles do nothing until the screen is loaded again.
//
// Every tap that does something answers at once: the tile pops (a short scale
// animation) and plays its clip for the moment (`selectClip` when it joins the
// salvo, `reportClip` on the salvo's report, `openClip` when it is opened;
// the design gives them, none is played when empty). A tile of the salvo
// being collected is taken out of it again by a second tap.
#pragma once

#include <algorithm>
#include <cassert>

#include "board/effects.h"
#include "board/tile_record.h"
#include "platform/engine.h"
#include "platform/tween.h"

namespace salvo::board {

template <class Derived, class Board>
class TileMechanics : public Component, public TileRecord {
 public:
  void Describe(Describer& d) override { DescribeTile(d); }

  // Every frame while the pointer is over the tile; acts on a tap, once, on
  // the tile where the tap ends.
  void OnPointerOver() override {
    if (!self().MayPlay()) return;
    Board* b = board();
    if (!b) return;
    durumTile = b->durum;
    if (!engine().PointerReleased()) return;
    if (b->gameEnded) return;
    if (durumTile == 0 && tileRevealed && Unselect(*b)) return;
    if (!tileRevealed && durumTile == 0) Fire(*b);
    if (durumTile == 1) Open(*b);
  }

  Clip selectClip;  // a tile joins the salvo
  Clip reportClip;  // the third tile: the salvo is reported
  Clip openClip;    // a tile is opened

  // The loss sequence of this tile, an opened water tile.
  void RevealBomb() {
    Board* b = board();
    assert(b && "a tile lives on a board screen");
    b->MarkGameEnded();
    b->Basarisiz();
    StartRoutine(BeklePatlat(3));
    assert(objectFlame && "the tile template needs its flame effect");
    PlaceEffect(engine(), *objectFlame, EffectPosition(), 5.0f);
    Face()->set_color(Color::Red());
    b->durum = 0;
    StartRoutine(BekleAc(2));
  }

  // Routine: after `zaman` seconds the fireworks effect stands on the tile
  // for 3 seconds and the tile's sound plays.
  Routine BeklePatlat(float zaman) {
    co_await WaitSeconds{zaman};
    assert(objectFireworks && "the tile template needs its fireworks effect");
    PlaceEffect(engine(), *objectFireworks, EffectPosition(), 3.0f);
    AudioSource* audio = object().audio();
    assert(audio && "the tile template has a sound source");
    audio->set_clip(myClip);
    audio->Play();
  }

  // Routine: after `zaman` seconds the board's GameOver.
  Routine BekleAc(float zaman) {
    co_await WaitSeconds{zaman};
    if (Board* b = board()) b->GameOver();
  }

  // Reveals the tile at a game's end: piece cells show their kind, water
  // keeps its face.
  void Explode() {
    tileRevealed = true;
    if (const Sprite* s = KindPicture()) Face()->set_sprite(*s);
  }

  void RevealNumber() {
    if (mineCount >= 0 && mineCount < static_cast<int>(numberedSprites.size()))
      Face()->set_sprite(numberedSprites[mineCount]);
  }

  void ExplodeMY() { Face()->set_color(Color::Red()); }

  Routine EnableFlags() {
    co_await WaitSeconds{0.1f};
    flagDisabled = false;
  }

  // Default hooks.
  bool MayPlay() { return true; }
  bool TakeFirstShotInstead(Board&) { return false; }
  void AfterSalvo(Board&) {}

  Board* board() const { return engine().template Find<Board>(); }
  SpriteRenderer* Face() const {
    SpriteRenderer* face = object().sprite();
    assert(face && "a tile has its own picture");
    return face;
  }

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }

  void DescribeTile(Describer& d) {
    DescribeRecord(d);
    d.Field("selectClip", selectClip);
    d.Field("reportClip", reportClip);
    d.Field("openClip", openClip);
    d.Method("RevealBomb", [this] { RevealBomb(); });
    d.Method("Explode", [this] { Explode(); });
    d.Method("RevealNumber", [this] { RevealNumber(); });
    d.Method("ExplodeMY", [this] { ExplodeMY(); });
    d.Method("EnableFlags", [this] { StartRoutine(EnableFlags()); });
  }

 private:
  Vec3 EffectPosition() const { return {object().position().x, object().position().y, -2.0f}; }

  // The answer to a tap: the tile shrinks a little and springs back to its
  // size, with the clip of the moment.
  void Answer(const Clip& clip) {
    if (!has_size_) {
      size_ = object().scale();
      has_size_ = true;
    }
    object().set_scale({size_.x * 0.82f, size_.y * 0.82f, size_.z});
    engine().tween().ScaleTo(object(), size_, 0.12f);
    if (clip.empty()) return;
    if (AudioSource* audio = object().audio()) {
      audio->set_clip(clip);
      audio->Play();
    }
  }

  // A second tap on a tile of the salvo being collected takes it out again.
  bool Unselect(Board& b) {
    auto it = std::find(b.basim.begin(), b.basim.end(), &object());
    if (it == b.basim.end()) return false;
    b.basim.erase(it);
    tileRevealed = false;
    Face()->set_sprite(covered_);
    Answer(selectClip);
    return true;
  }

  // Firing mode, tile not yet revealed: the tile joins the salvo; the third
  // tile (or the last tile left to fire at) has the board report it.
  void Fire(Board& b) {
    covered_ = Face()->sprite();
    if (!numberedSprites.empty()) Face()->set_sprite(numberedSprites[0]);
    if (self().TakeFirstShotInstead(b)) return;
    const size_t before = b.basim.size();
    assert(before <= 2 && "a salvo has three tiles");
    tileRevealed = true;
    b.basim.push_back(&object());
    const bool reported = before == 2 || b.ShortSalvoEnds();
    Answer(reported ? reportClip : selectClip);
    if (reported) {
      b.UcBasilaniGoster();
      ++b.ciftAtisSayisi;
      b.CiftAtisSayisiGoster();
      self().AfterSalvo(b);
    }
  }

  // Opening mode: water loses the game, a piece cell shows its kind and
  // counts towards the win.
  void Open(Board& b) {
    if (opened) return;
    Answer(openClip);
    Face()->set_sprite(mineSprite);
    if (!isMine) {
      tileRevealed = true;
      RevealBomb();
      return;
    }
    // A piece cell has exactly one kind flag; tested in the fixed kind order.
    if (isIkili) Count(b, ikiSprite, b.ikiliSayisi);
    if (isUclu) Count(b, ucSprite, b.ucluSayisi);
    if (isDortlu) Count(b, dortSprite, b.dortluSayisi);
    if (isBesli) Count(b, besSprite, b.besliSayisi);
    opened = true;
    if (b.AllPiecesOpened()) {
      b.MarkGameEnded();
      b.Basarili();
      b.durum = 3;
    }
    tileRevealed = true;
  }

  void Count(Board&, const Sprite& picture, int32_t& counter) {
    Face()->set_sprite(picture);
    ++counter;
  }

  Sprite covered_;  // the face before the tile joined the salvo
  Vec3 size_;
  bool has_size_ = false;
};

}  // namespace salvo::board
