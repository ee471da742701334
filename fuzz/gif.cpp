// The GIF decoder over arbitrary bytes: every frame, then a seek back to the
// middle; each composed frame is the logical screen's size within the bound.
// The first frame encodes and decodes back to the same pixels where it is
// fully opaque with at most 255 colours, or fully transparent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "image_codec/gif.h"

using namespace tavun;

constexpr uint64_t FUZZ_MAX_PIXELS = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto made = image_codec::gif::GifDecoder::create(std::string(reinterpret_cast<const char*>(data), size),
                                                     FUZZ_MAX_PIXELS);
    if (!made) {
        if (made.error().empty()) std::abort();
        return 0;
    }
    auto& g = made.value();
    size_t expect = size_t{g.width()} * g.height();
    if (expect > FUZZ_MAX_PIXELS || g.frames().empty()) std::abort();
    size_t frames = 0;
    while (auto f = g.next_frame()) {
        if (++frames > 64) break;
        if (!*f) continue;
        const auto& img = f->value().image;
        if (img.pixels.size() != expect || img.width != g.width()) std::abort();
        if (frames == 1 && expect <= 4096) {
            std::unordered_set<uint32_t> colours;
            bool clean = true;
            for (uint32_t p : img.pixels) {
                if (p >> 24 == 0xFF) colours.insert(p);
                else if (p != 0) clean = false;
            }
            if (clean && colours.size() <= 255) {
                auto file = image_codec::gif::encode_gif({img}, {}, false);
                if (!file) std::abort();
                auto back = image_codec::gif::decode_gif(file.value());
                if (!back || back.value().pixels != img.pixels) std::abort();
            }
        }
    }
    // A seek may fail on a damaged frame; it must only not crash.
    (void)g.seek_frame(g.frames().size() / 2);
    return 0;
}
