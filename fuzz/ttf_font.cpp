// The TrueType reader and the scan converter over arbitrary bytes: every
// face of the bytes is parsed, its character map asked, and each of its
// first glyphs outlined and rasterised into a small cell. A hostile font
// gives no face or no glyph, never a read outside the bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "font/font_ct/raster.h"
#include "font/font_ct/ttf.h"

using namespace tavun::font::font_ct;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    const uint32_t faces = Face::face_count(*bytes);
    for (uint32_t f = 0; f < faces && f < 4; f++) {
        auto face = Face::parse(bytes, f);
        if (!face) continue;
        if (face->units_per_em() < 16) std::abort();
        for (uint32_t cp : {0x20u, 0x41u, 0x4E2Du, 0xFFFFu, 0x1F600u, 0x10FFFFu})
            if (face->glyph_index(cp) >= face->glyph_count() && face->glyph_index(cp) != 0) std::abort();
        Outline o;
        for (uint32_t g = 0; g < face->glyph_count() && g < 16; g++) {
            face->advance(g);
            if (!face->outline(g, o)) continue;
            if (o.points.size() > MAX_OUTLINE_POINTS) std::abort();
            const auto cov = rasterize(o, 16.0f / float(face->units_per_em()), 14.0f, 12, 19);
            if (cov.size() != 12u * 19u) std::abort();
        }
    }
    return 0;
}
