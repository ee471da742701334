// media_tools text layers: a timeline text block rasterised once, at the
// render's open, into a caption image: a box in the block's background
// holding the text word-wrapped to a share of the canvas width (every
// character its own token in paragraphs with CJK or later scripts), drawn
// with the UI's glyph cache at a glyph size of 4..96 pixels and scaled to
// the asked size afterwards.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image_codec/image.h"
#include "media_tools/timeline.h"

namespace tavun::media_tools {

// The caption image for a canvas of width x height; cannot fail.
image_codec::RgbaImage layout_text(const TextBlock& block, uint32_t width, uint32_t height);

// The lines the text breaks into at glyph size `px` within `wrap` pixels.
std::vector<std::string> break_lines(const std::string& text, int32_t px, bool bold, int32_t wrap);

}  // namespace tavun::media_tools
