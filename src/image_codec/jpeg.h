// image_codec JPEG: the decoder of Huffman-coded 8-bit JPEG (baseline,
// extended sequential and progressive frames, any sampling factors 1-4,
// restart intervals, grey, YCbCr, RGB and CMYK) and the one JPEG writer of
// the runtime (baseline JFIF, YCbCr 4:4:4, the standard tables scaled by a
// quality). The decoder checks every frame and scan header against its
// segment, the sampling factors and the pixel limit before it reserves
// coefficient storage; damaged entropy-coded data decodes as zero bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "image_codec/image.h"
#include "image_codec/result.h"

namespace tavun::image_codec {

// Bytes starting FF D8 to an opaque image, or an error text beginning
// "jpeg: ". `max_pixels` (at most MAX_PIXELS) bounds width x height.
Result<RgbaImage> decode_jpeg(std::string_view bytes, uint64_t max_pixels = MAX_PIXELS);

// The same decode with every coefficient of the frame kept to the end, as
// decode_jpeg does for progressive files; for tests and fuzzing, which
// check that the row-at-a-time decoding of sequential files matches it.
Result<RgbaImage> decode_jpeg_keeping_coefficients(std::string_view bytes, uint64_t max_pixels = MAX_PIXELS);

namespace jpeg_enc {

// Quality 0 is taken as 1 and anything above 100 as 100.
// Fails only for an image the file cannot describe: a side of 0 or above
// 65535, or a pixel list of another length than width x height.
Result<std::string> encode_jpeg(const RgbaImage& image, uint8_t quality);

// The quantisation table (natural row-major order) the encoder writes for
// `quality`: 0 the luminance table, 1 the chrominance table.
void quant_table(int which, uint8_t quality, uint16_t out[64]);

}  // namespace jpeg_enc
}  // namespace tavun::image_codec
