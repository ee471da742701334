// The timeline description: colour texts, blend modes and crops, the
// defaults, clamps and refusal texts of the options, keyframe lists with
// their easings, and .cube tables with their messages and sharing.
#include <gtest/gtest.h>

#include <cmath>

#include "media/media_support.h"
#include "media/timeline_support.h"
#include "media_tools/colour.h"
#include "media_tools/timeline.h"

using namespace tavun;
using namespace timeline_test;
using media_tools::parse_timeline;

namespace {

// Feeds option arrays, colour texts, keyframe lists and .cube texts to the timeline parsers and
// compares the results with literal values. Options take one of two ways in: spec() for those that
// must parse, refusal() for those whose message is under test. When the options are refused,
// spec() records a failure and hands back a default TimelineSpec, so an ASSERT_EQ on a list's size
// stops the test before it indexes an empty list. The .cube tests write real files, because a lut
// filter names its table by path, and they depend on step order since a parsed table is shared by
// later parses.
media_tools::TimelineSpec spec(Pval options) {
    auto s = parse_timeline(options);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : std::string(s.error()));
    return s.ok() ? s.take() : media_tools::TimelineSpec{};
}

// Options that parse give "(read)", so a test expecting a message fails with a readable difference
// instead of asking a good result for its error.
std::string refusal(Pval options) {
    auto s = parse_timeline(options);
    return s.ok() ? "(read)" : std::string(s.error());
}

class TimelineCube : public media_test::Scratch {};

// The entry count is separate from the size so that the two can disagree: cube(2, 7) is one short
// of the 2 x 2 x 2 = 8 entries. The comment, title, blank line and CR before the newline must all
// be tolerated by the parser. Red alternates 0, 1, so entry 1 is (1, 0.5, 1).
std::string cube(int size, int lines) {
    std::string s = "# comment\nTITLE \"t\"\n\nLUT_3D_SIZE " + std::to_string(size) + "\r\n";
    for (int i = 0; i < lines; ++i) s += std::to_string(i % 2) + " 0.5 1\n";
    return s;
}

}  // namespace

// Both readers get the same texts because they differ on alpha. For "#ffffff80" the option reader
// takes the last two digits as alpha and gives 0x80FFFFFF, while parse_colour keeps the low 24
// bits, FFFF80, under an alpha of FF. A sign also matters: "f80" is doubled to FF8800, but "+f80"
// has four characters and is read as the plain number 000F80.
TEST(TimelineColour, Texts) {
    struct Case {
        const char* text;
        uint32_t opaque, option;
    } cases[] = {
        {"#fff", 0xFFFFFFFF, 0xFFFFFFFF},       {"##00ff00", 0xFF00FF00, 0xFF00FF00},
        {"", 0xFF000000, 0},                    {"#", 0xFF000000, 0},
        {"red", 0xFF000000, 0xFF000000},        {"#12x456", 0xFF000000, 0xFF000000},
        {" #fff", 0xFF000000, 0xFF000000},      {" transparent ", 0xFF000000, 0},
        {"#ffffff80", 0xFFFFFF80, 0x80FFFFFF}, {"#00000099", 0xFF000099, 0x99000000},
        {"#ffffff", 0xFFFFFFFF, 0xFFFFFFFF},    {"+f80", 0xFF000F80, 0xFF000F80},
        {"f80", 0xFFFF8800, 0xFFFF8800},        {"#1ffffffff", 0xFF000000, 0xFF000000},
        {"#ggggggg1", 0xFF000000, 0},           {"-1", 0xFF000000, 0xFF000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(media_tools::parse_colour(c.text), c.opaque) << c.text;
        EXPECT_EQ(media_tools::parse_colour_option(c.text), c.option) << c.text;
    }
}

// The result has alpha FF even though the destination's alpha is 0. In the last row, half of 255
// over 0x40, 0x60 and 0x80 gives 159.5, 48 and 64, hence 0xFFA03040. The "add" row saturates: 64 +
// 200 would be 264 and stops at 255.
TEST(TimelineColour, BlendModes) {
    const uint32_t dst = 0x00406080;  // its alpha is ignored
    struct Case {
        const char* mode;
        double r, g, b, opacity;
        uint32_t want;
    } cases[] = {
        {"normal", 10, 20, 30, 1, 0xFF0A141E},
        {"Normal", 10, 20, 30, 0, 0xFF406080},
        {"multiply", 255, 255, 255, 1, 0xFF406080},
        {"screen", 0, 0, 0, 1, 0xFF406080},
        {"add", 200, 200, 200, 1, 0xFFFFFFFF},
        {"darken", 0x50, 0x50, 0x50, 1, 0xFF405050},
        {"lighten", 0x50, 0x50, 0x50, 1, 0xFF506080},
        // 0x40/255 < 0.5: 2sd; 0x80/255 >= 0.5: 1 - 2(1-s)(1-d).
        {"overlay", 128, 128, 128, 1, 0},
        {"normal", 255, 0, 0, 0.5, 0xFFA03040},
    };
    for (const Case& c : cases) {
        uint32_t want = c.want;
        // The table holds 0 for overlay and its real value is worked out here, since each channel
        // picks its branch by the destination. Source 128 over 0x40 takes the first branch, 2 x
        // 128 x 64 / 255 = 64.25, so 64; over 0x80 it takes the second, 128.498, so 128.
        if (std::string(c.mode) == "overlay") {
            auto ch = [](double s, double d) {
                s /= 255, d /= 255;
                return uint32_t(std::lround((d < 0.5 ? 2 * s * d : 1 - 2 * (1 - s) * (1 - d)) * 255));
            };
            want = 0xFF000000 | ch(128, 0x40) << 16 | ch(128, 0x60) << 8 | ch(128, 0x80);
        }
        EXPECT_EQ(media_tools::blend_pixel(dst, c.r, c.g, c.b, c.mode, c.opacity), want) << c.mode;
    }
    // Half of 0x40 and 255 is 159.5: rounded away from zero.
    EXPECT_EQ(media_tools::blend_pixel(0xFF404040, 255, 255, 255, "normal", 0.5) >> 16 & 0xFF, 160u);
}

TEST(TimelineColour, Crops) {
    image_codec::RgbaImage img = solid(4, 3, 0);
    // Each pixel carries its own index, so the expected values show where a pixel came from:
    // column 1 of row 1 is 1 x 4 + 1 = 5.
    for (uint32_t i = 0; i < 12; ++i) img.pixels[i] = 0xFF000000 | i;
    // The arguments are two corners, the second exclusive: 1 to 3 is two columns wide, not three.
    auto mid = media_tools::crop(img, 1, 1, 3, 3);
    EXPECT_EQ(mid.width, 2u);
    EXPECT_EQ(mid.height, 2u);
    EXPECT_EQ(mid.pixels, (std::vector<uint32_t>{0xFF000005, 0xFF000006, 0xFF000009, 0xFF00000A}));
    // The right edge 2 lies left of the left edge 3, yet the crop is still one pixel wide and
    // starts at the left edge.
    auto thin = media_tools::crop(img, 3, 0, 2, 1);
    EXPECT_EQ(thin.width, 1u);
    EXPECT_EQ(thin.pixels, std::vector<uint32_t>{0xFF000003});
    // Past the edges: transparent there.
    auto past = media_tools::crop(img, 3, 2, 5, 4);
    EXPECT_EQ(past.pixels, (std::vector<uint32_t>{0xFF00000B, 0, 0, 0}));
    EXPECT_EQ(media_tools::crop(img, 9, 9, 10, 10).pixels, std::vector<uint32_t>{0});
}

TEST(TimelineSpec, Defaults) {
    // Options that are not an array at all read the same as an empty array.
    for (Pval options : {A({}), N(3), S("x")}) {
        auto s = spec(options);
        EXPECT_EQ(s.width, 1920u);
        EXPECT_EQ(s.height, 1080u);
        EXPECT_EQ(s.fps, 30);
        EXPECT_EQ(s.duration, 0);
        EXPECT_EQ(s.background, 0xFF000000u);
        EXPECT_EQ(s.bitrate, 8000000u);
        EXPECT_EQ(s.quality, 90);
        EXPECT_TRUE(s.video.empty());
        EXPECT_TRUE(s.audio.empty());
        EXPECT_TRUE(s.tags.empty());
        EXPECT_FALSE(s.loudness.has_value());
    }
    // The middle entry is a number, not an array; it still counts as a layer with default values,
    // so the text layer stays at index 2.
    auto s = spec(A({{"video", L({A({}), N(1), A({{"text", S("hi")}, {"fit", S("cover")}})})},
                     {"audio", L({A({{"path", S("a.wav")}, {"duration", Null()}})})},
                     {"tags", A({{"title", S("T")}, {"year", I(2024)}})}}));
    ASSERT_EQ(s.video.size(), 3u);
    const auto& v = s.video[0];
    EXPECT_EQ(v.path, "");
    EXPECT_EQ(v.speed, 1);
    EXPECT_EQ(v.opacity, 1);
    EXPECT_EQ(v.blend, "normal");
    EXPECT_EQ(v.fit, "contain");
    EXPECT_FALSE(v.rect.has_value());
    EXPECT_EQ(v.position, (std::array<double, 2>{0.5, 0.5}));
    EXPECT_FALSE(v.text.has_value());
    EXPECT_FALSE(v.transition_in.has_value());
    EXPECT_EQ(s.video[1].fit, "contain");
    const auto& t = s.video[2];
    ASSERT_TRUE(t.text.has_value());
    EXPECT_EQ(t.position, (std::array<double, 2>{0.5, 0.88}));
    EXPECT_EQ(t.text->text, "hi");
    EXPECT_EQ(t.text->color, 0xFFFFFFFFu);
    EXPECT_EQ(t.text->background, 0x99000000u);
    // A padding of -1 means that the layout derives it from the text size; 0 would be a real
    // padding of none.
    EXPECT_EQ(t.text->padding, -1);
    EXPECT_EQ(t.text->max_width, 0.9);
    EXPECT_EQ(t.text->line_spacing, 1.25);
    EXPECT_EQ(t.text->align, "center");
    ASSERT_EQ(s.audio.size(), 1u);
    EXPECT_FALSE(s.audio[0].duration.has_value());
    EXPECT_EQ(s.audio[0].volume, 1);
    // Tags keep the order given, and an integer value arrives as its decimal text.
    EXPECT_EQ(s.tags, (std::vector<std::pair<std::string, std::string>>{{"title", "T"}, {"year", "2024"}}));
}

// Fractions are cut, not rounded (55.9 gives 55), a text is read up to its first non-numeric
// character, and NaN becomes 0. Each row sets one key, so the other column holds that field's
// default.
TEST(TimelineSpec, Clamps) {
    struct Case {
        const char* key;
        Pval value;
        uint32_t width;
        uint8_t quality;
    } cases[] = {
        {"quality", N(0), 1920, 1},   {"quality", N(500), 1920, 100}, {"quality", N(55.9), 1920, 55},
        {"width", N(-5), 0, 90},      {"width", N(1e12), 4294967295u, 90}, {"width", S("640px"), 640, 90},
        {"width", N(NAN), 0, 90},
    };
    for (const Case& c : cases) {
        auto s = spec(A({{c.key, c.value}}));
        EXPECT_EQ(s.width, c.width) << c.key;
        EXPECT_EQ(s.quality, c.quality) << c.key;
    }
    // The first layer has lists of the wrong length, which are ignored as a whole rather than
    // filled up. The second has values outside their ranges, and the third mixes null with text
    // options. A null transition means none, while a bare true means a fade of 0.5 s.
    auto s = spec(A({{"video", L({A({{"rect", L({N(10), N(20), N(30)})}, {"crop", L({N(1), N(2)})}}),
                                 A({{"rect", L({N(10), N(20), N(0), N(0.5)})},
                                    {"crop", L({N(-1), N(0.5), N(2), N(0.1)})},
                                    {"transition_in", B(true)},
                                    {"transition_out", A({{"type", S("wipeup")}, {"duration", N(0)}})},
                                    {"speed", N(0)}}),
                                 A({{"transition_in", Null()}, {"text", S("x")}, {"maxWidth", N(3)},
                                    {"lineSpacing", N(0.1)}, {"position", L({N(0.1), Null()})}})})},
                     {"audio", L({A({{"fade_in", N(-2)}, {"fade_out", N(1.5)}, {"duration", N(-1)}})})},
                     {"loudness", N(-14)}}));
    ASSERT_EQ(s.video.size(), 3u);
    EXPECT_FALSE(s.video[0].rect.has_value());
    EXPECT_EQ(s.video[0].crop, (std::array<double, 4>{0, 0, 0, 0}));
    EXPECT_EQ(*s.video[1].rect, (std::array<double, 4>{10, 20, 1, 1}));
    // Each crop edge is clamped by itself: -1 rises to 0 and 2 falls to 0.95, with 0.5 and 0.1
    // left alone.
    EXPECT_EQ(s.video[1].crop, (std::array<double, 4>{0, 0.5, 0.95, 0.1}));
    EXPECT_EQ(s.video[1].transition_in->kind, "fade");
    EXPECT_EQ(s.video[1].transition_in->duration, 0.5);
    EXPECT_EQ(s.video[1].transition_out->kind, "wipeup");
    EXPECT_EQ(s.video[1].transition_out->duration, 0.001);
    EXPECT_EQ(s.video[1].speed, 0);  // raised at open
    EXPECT_FALSE(s.video[2].transition_in.has_value());
    EXPECT_EQ(s.video[2].text->max_width, 1);
    EXPECT_EQ(s.video[2].text->line_spacing, 0.8);
    EXPECT_EQ(s.video[2].position, (std::array<double, 2>{0.1, 0}));
    EXPECT_EQ(s.audio[0].fade_in, 0);
    EXPECT_EQ(s.audio[0].fade_out, 1.5);
    // Unlike the fades, a negative clip duration is kept as given. It also differs from a null
    // one, which reads as no duration.
    EXPECT_EQ(*s.audio[0].duration, -1);
    EXPECT_EQ(*s.loudness, -14);
}

// Filter names are case-sensitive, so "Blur" is unknown. An entry that is not an array, or has no
// type, is refused under an empty name.
TEST(TimelineSpec, FilterRefusalsInOrder) {
    auto layer = [](Pval filters) { return A({{"video", L({A({{"filters", filters}})})}}); };
    EXPECT_EQ(refusal(layer(L({N(1)}))), "Timeline export: unknown filter \"\"");
    EXPECT_EQ(refusal(layer(L({A({{"params", A({})}})}))), "Timeline export: unknown filter \"\"");
    EXPECT_EQ(refusal(layer(L({A({{"type", S("Blur")}})}))), "Timeline export: unknown filter \"Blur\"");
    // The first bad filter is the one named.
    EXPECT_EQ(refusal(layer(L({A({{"type", S("blur")}}), A({{"type", S("a")}}), A({{"type", S("b")}})}))),
              "Timeline export: unknown filter \"a\"");
    // Params that are not an array, like the "x" here, leave the filter on its defaults.
    auto s = spec(layer(L({A({{"type", S("blur")}}), A({{"type", S("chroma_key")}, {"params", S("x")}}),
                           A({{"type", S("color_adjust")}, {"params", A({{"contrast", N(2)}})}}),
                           A({{"type", S("vignette")}})})));
    const auto& f = s.video[0].filters;
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].kind, media_tools::BLUR);
    EXPECT_EQ(f[0].a, 2);
    EXPECT_EQ(f[1].colour, 0xFF00FF00u);
    EXPECT_EQ(f[1].a, 0.35);
    EXPECT_EQ(f[1].b, 0.1);
    EXPECT_EQ(f[2].a, 0);
    // The given contrast of 2 arrives in b, while a and c show their defaults.
    EXPECT_EQ(f[2].b, 2);
    EXPECT_EQ(f[2].c, 1);
    EXPECT_EQ(f[3].a, 0.5);
    EXPECT_EQ(f[3].b, 0.4);
}

TEST(TimelineKeys, OrderAndEasing) {
    // Keys are given out of order and come back sorted by time. A missing value becomes 1 and a
    // missing easing "linear".
    auto k = media_tools::Keys::from(L({A({{"time", N(2)}, {"value", N(5)}}), A({{"time", N(1)}}), N(7)}));
    ASSERT_EQ(k.keys.size(), 3u);
    EXPECT_EQ(k.keys[0].time, 0);  // the non-array entry
    EXPECT_EQ(k.keys[1].time, 1);
    EXPECT_EQ(k.keys[1].value, 1);
    EXPECT_EQ(k.keys[1].easing, "linear");
    EXPECT_EQ(k.keys[2].value, 5);
    EXPECT_TRUE(media_tools::Keys::from(std::nullopt).empty());
    EXPECT_TRUE(media_tools::Keys::from(S("x")).empty());
    // The second argument is the answer of an empty list only.
    EXPECT_EQ(media_tools::Keys{}.value_at(3, 42), 42);

    // Ramps from 0 to 10 within one second. The easing sits on the second key because a span is
    // eased by the key it ends at.
    auto two = [](const char* easing) {
        return media_tools::Keys::from(
            L({A({{"time", N(0)}, {"value", N(0)}}), A({{"time", N(1)}, {"value", N(10)}, {"easing", S(easing)}})}));
    };
    // Ease-in at 0.5 gives 0.5 x 0.5 = 0.25, so 2.5. Ease-in-out at 0.25 gives 3 x 0.0625 - 2 x
    // 0.015625 = 0.15625, so 1.5625. Hold still answers the old value exactly at the end key and
    // the new one only after it. An unknown name such as "bounce" runs linearly, and times before
    // the first key get its value.
    struct Case {
        const char* easing;
        double t, want;
    } cases[] = {{"linear", 0.5, 5},   {"hold", 0.5, 0},     {"hold", 1, 0},  {"hold", 1.5, 10}, {"ease-in", 0.5, 2.5},
                 {"ease-out", 0.5, 7.5}, {"ease", 0.5, 5}, {"ease-in-out", 0.25, 1.5625}, {"step", 0.9, 0},
                 {"bounce", 0.25, 2.5}, {"linear", -1, 0}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(two(c.easing).value_at(c.t, -1), c.want) << c.easing << " " << c.t;
    // Equal times: the first answers at t0, the second starts the next span.
    auto same = media_tools::Keys::from(L({A({{"time", N(1)}, {"value", N(3)}}), A({{"time", N(1)}, {"value", N(7)}}),
                                           A({{"time", N(2)}, {"value", N(9)}})}));
    EXPECT_EQ(same.value_at(1, 0), 3);
    // Halfway from the second key's 7 to 9; starting from the first key's 3 would give 6.
    EXPECT_DOUBLE_EQ(same.value_at(1.5, 0), 8);
}

TEST_F(TimelineCube, ReadsSharesAndRefuses) {
    media_test::write_file(path("ok.cube"), cube(2, 8));
    media_test::write_file(path("seven.cube"), cube(2, 7));
    media_test::write_file(path("abc.cube"), "LUT_3D_SIZE abc\n0 0 0\n");
    media_test::write_file(path("1d.cube"), "LUT_1D_SIZE 4\n");
    media_test::write_file(path("dom.cube"), "DOMAIN_MIN 0 0\n");
    media_test::write_file(path("dom2.cube"), "DOMAIN_MAX 1 x 1\n");
    auto lut = [&](const std::string& name, double intensity = 1) {
        return A({{"type", S("lut")}, {"params", A({{"file", S(path(name))}, {"intensity", N(intensity)}})}});
    };
    // The intensities 3 and -1 lie outside the range and are clamped to 1 and 0, which also shows
    // that sharing a table does not share the intensity.
    auto s = spec(A({{"video", L({A({{"filters", L({lut("ok.cube", 3)})}}), A({{"filters", L({lut("ok.cube", -1)})}})})}}));
    ASSERT_EQ(s.video.size(), 2u);
    const auto& a = s.video[0].filters[0];
    EXPECT_EQ(a.kind, media_tools::LUT);
    EXPECT_EQ(a.a, 1);
    EXPECT_EQ(s.video[1].filters[0].a, 0);
    ASSERT_TRUE(a.lut);
    EXPECT_EQ(a.lut->size, 2u);
    EXPECT_EQ(a.lut->entries.size(), 8u);
    EXPECT_EQ(a.lut->entries[1], (std::array<double, 3>{1, 0.5, 1}));
    // One table for both layers; the file is not read again on this thread.
    EXPECT_EQ(a.lut.get(), s.video[1].filters[0].lut.get());
    // Reading the file again would now fail, so the same pointer can only come from the kept
    // table. s must stay alive up to the comparison: it holds the table, so the address cannot be
    // reused by another.
    media_test::write_file(path("ok.cube"), "garbage");
    EXPECT_EQ(spec(A({{"video", L({A({{"filters", L({lut("ok.cube")})}})})}})).video[0].filters[0].lut.get(),
              a.lut.get());

    auto one = [&](const std::string& name) { return refusal(A({{"video", L({A({{"filters", L({lut(name)})}})})}})); };
    EXPECT_EQ(one("seven.cube"),
              "Timeline export: " + path("seven.cube") + ": not a 3D .cube LUT (LUT_3D_SIZE 2 with 7 entries)");
    // A size that is not a number counts as 0, and the message still reports the one entry found.
    EXPECT_EQ(one("abc.cube"),
              "Timeline export: " + path("abc.cube") + ": not a 3D .cube LUT (LUT_3D_SIZE 0 with 1 entries)");
    EXPECT_EQ(one("1d.cube"), "Timeline export: " + path("1d.cube") + ": 1D LUTs are not supported");
    EXPECT_EQ(one("dom.cube"), "Timeline export: bad DOMAIN_MIN");
    EXPECT_EQ(one("dom2.cube"), "Timeline export: bad DOMAIN_MAX");
    EXPECT_EQ(one("none.cube"), "Timeline export: " + path("none.cube") + ": No such file or directory");

    // Extra words after the needed numbers are ignored, a plus sign is accepted in the size, and
    // the last line, with too few numbers, does not upset the count of 8 entries.
    auto dom = media_tools::parse_cube("DOMAIN_MIN -1 -1 -1\nDOMAIN_MAX 2 2 2 extra\nLUT_3D_SIZE +2\n"
                                       "0 0 0 x\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\nshort 1\n",
                                       "d");
    ASSERT_TRUE(dom.ok()) << dom.error();
    EXPECT_EQ(dom->domain_min, (std::array<double, 3>{-1, -1, -1}));
    EXPECT_EQ(dom->domain_max, (std::array<double, 3>{2, 2, 2}));

    // A whole table above 129 a side is refused (its entries would take
    // more than 51 MB), though every line of it is well formed.
    std::string big = "LUT_3D_SIZE 130\n";
    // 130 x 130 x 130 = 2197000 lines match the stated size exactly, so the refusal can only come
    // from the size limit and not from a wrong count.
    for (int i = 0; i < 130 * 130 * 130; i++) big += "0 0 0\n";
    auto refused = media_tools::parse_cube(big, "big");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "big: not a 3D .cube LUT (LUT_3D_SIZE 130 with 2197000 entries)");
}
