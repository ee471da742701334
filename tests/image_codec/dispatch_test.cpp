// Format dispatch by leading bytes and the image cache keyed by path, size
// and modification time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

#include "image_codec/codec.h"
#include "image_codec/dispatch.h"
#include "support/asan.h"
#include "support/child.h"
#include "tools.h"

namespace ic = tavun::image_codec;
using image_test::bytes;

namespace {

std::string png_1x1(uint32_t word) { return ic::encode_png(ic::RgbaImage::create(1, 1, word).take()).take(); }

TEST(Dispatch, ChoosesByLeadingBytes) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // empty: decodes
    };
    std::string ftyp_heic = bytes({0, 0, 0, 24}) + "ftypheic" + bytes({0, 0, 0, 0}) + "mif1heic";
    std::string ftyp_avif = bytes({0, 0, 0, 24}) + "ftypmif1" + bytes({0, 0, 0, 0}) + "miafavif";
    // The brand list ends with the box: "avif" past it does not count.
    std::string ftyp_short = bytes({0, 0, 0, 20}) + "ftypmif1" + bytes({0, 0, 0, 0}) + "miafavif";
    Case cases[] = {
        {"empty", "", "unsupported image format"},
        {"one byte", "P", "unsupported image format"},
        {"half a PNG signature", bytes({0x89, 'P', 'N', 'G'}), "unsupported image format"},
        {"PNG", png_1x1(0xFF102030u), ""},
        {"PNG signature only", std::string("\x89PNG\r\n\x1A\n", 8), "png: bad dimensions"},
        {"JPEG garbage", bytes({0xFF, 0xD8, 1, 2, 3}), "jpeg: no frame"},
        {"BMP", "BM", "bmp: file too small"},
        {"PPM", "P6 1 1 255 abc", ""},
        {"PGM", "P5 1", "ppm: bad header"},
        {"GIF87a", "GIF87a", "not a GIF file"},
        // The GIF decoder's own text for a file without an image.
        {"GIF89a header only", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14), "GIF: no image data"},
        {"GIF7", "GIF7xxxx", "unsupported image format"},
        {"WebP", std::string("RIFF\0\0\0\0WEBPVP8L", 16) + std::string(10, '\0'), "WEBP image: libwebp cannot read it"},
        {"RIFF without WebP", std::string("RIFF\0\0\0\0WAVEfmt ", 16), "unsupported image format"},
        {"HEIC", ftyp_heic, "HEIC image: libheif cannot read it*"},
        {"AVIF", ftyp_avif, "AVIF image: libheif cannot read it*"},
        {"brand past the box", ftyp_short, "HEIC image: libheif cannot read it*"},
    };
    for (const auto& c : cases) {
        auto r = ic::decode(c.input);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            // A trailing '*': the library's own words follow.
            if (c.error.back() == '*') {
                EXPECT_EQ(std::string(r.error()).substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << c.name;
            } else {
                EXPECT_EQ(r.error(), c.error) << c.name;
            }
        }
    }
}

struct Case {
    const char* file;
    size_t bytes;
    std::string result;  // the error, or the decoded size
};

// The resident kibibytes of the calling process now.
size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

// Decodes the system_image_libs seed `name` (of `size` bytes) in a child
// with 1 GiB of address space to spare (libde265's threads reserve their own
// malloc arenas), which must end with `result` and grow its resident memory
// at its peak by at most 128 MiB.
void expect_decoded_in_child(const char* name, size_t size, const std::string& result) {
    std::ifstream in(std::string(TAVUN_TEST_SOURCE_DIR) + "/../fuzz/corpus/system_image_libs/" + name, std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    const std::string bytes = file.str();
    ASSERT_EQ(bytes.size(), size) << name;
    auto end = tavun_test::run_in_child([&] {
        tavun_test::limit_address_space(size_t{1} << 30);
        const size_t before = resident_kib();
        auto r = ic::decode(bytes);
        const std::string said = r ? std::to_string(r->width) + "x" + std::to_string(r->height) : std::string(r.error());
        rusage use{};
        getrusage(RUSAGE_SELF, &use);
        const size_t peak = size_t(use.ru_maxrss) > before ? size_t(use.ru_maxrss) - before : 0;
        fputs((said + "\n" + std::to_string(peak) + "\n").c_str(), stderr);
        fflush(stderr);
    });
    EXPECT_TRUE(end.exited) << name << " ended by signal " << end.signal;
    const size_t cut = end.err.find('\n');
    EXPECT_EQ(end.err.substr(0, cut + 1), result + "\n") << name;
    const size_t peak_kib = cut == std::string::npos ? ~size_t{0} : std::stoul("0" + end.err.substr(cut + 1));
    EXPECT_LE(peak_kib, size_t{128} << 10) << name << ": its decode grew the process by " << peak_kib << " KiB";
}

// Pictures larger than the size their file states (ispe), each decoded in a
// child with 1 GiB of address space to spare (libde265's threads reserve
// their own malloc arenas). libheif sizes a grid's canvas by the grid's own
// record: 523 bytes (found by the system_image_libs fuzz target) state a
// grid of about 16,700 x 18,600 pixels under an ispe of 5 x 3 (2.2 GB);
// 2,574 bytes place 32 x 32 copies of one 512 x 512 tile under an ispe of
// 16384 x 1, which libheif's limit on either side let through to a 16384 x
// 16384 canvas (1.9 GB). A coded 64 x 64 picture under an ispe of 64 x 1
// came back at 64 x 64. A 2 x 2 grid of that tile within its ispe of
// 1024 x 1024 still decodes.
TEST(Dispatch, APictureBeyondItsStatedSizeIsRefused) {
#if defined(TAVUN_ASAN)
    GTEST_SKIP() << "an address-space limit cannot apply under AddressSanitizer";
#endif
    const Case cases[] = {
        {"heic_grid_larger_than_its_ispe.heic", 523,
         "HEIC image: unsupported image: a grid of 16725x18569 beyond its stated size 5x3"},
        {"heic_grid_under_16384x1.heic", 2574,
         "HEIC image: unsupported image: a grid of 16384x16384 beyond its stated size 16384x1"},
        {"heic_coded_64x64_under_64x1.heic", 387,
         "HEIC image: unsupported image: a picture of 64x64 beyond its stated size 64x1"},
        {"heic_grid_2x2_of_one_tile.heic", 534, "1024x1024"},
        // Coded pictures larger than their ispe, refused from the size the
        // stream's own sequence parameter set gives before libheif decodes
        // them (their decode took 1.8 GB, 476 MB and, as the alpha of a
        // primary of 16384 x 64, 925 MB), and a grid of 256 x 255 tiles
        // naming one 64 x 64 tile for a 64 x 64 canvas (65,280 decodes on
        // as many threads).
        {"heic_c16384x16000_under_16384x1.heic", 57853,
         "HEIC image: unsupported image: a coded picture of 16384x16000 beyond its stated size 16384x1"},
        {"heic_c8192_under_8192x64.heic", 15239,
         "HEIC image: unsupported image: a coded picture of 8192x8192 beyond its stated size 8192x64"},
        {"heic_coded_alpha_16384x16000_under_16384x64.heic", 58330,
         "HEIC image: unsupported image: a coded picture of 16384x16000 beyond its stated size 16384x64"},
        // A 4:4:4 10-bit stream (range extensions profile) read the same
        // way, and decoded when its ispe states its size.
        {"heic_coded_444_10bit_1024x1024_under_1024x64.heic", 674,
         "HEIC image: unsupported image: a coded picture of 1024x1024 beyond its stated size 1024x64"},
        {"heic_444_10bit_1024x1024.heic", 674, "1024x1024"},
        // A picture parameter set in an hvcC array that states the type of
        // a sequence parameter set: the decoder reads each unit by its own
        // header, and so does the check.
        {"heic_pps_in_an_sps_array.heic", 523, "5x3"},
        // The same of an AV1 picture, from its sequence header.
        {"avif_coded_2048x2048_under_2048x64.avif", 342,
         "AVIF image: unsupported image: a coded picture of 2048x2048 beyond its stated size 2048x64"},
        {"heic_grid_65280_tiles_in_64x64.heic", 131005,
         "HEIC image: unsupported image: a grid of 256x255 tiles of 64x64 beyond its canvas 64x64"},
        // Identity derivations of an item whose 'infe' box is misnamed and
        // of an item of a type that is no picture: libheif 1.15 ended the
        // process with a failed assertion on both.
        {"heic_iden_of_a_missing_item.heic", 523,
         "HEIC image: unsupported image: a derivation from an item it cannot decode"},
        {"heic_iden_of_an_exif_item.heic", 523,
         "HEIC image: unsupported image: a derivation from an item it cannot decode"},
        // A broken 'meta' box first and such a derivation in a second one,
        // which libheif reads where this check read the first.
        {"heic_second_meta_box.heic", 1203, "HEIC image: unsupported image: more than one meta box"},
    };
    for (const Case& c : cases) expect_decoded_in_child(c.file, c.bytes, c.result);
}

// A grid's tiles are held to the size they state, one size for all of
// them, and must cover the canvas. 4,889 bytes of 16 x 16 tiles stating
// 256 x 256 but coded 4096 x 4096 on a 4096 x 4096 canvas were held to the
// canvas and decoded in 46 s (32 x 32 tiles of 128 x 128 in 6,425 bytes, in
// 178 s). Tiles of two sizes, and tiles that leave part of the canvas bare,
// are refused (libheif decodes both); tiles that run past the canvas by less
// than one on the right and at the bottom, as a 4032 x 3024 photo's 512 x
// 512 tiles do, still decode (heic_grid.py made these three of heif-enc's
// pictures).
TEST(Dispatch, GridTilesAreHeldToTheirOwnSize) {
#if defined(TAVUN_ASAN)
    GTEST_SKIP() << "an address-space limit cannot apply under AddressSanitizer";
#endif
    const Case cases[] = {
        {"heic_grid_of_256x256_tiles_coded_4096x4096.heic", 4889,
         "HEIC image: unsupported image: a coded picture of 4096x4096 beyond its stated size 256x256"},
        {"heic_grid_of_128x128_tiles_coded_4096x4096.heic", 6425,
         "HEIC image: unsupported image: a coded picture of 4096x4096 beyond its stated size 128x128"},
        {"heic_grid_of_tiles_of_two_sizes.heic", 2484,
         "HEIC image: unsupported image: a grid of tiles of 256x256 and 256x128"},
        {"heic_grid_short_of_its_canvas.heic", 1734,
         "HEIC image: unsupported image: a grid of 2x2 tiles of 256x256 short of its canvas 600x512"},
        {"heic_grid_overhanging_its_canvas.heic", 1750, "1000x700"},
    };
    for (const Case& c : cases) expect_decoded_in_child(c.file, c.bytes, c.result);
}

// The images libheif decodes with the primary are checked as the primary
// is: an alpha image (an auxiliary image of the primary) that is an
// identity derivation of an item the file lacks (554 bytes), of an Exif
// item or of such a derivation, an overlay of a missing item, the same
// alpha under a grid primary, and the alpha of a coded alpha: libheif 1.15
// ended the process on its own assertion in each. Coded alpha images, under
// a coded and a grid primary, still decode.
TEST(Dispatch, TheImagesDecodedWithThePrimaryAreCheckedAsItIs) {
#if defined(TAVUN_ASAN)
    GTEST_SKIP() << "an address-space limit cannot apply under AddressSanitizer";
#endif
    const std::string cannot = "HEIC image: unsupported image: a derivation from an item it cannot decode";
    const Case cases[] = {
        {"heic_alpha_iden_of_a_missing_item.heic", 554, cannot},
        {"heic_alpha_iden_of_an_exif_item.heic", 622, cannot},
        {"heic_alpha_iden_of_an_iden_of_a_missing_item.heic", 609, cannot},
        {"heic_alpha_iovl_of_a_missing_item.heic", 580, cannot},
        {"heic_grid_with_an_alpha_iden_of_a_missing_item.heic", 625, cannot},
        {"heic_alpha_of_the_alpha_iden_of_a_missing_item.heic", 708, cannot},
        // The same alpha of an alpha with its two references inside one
        // that states a size past the box (found by the system_image_libs
        // fuzz target): libheif reads each reference where the one before
        // ends, whatever size it states.
        {"heic_alpha_reference_inside_a_long_reference.heic", 708, cannot},
        {"heic_with_a_coded_alpha.heic", 638, "512x512"},
        {"heic_grid_with_a_coded_alpha.heic", 709, "512x512"},
    };
    for (const Case& c : cases) expect_decoded_in_child(c.file, c.bytes, c.result);
}

TEST(Dispatch, CallersBoundReachesEveryBuiltInDecoder) {
    std::string png = ic::encode_png(ic::RgbaImage::create(100, 100, 0xFF000000u).take()).take();
    for (const std::string& in : {png, std::string("P5 100 100"), std::string("BM") + std::string(16, '\0') +
                                                                      bytes({100, 0, 0, 0, 100, 0, 0, 0, 1, 0, 24, 0}) +
                                                                      std::string(24, '\0')}) {
        EXPECT_TRUE(ic::decode(in, 10000)) << in.substr(0, 2);
        auto r = ic::decode(in, 9999);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().substr(3), ": image too large (100x100 pixels, limit 9999)");
    }
    // A bound above the common limit does not raise it (here the bound of a
    // 25-byte input, which is tighter still).
    EXPECT_EQ(ic::decode("P64294967295 4294967295 1", ~uint64_t{0}).error(),
              "ppm: image too large (4294967295x4294967295 pixels, limit 1048576)");
}

TEST(Dispatch, InstalledDecoderGetsItsFormat) {
    ic::set_decoder(ic::ExternalFormat::Gif, [](std::string_view b) -> ic::Result<ic::RgbaImage> {
        return ic::RgbaImage::create(static_cast<uint32_t>(b.size()), 1);
    });
    auto r = ic::decode("GIF89a..");
    ic::set_decoder(ic::ExternalFormat::Gif, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().width, 8u);
}

// The cache keeps the first outcome of each path as spelled, failures
// included, and never looks at the file again.
TEST(ImageCache, KeepsTheFirstOutcomeOfEachPath) {
    ic::clear_image_cache();
    image_test::TempDir dir;
    std::string path = dir.file("a.png");
    // Missing, then created: still the first error.
    auto missing = ic::load_cached(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), path + ": No such file or directory");
    image_test::write_file(path, png_1x1(0xFF00FF00u));
    EXPECT_EQ(ic::load_cached(path).error(), path + ": No such file or directory");
    // Another spelling of the path is another entry, decoded on its own.
    const std::string dotted = dir.path() + "/./a.png";
    auto good = ic::load_cached(dotted);
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good.value()->pixels[0], 0xFF00FF00u);
    EXPECT_EQ(ic::load_cached(dotted).value().get(), good.value().get());
    // Changed (size and time): the same shared pixels as before.
    image_test::write_file(dotted, png_1x1(0xFF0000FFu) + "more");
    struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dotted.c_str(), times, 0), 0);
    EXPECT_EQ(ic::load_cached(dotted).value().get(), good.value().get());
    EXPECT_EQ(good.value()->pixels[0], 0xFF00FF00u);
    // A decoding failure is kept the same way.
    const std::string broken = dir.file("b.png");
    image_test::write_file(broken, "not an image");
    EXPECT_EQ(ic::load_cached(broken).error(), broken + ": unsupported image format");
    image_test::write_file(broken, png_1x1(0xFF0000FFu));
    EXPECT_EQ(ic::load_cached(broken).error(), broken + ": unsupported image format");
    // Dropping the entries reads the files again.
    ic::clear_image_cache();
    EXPECT_EQ(ic::load_cached(broken).value()->pixels[0], 0xFF0000FFu);
}

TEST(ImageCache, ManyThreadsOnePath) {
    ic::clear_image_cache();
    image_test::TempDir dir;
    std::string path = dir.file("t.png");
    image_test::write_file(path, png_1x1(0x80112233u));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                auto r = ic::load_cached(path);
                if (r && r.value()->pixels[0] == 0x80112233u) ++good;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 400);
}

}  // namespace
