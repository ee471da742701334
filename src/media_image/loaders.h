// Byte-level readers of the GD, GD2, TGA, WBMP, XBM and XPM formats. Each takes
// the whole file, checks its header against the file's length and the
// common pixel limit (GdImage::create) before it allocates, never reads
// past the end, and returns no image for a header it refuses. The script
// entry points in io.cpp read the file and wrap the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "media_image/gd_image.h"

namespace tavun::media_image {

// The true-colour GD layout (FF FE), pixels placed onto opaque black.
std::optional<GdImage> read_gd(std::string_view bytes);
// The uncompressed, unchunked GD2 layout, pixels placed onto opaque black.
std::optional<GdImage> read_gd2(std::string_view bytes);
// A width x height block of a GD2 file from (src_x, src_y); points outside
// the source stay black; no image for a width or height below 1.
std::optional<GdImage> read_gd2_part(std::string_view bytes, int64_t src_x, int64_t src_y,
                                                  int64_t width, int64_t height);
// Uncompressed (type 2) and run-length (type 10) 24- and 32-bit TGA.
std::optional<GdImage> read_tga(std::string_view bytes);
// Type 0 WBMP: a two-colour palette image, bit 1 white.
std::optional<GdImage> read_wbmp(std::string_view bytes);
// X bitmap text: a two-colour palette image, bit 1 black.
std::optional<GdImage> read_xbm(std::string_view text);
// X pixmap text with "#rrggbb" and "None" colours.
std::optional<GdImage> read_xpm(std::string_view text);

}  // namespace tavun::media_image
