// The system image decoder of systems without ImageIO (libwebp, libheif)
// behind the general decoder's sniffing: whatever the bytes, a failure is
// a "{FORMAT} image: " text and a success an image of at most the pixel
// bound whose pixel list matches its size.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "image_codec/codec.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto format = image_codec::system::sniff(bytes);
    if (!format) return 0;
    auto r = image_codec::system::decode_with_system_libraries(bytes, *format);
    if (!r) {
        std::string prefix(*format);
        for (char& c : prefix) c = static_cast<char>(c - 32);
        if (r.error().rfind(prefix + " image: ", 0) != 0) std::abort();
        return 0;
    }
    const auto& img = r.value();
    if (img.width == 0 || img.height == 0 || uint64_t(img.width) * img.height > image_codec::MAX_PIXELS ||
        img.pixels.size() != size_t{img.width} * img.height)
        std::abort();
    return 0;
}
