// image_codec dispatch: where the decoders of the formats kept in other
// sources of the module (JPEG, GIF) plug into image_codec::decode.
#pragma once

#include <string_view>

#include "image_codec/image.h"
#include "image_codec/result.h"

namespace tavun::image_codec {

using Decoder = Result<RgbaImage> (*)(std::string_view bytes);

enum class ExternalFormat { Jpeg, Gif };

// Installs the decoder that image_codec::decode calls for FF D8 (JPEG) or
// "GIF8" input; until then those inputs give "jpeg: no decoder built in"
// and "GIF: no decoder built in".
void set_decoder(ExternalFormat format, Decoder decoder);

}  // namespace tavun::image_codec
