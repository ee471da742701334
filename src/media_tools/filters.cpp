// The timeline's clip filters.
#include "media_tools/filters.h"

#include <algorithm>
#include <cmath>

#include "media_tools/colour.h"

namespace tavun::media_tools {

namespace {

// Changes a picture's packed pixels in place, each filter working on the bytes the one before it
// left. Colour adjustment, vignette, chroma key and table lookup run through `per_pixel`, which
// unpacks a pixel to doubles, hands it to a lambda and packs it again, so rounding to bytes
// happens once per filter. The blur needs neighbouring pixels and instead runs `box_line` over
// rows and columns through a second buffer.
struct Rgba {
    double r, g, b, a;
};

// Alpha is the top byte, then red, green and blue: 0x80FF0000 gives a 128, r 255, g 0, b 0. `pack`
// must keep the same order.
Rgba channels(uint32_t p) { return {double(p >> 16 & 0xFF), double(p >> 8 & 0xFF), double(p & 0xFF), double(p >> 24)}; }

uint32_t pack(const Rgba& c) {
    return uint32_t(channel_byte(c.a)) << 24 | uint32_t(channel_byte(c.r)) << 16 | uint32_t(channel_byte(c.g)) << 8 |
           uint32_t(channel_byte(c.b));
}

template <class F>
void per_pixel(image_codec::RgbaImage& image, F f) {
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        Rgba c = channels(image.pixels[i]);
        f(c, i);
        image.pixels[i] = pack(c);
    }
}

// NaN passes through, so a caller that turns the result into an index has to catch it first, as
// `lut` does.
double clamp01(double v) { return std::isnan(v) ? v : std::clamp(v, 0.0, 1.0); }

void colour_adjust(image_codec::RgbaImage& image, double brightness, double contrast, double saturation) {
    per_pixel(image, [&](Rgba& c, size_t) {
        const double l = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
        // Saturation scales the distance from the luma, contrast the distance from mid-grey, and
        // brightness adds a share of 255. With v 200, l 100, saturation 0.5, contrast 2 and
        // brightness 0.1: 150, then 172.5, then 198.
        for (double* v : {&c.r, &c.g, &c.b}) *v = ((*v - l) * saturation + l - 127.5) * contrast + 127.5 + brightness * 255;
    });
}

void vignette(image_codec::RgbaImage& image, double radius, double softness) {
    const double w = image.width, h = image.height;
    per_pixel(image, [&](Rgba& c, size_t i) {
        const double x = double(i % image.width), y = double(i / image.width);
        // Offsets are shares of width and height, so the shape is an ellipse on a picture that is
        // not square; the divisor puts the corners at about 1.
        const double d = std::sqrt((x / w - 0.5) * (x / w - 0.5) + (y / h - 0.5) * (y / h - 0.5)) / 0.7071;
        const double v = clamp01((d - radius) / std::max(softness, 0.000001));
        // Smooth step from 1 inside the radius to 0 past the soft edge; v 0.5 gives k 0.5.
        const double k = 1 - v * v * (3 - 2 * v);
        c.r *= k, c.g *= k, c.b *= k;
    });
}

void chroma_key(image_codec::RgbaImage& image, uint32_t key, double similarity, double smoothness) {
    const Rgba k = channels(key);
    const double kcb = -0.168736 * k.r - 0.331264 * k.g + 0.5 * k.b;
    const double kcr = 0.5 * k.r - 0.418688 * k.g - 0.081312 * k.b;
    per_pixel(image, [&](Rgba& c, size_t) {
        const double cb = -0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b;
        const double cr = 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b;
        // Only the two chroma values are compared, so brightness alone does not separate a pixel
        // from the key.
        const double d = std::sqrt((cb - kcb) * (cb - kcb) + (cr - kcr) * (cr - kcr)) / 255;
        // Multiplying keeps transparency the pixel already had. With similarity 0.2 and smoothness
        // 0.1, a distance of 0.25 halves alpha.
        c.a *= clamp01((d - similarity) / std::max(smoothness, 0.000001));
    });
}

void lut(image_codec::RgbaImage& image, const Lut& t, double intensity) {
    const uint32_t n = t.size;
    // Interpolation needs two entries per axis, and `n - 2` below would wrap for a smaller table.
    if (n < 2) return;
    per_pixel(image, [&](Rgba& c, size_t) {
        double* ch[3] = {&c.r, &c.g, &c.b};
        uint32_t idx[3];
        double frac[3];
        for (int k = 0; k < 3; ++k) {
            const double span = std::max(t.domain_max[size_t(k)] - t.domain_min[size_t(k)], 0.000000001);
            double p = clamp01((*ch[k] / 255 - t.domain_min[size_t(k)]) / span);
            if (std::isnan(p)) p = 0;
            p *= double(n - 1);
            // The cap keeps the upper corner inside the table: at size 33 a full input has p 32,
            // which becomes index 31 with fraction 1.
            idx[k] = std::min(uint32_t(p), n - 2);
            frac[k] = p - idx[k];
        }
        double out[3] = {0, 0, 0};
        for (int corner = 0; corner < 8; ++corner) {
            const uint32_t r = idx[0] + (corner & 1), g = idx[1] + (corner >> 1 & 1), b = idx[2] + (corner >> 2 & 1);
            const double wgt = ((corner & 1) ? frac[0] : 1 - frac[0]) * ((corner >> 1 & 1) ? frac[1] : 1 - frac[1]) *
                               ((corner >> 2 & 1) ? frac[2] : 1 - frac[2]);
            // Red varies fastest in the table, blue slowest.
            const auto& e = t.entries[(size_t(b) * n + g) * n + r];
            for (int k = 0; k < 3; ++k) out[k] += e[size_t(k)] * wgt;
        }
        for (int k = 0; k < 3; ++k) *ch[k] = *ch[k] * (1 - intensity) + out[k] * 255 * intensity;
    });
}

// One running-sum box pass over a line of n pixels read at `at(i)` and
// written to `put(i, value)`.
template <class At, class Put>
void box_line(size_t n, size_t r, std::vector<Rgba>& line, At at, Put put) {
    line.resize(n);
    for (size_t i = 0; i < n; ++i) line[i] = channels(at(i));
    Rgba sum{0, 0, 0, 0};
    size_t count = 0;
    auto add = [&](const Rgba& v, double s) {
        sum.r += s * v.r, sum.g += s * v.g, sum.b += s * v.b, sum.a += s * v.a;
    };
    // The first window covers pixel 0 and up to r pixels after it. n must not be 0, since `n - 1`
    // would wrap; `blur` returns early on an empty picture.
    for (size_t i = 0; i <= std::min(n - 1, r); ++i) add(line[i], 1), ++count;
    for (size_t j = 0; j < n; ++j) {
        // Near the ends the window holds fewer pixels and is divided by its real count, so edges
        // do not darken: n 5 and r 1 give counts 2, 3, 3, 3, 2.
        const double c = double(count);
        put(j, pack({sum.r / c, sum.g / c, sum.b / c, sum.a / c}));
        if (j + r + 1 < n) add(line[j + r + 1], 1), ++count;
        if (j >= r) add(line[j - r], -1), --count;
    }
}

void blur(image_codec::RgbaImage& image, double sigma) {
    if (image.pixels.empty()) return;
    // Three boxes of width w have a variance of (w * w - 1) / 4, which gives the width for a
    // wanted sigma; half of it is the radius, so sigma 5 gives 5.
    const double want = std::round(std::sqrt(4 * sigma * sigma + 1) / 2);
    const size_t r = std::isnan(want) || want < 1 ? 1 : want > 1e9 ? size_t(1e9) : size_t(want);
    const size_t w = image.width, h = image.height;
    std::vector<uint32_t> tmp(image.pixels.size());
    std::vector<Rgba> line;
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t y = 0; y < h; ++y)
            box_line(w, r, line, [&](size_t i) { return image.pixels[y * w + i]; },
                     [&](size_t i, uint32_t v) { tmp[y * w + i] = v; });
        for (size_t x = 0; x < w; ++x)
            box_line(h, r, line, [&](size_t i) { return tmp[i * w + x]; },
                     [&](size_t i, uint32_t v) { image.pixels[i * w + x] = v; });
    }
}

}  // namespace

void apply_filter(image_codec::RgbaImage& image, const Filter& f) {
    switch (f.kind) {
        case COLOR_ADJUST: colour_adjust(image, f.a, f.b, f.c); break;
        case BLUR: blur(image, f.a); break;
        case VIGNETTE: vignette(image, f.a, f.b); break;
        case CHROMA_KEY: chroma_key(image, f.colour, f.a, f.b); break;
        case LUT:
            if (f.lut) lut(image, *f.lut, f.a);
            break;
        default: break;
    }
}

void apply_filters(image_codec::RgbaImage& image, const std::vector<Filter>& filters) {
    for (const Filter& f : filters) apply_filter(image, f);
}

}  // namespace tavun::media_tools
