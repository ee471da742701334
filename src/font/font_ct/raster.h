// font::font_ct: the scan converter of outline glyphs. Quadratic contours
// are flattened into lines, and each line adds its exact signed area and
// cover to the cells it crosses; a running sum along each row then gives
// every pixel's coverage (non-zero winding, clamped to full ink). No
// hinting. Ink outside the target bitmap is cut off exactly: cover left of
// it still counts for the pixels to its right.
#pragma once

#include <cstdint>
#include <vector>

#include "font/font_ct/ttf.h"

namespace tavun::font::font_ct {

// Synthetic bold: every edge of the outline (font units, y up) moves
// outward by `strength` / 2 units, so each stroke grows by `strength` both
// across and along, and holes shrink. A corner's point moves along the
// bisector of its edges' normals (a miter; at an inner corner bounded by
// its shorter edge), as FreeType's emboldening moves it; a turn sharper
// than about 160 degrees stays where it is.
void embolden_outline(Outline& outline, float strength);

// The outline (font units, y up) scaled by `scale` pixels per unit, its
// origin placed `baseline` pixels below the top-left corner of a
// width x height coverage bitmap (0..255 per pixel, row-major).
std::vector<uint8_t> rasterize(const Outline& outline, float scale, float baseline, uint32_t width,
                               uint32_t height);

}  // namespace tavun::font::font_ct
