// The system image path (the bridge's ImageIO and CoreGraphics calls) over
// the fake image source's payload: width, height, then premultiplied pixels.
// A decoded image holds width x height pixels with the alpha it was drawn
// with, and every object the decoder created is released, success or not.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/apple/frameworks.h"
#include "device/apple/image.h"

using namespace tavun;

constexpr uint64_t FUZZ_MAX_PIXELS = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string payload(reinterpret_cast<const char*>(data), size);
    auto word = [&](size_t at) {
        uint32_t v = 0;
        for (size_t k = 4; k-- > 0;) v = v << 8 | (at + k < size ? data[at + k] : 0);
        return v;
    };
    const uint64_t w = word(0), h = word(4);
    if (w != 0xFFFFFFFFu && device::apple::system_image_size_ok(w, h) && w * h > FUZZ_MAX_PIXELS) return 0;
    std::string bytes = std::string("RIFF\0\0\0\0WEBPFAKE", 16) + payload;
    const size_t live = device::apple::fake::live_objects();
    auto r = device::apple::decode_system_image(bytes, "webp");
    if (device::apple::fake::live_objects() != live) std::abort();
    if (!r) {
        if (r.error().rfind("WEBP image: ", 0) != 0) std::abort();
        return 0;
    }
    const auto& img = r.value();
    if (img.width != w || img.height != h || img.pixels.size() != size_t{img.width} * img.height) std::abort();
    for (size_t i = 0; i < img.pixels.size(); ++i) {
        const size_t at = 8 + i * 4 + 3;
        const uint32_t drawn = at < size ? data[at] : 0;
        if (img.pixels[i] >> 24 != drawn) std::abort();
    }
    return 0;
}
