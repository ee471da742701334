// The format dispatch (PNG, BMP, PPM and the sniffed containers) over
// arbitrary bytes: a decoded image always holds width x height pixels within
// the pixel limit, and a PNG that decodes encodes and decodes back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image_codec/codec.h"

using namespace tavun;

// Small images only: a header may announce up to the limit with no data.
constexpr uint64_t FUZZ_MAX_PIXELS = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto r = image_codec::decode(in, FUZZ_MAX_PIXELS);
    if (!r) {
        if (r.error().empty()) std::abort();
        return 0;
    }
    const auto& img = r.value();
    if (uint64_t{img.width} * img.height > FUZZ_MAX_PIXELS) std::abort();
    if (img.pixels.size() != size_t{img.width} * img.height) std::abort();
    if (img.width && img.height && img.width <= 32768 && img.height <= 32768 && img.pixels.size() <= (1u << 16)) {
        auto png = image_codec::encode_png(img);
        if (!png) std::abort();
        auto back = image_codec::decode_png(png.value());
        if (!back || back.value().pixels != img.pixels) std::abort();
    }
    return 0;
}
