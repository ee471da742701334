// The common, child, event-registration, text and value methods: what each
// stores, with its defaults and argument conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "callable/callable.h"
#include "fixture.h"
#include "support/test_guards.h"
#include "ui/api/dispatch.h"
#include "ui/mod/style.h"
#include "ui/widgets/ops.h"
#include "value/convert.h"

using namespace uitest;
namespace api = tavun::ui::api;

namespace {

// Sends a method through the API dispatcher by name. The arguments are copied into a vector
// because the dispatcher takes a pointer and a count. The widget's own handle goes along as the
// receiver, which is what a call without a result of its own can answer, as dropitem does below.
// Passing id 0 exercises the answers given when there is no widget.
Pval call(WidgetId id, std::string_view name, std::initializer_list<Pval> args = {}) {
    std::vector<Pval> v(args);
    return api::call_method(id, name, v.data(), static_cast<uint32_t>(v.size()), handle_value(id));
}

// Answers a marker for a value that is not a string, so a wrong type shows up as a failed
// comparison and its bytes are not read as text.
std::string str(Pval v) { return type_code(v) == TAVUN_T_STRING ? std::string(value::string_bytes(v)) : "(not a string)"; }
Pval s(const char* t) { return value::from_str(t); }
Pval i(int64_t v) { return value::integer(v); }
Pval f(double v) { return value::floating(v); }
Pval b(bool v) { return value::boolean(v); }

TEST(UiCommonMethods, StyleAndSizeValues) {
    WidgetId w = make(WidgetKind::Text);
    // A real text is stored first, so the empty one that follows has something to remove. The aria
    // label treats the empty text differently: it stays present, as an empty string.
    call(w, "setTooltip", {s("tip")});
    call(w, "setTooltip", {s("")});
    EXPECT_FALSE(node(w).tooltip);  // the empty text removes it
    call(w, "setarialabel", {s("")});
    EXPECT_EQ(node(w).aria_label, std::optional<std::string>(""));  // kept even when empty
    // Null takes a set width back to unset, which is not the same as a width of zero. In setsize
    // each argument stands for itself: a null width stays unset while the height becomes 50.
    call(w, "setWidth", {i(80)});
    call(w, "setWidth", {value::null()});
    EXPECT_FALSE(node(w).style.width);
    call(w, "setsize", {value::null(), i(50)});
    EXPECT_FALSE(node(w).style.width);
    EXPECT_EQ(node(w).style.height, 50);

    struct OpacityRow {
        Pval arg;
        float stored;
    };
    // Opacity is converted to a number and then held within 0 to 1: 2 becomes 1, -1 becomes 0, the
    // text "0.5" is parsed, and an empty array counts as 0.
    const OpacityRow opacity[] = {{i(2), 1.0f}, {i(-1), 0.0f}, {s("0.5"), 0.5f}, {tavun_new_array(), 0.0f}};
    for (const auto& r : opacity) {
        call(w, "setOpacity", {r.arg});
        EXPECT_EQ(node(w).style.opacity, r.stored);
    }
    struct ShadowRow {
        Pval arg;
        int32_t elevation;
    };
    // A boolean picks a preset elevation, 2 for true and 0 for false, while an integer is the
    // elevation itself. True must therefore not be read as the number 1.
    for (const auto& r : {ShadowRow{b(true), 2}, ShadowRow{b(false), 0}, ShadowRow{i(5), 5}}) {
        call(w, "setshadow", {r.arg});
        EXPECT_EQ(node(w).style.elevation, r.elevation);
    }
    // Two values are repeated over the four sides: 4 and 8 give 4, 8, 4, 8.
    call(w, "setmargin", {i(4), i(8)});
    EXPECT_EQ(node(w).style.margin, (std::array<int32_t, 4>{4, 8, 4, 8}));
    call(w, "setmargin", {i(1), i(2), i(3)});  // three: only the first parses
    EXPECT_EQ(node(w).style.margin, (std::array<int32_t, 4>{1, 1, 1, 1}));
    // Unlike setmargin, setPadding accepts three values and repeats the second as the fourth: 1,
    // 2, 3 gives 1, 2, 3, 2.
    call(w, "setPadding", {i(1), i(2), i(3)});
    EXPECT_EQ(node(w).style.padding, (std::array<int32_t, 4>{1, 2, 3, 2}));
    // The keyword matches in upper case too. It is kept in a flag of its own while align_self
    // stays unset, so code that reads align_self alone cannot tell this state from no alignment.
    call(w, "setalignself", {s("CONTENT")});
    EXPECT_EQ(node(w).style.align_self, ALIGN_UNSET);
    EXPECT_TRUE(node(w).style.align_self_content);
}

TEST(UiCommonMethods, AlignDependsOnTheKind) {
    WidgetId col = make(WidgetKind::Column), text = make(WidgetKind::Text);
    // On a Column, align places the children, so it writes both justify and align_items. On a Text
    // it writes text_align. Each half also checks that the other kind's field was left unset.
    call(col, "align", {s("center")});
    EXPECT_EQ(node(col).style.justify, Align::CENTER);
    EXPECT_EQ(node(col).style.align_items, Align::CENTER);
    EXPECT_EQ(node(col).style.text_align, ALIGN_UNSET);
    call(text, "align", {s("center")});
    EXPECT_EQ(node(text).style.text_align, Align::CENTER);
    EXPECT_EQ(node(text).style.justify, ALIGN_UNSET);
}

TEST(UiCommonMethods, FocusAdvancesItsRevisionOnlyOnChange) {
    WidgetId a = make(WidgetKind::TextField);
    auto gen = [] { return with_context([](UiContext& c) { return c.focus_generation; }); };
    // This test uses the calling thread's context, which other tests may have used before it, so
    // the revision is compared with a starting value and not with zero.
    uint64_t g0 = gen();
    call(a, "blur");
    EXPECT_EQ(gen(), g0);  // not focused: nothing
    // The second focus finds the widget focused already and must not advance the revision, so the
    // pair counts once. The blur below then brings it to g0 + 2.
    call(a, "focus");
    call(a, "focus");
    EXPECT_EQ(gen(), g0 + 1);
    EXPECT_TRUE(value::is_truthy(call(a, "hasFocus")));
    call(a, "blur");
    EXPECT_EQ(gen(), g0 + 2);
    EXPECT_FALSE(value::is_truthy(call(a, "isFocused")));
}

// A widget a script focuses draws its ring: both names show it, also on a
// widget that already holds the focus after a pointer press hid the ring.
TEST(UiCommonMethods, FocusingFromAScriptShowsTheRing) {
    WidgetId a = make(WidgetKind::TextField);
    auto visible = [] { return with_context([](UiContext& c) { return c.focus_visible; }); };
    for (const char* name : {"focus", "requestFocus"}) {
        // Hidden by hand before each call, so a visible ring can come from that call alone.
        with_context([](UiContext& c) { c.focus_visible = false; });
        call(a, name);
        EXPECT_TRUE(visible()) << name;
        with_context([](UiContext& c) { c.focus_visible = false; });
        call(a, name);  // focused already
        EXPECT_TRUE(visible()) << name;
        // Gives the focus up so that the next name also starts on an unfocused widget. Without it,
        // requestFocus would be tried just on a widget that already holds the focus.
        call(a, "blur");
    }
}

TEST(UiCommonMethods, FindAndLayoutText) {
    WidgetId col = make(WidgetKind::Column), inner = make(WidgetKind::Text);
    widgets::add_child(col, inner);
    call(inner, "setId", {s("title")});
    // The search starts at the column and matches the id set on its child. The result is a widget
    // handle, whose payload is the widget's id; a miss answers null.
    Pval hit = call(col, "find", {s("title")});
    EXPECT_EQ(hit.payload, inner);
    EXPECT_EQ(type_code(call(col, "find", {s("none")})), TAVUN_T_NULL);
    EXPECT_EQ(str(call(inner, "getId")), "title");
    // The rectangle is written straight into the node, so the expected text depends on stored
    // values and not on a layout run.
    with_context([&](UiContext& c) { c.find(inner)->rect = Rect{1, 2, 30, 40}; });
    call(inner, "setPadding", {i(1), i(2), i(3), i(4)});
    EXPECT_EQ(str(call(inner, "getlayout")),
              "{\"x\":1,\"y\":2,\"width\":30,\"height\":40,\"padding\":[1,2,3,4],\"margin\":[0,0,0,0]}");
    // With no widget the answer is still a readable JSON object, an empty one, and not null.
    EXPECT_EQ(str(call(0, "getlayout")), "{}");
}

TEST(UiCommonMethods, BoundsLayTheWindowOutFirst) {
    WidgetId win = make(WidgetKind::Window);
    Pval bounds = call(win, "getBounds");
    ASSERT_EQ(type_code(bounds), TAVUN_T_ARRAY);
    // The window was given no size and was not laid out by the test, so 400 by 300 is the size it
    // starts with, and getBounds had to run the layout to store it in the node.
    EXPECT_EQ(value::int_of(tavun_array_get(bounds, value::from_str("width"))), 400);
    EXPECT_EQ(value::int_of(tavun_array_get(bounds, value::from_str("height"))), 300);
    EXPECT_EQ(node(win).rect, (Rect{0, 0, 400, 300}));
    Pval none = call(0, "getBounds");
    ASSERT_EQ(type_code(none), TAVUN_T_ARRAY);
    EXPECT_EQ(value::int_of(tavun_count(none)), 0);
}

// getBounds answers the widget's rectangle in its own window's current
// layout (laid out only when the tree changed since), and for a widget in no
// window the rectangle of its last layout: zero until it was laid out.
TEST(UiCommonMethods, BoundsFollowTheWidgetsOwnWindowOnly) {
    // The number of layout runs tells a rectangle that was read back from one that was computed
    // again, which the width alone cannot show.
    auto runs = [] { return tavun::ui::with_context([](tavun::ui::UiContext& ctx) { return ctx.layout_runs; }); };
    auto width = [](WidgetId id) {
        return value::int_of(tavun_array_get_quiet(call(id, "getBounds"), value::from_str("width")));
    };
    WidgetId win = make(WidgetKind::Window), column = make(WidgetKind::Column), text = make(WidgetKind::Text);
    call(win, "setContent", {handle_value(column)});
    call(column, "add", {handle_value(text)});
    call(text, "setText", {s("hello")});
    EXPECT_EQ(width(text), 400);  // laid out on demand, at the window's width
    const uint64_t after_first = runs();
    EXPECT_EQ(width(text), 400);
    EXPECT_EQ(runs(), after_first);  // nothing changed: no second layout

    // Not even the main window, whose tree has just changed.
    const auto main = tavun::ui::with_context([&](tavun::ui::UiContext& ctx) {
        // Makes win the main window and keeps the former one, which is put back below so that
        // later tests on this thread do not inherit this window.
        return std::exchange(ctx.current_window, tavun::ui::OptId(win));
    });
    // Leaves the main window's tree changed and not laid out. If getBounds on the loose widget
    // laid out the main window, the run count would now rise.
    call(text, "setText", {s("hello again")});
    WidgetId loose = make(WidgetKind::Text);
    call(loose, "setText", {s("not shown anywhere")});
    EXPECT_EQ(width(loose), 0);
    EXPECT_EQ(runs(), after_first);  // a widget in no window lays nothing out
    tavun::ui::with_context([&](tavun::ui::UiContext& ctx) { ctx.current_window = main; });

    call(column, "add", {handle_value(loose)});
    EXPECT_EQ(width(loose), 400);  // in the window now: the changed tree is laid out
    EXPECT_GT(runs(), after_first);
    call(column, "remove", {handle_value(loose)});
    EXPECT_EQ(width(loose), 400);  // out again: its last layout's rectangle
    // A new window size makes the layout outdated just as a changed tree does: the text, still in
    // the column, goes from 400 to 300 at the next getBounds.
    call(win, "setSize", {i(300), i(200)});
    EXPECT_EQ(width(text), 300);
}

TEST(UiChildMethods, AddInsertRemove) {
    WidgetId row = make(WidgetKind::Row), a = make(WidgetKind::Text), c = make(WidgetKind::Text);
    // add takes several arguments and skips one that is not a widget without giving up on those
    // after it, so both a and c arrive.
    call(row, "add", {handle_value(a), s("not a widget"), handle_value(c)});
    call(row, "add", {handle_value(a)});  // once only
    // kind returns a copy of the widget's data, so the state has to be read again after each call.
    // Asking for a kind the widget does not have throws.
    EXPECT_EQ(kind<kinds::Row>(row).children, (std::vector<WidgetId>{a, c}));
    WidgetId d = make(WidgetKind::Text);
    // The index is held within the list: 99 on a list of two lands at the end, and -3 below lands
    // at the front. As d is a child already by then, it is moved and does not appear twice.
    call(row, "insert", {i(99), handle_value(d)});
    EXPECT_EQ(kind<kinds::Row>(row).children, (std::vector<WidgetId>{a, c, d}));
    call(row, "insert", {i(-3), handle_value(d)});  // moves it to the front
    EXPECT_EQ(kind<kinds::Row>(row).children, (std::vector<WidgetId>{d, a, c}));
    EXPECT_EQ(node(d).parent, row);
    // Inserting an ancestor would make a cycle: refused.
    WidgetId inner = make(WidgetKind::Column);
    call(row, "add", {handle_value(inner)});
    call(inner, "insert", {i(0), handle_value(row)});
    EXPECT_TRUE(kind<kinds::Column>(inner).children.empty());
    EXPECT_FALSE(node(row).parent);

    WidgetId other = make(WidgetKind::Column);
    call(other, "remove", {handle_value(a)});  // not its child: a keeps its parent
    EXPECT_EQ(node(a).parent, row);
    call(row, "remove", {handle_value(a)});
    EXPECT_FALSE(node(a).parent);
    EXPECT_TRUE(exists(a));  // detached, not destroyed
    Pval kids = call(row, "getChildren");
    EXPECT_EQ(type_code(kids), TAVUN_T_ARRAY);

    WidgetId box = make(WidgetKind::Container);
    // The container takes c out of the row's tree. It holds a single child, so the next add puts d
    // in its place where a Row would append.
    call(box, "add", {handle_value(c)});
    call(box, "add", {handle_value(d)});
    EXPECT_EQ(kind<kinds::Container>(box).child, d);  // the content is replaced

    // insert on a kind without a child list adopts the child all the same:
    // it leaves its former parent's list and names the receiver.
    WidgetId plain = make(WidgetKind::Text), list = make(WidgetKind::Column), e = make(WidgetKind::Text);
    call(list, "add", {handle_value(e)});
    call(plain, "insert", {i(0), handle_value(e)});
    EXPECT_EQ(node(e).parent, plain);
    EXPECT_TRUE(kind<kinds::Column>(list).children.empty());
}

TEST(UiChildMethods, SlotsAreFilledByTheirRule) {
    WidgetId w = make(WidgetKind::Text);
    Pval fn = s("strlen");
    // Two kinds of slot differ in how they take null: a checked slot is emptied by it, while a
    // plain slot stores it. A present slot is therefore no proof of a callback that can be called.
    call(w, "onMouseDown", {fn});
    EXPECT_TRUE(node(w).slot(Slot::MouseDown));
    call(w, "onMouseDown", {value::null()});
    EXPECT_FALSE(node(w).slot(Slot::MouseDown));  // checked: null empties it
    call(w, "onHover", {value::null()});
    ASSERT_TRUE(node(w).slot(Slot::Hover));  // plain: present, null
    EXPECT_EQ(type_code(*node(w).slot(Slot::Hover)), TAVUN_T_NULL);
    // A negative threshold is raised to 0, whereas a missing one becomes 48, so an explicit value
    // must be told apart from an absent one. The marker reads -1 after registering.
    call(w, "onreachend", {fn, i(-5)});
    EXPECT_EQ(node(w).reach_end_threshold, 0u);
    EXPECT_EQ(node(w).reach_end_marker, -1);
    call(w, "onreachend", {fn});
    EXPECT_EQ(node(w).reach_end_threshold, 48u);

    EXPECT_EQ(type_code(call(w, "getdragpayload")), TAVUN_T_NULL);
    call(w, "setdraggableitem", {b(true), s("payload")});
    EXPECT_EQ(str(call(w, "getdragpayload")), "payload");
    EXPECT_TRUE(value::is_truthy(call(w, "isdraggableitem")));
    EXPECT_EQ(call(w, "dropitem", {s("x")}).payload, w);  // no callback: nothing, the receiver
}

// Holds the arguments of the last drop. It is a global because the callback is a plain function
// with no place for user data, and it is cleared before each dropitem so that an earlier call
// cannot satisfy the checks.
std::vector<Pval> g_drop;
Pval drop_item(Pval a, Pval bb, Pval c, Pval d) {
    g_drop = {a, bb, c, d};
    return value::null();
}

TEST(UiChildMethods, DropItemPassesFourArguments) {
    testsupport::install_test_guards();
    callable::register_function("ui_methods_drop", reinterpret_cast<const void*>(&drop_item), 4, 0);
    WidgetId w = make(WidgetKind::Text);
    // A callable by name gets all four; a compiled function pointer only
    // the first two, as every UI callback.
    call(w, "ondropitem", {s("ui_methods_drop")});
    g_drop.clear();
    // The arguments are converted on the way to the callback: the text "2.5" arrives as the float
    // 2.5.
    call(w, "dropitem", {s("card"), i(3), f(1.5), s("2.5")});
    ASSERT_EQ(g_drop.size(), 4u);
    EXPECT_EQ(str(g_drop[0]), "card");
    EXPECT_EQ(value::int_of(g_drop[1]), 3);
    EXPECT_EQ(value::float_of(g_drop[2]), 1.5);
    EXPECT_EQ(value::float_of(g_drop[3]), 2.5);
    // A compiled callback travels as an integer value that holds the function's address. This is
    // the form that receives two arguments.
    call(w, "ondropitem", {value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&drop_item)))});
    g_drop.clear();
    call(w, "dropitem", {s("card"), i(3), f(1.5), s("2.5")});
    // drop_item stores four entries whenever it runs, so the size shows that the call happened,
    // not how many arguments were passed. The types of the last two entries tell the two cases
    // apart.
    ASSERT_EQ(g_drop.size(), 4u);
    EXPECT_EQ(str(g_drop[0]), "card");
    EXPECT_EQ(value::int_of(g_drop[1]), 3);
    EXPECT_NE(type_code(g_drop[2]), TAVUN_T_FLOAT);
    EXPECT_NE(type_code(g_drop[3]), TAVUN_T_FLOAT);
}

TEST(UiTextMethods, TextAndEditing) {
    WidgetId btn = make(WidgetKind::Button);
    // A text is set first so that the call without an argument has something to clear. The result
    // is an empty text, while a kind that has no text at all, such as Spacer, answers null.
    call(btn, "setText", {s("x")});
    call(btn, "setText");
    EXPECT_EQ(widgets::get_text(btn), std::string());
    EXPECT_EQ(type_code(call(make(WidgetKind::Spacer), "getText")), TAVUN_T_NULL);
    call(btn, "setIcon", {s("star")});
    call(btn, "setIcon", {s("")});
    EXPECT_FALSE(kind<kinds::Button>(btn).icon);
    EXPECT_EQ(str(call(btn, "getselectedtext")), "");  // its whole (empty) text

    WidgetId tf = make(WidgetKind::TextField);
    call(tf, "setValue", {s("abcdefghij")});
    // The limit does not touch text that is already there: ten characters stay under a limit of 5.
    // A negative limit removes it.
    call(tf, "setmaxlength", {i(5)});
    EXPECT_EQ(kind<kinds::TextField>(tf).editor.text, "abcdefghij");  // not shortened
    call(tf, "setmaxlength", {i(-1)});
    EXPECT_FALSE(kind<kinds::TextField>(tf).editor.max_length);
    // Stored the other way round: not editable means read_only is true.
    call(tf, "seteditable", {b(false)});
    EXPECT_TRUE(kind<kinds::TextField>(tf).editor.read_only);
    // Positions count characters and not bytes: the text has five bytes, but selecting all puts
    // the caret at 4. The literal is split before "cd" because c and d are hexadecimal digits and
    // would otherwise be read as part of the \xA9 escape.
    call(tf, "setValue", {s("a\xC3\xA9" "cd")});  // four characters, one of two bytes
    call(tf, "selectall");
    EXPECT_EQ(kind<kinds::TextField>(tf).editor.anchor, 0u);
    EXPECT_EQ(kind<kinds::TextField>(tf).editor.caret, 4u);
    EXPECT_EQ(str(call(tf, "getselection")), "a\xC3\xA9" "cd");

    WidgetId ta = make(WidgetKind::TextArea);
    call(ta, "setpassword");  // a TextArea has none
    // Called without an argument, setreadonly means true.
    call(ta, "setreadonly");
    EXPECT_TRUE(kind<kinds::TextArea>(ta).editor.read_only);

    WidgetId parent = make(WidgetKind::Container), child = make(WidgetKind::Text);
    call(parent, "setContent", {handle_value(child)});
    EXPECT_EQ(kind<kinds::Container>(parent).child, child);
}

TEST(UiTextMethods, SelectedTextOfAStaticTextScope) {
    // A selection scope answers the selected part of the window's static-text
    // selection while that selection is its own; another scope answers "".
    WidgetId col = make(WidgetKind::Column), other = make(WidgetKind::Column);
    call(col, "settextselectionenabled");
    call(other, "settextselectionenabled");
    EXPECT_EQ(str(call(col, "getselectedtext")), "");
    with_context([&](UiContext& c) {
        TextSelection sel;
        sel.plain_text = "hello\nworld";
        sel.owner = col;
        // The anchor lies after the focus, as when selecting backwards, so the two must be put in
        // order first. Characters 2 up to but not including 8 of the text are "llo\nwo", with the
        // line break counted as one.
        sel.anchor = 8;
        sel.focus = 2;
        c.selection = sel;
    });
    EXPECT_EQ(str(call(col, "getselectedtext")), "llo\nwo");
    EXPECT_EQ(str(call(other, "getselectedtext")), "");
    // Switching selection off on the scope that owns the selection also drops the selection from
    // the context, so no stale text can be answered later.
    call(col, "settextselectionenabled", {b(false)});
    EXPECT_FALSE(with_context([](UiContext& c) { return c.selection.has_value(); }));
}

TEST(UiTextMethods, PickerSelection) {
    WidgetId p = make(WidgetKind::Picker);
    // The text is split at commas, each part is trimmed and empty parts are dropped, so three
    // parts leave two options.
    call(p, "setOptions", {s(" a , , b ")});
    EXPECT_EQ(kind<kinds::Picker>(p).options, (std::vector<std::string>{"a", "b"}));
    call(p, "setOptions", {s("x,y,z")});
    struct Row {
        Pval arg;
        int32_t selected;
    };
    // The rows run in order on one picker with the options x, y, z. 5 is held to the last index,
    // 2; -5 becomes -1, no selection; "Y" matches y whatever its case; "2" names no option and is
    // read as an index; "nothing" is neither, so the 2 before it stays.
    for (const Row& r : {Row{i(5), 2}, Row{i(-5), -1}, Row{s("Y"), 1}, Row{s("2"), 2}, Row{s("nothing"), 2}}) {
        call(p, "select", {r.arg});
        EXPECT_EQ(kind<kinds::Picker>(p).selected, r.selected);
    }
    // Written past the end by hand, so that setOptions has to bring it back into range: with two
    // options, 4 becomes 1.
    with_context([&](UiContext& c) { std::get<kinds::Picker>(c.find(p)->kind).selected = 4; });
    call(p, "setOptions", {s("a,b")});
    EXPECT_EQ(kind<kinds::Picker>(p).selected, 1);
    EXPECT_EQ(value::int_of(call(p, "getSelectedIndex")), 1);
    EXPECT_EQ(value::int_of(call(make(WidgetKind::Text), "getselected")), -1);
}

TEST(UiTextMethods, ValuesRangesAndChecks) {
    WidgetId sl = make(WidgetKind::Slider);
    // A new slider's upper end is 100, so 150 is cut to it.
    call(sl, "setValue", {i(150)});
    EXPECT_EQ(kind<kinds::Slider>(sl).value, 100.0);
    // A reversed range is stored as given and not swapped. The value, 100 until now, ends at 10:
    // where the two ends conflict, min wins.
    call(sl, "setrange", {i(10), i(0)});
    EXPECT_EQ(kind<kinds::Slider>(sl).min, 10.0);
    EXPECT_EQ(kind<kinds::Slider>(sl).max, 0.0);
    EXPECT_EQ(kind<kinds::Slider>(sl).value, 10.0);
    call(sl, "setrange", {f(NAN), f(NAN)});  // no range: the value stays
    EXPECT_EQ(kind<kinds::Slider>(sl).value, 10.0);

    WidgetId sp = make(WidgetKind::Spinner);
    // Progress is a fraction, so 7 is cut to 1.0. Null removes it, which is the indeterminate
    // state, and switching that state off below has to supply a number, 0.
    call(sp, "setValue", {i(7)});
    EXPECT_EQ(kind<kinds::Spinner>(sp).progress, 1.0);
    call(sp, "setValue", {value::null()});
    EXPECT_FALSE(kind<kinds::Spinner>(sp).progress);
    call(sp, "setindeterminate", {b(false)});
    EXPECT_EQ(kind<kinds::Spinner>(sp).progress, 0.0);

    WidgetId r1 = make(WidgetKind::Radio), r2 = make(WidgetKind::Radio);
    // Without an argument both radios join the group "default". Sharing it is what makes checking
    // r2 uncheck r1.
    call(r1, "setgroup");
    call(r2, "setgroup");
    EXPECT_EQ(kind<kinds::Radio>(r1).group, "default");
    call(r1, "setChecked");
    call(r2, "setChecked");
    EXPECT_FALSE(kind<kinds::Radio>(r1).checked);  // one checked Radio per group
    EXPECT_TRUE(value::is_truthy(call(r2, "isChecked")));
    WidgetId cb = make(WidgetKind::Checkbox);
    call(cb, "toggle");
    EXPECT_TRUE(kind<kinds::Checkbox>(cb).checked);
}

// Keeps each call in order, repeats included, so the final comparison checks how often the
// callback ran as well as what it was given.
std::vector<std::pair<int64_t, bool>> g_toggles;
Pval on_toggle(Pval index, Pval state) {
    g_toggles.emplace_back(value::int_of(index), state.payload != 0);
    return value::null();
}

TEST(UiTextMethods, ChecklistToggles) {
    testsupport::install_test_guards();
    callable::register_function("ui_methods_toggle", reinterpret_cast<const void*>(&on_toggle), 2, 0);
    WidgetId md = make(WidgetKind::MarkdownView);
    call(md, "onchecklisttoggle", {value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&on_toggle)))});
    g_toggles.clear();
    // Without a state the item is flipped: item 3 starts unchecked, becomes true, then false. The
    // last call gives the state "0", which counts as false. The callback runs for it too, although
    // the item was false already, hence the repeated last pair.
    call(md, "togglechecklist", {i(3)});
    EXPECT_TRUE(value::is_truthy(call(md, "getcheckliststate", {i(3)})));
    call(md, "togglechecklist", {i(3)});
    call(md, "togglechecklist", {i(3), s("0")});
    EXPECT_EQ(g_toggles, (std::vector<std::pair<int64_t, bool>>{{3, true}, {3, false}, {3, false}}));
}

}  // namespace
