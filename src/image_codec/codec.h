// image_codec codecs: the decoders (PNG of every colour type, depth and
// interlace; BMP; PPM/PGM), the encoders (8-bit RGBA PNG, lossless WebP),
// the format dispatch by leading bytes and the process-wide image cache.
// Every decoder refuses sizes beyond MAX_PIXELS before allocating and
// yields no partial image; the encoders write any image they are given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image_codec/image.h"
#include "image_codec/result.h"

namespace tavun::image_codec {

// The widest and tallest PNG the decoder takes, and the sides PHP's image
// loaders take instead: libpng's own limit, as php-cli reads them.
inline constexpr uint32_t PNG_MAX_SIDE = 32768, PHP_PNG_MAX_SIDE = 1000000;

// Each decoder takes an optional tighter pixel bound than MAX_PIXELS
// (thumbnails, previews, fuzzing), checked before anything is allocated.
Result<RgbaImage> decode_png(std::string_view bytes, uint64_t max_pixels = MAX_PIXELS,
                             uint32_t max_side = PNG_MAX_SIDE);
// Writes any image, a side of 0 or above 32768 included (IHDR, IDAT and
// IEND); fails only when memory runs out.
Result<std::string> encode_png(const RgbaImage& image);

Result<RgbaImage> decode_bmp(std::string_view bytes, uint64_t max_pixels = MAX_PIXELS);
Result<RgbaImage> decode_ppm(std::string_view bytes, uint64_t max_pixels = MAX_PIXELS);

// Writes a side of 0 as 1 and cuts one above 16384, the bitstream's limit,
// to it (the image's top-left part); fails only when memory runs out.
Result<std::string> encode_webp_lossless(const RgbaImage& image);

// Chooses the decoder by the leading bytes.
// The bound reaches the built-in decoders (PNG, BMP, PPM), the side bound
// the PNG decoder.
Result<RgbaImage> decode(std::string_view bytes, uint64_t max_pixels = MAX_PIXELS,
                         uint32_t png_max_side = PNG_MAX_SIDE);

using SharedImage = std::shared_ptr<const RgbaImage>;

// Decodes a file once per process per path, as spelled: the first outcome,
// image or error, is kept and returned for the rest of the process, even
// when the file appears, changes or is repaired later.
Result<SharedImage> load_cached(const std::string& path);
// Drops every cached entry (tests, memory pressure).
void clear_image_cache();

namespace system {
// "webp", "avif" or "heic" for a container the platform decoder reads.
std::optional<std::string_view> sniff(std::string_view bytes);
// The platform decoder; on systems without one, its error text.
Result<RgbaImage> decode(std::string_view bytes, std::string_view format);
// The decoder of systems without ImageIO (system_libs.cpp): libwebp for
// "webp", libheif for "heic" and "avif", opened at run time; errors read
// "{FORMAT} image: {message}", e.g. "WEBP image: libwebp.so.7 is not
// available".
Result<RgbaImage> decode_with_system_libraries(std::string_view bytes, std::string_view format);

// The size a coded HEIC or AVIF picture decodes at, read from its own
// stream before libheif is asked to decode it: the largest size that any
// HEVC sequence parameter set or AV1 sequence header states, in the item's
// configuration record ("hvcC" or "av1C" payload) or in its data (`data`,
// the item's extents in order, HEVC NAL units each after a 4-byte length,
// AV1 OBUs). {0, 0} when neither holds one; nothing when one cannot be read
// (a decoder could not read it either) or the data's walk would cost more
// than `budget` steps.
struct CodedSize {
    uint64_t width = 0, height = 0;
};
std::optional<CodedSize> coded_size(std::string_view config_type, std::string_view config,
                                    const std::vector<std::string_view>& data, size_t& budget);
}  // namespace system

}  // namespace tavun::image_codec
