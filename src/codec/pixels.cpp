// Pixel layout conversions of decoded pictures: BGRA rows, and YUV in three
// planes (4:2:0, 4:2:2, 4:4:4) or luma plus interleaved chroma (NV12/NV21),
// with integer coefficients in 1/256 of the picture's matrix (BT.601,
// BT.709, BT.2020) and range. The YUV conversions cut the picture into row
// bands, one scoped worker thread per band. The RGB to YUV coefficients of
// the encoders are derived here from the same luma weights.
#include <algorithm>
#include <thread>
#include <vector>

#include "codec/codec.h"

namespace tavun::codec {

namespace {

using image_codec::RgbaImage;

constexpr uint32_t OPAQUE_BLACK = 0xFF000000u;

// An opaque black picture, or an empty one when the size is refused.
RgbaImage black(uint32_t width, uint32_t height) {
    // The black fill is what rows or pixels missing from short input keep, as the conversions
    // write just the part they have data for.
    auto made = RgbaImage::create(width, height, OPAQUE_BLACK, "pixel conversion");
    if (!made) return RgbaImage{};
    return std::move(*made);
}

inline int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Rounds to nearest with halves away from zero. The cast truncates toward zero, so negatives are
// negated first: -37.9 becomes -int(38.4) = -38, where int(-37.9 + 0.5) would give -37.
constexpr int round_int(double x) { return x < 0 ? -int(-x + 0.5) : int(x + 0.5); }

// The luma weights Kr and Kb of a matrix.
struct Weights {
    double kr, kb;
};
constexpr Weights weights(YuvMatrix m) {
    return m == YuvMatrix::Bt709      ? Weights{0.2126, 0.0722}
           : m == YuvMatrix::Bt2020   ? Weights{0.2627, 0.0593}
           : m == YuvMatrix::Smpte240 ? Weights{0.212, 0.087}
                                      : Weights{0.299, 0.114};
}

// YUV to RGB in 1/256: c = ys * (Y - y0) + 128, R = (c + rv V) >> 8,
// G = (c - gu U - gv V) >> 8, B = (c + bu U) >> 8, U and V about 0.
struct ToRgb {
    int ys, y0, rv, gu, gv, bu;
};
// Limited range stretches 219 luma steps and 224 chroma steps to 255; full range leaves both
// unscaled. The red factor of BT.601 is 2 * (1 - 0.299) = 1.402, so limited range gives 1.402 *
// 255 / 224 * 256 = 408.6, rounded to 409, and full range 1.402 * 256 = 358.9, rounded to 359.
constexpr ToRgb to_rgb(YuvMatrix m, bool full) {
    const Weights w = weights(m);
    const double kg = 1 - w.kr - w.kb;
    const double ys = full ? 1.0 : 255.0 / 219.0, cs = (full ? 1.0 : 255.0 / 224.0) * 256;
    return ToRgb{round_int(ys * 256),
                 full ? 0 : 16,
                 round_int(2 * (1 - w.kr) * cs),
                 round_int(2 * w.kb * (1 - w.kb) / kg * cs),
                 round_int(2 * w.kr * (1 - w.kr) / kg * cs),
                 round_int(2 * (1 - w.kb) * cs)};
}
// Indexed by the numeric value of YuvMatrix and then by full_range, so the rows must stay in the
// order of the enum's values; FROM_RGB has the same row order.
constexpr ToRgb TO_RGB[4][2] = {{to_rgb(YuvMatrix::Bt601, false), to_rgb(YuvMatrix::Bt601, true)},
                                {to_rgb(YuvMatrix::Bt709, false), to_rgb(YuvMatrix::Bt709, true)},
                                {to_rgb(YuvMatrix::Bt2020, false), to_rgb(YuvMatrix::Bt2020, true)},
                                {to_rgb(YuvMatrix::Smpte240, false), to_rgb(YuvMatrix::Smpte240, true)}};
// The classic BT.601 studio-range integers, which earlier pictures used.
static_assert(TO_RGB[0][0].ys == 298 && TO_RGB[0][0].rv == 409 && TO_RGB[0][0].gu == 100 && TO_RGB[0][0].gv == 208 &&
              TO_RGB[0][0].bu == 516);

// A matrix value above 3 is held to the last row, so the lookup stays inside the table.
const ToRgb& to_rgb_of(const YuvColour& c) {
    const unsigned m = std::min(unsigned(c.matrix), 3u);
    return TO_RGB[m][c.full_range ? 1 : 0];
}

// Limited-range RGB to YUV in 1/256; the chroma rows sum to zero so that
// grey stays at 128 exactly.
constexpr RgbToYuv from_rgb(YuvMatrix m) {
    const Weights w = weights(m);
    const double kg = 1 - w.kr - w.kb;
    const double ys = 219.0 / 255.0 * 256, cs = 224.0 / 255.0 * 256;
    // Just the red and blue factors are rounded; green takes what is left, which is how a row sums
    // to exactly zero. For BT.601 the U row has -38 and 112, so green is 38 - 112 = -74. Rounding
    // all three separately could leave a remainder that tints grey.
    const int ur = round_int(-w.kr / (2 * (1 - w.kb)) * cs), ub = round_int(0.5 * cs);
    const int vr = round_int(0.5 * cs), vb = round_int(-w.kb / (2 * (1 - w.kr)) * cs);
    return RgbToYuv{{round_int(w.kr * ys), round_int(kg * ys), round_int(w.kb * ys)},
                    {ur, -ur - ub, ub},
                    {vr, -vr - vb, vb}};
}
constexpr RgbToYuv FROM_RGB[4] = {from_rgb(YuvMatrix::Bt601), from_rgb(YuvMatrix::Bt709), from_rgb(YuvMatrix::Bt2020),
                                  from_rgb(YuvMatrix::Smpte240)};
static_assert(FROM_RGB[0].y[0] == 66 && FROM_RGB[0].y[1] == 129 && FROM_RGB[0].y[2] == 25 && FROM_RGB[0].u[0] == -38 &&
              FROM_RGB[0].u[1] == -74 && FROM_RGB[0].u[2] == 112 && FROM_RGB[0].v[0] == 112 &&
              FROM_RGB[0].v[1] == -94 && FROM_RGB[0].v[2] == -18);

// d is U and e is V, both already centred on 0. Luma below y0 counts as black, and the 128 in c
// rounds the later shift by 8 to nearest. Limited-range BT.601 white, Y = 235, gives 298 * 219 +
// 128 = 65390, and 65390 >> 8 = 255. Strong chroma or luma above 235 can leave 0..255, hence the
// clamp on each channel.
inline uint32_t yuv_pixel(const ToRgb& k, int luma, int d, int e) {
    const int c = k.ys * (std::max(luma, k.y0) - k.y0) + 128;
    const int r = clamp255((c + k.rv * e) >> 8);
    const int g = clamp255((c - k.gu * d - k.gv * e) >> 8);
    const int b = clamp255((c + k.bu * d) >> 8);
    return OPAQUE_BLACK | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
}

// Samples past the end of a plane read as the caller's black level, and chroma as 0, the neutral
// value after centring, so a truncated plane does not cause a read beyond its length.
inline int luma_at(const Plane& p, size_t index, int black) { return index < p.len ? p.data[index] : black; }
inline int chroma_at(const Plane& p, size_t index) { return index < p.len ? int(p.data[index]) - 128 : 0; }

// Runs convert_row(y, out_row) for every row, in bands over the workers.
template <typename RowFn>
void in_bands(RgbaImage& img, RowFn convert_row) {
    // convert_row runs on several threads at once, so it may write only the row it is given and
    // must just read whatever else it shares. A refused picture has no pixels and returns here
    // before a row is touched.
    const uint32_t width = img.width, height = img.height;
    if (width == 0 || height == 0 || img.pixels.empty()) return;
    unsigned workers = std::thread::hardware_concurrency();
    if (workers == 0) workers = 1;
    workers = std::min(workers, 8u);
    const uint32_t n = std::min<uint32_t>(workers, height);
    // Rounded up so that n bands cover the whole height: 10 rows over 4 workers give 3 rows each,
    // starting at 0, 3, 6 and 9, the last band holding one row. Rounding up can also need fewer
    // bands than workers: 9 rows over 8 give 2 each and 5 bands.
    const uint32_t rows_per_band = std::max<uint32_t>((height + n - 1) / n, 1);
    auto band = [&](uint32_t first) {
        const uint32_t last = std::min<uint32_t>(first + rows_per_band, height);
        for (uint32_t y = first; y < last; y++) convert_row(y, img.pixels.data() + size_t{y} * width);
    };
    if (n == 1) {
        band(0);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (uint32_t first = 0; first < height; first += rows_per_band) {
        try {
            threads.emplace_back(band, first);
        } catch (const std::system_error&) {
            band(first);  // no thread to be had: this band on the caller
        }
    }
    // The bands refer to img and convert_row in the caller's frame, so every thread has to finish
    // before this returns.
    for (auto& t : threads) t.join();
}

}  // namespace

RgbaImage bgra_to_rgba(uint32_t width, uint32_t height, const uint8_t* src, size_t len, size_t stride) {
    RgbaImage img = black(width, height);
    if (img.pixels.empty()) return img;
    for (uint32_t y = 0; y < height; y++) {
        const size_t row = size_t{y} * stride;
        if (row >= len) break;
        // Counts the whole pixels left in the row, so a cut row is converted as far as it goes.
        // With width 4, stride 16 and len 26, row 1 starts at 16 and has 10 bytes, which make 2
        // pixels; the other 2 stay black.
        const size_t fit = std::min<size_t>(width, (len - row) / 4);
        uint32_t* out = img.pixels.data() + size_t{y} * width;
        const uint8_t* p = src + row;
        for (size_t x = 0; x < fit; x++, p += 4)
            out[x] = OPAQUE_BLACK | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[0]);
    }
    return img;
}

// Exceeding either limit is enough: 1024x576 still gets BT.601, 1280x720 gets BT.709.
YuvMatrix default_matrix(uint32_t width, uint32_t height) {
    return width > 1024 || height > 576 ? YuvMatrix::Bt709 : YuvMatrix::Bt601;
}

YuvColour yuv_colour(int matrix_code, bool full_range, uint32_t width, uint32_t height) {
    YuvColour c;
    c.full_range = full_range;
    // Several codes share one matrix, and a code not listed falls back to the choice by picture
    // size.
    switch (matrix_code) {
    case 1: c.matrix = YuvMatrix::Bt709; break;
    case 4:
    case 5:
    case 6: c.matrix = YuvMatrix::Bt601; break;
    case 7: c.matrix = YuvMatrix::Smpte240; break;
    case 9:
    case 10: c.matrix = YuvMatrix::Bt2020; break;
    default: c.matrix = default_matrix(width, height);
    }
    return c;
}

// Gives one code per matrix, so a trip through yuv_colour and back can change it: 4 and 5 come
// back as 6, and 10 as 9.
int matrix_code(YuvMatrix m) {
    return m == YuvMatrix::Bt709 ? 1 : m == YuvMatrix::Bt2020 ? 9 : m == YuvMatrix::Smpte240 ? 7 : 6;
}

const RgbToYuv& rgb_to_yuv(YuvMatrix m) { return FROM_RGB[std::min(unsigned(m), 3u)]; }

RgbaImage yuv_to_rgba(uint32_t width, uint32_t height, Plane yp, Plane up, Plane vp, unsigned sx, unsigned sy,
                      const YuvColour& colour) {
    RgbaImage img = black(width, height);
    const ToRgb k = to_rgb_of(colour);
    // sx and sy are shifts from pixel to chroma coordinates: 1 halves the chroma resolution, 0
    // keeps it. Larger values are treated as 1.
    sx = std::min(sx, 1u), sy = std::min(sy, 1u);
    in_bands(img, [&](uint32_t y, uint32_t* out) {
        const size_t yrow = size_t{y} * yp.stride;
        const size_t urow = size_t{y >> sy} * up.stride, vrow = size_t{y >> sy} * vp.stride;
        // Checks the whole row against all three planes once, so the fast loop needs no test per
        // sample. Chroma width rounds up: 5 pixels at sx = 1 need (5 + 1) >> 1 = 3 samples. A row
        // that fails goes through luma_at and chroma_at instead.
        const bool inside = yrow + width <= yp.len && urow + ((width + sx) >> sx) <= up.len &&
                            vrow + ((width + sx) >> sx) <= vp.len;
        if (inside) {
            const uint8_t *ly = yp.data + yrow, *lu = up.data + urow, *lv = vp.data + vrow;
            for (uint32_t x = 0; x < width; x++)
                out[x] = yuv_pixel(k, ly[x], int(lu[x >> sx]) - 128, int(lv[x >> sx]) - 128);
            return;
        }
        for (uint32_t x = 0; x < width; x++)
            out[x] = yuv_pixel(k, luma_at(yp, yrow + x, k.y0), chroma_at(up, urow + (x >> sx)),
                               chroma_at(vp, vrow + (x >> sx)));
    });
    return img;
}

RgbaImage i420_to_rgba(uint32_t width, uint32_t height, Plane yp, Plane up, Plane vp, const YuvColour& colour) {
    return yuv_to_rgba(width, height, yp, up, vp, 1, 1, colour);
}

RgbaImage yuyv_to_rgba(uint32_t width, uint32_t height, const uint8_t* data, size_t len, const YuvColour& colour) {
    RgbaImage img = black(width, height);
    const ToRgb k = to_rgb_of(colour);
    // Two bytes per pixel, with rows packed back to back and no stride. Pixels beyond the data
    // stay black.
    const size_t pixels = std::min(img.pixels.size(), len / 2);
    for (size_t i = 0; i < pixels; i += 2) {
        const uint8_t* q = data + 2 * i;  // Y0 U Y1 V
        const int u = q[1] - 128, v = q[3] - 128;
        for (size_t j = 0; j < 2 && i + j < pixels; ++j) img.pixels[i + j] = yuv_pixel(k, q[2 * j], u, v);
    }
    return img;
}

RgbaImage nv12_to_rgba(uint32_t width, uint32_t height, Plane yp, Plane uv, bool v_first, const YuvColour& colour) {
    RgbaImage img = black(width, height);
    const ToRgb k = to_rgb_of(colour);
    in_bands(img, [&](uint32_t y, uint32_t* out) {
        const size_t yrow = size_t{y} * yp.stride;
        const size_t crow = size_t{y >> 1} * uv.stride;
        for (uint32_t x = 0; x < width; x++) {
            // A chroma pair takes two bytes and serves two pixels, so its offset in the row is x
            // rounded down to even: pixels 6 and 7 both read bytes 6 and 7.
            const size_t pair = crow + (x & ~1u);
            const int first = chroma_at(uv, pair), second = chroma_at(uv, pair + 1);
            out[x] = yuv_pixel(k, luma_at(yp, yrow + x, k.y0), v_first ? second : first, v_first ? first : second);
        }
    });
    return img;
}

}  // namespace tavun::codec
