// Pixel layout conversions of decoded pictures: BGRA rows, and 4:2:0 YUV in
// three planes (I420) or luma plus interleaved chroma (NV12/NV21), with the
// integer BT.601 limited-range coefficients. The YUV conversions cut the
// picture into row bands, one scoped worker thread per band.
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
    auto made = RgbaImage::create(width, height, OPAQUE_BLACK, "pixel conversion");
    if (!made) return RgbaImage{};
    return std::move(*made);
}

inline int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

inline uint32_t yuv_pixel(int luma, int d, int e) {
    const int c = 298 * (std::max(luma, 16) - 16) + 128;
    const int r = clamp255((c + 409 * e) >> 8);
    const int g = clamp255((c - 100 * d - 208 * e) >> 8);
    const int b = clamp255((c + 516 * d) >> 8);
    return OPAQUE_BLACK | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
}

inline int luma_at(const Plane& p, size_t index) { return index < p.len ? p.data[index] : 16; }
inline int chroma_at(const Plane& p, size_t index) { return index < p.len ? int(p.data[index]) - 128 : 0; }

// Runs convert_row(y, out_row) for every row, in bands over the workers.
template <typename RowFn>
void in_bands(RgbaImage& img, RowFn convert_row) {
    const uint32_t width = img.width, height = img.height;
    if (width == 0 || height == 0 || img.pixels.empty()) return;
    unsigned workers = std::thread::hardware_concurrency();
    if (workers == 0) workers = 1;
    workers = std::min(workers, 8u);
    const uint32_t n = std::min<uint32_t>(workers, height);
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
    for (auto& t : threads) t.join();
}

}  // namespace

RgbaImage bgra_to_rgba(uint32_t width, uint32_t height, const uint8_t* src, size_t len, size_t stride) {
    RgbaImage img = black(width, height);
    if (img.pixels.empty()) return img;
    for (uint32_t y = 0; y < height; y++) {
        const size_t row = size_t{y} * stride;
        if (row >= len) break;
        const size_t fit = std::min<size_t>(width, (len - row) / 4);
        uint32_t* out = img.pixels.data() + size_t{y} * width;
        const uint8_t* p = src + row;
        for (size_t x = 0; x < fit; x++, p += 4)
            out[x] = OPAQUE_BLACK | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[0]);
    }
    return img;
}

RgbaImage i420_to_rgba(uint32_t width, uint32_t height, Plane yp, Plane up, Plane vp) {
    RgbaImage img = black(width, height);
    in_bands(img, [&](uint32_t y, uint32_t* out) {
        const size_t yrow = size_t{y} * yp.stride;
        const size_t urow = size_t{y >> 1} * up.stride, vrow = size_t{y >> 1} * vp.stride;
        for (uint32_t x = 0; x < width; x++)
            out[x] = yuv_pixel(luma_at(yp, yrow + x), chroma_at(up, urow + (x >> 1)), chroma_at(vp, vrow + (x >> 1)));
    });
    return img;
}

RgbaImage nv12_to_rgba(uint32_t width, uint32_t height, Plane yp, Plane uv, bool v_first) {
    RgbaImage img = black(width, height);
    in_bands(img, [&](uint32_t y, uint32_t* out) {
        const size_t yrow = size_t{y} * yp.stride;
        const size_t crow = size_t{y >> 1} * uv.stride;
        for (uint32_t x = 0; x < width; x++) {
            const size_t pair = crow + (x & ~1u);
            const int first = chroma_at(uv, pair), second = chroma_at(uv, pair + 1);
            out[x] = yuv_pixel(luma_at(yp, yrow + x), v_first ? second : first, v_first ? first : second);
        }
    });
    return img;
}

}  // namespace tavun::codec
