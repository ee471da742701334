// The lossless WebP (VP8L) encoder: no transforms, no colour cache, one
// prefix-code group whose four channel codes give every byte value an 8-bit
// code, so each pixel is four literal bytes.
#include <algorithm>
#include <new>

#include "deflate/deflate.h"
#include "image_codec/codec.h"

namespace tavun::image_codec {
namespace {

// The largest side of the format (its 14-bit size fields hold the side
// less one).
constexpr uint32_t MAX_SIDE = 16384;

using deflate::BitWriter;

constexpr uint8_t REVERSED[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
    R6(0), R6(2), R6(1), R6(3)
#undef R6
#undef R4
#undef R2
};

void put_le32(std::string& out, uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

}  // namespace

Result<std::string> encode_webp_lossless(const RgbaImage& img) {
    // A side of 0 is written as 1 and one past the format's limit as the
    // limit: the file shows the image's top-left part, and a pixel the
    // image does not hold is 0.
    const uint32_t w = std::clamp<uint32_t>(img.width, 1, MAX_SIDE), h = std::clamp<uint32_t>(img.height, 1, MAX_SIDE);
    auto pixel = [&](uint32_t x, uint32_t y) {
        const uint64_t at = uint64_t{y} * img.width + x;
        return at < img.pixels.size() ? img.pixels[size_t(at)] : 0u;
    };
    try {
        std::string payload;
        payload.reserve(size_t{w} * h * 4 + 160);
        BitWriter bw{payload};
        bool alpha = false;
        for (uint32_t y = 0; y < h && !alpha; ++y)
            for (uint32_t x = 0; x < w && !alpha; ++x) alpha = pixel(x, y) < 0xFF000000u;
        bw.put(0x2F, 8);
        bw.put(w - 1, 14);
        bw.put(h - 1, 14);
        bw.put(alpha ? 1 : 0, 1);
        bw.put(0, 3);  // version
        bw.put(0, 1);  // no transform
        bw.put(0, 1);  // no colour cache
        bw.put(0, 1);  // one prefix-code group
        static constexpr unsigned CODE_LENGTH_ORDER[12] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8};
        for (unsigned alphabet : {280u, 256u, 256u, 256u}) {
            bw.put(0, 1);      // normal code
            bw.put(12 - 4, 4);  // twelve code-length-code lengths
            for (unsigned sym : CODE_LENGTH_ORDER) bw.put(sym == 0 || sym == 8 ? 1 : 0, 3);
            bw.put(0, 1);  // lengths for the whole alphabet
            // Code-length symbol 0 has the code 0, symbol 8 the code 1.
            for (unsigned s = 0; s < alphabet; ++s) bw.put(s < 256 ? 1 : 0, 1);
        }
        bw.put(1, 1);  // distance: simple code
        bw.put(0, 1);  // one symbol
        bw.put(0, 1);  // written in 1 bit
        bw.put(0, 1);  // symbol 0
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t p = pixel(x, y);
                // Codes go out most significant bit first: the reversed
                // byte in the least-significant-first stream.
                uint32_t g = REVERSED[(p >> 8) & 0xFF], r = REVERSED[(p >> 16) & 0xFF];
                uint32_t b = REVERSED[p & 0xFF], a = REVERSED[p >> 24];
                bw.put(g | (r << 8) | (b << 16) | (a << 24), 32);
            }
        bw.finish();
        const uint32_t len = static_cast<uint32_t>(payload.size());
        std::string file;
        file.reserve(20 + payload.size() + 1);
        file += "RIFF";
        put_le32(file, ((len + 1) & ~1u) + 12);
        file += "WEBPVP8L";
        put_le32(file, len);
        file += payload;
        if (len & 1) file.push_back('\0');
        return file;
    } catch (const std::bad_alloc&) {
        return fail("webp: out of memory");
    }
}

}  // namespace tavun::image_codec
