// Timeline frame composition on 8x8 canvases, pixel for pixel: placement,
// fit, crop, rect overflow, opacity and keyframes, blend modes, transitions
// (zoom, slides, wipes, fades), rotation and scale, and the processed-frame
// cache; and the clip filters' fixed points.
#include <gtest/gtest.h>

#include <cmath>

#include "media/timeline_support.h"
#include "media_tools/colour.h"
#include "media_tools/compose.h"
#include "media_tools/filters.h"

using namespace tavun;
using namespace timeline_test;
using media_tools::VClip;

namespace {

constexpr uint32_t BG = 0xFF102030;

image_codec::RgbaImage canvas() { return solid(8, 8, BG); }

VClip clip(const image_codec::RgbaImage& img, double duration = 10) {
    VClip c;
    c.source = media_tools::ClipSource::still(std::make_shared<const image_codec::RgbaImage>(img));
    c.duration = duration;
    c.fit = "none";
    return c;
}

// The canvas as text rows: '.' background, else the letter given to a pixel.
std::string draw(VClip& c, double t, const std::map<uint32_t, char>& names) {
    auto cv = canvas();
    auto done = media_tools::draw_clip(cv, c, t);
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : std::string(done.error()));
    std::string out;
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            const uint32_t p = cv.at(x, y);
            auto it = names.find(p);
            out += p == BG ? '.' : it != names.end() ? it->second : '?';
        }
        out += '\n';
    }
    return out;
}

constexpr uint32_t R = 0xFFFF0000, G = 0xFF00FF00, Bl = 0xFF0000FF, W = 0xFFFFFFFF;
const std::map<uint32_t, char> NAMES = {{R, 'R'}, {G, 'G'}, {Bl, 'B'}, {W, 'W'}};

image_codec::RgbaImage quad() {
    image_codec::RgbaImage q = solid(2, 2, 0);
    q.pixels = {R, G, Bl, W};
    return q;
}

}  // namespace

TEST(TimelineCompose, PlacementAndActivity) {
    VClip c = clip(quad(), 1);
    c.start = 0.5;
    EXPECT_EQ(draw(c, 0.4, NAMES), std::string(8 * 9, '.').replace(0, 72, "........\n........\n........\n........\n"
                                                                             "........\n........\n........\n........\n"));
    EXPECT_EQ(draw(c, 0.5, NAMES),
              "........\n........\n........\n...RG...\n...BW...\n........\n........\n........\n");
    EXPECT_EQ(draw(c, 1.5, NAMES).find('R'), std::string::npos);  // start + duration is out
    // Position as canvas fractions, keyframed offsets in pixels; the canvas
    // edge clips.
    VClip p = clip(quad());
    p.position = {0, 0};
    EXPECT_EQ(draw(p, 0, NAMES), "W.......\n........\n........\n........\n........\n........\n........\n........\n");
    p.position = {0.5, 0.5};
    p.x_keys.keys = {{0, 3, "linear"}};
    p.y_keys.keys = {{0, -3, "linear"}};
    EXPECT_EQ(draw(p, 0, NAMES), "......RG\n......BW\n........\n........\n........\n........\n........\n........\n");
}

TEST(TimelineCompose, FitCropAndRect) {
    // fill stretches into the rect; contain keeps the aspect and centres.
    VClip f = clip(solid(1, 1, R));
    f.fit = "fill";
    f.rect = std::array<double, 4>{0, 0, 4, 8};
    EXPECT_EQ(draw(f, 0, NAMES), std::string("RRRR....\n").append("RRRR....\n").append("RRRR....\n").append("RRRR....\n")
                                     .append("RRRR....\n").append("RRRR....\n").append("RRRR....\n").append("RRRR....\n"));
    VClip k = clip(solid(4, 2, G));
    k.fit = "contain";
    EXPECT_EQ(draw(k, 0, NAMES), "........\n........\nGGGGGGGG\nGGGGGGGG\nGGGGGGGG\nGGGGGGGG\n........\n........\n");
    // cover in a rect: scaled to 8x4 for a 4x4 box, then the centre kept.
    image_codec::RgbaImage wide = solid(2, 1, 0);
    wide.pixels = {R, G};
    VClip cov = clip(wide);
    cov.fit = "cover";
    cov.rect = std::array<double, 4>{2, 2, 4, 4};
    const std::string got = draw(cov, 0, {});
    EXPECT_EQ(got.substr(0, 18), "........\n........\n");
    EXPECT_EQ(got.substr(18, 9).substr(0, 2), "..");
    EXPECT_EQ(got.substr(18, 9).substr(6, 2), "..");
    // crop (0.6, 0, 0.6, 0) of a 100-pixel-wide picture keeps column 60.
    image_codec::RgbaImage cols = solid(100, 1, 0);
    for (uint32_t x = 0; x < 100; ++x) cols.pixels[x] = 0xFF000000 | x;
    VClip cr = clip(cols);
    cr.crop = {0.6, 0, 0.6, 0};
    auto cv = canvas();
    ASSERT_TRUE(media_tools::draw_clip(cv, cr, 0).ok());
    EXPECT_EQ(cv.at(4, 4), 0xFF00003Cu);
    EXPECT_EQ(cv.at(3, 4), BG);
    EXPECT_EQ(cv.at(5, 4), BG);
    // A layer scaled past the largest canvas fails the frame.
    VClip huge = clip(solid(1, 1, R));
    huge.fit = "fill";
    huge.rect = std::array<double, 4>{0, 0, 9000, 8192};
    auto refused = media_tools::draw_clip(cv, huge, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(std::string(refused.error()), "Timeline export: a layer of 9000x8192 pixels is larger than 8192x8192");
}

TEST(TimelineCompose, OpacityBlendAndTransparency) {
    VClip o = clip(solid(8, 8, W));
    o.opacity = 0.5;
    auto cv = canvas();
    ASSERT_TRUE(media_tools::draw_clip(cv, o, 0).ok());
    EXPECT_EQ(cv.at(0, 0), media_tools::blend_pixel(BG, 255, 255, 255, "normal", 0.5));
    EXPECT_EQ(cv.at(0, 0), 0xFF889098u);
    // Keyframed opacity wins over the base value; the source alpha folds in.
    VClip k = clip(solid(8, 8, 0x80FFFFFF));
    k.opacity_keys.keys = {{0, 0, "linear"}, {1, 1, "linear"}};
    cv = canvas();
    ASSERT_TRUE(media_tools::draw_clip(cv, k, 0.5).ok());
    EXPECT_EQ(cv.at(7, 7), media_tools::blend_pixel(BG, 255, 255, 255, "normal", 128.0 / 255 * 0.5));
    // A fully transparent pixel never changes the canvas, whatever the mode.
    for (const char* mode : {"normal", "add", "screen", "darken", "lighten", "overlay", "multiply"}) {
        VClip t = clip(solid(8, 8, 0x00FFFFFF));
        t.blend = mode;
        cv = canvas();
        ASSERT_TRUE(media_tools::draw_clip(cv, t, 0).ok());
        EXPECT_EQ(cv.pixels, canvas().pixels) << mode;
        // The transformed path as well.
        t.rotation_keys.keys = {{0, 30, "linear"}};
        ASSERT_TRUE(media_tools::draw_clip(cv, t, 0).ok());
        EXPECT_EQ(cv.pixels, canvas().pixels) << mode;
    }
    VClip m = clip(solid(8, 8, W));
    m.blend = "multiply";
    cv = canvas();
    ASSERT_TRUE(media_tools::draw_clip(cv, m, 0).ok());
    EXPECT_EQ(cv.pixels, canvas().pixels);
    // Later layers over earlier ones: add of 0x101010 over BG.
    VClip a = clip(solid(8, 8, 0xFF101010));
    a.blend = "add";
    ASSERT_TRUE(media_tools::draw_clip(cv, a, 0).ok());
    EXPECT_EQ(cv.at(3, 3), 0xFF203040u);
}

TEST(TimelineCompose, Transitions) {
    auto full = [] {
        VClip c = clip(solid(8, 8, R), 4);
        return c;
    };
    struct Case {
        const char* kind;
        bool entry;
        double t;
        const char* want;
    } cases[] = {
        {"wiperight", true, 0.5, "RRRR....\nRRRR....\nRRRR....\nRRRR....\nRRRR....\nRRRR....\nRRRR....\nRRRR....\n"},
        {"wipeleft", true, 0.25, "......RR\n......RR\n......RR\n......RR\n......RR\n......RR\n......RR\n......RR\n"},
        {"wipedown", true, 0.25, "RRRRRRRR\nRRRRRRRR\n........\n........\n........\n........\n........\n........\n"},
        {"wipeup", false, 3.75, "........\n........\n........\n........\n........\n........\nRRRRRRRR\nRRRRRRRR\n"},
        {"slideup", true, 0.5, "........\n........\n........\n........\nRRRRRRRR\nRRRRRRRR\nRRRRRRRR\nRRRRRRRR\n"},
        {"slideleft", true, 0.75, "..RRRRRR\n..RRRRRR\n..RRRRRR\n..RRRRRR\n..RRRRRR\n..RRRRRR\n..RRRRRR\n..RRRRRR\n"},
        {"slideright", false, 3.5, "RRRR....\nRRRR....\nRRRR....\nRRRR....\nRRRR....\nRRRR....\nRRRR....\nRRRR....\n"},
        {"zoom", true, 0, "........\n........\n........\n........\n........\n........\n........\n........\n"},
        {"zoom", true, 1, "RRRRRRRR\nRRRRRRRR\nRRRRRRRR\nRRRRRRRR\nRRRRRRRR\nRRRRRRRR\nRRRRRRRR\nRRRRRRRR\n"},
    };
    for (const Case& c : cases) {
        VClip v = full();
        media_tools::Transition tr{c.kind, 1};
        (c.entry ? v.transition_in : v.transition_out) = tr;
        EXPECT_EQ(draw(v, c.t, NAMES), c.want) << c.kind << " at " << c.t;
    }
    // slidedown on exit at 3.5: p = 0.5, moved up by half the canvas.
    VClip up = full();
    up.transition_out = media_tools::Transition{"slidedown", 1};
    EXPECT_EQ(draw(up, 3.5, NAMES), "RRRRRRRR\nRRRRRRRR\nRRRRRRRR\nRRRRRRRR\n........\n........\n........\n........\n");
    // An unknown name fades like "fade"; entry and exit apply together.
    for (const char* kind : {"fade", "dissolve", "sparkle"}) {
        VClip f = full();
        f.transition_in = media_tools::Transition{kind, 1};
        auto cv = canvas();
        ASSERT_TRUE(media_tools::draw_clip(cv, f, 0.25).ok());
        EXPECT_EQ(cv.at(0, 0), media_tools::blend_pixel(BG, 255, 0, 0, "normal", 0.25)) << kind;
    }
    VClip both = clip(solid(8, 8, R), 1);
    both.transition_in = media_tools::Transition{"fade", 1};
    both.transition_out = media_tools::Transition{"fade", 1};
    auto cv = canvas();
    ASSERT_TRUE(media_tools::draw_clip(cv, both, 0.5).ok());
    EXPECT_EQ(cv.at(0, 0), media_tools::blend_pixel(BG, 255, 0, 0, "normal", 0.25));
}

TEST(TimelineCompose, RotationAndScale) {
    VClip r = clip(quad());
    r.rotation_keys.keys = {{0, 90, "linear"}};
    EXPECT_EQ(draw(r, 0, NAMES), "........\n........\n........\n...BR...\n...WG...\n........\n........\n........\n");
    r.rotation_keys.keys = {{0, 180, "linear"}};
    EXPECT_EQ(draw(r, 0, NAMES), "........\n........\n........\n...WB...\n...GR...\n........\n........\n........\n");
    // Scale 2 without rotation: each source pixel covers 2x2, bilinear
    // between them, exact in the outer ring of each quadrant's corner.
    VClip s = clip(quad());
    s.scale_keys.keys = {{0, 2, "linear"}};
    auto cv = canvas();
    ASSERT_TRUE(media_tools::draw_clip(cv, s, 0).ok());
    EXPECT_EQ(cv.at(2, 2), R);
    EXPECT_EQ(cv.at(5, 2), G);
    EXPECT_EQ(cv.at(2, 5), Bl);
    EXPECT_EQ(cv.at(5, 5), W);
    EXPECT_EQ(cv.at(1, 1), BG);
    EXPECT_EQ(cv.at(6, 6), BG);
    // A tiny scale takes the transformed path and draws nothing.
    VClip t = clip(solid(8, 8, W));
    t.scale_keys.keys = {{0, 0.0000005, "linear"}};
    cv = canvas();
    ASSERT_TRUE(media_tools::draw_clip(cv, t, 0).ok());
    EXPECT_EQ(cv.pixels, canvas().pixels);
}

TEST(TimelineCompose, ProcessedFrameIsCachedBySourceIdentity) {
    VClip c = clip(solid(2, 2, R));
    c.filters.push_back(media_tools::Filter{media_tools::COLOR_ADJUST, 0, 0, 1, 0, nullptr});
    auto cv = canvas();
    ASSERT_TRUE(media_tools::draw_clip(cv, c, 0).ok());
    const auto* first = c.cached_image.get();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(media_tools::draw_clip(cv, c, 1).ok());
    EXPECT_EQ(c.cached_image.get(), first);
    // Saturation 0 turned red into its luma.
    const uint32_t luma = uint32_t(std::lround(0.299 * 255));
    EXPECT_EQ(cv.at(3, 3), 0xFF000000u | luma << 16 | luma << 8 | luma);
}

TEST(TimelineFilters, FixedPoints) {
    image_codec::RgbaImage img = solid(5, 3, 0);
    for (uint32_t i = 0; i < 15; ++i) img.pixels[i] = 0xFF000000u | (i * 17) << 16 | (255 - i * 9) << 8 | (i * 5);
    const auto original = img;
    using media_tools::Filter;
    auto apply = [&](Filter f) {
        auto out = original;
        media_tools::apply_filter(out, f);
        return out;
    };
    EXPECT_EQ(apply(Filter{media_tools::COLOR_ADJUST, 0, 0, 1, 1, nullptr}).pixels, original.pixels);
    auto lut = std::make_shared<media_tools::Lut>();
    lut->size = 2;
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) lut->entries.push_back({double(1 - r), double(1 - g), double(1 - b)});
    EXPECT_EQ(apply(Filter{media_tools::LUT, 0, 0, 0, 0, lut}).pixels, original.pixels);
    // The inverting table at full intensity inverts; domain_max reads the last entry.
    auto inv = apply(Filter{media_tools::LUT, 0, 1, 0, 0, lut});
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(inv.pixels[i], (original.pixels[i] ^ 0x00FFFFFFu)) << i;
    // Chroma key: pure green goes transparent, colour kept.
    image_codec::RgbaImage green = solid(2, 1, G);
    green.pixels[1] = R;
    media_tools::apply_filter(green, Filter{media_tools::CHROMA_KEY, G, 0.35, 0.1, 0, nullptr});
    EXPECT_EQ(green.pixels[0], 0x0000FF00u);
    EXPECT_EQ(green.pixels[1], R);
    // Vignette: the centre keeps its value, the corners darken.
    image_codec::RgbaImage v = solid(9, 9, W);
    media_tools::apply_filter(v, Filter{media_tools::VIGNETTE, 0, 0.5, 0.4, 0, nullptr});
    EXPECT_EQ(v.at(4, 4), W);
    EXPECT_LT(v.at(0, 0) & 0xFF, 0x80u);
    EXPECT_EQ(v.at(0, 0) >> 24, 0xFFu);
}

TEST(TimelineFilters, BlurAgainstNaiveBoxes) {
    // The running sums against the window averages written out, three passes
    // of rows then columns, each rounded to 8 bits.
    auto naive = [](image_codec::RgbaImage img, size_t r) {
        const size_t w = img.width, h = img.height;
        auto box = [&](std::vector<uint32_t>& px, size_t n, auto idx) {
            std::vector<uint32_t> in(n);
            for (size_t i = 0; i < n; ++i) in[i] = px[idx(i)];
            for (size_t j = 0; j < n; ++j) {
                double s[4] = {0, 0, 0, 0};
                size_t c = 0;
                for (size_t i = j >= r ? j - r : 0; i <= std::min(n - 1, j + r); ++i, ++c)
                    for (int k = 0; k < 4; ++k) s[k] += double(in[i] >> (8 * k) & 0xFF);
                uint32_t out = 0;
                for (int k = 0; k < 4; ++k) out |= uint32_t(media_tools::channel_byte(s[k] / double(c))) << (8 * k);
                px[idx(j)] = out;
            }
        };
        for (int pass = 0; pass < 3; ++pass) {
            for (size_t y = 0; y < h; ++y) box(img.pixels, w, [&](size_t i) { return y * w + i; });
            for (size_t x = 0; x < w; ++x) box(img.pixels, h, [&](size_t i) { return i * w + x; });
        }
        return img;
    };
    image_codec::RgbaImage img = solid(13, 7, 0);
    uint32_t seed = 7;
    for (uint32_t& p : img.pixels) p = seed = seed * 1103515245u + 12345u;
    for (auto [sigma, radius] : {std::pair{2.0, 2}, {0.0, 1}, {5.0, 5}}) {
        auto got = img;
        media_tools::apply_filter(got, media_tools::Filter{media_tools::BLUR, 0, sigma, 0, 0, nullptr});
        EXPECT_EQ(got.pixels, naive(img, size_t(radius)).pixels) << sigma;
    }
    // One pixel wide: the horizontal passes change nothing.
    image_codec::RgbaImage col = solid(1, 3, 0xFF000000);
    col.pixels = {0xFF000000, 0xFF000000, 0xFF000000};
    media_tools::apply_filter(col, media_tools::Filter{media_tools::BLUR, 0, 2, 0, 0, nullptr});
    EXPECT_EQ(col.pixels, (std::vector<uint32_t>{0xFF000000, 0xFF000000, 0xFF000000}));
}

TEST(TimelineCompose, OpenedLayerFields) {
    media_tools::VSpec s;
    s.fit = "cover";
    s.speed = 0;
    s.text = media_tools::TextBlock{};
    VClip text = VClip::of(s, media_tools::ClipSource::still(std::make_shared<const image_codec::RgbaImage>(quad())));
    EXPECT_EQ(text.fit, "none");  // drawn at its natural size
    EXPECT_EQ(text.speed, 0.01);
    s.text.reset();
    EXPECT_EQ(VClip::of(s, media_tools::ClipSource::still(nullptr)).fit, "cover");
}
