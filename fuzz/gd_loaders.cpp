// The GD, GD2, GD2-block, TGA, WBMP, XBM and XPM readers over arbitrary bytes
// (the first byte picks the reader and the block): an image, when one is
// made, holds exactly width x height pixels, the two-colour formats only
// their palette's colours, and the others only opaque pixels (everything is
// placed onto opaque black), and no more pixels than the file's bytes
// could fill.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media_image/loaders.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    std::optional<media_image::GdImage> img;
    switch (pick % 6) {
        case 0:  // GD2 ("gd2\0") and GD (FF FE) start differently
            img = media_image::read_gd2(in);
            if (!img) img = media_image::read_gd(in);
            break;
        case 1: img = media_image::read_gd2_part(in, (pick >> 3) - 8, (pick >> 5) - 2, 1 + (pick >> 4), 1 + (pick >> 6)); break;
        case 2: img = media_image::read_tga(in); break;
        case 3: img = media_image::read_wbmp(in); break;
        case 4: img = media_image::read_xbm(in); break;
        default: img = media_image::read_xpm(in); break;
    }
    if (!img) return 0;
    if (img->width < 1 || img->height < 1) std::abort();
    if (img->pixels.size() != static_cast<size_t>(img->width) * static_cast<size_t>(img->height)) std::abort();
    // A size read from the file is bounded by what the file could fill
    // (the block's size is the caller's, not the file's).
    if (pick % 6 != 1 && img->pixels.size() > std::max<size_t>(size_t{1} << 20, 64 * in.size())) std::abort();
    for (uint32_t p : img->pixels) {
        if (img->palette) {
            if (p != (*img->palette)[0] && p != (*img->palette)[1]) std::abort();
        } else if ((p >> 24) != 0xFF) {
            std::abort();
        }
    }
    return 0;
}
