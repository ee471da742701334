/*
 * Each drawing call rounds its logical edges to device pixels, fades its colour by the current
 * opacity and passes both to the frame buffer, whose clip bounds the result. Edges are added in
 * logical units first and rounded afterwards, with saturating sums, so huge coordinates stick at
 * the int32 limits instead of wrapping. Text is measured at the device font size and divided back
 * by the scale, which keeps callers in logical units. The shadow and the clip calls change the
 * clip that the frame buffer holds, so each narrowing has to be undone before unrelated drawing.
 */
#include "ui/render/painter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "font/font.h"

namespace tavun::ui::render {

namespace {
template <class F>
int32_t round_sat_impl(F v) {
    // NaN compares false with both limits below, so without this test it would reach the integer
    // cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    const F r = std::round(v);
    // As a float this limit becomes 2147483648, and the next smaller float is 2147483520, so
    // whatever passes the test fits the cast.
    if (r >= F(2147483647.0)) return std::numeric_limits<int32_t>::max();
    if (r <= F(-2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// The sum is formed in 64 bits and then clamped: 2147483000 + 1000 gives 2147483647 rather than a
// negative number.
int32_t add_sat(int32_t a, int32_t b) {
    const int64_t s = int64_t{a} + b;
    return static_cast<int32_t>(std::clamp<int64_t>(s, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

int32_t sub_sat(int32_t a, int32_t b) {
    const int64_t s = int64_t{a} - b;
    return static_cast<int32_t>(std::clamp<int64_t>(s, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}
}  // namespace

int32_t round_sat(float v) { return round_sat_impl(v); }
int32_t round_sat(double v) { return round_sat_impl(v); }

// A negative opacity counts as 0, and halves round up: alpha 255 at opacity 0.5 is 127.5 and
// becomes 128.
uint32_t Painter::faded_alpha(uint32_t alpha) const {
    if (opacity >= 1.0f) return alpha;
    const int32_t a = round_sat(std::max(opacity, 0.0f) * static_cast<float>(alpha));
    return static_cast<uint32_t>(std::clamp(a, 0, 255));
}

uint32_t Painter::faded(uint32_t colour) const {
    if (opacity >= 1.0f) return colour;
    return (faded_alpha(colour >> 24) << 24) | (colour & 0xFFFFFFu);
}

int32_t Painter::text_px(int32_t size) const {
    const int32_t s = R(size);
    return s < 7 ? 6 : s;
}

int32_t Painter::hairline() const { return std::max(R(1), 1); }

// The width comes from the two rounded edges, not from rounding w. At scale 1.5, x = 1 with w = 1
// covers device 2 to 3 and x = 2 with w = 1 covers 3 to 5; a separately rounded width of 2 would
// make the first overlap the second.
Painter::DeviceRect Painter::device(int32_t x, int32_t y, int32_t w, int32_t h) const {
    const int32_t x0 = R(x), y0 = R(y), x1 = R(add_sat(x, w)), y1 = R(add_sat(y, h));
    return {x0, y0, sub_sat(x1, x0), sub_sat(y1, y0)};
}

void Painter::rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour) {
    const DeviceRect d = device(x, y, w, h);
    fb.fill_rect(d.x, d.y, d.w, d.h, faded(colour));
}

void Painter::rrect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, uint32_t colour) {
    const DeviceRect d = device(x, y, w, h);
    fb.fill_rounded_rect_aa(d.x, d.y, d.w, d.h, R(radius), faded(colour));
}

// The thickness is raised to one device pixel, so a thin border stays visible at small scales.
void Painter::rrect_stroke(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, int32_t thickness,
                           uint32_t colour) {
    const DeviceRect d = device(x, y, w, h);
    fb.stroke_rounded_rect_aa(d.x, d.y, d.w, d.h, R(radius), std::max(R(thickness), 1), faded(colour));
}

void Painter::hline(int32_t x, int32_t y, int32_t w, uint32_t colour) {
    const int32_t x0 = R(x);
    fb.fill_rect(x0, R(y), sub_sat(R(add_sat(x, w)), x0), hairline(), faded(colour));
}

void Painter::vline(int32_t x, int32_t y, int32_t h, uint32_t colour) {
    const int32_t y0 = R(y);
    fb.fill_rect(R(x), y0, hairline(), sub_sat(R(add_sat(y, h)), y0), faded(colour));
}

void Painter::image(const image_codec::RgbaImage& img, float sx, float sy, float sw, float sh, int32_t x, int32_t y,
                    int32_t w, int32_t h, int32_t radius) {
    // An image has no single colour to fade, so the opacity goes along as its own argument; the
    // source rectangle stays in image units, unscaled.
    const DeviceRect d = device(x, y, w, h);
    fb.blit_image(img, sx, sy, sw, sh, d.x, d.y, d.w, d.h, opacity, R(radius));
}

void Painter::shadow(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, int32_t blur,
                     const theme::Theme& t, std::optional<uint32_t> box_fill) {
    if (blur < 1) return;
    canvas::OpaqueCover cover;
    // The test uses the faded fill: an opaque box drawn at opacity 0.5 lets the shadow show
    // through, so the cover then stays at its default and the layers are drawn in full.
    if (box_fill && (faded(*box_fill) >> 24) == 255) {
        const DeviceRect d = device(x, y, w, h);
        cover = {d.x, d.y, d.w, d.h, R(radius)};
    }
    const int32_t n = 2 * std::min(blur, 6);
    const float a = static_cast<float>(t.shadow >> 24);
    // The theme's alpha is shared out among the overlapping layers: alpha 100 with blur 6 gives 12
    // layers of 100 / 19.2, cut to 5. The minimum of 1 keeps a faint shadow from vanishing here,
    // though fading can still bring it to 0.
    uint32_t layer_alpha = static_cast<uint32_t>(std::max(a / (static_cast<float>(n) * 1.6f), 1.0f));
    layer_alpha = faded_alpha(layer_alpha);
    const uint32_t colour = (layer_alpha << 24) | (t.shadow & 0xFFFFFFu);
    const int32_t b = blur / 2;
    // The layers are drawn band by band of rows, every layer in each band
    // before the next band: each pixel is blended by the same layers in the
    // same order as layer after layer over the whole shadow, but its rows
    // stay in the cache while all layers pass over them.
    const int32_t top_all = R(sub_sat(add_sat(y, b), n / 3));
    // These bounds repeat the edges of layer k = n, which contains the smaller ones. With n = 12
    // it reaches 4 above and 8 below the box before the offset b, so changing the layer formulas
    // in the loop means changing these too.
    const int32_t bottom_all = R(add_sat(add_sat(add_sat(y, h), b), n - n / 3));
    const int32_t width_all = std::max(sub_sat(R(add_sat(add_sat(x, w), n - n / 2)), R(sub_sat(x, n / 2))), 1);
    const canvas::Clip saved = fb.clip;
    const int32_t y0 = std::max(saved.y0, top_all), y1 = std::min(saved.y1, bottom_all);
    if (y0 >= y1) return;
    // A band holds about 16384 pixels, so a shadow 400 wide gets 40 rows, and a very wide one
    // still gets 4. The width is at least 1, which rules out division by zero.
    const int32_t band = std::max(16384 / width_all, 4);
    for (int32_t by = y0; by < y1; by = static_cast<int32_t>(std::min<int64_t>(int64_t{by} + band, y1))) {
        fb.clip.y0 = by;
        fb.clip.y1 = static_cast<int32_t>(std::min<int64_t>(int64_t{by} + band, y1));
        // Each smaller k draws a tighter layer over the larger ones, so the alpha builds up
        // towards the box while the outer rim gets a single layer.
        for (int32_t k = n; k >= 1; --k) {
            const int32_t left = sub_sat(x, k / 2);
            const int32_t right = add_sat(add_sat(x, w), k - k / 2);
            const int32_t top = sub_sat(add_sat(y, b), k / 3);
            const int32_t bottom = add_sat(add_sat(add_sat(y, h), b), k - k / 3);
            const int32_t l = R(left), tp = R(top);
            fb.fill_rounded_rect_aa_under(l, tp, sub_sat(R(right), l), sub_sat(R(bottom), tp),
                                          R(add_sat(radius, k / 2)), colour, cover);
        }
    }
    fb.clip = saved;
}

canvas::Clip Painter::push_clip(int32_t x, int32_t y, int32_t w, int32_t h) {
    const int32_t nx0 = R(x), ny0 = R(y), nx1 = R(add_sat(x, w)), ny1 = R(add_sat(y, h));
    const canvas::Clip saved = fb.clip;
    canvas::Clip c;
    c.x0 = std::max(nx0, saved.x0);
    c.y0 = std::max(ny0, saved.y0);
    // When the rectangles do not meet, the end is pulled up to the start, giving an empty clip
    // instead of an inverted one: 150 to 200 inside 0 to 100 becomes 150 to 150.
    c.x1 = std::max(std::min(nx1, saved.x1), c.x0);
    c.y1 = std::max(std::min(ny1, saved.y1), c.y0);
    fb.clip = c;
    return saved;
}

void Painter::arc(uint32_t colour, float cx, float cy, float r, float width, float start, float sweep) {
    fb.stroke_arc_aa(faded(colour), cx * scale, cy * scale, r * scale, width * scale, start, sweep);
}

void Painter::disc(uint32_t colour, float cx, float cy, float r) {
    fb.fill_circle_aa(faded(colour), cx * scale, cy * scale, r * scale);
}

void Painter::segment(uint32_t colour, float x0, float y0, float x1, float y1, float width) {
    fb.stroke_segment_aa(faded(colour), x0 * scale, y0 * scale, x1 * scale, y1 * scale, width * scale);
}

void Painter::polygon(const std::vector<canvas::PointF>& points, uint32_t colour) {
    fb.fill_polygon_aa(points, faded(colour));
}

void Painter::text(int32_t x, int32_t y, std::string_view s, int32_t size, uint32_t colour) {
    fb.draw_text_px(R(x), R(y), s, text_px(size), faded(colour), false);
}

void Painter::text_styled(int32_t x, int32_t y, std::string_view s, int32_t size, uint32_t colour, bool bold,
                          bool underline) {
    const int32_t px = text_px(size);
    const uint32_t c = faded(colour);
    const int32_t x0 = R(x);
    fb.draw_text_px(x0, R(y), s, px, c, bold);
    if (!underline) return;
    const int32_t dw = font::measure_text_weighted(s, px, bold).first;
    // The device width returns to logical units and is then rounded as an edge, so the underline
    // ends where a rectangle sized from text_w_weighted would.
    const int32_t d = round_sat(static_cast<float>(dw) / scale);
    const int32_t th = text_h(s, size);
    fb.fill_rect(x0, R(add_sat(add_sat(y, th), 1)), sub_sat(R(add_sat(x, d)), x0), hairline(), c);
}

void Painter::text_vcenter(int32_t x, int32_t y, int32_t h, std::string_view s, int32_t size, uint32_t colour,
                           bool bold) {
    // For text taller than the box the difference is negative, which moves the text up so that it
    // overhangs both sides about equally.
    const int32_t th = text_h(s, size);
    fb.draw_text_px(R(x), R(add_sat(y, sub_sat(h, th) / 2)), s, text_px(size), faded(colour), bold);
}

int32_t Painter::text_w_weighted(std::string_view s, int32_t size, bool bold) const {
    // Measuring at the drawn size follows the real glyph widths: at scale 1.5 a size of 14 is
    // measured at 21, and a result of 100 pixels is returned as 67.
    const int32_t dw = font::measure_text_weighted(s, text_px(size), bold).first;
    return round_sat(static_cast<float>(dw) / scale);
}

int32_t text_h(std::string_view text, int32_t size) {
    return font::measure_text_weighted(text.empty() ? std::string_view("Ag") : text, size, false).second;
}

}  // namespace tavun::ui::render
