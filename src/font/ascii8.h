// The built-in 8x8 ASCII glyphs of the fallback path (font.cpp): rows top
// first, bit 7 the leftmost pixel of each row.
#pragma once

#include <array>
#include <cstdint>

namespace tavun::font {

// The 8 rows of U+0020..U+007E; any other code point at or below U+007F
// gets the question-mark shape of control characters.
std::array<uint8_t, 8> ascii_rows(uint32_t code_point);

}  // namespace tavun::font
