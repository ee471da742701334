// Size bombs decoded in a forked child under a small address-space limit:
// each must come back as an error text, never as a crash or an abort.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/resource.h>

#include "support/asan.h"
#include "image_codec/codec.h"
#include "deflate/deflate.h"
#include "support/child.h"
#include "tools.h"

namespace ic = tavun::image_codec;
using image_test::bytes;

namespace {

std::string be32(uint32_t v) { return bytes({int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)}); }

std::string chunk(const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(tavun::deflate::crc32(type + data));
}

std::string png(uint32_t w, uint32_t h, const std::string& idat) {
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", be32(w) + be32(h) + bytes({8, 6, 0, 0, 0})) +
           chunk("IDAT", idat) + chunk("IEND", "");
}

// The child's address space now plus `extra` bytes.
void limit_memory(size_t extra) {
    tavun_test::limit_address_space(extra);
}

TEST(SizeBombs, RefusedUnderASmallMemoryLimit) {
#if defined(TAVUN_ASAN)
    // AddressSanitizer maps terabytes of shadow and allocates through its own
    // allocator, so an address-space limit cannot be applied under it; the
    // normal build runs this test.
    GTEST_SKIP() << "an address-space limit cannot apply under AddressSanitizer";
#endif
    // 256 MiB of zeros in about 1.6 MB of zlib data.
    std::string zeros(size_t{256} << 20, '\0');
    std::string bomb = tavun::deflate::zlib_compress(zeros);
    std::string().swap(zeros);
    ASSERT_LT(bomb.size(), 16u << 20);
    std::string lying_gzip = tavun::deflate::zlib_encode(std::string(5000, 'g'), tavun::deflate::ENCODING_GZIP);
    lying_gzip.replace(lying_gzip.size() - 4, 4, "\xFF\xFF\xFF\xFF");
    struct Case {
        const char* name;
        std::string input;
        int kind;  // 0 image dispatch, 1 zlib_decompress, 2 gunzip
        std::string error;
    };
    Case cases[] = {
        {"25-byte PPM of 2^64 pixels", "P64294967295 4294967295 1", 0,
         "ppm: image too large (4294967295x4294967295 pixels, limit 1048576)"},
        {"BMP of 2^62 pixels", "BM" + std::string(16, '\0') + bytes({0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0x80, 1, 0, 24, 0}) +
                                   std::string(24, '\0'),
         0, "bmp: image too large (2147483647x2147483647 pixels, limit 1048576)"},
        {"PNG with a huge IHDR", png(32768, 32768, tavun::deflate::zlib_store("x")), 0,
         "png: image too large (32768x32768 pixels, limit 268435456)"},
        // Allowed size, short data: refused before the pixels are reserved.
        {"PNG at the limit with one row", png(16384, 16384, tavun::deflate::zlib_store(std::string(65537, '\0'))), 0,
         "png: truncated image data"},
        // Only the rows' bytes are inflated: the bomb after them costs nothing.
        {"zlib bomb in a 1x1 PNG", png(1, 1, bomb), 0, "decoded"},
        {"zlib bomb", bomb, 1, "deflate: out of memory"},
        // A gzip trailer announcing 4 GiB does not size the output.
        {"lying gzip length", lying_gzip, 2, "gzip: bad length"},
    };
    for (const auto& c : cases) {
        auto end = tavun_test::run_in_child([&] {
            limit_memory(size_t{64} << 20);
            std::string err;
            if (c.kind == 0) {
                auto r = ic::decode(c.input);
                err = r ? "decoded" : r.error();
            } else if (c.kind == 1) {
                auto r = tavun::deflate::zlib_decompress(c.input);
                err = r ? "decoded" : r.error();
            } else {
                auto r = tavun::deflate::gunzip(c.input);
                err = r ? "decoded" : r.error();
            }
            fputs(err.c_str(), stderr);
            fflush(stderr);
        });
        EXPECT_TRUE(end.exited) << c.name << " ended by signal " << end.signal;
        EXPECT_EQ(end.status, 0) << c.name;
        EXPECT_EQ(end.err, c.error) << c.name;
    }
    // With a bound the same bomb stops at the bound, memory limit or not.
    EXPECT_EQ(tavun::deflate::zlib_decompress(bomb, 1 << 20).error(), "deflate: output too large");
}

}  // namespace
