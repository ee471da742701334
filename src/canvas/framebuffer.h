// canvas: the software raster target of the UI toolkit. A `Framebuffer` is
// one 32-bit ARGB word per pixel (alpha in the top byte, row-major, stride =
// width) with a half-open clip rectangle; every primitive here draws only
// inside the clip, stores opaque pixels and blends by one rule:
//   a = 0 leaves the pixel, a = 255 stores the colour, anything else gives
//   (source * a + destination * (255 - a)) / 255 per channel, alpha 255.
// Integer primitives use the colour's own alpha; the anti-aliased ones use
// round(min(coverage, 1) * alpha), coverage measured at pixel centres.
// Text goes through the glyph cache (font/font.h); images are
// image_codec::RgbaImage words in the same layout.
//
// Sizes: every pixel count is computed in 64 bits and refused above
// image_codec::MAX_PIXELS before anything is allocated (`create` returns the
// refusal, `resize` leaves the buffer as it was and answers false).
//
// Frame buffers carry no lock: one owner (a window, a canvas widget, an
// export) uses each from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "font/font.h"
#include "image_codec/image.h"
#include "support/result.h"

namespace tavun::canvas {

struct Clip {
    int32_t x0 = 0, y0 = 0, x1 = 1, y1 = 1;
};

// The pixels an opaque fill_rounded_rect_aa of (x, y, w, h, radius) is
// about to overwrite whole: its straight parts, corners left out. A fill
// beneath it may leave them as they are (the result is the same).
struct OpaqueCover {
    int32_t x = 0, y = 0, w = 0, h = 0, radius = 0;
};

struct PointF {
    float x, y;
};

// The pixel size of a UI font size: classes 1..4 give 14, 22, 28, 36; 0 and
// below and 5..7 give 14 x size clamped to 8..96; 8 and above are pixels.
int32_t resolve_font_size(int32_t size);

class Framebuffer {
public:
    std::vector<uint32_t> pixels{0xFFFFFFFFu};
    Clip clip{};
    int32_t width = 1;
    int32_t height = 1;

    // A 1 x 1 white buffer.
    Framebuffer() = default;
    // max(width, 1) x max(height, 1) opaque white pixels, clip = the whole
    // buffer; refuses ("canvas: frame buffer too large: W x H") a pixel
    // count above image_codec::MAX_PIXELS, and an allocation failure
    // ("canvas: out of memory").
    static support::Result<Framebuffer, std::string> create(int32_t width, int32_t height);

    // Every pixel becomes `colour` exactly (no blending, clip ignored).
    void clear(uint32_t colour);
    // New size (each dimension at least 1): the words keep their index, the
    // array is cut or extended with white; the clip is reset in every case.
    // A size above the pixel limit is refused: nothing changes but the clip,
    // and the answer is false.
    bool resize(int32_t width, int32_t height);
    // "P6\n<w> <h>\n255\n" and R, G, B of every pixel in array order.
    std::string export_ppm() const;
    // The frame as PNG bytes. The encoder reads the frame's own words, lent
    // for the call (a frame may be a gigabyte: no copy is made); with
    // `opaque` every alpha reads 255, and only a frame holding a word that
    // is not opaque is copied for it.
    support::TextResult<std::string> export_png(bool opaque = false);

    // Integer primitives (device pixels; colour last).
    void fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour);
    void draw_rect_outline(int32_t x, int32_t y, int32_t w, int32_t h, int32_t thickness, uint32_t colour);
    void draw_rounded_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, uint32_t colour);
    void draw_rounded_rect_outline(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, int32_t thickness,
                                   uint32_t colour);
    void fill_rounded_rect_aa(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, uint32_t colour);
    // The same, leaving out the pixels `cover` will overwrite: for shadows
    // painted right beneath an opaque box.
    void fill_rounded_rect_aa_under(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, uint32_t colour,
                                    const OpaqueCover& cover);
    void stroke_rounded_rect_aa(int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, int32_t thickness,
                                uint32_t colour);
    void draw_circle(int32_t cx, int32_t cy, int32_t r, uint32_t colour);
    void draw_line_thick(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t thickness, uint32_t colour);
    void draw_checkmark(int32_t x, int32_t y, int32_t size, int32_t thickness, uint32_t colour);
    void draw_chevron_down(int32_t x, int32_t y, int32_t size, int32_t thickness, uint32_t colour);

    // Anti-aliased primitives (float device pixels; colour first).
    void fill_circle_aa(uint32_t colour, float cx, float cy, float r);
    void stroke_arc_aa(uint32_t colour, float cx, float cy, float r, float width, float start, float sweep);
    void stroke_segment_aa(uint32_t colour, float x0, float y0, float x1, float y1, float width);
    void fill_polygon_aa(const std::vector<PointF>& points, uint32_t colour);

    // Text: the glyph's top-left corner at (x, y); a colour with alpha 0
    // draws opaque.
    void blend_glyph(int32_t x, int32_t y, const font::Glyph& glyph, uint32_t colour);
    void draw_text(int32_t x, int32_t y, std::string_view text, int32_t size, uint32_t colour);
    void draw_text_weighted(int32_t x, int32_t y, std::string_view text, int32_t size, uint32_t colour, bool bold);
    // The same with glyphs of `px_size` pixels as given: no UI size classes
    // (the painter passes sizes it has already scaled).
    void draw_text_px(int32_t x, int32_t y, std::string_view text, int32_t px_size, uint32_t colour, bool bold);
    std::pair<int32_t, int32_t> compute_text_width(std::string_view text, int32_t size) const;

    // The source rectangle of `image` stretched bilinearly onto the
    // destination rectangle, with rounded corners and an opacity.
    void blit_image(const image_codec::RgbaImage& image, float src_x, float src_y, float src_w, float src_h,
                    int32_t x, int32_t y, int32_t w, int32_t h, float opacity, int32_t radius);

private:
    // Blends `colour`'s RGB at alpha a into the pixel at (x, y), which the
    // caller has checked against the clip.
    void blend_at(int64_t x, int64_t y, uint32_t colour, uint32_t a) {
        uint32_t& p = pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
        p = blend(p, colour, a);
    }
    // One pixel of an integer primitive: clipped, blended by the colour's alpha.
    void plot(int64_t x, int64_t y, uint32_t colour);
    // One pixel of an anti-aliased primitive: its coverage turned into alpha.
    void plot_coverage(int64_t x, int64_t y, float coverage, uint32_t colour);
    bool in_clip(int64_t x, int64_t y) const { return x >= clip.x0 && x < clip.x1 && y >= clip.y0 && y < clip.y1; }
    void quarter_disc(int64_t cx, int64_t cy, int sx, int sy, int64_t r, int64_t inner, uint32_t colour);
    void aa_corner(int64_t bx, int64_t by, int64_t r, int64_t cx, int64_t cy, float ring, uint32_t colour);
    // Columns [c0, c1) of one row (already clipped) blended with the colour.
    void fill_row(int64_t row, int64_t c0, int64_t c1, uint32_t colour);
    void fill_rect_under(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour, const OpaqueCover* cover);
    void bresenham(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t colour);

public:
    // The blending rule on one pixel word.
    static uint32_t blend(uint32_t dst, uint32_t colour, uint32_t a) {
        if (a == 0) return dst;
        if (a >= 255) return 0xFF000000u | (colour & 0xFFFFFFu);
        uint32_t out = 0xFF000000u;
        for (int shift = 0; shift <= 16; shift += 8) {
            uint32_t s = (colour >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
            out |= ((s * a + d * (255 - a)) / 255) << shift;
        }
        return out;
    }
};

}  // namespace tavun::canvas
