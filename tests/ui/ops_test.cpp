// Widget text, checked state, click and change callbacks and style keys.
#include <gtest/gtest.h>

#include <cmath>

#include "arena/arena.h"
#include "fixture.h"
#include "support/php_oracle.h"
#include "support/rooted.h"
#include "ui/theme/theme.h"
#include "ui/widgets/ops.h"

using namespace uitest;
using oracle::F;
using oracle::I;
using oracle::L;
using oracle::N;
using oracle::S;
using testsupport::Rooted;

namespace {

TEST(Ops, TextByKind) {
    // One row per widget kind: the text written and what reading gives back. std::nullopt marks a
    // kind that has no text, where set_text is accepted and has no effect that get_text can see.
    // That differs from an empty text.
    struct Case {
        WidgetKind kind;
        const char* set;
        std::optional<std::string> got;
    };
    const Case cases[] = {
        {WidgetKind::Window, "Main", "Main"},       {WidgetKind::Text, "hi", "hi"},
        {WidgetKind::Button, "OK", "OK"},           {WidgetKind::Link, "go", "go"},
        {WidgetKind::Checkbox, "c", "c"},           {WidgetKind::Radio, "r", "r"},
        {WidgetKind::Switch, "s", "s"},             {WidgetKind::IconButton, "label", "label"},
        {WidgetKind::Dialog, "message", "message"}, {WidgetKind::MarkdownView, "# md", "# md"},
        {WidgetKind::RichText, "rich", "rich"},     {WidgetKind::Spacer, "x", std::nullopt},
        {WidgetKind::Column, "x", std::nullopt},
    };
    for (const Case& c : cases) {
        WidgetId id = make(c.kind);
        widgets::set_text(id, c.set);
        EXPECT_EQ(widgets::get_text(id), c.got) << kind_name(c.kind);
    }
    // Id 0 names no widget, and reading it answers as a kind without text does.
    EXPECT_EQ(widgets::get_text(0), std::nullopt);
}

TEST(Ops, TextFieldsReplaceTheirText) {
    WidgetId field = make(WidgetKind::TextField), area = make(WidgetKind::TextArea);
    // A scroll offset other than 0 is planted first, so that the check for 0 below proves that
    // set_text resets it.
    with_context([&](UiContext& c) { std::get<kinds::TextField>(c.find(field)->kind).editor.scroll = 40; });
    // Six characters go in and six come out: "a", CR, LF, "b", LF, "c" becomes "a", two spaces,
    // "b", a space, "c". Caret and anchor both land at 6, the end of the text, so nothing is
    // selected.
    widgets::set_text(field, "a\r\nb\nc");
    // The last three bytes encode one character in UTF-8. The text is therefore 8 bytes but 6
    // characters long, and a caret counted in bytes would show up as 8. Unlike the one-line field,
    // the area keeps its line breaks.
    widgets::set_text(area, "a\r\nb\n\xe4\xb8\xad");
    auto f = kind<kinds::TextField>(field).editor;
    EXPECT_EQ(f.text, "a  b c");  // one line: each CR and each LF becomes a space
    EXPECT_EQ(f.caret, 6u);
    EXPECT_EQ(f.anchor, 6u);
    EXPECT_EQ(f.scroll, 0);
    auto a = kind<kinds::TextArea>(area).editor;
    EXPECT_EQ(a.text, "a\r\nb\n\xe4\xb8\xad");
    EXPECT_EQ(a.caret, 6u);  // characters, not bytes
}

TEST(Ops, PickerTextSelects) {
    WidgetId p = make(WidgetKind::Picker);
    with_context([&](UiContext& c) { std::get<kinds::Picker>(c.find(p)->kind).options = {"Red", "Blue"}; });
    EXPECT_EQ(widgets::get_text(p), "");  // no selection: the empty text, not none
    // For a picker, setting text looks up an option without regard to case: "blue" finds "Blue" at
    // index 1. A text that matches no option, such as "green", keeps the selection and is not
    // added to the options.
    widgets::set_text(p, "blue");
    EXPECT_EQ(kind<kinds::Picker>(p).selected, 1);
    widgets::set_text(p, "green");
    EXPECT_EQ(kind<kinds::Picker>(p).selected, 1);
    EXPECT_EQ(widgets::get_text(p), "Blue");
    EXPECT_EQ(kind<kinds::Picker>(p).options.size(), 2u);
}

TEST(Ops, MarkdownChecklist) {
    WidgetId md = make(WidgetKind::MarkdownView);
    // Mixes lines that count as checklist items with lines that do not. Indentation, "*" as the
    // bullet, a capital X and a missing label are accepted. A plain line, a bullet without a space
    // after it and a mark other than a space or x are passed over.
    widgets::set_text(md, "- [ ] one\r\nplain line\n   * [X] two  \n-[ ] no\n- [x]\n* [ ] x\n- [y] no");
    // Keys number the accepted items, not the lines: "one" is 0, "two" is 1, the bare "- [x]" is 2
    // and "* [ ] x" is 3. Skipped lines use up no number.
    std::map<uint64_t, bool> want{{0, false}, {1, true}, {2, true}, {3, false}};
    EXPECT_EQ(kind<kinds::MarkdownView>(md).checklist_state, want);
    // New text rebuilds the map, so states of items that are gone must not linger.
    widgets::set_text(md, "nothing");
    EXPECT_TRUE(kind<kinds::MarkdownView>(md).checklist_state.empty());
}

TEST(Ops, CheckedState) {
    for (WidgetKind k : {WidgetKind::Checkbox, WidgetKind::Radio, WidgetKind::Switch}) {
        WidgetId id = make(k);
        EXPECT_FALSE(widgets::get_checked(id));
        with_context([&](UiContext& c) {
            std::visit(
                [](auto& d) {
                    // The lambda is compiled for each widget kind, and most kinds tested in this
                    // file have no such field. The requires test drops the assignment for those;
                    // without it the visit would not compile.
                    if constexpr (requires { d.checked; }) d.checked = true;
                },
                c.find(id)->kind);
        });
        EXPECT_TRUE(widgets::get_checked(id)) << kind_name(k);
    }
    // A kind without a checked state reads as unchecked.
    EXPECT_FALSE(widgets::get_checked(make(WidgetKind::Text)));
}

TEST(Ops, ClickAndChangeCallbacks) {
    Rooted cb = S("on_click_handler");
    WidgetId button = make(WidgetKind::Button), text = make(WidgetKind::Text), slider = make(WidgetKind::Slider);
    WidgetId table = make(WidgetKind::Table), list = make(WidgetKind::ListView), dialog = make(WidgetKind::Dialog);
    // A Button always answers its kind's callback, null at first; other kinds
    // their common slot, none until set.
    ASSERT_TRUE(widgets::click_callback(button));
    // Two levels of "nothing" are told apart here: an empty optional means that no callback slot
    // was filled, while a filled optional may still hold a null value, as a new Button's does.
    EXPECT_EQ(type_code(*widgets::click_callback(button)), TAVUN_T_NULL);
    EXPECT_FALSE(widgets::click_callback(text));
    widgets::set_click_callback(text, N());
    ASSERT_TRUE(widgets::click_callback(text));  // a null callback is kept as set
    widgets::set_click_callback(button, cb);
    Pval got = *widgets::click_callback(button);
    EXPECT_EQ(value::string_bytes(got), "on_click_handler");
    // One setter serves all four kinds, but each stores the callback under a field of its own, as
    // the checks below show: on_change, on_row_click, on_select and on_result.
    for (WidgetId id : {slider, table, list, dialog}) widgets::set_change_callback(id, cb);
    widgets::set_change_callback(text, cb);  // no change callback: nothing
    EXPECT_TRUE(kind<kinds::Slider>(slider).on_change);
    EXPECT_TRUE(kind<kinds::Table>(table).on_row_click);
    EXPECT_TRUE(kind<kinds::ListView>(list).on_select);
    EXPECT_TRUE(kind<kinds::Dialog>(dialog).on_result);
}

// A callback made inside a request (its string in the request arena) is
// persisted before the widget keeps it: it reads back after the request
// ends and the arena is reset.
TEST(Ops, CallbacksOutliveTheirRequest) {
    on_fresh_thread([] {
        WidgetId button = make(WidgetKind::Button), field = make(WidgetKind::TextField);
        arena::begin_request_scope();
        // Stops the test if no request is active, since the string would then not be made in the
        // request arena and the checks below would prove nothing.
        ASSERT_TRUE(arena::request_scope_active());
        // The length matters: a short string could be held inside the value itself and survive the
        // reset even if the widget kept the value without persisting it.
        Pval name = value::from_str("a callback name longer than inline");
        widgets::set_click_callback(button, name);
        widgets::set_change_callback(field, name);
        arena::end_request_scope();
        // Reuse the arena so a dangling value would read other bytes.
        arena::begin_request_scope();
        for (int i = 0; i < 100; i++) value::from_str("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
        arena::end_request_scope();
        Pval click = *widgets::click_callback(button);
        EXPECT_EQ(value::string_bytes(click), "a callback name longer than inline");
        // The click and the change callback go through different setters, so each is read back
        // after the arena was reused.
        Pval change = *kind<kinds::TextField>(field).on_change;
        EXPECT_EQ(value::string_bytes(change), "a callback name longer than inline");
    });
}

// The rows run in order on a single Text widget, and several lean on the row before. "width" with
// null must clear the 120 just set, "padding" given as "9" must leave {1, 2, 1, 2} standing, and
// "align" with an unknown word must keep "center". Reordering rows or inserting one between such a
// pair can change what a check proves.
TEST(Ops, StyleKeys) {
    // The theme is fixed first because "@primary" is resolved through it: the "bg" row expects the
    // light theme's colour as well as the token number stored beside it.
    theme::set(theme::light());
    Rooted held = testsupport::array_of({});
    WidgetId t = make(WidgetKind::Text);
    struct Case {
        const char* key;
        Pval v;
        // Looks at the whole node, not just its style, because some keys write elsewhere too:
        // "bold" and "fontSize" also reach the Text's own fields, and "visible" and "flex" belong
        // to the node.
        std::function<bool(const WidgetNode&)> check;
    };
    // Values are converted, not rejected, in many rows: 12.9 is cut to 12, "80px" gives 80, and an
    // opacity of 1.5 is held at 1.0. A colour given as 0xff0000 gains full alpha and becomes
    // 0xffff0000. The four sides run top, right, bottom, left, so the list {1, 2} spreads to {1,
    // 2, 1, 2}, marginTop writes index 0 and paddingLeft index 3. "visible" follows PHP truth: "0"
    // hides, "0.0" shows.
    const Case cases[] = {
        {"width", I(120), [](const WidgetNode& n) { return n.style.width == 120; }},
        {"width", N(), [](const WidgetNode& n) { return !n.style.width; }},
        {"w", S("80px"), [](const WidgetNode& n) { return n.style.width == 80; }},
        {"minWidth", N(), [](const WidgetNode& n) { return n.style.min_width == 0; }},
        {"maxHeight", F(12.9), [](const WidgetNode& n) { return n.style.max_height == 12; }},
        {"opacity", F(1.5), [](const WidgetNode& n) { return n.style.opacity == 1.0f; }},
        {"opacity", S("0.25px"), [](const WidgetNode& n) { return n.style.opacity == 0.25f; }},
        {"opacity", L({}), [](const WidgetNode& n) { return n.style.opacity == 0.0f; }},
        {"fontWeight", S("normal"), [](const WidgetNode& n) { return !n.style.bold; }},
        {"fontWeight", S("bold"),
         [](const WidgetNode& n) { return n.style.bold && std::get<kinds::Text>(n.kind).bold; }},
        {"bold", I(0), [](const WidgetNode& n) { return !n.style.bold && !std::get<kinds::Text>(n.kind).bold; }},
        {"fontWeight", I(700), [](const WidgetNode& n) { return n.style.bold; }},
        {"fontSize", S("18"),
         [](const WidgetNode& n) { return n.style.font_size == 18 && std::get<kinds::Text>(n.kind).font_size == 18; }},
        {"bg", S("@primary"),
         [](const WidgetNode& n) { return n.style.colors[0] == 0xff2563ebu && n.style.color_tokens[0] == 8; }},
        {"textColor", I(0xff0000), [](const WidgetNode& n) { return n.style.colors[1] == 0xffff0000u; }},
        {"hoverBackground", S("nope"), [](const WidgetNode& n) { return !n.style.colors[3]; }},
        {"border", S("2px solid red"),
         [](const WidgetNode& n) { return n.style.border_width == 2 && n.style.colors[2] == 0xffef4444u; }},
        {"padding", L({I(1), I(2)}),
         [](const WidgetNode& n) { return n.style.padding == std::array<int32_t, 4>{1, 2, 1, 2}; }},
        {"padding", S("9"),
         [](const WidgetNode& n) { return n.style.padding == std::array<int32_t, 4>{1, 2, 1, 2}; }},
        {"paddingLeft", I(7), [](const WidgetNode& n) { return n.style.padding[3] == 7; }},
        {"margin", I(3), [](const WidgetNode& n) { return n.style.margin == std::array<int32_t, 4>{3, 3, 3, 3}; }},
        {"marginTop", I(-2), [](const WidgetNode& n) { return n.style.margin[0] == -2; }},
        {"shadow", value::boolean(true), [](const WidgetNode& n) { return n.style.elevation == 2; }},
        {"elevation", I(5), [](const WidgetNode& n) { return n.style.elevation == 5; }},
        {"radius", I(6), [](const WidgetNode& n) { return n.style.radius == 6; }},
        {"visible", S("0"), [](const WidgetNode& n) { return !n.visible; }},
        {"visible", S("0.0"), [](const WidgetNode& n) { return n.visible; }},
        {"flex", S("2.5"), [](const WidgetNode& n) { return n.flex == 2.5f; }},
        {"align", S("center"),
         [](const WidgetNode& n) { return n.style.justify == 1 && n.style.align_items == 1; }},
        {"align", S("diagonal"),
         [](const WidgetNode& n) { return n.style.justify == 1 && n.style.align_items == 1; }},
        {"justify", S("diagonal"), [](const WidgetNode& n) { return n.style.justify == 255; }},
        {"textAlign", S("right"), [](const WidgetNode& n) { return n.style.text_align == 2; }},
        {"Width", I(999), [](const WidgetNode& n) { return n.style.width != 999; }},  // keys are case-sensitive
        {"italic", L({I(1)}), [](const WidgetNode& n) { return n.style.italic; }},
    };
    for (const Case& c : cases) {
        widgets::apply_style_key(t, c.key, c.v);
        // The value is printed next to the key because several rows share a key.
        EXPECT_TRUE(c.check(node(t))) << c.key << " = " << value::to_string_lossy(c.v);
    }
    // "gap" sets the spacing of the spaced containers only.
    WidgetId col = make(WidgetKind::Column), stack = make(WidgetKind::Stack), grid = make(WidgetKind::Grid);
    // Column and Grid store the value in their spacing. The Stack has none, and the check on its
    // padding makes sure the key is not turned into something else there.
    for (WidgetId id : {col, stack, grid}) widgets::apply_style_key(id, "gap", I(12));
    EXPECT_EQ(kind<kinds::Column>(col).spacing, 12);
    EXPECT_EQ(kind<kinds::Grid>(grid).spacing, 12);
    EXPECT_EQ(node(stack).style.padding, (std::array<int32_t, 4>{}));
}

}  // namespace
