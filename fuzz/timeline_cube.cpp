// The .cube reader of the timeline's LUT filter over arbitrary text, and the
// filter over a small picture with every table it accepts: the reading ends,
// an accepted table holds exactly size^3 entries, and the trilinear look-up
// stays inside it for every colour, whatever the domain.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media_tools/filters.h"
#include "media_tools/timeline.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto lut = media_tools::parse_cube(text, "fuzz.cube");
    if (!lut.ok()) return 0;
    const uint64_t n = lut->size;
    if (n < 2 || lut->entries.size() != n * n * n) std::abort();
    image_codec::RgbaImage img;
    img.width = 4, img.height = 2;
    img.pixels = {0xFF000000u, 0xFFFFFFFFu, 0x80FF0000u, 0x0000FF00u, 0xFF0000FFu, 0xFF7F7F7Fu, 0x12345678u, 0xFFFEFD01u};
    media_tools::Filter f;
    f.kind = media_tools::LUT;
    f.a = 0.75;
    f.lut = std::make_shared<const media_tools::Lut>(lut.take());
    media_tools::apply_filter(img, f);
    return 0;
}
