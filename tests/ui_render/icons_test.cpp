// Vector icons: the exact SVG text, names and aliases, stroke widths and
// fading on the painter, and the painter's rendering of every icon against
// rsvg-convert's rendering of the same SVG document.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "canvas/framebuffer.h"
#include "image_codec/codec.h"
#include "ui/icons/shapes.h"
#include "ui/render/painter.h"

using namespace tavun;
using namespace tavun::ui;

namespace {
const std::string START =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
    "stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\">";
const std::string DOT = "\" fill=\"currentColor\" stroke=\"none\"/>";

// Records the calls a trace makes, to compare shapes without pixels.
struct Recorder {
    std::vector<std::string> calls;
    void arc(uint32_t c, float cx, float cy, float r, float w, float s, float sw) {
        calls.push_back("A" + std::to_string(c) + "," + std::to_string(cx) + "," + std::to_string(cy) + "," +
                        std::to_string(r) + "," + std::to_string(w) + "," + std::to_string(s) + "," +
                        std::to_string(sw));
    }
    void disc(uint32_t c, float cx, float cy, float r) {
        calls.push_back("D" + std::to_string(c) + "," + std::to_string(cx) + "," + std::to_string(cy) + "," +
                        std::to_string(r));
    }
    void segment(uint32_t c, float x0, float y0, float x1, float y1, float w) {
        calls.push_back("S" + std::to_string(c) + "," + std::to_string(x0) + "," + std::to_string(y0) + "," +
                        std::to_string(x1) + "," + std::to_string(y1) + "," + std::to_string(w));
    }
};
}  // namespace

TEST(IconSvg, ExactDocuments) {
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"check", "<path d=\"M5 12.5L10 17M10 17L19 7\"/>"},
        {"close", "<path d=\"M6 6L18 18M18 6L6 18\"/>"},
        {"x", "<path d=\"M6 6L18 18M18 6L6 18\"/>"},
        {"more", "<circle cx=\"6\" cy=\"12\" r=\"1.7" + DOT + "<circle cx=\"12\" cy=\"12\" r=\"1.7" + DOT +
                     "<circle cx=\"18\" cy=\"12\" r=\"1.7" + DOT},
        // Lines gather in the one path first, the dots follow, although the
        // trace alternates them.
        {"list", "<path d=\"M9 7L20 7M9 12L20 12M9 17L20 17\"/><circle cx=\"5\" cy=\"7\" r=\"1.2" + DOT +
                     "<circle cx=\"5\" cy=\"12\" r=\"1.2" + DOT + "<circle cx=\"5\" cy=\"17\" r=\"1.2" + DOT},
        // Partial arcs, then the pupil as two relative half circles.
        {"eye", "<path d=\"M4.34 12.57A10 10 0 0 1 19.66 12.57M19.66 11.43A10 10 0 0 1 4.34 11.43"
                "M9.2 12a2.8 2.8 0 1 1 5.6 0a2.8 2.8 0 1 1 -5.6 0\"/>"},
        // 16.5962 is written 16.6; the closed outline repeats its first point.
        {"stop", "<path d=\"M6 6L18 6M18 6L18 18M18 18L6 18M6 18L6 6\"/>"},
        // A sweep above half a turn sets the large-arc flag; 12.4995 is 12.5.
        {"refresh", "<path d=\"M16.5 6.64A7 7 0 1 1 9.61 5.42M12.5 6.14L16.5 6.64M16.5 6.64L17 10.64\"/>"},
    };
    for (const Case& c : cases) {
        auto doc = icons::svg(c.name);
        ASSERT_TRUE(doc.has_value()) << c.name;
        EXPECT_EQ(*doc, START + c.body + "</svg>") << c.name;
    }
    auto sun = icons::svg("sun");
    ASSERT_TRUE(sun);
    EXPECT_NE(sun->find("M16.6 16.6L18.36 18.36"), std::string::npos) << *sun;
}

TEST(IconSvg, NumbersAndUnknownNames) {
    struct Case {
        float v;
        const char* text;
    } cases[] = {{12, "12"}, {-3, "-3"}, {-0.001f, "0"}, {0, "0"}, {16.5962f, "16.6"}, {5.64f, "5.64"},
                 {-5.6f, "-5.6"}, {12.4995f, "12.5"}, {0.005f, "0.01"}, {-0.005f, "-0.01"}, {2.8f, "2.8"},
                 {100.125f, "100.13"}};
    for (const Case& c : cases) EXPECT_EQ(icons::svg_number(c.v), c.text) << c.v;
    for (const char* bad : {"Close", "", "close ", "chevron", "more-horizontal-"})
        EXPECT_FALSE(icons::svg(bad).has_value()) << bad;
}

// 65 canonical names, 99 names in all, each alias tracing its shape.
TEST(IconNames, CanonicalListAndAliases) {
    std::set<std::string_view> unique(icons::NAMES.begin(), icons::NAMES.end());
    EXPECT_EQ(unique.size(), 65u);
    EXPECT_EQ(icons::NAMES.front(), "check");
    EXPECT_EQ(icons::NAMES[38], "more");
    EXPECT_EQ(icons::NAMES[62], "pin");
    EXPECT_EQ(icons::NAMES[63], "cloud");
    EXPECT_EQ(icons::NAMES.back(), "camera");
    std::set<std::string> documents;
    for (auto n : icons::NAMES) {
        auto doc = icons::svg(n);
        ASSERT_TRUE(doc) << n;
        documents.insert(*doc);
    }
    EXPECT_EQ(documents.size(), 65u) << "every shape is its own";
    const std::pair<const char*, const char*> aliases[] = {
        {"x", "close"}, {"add", "plus"}, {"remove", "minus"}, {"back", "arrow-left"}, {"forward", "arrow-right"},
        {"gear", "settings"}, {"person", "user"}, {"delete", "trash"}, {"pencil", "edit"}, {"date", "calendar"},
        {"time", "clock"}, {"document", "file"}, {"reload", "refresh"}, {"view", "eye"}, {"photo", "image"},
        {"email", "mail"}, {"notification", "bell"}, {"more-horizontal", "more"}, {"open", "external-link"},
        {"light", "sun"}, {"dark", "moon"}, {"exit", "logout"}, {"sound", "volume"}, {"mute", "volume-off"},
        {"expand", "fullscreen"}, {"web", "globe"}, {"browser", "globe"}, {"shopping-cart", "cart"},
        {"shopping-bag", "bag"}, {"empty", "inbox"}, {"bar-chart", "chart"}, {"price", "tag"},
        {"delivery", "truck"}, {"thumbtack", "pin"},
    };
    for (auto [alias, name] : aliases) EXPECT_EQ(icons::svg(alias), icons::svg(name)) << alias;
}

TEST(IconTrace, PenScaleWidthAndColour) {
    // At size 12 strokes are 1.2 wide (2 x 12 / 24 = 1 is raised), at 48 they
    // are 4; every coordinate is origin + grid x scale.
    Recorder r12, r48;
    EXPECT_TRUE(icons::trace(r12, "check", 10, 20, 0.5f, 0xFF112233u));
    EXPECT_TRUE(icons::trace(r48, "check", 0, 0, 2.0f, 7));
    ASSERT_EQ(r12.calls.size(), 2u);
    Recorder want;
    want.segment(0xFF112233u, 12.5f, 26.25f, 15, 28.5f, 1.2f);
    want.segment(0xFF112233u, 15, 28.5f, 19.5f, 23.5f, 1.2f);
    EXPECT_EQ(r12.calls, want.calls);
    Recorder want48;
    want48.segment(7, 10, 25, 20, 34, 4);
    want48.segment(7, 20, 34, 38, 14, 4);
    EXPECT_EQ(r48.calls, want48.calls);
    Recorder none;
    EXPECT_FALSE(icons::trace(none, "Close", 0, 0, 1, 0));
    EXPECT_TRUE(none.calls.empty());
    // Degrees become radians; a ring is a full turn from 0.
    Recorder user;
    icons::trace(user, "user", 0, 0, 1, 0);
    Recorder wu;
    wu.arc(0, 12, 8, 4, 2, 0, 6.2831855f);
    wu.arc(0, 12, 21, 7.5f, 2, 200 * 0.017453292f, 140 * 0.017453292f);
    EXPECT_EQ(user.calls, wu.calls);
}

TEST(IconDraw, PainterFadesAndRefusesUnknownNames) {
    auto fb = canvas::Framebuffer::create(48, 48).value();
    render::Painter p(fb, 1.0f);
    EXPECT_FALSE(icons::draw(p, "Close", 0, 0, 48, 0xFF000000u));
    EXPECT_EQ(fb.pixels, std::vector<uint32_t>(48 * 48, 0xFFFFFFFFu));
    EXPECT_TRUE(icons::draw(p, "close", 0, 0, 48, 0xFF000000u));
    auto x = canvas::Framebuffer::create(48, 48).value();
    render::Painter px(x, 1.0f);
    icons::draw(px, "x", 0, 0, 48, 0xFF000000u);
    EXPECT_EQ(fb.pixels, x.pixels);
    // Half opacity: the darkest pixel of a single stroke is half grey.
    auto half = canvas::Framebuffer::create(48, 48).value();
    render::Painter ph(half, 1.0f);
    ph.opacity = 0.5f;
    icons::draw(ph, "minus", 0, 0, 48, 0xFF000000u);
    uint32_t darkest = 0xFFFFFFFFu;
    for (uint32_t v : half.pixels) darkest = std::min(darkest, v);
    EXPECT_EQ(darkest, canvas::Framebuffer::blend(0xFFFFFFFFu, 0, 128));
    // The same icon at scale 2 and size 24 covers what size 48 at scale 1 does.
    auto s2 = canvas::Framebuffer::create(48, 48).value();
    render::Painter p2(s2, 2.0f);
    icons::draw(p2, "close", 0, 0, 24, 0xFF000000u);
    EXPECT_EQ(s2.pixels, fb.pixels);
}

namespace {
bool have_rsvg() { return std::system("rsvg-convert --version > /dev/null 2>&1") == 0; }

std::optional<image_codec::RgbaImage> rsvg_render(const std::string& svg, int size) {
    char dir[] = "/tmp/tavun-icon-XXXXXX";
    if (!mkdtemp(dir)) return std::nullopt;
    const std::string in = std::string(dir) + "/icon.svg", out = std::string(dir) + "/icon.png";
    std::ofstream(in) << svg;
    const std::string cmd = "rsvg-convert -w " + std::to_string(size) + " -h " + std::to_string(size) +
                            " -b white -o " + out + " " + in;
    const int rc = std::system(cmd.c_str());
    std::ifstream f(out, std::ios::binary);
    std::ostringstream bytes;
    bytes << f.rdbuf();
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
    if (rc != 0) return std::nullopt;
    auto img = image_codec::decode_png(bytes.str());
    if (!img.ok()) return std::nullopt;
    return img.value();
}

int grey(uint32_t p) { return int(((p >> 16) & 255) + ((p >> 8) & 255) + (p & 255)) / 3; }
}  // namespace

// Every icon drawn by the painter at 48 pixels against rsvg-convert's
// rendering of its SVG document: anti-aliasing differs at the edges, so the
// comparison allows a small mean difference and few strongly differing
// pixels; a misplaced or missing stroke exceeds both.
TEST(IconOracle, PainterMatchesRsvgRendering) {
    if (!have_rsvg()) {
        if (std::getenv("CI")) FAIL() << "rsvg-convert is required in CI";
        GTEST_SKIP() << "rsvg-convert is not installed";
    }
    constexpr int SIZE = 48;
    for (auto name : icons::NAMES) {
        std::string doc = *icons::svg(name);
        for (size_t at; (at = doc.find("currentColor")) != std::string::npos;) doc.replace(at, 12, "#000000");
        auto want = rsvg_render(doc, SIZE);
        ASSERT_TRUE(want) << name;
        ASSERT_EQ(want->width, uint32_t(SIZE));
        auto fb = canvas::Framebuffer::create(SIZE, SIZE).value();
        render::Painter p(fb, 1.0f);
        icons::draw(p, name, 0, 0, SIZE, 0xFF000000u);
        double sum = 0;
        int strong = 0, ink = 0;
        for (size_t i = 0; i < fb.pixels.size(); ++i) {
            const int d = std::abs(grey(fb.pixels[i]) - grey(want->pixels[i]));
            sum += d;
            if (d > 128) ++strong;
            if (grey(want->pixels[i]) < 128) ++ink;
        }
        const double mean = sum / double(fb.pixels.size());
        EXPECT_LT(mean, 5.0) << name;
        EXPECT_LE(strong, std::max(8, ink / 10)) << name << " ink " << ink;
        if (std::getenv("TAVUN_ICON_REPORT"))
            std::printf("%-14s mean %.2f strong %d ink %d\n", std::string(name).c_str(), mean, strong, ink);
    }
}
