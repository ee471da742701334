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

// The outline (font units, y up) scaled by `scale` pixels per unit, its
// origin placed `baseline` pixels below the top-left corner of a
// width x height coverage bitmap (0..255 per pixel, row-major).
std::vector<uint8_t> rasterize(const Outline& outline, float scale, float baseline, uint32_t width,
                               uint32_t height);

}  // namespace tavun::font::font_ct
