// Input-method composition, host editor snapshots with UTF-16 selection
// offsets (astral characters count two units) and the caret rectangle.
#include <gtest/gtest.h>

#include "key_fixture.h"
#include "ui/text/text.h"

using namespace keytest;

namespace {

using Lines = std::vector<std::string>;

// U+1F600 (two UTF-16 units), U+4E2D (one unit, three bytes).
const std::string GRIN = "\xF0\x9F\x98\x80", ZHONG = "\xE4\xB8\xAD";

TEST(Utf16Offsets, CharIndices) {
    const std::string text = "a" + GRIN + "b" + ZHONG + GRIN;  // units: a 1, grin 2, b 1, zhong 1, grin 2
    // Pairs of a UTF-16 offset and the character index it must give. The text has 7 units and 5
    // characters: offset 3 is past "a" and the first pair, so index 2, and offset 6 splits the
    // last pair, so index 4. Offsets below 0 or past the end are clamped to 0 and 5.
    const std::pair<int64_t, uint32_t> cases[] = {
        {-5, 0}, {0, 0}, {1, 1}, {2, 1},  // inside the pair: rounds down
        {3, 2}, {4, 3}, {5, 4}, {6, 4}, {7, 5}, {8, 5}, {1000, 5},
    };
    for (const auto& [units, chars] : cases) EXPECT_EQ(input::char_index_of_utf16(text, units), chars) << units;
    EXPECT_EQ(input::char_index_of_utf16("", 3), 0u);
}

// A field together with the focus revision under which it was focused. A host's editor state is
// accepted only with both, so they are kept as one.
struct Snapshot {
    WidgetId field = 0;
    uint64_t revision = 0;
};
// The revision is read after set_focus, since gaining the focus advances it; a value taken earlier
// would already be stale. The change callback is number 5, which the expected lines name.
Snapshot focused_field(const std::string& text) {
    KindData k = make_kind(WidgetKind::TextField);
    std::get<kinds::TextField>(k).editor.text = text;
    std::get<kinds::TextField>(k).on_change = cb(5);
    WidgetId f = make(std::move(k));
    return in_ctx([&](UiContext& c) {
        input::Actions out;
        input::set_focus(c, true, f, out);
        return Snapshot{f, c.focus_generation};
    });
}

TEST(HostEditor, SnapshotsWithAstralCharacters) {
    on_fresh_thread([] {
        Snapshot s = focused_field("");
        // a and b are UTF-16 offsets, while the anchor and caret in the result are character
        // indices. Everything is gathered in one tuple, so each expectation also checks that
        // nothing else changed.
        auto apply = [&](const std::string& text, int32_t a, int32_t b, uint64_t rev) {
            return in_ctx([&](UiContext& c) {
                input::Actions out;
                bool ok = input::editor_state(c, s.field, rev, text, a, b, out);
                const auto& ed = kind_in<kinds::TextField>(c, s.field).editor;
                return std::make_tuple(ok, ed.text, ed.anchor, ed.caret, describe(out));
            });
        };
        const std::string t = "a" + GRIN + "b";
        // After the wide char: units 3 give char 2; units 2 fall inside it: char 1.
        EXPECT_EQ(apply(t, 3, 3, s.revision), std::make_tuple(true, t, 2u, 2u, Lines{"callback 5 (\"" + t + "\")"}));
        EXPECT_EQ(apply(t, 2, 2, s.revision), std::make_tuple(true, t, 1u, 1u, Lines{}));  // same text: no change callback
        // Units 0 to 4 are the whole text: 1 + 2 + 1 units, but 3 characters.
        EXPECT_EQ(apply(t, 0, 4, s.revision), std::make_tuple(true, t, 0u, 3u, Lines{}));
        // Offsets outside the text are clamped to its ends, not refused.
        EXPECT_EQ(apply(t, -3, 99, s.revision), std::make_tuple(true, t, 0u, 3u, Lines{}));
        // A stale revision is refused and changes nothing.
        EXPECT_EQ(apply("other", 1, 1, s.revision + 1), std::make_tuple(false, t, 0u, 3u, Lines{}));
        // Read-only: refused too.
        in_ctx([&](UiContext& c) { kind_in<kinds::TextField>(c, s.field).editor.read_only = true; });
        EXPECT_EQ(std::get<0>(apply("x", 0, 0, s.revision)), false);
    });
}

TEST(HostEditor, OnlyTheFocusedWidget) {
    on_fresh_thread([] {
        Snapshot s = focused_field("abc");
        WidgetId other = make(WidgetKind::TextField);
        in_ctx([&](UiContext& c) {
            input::Actions out;
            // The revision is the current one, so it is the widget alone that gets this refused.
            EXPECT_FALSE(input::editor_state(c, other, s.revision, "zz", 0, 0, out));
            EXPECT_EQ(kind_in<kinds::TextField>(c, other).editor.text, "");
            // Focus away and back: the old revision no longer applies.
            input::set_focus(c, true, other, out);
            // Each change of focus advances the revision, so the field is focused again but under
            // a newer one. This keeps a late snapshot from an earlier focus from overwriting the
            // text.
            input::set_focus(c, true, s.field, out);
            EXPECT_FALSE(input::editor_state(c, s.field, s.revision, "zz", 0, 0, out));
            EXPECT_TRUE(input::editor_state(c, s.field, c.focus_generation, "zz", 0, 0, out));
        });
    });
}

TEST(Composition, KeptUntilTyped) {
    on_fresh_thread([] {
        Snapshot s = focused_field("x");
        in_ctx([&](UiContext& c) {
            // The composition is held apart from the text, in the editor's marked string, and an
            // empty one clears it.
            input::set_composition(c, "ni");
            const auto& ed = kind_in<kinds::TextField>(c, s.field).editor;
            EXPECT_EQ(ed.marked, "ni");
            EXPECT_EQ(ed.text, "x");  // text, caret and selection untouched
            input::set_composition(c, "");
            EXPECT_EQ(kind_in<kinds::TextField>(c, s.field).editor.marked, "");
            // Nothing focused, or another kind: ignored.
            c.focus.reset();
            // Had this still reached the field that was focused before, its marked string would
            // now read "zz".
            input::set_composition(c, "zz");
            EXPECT_EQ(kind_in<kinds::TextField>(c, s.field).editor.marked, "");
        });
    });
}

TEST(CaretRect, FieldsAndAreas) {
    on_fresh_thread([] {
        in_ctx([](UiContext& c) { EXPECT_FALSE(input::caret_rect(c)); });
        KindData k = make_kind(WidgetKind::TextField);
        auto& tf = std::get<kinds::TextField>(k);
        tf.editor.text = "iiii";
        tf.editor.caret = 2;
        tf.editor.scroll = 3;
        WidgetId f = make(std::move(k), {10, 20, 200, 30});
        focus(f);
        // The width of the two characters before the caret, measured at size 14 as the expected
        // positions need it.
        const int32_t ii = static_cast<int32_t>(text::prefix_width("iiii", 2, 14));
        const int32_t bullets = static_cast<int32_t>(text::prefix_width("\xE2\x80\xA2\xE2\x80\xA2", 2, 14));
        in_ctx([&](UiContext& c) {
            auto r = input::caret_rect(c);
            ASSERT_TRUE(r);
            // The field's left edge, plus the text before the caret, less the horizontal scroll of
            // 3, plus an inset of 8.
            EXPECT_EQ(r->x, 10 + ii - 3 + 8);
            // 14 centred in a height of 30 leaves 8 above it, so y is 28.
            EXPECT_EQ(r->y, 20 + (30 - 14) / 2);
            EXPECT_EQ(r->height, 18);
            // A password field measures bullets, not its text.
            kind_in<kinds::TextField>(c, f).password = true;
            // Same caret and scroll, but the width is that of two bullets, one for each character
            // before the caret.
            EXPECT_EQ(input::caret_rect(c)->x, 10 + bullets - 3 + 8);
        });

        KindData ak = make_kind(WidgetKind::TextArea);
        auto& ta = std::get<kinds::TextArea>(ak);
        ta.editor.text = "ab\ncd";
        // Counting the line break, index 4 is after "c": on the second line, one character in.
        ta.editor.caret = 4;
        ta.editor.scroll = 5;
        WidgetId a = make(std::move(ak), {0, 100, 200, 80});
        focus(a);
        in_ctx([&](UiContext& c) {
            auto r = input::caret_rect(c);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->x, 8 + static_cast<int32_t>(text::prefix_width("c", 1, 14)));
            // In an area the scroll is vertical, so it is taken from y and not from x: 100 + 8 +
            // 20 for the second line, less 5, is 123.
            EXPECT_EQ(r->y, 100 + 8 + 20 - 5);
            EXPECT_EQ(r->height, 20);
        });
        // A button has the focus but no editor, so there is no caret to report.
        focus(make(WidgetKind::Button));
        in_ctx([](UiContext& c) { EXPECT_FALSE(input::caret_rect(c)); });
    });
}

TEST(CaretRect, AfterAWrappedLineEnd) {
    on_fresh_thread([] {
        // A width that fits about one word: the caret at the start of the
        // second visual line is reported on that line, at its left edge.
        const std::string t = "word word word";
        KindData ak = make_kind(WidgetKind::TextArea);
        std::get<kinds::TextArea>(ak).editor.text = t;
        // Room for one "word " and 2 to spare. The area is made 16 wider, for the inset of 8 on
        // either side.
        const int32_t inner = static_cast<int32_t>(text::prefix_width("word ", 5, 14)) + 2;
        WidgetId a = make(std::move(ak), {0, 0, inner + 16, 200});
        const auto lines = text::visual_lines(t, 14, inner);
        ASSERT_GE(lines.size(), 2u);
        // With a soft break no character separates the lines, so one index is both the end of the
        // first and the start of the second. Only then is the caret's line ambiguous, which is the
        // case tested here.
        ASSERT_EQ(lines[1].first, lines[0].second);  // a soft break
        in_ctx([&](UiContext& c) {
            kind_in<kinds::TextArea>(c, a).editor.caret = lines[0].second;
            c.focus = a;
            auto r = input::caret_rect(c);
            ASSERT_TRUE(r);
            // One line of 20 below the inset of 8. At the end of the first line y would be 8, and
            // x would be past the word.
            EXPECT_EQ(r->y, 8 + 20);
            EXPECT_EQ(r->x, 8);
        });
    });
}

}  // namespace
