// The JPEG kernels' paths and the decoder's two coefficient orders against
// each other over arbitrary bytes: every path the machine has decodes to
// the same result as the portable one, the row-at-a-time decoding of
// sequential files to the same as keeping every coefficient, and an image
// made from the input encodes to the same bytes on every path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image_codec/jpeg.h"
#include "image_codec/jpeg_kernels.h"

using namespace tavun;
namespace jk = image_codec::jpeg_kernels;

constexpr uint64_t FUZZ_MAX_PIXELS = 1 << 18;

namespace {

bool same(const image_codec::Result<image_codec::RgbaImage>& a, const image_codec::Result<image_codec::RgbaImage>& b) {
    if (a.ok() != b.ok()) return false;
    if (!a) return a.error() == b.error();
    return a.value().width == b.value().width && a.value().height == b.value().height &&
           a.value().pixels == b.value().pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const jk::Path paths[] = {jk::Path::Sse2, jk::Path::Avx2};
    jk::force_path(jk::Path::Portable);
    auto want = image_codec::decode_jpeg(in, FUZZ_MAX_PIXELS);
    if (!same(want, image_codec::decode_jpeg_keeping_coefficients(in, FUZZ_MAX_PIXELS))) std::abort();
    for (jk::Path p : paths)
        if (jk::force_path(p) && !same(want, image_codec::decode_jpeg(in, FUZZ_MAX_PIXELS))) std::abort();

    // The input's bytes as pixel words (alpha included) of a small image.
    if (size >= 5) {
        uint32_t w = 1 + data[0] % 40, h = 1 + data[1] % 40;
        uint8_t quality = data[2] % 102;
        auto made = image_codec::RgbaImage::create(w, h);
        if (!made) std::abort();
        image_codec::RgbaImage img = made.take();
        for (size_t i = 0; i < img.pixels.size(); ++i) {
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k) v = v << 8 | data[3 + (i * 4 + k) % (size - 3)];
            img.pixels[i] = v;
        }
        jk::force_path(jk::Path::Portable);
        auto ref = image_codec::jpeg_enc::encode_jpeg(img, quality);
        if (!ref) std::abort();
        for (jk::Path p : paths)
            if (jk::force_path(p)) {
                auto got = image_codec::jpeg_enc::encode_jpeg(img, quality);
                if (!got || got.value() != ref.value()) std::abort();
            }
    }
    jk::force_path(jk::best_path());
    return 0;
}
