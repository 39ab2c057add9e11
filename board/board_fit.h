// Framing the grid between a board screen's bars.
//
// The camera fit table gives a size for the screen's aspect ratio alone; it
// knows nothing of the bars a screen design puts above and below the grid.
// `FrameGrid` takes that size and the free band the bars leave, and keeps
// the table's size wherever its grid already fits the room it has: inside
// the band and the width, filling at least `kLeastFill` of whichever of the
// two limits it. Outside that the camera takes the nearest size that does:
// the grid shrinks just enough to stay clear of the bars and the screen's
// edges, or grows into room the table leaves unused (or where the table has
// no size at all). The camera stays where the design put it unless the grid
// would then run into a bar; it then moves just far enough to bring the grid
// into the band.
//
// Pixels are the screen's; world units are the camera's. Nothing here
// touches the engine beyond reading the designs' screen rectangles.
#pragma once

#include <vector>

#include "platform/object.h"

namespace salvo::board {

// The share of the limiting room (the width or the band) the grid fills at
// least, and the share of the width it fills at most: the table's rows frame
// the grid to 90 to 94 % of the width on most phones (20:9, 19.5:9, 18:9,
// 16:9), and a grid wider than 96 % would leave its edge tiles touching the
// screen's sides. In the band the grid may fill it all: the band already
// keeps its gap to the bars.
inline constexpr float kLeastFill = 0.90f;
inline constexpr float kMostWidthFill = 0.96f;
// The gap between the grid and a bar, in canvas units (1080 across).
inline constexpr float kBarGap = 16.0f;

// The grid's outer edges in world units (its tiles' centres, half a tile out).
struct GridExtent {
  float left = 0, right = 0, bottom = 0, top = 0;
};

// What the grid may use, in pixels: the screen and the free band between the
// bars, measured from the top edge.
struct FitRoom {
  float screen_width = 0, screen_height = 0;
  float band_top = 0, band_bottom = 0;
};

struct CameraFrame {
  float size = 0;
  float x = 0, y = 0;
};

// The camera's size and place for a grid of `grid` on `room`, starting from
// the table's size and the camera's design place in `table`. A band with no
// height (bars that meet) leaves the table's frame as it is.
CameraFrame FrameGrid(const CameraFrame& table, const GridExtent& grid, const FitRoom& room);

// Where a screen object's rectangle runs, top and bottom edge, in canvas
// units from the top of a canvas 1080 wide and `canvas_height` high.
struct CanvasSpan {
  float top = 0, bottom = 0;
};
CanvasSpan SpanOnCanvas(const Object& o, float canvas_height);

// The free band between `above` (bars the grid stays below) and `below`
// (bars it stays above) on a screen of `width` x `height` pixels, `kBarGap`
// kept from each; the whole height where a side has no bar. Objects without
// a screen rectangle are not bars and are skipped.
FitRoom RoomBetween(const std::vector<Object*>& above, const std::vector<Object*>& below, float width,
                    float height);

}  // namespace salvo::board
