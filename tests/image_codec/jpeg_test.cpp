// The JPEG decoder against djpeg (-dct float) on files made by cjpeg, by
// jpegtran's lossless conversions and by ImageMagick; damaged and hostile
// files; the JPEG writer read back by djpeg and compared with cjpeg's
// headers.
#include <gtest/gtest.h>

#include <functional>

#include "image_codec/codec.h"
#include "image_codec/jpeg.h"
#include "jpeg_tools.h"
#include "tools.h"

namespace ic = tavun::image_codec;
using image_test::bytes;
using image_test::run;
using jpeg_test::from_pnm;
using jpeg_test::max_diff;

namespace {

// A scratch directory with a source picture in it, and the libjpeg command-line tools run on files
// there. Each helper reuses fixed file names, so a later call overwrites the earlier file; the
// results are returned as strings or images, and a test can hold several at once.
struct Tools {
    image_test::TempDir dir;
    std::string ppm, pgm;
    Tools(uint32_t w, uint32_t h, bool edges = true) {
        ppm = dir.file("in.ppm");
        image_test::write_file(ppm, jpeg_test::to_ppm(jpeg_test::picture(w, h, 1, edges)));
    }
    // The check is EXPECT rather than ASSERT because a fatal assertion can only be used in a
    // function returning void. After a failed run the test carries on with whatever the output
    // file holds.
    std::string cjpeg(const std::string& options, bool grey_input = false) {
        std::string out = dir.file("c.jpg");
        auto r = run("cjpeg " + options + " '" + (grey_input ? pgm : ppm) + "' > '" + out + "' 2>/dev/null");
        EXPECT_TRUE(r) << "cjpeg " << options;
        return image_test::read_file(out);
    }
    // Takes the picture from djpeg's standard output. A refused file gives nullopt rather than a
    // test failure, so callers assert on the result and can name the case. The float DCT is the
    // default because the tolerances in these tests are set against it.
    std::optional<ic::RgbaImage> djpeg(const std::string& jpeg, const std::string& options = "-dct float") {
        std::string in = dir.file("d.jpg");
        image_test::write_file(in, jpeg);
        auto r = run("djpeg " + options + " '" + in + "' 2>/dev/null");
        if (!r) return std::nullopt;
        return from_pnm(*r);
    }
    // Rewrites the coefficients without requantising them, which is why callers may demand a
    // difference of exactly 0 between its input and its output once decoded.
    std::string jpegtran(const std::string& jpeg, const std::string& options) {
        std::string in = dir.file("t.jpg"), out = dir.file("t2.jpg");
        image_test::write_file(in, jpeg);
        auto r = run("jpegtran " + options + " '" + in + "' > '" + out + "'");
        EXPECT_TRUE(r) << "jpegtran " << options;
        return image_test::read_file(out);
    }
};

// On failure this records the decoder's message and returns an empty image so that the test can go
// on; tests that must stop at a refusal call decode_jpeg directly.
ic::RgbaImage decoded(const std::string& jpeg) {
    auto r = ic::decode_jpeg(jpeg);
    EXPECT_TRUE(r) << r.error();
    return r ? r.take() : ic::RgbaImage{};
}

// A macro rather than a function, so that IMAGE_REQUIRE_TOOL expands in the body of the test
// itself. The last line has no semicolon; the caller supplies it.
#define JPEG_TOOLS()                       \
    IMAGE_REQUIRE_TOOL("cjpeg");           \
    IMAGE_REQUIRE_TOOL("djpeg");           \
    IMAGE_REQUIRE_TOOL("jpegtran")

// Most sizes are not multiples of the MCU, so the right and bottom edges are checked too: 61x37 at
// 2x2 takes 4 by 3 MCUs of 16x16, and its chroma planes hold 31x19 real samples.
TEST(JpegDecode, CjpegFilesWithinTwoOfDjpegFloat) {
    JPEG_TOOLS();
    struct Case {
        const char* options;
        uint32_t w, h;
    } cases[] = {
        {"-grayscale", 61, 37},
        {"-sample 2x2", 61, 37},  // 4:2:0, odd sizes: the edges repeat the last chroma sample
        {"-sample 2x1", 50, 33},  // 4:2:2
        {"-sample 1x1", 47, 29},  // 4:4:4
        {"-sample 1x2", 30, 41},  // 4:4:0
        {"-sample 2x2 -restart 1B", 61, 37},
        {"-sample 1x1 -restart 3B", 47, 29},
        {"-sample 2x1 -restart 1", 50, 33},  // one restart per MCU row
        {"-quality 100 -sample 1x1", 24, 24},
        {"-quality 3", 40, 40},  // 16-bit quantisation tables in an SOF1 frame
        {"-optimize -sample 2x2", 61, 37},
        {"-rgb", 33, 20},  // Adobe transform 0: RGB components
        {"-sample 2x2", 1, 1},
        {"-sample 2x2", 17, 1},
    };
    for (const Case& c : cases) {
        Tools t(c.w, c.h);
        std::string jpeg = t.cjpeg(c.options);
        auto want = t.djpeg(jpeg);
        ASSERT_TRUE(want) << c.options;
        ic::RgbaImage got = decoded(jpeg);
        int d = max_diff(got, *want);
        // A negative difference would satisfy the upper bound below, so it is ruled out first.
        EXPECT_GE(d, 0) << c.options;
        EXPECT_LE(d, 2) << c.options << " " << c.w << "x" << c.h;
        // A one-component file has to come out without colour, so red (bits 16 to 23) and blue
        // (bits 0 to 7) must be the same in each pixel, exactly and not within the tolerance of
        // two.
        if (std::string(c.options) == "-grayscale") {
            for (uint32_t p : got.pixels) ASSERT_EQ((p >> 16) & 0xFF, p & 0xFF);
        }
    }
}

// Factors djpeg upsamples by replication rather than bilinearly: on a
// picture without hard colour edges they agree closely but not to the
// sample.
TEST(JpegDecode, UnusualSamplingFactorsCloseToDjpeg) {
    JPEG_TOOLS();
    // In the last entry the two chroma components differ from each other: against luma's 2x2, 1x2
    // halves the first across and 2x1 halves the second down, so each plane needs its own ratios.
    // With 3x2 the MCU is 24 pixels wide, and the 64-pixel width does not divide evenly.
    for (const char* options : {"-sample 4x1", "-sample 1x4", "-sample 3x2", "-sample 4x2", "-sample 2x2,1x2,2x1"}) {
        Tools t(64, 48, false);
        std::string jpeg = t.cjpeg(options);
        auto want = t.djpeg(jpeg);
        ASSERT_TRUE(want) << options;
        ic::RgbaImage got = decoded(jpeg);
        ASSERT_EQ(got.width, 64u);
        // The PSNR floor catches a small error spread over the whole picture, such as a shifted
        // chroma plane; the bound on the largest difference catches a few bad samples that an
        // average would hide.
        EXPECT_GT(jpeg_test::psnr(got, *want), 38.0) << options;
        EXPECT_LE(max_diff(got, *want), 12) << options;
    }
}

TEST(JpegDecode, ProgressiveCopiesDecodeBitIdenticalToBaseline) {
    JPEG_TOOLS();
    Tools t(77, 51);
    std::string spectral = t.dir.file("spectral.txt"), refine = t.dir.file("refine.txt");
    // Each script entry reads "components: first-last coefficient, previous bit position, new bit
    // position". Here both positions are 0, so coefficients arrive at full precision, split by
    // frequency only. AC bands list one component each, as progressive JPEG requires.
    image_test::write_file(spectral, "0,1,2: 0-0, 0, 0;\n0: 1-9, 0, 0;\n0: 10-63, 0, 0;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n");
    // Values arrive in steps: a scan with positions "0, 2" sends them without their two low bits,
    // then "2, 1" and "1, 0" add one bit each. A DC value of 13 (binary 1101) is sent as 3, then
    // bit 0, then bit 1. Chroma AC starts at position 1 and needs a single refinement.
    image_test::write_file(refine,
                           "0,1,2: 0-0, 0, 2;\n0,1,2: 0-0, 2, 1;\n0,1,2: 0-0, 1, 0;\n0: 1-5, 0, 2;\n0: 6-63, 0, 2;\n"
                           "1: 1-63, 0, 1;\n2: 1-63, 0, 1;\n0: 1-63, 2, 1;\n1: 1-63, 1, 0;\n2: 1-63, 1, 0;\n"
                           "0: 1-63, 1, 0;\n");
    struct Case {
        const char* name;
        std::string base_options, tran_options;
    } cases[] = {
        {"default script", "-sample 2x2", "-progressive"},
        {"grey", "-grayscale", "-progressive"},
        {"4:4:4 with restarts", "-sample 1x1", "-progressive -restart 2B"},
        {"spectral selection only", "-sample 2x1", "-scans '" + spectral + "'"},
        {"successive approximation", "-sample 2x2", "-scans '" + refine + "'"},
        {"high quality", "-quality 98 -sample 1x1", "-progressive"},
    };
    for (const Case& c : cases) {
        std::string base = t.cjpeg(c.base_options);
        std::string prog = t.jpegtran(base, c.tran_options);
        // Without an SOF2 header the conversion would have left a sequential file, and the
        // comparison below would say nothing about progressive decoding.
        ASSERT_FALSE(jpeg_test::segments(prog, 0xC2).empty()) << c.name;
        ic::RgbaImage a = decoded(base), b = decoded(prog);
        EXPECT_EQ(max_diff(a, b), 0) << c.name;
        // And back to sequential form.
        EXPECT_EQ(max_diff(a, decoded(t.jpegtran(prog, "-optimize"))), 0) << c.name;
    }
}

// The decoder must take a restart marker as the boundary between intervals whatever its number.
// With 16x16 MCUs a 64x32 picture has 8 of them, and a restart after each gives 7 markers.
TEST(JpegDecode, RestartMarkersNumberedOutOfOrder) {
    JPEG_TOOLS();
    Tools t(64, 32);
    std::string jpeg = t.cjpeg("-sample 2x2 -restart 1B");
    ic::RgbaImage want = decoded(jpeg);
    std::string shuffled = jpeg;
    int changed = 0;
    for (size_t i = 0; i + 1 < shuffled.size(); ++i)
        if (static_cast<uint8_t>(shuffled[i]) == 0xFF && (static_cast<uint8_t>(shuffled[i + 1]) & 0xF8) == 0xD0) {
            // The cycle is 3, 0, 5, 2, 7, 4, 1, 6, which differs from the regular 0 to 7 at each
            // place, so no marker keeps its right number. The result stays within D0 to D7 and is
            // still a restart marker.
            shuffled[i + 1] = static_cast<char>(0xD0 + (changed * 5 + 3) % 8);
            ++changed;
        }
    ASSERT_GT(changed, 4);
    EXPECT_EQ(max_diff(decoded(shuffled), want), 0);
}

// A file that ends early must still decode, at its full size, instead of being refused.
TEST(JpegDecode, TruncatedEntropyDataKeepsTheBlocksBeforeTheCut) {
    JPEG_TOOLS();
    Tools t(64, 64);
    for (const char* options : {"-sample 1x1", "-sample 2x2 -progressive"}) {
        std::string jpeg = t.cjpeg(options);
        ic::RgbaImage full = decoded(jpeg);
        size_t sos = jpeg_test::segments(jpeg, 0xDA).at(0);
        for (double keep : {0.0, 0.3, 0.7, 0.99}) {
            // The 14 bytes are the SOS segment of a three-component scan: marker 2, length 2,
            // count 1, two per component and 3 closing parameters. With keep at 0.0 the file ends
            // right after that header, with no entropy-coded data.
            size_t cut = sos + 14 + static_cast<size_t>(static_cast<double>(jpeg.size() - sos - 14) * keep);
            auto r = ic::decode_jpeg(std::string_view(jpeg).substr(0, cut));
            ASSERT_TRUE(r) << options << " " << keep << ": " << r.error();
            ASSERT_EQ(r.value().width, 64u);
            // Baseline data runs from top to bottom, so a cut past 60% leaves the first of the
            // eight block rows complete. Progressive files are left out because their later scans
            // return to blocks at the top, which a cut leaves at lower precision.
            if (keep > 0.6 && std::string(options) == "-sample 1x1") {
                // The first block row precedes the cut.
                for (uint32_t x = 0; x < 64; ++x)
                    for (uint32_t y = 0; y < 8; ++y) ASSERT_EQ(r.value().at(x, y), full.at(x, y)) << x << "," << y;
            }
        }
    }
}

// The decoder turns a sequential frame's first scan into samples as it
// goes when that scan holds every component; files whose later segments
// change what those samples must be (a second scan over the same
// coefficients, a quantisation table redefined after the scan) decode as
// if every coefficient had been kept to the end.
TEST(JpegDecode, ScanLayoutsAndLateTablesDecodeAlike) {
    JPEG_TOOLS();
    Tools t(75, 53);
    image_test::write_file(t.dir.file("separate.scans"), "0;\n1;\n2;\n");
    // Ends in a space so that further options can be appended.
    const std::string separate = "-scans '" + t.dir.file("separate.scans") + "' ";
    // Table 0 of all 3s, as a DQT segment.
    const std::string dqt3 = bytes({0xFF, 0xDB, 0, 67, 0}) + std::string(64, '\3');
    // Finds the first scan header and the closing EOI, which is taken to be the last two bytes. In
    // cjpeg's single-scan files everything between them is one scan, header included, and can be
    // copied as a unit.
    auto split = [](const std::string& f, size_t& sos, size_t& eoi) {
        sos = jpeg_test::segments(f, 0xDA).at(0);
        eoi = f.size() - 2;
    };
    // The first DQT segment's table 0 replaced by all 3s.
    auto table0_of_3s = [&](std::string f) {
        size_t at = jpeg_test::segments(f, 0xDB).at(0);
        // The byte after the marker and length holds the entry size and the table number; 0 means
        // 8-bit entries for table 0. With 16-bit entries the 64 single-byte writes below would
        // fill half the table.
        EXPECT_EQ(f[at + 4], 0);
        for (int k = 0; k < 64; ++k) f[at + 5 + k] = '\3';
        return f;
    };
    // The functions a and b each turn the same cjpeg output into a file, and the two files must
    // decode to the same pixels. The a side has its final tables in place before the scan; the b
    // side mostly reaches the same state later.
    struct Case {
        const char* name;
        const char* options;
        std::function<std::string(const std::string&)> a, b;
    };
    auto same = [](const std::string& f) { return f; };
    // The second scan carries the same coefficients, so it must replace the first one's values.
    // Adding to them, or carrying DC predictions over from the first scan, would change the
    // picture.
    auto twice = [&](const std::string& f) {
        size_t sos, eoi;
        split(f, sos, eoi);
        return f.substr(0, eoi) + f.substr(sos, eoi - sos) + f.substr(eoi);
    };
    // The table comes after the last scan, yet it is expected to apply to the whole picture, as if
    // it had stood in the header.
    auto late_dqt = [&](const std::string& f) {
        size_t sos, eoi;
        split(f, sos, eoi);
        return f.substr(0, eoi) + dqt3 + f.substr(eoi);
    };
    // Here another scan follows the new table, so the change and the second pass over the
    // coefficients have to work together.
    auto late_dqt_and_scan = [&](const std::string& f) {
        size_t sos, eoi;
        split(f, sos, eoi);
        return f.substr(0, eoi) + dqt3 + f.substr(sos, eoi - sos) + f.substr(eoi);
    };
    // A single component's sampling factors change nothing in its one
    // scan, but pad its plane past the scan's block rows and columns.
    auto grey_sampled_2x2 = [&](std::string f) {
        // Offsets from the marker: length at 2, precision at 4, height at 5, width at 7, component
        // count at 9, component id at 10 and sampling factors at 11. The value 0x22 means 2 across
        // and 2 down. For 53 lines the scan holds 7 block rows, while a plane padded to whole
        // 16-line MCUs holds 8.
        size_t at = jpeg_test::segments(f, 0xC0).at(0);
        EXPECT_EQ(f[at + 9], 1);
        f[at + 11] = 0x22;
        return f;
    };
    const Case cases[] = {
        {"grey declared 2x2", "-grayscale", same, grey_sampled_2x2},
        {"one scan per component", "-sample 2x2", same, [&](const std::string&) {
             return t.cjpeg(separate + "-sample 2x2");
         }},
        {"4:4:4 scan written twice", "-sample 1x1", same, twice},
        {"4:2:0 scan written twice", "-sample 2x2", same, twice},
        {"grey scan written twice", "-grayscale", same, twice},
        {"table redefined after a 4:2:0 scan", "-sample 2x2", table0_of_3s, late_dqt},
        {"table redefined after a grey scan", "-grayscale", table0_of_3s, late_dqt},
        {"table redefined, then the scan again", "-sample 2x1", table0_of_3s, late_dqt_and_scan},
    };
    for (const auto& c : cases) {
        std::string base = t.cjpeg(c.options);
        std::string a = c.a(base), b = c.b(base);
        // If an edit had changed nothing, the pixel comparison would pass without testing
        // anything.
        ASSERT_NE(a, b) << c.name;
        ic::RgbaImage da = decoded(a), db = decoded(b);
        // Two failed decodes would both yield empty images; the known width rules out calling
        // those equal.
        EXPECT_EQ(da.width, 75u) << c.name;
        EXPECT_EQ(max_diff(da, db), 0) << c.name;
    }
}

// Entropy-coded data that stops at a marker reads on as zero bits, as
// data that stops at the end of the file does: a cut file closed by EOI
// (or by fill bytes and EOI) decodes to the same pixels as the bare cut,
// never to "bad Huffman code" from reading the marker's bytes as data.
TEST(JpegDecode, DataCutShortBeforeAMarkerReadsZeros) {
    JPEG_TOOLS();
    Tools t(64, 48);
    // EOI alone, EOI preceded by a fill byte, and a one-letter comment segment before EOI, so that
    // the marker met first is not always the end of the image.
    const std::string endings[] = {bytes({0xFF, 0xD9}), bytes({0xFF, 0xFF, 0xD9}), bytes({0xFF, 0xFE, 0, 3, 'x', 0xFF, 0xD9})};
    for (const char* options : {"-sample 1x1", "-sample 2x2", "-grayscale", "-sample 2x2 -progressive"}) {
        std::string jpeg = t.cjpeg(options);
        // Cuts inside the first scan's data (from its header to the next marker).
        size_t sos = jpeg_test::segments(jpeg, 0xDA).at(0);
        // The segment's length is big-endian and counts its own two bytes but not the marker,
        // hence the extra 2. Three components give 12 and data at sos + 14; a grey file gives 8
        // and data at sos + 10. Reading it keeps the test right for both.
        size_t data = sos + 2 + (static_cast<size_t>(static_cast<uint8_t>(jpeg[sos + 2])) << 8 | static_cast<uint8_t>(jpeg[sos + 3]));
        size_t end = data;
        while (end + 1 < jpeg.size() && !(static_cast<uint8_t>(jpeg[end]) == 0xFF && jpeg[end + 1] != 0)) ++end;
        for (double keep : {0.2, 0.5, 0.8}) {
            // Keeps at least one data byte and stays inside the scan. For 1001 bytes of data and
            // keep 0.5 this is 1 + 500, so 501 bytes remain.
            size_t cut = data + 1 + static_cast<size_t>(static_cast<double>(end - data - 1) * keep);
            // A cut inside a stuffed FF 00 would leave a lone FF before the ending.
            while (static_cast<uint8_t>(jpeg[cut - 1]) == 0xFF) --cut;
            std::string bare = jpeg.substr(0, cut);
            ic::RgbaImage want = decoded(bare);
            for (const auto& ending : endings) {
                // Called directly rather than through decoded(), so that a refusal stops the test
                // and names the options and the cut.
                auto r = ic::decode_jpeg(bare + ending);
                ASSERT_TRUE(r) << options << " " << keep << ": " << r.error();
                EXPECT_EQ(max_diff(r.value(), want), 0) << options << " " << keep;
            }
        }
    }
}

TEST(JpegDecode, AdobeCmykAndYcckFromImageMagick) {
    IMAGE_REQUIRE_TOOL("/usr/bin/convert");
    image_test::TempDir dir;
    std::string ppm = dir.file("in.ppm"), jpg = dir.file("cmyk.jpg");
    image_test::write_file(ppm, jpeg_test::to_ppm(jpeg_test::picture(40, 30)));
    ASSERT_TRUE(run("/usr/bin/convert '" + ppm + "' -colorspace CMYK -quality 92 '" + jpg + "'"));
    auto want = run("/usr/bin/convert '" + jpg + "' -colorspace sRGB ppm:-");
    ASSERT_TRUE(want);
    std::string file = image_test::read_file(jpg);
    // The Adobe segment tells the decoder how the four components are stored; without it the file
    // would not exercise this path.
    ASSERT_FALSE(jpeg_test::segments(file, 0xEE).empty());
    ic::RgbaImage got = decoded(file);
    EXPECT_LE(max_diff(got, *from_pnm(*want)), 2);
}

TEST(JpegDecode, AdobeTransformChoosesRgbOrYcbcr) {
    JPEG_TOOLS();
    Tools t(24, 16);
    std::string jpeg = t.cjpeg("-sample 1x1");
    ic::RgbaImage ycc = decoded(jpeg);
    auto with_adobe = [&](int transform) {
        // The length of 14 covers itself (2), the name (5) and the 7 bytes after it, the last of
        // which is the transform. The segment goes straight after SOI, ahead of the file's other
        // headers.
        std::string app14 = bytes({0xFF, 0xEE, 0, 14}) + "Adobe" + bytes({0, 100, 0, 0, 0, 0, transform});
        return jpeg.substr(0, 2) + app14 + jpeg.substr(2);
    };
    EXPECT_EQ(max_diff(decoded(with_adobe(1)), ycc), 0);
    // Transform 0: the same samples taken as R, G, B.
    ic::RgbaImage rgb = decoded(with_adobe(0));
    // Colours must change visibly when the conversion is skipped: pure red is stored as about (76,
    // 85, 255), so its red channel alone would be off by 179. Neutral greys would move much less,
    // which is why the largest difference is tested.
    EXPECT_GT(max_diff(rgb, ycc), 20);
}

// Builds a file from SOI and the given segments.
std::string file(std::initializer_list<std::string> parts) {
    std::string s = bytes({0xFF, 0xD8});
    for (const auto& p : parts) s += p;
    return s;
}
// Wraps a body as a marker segment. The length includes its own two bytes, so a 65-byte
// quantisation table body gets 67, written as 00 43. Bodies above 65533 bytes do not fit the
// field.
std::string seg(int marker, const std::string& body) {
    size_t n = body.size() + 2;
    return bytes({0xFF, marker, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)}) + body;
}

TEST(JpegDecode, HostileAndMalformedHeaders) {
    // Precision 8, height 8, width 8, one component with id 1, factors 1x1 and quantisation table
    // 0: the smallest frame that the scan cases can build on.
    std::string sof_1x1 = bytes({8, 0, 8, 0, 8, 1, 1, 0x11, 0});
    std::string dht_dc = bytes({0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The full message is compared, which shows that the intended check refused the file and not a
    // later one. A segment declaring 0x4000 bytes with 3 present must stop as truncated, and a
    // table announcing 5 codes with one symbol as a bad DHT. In the last case data byte 00 selects
    // the lone 1-bit code, whose symbol 40 is no valid DC category.
    struct Case {
        const char* name;
        std::string input;
        std::string error;
    } cases[] = {
        {"too short", bytes({0xFF, 0xD8, 0xFF}), "jpeg: no frame"},
        {"no frame", file({seg(0xE0, "JFIF"), bytes({0xFF, 0xD9})}), "jpeg: no frame"},
        {"scan before frame", file({seg(0xDA, bytes({1, 1, 0, 0, 63, 0})), bytes({0, 0, 0xFF, 0xD9})}),
         "jpeg: unknown component in scan"},
        {"arithmetic SOF9", file({seg(0xC9, sof_1x1), bytes({0xFF, 0xD9})}),
         "jpeg: lossless / arithmetic-coded JPEG is not supported"},
        {"lossless SOF3", file({seg(0xC3, sof_1x1)}), "jpeg: lossless / arithmetic-coded JPEG is not supported"},
        {"12-bit SOF1", file({seg(0xC1, bytes({12, 0, 8, 0, 8, 1, 1, 0x11, 0}))}),
         "jpeg: only 8-bit precision is supported"},
        {"segment past the end", file({bytes({0xFF, 0xE1, 0x40, 0x00, 1, 2, 3})}), "jpeg: truncated segment"},
        {"segment length 1", file({bytes({0xFF, 0xE1, 0x00, 0x01, 1, 2, 3})}), "jpeg: truncated segment"},
        {"DHT symbols past the body", file({seg(0xC4, bytes({0x00, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}))}),
         "jpeg: bad DHT"},
        {"frame header shorter than its components", file({seg(0xC0, bytes({8, 0, 8, 0, 8, 3, 1, 0x11, 0}))}),
         "jpeg: bad frame header"},
        {"sampling factor 0", file({seg(0xC0, bytes({8, 0, 8, 0, 8, 1, 1, 0x01, 0}))}), "jpeg: bad sampling factors"},
        {"sampling factor 5", file({seg(0xC0, bytes({8, 0, 8, 0, 8, 1, 1, 0x51, 0}))}), "jpeg: bad sampling factors"},
        {"sampling factor 15", file({seg(0xC0, bytes({8, 0, 8, 0, 8, 1, 1, 0xFF, 0}))}), "jpeg: bad sampling factors"},
        {"five components", file({seg(0xC0, bytes({8, 0, 8, 0, 8, 5, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 4, 0x11, 0, 5, 0x11, 0}))}),
         "jpeg: more than 4 components"},
        {"two frame headers", file({seg(0xC0, sof_1x1), seg(0xC2, sof_1x1)}), "jpeg: more than one frame header"},
        {"beyond the pixel limit", file({seg(0xC0, bytes({8, 0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 0x11, 0}))}),
         "jpeg: image too large (65535x65535 pixels, limit 268435456)"},
        {"DQT cut short", file({seg(0xDB, bytes({0x10, 1, 2, 3}))}), "jpeg: bad DQT"},
        {"empty DRI", file({seg(0xDD, "")}), "jpeg: bad DRI"},
        {"scan header shorter than its list", file({seg(0xC0, sof_1x1), seg(0xDA, bytes({2, 1, 0}))}),
         "jpeg: bad scan header"},
        {"scan of no components", file({seg(0xC0, sof_1x1), seg(0xDA, bytes({0, 0, 63, 0}))}), "jpeg: bad scan header"},
        {"unknown component id", file({seg(0xC0, sof_1x1), seg(0xDA, bytes({1, 9, 0, 0, 63, 0}))}),
         "jpeg: unknown component in scan"},
        {"refinement band past 63", file({seg(0xC2, sof_1x1), seg(0xDA, bytes({1, 1, 0, 1, 200, 0x10}))}),
         "jpeg: bad scan header"},
        {"no Huffman table", file({seg(0xC0, sof_1x1), seg(0xDA, bytes({1, 1, 0, 0, 63, 0})), bytes({0x55, 0xFF, 0xD9})}),
         "jpeg: bad Huffman code"},
        {"DC category beyond 16", file({seg(0xC0, sof_1x1), seg(0xC4, bytes({0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40})),
                                        seg(0xDA, bytes({1, 1, 0, 0, 63, 0})), bytes({0x00, 0xFF, 0xD9})}),
         "jpeg: bad Huffman code"},
    };
    for (const Case& c : cases) {
        auto r = ic::decode_jpeg(c.input);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // A thousand scans are read; the next is refused rather than visiting
    // every block once more.
    std::string scans;
    // Each header takes 10 bytes: marker 2, length 2 and body 6. No data follows any of them, so
    // the refinement bits read as zeros and change nothing. DC refinement uses raw bits, so the
    // file needs no Huffman table.
    for (int i = 0; i < 1001; ++i) scans += seg(0xDA, bytes({1, 1, 0, 0, 0, 0x10}));  // DC refinement
    auto many = ic::decode_jpeg(file({seg(0xC2, bytes({8, 0, 64, 0, 64, 1, 1, 0x11, 0})), scans}));
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error(), "jpeg: too many scans");
    // Dropping the first 10 bytes removes exactly one scan header and leaves 1000, the largest
    // number still accepted.
    auto thousand = ic::decode_jpeg(file({seg(0xC2, bytes({8, 0, 64, 0, 64, 1, 1, 0x11, 0})), scans.substr(10)}));
    EXPECT_TRUE(thousand) << thousand.error();
    // The caller's tighter bound is checked before any storage is reserved.
    auto small = ic::decode(file({seg(0xC0, bytes({8, 0, 200, 0, 200, 1, 1, 0x11, 0}))}), 100);
    ASSERT_FALSE(small);
    // 200x200 is 40000 pixels against a limit of 100. The input stops after its frame header, so
    // the refusal does not depend on reaching a scan.
    EXPECT_EQ(small.error(), "jpeg: image too large (200x200 pixels, limit 100)");
}

// An 8x8 four-component file of flat blocks: with every table entry 1 a
// block of DC value d holds samples d / 8 + 128, so 1016, 0 and -1024 give
// 255, 128 and 0.
std::string flat_cmyk(int adobe_transform) {
    std::string bits;
    // Appends the low n bits of v, highest first, as the characters 0 and 1; they are packed into
    // bytes further down.
    auto put = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1 ? '1' : '0');
    };
    // DC codes: 00 category 0, 01 category 10, 10 category 11; AC: 0 ends the block.
    auto block = [&](int dc) {
        // Writes the category code and then the value bits. 1016 needs 10 bits: 01 1111111000.
        // Negative values are stored as dc - 1 in the low bits, so -1024 gives 1023 in 11 bits: 10
        // 01111111111. The fixed widths suit 0, 512 to 1023 and -2047 to -1024 only.
        if (dc == 0) put(0, 2);
        else if (dc > 0) put(1, 2), put(static_cast<uint32_t>(dc), 10);
        else put(2, 2), put(static_cast<uint32_t>(dc - 1) & 0x7FF, 11);
        put(0, 1);
    };
    // One block for each component in scan order. Each component has its own DC prediction,
    // starting at 0, so the coded difference is the value itself. The blocks take 13, 3, 14 and 13
    // bits, 43 in all, padded to 6 bytes.
    for (int dc : {1016, 0, -1024, 1016}) block(dc);
    while (bits.size() % 8) bits.push_back('1');
    std::string data;
    for (size_t i = 0; i < bits.size(); i += 8) {
        int byte = std::stoi(bits.substr(i, 8), nullptr, 2);
        data.push_back(static_cast<char>(byte));
        // In entropy-coded data an FF byte must be followed by 00, or the decoder would take it
        // for the start of a marker.
        if (byte == 0xFF) data.push_back('\0');
    }
    std::string adobe = adobe_transform < 0 ? ""
                        : seg(0xEE, "Adobe" + bytes({0, 100, 0, 0, 0, 0, adobe_transform}));
    // The DC table declares three 2-bit codes, which are assigned in order as 00, 01 and 10 to the
    // symbols 0, 10 and 11. The AC table has a single 1-bit code for symbol 0, end of block. These
    // must stay in step with the bits written above.
    return file({adobe, seg(0xDB, bytes({0}) + std::string(64, '\1')),
                 seg(0xC0, bytes({8, 0, 8, 0, 8, 4, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 4, 0x11, 0})),
                 seg(0xC4, bytes({0x00, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 11})),
                 seg(0xC4, bytes({0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00})),
                 seg(0xDA, bytes({4, 1, 0x00, 2, 0x00, 3, 0x00, 4, 0x00, 0, 63, 0})), data, bytes({0xFF, 0xD9})});
}

// The cases differ in the Adobe segment alone. Of the values tried, 2 is the one that calls for a
// colour conversion; a missing segment, 0 and 1 must all read the samples as inverted CMYK.
TEST(JpegDecode, FourComponentsAsInvertedCmykOrYcck) {
    struct Case {
        int transform;  // -1: no Adobe segment
        uint32_t want;
    } cases[] = {
        // Stored C=255 M=128 Y=0 K=255 are inverted: no cyan, half magenta,
        // full yellow, no black.
        {0, 0xFFFF8000u},
        {-1, 0xFFFF8000u},
        {1, 0xFFFF8000u},
        // YCCK: Y=255 Cb=128 Cr=0 is RGB (76, 255, 255), the complement of
        // stored CMY (179, 0, 0).
        {2, 0xFFB30000u},
    };
    for (const Case& c : cases) {
        auto r = ic::decode_jpeg(flat_cmyk(c.transform));
        ASSERT_TRUE(r) << c.transform << ": " << r.error();
        // Equality is exact, with no tolerance, because the blocks are flat and the sample values
        // are whole numbers.
        for (uint32_t p : r.value().pixels) ASSERT_EQ(p, c.want) << "transform " << c.transform << std::hex << " " << p;
    }
}

// Overwrites one to four bytes per round, at places and with values from a fixed generator, so a
// failing round can be repeated. Either outcome is accepted, provided that an image has its full
// pixel count and a refusal carries the decoder's prefix.
TEST(JpegDecode, DamagedCopiesNeverFailUnexpectedly) {
    JPEG_TOOLS();
    Tools t(40, 24);
    for (const char* options : {"-sample 2x2", "-sample 1x1 -progressive -restart 1B"}) {
        std::string jpeg = t.cjpeg(options);
        uint32_t x = 7;
        for (int round = 0; round < 400; ++round) {
            std::string bad = jpeg;
            for (int k = 0; k < 1 + round % 4; ++k) {
                x = x * 1103515245u + 12345u;
                bad[(x >> 8) % bad.size()] = static_cast<char>(x >> 24);
            }
            // The limit of 1048576 pixels keeps a round cheap when the damage hits the size
            // fields; the intact picture has 960.
            auto r = ic::decode_jpeg(bad, 1 << 20);
            if (r) {
                EXPECT_EQ(r.value().pixels.size(), size_t{r.value().width} * r.value().height);
            } else {
                EXPECT_EQ(r.error().substr(0, 6), "jpeg: ");
            }
        }
    }
}

TEST(JpegEncode, HeadersEqualCjpegBaselineAtEachQuality) {
    JPEG_TOOLS();
    for (int q : {1, 10, 50, 75, 88, 90, 95, 100}) {
        Tools t(16, 16);
        // At low qualities -baseline holds cjpeg's table entries to 255, so they fit in 8 bits.
        // Without it quality 1 would produce 16-bit tables and headers of another length.
        std::string theirs = t.cjpeg("-baseline -sample 1x1 -quality " + std::to_string(q));
        std::string ours = ic::jpeg_enc::encode_jpeg(jpeg_test::picture(16, 16), static_cast<uint8_t>(q)).take();
        size_t their_sos = jpeg_test::segments(theirs, 0xDA).at(0), our_sos = jpeg_test::segments(ours, 0xDA).at(0);
        // JFIF, both DQT, SOF0, all four DHT and the SOS header.
        EXPECT_EQ(ours.substr(0, our_sos + 14), theirs.substr(0, their_sos + 14)) << "quality " << q;
    }
}

// Qualities outside 1 to 100 act as the nearest end: 0 gives the table of 1, and 200 gives all
// ones. Quality 50 leaves the base values unscaled, while at quality 1 the last entry, 99 times
// 50, is held at 255.
TEST(JpegEncode, QualityTables) {
    uint16_t a[64], b[64];
    ic::jpeg_enc::quant_table(0, 0, a);
    ic::jpeg_enc::quant_table(0, 1, b);
    EXPECT_TRUE(std::equal(a, a + 64, b));
    EXPECT_EQ(a[63], 255);
    ic::jpeg_enc::quant_table(1, 200, a);
    for (uint16_t v : a) EXPECT_EQ(v, 1);
    ic::jpeg_enc::quant_table(0, 50, a);
    EXPECT_EQ(a[0], 16);
    EXPECT_EQ(a[1], 11);
    EXPECT_EQ(a[63], 99);
}

// Read back by djpeg, our files lose no more than cjpeg's at the same
// quality (4:4:4, float DCT) and stay above a floor for each quality the
// callers use.
TEST(JpegEncode, ReadBackByDjpegAsGoodAsCjpeg) {
    JPEG_TOOLS();
    struct Case {
        int quality;
        double min_psnr;
    } cases[] = {{75, 26.0}, {88, 30.0}, {90, 31.5}, {95, 36.0}, {100, 44.0}};
    ic::RgbaImage src = jpeg_test::picture(123, 77, 9);
    Tools t(8, 8);
    // Replaces the 8x8 picture that the constructor wrote, so t.cjpeg below compresses the same
    // source as our encoder.
    image_test::write_file(t.ppm, jpeg_test::to_ppm(src));
    for (const Case& c : cases) {
        std::string jpeg = ic::jpeg_enc::encode_jpeg(src, static_cast<uint8_t>(c.quality)).take();
        auto back = t.djpeg(jpeg);
        ASSERT_TRUE(back) << "djpeg refused quality " << c.quality;
        auto theirs = t.djpeg(t.cjpeg("-sample 1x1 -dct float -quality " + std::to_string(c.quality)));
        ASSERT_TRUE(theirs);
        double ours_db = jpeg_test::psnr(*back, src), theirs_db = jpeg_test::psnr(*theirs, src);
        EXPECT_GT(ours_db, c.min_psnr) << "quality " << c.quality;
        // Allows 0.3 dB for differences in rounding between the two encoders.
        EXPECT_GT(ours_db, theirs_db - 0.3) << "quality " << c.quality << " cjpeg " << theirs_db;
        EXPECT_LE(max_diff(decoded(jpeg), *back), 2) << "quality " << c.quality;
    }
}

TEST(JpegEncode, AlphaOnWhiteAndEdgeReplication) {
    JPEG_TOOLS();
    Tools t(8, 8);
    struct Case {
        const char* name;
        uint32_t w, h;
        std::vector<uint32_t> pixels;
        uint32_t x, y, want;  // a pixel of the djpeg decode, within 2
    } cases[] = {
        {"transparent is white", 1, 1, {0x00123456u}, 0, 0, 0xFFFFFFu},
        {"half-transparent black is mid grey", 1, 1, {0x80000000u}, 0, 0, 0x7F7F7Fu},
        {"one opaque pixel", 1, 1, {0xFF204060u}, 0, 0, 0x204060u},
        {"9x9 last column", 9, 9, std::vector<uint32_t>(81, 0xFF808080u), 8, 8, 0x808080u},
    };
    for (auto& c : cases) {
        ic::RgbaImage img = ic::RgbaImage::create(c.w, c.h).take();
        img.pixels = c.pixels;
        // The second block across holds one real column, and the rest is padding. Its colour
        // differs strongly from the grey beside it, so padding with anything but that column would
        // bleed into it through quantisation.
        if (c.w == 9) {
            for (uint32_t y = 0; y < 9; ++y) img.at(8, y) = 0xFF10E010u;
        }
        std::string jpeg = ic::jpeg_enc::encode_jpeg(img, 95).take();
        auto back = t.djpeg(jpeg);
        ASSERT_TRUE(back) << c.name;
        // The 9x9 case is judged by the colour painted into its last column, not by the value in
        // the table.
        uint32_t want = c.w == 9 ? 0x10E010u : c.want;
        uint32_t got = back->at(c.x, c.y) & 0xFFFFFFu;
        // Compares blue, green and red in turn, each within 3 levels. For the half-transparent
        // case, black at alpha 128 over white gives 255 - 128 = 127, which is 7F.
        for (int s = 0; s < 24; s += 8)
            EXPECT_LE(std::abs(static_cast<int>((got >> s) & 0xFF) - static_cast<int>((want >> s) & 0xFF)), 3)
                << c.name << std::hex << " got " << got;
    }
    // JPEG stores width and height in 16 bits, so 70000 columns cannot be written; an image
    // without pixels must be refused as well.
    EXPECT_FALSE(ic::jpeg_enc::encode_jpeg(ic::RgbaImage::create(70000, 1).take(), 90));
    EXPECT_FALSE(ic::jpeg_enc::encode_jpeg(ic::RgbaImage{}, 90));
}

}  // namespace
