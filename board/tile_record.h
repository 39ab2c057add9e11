// The tile record: the fields every tile component of the three board
// families carries (solo `TileStatsTek`, host `TileStats`, guest
// `TileStatsB`). Pictures, templates and the clip are set on the tile template
// in the screen's design and so are the same on every tile; flags start false
// and integers 0.
#pragma once

#include <cstdint>
#include <vector>

#include "board/board_rules.h"
#include "platform/engine.h"

namespace salvo::board {

struct TileRecord {
  Sprite mineSprite;                    // face of an opened tile; stays on opened water
  std::vector<Sprite> numberedSprites;  // [0] is the selected picture
  bool isMine = false;                  // a piece cell
  bool isIkili = false;                 // kind flags: exactly one on a piece cell
  bool isUclu = false;
  bool isDortlu = false;
  bool isBesli = false;
  int32_t mineCount = 0;                // element of numberedSprites shown by RevealNumber
  bool tileRevealed = false;            // fired at, opened or revealed at a game's end
  const Template* objectFlame = nullptr;      // flame where water was opened
  const Template* objectFireworks = nullptr;  // effect on opened water, later
  Clip myClip;                                // played with that effect
  bool flagDisabled = false;
  Sprite ikiSprite, ucSprite, dortSprite, besSprite;  // kind pictures
  int32_t durumTile = 0;  // the board's mode, copied while the pointer is over the tile

  // A piece cell that was opened in opening mode. A piece cell counts towards
  // the win only once: opening it again changes nothing.
  bool opened = false;

  Kind kind() const { return KindOfFlags(isMine, isIkili, isUclu, isDortlu, isBesli); }

  // The kind picture of a piece cell (the last kind flag set decides), or
  // none for water.
  const Sprite* KindPicture() const {
    const Sprite* s = nullptr;
    if (!isMine) return s;
    if (isIkili) s = &ikiSprite;
    if (isUclu) s = &ucSprite;
    if (isDortlu) s = &dortSprite;
    if (isBesli) s = &besSprite;
    return s;
  }

  void SetKindFlag(Kind k) {
    switch (k) {
      case Kind::Iki: isIkili = true; break;
      case Kind::Uc: isUclu = true; break;
      case Kind::Dort: isDortlu = true; break;
      case Kind::Bes: isBesli = true; break;
      case Kind::Bos: break;
    }
  }

  // The record's fields in declaration order, for the design and the dump.
  void DescribeRecord(Describer& d) {
    d.Field("mineSprite", mineSprite);
    d.Field("numberedSprites", numberedSprites);
    d.Field("isMine", isMine);
    d.Field("isIkili", isIkili);
    d.Field("isUclu", isUclu);
    d.Field("isDortlu", isDortlu);
    d.Field("isBesli", isBesli);
    d.Field("mineCount", mineCount);
    d.Field("tileRevealed", tileRevealed);
    d.Field("objectFlame", objectFlame);
    d.Field("objectFireworks", objectFireworks);
    d.Field("myClip", myClip);
    d.Field("flagDisabled", flagDisabled);
    d.Field("ikiSprite", ikiSprite);
    d.Field("ucSprite", ucSprite);
    d.Field("dortSprite", dortSprite);
    d.Field("besSprite", besSprite);
    d.Field("durumTile", durumTile);
    d.Field("opened", opened);
  }
};

}  // namespace salvo::board
