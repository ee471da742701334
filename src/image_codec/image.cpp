// RgbaImage construction under the pixel limit, and bilinear resizing.
#include <cmath>
#include <new>
#include <string>

#include "image_codec/image.h"

namespace tavun::image_codec {

std::optional<Error> size_error(std::string_view prefix, uint64_t width, uint64_t height, uint64_t limit) {
    // A product that overflows 64 bits is beyond the limit too.
    bool over = width != 0 && height > limit / width;
    // The product is formed only once the division has ruled out overflow. With limit 268435456
    // and width 65536 the quotient is 4096, so height 4096 passes and 4097 fails; a side of 0
    // passes.
    if (!over && width * height <= limit) return std::nullopt;
    std::string t(prefix);
    t += ": image too large (" + std::to_string(width) + "x" + std::to_string(height) + " pixels, limit " +
         std::to_string(limit) + ")";
    return Error{std::move(t)};
}

Result<RgbaImage> RgbaImage::create(uint32_t width, uint32_t height, uint32_t fill, std::string_view prefix,
                                    uint64_t limit) {
    if (auto e = size_error(prefix, width, height, limit)) return *e;
    RgbaImage img;
    try {
        // Widening first keeps the product from wrapping at 32 bits when a caller's limit allows
        // 2^32 pixels or more.
        img.pixels.assign(size_t{width} * height, fill);
    } catch (const std::bad_alloc&) {
        return fail(std::string(prefix) + ": out of memory");
    }
    img.width = width;
    img.height = height;
    return img;
}

namespace {

struct Axis {
    uint32_t i0, i1;
    float t;
};

// Maps a target pixel's centre to the two source samples around it and the weight t of the second.
// Shrinking 4 to 2 gives scale 2, so target 1 lands at 1.5 * 2 - 0.5 = 2.5: samples 2 and 3, t
// 0.5.
Axis axis(uint32_t target, float scale, uint32_t source_size) {
    float s = (static_cast<float>(target) + 0.5f) * scale - 0.5f;
    // Enlarging puts the first centres below 0, and a negative float must not reach the unsigned
    // cast.
    if (s < 0) s = 0;
    float whole = std::floor(s);
    uint32_t i0 = static_cast<uint32_t>(whole);
    // Needs source_size of at least 1, or the subtraction wraps. At the far edge i0 equals i1, so
    // t has no effect.
    if (i0 > source_size - 1) i0 = source_size - 1;
    uint32_t i1 = i0 + 1 > source_size - 1 ? source_size - 1 : i0 + 1;
    return {i0, i1, s - whole};
}

inline uint32_t channel(uint32_t p, unsigned shift) { return (p >> shift) & 0xFF; }

}  // namespace

Result<RgbaImage> resize_bilinear(const RgbaImage& src, uint32_t width, uint32_t height) {
    if (width == 0) width = 1;
    if (height == 0) height = 1;
    Result<RgbaImage> made = RgbaImage::create(width, height, 0);
    // An empty source gives an all-zero image of the requested size, and axis() is never called
    // with size 0.
    if (!made || src.width == 0 || src.height == 0) return made;
    RgbaImage& out = made.value();
    const float sx = static_cast<float>(src.width) / static_cast<float>(width);
    const float sy = static_cast<float>(src.height) / static_cast<float>(height);
    std::vector<Axis> xs(width);
    // Column positions don't depend on the row, so they are computed once.
    for (uint32_t x = 0; x < width; ++x) xs[x] = axis(x, sx, src.width);
    for (uint32_t y = 0; y < height; ++y) {
        Axis ay = axis(y, sy, src.height);
        for (uint32_t x = 0; x < width; ++x) {
            const Axis& ax = xs[x];
            uint32_t p00 = src.at(ax.i0, ay.i0), p10 = src.at(ax.i1, ay.i0);
            uint32_t p01 = src.at(ax.i0, ay.i1), p11 = src.at(ax.i1, ay.i1);
            uint32_t word = 0;
            // Alpha is blended like the colours, without premultiplying, so the colour of
            // transparent pixels still contributes.
            for (unsigned shift = 0; shift < 32; shift += 8) {
                float top = static_cast<float>(channel(p00, shift)) * (1 - ax.t) +
                            static_cast<float>(channel(p10, shift)) * ax.t;
                float bottom = static_cast<float>(channel(p01, shift)) * (1 - ax.t) +
                               static_cast<float>(channel(p11, shift)) * ax.t;
                float v = top * (1 - ay.t) + bottom * ay.t;
                long r = std::lround(v);
                // Clamping keeps a channel from spilling into its neighbour's bits.
                if (r < 0) r = 0;
                if (r > 255) r = 255;
                word |= static_cast<uint32_t>(r) << shift;
            }
            out.at(x, y) = word;
        }
    }
    return made;
}

}  // namespace tavun::image_codec
