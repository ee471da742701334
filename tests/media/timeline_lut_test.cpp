// The .cube filter against ffmpeg's lut3d filter with trilinear
// interpolation: a bent table of size 5 over a picture of random colours,
// every channel within 1, at full intensity and with a domain; and a domain
// with a minimum against the rule written out.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "image_codec/codec.h"
#include "media/media_support.h"
#include "media/timeline_support.h"
#include "media_tools/filters.h"
#include "media_tools/timeline.h"

using namespace tavun;

namespace {

class TimelineLut : public media_test::Scratch {};

std::string bent_cube(int n, const char* domain) {
    std::string s = "TITLE \"bent\"\n# red fastest\nLUT_3D_SIZE " + std::to_string(n) + "\n" + domain;
    char line[96];
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                const double R = double(r) / (n - 1), G = double(g) / (n - 1), B = double(b) / (n - 1);
                std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", std::pow(R, 0.6) * 0.9 + 0.05 * B,
                              G * G * 0.8 + 0.2 * R * B, std::sqrt(B) * (1 - 0.3 * G));
                s += line;
            }
    return s;
}

}  // namespace

TEST_F(TimelineLut, WithinOneOfFfmpegLut3d) {
    MEDIA_REQUIRE("ffmpeg");
    image_codec::RgbaImage img = timeline_test::solid(64, 48, 0);
    std::mt19937 rng(11);
    for (uint32_t& p : img.pixels) p = rng() | 0xFF000000u;
    // The corners of the colour cube reach the last entries (i = N - 2, f = 1).
    img.pixels[0] = 0xFFFFFFFF, img.pixels[1] = 0xFF000000, img.pixels[2] = 0xFFFF00FF;
    auto png = image_codec::encode_png(img);
    ASSERT_TRUE(png.ok());
    media_test::write_file(path("in.png"), *png);
    struct Case {
        const char* name;
        const char* domain;
    // Departure: ffmpeg scales by 1 / (max - min) clipped to at most 1 and
    // never subtracts DOMAIN_MIN, where the filter maps the domain onto the
    // table; the two agree for a minimum of 0 and spans of 1 or more, so the
    // comparison keeps to those.
    } cases[] = {{"plain.cube", ""}, {"domain.cube", "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 1 1.25\n"}};
    for (const Case& c : cases) {
        media_test::write_file(path(c.name), bent_cube(5, c.domain));
        auto lut = media_tools::cube_lut(path(c.name));
        ASSERT_TRUE(lut.ok()) << lut.error();
        auto ours = img;
        media_tools::apply_filter(ours, media_tools::Filter{media_tools::LUT, 0, 1, 0, 0, *lut});
        const std::string theirs =
            media_test::run("ffmpeg -v error -i '" + path("in.png") + "' -vf 'format=rgb24,lut3d=file=" + path(c.name) +
                            ":interp=trilinear' -f rawvideo -pix_fmt rgb24 -");
        ASSERT_EQ(theirs.size(), img.pixels.size() * 3) << c.name;
        int worst = 0;
        for (size_t i = 0; i < img.pixels.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                const int a = int(ours.pixels[i] >> (16 - 8 * k) & 0xFF);
                const int b = int(static_cast<unsigned char>(theirs[i * 3 + size_t(k)]));
                worst = std::max(worst, std::abs(a - b));
            }
        EXPECT_LE(worst, 1) << c.name;
        // Alpha is kept.
        EXPECT_EQ(ours.pixels[5] >> 24, 0xFFu);
    }
}

TEST(TimelineLutDomain, MinimumMapsOntoTheTable) {
    // A size-2 identity table on the domain 0.2..0.6: a value v reads
    // (v - 0.2) / 0.4 clamped, so 0.4 x 255 maps to 0.5 x 255.
    auto lut = std::make_shared<media_tools::Lut>();
    lut->size = 2;
    lut->domain_min = {0.2, 0.2, 0.2};
    lut->domain_max = {0.6, 0.6, 0.6};
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) lut->entries.push_back({double(r), double(g), double(b)});
    image_codec::RgbaImage img = timeline_test::solid(3, 1, 0);
    img.pixels = {0xFF000000u | 102u << 16 | 102u << 8 | 102u, 0xFF101010u, 0xFFF0F0F0u};
    media_tools::apply_filter(img, media_tools::Filter{media_tools::LUT, 0, 1, 0, 0, lut});
    EXPECT_EQ(img.pixels[0], 0xFF808080u);  // 0.5 x 255 = 127.5, rounded up
    EXPECT_EQ(img.pixels[1], 0xFF000000u);
    EXPECT_EQ(img.pixels[2], 0xFFFFFFFFu);
    // Half intensity mixes the input with the looked-up colour.
    image_codec::RgbaImage half = timeline_test::solid(1, 1, 0xFF101010u);
    media_tools::apply_filter(half, media_tools::Filter{media_tools::LUT, 0, 0.5, 0, 0, lut});
    EXPECT_EQ(half.pixels[0], 0xFF080808u);
}
