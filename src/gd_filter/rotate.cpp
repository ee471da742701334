// Fixed-point bilinear sampling for rotation.
#include "gd_filter/rotate.h"

#include <algorithm>
#include <cmath>

namespace tavun::gd_filter {

RotateContext rotate_context(std::vector<int64_t> source, int64_t width, int64_t height, int64_t dw, int64_t dh,
                             double degrees, int64_t background) {
    RotateContext c;
    // Takes over the pixel vector, which must hold width * height values for rotate_sample's
    // indexing.
    c.source = std::move(source);
    c.width = width;
    c.height = height;
    c.cx = dw / 2;
    c.cy = dh / 2;
    const double rad = degrees * 0.017453292519943295;
    c.sin256 = static_cast<int64_t>(std::sin(rad) * 256.0);
    c.cos256 = static_cast<int64_t>(std::cos(rad) * 256.0);
    c.half_w256 = (width / 2) * 256;
    c.half_h256 = (height / 2) * 256;
    c.background = background;
    return c;
}

int64_t rotate_sample(const RotateContext& ctx, int64_t x, int64_t y) {
    const int64_t di = (y - ctx.cy) * 256, dj = (x - ctx.cx) * 256;
    // Offset and sine are both in 1/256 units, so each product is shifted back by 8; the 128 adds
    // half a pixel.
    const int64_t mp = ((dj * ctx.sin256) >> 8) + ((di * ctx.cos256) >> 8) + 128 + ctx.half_h256;
    const int64_t np = ((dj * ctx.cos256) >> 8) - ((di * ctx.sin256) >> 8) + 128 + ctx.half_w256;
    const int64_t m = mp >> 8, n = np >> 8;
    // Excluding the last row and column guarantees that m + 1 and n + 1 exist.
    if (!(m >= 0 && m < ctx.height - 1 && n >= 0 && n < ctx.width - 1)) return ctx.background;
    auto at = [&](int64_t row, int64_t col) { return ctx.source[static_cast<size_t>(row * ctx.width + col)]; };
    const int64_t p1 = at(m + 1, n + 1);
    int64_t p2 = p1, p3 = p1, p4 = p1;
    // Where the block would cross the edge, all four samples stay p1 and nothing beyond the source
    // is read.
    if (m + 2 < ctx.height && n + 2 < ctx.width) {
        p2 = at(m + 1, n + 2);
        p3 = at(m + 2, n + 1);
        p4 = at(m + 2, n + 2);
    }
    const int64_t f = mp & 0xFF, g = np & 0xFF;
    // The fractions share out a weight of 256: f = 64 and g = 128 give 96, 96, 32 and 32.
    // Truncation can only lower the total.
    const int64_t w1 = ((256 - f) * (256 - g)) >> 8, w2 = ((256 - f) * g) >> 8, w3 = (f * (256 - g)) >> 8,
                  w4 = (f * g) >> 8;
    int64_t out = 0;
    for (int shift : {0, 8, 16, 24}) {
        // Alpha has 7 bits.
        const int64_t mask = shift == 24 ? 0x7F : 0xFF;
        auto ch = [&](int64_t p) { return (p >> shift) & mask; };
        int64_t v = (ch(p1) * w1 + ch(p2) * w2 + ch(p3) * w3 + ch(p4) * w4) >> 8;
        v = std::clamp<int64_t>(v, 0, mask == 0x7F ? 127 : 255);
        out |= v << shift;
    }
    return out;
}

}  // namespace tavun::gd_filter
