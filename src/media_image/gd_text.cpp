// GdImage::draw_text and GdImage::ttf_text: text on an image and the box
// it takes. Text coordinates (u along the text from the pen origin, v down
// from the baseline or the top) map to the image as
//   (x + u cos t + v sin t, y - u sin t + v cos t),
// t the angle in radians (32-bit float), each coordinate rounded half away
// from zero, saturating to the 32-bit range, NaN giving 0.
#include <algorithm>
#include <climits>
#include <cmath>

#include "font/cjk_font/cjk_font.h"
#include "font/font.h"
#include "media_image/gd_image.h"
#include "value/utf8.h"

namespace tavun::media_image {

namespace {

int32_t round_sat(float v) {
    if (std::isnan(v)) return 0;
    const float r = std::round(v);
    if (r >= 2147483647.0f) return INT32_MAX;
    if (r <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(r);
}

struct Placement {
    float x, y, c, s;
    int32_t px(float u, float v) const { return round_sat(x + u * c + v * s); }
    int32_t py(float u, float v) const { return round_sat(y - u * s + v * c); }
};

Placement place(int32_t x, int32_t y, float angle) {
    const float t = angle * 0.017453292f;
    return {static_cast<float>(x), static_cast<float>(y), std::cos(t), std::sin(t)};
}

}  // namespace

GdImage::TextBox GdImage::draw_text(std::string_view text, int32_t size, int32_t x, float angle, int32_t y,
                                    uint32_t word, bool baseline, bool draw) {
    const int32_t s = std::clamp(size, 6, 96);
    const float ascent = std::round(static_cast<float>(s) * 0.8f);
    const float b = baseline ? ascent : 0.0f;
    const Placement pl = place(x, y, angle);
    const uint32_t A = word >> 24;
    int64_t pen = 0;
    int32_t line = s;
    const char* cur = text.data();
    const char* end = cur + text.size();
    uint32_t cp = 0;
    while (value::next_utf8_char(cur, end, cp)) {
        const font::GlyphRef g = font::get_glyph_weighted(cp, s, false);
        // A glyph whose box lies wholly off the image is only measured: text
        // running far past the edge costs one step per character, not a
        // visit of every pixel of every glyph.
        bool on_image = false;
        if (draw) {
            const float u0 = static_cast<float>(pen), u1 = u0 + static_cast<float>(g->width);
            const float v0 = -b, v1 = static_cast<float>(g->height) - b;
            int32_t x0 = INT32_MAX, x1 = INT32_MIN, y0 = INT32_MAX, y1 = INT32_MIN;
            for (float u : {u0, u1})
                for (float v : {v0, v1}) {
                    x0 = std::min(x0, pl.px(u, v)), x1 = std::max(x1, pl.px(u, v));
                    y0 = std::min(y0, pl.py(u, v)), y1 = std::max(y1, pl.py(u, v));
                }
            on_image = x1 >= 0 && y1 >= 0 && x0 < width && y0 < height;
        }
        if (on_image && g->bitmap.size() >= size_t{g->width} * g->height) {
            support::work::add(support::work::GLYPH_PIXELS, uint64_t{g->width} * g->height);
            for (uint32_t i = 0; i < g->height; i++)
                for (uint32_t j = 0; j < g->width; j++) {
                    const uint32_t k = g->bitmap[size_t{i} * g->width + j];
                    if (k == 0) continue;
                    const float u = static_cast<float>(pen + j), v = static_cast<float>(i) - b;
                    const int32_t px = pl.px(u, v), py = pl.py(u, v);
                    if (!inside(px, py)) continue;
                    const uint32_t O = k * A / 255;
                    uint32_t& dst = pixels[index(px, py)];
                    if (alpha_blending) {
                        if (O == 0) continue;
                        dst = blend(dst, (O << 24) | (word & 0xFFFFFFu));
                    } else {
                        dst = (O << 24) | (word & 0xFFFFFFu);
                    }
                }
        }
        pen += g->advance;
        line = std::max<int32_t>(line, static_cast<int32_t>(g->height));
    }
    const float W = static_cast<float>(pen);
    const float D = baseline ? static_cast<float>(line) - ascent : 0.0f;
    const float U = baseline ? ascent : -static_cast<float>(line);
    return {pl.px(0, D), pl.py(0, D), pl.px(W, D), pl.py(W, D), pl.px(W, -U), pl.py(W, -U), pl.px(0, -U), pl.py(0, -U)};
}

GdImage::TextBox GdImage::ttf_text(int32_t x, int32_t y, uint32_t word, float size, float angle,
                                   std::string_view text) {
    const float F = std::max(size / 16.0f, 0.5f);
    const Placement pl = place(x, y, angle);
    float pen = 0.0f;
    bool any = false;
    int32_t minx = 0, maxx = 0, miny = 0, maxy = 0;
    const char* cur = text.data();
    const char* end = cur + text.size();
    uint32_t cp = 0;
    while (value::next_utf8_char(cur, end, cp)) {
        const font::cjk_font::Rows rows = font::cjk_font::get_cjk_glyph(cp);
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 16; c++) {
                if (!((rows[size_t(r)] >> (15 - c)) & 1)) continue;
                const float u = pen + static_cast<float>(c) * F, v = static_cast<float>(r - 14) * F;
                const int32_t px = pl.px(u, v), py = pl.py(u, v);
                put_pixel(px, py, word);
                if (!any) {
                    minx = maxx = px;
                    miny = maxy = py;
                    any = true;
                } else {
                    minx = std::min(minx, px), maxx = std::max(maxx, px);
                    miny = std::min(miny, py), maxy = std::max(maxy, py);
                }
            }
        pen += font::is_cjk_wide(cp) ? size : 0.6f * size;
    }
    if (!any) return {x, y, x, y, x, y, x, y};
    return {minx, maxy, maxx, maxy, maxx, miny, minx, miny};
}

}  // namespace tavun::media_image
