// Values, selections, checked radio groups and change callbacks of the
// widget operations, by kind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fixture.h"
#include "support/php_oracle.h"
#include "ui/widgets/ops.h"

using namespace uitest;
using oracle::F;
using oracle::I;
using oracle::L;
using oracle::N;
using oracle::S;
using oracle::typed_dump;

namespace {

// The selection is stored as given, without the clamping set_value does, so a row can start from a
// chosen state; -1 means nothing is selected.
WidgetId picker_of(std::vector<std::string> options, int32_t selected = -1) {
    return insert_widget(kinds::Picker{std::move(options), selected, std::nullopt});
}

// The bounds are stored unordered and unchecked, which lets rows pass a swapped range such as 10
// to 0, or NaN bounds.
WidgetId slider_of(double lo, double hi, double v = 0.0) {
    kinds::Slider s;
    s.min = lo, s.max = hi, s.value = v;
    return insert_widget(s);
}

TEST(UiValues, SetValueByKind) {
    const double nan = std::nan("");
    struct Row {
        const char* name;
        // A factory instead of an id: the widget is made when its row runs, so no row sees a value
        // left by another.
        std::function<WidgetId()> make_widget;
        Pval v;
        // Written in the type the getter answers, not the type that was set: a slider given I(25)
        // is expected to read back as a float, a picker given "green" as an integer index.
        Pval want;  // get_value afterwards
    };
    // Swapped bounds 10 and 0 act as the range 0 to 10, so 25 ends at 10. With one NaN bound the
    // other still limits: 9 against a maximum of 4 gives 4. A picker treats integers and text
    // differently: the integer 2^32 + 1 is cut to its low 32 bits and selects 1, while the text
    // "4294967296" is refused and the old selection stays. Checkbox and switch follow PHP truth,
    // where "0" is false but "0.0" is true.
    const Row rows[] = {
        {"slider clamps into the swapped range", [] { return slider_of(10, 0); }, I(25), F(10)},
        {"slider text without digits reads 0", [] { return slider_of(10, 0, 5); }, S("abc"), F(0)},
        {"slider numeric prefix", [] { return slider_of(0, 100); }, S("42.5kg"), F(42.5)},
        {"slider array", [] { return slider_of(0, 100); }, L({I(9)}), F(1)},
        {"slider null", [] { return slider_of(-5, 5, 3); }, N(), F(0)},
        {"slider NaN bound", [&] { return slider_of(nan, 4); }, I(9), F(4)},
        {"slider no range keeps the value", [&] { return slider_of(nan, nan); }, I(-3), F(-3)},
        {"picker text ignores case", [] { return picker_of({"Red", "Green"}); }, S("green"), I(1)},
        {"picker decimal text clamps", [] { return picker_of({"Red", "Green"}); }, S("2"), I(1)},
        {"picker signed decimal", [] { return picker_of({"Red", "Green"}, 1); }, S("-7"), I(-1)},
        {"picker unknown text keeps", [] { return picker_of({"Red", "Green"}, 0); }, S("blue"), I(0)},
        {"picker not plain decimal keeps", [] { return picker_of({"Red", "Green"}, 0); }, S("1.0"), I(0)},
        // A text is taken as an index only when it reads as a 32-bit integer;
        // one past 32 bits leaves the selection as it was.
        {"picker text of 2^32 keeps", [] { return picker_of({"a", "b", "c"}, 1); }, S("4294967296"), I(1)},
        {"picker text past 32 bits keeps", [] { return picker_of({"a", "b", "c"}, 0); }, S("99999999999"), I(0)},
        {"picker text below 32 bits keeps", [] { return picker_of({"a", "b", "c"}, 2); }, S("-2147483649"), I(2)},
        {"picker text of the 32-bit maximum", [] { return picker_of({"a", "b", "c"}, 0); }, S("2147483647"), I(2)},
        {"picker text of the 32-bit minimum", [] { return picker_of({"a", "b", "c"}, 1); }, S("-2147483648"),
         I(-1)},
        {"picker text with a plus sign", [] { return picker_of({"a", "b", "c"}); }, S("+1"), I(1)},
        {"picker int clamps", [] { return picker_of({"a", "b", "c"}); }, I(7), I(2)},
        {"picker int low 32 bits", [] { return picker_of({"a", "b", "c"}); }, I((int64_t{1} << 32) + 1), I(1)},
        {"picker no options", [] { return picker_of({}); }, I(3), I(-1)},
        {"checkbox truth", [] { return make(WidgetKind::Checkbox); }, S("0.0"), value::boolean(true)},
        {"switch falsy", [] { return make(WidgetKind::Switch); }, S("0"), value::boolean(false)},
        {"field text", [] { return make(WidgetKind::TextField); }, F(1.5), S("1.5")},
        {"spinner clamps", [] { return make(WidgetKind::Spinner); }, I(3), F(1)},
        {"spinner null is indeterminate", [] { return make(WidgetKind::Spinner); }, N(), N()},
        {"split ratio clamps", [] { return make(WidgetKind::SplitView); }, F(-2), F(0)},
        {"text has no value", [] { return make(WidgetKind::Text); }, S("x"), N()},
    };
    for (const Row& r : rows) {
        WidgetId id = r.make_widget();
        widgets::set_value(id, r.v);
        // Values are compared through their dumps, and the row's name tells which case failed.
        EXPECT_EQ(typed_dump(widgets::get_value(id)), typed_dump(r.want)) << r.name;
    }
    // A radio's value is whatever was stored, as it is.
    WidgetId radio = make(WidgetKind::Radio);
    // The field is written directly, so the check covers the getter alone and does not depend on
    // how set_value treats a radio.
    with_context([&](UiContext& c) { std::get<kinds::Radio>(c.find(radio)->kind).value = I(77); });
    EXPECT_EQ(value::int_of(widgets::get_value(radio)), 77);
    // Id 0 names no widget; reading it gives null rather than an error.
    EXPECT_EQ(type_code(widgets::get_value(0)), TAVUN_T_NULL);
}

TEST(UiValues, SelectionByKind) {
    WidgetId picker = picker_of({"a", "b", "c"});
    WidgetId list = make(WidgetKind::ListView), table = make(WidgetKind::Table), text = make(WidgetKind::Text);
    // A new list or table has to be given its extent first: indexes are checked against item_count
    // for the list and against the number of rows for the table.
    with_context([&](UiContext& c) {
        std::get<kinds::ListView>(c.find(list)->kind).item_count = 10;
        std::get<kinds::Table>(c.find(table)->kind).rows = {{"r0"}, {"r1"}};
    });
    struct Row {
        WidgetId id;
        int64_t index, want;
    };
    // The rows run in order on shared widgets, so the order matters: the list holds 9 when 10
    // arrives, and the -1 afterwards shows that a bad index clears the selection instead of
    // keeping it. Only the picker clamps: 7 among three options gives 2, while 10 in a list of ten
    // items gives -1, not 9.
    const Row rows[] = {
        {picker, 7, 2}, {picker, -5, -1}, {picker, 1, 1},
        {list, 9, 9},   {list, 10, -1},   {list, -1, -1},
        {table, 1, 1},  {table, 2, -1},   {text, 1, -1},
        {0, 1, -1},
    };
    for (const Row& r : rows) {
        widgets::set_selected(r.id, r.index);
        EXPECT_EQ(widgets::get_selected(r.id), r.want) << r.id << " <- " << r.index;
    }
}

TEST(UiValues, CheckingARadioUnchecksItsGroupInItsOwnWindowOnly) {
    WidgetId win_a = make(WidgetKind::Window), col_a = make(WidgetKind::Column);
    WidgetId win_b = make(WidgetKind::Window);
    // The column puts a level between the window and its radios, so the window must be found by
    // climbing the tree, not by looking at the direct parent.
    ASSERT_TRUE(widgets::add_child(win_a, col_a));
    // Inserting the radios already checked gives a state with several checked in one group, so
    // each unchecking below can be seen.
    auto radio = [](const char* group) {
        kinds::Radio r;
        r.group = group;
        r.checked = true;
        return insert_widget(r);
    };
    WidgetId a1 = radio("g"), a2 = radio("g"), a_other = radio("h"), b1 = radio("g");
    ASSERT_TRUE(widgets::add_child(col_a, a1));
    ASSERT_TRUE(widgets::add_child(col_a, a2));
    ASSERT_TRUE(widgets::add_child(col_a, a_other));
    ASSERT_TRUE(widgets::add_child(win_b, b1));
    // The radio a1 is checked already; the call must still clear a2, so setting an unchanged state
    // may not skip the group.
    widgets::set_checked(a1, true);
    EXPECT_TRUE(widgets::get_checked(a1));
    EXPECT_FALSE(widgets::get_checked(a2));       // same group, same window
    EXPECT_TRUE(widgets::get_checked(a_other));   // another group
    EXPECT_TRUE(widgets::get_checked(b1));        // same group, another window
    // A radio outside every window unchecks its whole group, in any window.
    WidgetId loose = radio("g");
    // Before this call a1, a_other, b1 and the loose radio are checked; afterwards a_other and the
    // loose one remain.
    widgets::set_checked(loose, true);
    EXPECT_FALSE(widgets::get_checked(a1));
    EXPECT_FALSE(widgets::get_checked(b1));
    EXPECT_TRUE(widgets::get_checked(a_other));
    // A radio in a window leaves the loose one alone; unchecking touches
    // nobody else.
    widgets::set_checked(b1, true);
    EXPECT_TRUE(widgets::get_checked(loose));
    widgets::set_checked(b1, false);
    EXPECT_FALSE(widgets::get_checked(b1));
    EXPECT_TRUE(widgets::get_checked(loose));
}

TEST(UiValues, ChangeCallbackByKind) {
    Pval cb = S("handler");
    WidgetId slider = make(WidgetKind::Slider), list = make(WidgetKind::ListView);
    WidgetId dialog = make(WidgetKind::Dialog), text = make(WidgetKind::Text);
    // The same call goes to four kinds, and the string is merely stored: no change happens here,
    // so "handler" needs no function behind it.
    for (WidgetId id : {slider, list, dialog, text}) widgets::set_change_callback(id, cb);
    EXPECT_TRUE(widgets::change_callback(slider));
    EXPECT_TRUE(widgets::change_callback(list));
    EXPECT_FALSE(widgets::change_callback(dialog));  // kept, but no change callback
    EXPECT_TRUE(kind<kinds::Dialog>(dialog).on_result);
    EXPECT_FALSE(widgets::change_callback(text));
    widgets::set_change_callback(slider, N());  // a null slot counts as none
    EXPECT_FALSE(widgets::change_callback(slider));
    EXPECT_FALSE(widgets::change_callback(0));
}

// The border shorthand's colour is literal: a theme token the border
// colour followed before no longer applies to it.
TEST(UiValues, BorderShorthandColourReplacesAThemeToken) {
    WidgetId box = make(WidgetKind::Container);
    widgets::apply_style_key(box, "borderColor", S("@primary"));
    // Slot 2 is the border colour in both colors and color_tokens. Without a token here, the zero
    // expected later would prove nothing.
    ASSERT_NE(node(box).style.color_tokens[2], 0);
    widgets::apply_style_key(box, "border", S("3px #00ff00"));
    // This is a copy, so resolving its tokens below leaves the widget's own style untouched for
    // the last step.
    WidgetStyle s = node(box).style;
    EXPECT_EQ(s.border_width, 3);
    // The six-digit colour gets full alpha in the top byte: 00ff00 becomes FF00FF00.
    EXPECT_EQ(s.colors[2], 0xFF00FF00u);
    EXPECT_EQ(s.color_tokens[2], 0);
    s.resolve_tokens();  // what a theme change does
    // A token left in slot 2 would have put the theme's colour back at this point.
    EXPECT_EQ(s.colors[2], 0xFF00FF00u);
    // A shorthand without a colour word keeps the colour and sets width 1.
    widgets::apply_style_key(box, "border", S("dashed"));
    // The width drops from 3 to 1: it is reset by the shorthand, unlike the colour, which is kept.
    EXPECT_EQ(node(box).style.border_width, 1);
    EXPECT_EQ(node(box).style.colors[2], 0xFF00FF00u);
}

}  // namespace
