// Pixel layout conversions: the fixed points of the BT.601 integer formulas,
// the layouts against each other under every matrix and range, the code
// points of the colour, the planes' missing bytes, NV12 against NV21, band
// splitting over heights, and the YUV conversion against ffmpeg's swscale.
#include <gtest/gtest.h>

#include <random>

#include "codec/codec.h"
#include "media/media_support.h"

using namespace tavun;

namespace {

// A 4:2:0 picture with planes packed without row padding, chroma rounded up for odd sizes. The
// Plane views are built from pointers into these vectors, so the picture must outlive them and its
// vectors must not be resized while a view is in use.
struct Yuv {
    uint32_t w, h;
    std::vector<uint8_t> y, u, v;
    codec::Plane yp() const { return {y.data(), y.size(), w}; }
    // Rounding up gives an odd last column its own chroma sample: a width of 3 has chroma rows of
    // 2 bytes.
    codec::Plane up() const { return {u.data(), u.size(), (w + 1) / 2}; }
    codec::Plane vp() const { return {v.data(), v.size(), (w + 1) / 2}; }
    // Weaves the chroma planes into pairs, U first for NV12 and V first for NV21. It walks both by
    // the size of u, so they must be equally long; a row becomes twice the chroma width, 4 bytes
    // for a picture 3 wide.
    std::vector<uint8_t> interleaved(bool v_first) const {
        std::vector<uint8_t> uv;
        for (size_t i = 0; i < u.size(); i++) {
            uv.push_back(v_first ? v[i] : u[i]);
            uv.push_back(v_first ? u[i] : v[i]);
        }
        return uv;
    }
};

// Gives every sample of a plane one value. For 3 x 3 that is 9 luma bytes and 2 x 2 = 4 in each
// chroma plane.
Yuv flat(uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
    size_t c = size_t{(w + 1) / 2} * ((h + 1) / 2);
    return {w, h, std::vector<uint8_t>(size_t{w} * h, y), std::vector<uint8_t>(c, u), std::vector<uint8_t>(c, v)};
}

// The expected pixel, worked out apart from the codec in 8-bit fixed point; 128 is the half that
// rounds the shift. For (81, 90, 240), c = 298 * 65 + 128 = 19498, so red is 65306 >> 8 = 255,
// green 2 >> 8 = 0 and blue -110 >> 8 = -1, clamped to 0.
uint32_t formula(int y, int u, int v) {
    // Luma below 16 is raised to 16 first, so it gives the same black as 16 itself.
    int c = 298 * (std::max(y, 16) - 16) + 128, d = u - 128, e = v - 128;
    auto cl = [](int x) { return uint32_t(std::clamp(x, 0, 255)); };
    return 0xFF000000u | cl((c + 409 * e) >> 8) << 16 | cl((c - 100 * d - 208 * e) >> 8) << 8 | cl((c + 516 * d) >> 8);
}

}  // namespace

// An odd 3 x 3 picture makes the last column and row use a chroma sample that no neighbour shares.
TEST(Pixels, FormulaFixedPointsInEveryLayout) {
    struct Case {
        uint8_t y, u, v;
        // Luma 0 and 255 lie outside the nominal 16 to 235 and must clamp: 255 gives (298 * 239 +
        // 128) >> 8 = 278, cut to 255.
        uint32_t want;
    } cases[] = {{16, 128, 128, 0xFF000000u}, {235, 128, 128, 0xFFFFFFFFu}, {0, 128, 128, 0xFF000000u},
                 {255, 128, 128, 0xFFFFFFFFu}, {81, 90, 240, formula(81, 90, 240)}, {145, 54, 34, formula(145, 54, 34)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.y));
        Yuv p = flat(3, 3, c.y, c.u, c.v);
        auto a = codec::i420_to_rgba(3, 3, p.yp(), p.up(), p.vp());
        auto nv12 = p.interleaved(false), nv21 = p.interleaved(true);
        // Two chroma pairs a row make a stride of 4 bytes, though the picture is only 3 wide.
        auto b = codec::nv12_to_rgba(3, 3, p.yp(), {nv12.data(), nv12.size(), 4}, false);
        auto d = codec::nv12_to_rgba(3, 3, p.yp(), {nv21.data(), nv21.size(), 4}, true);
        ASSERT_EQ(a.pixels.size(), 9u);
        for (const auto* img : {&a, &b, &d})
            for (uint32_t px : img->pixels) EXPECT_EQ(px, c.want);
    }
}

TEST(Pixels, MissingBytesReadAsBlackLumaAndNeutralChroma) {
    // A luma plane holding only the first row, and no chroma at all.
    std::vector<uint8_t> y(4, 200);
    // The 4 luma bytes fill one row of three, and the empty planes hold no chroma, so rows 1 and 2
    // must come from the defaults alone.
    auto img = codec::i420_to_rgba(4, 3, {y.data(), y.size(), 4}, {}, {});
    for (uint32_t x = 0; x < 4; x++) EXPECT_EQ(img.at(x, 0), formula(200, 128, 128));
    for (uint32_t yy = 1; yy < 3; yy++)
        for (uint32_t x = 0; x < 4; x++) EXPECT_EQ(img.at(x, yy), 0xFF000000u);
    // One chroma byte of a pair present: the other counts as neutral.
    std::vector<uint8_t> uv = {60};
    // The chroma view claims a stride of 2 but holds 1 byte. That byte is U here and V in the
    // swapped call below, so 128 must stand in for the other one each time.
    auto one = codec::nv12_to_rgba(1, 1, {y.data(), 1, 1}, {uv.data(), 1, 2}, false);
    EXPECT_EQ(one.pixels[0], formula(200, 60, 128));
    auto swapped = codec::nv12_to_rgba(1, 1, {y.data(), 1, 1}, {uv.data(), 1, 2}, true);
    EXPECT_EQ(swapped.pixels[0], formula(200, 128, 60));
}

// Compares two layouts with each other and with the formula pixel by pixel, so a row converted
// with the wrong chroma line shows up at any height. Zero widths and heights must give an empty
// picture that still reports its width.
TEST(Pixels, SizesAndBandsGiveTheSamePicture) {
    std::mt19937 rng(7);
    // The fixed seed makes a failing picture come back on the next run.
    for (uint32_t h : {0u, 1u, 2u, 7u, 9u, 33u}) {
        for (uint32_t w : {0u, 1u, 5u, 16u}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            Yuv p = flat(w, h, 0, 0, 0);
            for (auto* plane : {&p.y, &p.u, &p.v})
                for (auto& b : *plane) b = uint8_t(rng());
            auto img = codec::i420_to_rgba(w, h, p.yp(), p.up(), p.vp());
            auto uv = p.interleaved(true);
            auto nv = codec::nv12_to_rgba(w, h, p.yp(), {uv.data(), uv.size(), size_t{(w + 1) / 2} * 2}, true);
            ASSERT_EQ(img.width, w);
            ASSERT_EQ(img.pixels.size(), size_t{w} * h);
            EXPECT_EQ(img.pixels, nv.pixels);
            for (uint32_t yy = 0; yy < h; yy++)
                for (uint32_t x = 0; x < w; x++) {
                    // Each chroma sample covers 2 x 2 pixels without interpolation. In a picture 5
                    // wide, pixel (4, 3) uses index 1 * 3 + 2 = 5.
                    size_t c = size_t{yy / 2} * ((w + 1) / 2) + x / 2;
                    ASSERT_EQ(img.at(x, yy), formula(p.y[size_t{yy} * w + x], p.u[c], p.v[c])) << x << "," << yy;
                }
        }
    }
}

TEST(Pixels, BgraTakesRowsByStrideAndForcesAlpha) {
    // Two rows of two pixels, rows 12 bytes apart, alpha bytes 0.
    std::vector<uint8_t> src = {1, 2, 3, 0, 4, 5, 6, 0, 9, 9, 9, 9, 7, 8, 9, 0, 10, 11, 12, 0};
    // A row is 8 bytes of pixels and 4 of padding, the 9s, which must not reach the picture. Bytes
    // 1, 2, 3 are blue, green, red and become 0xFF030201.
    auto img = codec::bgra_to_rgba(2, 2, src.data(), src.size(), 12);
    EXPECT_EQ(img.pixels, (std::vector<uint32_t>{0xFF030201u, 0xFF060504u, 0xFF090807u, 0xFF0C0B0Au}));
    // A source cut short leaves what it lacks opaque black.
    auto cut = codec::bgra_to_rgba(2, 2, src.data(), 16, 12);
    // 16 bytes end after the first pixel of the second row, 12 + 4.
    EXPECT_EQ(cut.pixels, (std::vector<uint32_t>{0xFF030201u, 0xFF060504u, 0xFF090807u, 0xFF000000u}));
    EXPECT_TRUE(codec::bgra_to_rgba(0, 5, src.data(), src.size(), 0).pixels.empty());
}

class PixelsOracle : public media_test::Scratch {};

TEST_F(PixelsOracle, I420MatchesSwscaleWithinOne) {
    MEDIA_REQUIRE("ffmpeg");
    // Random luma; chroma constant over 4 x 4 chroma samples, so that
    // swscale's chroma filtering and our shared samples agree away from the
    // block edges, which are left out of the comparison.
    const uint32_t w = 64, h = 48;
    std::mt19937 rng(11);
    Yuv p = flat(w, h, 0, 0, 0);
    for (auto& b : p.y) b = uint8_t(16 + rng() % 220);
    for (uint32_t cy = 0; cy < h / 2; cy++)
        for (uint32_t cx = 0; cx < w / 2; cx++) {
            // The generator is built anew for each sample from its block's number, so all 16
            // samples of a block draw the same U and V. Across there are only 8 blocks, so the
            // factor 100 keeps the seeds distinct.
            std::mt19937 block((cy / 4) * 100 + cx / 4);
            p.u[cy * (w / 2) + cx] = uint8_t(16 + block() % 225);
            p.v[cy * (w / 2) + cx] = uint8_t(16 + block() % 225);
        }
    // Y, then U, then V without padding is the yuv420p raw layout that ffmpeg is told to read.
    std::string raw(p.y.begin(), p.y.end());
    raw.append(p.u.begin(), p.u.end());
    raw.append(p.v.begin(), p.v.end());
    media_test::write_file(path("in.yuv"), raw);
    ASSERT_TRUE(ffmpeg("-f rawvideo -pix_fmt yuv420p -s 64x48 -i '" + path("in.yuv") +
                       "' -sws_flags bilinear+accurate_rnd+full_chroma_int -f rawvideo -pix_fmt rgb24 '" +
                       path("out.rgb") + "'"));
    std::string rgb = media_test::read_file(path("out.rgb"));
    ASSERT_EQ(rgb.size(), size_t{w} * h * 3);
    auto img = codec::i420_to_rgba(w, h, p.yp(), p.up(), p.vp());
    int compared = 0;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            // A chroma block covers 8 x 8 pixels; only columns and rows 2 to 5 of it are compared.
            if (x % 8 < 2 || x % 8 > 5 || y % 8 < 2 || y % 8 > 5) continue;
            uint32_t px = img.at(x, y);
            const uint8_t* t = reinterpret_cast<const uint8_t*>(rgb.data()) + (size_t{y} * w + x) * 3;
            int ours[3] = {int(px >> 16 & 255), int(px >> 8 & 255), int(px & 255)};
            for (int k = 0; k < 3; k++) ASSERT_LE(std::abs(ours[k] - t[k]), 1) << x << "," << y << " channel " << k;
            compared++;
        }
    // 16 pixels in each of 6 x 8 blocks, 768 in all, which shows that the skip above did not empty
    // the comparison.
    EXPECT_EQ(compared, 16 * 6 * 8);
}

// Every layout gives the same pixels for the same samples under each matrix
// and range; black and white of each range stay black and white, and the
// matrices differ on a saturated colour.
TEST(Pixels, LayoutsAgreeForEveryMatrixAndRange) {
    using codec::YuvMatrix;
    const uint8_t samples[][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {200, 128, 128}};
    std::vector<uint32_t> reds;
    for (YuvMatrix m : {YuvMatrix::Bt601, YuvMatrix::Bt709, YuvMatrix::Bt2020})
        for (bool full : {false, true}) {
            const codec::YuvColour colour{m, full};
            SCOPED_TRACE(int(m) * 2 + full);
            for (const auto& s : samples) {
                const uint8_t y = s[0], u = s[1], v = s[2];
                Yuv p = flat(4, 2, y, u, v);
                auto nv12 = p.interleaved(false);
                // For 4 x 2 pixels, 4:4:4 needs 8 bytes a chroma plane and 4:2:2 needs 4. The
                // packed form has 8 bytes a row, each Y U Y V group holding two pixels.
                const std::vector<uint8_t> full_u(8, u), full_v(8, v), half_u(4, u), half_v(4, v), yuyv = {y, u, y, v, y, u, y, v,
                                                                                y, u, y, v, y, u, y, v};
                const auto i420 = codec::i420_to_rgba(4, 2, p.yp(), p.up(), p.vp(), colour);
                const auto nv = codec::nv12_to_rgba(4, 2, p.yp(), {nv12.data(), nv12.size(), 4}, false, colour);
                // The numbers after the planes are 1, 0 where chroma is halved across only, and 0,
                // 0 for the full-size chroma below.
                const auto i422 = codec::yuv_to_rgba(4, 2, p.yp(), {half_u.data(), 4, 2}, {half_v.data(), 4, 2}, 1, 0, colour);
                const auto i444 = codec::yuv_to_rgba(4, 2, p.yp(), {full_u.data(), 8, 4}, {full_v.data(), 8, 4}, 0, 0,
                                                     colour);
                const auto packed = codec::yuyv_to_rgba(4, 2, yuyv.data(), yuyv.size(), colour);
                for (const auto* img : {&nv, &i422, &i444, &packed}) EXPECT_EQ(img->pixels, i420.pixels);
            }
            const uint8_t lo = full ? 0 : 16, hi = full ? 255 : 235;
            Yuv black = flat(2, 2, lo, 128, 128), white = flat(2, 2, hi, 128, 128);
            EXPECT_EQ(codec::i420_to_rgba(2, 2, black.yp(), black.up(), black.vp(), colour).pixels[0], 0xFF000000u);
            EXPECT_EQ(codec::i420_to_rgba(2, 2, white.yp(), white.up(), white.vp(), colour).pixels[0], 0xFFFFFFFFu);
            // The same three bytes go through each of the six matrix and range pairs, and all six
            // results must differ; a matrix or range that was ignored would repeat one.
            Yuv red = flat(2, 2, 81, 90, 240);
            reds.push_back(codec::i420_to_rgba(2, 2, red.yp(), red.up(), red.vp(), colour).pixels[0]);
        }
    for (size_t i = 0; i < reds.size(); ++i)
        for (size_t j = i + 1; j < reds.size(); ++j) EXPECT_NE(reds[i], reds[j]) << i << " " << j;
}

// The code points of H.273 and the players' rule for untagged pictures.
TEST(Pixels, ColourFromCodePoints) {
    using codec::YuvMatrix;
    // The size decides only for codes that name no matrix. The rows with code 2 pin the limit:
    // 1024 x 576 is still Bt601, while one more column or row makes it Bt709. Code 6 stays Bt601
    // even at 1920 x 1080.
    struct Case {
        int code;
        uint32_t w, h;
        YuvMatrix want;
    } cases[] = {{1, 640, 360, YuvMatrix::Bt709},   {6, 1920, 1080, YuvMatrix::Bt601}, {5, 1280, 720, YuvMatrix::Bt601},
                 {9, 640, 360, YuvMatrix::Bt2020},  {10, 640, 360, YuvMatrix::Bt2020}, {2, 1280, 720, YuvMatrix::Bt709},
                 {2, 1024, 576, YuvMatrix::Bt601},  {2, 1025, 576, YuvMatrix::Bt709},  {2, 720, 577, YuvMatrix::Bt709},
                 {0, 640, 480, YuvMatrix::Bt601},   {99, 1920, 1080, YuvMatrix::Bt709}, {7, 640, 360, YuvMatrix::Smpte240},
                 {4, 1280, 720, YuvMatrix::Bt601}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(codec::yuv_colour(c.code, true, c.w, c.h), (codec::YuvColour{c.want, true}));
        // The way back starts from the matrix, as codes 4, 5 and 6 share one. The code returned
        // must name the matrix outright: Bt601 at 1920 x 1080 would turn into Bt709 if the size
        // were left to decide.
        EXPECT_EQ(codec::yuv_colour(codec::matrix_code(c.want), false, c.w, c.h), (codec::YuvColour{c.want, false}));
    }
}
