// font::font_ct: the outline glyph source behind the glyph cache. Its fonts
// are the files the setting names (TAVUN_FONTS: file paths separated by
// ':'; "none" or an empty value gives the empty source), by default the
// system's: fontconfig's sans-serif and its CJK sans-serif as the fallback
// (font/font_ct/fontconfig.h), then Debian's DejaVu Sans and WenQuanYi Zen
// Hei by path. The first font that loads is the
// default UI font: it gives every glyph's cell height and baseline; a
// character it lacks comes from the first later font that has it. The
// empty source has no glyph at all, so the built-in bitmaps draw all text:
// the deterministic source of tests and golden frames. When no outline font
// loads although one was wanted, one line on standard error says so.
//
// Fonts are read whole when first needed, under the source's own mutex;
// rasterising reads them without a lock (faces never change once loaded).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::font::font_ct {

inline constexpr const char* FONTS_SETTING = "TAVUN_FONTS";
inline constexpr const char* DEFAULT_FONTS =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

struct RasterGlyph {
    std::vector<uint8_t> bitmap;
    uint32_t width = 0, height = 0;
    int32_t advance = 0;
};

// Coverage bitmap of a code point at pixel size `size`: width the rounded
// advance (at least 1), height max(size, ceil(ascent) + ceil(descent)) of
// the default UI font, baseline ceil(ascent) below the top; nothing when
// no font has the character (or the source is empty). Bold is made from
// this glyph by font::embolden.
std::optional<RasterGlyph> rasterize_glyph(uint32_t code_point, int32_t size);

// Replaces the source by the one `setting` names (the value TAVUN_FONTS
// would have). Until called, the source is read from the environment at
// first use. font::use_fonts is the one caller: it also empties the caches.
void configure(std::optional<std::string_view> setting);

// The number of fonts loaded (0 for the empty source).
size_t font_count();

}  // namespace tavun::font::font_ct
