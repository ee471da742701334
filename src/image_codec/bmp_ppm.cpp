// The BMP (uncompressed 24- and 32-bit) and PPM/PGM (binary P6 and P5)
// decoders. Both check the announced size in 64 bits before allocating,
// against MAX_PIXELS and against what the input's size can justify
// (pixels_for_input); short pixel data leaves opaque black.
#include <algorithm>
#include <cstring>
#include <new>

#include "image_codec/codec.h"

namespace tavun::image_codec {
namespace {

uint32_t le32(const uint8_t* p) {
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

Result<RgbaImage> bmp(std::string_view bytes, uint64_t max_pixels) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint64_t n = bytes.size();
    if (n < 54) return fail("bmp: file too small");
    uint64_t offset = le32(p + 10);
    int32_t width = static_cast<int32_t>(le32(p + 18));
    int32_t height = static_cast<int32_t>(le32(p + 22));
    unsigned bits = p[28] | (unsigned{p[29]} << 8);
    // A height of -2^31 has no positive counterpart: refused with the rest.
    if (width <= 0 || height == 0 || height == INT32_MIN || (bits != 24 && bits != 32))
        return fail("bmp: unsupported (" + std::to_string(bits) + " bpp)");
    const uint32_t w = static_cast<uint32_t>(width);
    const uint32_t h = static_cast<uint32_t>(height < 0 ? -height : height);
    const uint64_t limit = pixels_for_input(n, UNCOMPRESSED_PIXELS_PER_BYTE, max_pixels);
    if (auto e = size_error("bmp", w, h, limit)) return *e;
    Result<RgbaImage> made = RgbaImage::create(w, h, 0xFF000000u, "bmp", limit);
    if (!made) return made;
    RgbaImage& img = made.value();
    const uint64_t bpp = bits / 8;
    const uint64_t row_size = (uint64_t{bits} * w / 8 + 3) / 4 * 4;
    for (uint32_t y = 0; y < h; ++y) {
        uint64_t file_row = height > 0 ? h - 1 - y : y;
        uint64_t row_start = offset + file_row * row_size;
        if (row_start >= n) continue;
        uint32_t* out = img.pixels.data() + size_t{y} * w;
        for (uint32_t x = 0; x < w; ++x) {
            uint64_t at = row_start + x * bpp;
            if (at + 3 > n) break;
            uint32_t a = 255;
            if (bits == 32 && at + 4 <= n) a = p[at + 3];
            out[x] = (a << 24) | (uint32_t{p[at + 2]} << 16) | (uint32_t{p[at + 1]} << 8) | p[at];
        }
    }
    return made;
}

bool ppm_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Skips white space and comments, then reads a run of digits as an
// unsigned 32-bit value; false for an empty run or a value beyond 32 bits.
bool ppm_number(const uint8_t* p, size_t n, size_t& pos, uint32_t& value) {
    for (;;) {
        while (pos < n && ppm_space(p[pos])) ++pos;
        if (pos < n && p[pos] == '#') {
            while (pos < n && p[pos] != '\n') ++pos;
            continue;
        }
        break;
    }
    uint64_t v = 0;
    size_t start = pos;
    while (pos < n && p[pos] >= '0' && p[pos] <= '9') {
        if (v <= 0xFFFFFFFFu) v = v * 10 + (p[pos] - '0');
        ++pos;
    }
    if (pos == start || v > 0xFFFFFFFFu) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

Result<RgbaImage> ppm(std::string_view bytes, uint64_t max_pixels) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    // Called directly as well as through the format dispatch: the magic is
    // checked here too.
    if (n < 2 || p[0] != 'P' || (p[1] != '6' && p[1] != '5')) return fail("ppm: bad header");
    const bool rgb = p[1] == '6';
    size_t pos = 2;
    uint32_t width = 0, height = 0, maxval = 0;
    if (!ppm_number(p, n, pos, width) || !ppm_number(p, n, pos, height)) return fail("ppm: bad header");
    bool pixels = pos < n;
    if (pixels && !ppm_number(p, n, pos, maxval)) return fail("ppm: bad header");
    const uint64_t limit = pixels_for_input(n, UNCOMPRESSED_PIXELS_PER_BYTE, max_pixels);
    if (auto e = size_error("ppm", width, height, limit)) return *e;
    Result<RgbaImage> made = RgbaImage::create(width, height, 0xFF000000u, "ppm", limit);
    if (!made || !pixels) return made;
    RgbaImage& img = made.value();
    size_t at = pos + 1;
    const size_t step = rgb ? 3 : 1;
    for (uint32_t& px : img.pixels) {
        if (at > n || n - at < step) break;
        if (rgb) {
            px = 0xFF000000u | (uint32_t{p[at]} << 16) | (uint32_t{p[at + 1]} << 8) | p[at + 2];
        } else {
            px = 0xFF000000u | p[at] * 0x010101u;
        }
        at += step;
    }
    return made;
}

}  // namespace

Result<RgbaImage> decode_bmp(std::string_view bytes, uint64_t max_pixels) {
    try {
        return bmp(bytes, max_pixels);
    } catch (const std::bad_alloc&) {
        return fail("bmp: out of memory");
    }
}

Result<RgbaImage> decode_ppm(std::string_view bytes, uint64_t max_pixels) {
    try {
        return ppm(bytes, max_pixels);
    } catch (const std::bad_alloc&) {
        return fail("ppm: out of memory");
    }
}

}  // namespace tavun::image_codec
