// Style values: the colour argument, the border shorthand, edges,
// alignment and easing words, breakpoint lists and option lookup, as case
// tables.
#include <gtest/gtest.h>

#include "support/php_oracle.h"
#include "support/rooted.h"
#include "ui/anim/easing.h"
#include "ui/mod/style.h"
#include "ui/mod/tree.h"
#include "ui/theme/theme.h"

using namespace tavun;
using namespace tavun::ui;
using oracle::F;
using oracle::I;
using oracle::L;
using oracle::M;
using oracle::N;
using oracle::S;
using testsupport::Rooted;

namespace {

TEST(Style, ColourArgument) {
    // The "@" rows expect the light palette's numbers, so light must be current before the lookups
    // in the loop run.
    theme::set(theme::light());
    struct Case {
        Pval v;
        std::optional<uint32_t> want;
    };
    Rooted held = testsupport::array_of({});
    // For hex text the digit count decides the alpha, not the value. Up to six digits come out
    // opaque, three of them doubled first, so "#12345" is read as 012345 and becomes 0xff012345.
    // Seven or eight digits keep the alpha they spell, so "#1ff0000" gives 0x01ff0000 and
    // "#00ff0000" stays fully transparent. An int is judged by value instead: a zero top byte
    // becomes opaque, so 0 is opaque black, while 0x80123456 keeps its 0x80.
    const Case cases[] = {
        {S("  Red "), 0xffef4444},
        {S("GREY"), 0xff6b7280},
        {S("transparent"), 0x00000000},
        {S("@primary"), 0xff2563eb},
        {S("@PRIMARY-HOVER"), 0xff1d4ed8},
        {S("@text_muted"), 0xff64748b},
        {S("@nosuch"), std::nullopt},
        {S("@"), std::nullopt},
        {S("#fff"), 0xffffffff},
        {S("fff"), 0xffffffff},
        {S("#0f0"), 0xff00ff00},
        {S("+ab"), 0xff00aabb},  // a "+" counts as one of the three characters
        {S("-ab"), std::nullopt},
        {S("#00ff0000"), 0x00ff0000},
        {S("#ff0000"), 0xffff0000},
        {S("0xff0000"), 0xffff0000},
        {S("#1ff0000"), 0x01ff0000},
        {S("123"), 0xff112233},
        {S("#12345"), 0xff012345},
        {S("123456789"), std::nullopt},  // more than 32 bits
        {S("#"), std::nullopt},
        {S("+"), std::nullopt},
        {S("#ggg"), std::nullopt},
        {S(""), std::nullopt},
        {S("   "), std::nullopt},
        {I(255), 0xff0000ff},
        {I(0), 0xff000000},
        {I(-1), 0xffffffff},
        {I(0x80123456), 0x80123456},
        {F(1.0), std::nullopt},
        {N(), std::nullopt},
        {value::boolean(true), std::nullopt},
        {L({I(1)}), std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<uint32_t> got = color_arg(c.v);
        // The optionals are compared whole because "transparent" is a real colour with value 0,
        // which must stay distinct from a refused value.
        EXPECT_EQ(got, c.want) << value::to_string_lossy(c.v);
    }
}

// A slot stores the resolved colour beside the number of the token it came from, which is what
// lets a later theme change reach it.
TEST(Style, ColourSlotsKeepTheirTokens) {
    theme::set(theme::light());
    WidgetStyle s;
    s.set_color(0, S(" @surface-alt "));
    EXPECT_EQ(s.colors[0], 0xfff1f5f9u);
    // The stored number is the token index plus one, leaving 0 free to mean no token: surface-alt
    // has index 2 and is stored as 3.
    EXPECT_EQ(s.color_tokens[0], 3);
    s.set_color(1, S("red"));
    EXPECT_EQ(s.color_tokens[1], 0);
    // A theme change recolours the token slot only.
    theme::set(theme::dark());
    // Tokens are looked up in the theme current at the time of this call, so the dark theme has to
    // be set first.
    s.resolve_tokens();
    EXPECT_EQ(s.colors[0], 0xff273449u);
    EXPECT_EQ(s.colors[1], 0xffef4444u);
    // The current theme outlives the test body, so light is put back for whatever runs next.
    theme::set(theme::light());
    // A value that is no colour clears the slot and its token.
    s.set_color(0, S("not-a-colour"));
    EXPECT_EQ(s.colors[0], std::nullopt);
    EXPECT_EQ(s.color_tokens[0], 0);
    // Slot 1 still holds the literal red, which does not count as a token.
    EXPECT_FALSE(s.has_tokens());
}

TEST(Style, BorderShorthand) {
    struct Case {
        const char* text;
        int32_t width;
        std::optional<uint32_t> color;
    };
    // Width starts at 1 and colour at none, and words that are neither, such as "solid", leave
    // both alone. A plain number counts as a width, so "0" gives width 0 and no black. With
    // several widths the last one stands: "-3px blue 4" ends at 4.
    const Case cases[] = {
        {"2px solid #e5e7eb", 2, 0xffe5e7eb},
        {"red", 1, 0xffef4444},
        {"0", 0, std::nullopt},
        {"", 1, std::nullopt},
        {"none", 1, std::nullopt},
        {"-3px blue 4", 4, 0xff3b82f6},
        {"px", 1, std::nullopt},
        {"+5px", 5, std::nullopt},
        {"99999999999px", 1, std::nullopt},  // no 32-bit width, and no colour either
        {"1PX", 1, std::nullopt},
    };
    for (const Case& c : cases) {
        Border b = parse_border(c.text);
        EXPECT_EQ(b.width, c.width) << c.text;
        EXPECT_EQ(b.color, c.color) << c.text;
    }
}

TEST(Style, Edges) {
    Rooted held = testsupport::array_of({});
    struct Case {
        Pval v;
        std::optional<Edges> want;
    };
    // Two values alternate, and three reuse the second for the fourth edge, so 1, 2, 3 becomes 1,
    // 2, 3, 2; a fifth value is ignored. Items inside a list are read more loosely than a bare
    // argument: "7px" and 2.9 turn into 7 and 2 there, while a float or a string on its own is
    // refused. Ints keep their low 32 bits, so 4294967396, which is 2^32 + 100, gives 100.
    const Case cases[] = {
        {I(4), Edges{4, 4, 4, 4}},
        {L({I(8)}), Edges{8, 8, 8, 8}},
        {L({I(8), I(16)}), Edges{8, 16, 8, 16}},
        {L({I(1), I(2), I(3)}), Edges{1, 2, 3, 2}},
        {L({I(1), I(2), I(3), I(4), I(5)}), Edges{1, 2, 3, 4}},
        {L({S("7px"), F(2.9)}), Edges{7, 2, 7, 2}},
        {I(4294967396), Edges{100, 100, 100, 100}},
        {F(4.5), std::nullopt},
        {S("4"), std::nullopt},
        {L({}), std::nullopt},
        {N(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(edges_arg(c.v), c.want) << value::to_string_lossy(c.v);
}

TEST(Style, AlignmentAndEasingWords) {
    struct A {
        const char* text;
        uint8_t want;
    };
    // Case is ignored and "-" and "_" are interchangeable. 255 is the answer for an unknown or
    // empty word, kept apart from 0, which means start.
    const A aligns[] = {{"start", 0},        {"Top", 0},         {"flex-start", 0}, {"CENTER", 1},
                        {"middle", 1},       {"bottom", 2},      {"flex_end", 2},   {"fill", 3},
                        {"Space_Between", 4}, {"around", 5},     {"space-evenly", 6}, {"baseline", 255},
                        {"", 255}};
    for (const A& a : aligns) EXPECT_EQ(Align::parse(a.text), a.want) << a.text;
    using anim::Easing;
    struct E {
        const char* text;
        Easing want;
    };
    // Unlike alignment, easing has no value for an unknown word: "bounce" and "" give the same
    // EaseOut as "out", so a caller cannot detect a misspelling.
    const E eases[] = {{"linear", Easing::Linear},     {"in", Easing::EaseIn},     {"ease-in", Easing::EaseIn},
                       {"ease-in-out", Easing::EaseInOut}, {"In_Out", Easing::EaseInOut}, {"out", Easing::EaseOut},
                       {"bounce", Easing::EaseOut},     {"", Easing::EaseOut}};
    for (const E& e : eases) EXPECT_EQ(anim::parse_easing(e.text), e.want) << e.text;
}

TEST(Style, Breakpoints) {
    using List = std::vector<std::pair<int32_t, uint64_t>>;
    Rooted held = testsupport::array_of({});
    struct Case {
        Pval v;
        List want;
    };
    // Results run from the widest minimum width down, whatever the array order. A bare value
    // becomes one entry at width 0. Counts are at least 1, so 0 is raised to 1, and "two" gives 1
    // as well. A negative width such as "-4" becomes 0, an unknown name such as "wide" drops its
    // entry, and a repeated "px" suffix is still stripped.
    const Case cases[] = {
        {M({{S("md"), I(3)}, {S("xs"), I(1)}, {S("1200px"), I(4)}}), List{{1200, 4}, {768, 3}, {0, 1}}},
        {M({{S("md"), I(0)}}), List{{768, 1}}},
        {I(5), List{{0, 5}}},
        {S("two"), List{{0, 1}}},
        {L({}), List{}},
        // Equal minimum widths keep their array order; an int key is a width.
        {M({{S("base"), I(2)}, {S("default"), I(3)}, {I(500), I(6)}, {S("-4"), I(9)}}),
         List{{500, 6}, {0, 2}, {0, 3}, {0, 9}}},
        {M({{S("wide"), I(2)}, {S("XL"), I(5)}, {S("300pxpx"), I(2)}}), List{{1200, 5}, {300, 2}}},
    };
    // Comparing the whole vectors checks the order as well as the entries.
    for (const Case& c : cases) EXPECT_EQ(parse_breakpoints(c.v), c.want);
}

TEST(Style, OptionLookupMatchesStringKeysOnly) {
    Rooted opts = M({{I(0), S("zero")}, {S("a"), I(1)}, {S("A"), I(2)}, {S("a"), I(3)}});
    EXPECT_EQ(option_value(opts, "a").value().payload, 3u);  // "a" set twice keeps one entry
    EXPECT_EQ(option_value(opts, "A").value().payload, 2u);
    // The entry under int key 0 is not found by the text "0".
    EXPECT_FALSE(option_value(opts, "0"));
    EXPECT_FALSE(option_value(S("a"), "a"));
    // Four pairs went in, but the second "a" overwrote the first, leaving the values for 0, "a"
    // and "A".
    EXPECT_EQ(array_values(opts).size(), 3u);
    // A value that is not an array yields no pairs rather than an error.
    EXPECT_TRUE(array_pairs(I(1)).empty());
}

}  // namespace
