// image_codec images: `RgbaImage`, the one in-memory form of a decoded
// picture (pixel words A<<24 | R<<16 | G<<8 | B, straight alpha, row 0 at
// the top), the one pixel limit every decoder and constructor checks, and
// bilinear resizing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "image_codec/result.h"

namespace tavun::image_codec {

// The most pixels an image may have (2^28, 1 GiB of pixel words) unless
// its caller names its own bound (the GD loaders take GD's). Every width x
// height product is checked in 64 bits against it before anything is
// allocated.
inline constexpr uint64_t MAX_PIXELS = 268435456;

struct RgbaImage {
    std::vector<uint32_t> pixels;  // width x height words, row-major
    uint32_t width = 0;
    uint32_t height = 0;

    // A width x height image of `fill` words; zeroed storage for fill 0.
    // Refuses more than `limit` pixels ("<prefix>: image too large ...") and
    // reports an allocation failure as "<prefix>: out of memory".
    static Result<RgbaImage> create(uint32_t width, uint32_t height, uint32_t fill = 0,
                                    std::string_view prefix = "image", uint64_t limit = MAX_PIXELS);

    uint32_t at(uint32_t x, uint32_t y) const { return pixels[size_t{y} * width + x]; }
    uint32_t& at(uint32_t x, uint32_t y) { return pixels[size_t{y} * width + x]; }
};

// The error for a width x height (up to 2^64 each side, as headers announce
// them) beyond `limit` pixels, or nothing when the size is allowed.
std::optional<Error> size_error(std::string_view prefix, uint64_t width, uint64_t height,
                                uint64_t limit = MAX_PIXELS);

// The most pixels a header may announce for an input of `input_bytes`. A
// file whose data cannot fill what it declares still decodes where the
// format says so (its missing pixels stay as the format fills them), but a
// few header bytes must not ask for gigabytes: the pixels are bounded by
// `per_byte` per input byte, and any input may declare SMALL_IMAGE_PIXELS
// (4 MiB of pixel words). Never more than `most`, the caller's bound.
inline constexpr uint64_t SMALL_IMAGE_PIXELS = uint64_t{1} << 20;
// Uncompressed formats (BMP, PPM): a whole file carries 1 to 4 bytes per
// pixel, so 64 pixels per byte leaves room for a file cut far short.
inline constexpr uint64_t UNCOMPRESSED_PIXELS_PER_BYTE = 64;
// GIF: one 12-bit LZW code stands for at most 4096 pixels, so no image data
// gives more than about 2731 pixels per byte; a canvas beyond 4096 per byte
// could never be painted by the file.
inline constexpr uint64_t GIF_PIXELS_PER_BYTE = 4096;
inline uint64_t pixels_for_input(uint64_t input_bytes, uint64_t per_byte, uint64_t most = MAX_PIXELS) {
    const uint64_t by_input = input_bytes > most / per_byte ? most : input_bytes * per_byte;
    const uint64_t floor = SMALL_IMAGE_PIXELS < most ? SMALL_IMAGE_PIXELS : most;
    return by_input < floor ? floor : by_input;
}

// Bilinear resizing; a requested side of 0 becomes 1. Fails only for a
// target beyond MAX_PIXELS.
Result<RgbaImage> resize_bilinear(const RgbaImage& source, uint32_t width, uint32_t height);

}  // namespace tavun::image_codec
