// The PNG decoder alone over arbitrary bytes: an image or an error text,
// never more pixels than the limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image_codec/codec.h"

using namespace tavun;

// Small images only: a header may announce up to the limit with no data.
constexpr uint64_t FUZZ_MAX_PIXELS = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto r = image_codec::decode_png(in, FUZZ_MAX_PIXELS);
    if (!r) {
        if (r.error().empty()) std::abort();
        return 0;
    }
    const auto& img = r.value();
    if (uint64_t{img.width} * img.height > FUZZ_MAX_PIXELS) std::abort();
    if (img.pixels.size() != size_t{img.width} * img.height) std::abort();
    return 0;
}
