// The JPEG decoder alone over arbitrary bytes: an image of width x height
// pixels within the bound, or an error text beginning "jpeg: "; a decoded
// image encodes, and the encoding decodes to the same size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image_codec/jpeg.h"

using namespace tavun;

// Small images only: a frame header may announce up to the limit with no data.
constexpr uint64_t FUZZ_MAX_PIXELS = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto r = image_codec::decode_jpeg(in, FUZZ_MAX_PIXELS);
    if (!r) {
        if (r.error().substr(0, 6) != "jpeg: ") std::abort();
        return 0;
    }
    const auto& img = r.value();
    if (uint64_t{img.width} * img.height > FUZZ_MAX_PIXELS) std::abort();
    if (img.pixels.size() != size_t{img.width} * img.height) std::abort();
    if (img.pixels.size() <= (1u << 14)) {
        auto jpeg = image_codec::jpeg_enc::encode_jpeg(img, static_cast<uint8_t>(size % 101));
        if (!jpeg) std::abort();
        auto back = image_codec::decode_jpeg(jpeg.value());
        if (!back || back.value().width != img.width || back.value().height != img.height) std::abort();
    }
    return 0;
}
