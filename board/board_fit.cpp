#include "board/board_fit.h"

#include <algorithm>

namespace salvo::board {

CameraFrame FrameGrid(const CameraFrame& table, const GridExtent& grid, const FitRoom& room) {
  // The grid's width about the camera's x, which stays: the grid is framed
  // from the middle of the screen.
  const float grid_w = 2 * std::max(table.x - grid.left, grid.right - table.x);
  const float grid_h = grid.top - grid.bottom;
  const float band = room.band_bottom - room.band_top;
  if (band <= 0 || grid_w <= 0 || grid_h <= 0 || table.size <= 0 || room.screen_width <= 0 ||
      room.screen_height <= 0)
    return table;

  // Pixels per world unit: where the grid spans the width or the band
  // exactly, the most it may take, the least it should, and the table's.
  const float by_width = room.screen_width / grid_w;
  const float by_band = band / grid_h;
  const float most = std::min(kMostWidthFill * by_width, by_band);
  const float least = kLeastFill * std::min(by_width, by_band);
  const float of_table = room.screen_height / (2 * table.size);

  CameraFrame out = table;
  float ppu = of_table;
  if (of_table > most) ppu = most;
  else if (of_table < least) ppu = least;
  if (ppu != of_table) out.size = room.screen_height / (2 * ppu);

  // A world y stands at screen_height / 2 - (y - camera y) * ppu: a higher
  // camera moves the grid down the screen.
  const float top = room.screen_height / 2 - (grid.top - out.y) * ppu;
  const float bottom = top + grid_h * ppu;
  if (top < room.band_top) out.y += (room.band_top - top) / ppu;
  else if (bottom > room.band_bottom) out.y -= (bottom - room.band_bottom) / ppu;
  return out;
}

CanvasSpan SpanOnCanvas(const Object& o, float canvas_height) {
  // As the engine places a rectangle: within its parent's when the parent
  // has one, else within the canvas.
  CanvasSpan base{0, canvas_height};
  if (const Object* p = o.parent(); p && p->rect().set) base = SpanOnCanvas(*p, canvas_height);
  const Object::Rect& r = o.rect();
  float top = base.top + r.y;
  switch (r.anchor) {
    case Anchor::Top: break;
    case Anchor::Middle: top = base.top + (base.bottom - base.top) / 2 + r.y; break;
    case Anchor::Bottom: top = base.bottom - r.y - r.h; break;
  }
  return {top, top + r.h};
}

FitRoom RoomBetween(const std::vector<Object*>& above, const std::vector<Object*>& below, float width,
                    float height) {
  FitRoom room{width, height, 0, height};
  if (width <= 0 || height <= 0) return room;
  const float canvas_height = 1080.0f * height / width;
  const float px = width / 1080.0f;
  float top = 0, bottom = canvas_height;
  for (const Object* o : above)
    if (o && o->rect().set) top = std::max(top, SpanOnCanvas(*o, canvas_height).bottom + kBarGap);
  for (const Object* o : below)
    if (o && o->rect().set) bottom = std::min(bottom, SpanOnCanvas(*o, canvas_height).top - kBarGap);
  room.band_top = top * px;
  room.band_bottom = bottom * px;
  return room;
}

}  // namespace salvo::board
