// device/apple/image: WebP, AVIF and HEIC decoding through ImageIO and
// CoreGraphics, looked up by name on every call. The platform build's
// `image_codec::system::decode` is `decode_system_image`.
#pragma once

#include <cstdint>
#include <string_view>

#include "image_codec/image.h"
#include "image_codec/result.h"

namespace tavun::device::apple {

// CoreGraphics' rectangle as the drawing call takes it by value; one type
// for the caller and the fake framework, so a call through the looked-up
// pointer has the type of the function it reaches.
struct CGRect {
    double x, y, width, height;
};

// `format` is what `image_codec::system::sniff` named ("webp", "avif",
// "heic"); every error reads "{FORMAT} image: {message}".
image_codec::Result<image_codec::RgbaImage> decode_system_image(std::string_view bytes, std::string_view format);
// Both sides non-zero and at most 2^28 pixels in all (checked without
// overflow, before anything is allocated).
bool system_image_size_ok(uint64_t width, uint64_t height);

}  // namespace tavun::device::apple
