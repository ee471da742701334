// Themes: token names, the accent family, shade and alpha, named palettes
// and the generation counter.
#include <gtest/gtest.h>

#include "ui/theme/theme.h"

using namespace tavun::ui;
using theme::Theme;

namespace {

// Each test starts from the light palette and leaves it behind.
struct ThemeTest : testing::Test {
    void SetUp() override { theme::set(theme::light()); }
    // GoogleTest runs TearDown even when an ASSERT ends the body early, so a dark palette cannot
    // leak into the next test.
    void TearDown() override { theme::set(theme::light()); }
};

TEST_F(ThemeTest, TokenNames) {
    struct Case {
        const char* name;
        std::optional<int> want;
    };
    // Surrounding spaces, leading "@" signs, case, "-" and "_" do not matter, so "  @@Surface-Alt
    // " and "SurfaceAlt" both reach index 2.
    const Case cases[] = {
        {"  @@Surface-Alt ", 2}, {"SurfaceAlt", 2},    {"surface_alt", 2}, {"primary_hover", 8},
        {"@text", 3},            {"hover", 15},        {"", std::nullopt}, {"@", std::nullopt},
        {"primaryHoverXYZW", std::nullopt},  // 16 bytes
        {"primary-hover-x-y-z", std::nullopt}, {"nosuch", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(theme::token_index(c.name), c.want) << c.name;
    EXPECT_EQ(theme::token_value(15), theme::light().hover);
    // An index past the last token does not fail; it reads as hover, the same value as index 15.
    EXPECT_EQ(theme::token_value(200), theme::light().hover);
    EXPECT_EQ(theme::token_value(9), theme::light().on_primary);  // onPrimary skips primaryPressed
    EXPECT_EQ(theme::token_value(14), theme::light().info);
}

TEST_F(ThemeTest, AccentFamily) {
    struct Case {
        bool dark;
        uint32_t primary, hover, pressed, soft, ring;
    };
    // The light theme darkens the primary for hover, the dark theme brightens it. Light hover fits
    // a factor of 0.88: channel 0x25 is 37, 37 * 0.88 = 32.56, rounded to 33 or 0x21. Dark hover
    // fits 1.15, where 0xeb is 235 and 270.25 caps at 0xff. The ring lies about 35% of the way to
    // white in both themes: black gives 89.25, which is 0x59.
    const Case cases[] = {
        {false, 0xff2563eb, 0xff2157cf, 0xff1c4bb3, 0xffd8e3fb, 0xff719af2},
        {true, 0xff2563eb, 0xff2b72ff, 0xff2159d4, 0xff13254d, 0xff719af2},
        // Alpha of the given colour is dropped; channels cap at 255.
        {true, 0x10ffffff, 0xffffffff, 0xffe6e6e6, 0xff3a4150, 0xffffffff},
        {false, 0x00000000, 0xff000000, 0xff000000, 0xffd1d1d1, 0xff595959},
    };
    for (const Case& c : cases) {
        Theme t = (c.dark ? theme::dark() : theme::light()).with_primary(c.primary);
        EXPECT_EQ(t.primary, c.primary | 0xff000000u);
        EXPECT_EQ(t.primary_hover, c.hover) << std::hex << c.primary << " dark " << c.dark;
        EXPECT_EQ(t.primary_pressed, c.pressed) << std::hex << c.primary << " dark " << c.dark;
        EXPECT_EQ(t.accent_soft, c.soft) << std::hex << c.primary << " dark " << c.dark;
        EXPECT_EQ(t.focus_ring, c.ring) << std::hex << c.primary << " dark " << c.dark;
        EXPECT_EQ(t.dark, c.dark);
        // Deriving an accent must leave the surface as the palette defines it.
        EXPECT_EQ(t.surface, (c.dark ? theme::dark() : theme::light()).surface);
    }
}

TEST_F(ThemeTest, ShadeAndAlpha) {
    struct Shade {
        uint32_t colour;
        float factor;
        uint32_t want;
    };
    // The result is opaque whatever alpha came in, and a negative factor acts like 0 and gives
    // black. Halves round up: 0x01 * 0.5 stays 0x01.
    const Shade shades[] = {
        {0x00102030, 2.0f, 0xff204060}, {0xffffffff, 1.5f, 0xffffffff}, {0xff010101, 0.5f, 0xff010101},
        {0xff808080, 0.0f, 0xff000000}, {0xff808080, -1.0f, 0xff000000},
    };
    for (const Shade& s : shades) EXPECT_EQ(theme::shade(s.colour, s.factor), s.want) << std::hex << s.colour;
    struct Alpha {
        uint32_t colour;
        float factor;
        uint32_t want;
    };
    // The factor scales the existing alpha instead of replacing it, so 0x80 * 0.5 gives 0x40. It
    // is held between 0 and 1: 3.0 leaves 0x80 unchanged and -1.0 gives 0. The colour channels
    // pass through untouched.
    const Alpha alphas[] = {
        {0x80ff0000, 0.5f, 0x40ff0000}, {0x80ff0000, 3.0f, 0x80ff0000}, {0x80ff0000, -1.0f, 0x00ff0000},
        {0xff123456, 0.25f, 0x40123456}, {0x01abcdef, 0.5f, 0x01abcdef},  // 0.5 rounds away from zero
    };
    for (const Alpha& a : alphas) EXPECT_EQ(theme::with_alpha(a.colour, a.factor), a.want) << std::hex << a.colour;
}

TEST_F(ThemeTest, NamedPalettesAndGeneration) {
    // SetUp has already advanced the counter, so the checks compare against a reading and not a
    // fixed number.
    uint64_t g = theme::generation();
    EXPECT_TRUE(theme::set_named("DARK"));
    EXPECT_EQ(theme::current(), theme::dark());
    EXPECT_EQ(theme::generation(), g + 1);
    for (const char* light : {"system", "auto", "Light"}) {
        EXPECT_TRUE(theme::set_named(light));
        EXPECT_EQ(theme::current(), theme::light()) << light;
    }
    uint64_t before = theme::generation();
    // Palette names ignore case but are not trimmed, hence " dark" is refused. A refusal must
    // change neither the counter nor the current theme.
    for (const char* refused : {" dark", "sepia", ""}) EXPECT_FALSE(theme::set_named(refused)) << refused;
    EXPECT_EQ(theme::generation(), before);
    EXPECT_EQ(theme::current(), theme::light());
    // Two sets of the same theme advance the generation by two.
    theme::set(theme::light());
    theme::set(theme::light());
    EXPECT_EQ(theme::generation(), before + 2);
}

TEST_F(ThemeTest, AnAccentSurvivesThePaletteSwitch) {
    theme::set(theme::current().with_primary(0xff7c3aed));
    // An ASSERT, since comparing palettes means nothing if the switch was refused.
    ASSERT_TRUE(theme::set_named("dark"));
    // The accent's hover, pressed, soft and ring colours are derived again by the dark rules, not
    // carried over from light.
    EXPECT_EQ(theme::current(), theme::dark().with_primary(0xff7c3aed));
    // The built-in primaries are no accent: the dark palette keeps its own.
    theme::set(theme::light());
    ASSERT_TRUE(theme::set_named("dark"));
    // Light's own primary is 0xff2563eb; had it been taken for an accent, it would have replaced
    // this dark value.
    EXPECT_EQ(theme::current().primary, 0xff3b82f6u);
}

// These names are a separate set from the theme's field names: "error" maps to danger, and
// "secondary" and "muted" share text_muted.
TEST_F(ThemeTest, SemanticNames) {
    Theme t = theme::light();
    EXPECT_EQ(theme::named("Error"), t.danger);
    EXPECT_EQ(theme::named("secondary"), t.text_muted);
    EXPECT_EQ(theme::named("muted"), t.text_muted);
    EXPECT_EQ(theme::named("PRIMARY"), t.primary);
    // Case is ignored here but spaces are not, unlike in token names.
    EXPECT_EQ(theme::named(" info"), std::nullopt);
    // Being a theme field is not enough; "surface" has no semantic name.
    EXPECT_EQ(theme::named("surface"), std::nullopt);
}

}  // namespace
