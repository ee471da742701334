// ui/mod/limits: the largest window and drawing surface a script may ask
// for. Sizes from scripts are taken as 64-bit numbers and checked here
// before anything is stored or allocated, so no size near 2^31 can overflow
// width x height later (a frame buffer is width x height x scale^2 words).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavun::ui {

// Logical pixels per side; 16384 x 16384 is exactly the frame buffer's
// pixel limit (image_codec::MAX_PIXELS).
inline constexpr int64_t MAX_SURFACE_SIDE = 16384;

// None when neither side is above MAX_SURFACE_SIDE (callers raise small or
// negative sides to their own minimum); else the refusal
// "{what}(): size {w} x {h} is above the limit of 16384 x 16384".
std::optional<std::string> surface_size_refusal(std::string_view what, int64_t width, int64_t height);

}  // namespace tavun::ui
