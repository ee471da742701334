// font::cjk_font: the built-in 16x16 one-bit glyphs. 84 code points have a
// designed glyph (CJK punctuation, brackets, the colon and parentheses, the
// heavy plus and minus, the circular arrows and the ideographs the client's
// own texts use most); every other code point gets a generated placeholder:
// a box with three bars and a middle stroke placed by a hash of the code
// point, so different unknown characters look different and the same one
// always looks the same.
//
// Row r is a 16-bit word, bit 15 the leftmost pixel, row 0 the top. Built
// glyphs are kept in a process-wide cache behind its own mutex (held only
// for lookup and store), bounded at CACHE_LIMIT entries: a store into a
// full cache empties it first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavun::font::cjk_font {

using Rows = std::array<uint16_t, 16>;

inline constexpr size_t CACHE_LIMIT = 4096;

// The designed glyph or the placeholder, through the cache. Never fails.
Rows get_cjk_glyph(uint32_t code_point);
// The designed glyph of a code point, when it has one.
std::optional<Rows> designed_glyph(uint32_t code_point);
// The generated placeholder.
Rows placeholder_glyph(uint32_t code_point);
// Stores a built glyph in the cache.
void cache_glyph(uint32_t code_point, const Rows& rows);
// Entries in the cache (tests).
size_t cache_size();

}  // namespace tavun::font::cjk_font
