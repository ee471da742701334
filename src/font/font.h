// font: the one glyph source of the runtime. Every piece of text the UI
// measures or paints, and the GD text functions, go through
// `font::get_glyph_weighted` and `font::measure_text_weighted`.
//
// A glyph is a grey coverage bitmap (0 empty .. 255 full ink, row-major)
// whose top edge is the top of the text line, with its width, height (the
// whole line cell) and pen advance. On a miss of the process-wide glyph
// cache a glyph is made, in this order, by the shapes drawn from code
// (tab, line feed, carriage return, space, U+2795, U+2796, U+1F504), by
// the outline fonts of the glyph source (font/ttf.h, the fonts the
// TAVUN_FONTS setting names, see font/source.h), and else by the built-in
// bitmaps: 8x8 ASCII and the 16x16 CJK set (font/cjk_font.h). Bold is
// always synthesised from the regular glyph by `embolden` (one column
// wider, advance + 1); the four whitespace shapes are never emboldened.
//
// Caches: the glyph cache (process-wide, one mutex held for lookup and
// store only, at most GLYPH_CACHE_LIMIT glyphs: a store into a full cache
// empties it first), in front of it a per-thread table of 512 recent
// glyphs (each valid for the font generation it was fetched in), and the
// per-thread measure cache (2048 strings, texts over 4096 bytes never
// stored). A glyph handed out stays valid while its
// holder keeps the reference.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavun::font {

struct Glyph {
    std::vector<uint8_t> bitmap;  // width x height bytes, empty for whitespace
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t advance = 0;
};
using GlyphRef = std::shared_ptr<const Glyph>;

inline constexpr size_t GLYPH_CACHE_LIMIT = 16384;
inline constexpr size_t MEASURE_CACHE_LIMIT = 2048;
inline constexpr size_t MEASURE_TEXT_LIMIT = 4096;

// The CJK blocks that wrapping may break after and the GD dot text sets a
// whole em wide: U+2E80-2EFF, U+3000-303F, U+3400-4DBF, U+4E00-9FFF,
// U+F900-FAFF, U+FF00-FFEF.
constexpr bool is_cjk_wide(uint32_t c) {
    return (c >= 0x2E80 && c <= 0x2EFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// A glyph size below 9 becomes 8, above 96 becomes 96.
int32_t clamp_size(int32_t size);

GlyphRef get_glyph_weighted(uint32_t code_point, int32_t size, bool bold);
inline GlyphRef get_glyph(uint32_t code_point, int32_t size) { return get_glyph_weighted(code_point, size, false); }

// (sum of the advances, line feeds skipped; max(size, tallest glyph)),
// answered from this thread's measure cache when it holds the text.
std::pair<int32_t, int32_t> measure_text_weighted(std::string_view text, int32_t size, bool bold);
inline std::pair<int32_t, int32_t> measure_text(std::string_view text, int32_t size) {
    return measure_text_weighted(text, size, false);
}

// The width measure of markdown layout and the window text selection at a
// scale (device pixels per layout unit, raised to 0.1): the width at
// round(size x scale) (at least 6), divided back by the scale.
using MeasureFn = std::function<uint32_t(std::string_view text, int32_t size, bool bold)>;
MeasureFn measure_scaled(float scale);

// The glyph with one more column (each pixel the larger of itself and its
// left neighbour) and advance + 1; empty glyphs only gain the advance.
Glyph embolden(Glyph glyph);

// Chooses the outline fonts (the value the TAVUN_FONTS setting would have:
// paths separated by ':', "none" for the empty source; nullopt reads the
// environment again) and empties the glyph cache and every thread's measure
// cache. Without a call the environment is read at first use.
void use_fonts(std::optional<std::string_view> setting);

// Raised by every use_fonts: a frame drawn at an older value used other
// glyphs (the UI relays out and repaints).
uint64_t fonts_generation();

// Counts for tests and diagnostics: glyphs in the process-wide cache and
// strings in this thread's measure cache.
size_t glyph_cache_size();
size_t measure_cache_size();

}  // namespace tavun::font
