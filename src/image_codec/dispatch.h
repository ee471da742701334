// image_codec dispatch: a replacement for the built-in JPEG or GIF decoder
// behind image_codec::decode (tests, platform decoders).
#pragma once

#include <string_view>

#include "image_codec/image.h"
#include "image_codec/result.h"

namespace tavun::image_codec {

using Decoder = Result<RgbaImage> (*)(std::string_view bytes);

enum class ExternalFormat { Jpeg, Gif };

// Installs the decoder that image_codec::decode calls for FF D8 (JPEG) or
// "GIF8" input instead of decode_jpeg / gif::decode_gif; nullptr restores
// the built-in one.
void set_decoder(ExternalFormat format, Decoder decoder);

}  // namespace tavun::image_codec
