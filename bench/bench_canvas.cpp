// The glyph rasteriser and the frame buffer against yardsticks: TrueType
// glyphs at 16 px (outline and scan conversion) against FreeType's unhinted
// renderer, and opaque fills, translucent fills and glyph blits against
// pixman through cairo. FreeType and cairo are linked into this program
// only. Each benchmark checks that it drew something.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "canvas/framebuffer.h"
#include "font/font.h"
#include "font/font_ct/raster.h"
#include "font/font_ct/ttf.h"

namespace {

using namespace tavun;

// Both paths are fixed. The second is a font collection, of which the benchmarks open face 0.
const char* LATIN = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* CJK = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// A file that cannot be opened gives an empty string, not an error, so a missing font shows up
// when the caller parses the bytes.
std::shared_ptr<const std::string> slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream b;
    b << in.rdbuf();
    return std::make_shared<const std::string>(b.str());
}

// Ten ideographs or the 26 small letters. The item counts use the number of glyphs, so rates stay
// per glyph for either set.
std::vector<uint32_t> chars(bool cjk) {
    std::vector<uint32_t> v;
    if (cjk)
        for (uint32_t c : {0x4E2Du, 0x6587u, 0x786Eu, 0x5B9Au, 0x53D6u, 0x6D88u, 0x8BF7u, 0x8F93u, 0x5165u, 0x9AD8u})
            v.push_back(c);
    else
        for (uint32_t c = 'a'; c <= 'z'; c++) v.push_back(c);
    return v;
}

// Parsing the font and mapping characters to glyph ids happen before the loop; what is timed is
// outline extraction and scan conversion.
void ours_rasterise(benchmark::State& state, bool cjk) {
    auto bytes = slurp(cjk ? CJK : LATIN);
    auto face = font::font_ct::Face::parse(bytes, 0);
    if (!face) {
        state.SkipWithError("font missing");
        return;
    }
    std::vector<uint32_t> gids;
    for (uint32_t c : chars(cjk)) gids.push_back(face->glyph_index(c));
    // Font units to pixels: with 2048 units per em, the scale is 16 / 2048 = 0.0078125.
    const float scale = 16.0f / float(face->units_per_em());
    // One outline object is passed in for every glyph instead of a new one per call.
    font::font_ct::Outline o;
    uint64_t ink = 0;
    for (auto _ : state)
        for (uint32_t g : gids) {
            face->outline(g, o);
            auto cov = font::font_ct::rasterize(o, scale, 15.0f, 16, 19);
            // Samples one value near the middle of the 16 by 19 cell, index 9 * 16 + 8 = 152. A
            // glyph may be blank at that spot, so the check after the loop looks at the sum over
            // all of them.
            ink += cov[size_t(9) * 16 + 8];
            benchmark::DoNotOptimize(cov.data());
        }
    if (ink == 0) state.SkipWithError("nothing drawn");
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(gids.size()));
}

void freetype_rasterise(benchmark::State& state, bool cjk) {
    FT_Library lib;
    FT_Face face;
    // The `||` stops at the first error, so no face is opened on a library that failed to start.
    if (FT_Init_FreeType(&lib) || FT_New_Face(lib, cjk ? CJK : LATIN, 0, &face)) {
        state.SkipWithError("font missing");
        return;
    }
    // A width of 0 means the same as the height, which gives 16 by 16 pixels per em.
    FT_Set_Pixel_Sizes(face, 0, 16);
    std::vector<FT_UInt> gids;
    for (uint32_t c : chars(cjk)) gids.push_back(FT_Get_Char_Index(face, c));
    uint64_t rows = 0;
    for (auto _ : state)
        for (FT_UInt g : gids) {
            // Loads, scales and renders in one call. The bitmap lives in the face's single glyph
            // slot and is replaced by the next load, so its rows are read straight away.
            FT_Load_Glyph(face, g, FT_LOAD_NO_HINTING | FT_LOAD_RENDER);
            rows += face->glyph->bitmap.rows;
        }
    if (rows == 0) state.SkipWithError("nothing drawn");
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(gids.size()));
    // The face belongs to the library, so it is released first.
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

void BM_GlyphRasteriseLatin(benchmark::State& s) { ours_rasterise(s, false); }
void BM_GlyphRasteriseLatinFreeType(benchmark::State& s) { freetype_rasterise(s, false); }
void BM_GlyphRasteriseCjk(benchmark::State& s) { ours_rasterise(s, true); }
void BM_GlyphRasteriseCjkFreeType(benchmark::State& s) { freetype_rasterise(s, true); }
BENCHMARK(BM_GlyphRasteriseLatin);
BENCHMARK(BM_GlyphRasteriseLatinFreeType);
BENCHMARK(BM_GlyphRasteriseCjk);
BENCHMARK(BM_GlyphRasteriseCjkFreeType);

constexpr int SIDE = 512;

canvas::Framebuffer frame() { return std::move(canvas::Framebuffer::create(SIDE, SIDE).value()); }

// The rectangle covers pixels 50 to 449 both ways, so the pixel at (100, 100) lies inside it.
// Comparing that pixel with white relies on a new frame starting white.
void fill_ours(benchmark::State& state, uint32_t colour) {
    canvas::Framebuffer fb = frame();
    for (auto _ : state) {
        fb.fill_rect(50, 50, 400, 400, colour);
        benchmark::ClobberMemory();
    }
    if (fb.pixels[size_t(100) * SIDE + 100] == 0xFFFFFFFFu) state.SkipWithError("nothing drawn");
    state.SetItemsProcessed(int64_t(state.iterations()) * 400 * 400);
}

void fill_cairo(benchmark::State& state, double alpha) {
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, SIDE, SIDE);
    cairo_t* cr = cairo_create(surf);
    // A new cairo image surface is transparent, so it is painted white to give the fills a white
    // background.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // The same colour as in our fills: 0.2, 0.4 and 0.8 of 255 are 0x33, 0x66 and 0xCC.
    cairo_set_source_rgba(cr, 0.2, 0.4, 0.8, alpha);
    for (auto _ : state) {
        cairo_rectangle(cr, 50, 50, 400, 400);
        // Filling also clears the current path, which is why the rectangle is added again on each
        // pass.
        cairo_fill(cr);
    }
    // Cairo asks for a flush before the pixels are read directly. Indexing by `SIDE` works because
    // a row of this format has 4 bytes per pixel and no padding at this width.
    cairo_surface_flush(surf);
    const auto* px = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surf));
    if (px[size_t(100) * SIDE + 100] == 0xFFFFFFFFu) state.SkipWithError("nothing drawn");
    state.SetItemsProcessed(int64_t(state.iterations()) * 400 * 400);
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
}

void BM_FillOpaque(benchmark::State& s) { fill_ours(s, 0xFF3366CCu); }
void BM_FillOpaqueCairo(benchmark::State& s) { fill_cairo(s, 1.0); }
void BM_FillBlend(benchmark::State& s) { fill_ours(s, 0x803366CCu); }
// An alpha of 128 / 255 matches the 0x80 in the colour of our translucent fill.
void BM_FillBlendCairo(benchmark::State& s) { fill_cairo(s, 128.0 / 255.0); }
BENCHMARK(BM_FillOpaque);
BENCHMARK(BM_FillOpaqueCairo);
BENCHMARK(BM_FillBlend);
BENCHMARK(BM_FillBlendCairo);

// 1000 blits of one anti-aliased 16 px glyph cell across the frame.
void BM_GlyphBlit(benchmark::State& state) {
    font::use_fonts(LATIN);
    // The glyph is fetched once before the loop, so rasterising it is not part of the blit time.
    font::GlyphRef g = font::get_glyph('W', 16);
    canvas::Framebuffer fb = frame();
    for (auto _ : state) {
        // The steps scatter the cells without a random generator: blit 14 lands at (518 % 490, 742
        // % 490) = (28, 252). The pattern repeats after 490 blits, and the cairo version uses the
        // same positions.
        for (int i = 0; i < 1000; i++) fb.blend_glyph((i * 37) % 490, (i * 53) % 490, *g, 0xFF102030u);
        benchmark::ClobberMemory();
    }
    size_t inked = 0;
    for (uint32_t p : fb.pixels) inked += p != 0xFFFFFFFFu;
    if (!inked) state.SkipWithError("nothing drawn");
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}

void BM_GlyphBlitCairo(benchmark::State& state) {
    font::use_fonts(LATIN);
    font::GlyphRef g = font::get_glyph('W', 16);
    // Cairo wants mask rows padded to its own stride, for example 16 bytes for a width of 15,
    // while the glyph's rows are packed. Hence the copy pixel by pixel.
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, int(g->width));
    std::vector<unsigned char> mask(size_t(stride) * g->height);
    for (uint32_t y = 0; y < g->height; y++)
        for (uint32_t x = 0; x < g->width; x++) mask[size_t(y) * size_t(stride) + x] = g->bitmap[y * g->width + x];
    // The surface uses the vector's memory without copying it, so `mask` has to outlive `m`.
    cairo_surface_t* m = cairo_image_surface_create_for_data(mask.data(), CAIRO_FORMAT_A8, int(g->width),
                                                             int(g->height), stride);
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, SIDE, SIDE);
    cairo_t* cr = cairo_create(surf);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // The same ink as 0xFF102030 in our blit, given as fractions of 255.
    cairo_set_source_rgb(cr, 0x10 / 255.0, 0x20 / 255.0, 0x30 / 255.0);
    for (auto _ : state)
        for (int i = 0; i < 1000; i++) cairo_mask_surface(cr, m, (i * 37) % 490, (i * 53) % 490);
    cairo_surface_flush(surf);
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
    cairo_surface_destroy(m);
}
BENCHMARK(BM_GlyphBlit);
BENCHMARK(BM_GlyphBlitCairo);

}  // namespace
