// Display wrapping, editing lines and the character-indexed substrings, with
// the built-in glyphs (size 16: ASCII letters advance 9, a space 6, CJK 16).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "font/font.h"
#include "font/tiny_font.h"
#include "ui/text/text.h"

using namespace tavun::ui::text;
using Lines = std::vector<std::string>;
using Ranges = std::vector<VisualLine>;

namespace {
class Text : public testing::Test {
protected:
    void SetUp() override { tavun::font::use_fonts("none"); }
};
}  // namespace

TEST_F(Text, TheWidthsTheTablesAssume) {
    EXPECT_EQ(tavun::font::get_glyph('a', 16)->advance, 9);
    EXPECT_EQ(tavun::font::get_glyph(' ', 16)->advance, 6);
    EXPECT_EQ(tavun::font::get_glyph(0x4E2D, 16)->advance, 16);
}

TEST_F(Text, DisplayWrapping) {
    struct Case {
        const char* text;
        int32_t max;
        Lines want;
    };
    const Case cases[] = {
        {"", 100, {""}},
        {"ab\n", 100, {"ab", ""}},
        {"  a b  \nc", 0, {"  a b  ", "c"}},          // no width: paragraphs unchanged
        {"  a b  ", -5, {"  a b  "}},
        {"aa bb cc", 45, {"aa bb", "cc"}},            // the moved word loses its blank
        {"aa   bb", 30, {"aa", "bb"}},                // the broken line loses its blanks
        {"abcdefghij", 30, {"abc", "def", "ghi", "j"}},  // cut into the widest fitting prefixes
        {"abcdefghij k", 40, {"abcd", "efgh", "ij k"}},  // the last piece takes later words
        {"\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87", 40,
         {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"}},  // CJK breaks anywhere
        {"x ab\xE4\xB8\xAD", 40, {"x", "ab\xE4\xB8\xAD"}},  // Latin glued to CJK moves with it
        {"a\t", 100, {"a"}},                          // trimming is Unicode white space
        {"w", 1, {"w"}},                              // one character always fits
    };
    for (const Case& c : cases) EXPECT_EQ(wrap_lines(c.text, 16, c.max), c.want) << c.text << " / " << c.max;
    // Bold widths are one pixel wider per glyph: "aa bb" no longer fits 45.
    EXPECT_EQ(wrap_lines_weighted("aa bb", 16, 45, true), (Lines{"aa", "bb"}));
}

// CJK punctuation is CJK like any other character of those blocks: a line
// may break before or after it, so a closing mark can start a line and an
// opening bracket end one. Three CJK characters fit a 48 px line.
TEST_F(Text, CjkPunctuationBreaksLikeOtherCjk) {
    for (const char* mark : {"。", "，", "、", "）", "」", "（", "「", "【"}) {
        const std::string m = mark;
        EXPECT_EQ(tavun::font::get_glyph_weighted(tavun::ui::text::to_chars(m)[0], 16, false)->advance, 16) << m;
        EXPECT_EQ(wrap_lines("中文字" + m + "好", 16, 48), (Lines{"中文字", m + "好"})) << m;
        EXPECT_EQ(wrap_lines("中文" + m + "字", 16, 48), (Lines{"中文" + m, "字"})) << m;
    }
    EXPECT_EQ(wrap_lines("中文字。」", 16, 48), (Lines{"中文字", "。」"}));
    EXPECT_EQ(wrap_lines("中，文，字，", 16, 64), (Lines{"中，文，", "字，"}));
}

// Wrapped lines are kept per thread between calls; other fonts give other
// advances, so the same text at the same width wraps anew. The small font
// draws 'C' 900/1000 em wide (14 at 16 px) where the built-in one is 9.
TEST_F(Text, WrappingFollowsTheFonts) {
    auto expect = [](const char* text, int32_t width) {
        const int32_t c = tavun::font::get_glyph('C', 16)->advance, sp = tavun::font::get_glyph(' ', 16)->advance;
        return 4 * c + sp <= width ? Lines{text} : Lines{"CC", "CC"};
    };
    const int32_t width = 42;  // "CC CC" in the built-in glyphs: 4 x 9 + 6
    EXPECT_EQ(wrap_lines("CC CC", 16, width), (Lines{"CC CC"}));
    EXPECT_EQ(wrap_lines("CC CC", 16, width), expect("CC CC", width));
    const std::string path = testing::TempDir() + "/wrap_tiny_font.ttf";
    {
        std::ofstream(path, std::ios::binary) << tiny_font::build();
    }
    tavun::font::use_fonts(path);
    ASSERT_GT(tavun::font::get_glyph('C', 16)->advance, 9);
    EXPECT_EQ(wrap_lines("CC CC", 16, width), expect("CC CC", width));
    EXPECT_EQ(wrap_lines("CC CC", 16, width), (Lines{"CC", "CC"}));
    tavun::font::use_fonts("none");
    EXPECT_EQ(wrap_lines("CC CC", 16, width), (Lines{"CC CC"}));
    std::remove(path.c_str());
}

TEST_F(Text, EditingLines) {
    struct Case {
        const char* text;
        int32_t width;
        Ranges want;
    };
    const Case cases[] = {
        {"", 100, {{0, 0}}},
        {"ab\n", 100, {{0, 2}, {3, 3}}},
        {"ab\n\ncd", 100, {{0, 2}, {3, 3}, {4, 6}}},
        {"ab cd", 30, {{0, 3}, {3, 5}}},          // the blank stays at the end of its line
        {"abcdef", 20, {{0, 2}, {2, 4}, {4, 6}}},  // inside a word: before the character that did not fit
        {"ab", 5, {{0, 1}, {1, 2}}},              // the first character of a line always stays
        {"abc d", 27, {{0, 3}, {3, 5}}},          // an overflowing blank starts the next line
        {"a b c d", 33, {{0, 4}, {4, 7}}},        // the last blank seen decides
    };
    for (const Case& c : cases) {
        const Ranges got = visual_lines(c.text, 16, c.width);
        EXPECT_EQ(got, c.want) << c.text << " / " << c.width;
        // Every character belongs to exactly one line.
        const std::u32string chars = to_chars(c.text);
        std::u32string joined;
        for (size_t k = 0; k < got.size(); k++) {
            if (k > 0 && got[k].first != got[k - 1].second) joined += U'\n';
            joined += chars.substr(got[k].first, got[k].second - got[k].first);
        }
        EXPECT_EQ(joined, chars) << c.text;
    }
}

TEST_F(Text, PositionsOfIndices) {
    const Ranges soft = {{0, 3}, {3, 5}};  // "ab cd" at 30
    const Ranges hard = {{0, 2}, {3, 5}};  // "ab\ncd"
    struct Case {
        const Ranges* lines;
        uint32_t index, line, column;
    };
    for (const Case& c : {Case{&soft, 3, 1, 0}, Case{&soft, 2, 0, 2}, Case{&soft, 5, 1, 2}, Case{&soft, 9, 1, 6},
                          Case{&hard, 2, 0, 2}, Case{&hard, 3, 1, 0}, Case{&hard, 0, 0, 0}})
        EXPECT_EQ(visual_pos(*c.lines, c.index), std::make_pair(c.line, c.column)) << c.index;
    for (auto [x, want] : {std::pair{-1, 0u}, {3, 0u}, {4, 1u}, {12, 1u}, {13, 2u}, {100, 3u}})
        EXPECT_EQ(index_at_x("abc", x, 16), want) << x;
    EXPECT_EQ(prefix_width("abc", 2, 16), 18u);
    EXPECT_EQ(prefix_width("abc", 10, 16), 27u);
    EXPECT_EQ(prefix_width("a\xE4\xB8\xAD", 2, 16), 25u);
}

TEST_F(Text, CharacterIndexedSubstrings) {
    EXPECT_EQ(char_range("a\xE4\xB8\xAD" "bc", 1, 2), "\xE4\xB8\xAD" "b");
    EXPECT_EQ(char_range("abc", 2, 10), "c");
    EXPECT_EQ(char_range("abc", 3, 1), "");
    EXPECT_EQ(take_chars("a\xE4\xB8\xAD", 5), "a\xE4\xB8\xAD");
    EXPECT_EQ(take_chars("a\xE4\xB8\xAD", 1), "a");
    EXPECT_EQ(take_chars("", 1), "");
}
