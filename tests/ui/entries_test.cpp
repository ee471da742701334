// The procedural UI entries of compiled code: creation and its argument
// forms, the setters with the mark each one leaves, the getters, headless
// dispatch with its callbacks, the layout report and the state map.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "callable/callable.h"
#include "diag/diag.h"
#include "fixture.h"
#include "support/php_oracle.h"
#include "support/rooted.h"
#include "support/test_guards.h"
#include "ui/api/dispatch.h"
#include "ui/mod/limits.h"
#include "ui/mod/notify.h"
#include "ui/refresh/refresh.h"
#include "ui/widgets/ops.h"
#include "value/array.h"

using namespace uitest;

namespace {

// A stands for an argument the caller left out, N for one passed as null. The tables use both
// because an entry may treat them alike (a window size of either becomes 100) or store them
// differently: ui_edge_insets_symmetric turns an absent value into a null list element.
Pval A() { return value::absent(); }
Pval N() { return value::null(); }
Pval I(int64_t i) { return value::integer(i); }
Pval F(double d) { return value::floating(d); }
Pval S(std::string_view s) { return value::from_str(s); }
Pval L(std::vector<Pval> v) { return value::list_from_values(std::move(v)); }
std::string str(Pval v) { return std::string(value::string_bytes(v)); }
// A value that is not a handle records a failure, but its payload is still returned: the function
// has a result, so the fatal ASSERT form cannot be used here. Tests wrap each creator call in it
// to get the id for kind<> and node().
WidgetId id_of(Pval handle) {
    EXPECT_TRUE(is_handle_value(handle));
    return handle.payload;
}

// ---- compiled callbacks the tests register ----

std::vector<std::vector<Pval>> g_calls;
// Holds the handle of the widget builds_widget made last. It starts as null, so reading it through
// id_of before that callback has run reports a failure. Callbacks clears g_calls but not this
// value.
Pval g_made = Pval{0, TAVUN_T_NULL};

// An empty argument list is pushed, so that g_calls.size() counts the calls even though there is
// nothing to record. The string result lets the click test see that the callback's answer comes
// back through the dispatch.
Pval record0() {
    g_calls.push_back({});
    return S("clicked");
}
// The result 7 matches no value that the checkbox, picker or slider tests expect. A dispatch that
// answered with the callback's result instead of the stored state would therefore show up at once.
Pval record1(Pval a) {
    g_calls.push_back({a});
    return value::integer(7);
}
// Builds a widget and styles it from inside a dispatch: the context is free.
Pval builds_widget(Pval) {
    g_made = ui_text_create(S("made in a callback"));
    // The empty list names no style property. What counts is that a second entry runs on the new
    // widget while the outer dispatch is still in progress.
    ui_widget_set_style(g_made, L({}));
    g_calls.push_back({g_made});
    return value::null();
}
// The call is recorded before the throw, so the test can tell a callback that ran and threw from
// one that was not reached. The throw routine must not return, as no return statement follows it.
Pval throws1(Pval) {
    g_calls.push_back({});
    testsupport::test_throw_routine(S("boom"));
}

// Registers f under a name and returns its address as a plain int value, the form in which these
// tests pass a compiled callback. The address is registered untyped, so nothing checks arity
// against Fn: it has to be given as the real number of parameters, 0 for record0 and 1 for the
// others.
template <class Fn>
Pval entry(const char* name, Fn* f, uint32_t arity) {
    callable::register_function(name, reinterpret_cast<const void*>(f), arity, 0);
    return value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(f)));
}

// A test that uses callbacks builds one of these first. The constructor installs the guards,
// registers the four functions and then empties g_calls, so call counts start at zero whichever
// test ran before. Building it again registers the same names with the same addresses.
struct Callbacks {
    Pval none, one, builds, throws;
    Callbacks() {
        testsupport::install_test_guards();
        none = entry("ui_entries_record0", &record0, 0);
        one = entry("ui_entries_record1", &record1, 1);
        builds = entry("ui_entries_builds", &builds_widget, 1);
        throws = entry("ui_entries_throws", &throws1, 1);
        g_calls.clear();
    }
};

// ---- marks ----

enum class Mark { Everything, Window, Repaint, None, Other };
// Marks are compared through these names with EXPECT_STREQ, so a failure prints a readable word
// instead of an enum number. The default branch covers Other, which no row expects.
const char* mark_name(Mark m) {
    switch (m) {
        case Mark::Everything: return "L";
        case Mark::Window: return "W";
        case Mark::Repaint: return "P";
        case Mark::None: return "none";
        default: return "other";
    }
}

// A snapshot of three revisions shared by the whole tree and two belonging to one window. The
// counters keep growing from test to test, so a single snapshot means nothing; observed() looks at
// the difference between two of them.
struct Marks {
    uint64_t data, layout, paint, win_layout, win_damage;
    static Marks of(WidgetId win) {
        return {refresh::data_revision(), refresh::layout_revision(), refresh::paint_revision(),
                refresh::window_layout_revision(win).second, refresh::window_revision(win).second};
    }
};

// Turns two snapshots into one mark by asking for steps of exactly one. With data 4 to 5, layout 7
// to 8, paint 2 to 3 and both window counters unchanged the answer is Everything. With data 4 to 6
// no case fits and the answer is Other, so a setter that marks twice is caught.
Mark observed(const Marks& a, const Marks& b) {
    const bool win_same = b.win_layout == a.win_layout && b.win_damage == a.win_damage;
    if (b.data == a.data + 1 && b.layout == a.layout + 1 && b.paint == a.paint + 1 && win_same)
        return Mark::Everything;
    // The window's damage counter is left out of this test on purpose of the comparison: a
    // relayout counts as Window whether or not it raised the damage too. Repaint below in turn
    // demands an unchanged win_layout, so the two cases cannot both match.
    if (b.win_layout == a.win_layout + 1 && b.data == a.data + 1 && b.layout == a.layout && b.paint == a.paint)
        return Mark::Window;
    if (b.win_damage == a.win_damage + 1 && b.win_layout == a.win_layout && b.data == a.data &&
        b.layout == a.layout && b.paint == a.paint)
        return Mark::Repaint;
    if (b.data == a.data && b.layout == a.layout && b.paint == a.paint && win_same) return Mark::None;
    return Mark::Other;
}

// A widget of `kind` inside a Column inside a Window, with a rectangle (so
// a repaint has something to damage).
struct Placed {
    // Built from the window down to the widget, so that the marks of win cover w through its
    // Column. Tests take their first Marks after the constructor has finished, which keeps
    // whatever the building raised out of the comparison.
    WidgetId win, col, w;
    explicit Placed(WidgetKind kind) {
        win = make(WidgetKind::Window);
        col = make(WidgetKind::Column);
        w = make(kind);
        EXPECT_TRUE(widgets::add_child(win, col));
        EXPECT_TRUE(widgets::add_child(col, w));
        // The rectangle is written straight into the node, without a layout pass. It replaces
        // whatever the new widget had and is the same 50 x 20 area for each kind.
        with_context([&](UiContext& c) { c.find(w)->rect = Rect{10, 10, 50, 20}; });
    }
};

// ---- creation ----

TEST(UiEntries, WindowSizesAreAtLeast100AndCappedWithAWarning) {
    // The wanted sizes are what the window stores after conversion and clamping. The two axes are
    // handled separately, so 16385 x 300 becomes 16384 x 300, while warns is a single flag for the
    // call as a whole.
    struct Row {
        Pval width, height;
        int32_t want_w, want_h;
        bool warns;
    };
    // Numbers are converted first and limited afterwards: 300.9 loses its fraction and gives 300,
    // the text 200 is read as a number, and -5 is raised to 100. Only sizes above 16384 warn;
    // raising a small size to 100 is silent. 16384 itself is still accepted without a warning.
    const Row rows[] = {
        {I(50), I(100), 100, 100, false},
        {I(-5), I(240), 100, 240, false},
        {I(640), I(480), 640, 480, false},
        {A(), N(), 100, 100, false},
        {F(300.9), S("200"), 300, 200, false},
        {I((int64_t{1} << 32) + 50), I(150), 100, 150, false},  // the low 32 bits: 50
        {I(16384), I(16384), 16384, 16384, false},
        {I(16385), I(300), 16384, 300, true},
        {I(2147483647), I(2147483647), 16384, 16384, true},
        {I(400), I((int64_t{1} << 31) - 2), 400, 16384, true},
    };
    for (const Row& r : rows) {
        // The last diagnostic stays until it is cleared. Without this line a row that should warn
        // could pass on the warning left by the row before it, as the last three rows all expect
        // one.
        diag::clear_last_error();
        WidgetId id = id_of(ui_window_create(S("t"), r.width, r.height));
        auto w = kind<kinds::Window>(id);
        EXPECT_EQ(w.width, r.want_w) << r.want_w << "x" << r.want_h;
        EXPECT_EQ(w.height, r.want_h) << r.want_w << "x" << r.want_h;
        // The node's rectangle already has the clamped size right after creation, before any
        // layout has run.
        WidgetNode n = node(id);
        EXPECT_EQ(n.rect.width, r.want_w);
        EXPECT_EQ(n.rect.height, r.want_h);
        std::optional<diag::Diag> d = diag::last_error();
        EXPECT_EQ(d.has_value(), r.warns) << r.want_w << "x" << r.want_h;
        // Both conditions are needed: d must hold a value before it is read, and a warning in a
        // row that expects none has already been reported by the check above.
        if (d && r.warns) {
            EXPECT_EQ(d->level, uint64_t{diag::E_WARNING});
            EXPECT_NE(d->message.find("ui_window_create(): size "), std::string::npos) << d->message;
            EXPECT_NE(d->message.find("is above the limit of 16384 x 16384"), std::string::npos) << d->message;
        }
    }
    // The last window made is the main window, whatever came before.
    WidgetId first = id_of(ui_window_create(S("a"), I(200), I(200)));
    WidgetId second = id_of(tavun_ui_window_create(L({}), I(200), I(200)));
    EXPECT_EQ(with_context([](UiContext& c) { return c.current_window; }), OptId(second));
    EXPECT_NE(first, second);
    EXPECT_EQ(kind<kinds::Window>(second).title, "");  // an array title is the empty string
}

// Unlike a window, which is clamped to the limit, a canvas refuses an excessive size as a whole.
// The first resize to 640 x 480 gives it a known size that the refused calls must leave in place.
TEST(UiEntries, CanvasSurfacesAboveTheLimitAreRefusedBeforeStoring) {
    WidgetId canvas = make(WidgetKind::Canvas);
    Pval ok[] = {I(640), I(480)};
    api::call_widget_method(canvas, "resize", ok, 2, handle_value(canvas));
    EXPECT_EQ(kind<kinds::Canvas>(canvas).width, 640);
    // One above the limit, the largest int32, and 2^40. The low 32 bits of 2^40 are zero, so a
    // check made after narrowing would see 0 and let it pass; the limit has to be tested on the
    // full 64-bit value, which the message also prints.
    for (int64_t huge : {int64_t{16385}, int64_t{2147483647}, int64_t{1} << 40}) {
        diag::clear_last_error();
        Pval args[] = {I(huge), I(huge)};
        api::call_widget_method(canvas, "resize", args, 2, handle_value(canvas));
        auto k = kind<kinds::Canvas>(canvas);
        EXPECT_EQ(k.width, 640) << huge;
        EXPECT_EQ(k.height, 480) << huge;
        auto d = diag::last_error();
        // This one is an ASSERT because the next line reads through the optional.
        ASSERT_TRUE(d) << huge;
        EXPECT_EQ(d->message, "Canvas::resize(): size " + std::to_string(huge) + " x " + std::to_string(huge) +
                                  " is above the limit of 16384 x 16384; the canvas keeps its size");
    }
    // The helper judges the upper bound alone. Exactly 16384 is within it, and negative or zero
    // sizes give no refusal text here either.
    EXPECT_EQ(surface_size_refusal("x", 16384, 16384), std::nullopt);
    EXPECT_EQ(surface_size_refusal("x", -1, 0), std::nullopt);
}

// Absent arguments must give the same defaults whichever creator gets them: no callback,
// unchecked, spacing 0 and padding 0. The plain and the tavun_ names are mixed here;
// SecondNamesBehaveAsTheirTwins compares the two sets directly.
TEST(UiEntries, CreatorsWriteTheirInitialState) {
    auto b = kind<kinds::Button>(id_of(ui_button_create(L({S("x")}), A())));
    EXPECT_EQ(b.text, "");  // an array is the empty text
    EXPECT_EQ(b.variant, "primary");
    EXPECT_EQ(type_code(b.on_click), TAVUN_T_NULL);
    EXPECT_EQ(kind<kinds::Button>(id_of(tavun_ui_button_create(F(2.5), A()))).text, "2.5");

    auto cb = kind<kinds::Checkbox>(id_of(ui_checkbox_create(S("agree"), A(), A())));
    EXPECT_EQ(cb.text, "agree");
    EXPECT_FALSE(cb.checked);
    EXPECT_FALSE(cb.on_change);
    // The checked argument is taken by its truth value, so a non-empty text such as this one ticks
    // the box.
    EXPECT_TRUE(kind<kinds::Checkbox>(id_of(ui_checkbox_create(S(""), S("yes"), A()))).checked);

    WidgetId col = id_of(ui_column_create(I(8), I(12)));
    EXPECT_EQ(kind<kinds::Column>(col).spacing, 8);
    // The second argument is one number that is spread over the four sides, giving 12, 12, 12, 12.
    EXPECT_EQ(node(col).style.padding, (std::array<int32_t, 4>{12, 12, 12, 12}));
    WidgetId row = id_of(tavun_ui_row_create(A(), A()));
    EXPECT_EQ(kind<kinds::Row>(row).spacing, 0);
    EXPECT_EQ(node(row).style.padding, (std::array<int32_t, 4>{0, 0, 0, 0}));

    WidgetId img0 = id_of(ui_image_create(S("a.png"), I(0), A()));
    EXPECT_EQ(kind<kinds::Image>(img0).source, "a.png");
    // Zero, negative and absent sizes leave the style's optional empty instead of storing the
    // number. In the second image 120 is kept as the width, while the height of -3 is dropped.
    EXPECT_FALSE(node(img0).style.width);  // the width is left to the image
    EXPECT_FALSE(node(img0).style.height);
    WidgetId img = id_of(tavun_ui_image_create(S("b.png"), I(120), I(-3)));
    EXPECT_EQ(node(img).style.width, 120);
    EXPECT_FALSE(node(img).style.height);

    auto t = kind<kinds::Text>(id_of(ui_text_create(S("hello"))));
    EXPECT_EQ(t.text, "hello");
    EXPECT_EQ(t.font_size, 14);
    EXPECT_FALSE(t.bold);

    auto f = kind<kinds::TextField>(id_of(ui_textfield_create(S("Name"), A())));
    // The creator's first argument is the hint shown in an empty field, so it lands in the
    // placeholder and the text itself starts out empty.
    EXPECT_EQ(f.editor.placeholder, "Name");
    EXPECT_EQ(f.editor.text, "");
}

TEST(UiEntries, SliderRangeAndValue) {
    struct Row {
        Pval min, max, value;
        double want_min, want_max, want_value;
    };
    const double nan = std::nan("");
    // The bounds are stored in the order given, and the value is limited between the smaller and
    // the larger. For 10, 0 and 50 the range to clamp into is 0..10, so 50 becomes 10 while min
    // stays 10 and max stays 0. Absent arguments stand for 0, 100 and 0, and numeric text is read
    // as a number.
    const Row rows[] = {
        {I(10), I(0), I(50), 10, 0, 10},  // stored as passed, clamped into 0..10
        {A(), A(), A(), 0, 100, 0},
        {I(0), I(10), I(-4), 0, 10, 0},
        {F(nan), I(5), I(9), nan, 5, 5},  // the NaN bound gives way to the other
        {S("2"), S("4.5"), S("3"), 2, 4.5, 3},
    };
    for (const Row& r : rows) {
        auto s = kind<kinds::Slider>(id_of(ui_slider_create(r.min, r.max, r.value, A())));
        // NaN compares unequal to itself, so a plain == would fail the row whose lower bound is
        // NaN. Two NaNs count as the same here.
        auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
        EXPECT_TRUE(same(s.min, r.want_min)) << s.min;
        EXPECT_TRUE(same(s.max, r.want_max)) << s.max;
        EXPECT_TRUE(same(s.value, r.want_value)) << s.value;
    }
    // No range at all: the value is kept as it is.
    auto s = kind<kinds::Slider>(id_of(tavun_ui_slider_create(F(nan), F(nan), I(42), A())));
    EXPECT_EQ(s.value, 42.0);
}

TEST(UiEntries, PickerArgumentForms) {
    Callbacks cbs;
    // second is either an index or a callback, depending on its type and on whether third is
    // given; the last two fields state which reading is expected. The callback is checked for
    // presence only, not for which function it is.
    struct Row {
        const char* name;
        Pval options, second, third;
        std::vector<std::string> want_options;
        int32_t want_selected;
        bool want_callback;
    };
    // Creation does not limit the index to the options: 2 is kept with two options, and 2^32 + 3
    // becomes 3 with a single one. ui_dispatch_picker does clamp. A callable name in second
    // becomes the callback and leaves the index at 0; when a third argument supplies the callback,
    // the same name is just text that reads as 0.
    const Row rows[] = {
        // An int is always the index, even one that names a compiled entry.
        {"compiled entry second", L({S("a"), S("b")}), I(2), A(), {"a", "b"}, 2, false},
        {"callable name second", L({S("a")}), S("strlen"), N(), {"a"}, 0, true},
        {"int second", L({S("a"), S("b")}), I(1), A(), {"a", "b"}, 1, false},
        {"int second and callback", L({S("a"), S("b")}), I(1), cbs.one, {"a", "b"}, 1, true},
        {"callable second but a third", L({S("a")}), S("strlen"), cbs.one, {"a"}, 0, true},
        {"not callable second", L({S("a")}), S("no_such_function_anywhere"), A(), {"a"}, 0, false},
        {"numeric text second", L({S("a"), S("b"), S("c")}), S("2"), A(), {"a", "b", "c"}, 2, false},
        {"low 32 bits", L({S("a")}), I((int64_t{1} << 32) + 3), A(), {"a"}, 3, false},
        {"nothing", A(), A(), A(), {}, 0, false},
        {"comma text", S(" a, b,,c "), N(), A(), {"a", "b", "c"}, 0, false},
        {"array kept untrimmed", L({S(" a "), S(""), I(5)}), A(), A(), {" a ", "", "5"}, 0, false},
        {"int options", I(5), A(), A(), {}, 0, false},
    };
    for (const Row& r : rows) {
        auto p = kind<kinds::Picker>(id_of(ui_picker_create(r.options, r.second, r.third)));
        EXPECT_EQ(p.options, r.want_options) << r.name;
        EXPECT_EQ(p.selected, r.want_selected) << r.name;
        EXPECT_EQ(p.on_change.has_value(), r.want_callback) << r.name;
    }
}

TEST(UiEntries, ScrollViewContent) {
    WidgetId inner = make(WidgetKind::Text);
    // The text starts inside a Column, so the test can see that becoming scroll content moves it,
    // and does not leave it listed in two places.
    WidgetId old_parent = make(WidgetKind::Column);
    ASSERT_TRUE(widgets::add_child(old_parent, inner));
    WidgetId sv = id_of(ui_scrollview_create(I(static_cast<int64_t>(inner))));  // no handle mark needed
    EXPECT_EQ(kind<kinds::ScrollView>(sv).content, OptId(inner));
    EXPECT_EQ(node(inner).parent, OptId(sv));
    EXPECT_TRUE(kind<kinds::Column>(old_parent).children.empty());  // unlinked from its old parent
    // A float with the same numeric value as the id, numeric text and a list holding the handle
    // are not taken as content, nor are zero and an absent argument. Each still yields a
    // ScrollView, just an empty one.
    const Pval not_content[] = {I(0), F(static_cast<double>(inner)), S("1"), L({handle_value(inner)}), A()};
    for (Pval v : not_content) EXPECT_FALSE(kind<kinds::ScrollView>(id_of(ui_scrollview_create(v))).content);
    // None of the five refused forms may have taken the text away from the view that holds it.
    EXPECT_EQ(node(inner).parent, OptId(sv));
}

TEST(UiEntries, MarkdownViewTaskStates) {
    // The keys number the task items from 0 and are not line numbers. Five lines give three
    // entries: the plain line and the one without a space after its dash take no number, so the
    // open item is 1 and the last is 2. Indentation, a CRLF line end, the * bullet and a capital X
    // are accepted.
    WidgetId md = id_of(ui_markdown_view_create(S("  - [x] done\r\nplain\n* [ ] open\n-[x] not a task\n- [X] last")));
    auto k = kind<kinds::MarkdownView>(md);
    EXPECT_EQ(k.checklist_state, (std::map<uint64_t, bool>{{0, true}, {1, false}, {2, true}}));
    EXPECT_TRUE(kind<kinds::MarkdownView>(id_of(ui_markdown_view_create(A()))).checklist_state.empty());
}

// ---- setters: result, effect and mark ----

TEST(UiEntries, SettersReturnTheirFirstArgumentAndLeaveTheirMark) {
    Callbacks cbs;
    // call receives the receiver and must hand it back, mark is what the window and the shared
    // counters show afterwards, and effect inspects a copy of the node. Effects are checked after
    // the marks are taken, so reading the node cannot disturb them.
    struct Row {
        const char* name;
        WidgetKind kind;
        std::function<Pval(Pval)> call;
        Mark mark;
        std::function<bool(const WidgetNode&)> effect;
    };
    // Adapts a test on the style alone to the effect signature, which takes the whole node. f is
    // copied into the returned lambda because the parameter is gone by the time a row runs it.
    auto style = [](auto f) { return [f](const WidgetNode& n) { return f(n.style); }; };
    // Several rows depend on the state of a newly made widget. The Picker has no options, so index
    // 0 finds nothing and is stored as -1; the Slider ends at 100, so 250 is cut to 100.0; the
    // Text is empty, so setting the empty text changes nothing and marks nothing. Texts that name
    // no known alignment are ignored in the same silent way.
    const Row rows[] = {
        {"set_on_click", WidgetKind::Button, [&](Pval w) { return ui_button_set_on_click(w, cbs.none); }, Mark::None,
         [&](const WidgetNode& n) { return std::get<kinds::Button>(n.kind).on_click.payload == cbs.none.payload; }},
        {"set_on_change", WidgetKind::Slider, [&](Pval w) { return ui_widget_set_on_change(w, cbs.one); },
         Mark::None, [](const WidgetNode& n) { return std::get<kinds::Slider>(n.kind).on_change.has_value(); }},
        {"set_checked", WidgetKind::Checkbox, [](Pval w) { return ui_checkbox_set_checked(w, I(1)); },
         Mark::Everything, [](const WidgetNode& n) { return std::get<kinds::Checkbox>(n.kind).checked; }},
        {"picker_set_selected", WidgetKind::Picker, [](Pval w) { return ui_picker_set_selected(w, I(0)); },
         Mark::Everything, [](const WidgetNode& n) { return std::get<kinds::Picker>(n.kind).selected == -1; }},
        {"slider_set_value", WidgetKind::Slider, [](Pval w) { return ui_slider_set_value(w, S("250")); },
         Mark::Everything, [](const WidgetNode& n) { return std::get<kinds::Slider>(n.kind).value == 100.0; }},
        {"text_set_content", WidgetKind::Text, [](Pval w) { return ui_text_set_content(w, S("new")); },
         Mark::Window, [](const WidgetNode& n) { return std::get<kinds::Text>(n.kind).text == "new"; }},
        {"text_set_content unchanged", WidgetKind::Text, [](Pval w) { return ui_textfield_set_text(w, S("")); },
         Mark::None, [](const WidgetNode& n) { return std::get<kinds::Text>(n.kind).text.empty(); }},
        {"set_placeholder", WidgetKind::TextArea, [](Pval w) { return ui_textfield_set_placeholder(w, S("hint")); },
         Mark::Window,
         [](const WidgetNode& n) { return std::get<kinds::TextArea>(n.kind).editor.placeholder == "hint"; }},
        {"set_alignment", WidgetKind::Row, [](Pval w) { return ui_widget_set_alignment(w, S("Space-Between")); },
         Mark::Window, style([](const WidgetStyle& s) { return s.justify == 4 && s.align_items == 4; })},
        {"set_alignment unknown", WidgetKind::Row, [](Pval w) { return ui_widget_set_alignment(w, S("sideways")); },
         Mark::None, style([](const WidgetStyle& s) { return s.justify == ALIGN_UNSET; })},
        {"set_background_color", WidgetKind::Button,
         [](Pval w) { return ui_widget_set_background_color(w, S("#ff0000")); }, Mark::Repaint,
         style([](const WidgetStyle& s) { return s.colors[0] == 0xFFFF0000u; })},
        {"set_background_color unchanged", WidgetKind::Button,
         [](Pval w) { return ui_widget_set_background_color(w, N()); }, Mark::None,
         style([](const WidgetStyle& s) { return !s.colors[0]; })},
        {"set_color", WidgetKind::Text, [](Pval w) { return ui_widget_set_color(w, S("@primary")); },
         Mark::Repaint, style([](const WidgetStyle& s) { return s.colors[1] && s.color_tokens[1] != 0; })},
        {"set_border", WidgetKind::Container, [](Pval w) { return ui_widget_set_border(w, I(2), S("red")); },
         Mark::Window, style([](const WidgetStyle& s) { return s.border_width == 2 && s.colors[2] && !s.no_border; })},
        {"set_border none", WidgetKind::Container, [](Pval w) { return ui_widget_set_border(w, I(0), S("?!")); },
         Mark::Window, style([](const WidgetStyle& s) { return s.no_border && !s.colors[2]; })},
        {"set_corner_radius", WidgetKind::Container, [](Pval w) { return ui_widget_set_corner_radius(w, F(6.7)); },
         Mark::Window, style([](const WidgetStyle& s) { return s.radius == 6; })},
        {"set_font_size", WidgetKind::Text, [](Pval w) { return ui_widget_set_font_size(w, S("18")); },
         Mark::Everything,
         [](const WidgetNode& n) { return n.style.font_size == 18 && std::get<kinds::Text>(n.kind).font_size == 18; }},
        {"set_spacing", WidgetKind::Grid, [](Pval w) { return ui_widget_set_spacing(w, I(9)); }, Mark::Window,
         [](const WidgetNode& n) { return std::get<kinds::Grid>(n.kind).spacing == 9; }},
        {"set_spacing stack", WidgetKind::Stack, [](Pval w) { return ui_widget_set_spacing(w, I(9)); },
         Mark::Window, [](const WidgetNode&) { return true; }},
        {"set_size", WidgetKind::Text, [](Pval w) { return ui_widget_set_size(w, I(30), N()); }, Mark::Window,
         style([](const WidgetStyle& s) { return s.width == 30 && !s.height; })},
        {"set_size nothing", WidgetKind::Text, [](Pval w) { return ui_widget_set_size(w, A(), N()); }, Mark::None,
         style([](const WidgetStyle& s) { return !s.width && !s.height; })},
        {"set_style", WidgetKind::Text,
         [](Pval w) {
             // The array is taken back from each tavun_array_set call, since the result and not
             // the old variable is the array that holds the new entry.
             Pval styles = tavun_new_array();
             styles = tavun_array_set(styles, S("color"), S("#0000ff"));
             styles = tavun_array_set(styles, S("padding"), L({I(4), I(8)}));
             // An entry under an int key names no style property. It must neither stop the other
             // entries from being applied nor change anything itself.
             styles = tavun_array_set(styles, I(0), S("ignored"));
             return tavun_ui_widget_set_style(w, styles);
         },
         Mark::Everything,
         style([](const WidgetStyle& s) {
             // A six-digit colour is stored with a full alpha byte on top, so #0000ff reads back
             // as 0xFF0000FF. The two padding values are spread as 4, 8, 4, 8, the same as for
             // ui_widget_set_padding.
             return s.colors[1] == 0xFF0000FFu && s.padding == std::array<int32_t, 4>{4, 8, 4, 8};
         })},
        {"set_style not an array", WidgetKind::Text, [](Pval w) { return ui_widget_set_style(w, S("color")); },
         Mark::Everything, style([](const WidgetStyle& s) { return !s.colors[1]; })},
    };
    for (const Row& r : rows) {
        // A new window and widget for each row: an unchanged value is skipped without a mark, so a
        // widget shared between rows would make the expected marks depend on their order.
        Placed p(r.kind);
        // A receiver with a further aux bit: returned exactly as passed.
        Pval receiver{p.w, make_tag(TAVUN_T_INT, TAVUN_AUX_WIDGET_HANDLE | 4)};
        Marks before = Marks::of(p.win);
        Pval result = r.call(receiver);
        Marks after = Marks::of(p.win);
        EXPECT_EQ(result.payload, receiver.payload) << r.name;
        EXPECT_EQ(result.tag, receiver.tag) << r.name;
        EXPECT_STREQ(mark_name(observed(before, after)), mark_name(r.mark)) << r.name;
        EXPECT_TRUE(r.effect(node(p.w))) << r.name;
    }
}

// The same colour again is no change: nothing is damaged or raised. A token
// reference and its current colour are different values.
TEST(UiEntries, ColourSettersSkipAnUnchangedColour) {
    Placed p(WidgetKind::Button);
    Pval w = handle_value(p.w);
    ui_widget_set_background_color(w, S("#ff0000"));
    Marks before = Marks::of(p.win);
    // The int has no alpha byte, yet it must end up as the same stored 0xFFFF0000 as the text
    // form; otherwise the comparison would see a new colour and damage the window.
    ui_widget_set_background_color(w, I(0xff0000));  // the same colour written as an int
    EXPECT_STREQ(mark_name(observed(before, Marks::of(p.win))), "none");
    ui_widget_set_color(w, S("@text"));
    before = Marks::of(p.win);
    ui_widget_set_color(w, S("@text"));
    EXPECT_STREQ(mark_name(observed(before, Marks::of(p.win))), "none");
    // Slot 1 of colors is the text colour, slot 0 the background and slot 2 the border. The token
    // set just above has already been resolved to a concrete colour here, so the optional holds a
    // value that can be passed back as an int.
    uint32_t literal = *node(p.w).style.colors[1];
    before = Marks::of(p.win);
    ui_widget_set_color(w, I(literal));  // the token's colour, but no longer following the theme
    EXPECT_STREQ(mark_name(observed(before, Marks::of(p.win))), "P");
    // A token entry of 0 means the colour is a literal. The comparison has to cover this entry as
    // well as the colour, because the colour alone did not change in the last call.
    EXPECT_EQ(node(p.w).style.color_tokens[1], 0);
}

TEST(UiEntries, SettersOnHandleZeroChangeNothing) {
    // The number of widgets is compared before and after, so a call that created a node for the
    // unknown id would be noticed even though its answer looks right.
    size_t before = with_context([](UiContext& c) { return c.widgets.size(); });
    const std::function<Pval()> calls[] = {
        [] { return ui_text_set_content(I(0), S("x")); },
        [] { return ui_window_set_content(I(0), I(0)); },
        [] { return ui_container_add_child(I(0), I(0)); },
        [] { return ui_widget_set_padding(I(0), I(4), A(), A(), A()); },
        [] { return ui_widget_set_style(I(0), L({})); },
        [] { return ui_checkbox_set_checked(I(0), I(1)); },
        [] { return ui_widget_set_background_color(I(0), S("red")); },
    };
    for (const auto& call : calls) {
        Pval r = call();
        // The answer is the plain int 0 that went in. Its tag must not gain the widget handle mark
        // on the way, or later code would take it for a widget.
        EXPECT_EQ(r.tag, TAVUN_T_INT);
        EXPECT_EQ(r.payload, 0u);
    }
    EXPECT_EQ(with_context([](UiContext& c) { return c.widgets.size(); }), before);
}

TEST(UiEntries, WindowContentOnlyForAWindow) {
    WidgetId win = id_of(ui_window_create(S("w"), I(300), I(300)));
    WidgetId col = make(WidgetKind::Column), text = make(WidgetKind::Text), other = make(WidgetKind::Text);
    ASSERT_TRUE(widgets::add_child(col, text));
    // Another kind as the first id: the widget is adopted under it (it
    // leaves its former parent) without becoming listed content.
    ui_window_set_content(handle_value(col), handle_value(other));
    EXPECT_EQ(node(other).parent, OptId(col));
    // The parent link and the child list differ on purpose here: other points to the Column, but
    // the Column still lists just the text. Code that walks the tree downwards does not reach
    // other this way.
    EXPECT_EQ(kind<kinds::Column>(col).children, std::vector<WidgetId>{text});
    ui_window_set_content(handle_value(text), handle_value(other));
    EXPECT_EQ(node(other).parent, OptId(text));
    // Never under itself or a widget inside it.
    ui_window_set_content(handle_value(text), handle_value(col));
    // The Column contains the text, so adopting it under that text would close a loop of parents.
    // The call is refused and the Column stays without a parent.
    EXPECT_FALSE(node(col).parent);
    ui_window_set_content(handle_value(other), handle_value(other));
    // A widget is refused as its own parent too, and the refusal keeps the link it had, which is
    // still the text from the earlier call.
    EXPECT_EQ(node(other).parent, OptId(text));
    EXPECT_EQ(kind<kinds::Column>(col).children, std::vector<WidgetId>{text});
    // A Window takes it and it leaves its former parent.
    tavun_ui_window_set_content(I(static_cast<int64_t>(win)), handle_value(text));
    EXPECT_EQ(kind<kinds::Window>(win).content, OptId(text));
    EXPECT_EQ(node(text).parent, OptId(win));
    // Moving to the window has to remove the text from the list of its old parent as well; a
    // leftover entry would put one widget in two places.
    EXPECT_TRUE(kind<kinds::Column>(col).children.empty());
    // Replacing the content releases the old one.
    ui_window_set_content(handle_value(win), handle_value(other));
    EXPECT_EQ(kind<kinds::Window>(win).content, OptId(other));
    // The new content was a child of the old content until now. It moves up to the window, and the
    // text it came from ends up with no parent at all.
    EXPECT_FALSE(node(text).parent);
}

TEST(UiEntries, PaddingShorthand) {
    using E = std::array<int32_t, 4>;
    // a to d are the four arguments in order, with absent ones left out by the caller. An empty
    // want means that the call is refused as a whole.
    struct Row {
        const char* name;
        Pval a, b, c, d;
        std::optional<E> want;  // none: rejected, nothing changes and nothing is marked
    };
    // A lone argument must be an int or a non-empty array. The float 8.0 is refused alone, yet 1.9
    // is accepted as 1 once other sides come with it. Missing sides are filled from the opposite
    // one: 3, 4, 5 gives 3, 4, 5, 4 and 1, 2 gives 1, 2, 1, 2. A fifth array element is dropped,
    // and a null first side counts as 0 if the second is given.
    const Row rows[] = {
        {"float alone", F(8.0), A(), A(), A(), std::nullopt},
        {"string alone", S("8"), N(), N(), N(), std::nullopt},
        {"empty array", L({}), A(), A(), A(), std::nullopt},
        {"null alone", N(), A(), A(), A(), std::nullopt},
        {"int alone", I(5), A(), A(), A(), E{5, 5, 5, 5}},
        {"two values", L({I(4), I(8)}), A(), A(), A(), E{4, 8, 4, 8}},
        {"three values", L({I(1), I(2), I(3)}), A(), A(), A(), E{1, 2, 3, 2}},
        {"five values", L({I(1), I(2), I(3), I(4), I(5)}), A(), A(), A(), E{1, 2, 3, 4}},
        {"array wins over the rest", L({I(7)}), I(1), I(2), I(3), E{7, 7, 7, 7}},
        {"ints 1 2", I(1), I(2), A(), A(), E{1, 2, 1, 2}},
        {"three ints", I(3), I(4), I(5), A(), E{3, 4, 5, 4}},
        {"four forms", F(1.9), S("2"), I(3), I(4), E{1, 2, 3, 4}},
        {"null top", N(), I(6), A(), A(), E{0, 6, 0, 6}},
        {"edge insets all", ui_edge_insets_all(I(9)), A(), A(), A(), E{9, 9, 9, 9}},
        {"edge insets symmetric", ui_edge_insets_symmetric(I(2), I(10)), A(), A(), A(), E{2, 10, 2, 10}},
    };
    for (const Row& r : rows) {
        Placed p(WidgetKind::Container);
        // No row wants -1, so these values show whether the call wrote anything. With the default
        // of zeros a refused call could not be told from one that stored zeros.
        with_context([&](UiContext& c) { c.find(p.w)->style.padding = {-1, -1, -1, -1}; });
        Marks before = Marks::of(p.win);
        Pval out = ui_widget_set_padding(handle_value(p.w), r.a, r.b, r.c, r.d);
        Marks after = Marks::of(p.win);
        EXPECT_EQ(out.payload, p.w) << r.name;
        EXPECT_EQ(node(p.w).style.padding, r.want.value_or(E{-1, -1, -1, -1})) << r.name;
        EXPECT_STREQ(mark_name(observed(before, after)), mark_name(r.want ? Mark::Window : Mark::None)) << r.name;
    }
}

TEST(UiEntries, EdgeInsetListsHoldTheValuesAsGiven) {
    // The inset helpers do no conversion: 2.5 stays a float and the text 4 stays text inside the
    // list. Turning them into pixel numbers is left to the padding setter that receives the list.
    Pval all = ui_edge_insets_all(F(2.5));
    ASSERT_EQ(type_code(all), TAVUN_T_ARRAY);
    EXPECT_EQ(oracle::typed_dump(all), oracle::typed_dump(L({F(2.5)})));
    Pval sym = ui_edge_insets_symmetric(S("4"), A());
    // An absent argument cannot sit in a list as such, so it is stored as null; the list keeps its
    // two elements.
    EXPECT_EQ(oracle::typed_dump(sym), oracle::typed_dump(L({S("4"), N()})));
}

TEST(UiEntries, GettersAndTheirNeutralResults) {
    WidgetId cb = id_of(ui_checkbox_create(S("c"), I(1), A()));
    WidgetId picker = id_of(ui_picker_create(L({S("a"), S("b")}), I(1), A()));
    WidgetId slider = id_of(ui_slider_create(I(0), I(10), I(4), A()));
    WidgetId text = id_of(ui_text_create(S("hi")));
    WidgetId row = make(WidgetKind::Row);
    EXPECT_EQ(ui_checkbox_get_checked(handle_value(cb)).payload, 1u);
    EXPECT_EQ(value::int_of(tavun_ui_picker_get_selected(handle_value(picker))), 1);
    EXPECT_EQ(value::float_of(tavun_ui_slider_get_value(handle_value(slider))), 4.0);
    EXPECT_EQ(str(ui_text_get_content(handle_value(text))), "hi");
    // The text getter serves a Picker as well: with index 1 selected it answers the second
    // option's label.
    EXPECT_EQ(str(tavun_ui_textfield_get_text(handle_value(picker))), "b");
    // Unknown widgets and kinds the getter does not serve.
    for (Pval w : {I(0), handle_value(row)}) {
        // The Row shows that a widget of an unsuitable kind is treated just like an unknown id:
        // false, -1 for no selection, and null for the slider value and the text. None of these
        // getters reports an error.
        EXPECT_EQ(ui_checkbox_get_checked(w).tag, TAVUN_T_BOOL);
        EXPECT_EQ(ui_checkbox_get_checked(w).payload, 0u);
        EXPECT_EQ(value::int_of(ui_picker_get_selected(w)), -1);
        EXPECT_EQ(type_code(ui_slider_get_value(w)), TAVUN_T_NULL);
        EXPECT_EQ(type_code(ui_text_get_content(w)), TAVUN_T_NULL);
    }
}

// ---- headless dispatch ----

TEST(UiEntries, DispatchCheckboxTogglesAndReportsEachState) {
    Callbacks cbs;
    WidgetId cb = id_of(ui_checkbox_create(S("c"), A(), cbs.one));
    // Read after the checkbox exists, so what its creation raised is not counted. The later checks
    // count from this one number: two dispatches make it +2 and the one on an unknown id +3.
    uint64_t layout = refresh::layout_revision();
    Pval first = ui_dispatch_checkbox(handle_value(cb));
    Pval second = tavun_ui_dispatch_checkbox(handle_value(cb));
    EXPECT_EQ(first.payload, 1u);
    EXPECT_EQ(second.payload, 0u);
    EXPECT_EQ(refresh::layout_revision(), layout + 2);
    ASSERT_EQ(g_calls.size(), 2u);
    // The tag is compared exactly: the callback receives a bool, not an int 1. The argument is the
    // state after the toggle, so the calls see true and then false.
    EXPECT_EQ(g_calls[0][0].tag, TAVUN_T_BOOL);
    EXPECT_EQ(g_calls[0][0].payload, 1u);
    EXPECT_EQ(g_calls[1][0].payload, 0u);
    // An unknown widget answers true, fires nothing and still relays out.
    g_calls.clear();
    Pval unknown = ui_dispatch_checkbox(I(0));
    EXPECT_EQ(unknown.tag, TAVUN_T_BOOL);
    EXPECT_EQ(unknown.payload, 1u);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(refresh::layout_revision(), layout + 3);
}

TEST(UiEntries, DispatchPickerAndSliderPassTheStoredValue) {
    Callbacks cbs;
    // want is used twice, for the result and for the argument the callback got. Both have to be
    // the value as stored after clamping, not the one passed in.
    struct Row {
        const char* name;
        std::function<Pval()> dispatch;
        Pval want;  // the result and the callback's argument
    };
    WidgetId picker = id_of(ui_picker_create(L({S("a"), S("b"), S("c")}), I(0), cbs.one));
    WidgetId slider = id_of(ui_slider_create(I(0), I(10), I(2), cbs.one));
    WidgetId plain = id_of(ui_slider_create(I(0), I(10), I(2), A()));
    // The rows share one picker and one slider and run in order, but each sets a value outright,
    // so no row depends on the one before. With three options index 7 becomes 2, and -5 becomes
    // -1, the value for no selection. On the 0..10 slider 25 becomes 10.0, and text that is no
    // number counts as 0.0.
    const Row rows[] = {
        {"picker in range", [&] { return ui_dispatch_picker(handle_value(picker), I(1)); }, I(1)},
        {"picker clamps high", [&] { return ui_dispatch_picker(handle_value(picker), I(7)); }, I(2)},
        {"picker clamps low", [&] { return tavun_ui_dispatch_picker(handle_value(picker), I(-5)); }, I(-1)},
        {"picker text index", [&] { return ui_dispatch_picker(handle_value(picker), S("1")); }, I(1)},
        {"slider above max", [&] { return ui_dispatch_slider(handle_value(slider), I(25)); }, F(10.0)},
        {"slider text", [&] { return tavun_ui_dispatch_slider(handle_value(slider), S("3.5")); }, F(3.5)},
        {"slider 'abc'", [&] { return ui_dispatch_slider(handle_value(slider), S("abc")); }, F(0.0)},
    };
    for (const Row& r : rows) {
        g_calls.clear();
        Pval out = r.dispatch();
        // The typed dump includes the type, so a picker answering the float 1.0 instead of the int
        // 1 would fail here.
        EXPECT_EQ(oracle::typed_dump(out), oracle::typed_dump(r.want)) << r.name;
        ASSERT_EQ(g_calls.size(), 1u) << r.name;
        EXPECT_EQ(oracle::typed_dump(g_calls[0][0]), oracle::typed_dump(r.want)) << r.name;
    }
    // Without a callback nothing is called; unknown widgets answer neutrally.
    g_calls.clear();
    // The value is clamped and stored even when there is no callback to tell: -3 on the 0..10
    // slider answers 0.0.
    EXPECT_EQ(value::float_of(ui_dispatch_slider(handle_value(plain), I(-3))), 0.0);
    EXPECT_EQ(value::int_of(ui_dispatch_picker(I(0), I(1))), -1);
    EXPECT_EQ(type_code(ui_dispatch_slider(I(0), I(1))), TAVUN_T_NULL);
    EXPECT_TRUE(g_calls.empty());
}

TEST(UiEntries, DispatchClickReturnsTheCallbacksResult) {
    Callbacks cbs;
    WidgetId button = id_of(ui_button_create(S("b"), cbs.none));
    Pval r = ui_dispatch_click(handle_value(button));
    EXPECT_EQ(str(r), "clicked");
    EXPECT_EQ(g_calls.size(), 1u);
    // Any widget may be made clickable; the enabled state does not matter.
    WidgetId text = make(WidgetKind::Text);
    ui_button_set_on_click(handle_value(text), cbs.none);
    // Disabling a widget affects real input; this headless dispatch goes straight to the callback,
    // so the call must still arrive.
    with_context([&](UiContext& c) { c.find(text)->enabled = false; });
    EXPECT_EQ(str(tavun_ui_dispatch_click(handle_value(text))), "clicked");
    EXPECT_EQ(g_calls.size(), 2u);
    // Without a callback, or an unknown widget: null and no call.
    WidgetId bare = id_of(ui_button_create(S("b"), A()));
    // Taken after the last widget is made, so the two clicks that find no callback are the only
    // thing that could raise it.
    uint64_t data = refresh::data_revision();
    EXPECT_EQ(type_code(ui_dispatch_click(handle_value(bare))), TAVUN_T_NULL);
    EXPECT_EQ(type_code(ui_dispatch_click(I(0))), TAVUN_T_NULL);
    EXPECT_EQ(refresh::data_revision(), data);
    EXPECT_EQ(g_calls.size(), 2u);
}

TEST(UiEntries, DispatchCallbacksRunWithTheContextFree) {
    Callbacks cbs;
    WidgetId cb = id_of(ui_checkbox_create(S("c"), A(), cbs.builds));
    // The callback returned null, but the dispatch answers the new checked state, 1, as it does
    // for any other callback.
    EXPECT_EQ(ui_dispatch_checkbox(handle_value(cb)).payload, 1u);
    ASSERT_EQ(g_calls.size(), 1u);
    // The widget made inside the callback is complete and stays in the tree's context after the
    // dispatch has returned. The call count is asserted first, which proves that g_made was
    // written by this test.
    EXPECT_EQ(kind<kinds::Text>(id_of(g_made)).text, "made in a callback");
}

TEST(UiEntries, ACallbackThatThrowsLeavesAfterTheChangeAndBeforeTheRelayout) {
    Callbacks cbs;
    WidgetId cb = id_of(ui_checkbox_create(S("c"), A(), cbs.throws));
    uint64_t layout = refresh::layout_revision();
    bool threw = false;
    // Caught by hand and not with EXPECT_THROW, because the thrown value itself is checked. The
    // flag then reports the case in which nothing was thrown at all.
    try {
        ui_dispatch_checkbox(handle_value(cb));
    } catch (const testsupport::TestThrown& t) {
        threw = true;
        EXPECT_EQ(str(t.value), "boom");
    }
    EXPECT_TRUE(threw);
    EXPECT_TRUE(kind<kinds::Checkbox>(cb).checked);  // changed first
    EXPECT_EQ(refresh::layout_revision(), layout);    // no relayout after the throw
    EXPECT_EQ(g_calls.size(), 1u);
}

// ---- layout report and state ----

TEST(UiEntries, LayoutInfoIsCompactJsonInItsOrder) {
    // The expected texts come from PHP's own json_encode, so the test needs a PHP to run.
    TAVUN_REQUIRE_PHP();
    struct Row {
        Rect rect;
        std::array<int32_t, 4> padding, margin;
    };
    // Covers zeros, negative numbers and both ends of the int32 range. The smallest one is written
    // as a subtraction because 2147483648 does not fit an int, and the minus sign would be applied
    // only after that.
    const Row rows[] = {
        {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {{3, -4, 50, 20}, {1, 2, 3, 4}, {-1, 0, 0, 2147483647}},
        {{-2147483647 - 1, 7, 0, 99}, {12, 12, 12, 12}, {-5, -6, -7, -8}},
    };
    std::vector<std::string> exprs, ours;
    for (const Row& r : rows) {
        WidgetId w = make(WidgetKind::Column);
        // The geometry is written into the node directly. A layout pass would replace these
        // extreme numbers with real positions.
        with_context([&](UiContext& c) {
            WidgetNode& n = *c.find(w);
            n.rect = r.rect;
            n.style.padding = r.padding;
            n.style.margin = r.margin;
        });
        ours.push_back(str(ui_get_layout_info(handle_value(w))));
        auto four = [](const std::array<int32_t, 4>& e) {
            return "[" + std::to_string(e[0]) + "," + std::to_string(e[1]) + "," + std::to_string(e[2]) + "," +
                   std::to_string(e[3]) + "]";
        };
        // Builds the PHP array with the same keys in the order the report must use, since the
        // results are compared as text: a different order or a stray space fails.
        exprs.push_back("json_encode(['x'=>" + std::to_string(r.rect.x) + ",'y'=>" + std::to_string(r.rect.y) +
                        ",'width'=>" + std::to_string(r.rect.width) + ",'height'=>" + std::to_string(r.rect.height) +
                        ",'padding'=>" + four(r.padding) + ",'margin'=>" + four(r.margin) + "])");
    }
    std::vector<std::string> php = oracle::php_eval(exprs);
    // The answers are matched to the widgets by index, so a short reply has to stop the test
    // before the loop reads past its end.
    ASSERT_EQ(php.size(), ours.size());
    for (size_t i = 0; i < ours.size(); i++) EXPECT_EQ(ours[i], php[i]);
    // One report is also spelled out in full. A mistake in building the PHP expressions could
    // otherwise hide behind two texts that agree with each other.
    EXPECT_EQ(ours[0], R"({"x":0,"y":0,"width":0,"height":0,"padding":[0,0,0,0],"margin":[0,0,0,0]})");
}

TEST(UiEntries, LayoutInfoOfAnUnknownWidgetAndBeforeAnyLayout) {
    EXPECT_EQ(str(ui_get_layout_info(I(0))), "{}");
    EXPECT_EQ(str(tavun_ui_get_layout_info(A())), "{}");
    // A widget of a window never laid out: zeros and its real insets.
    WidgetId win = id_of(ui_window_create(S("w"), I(300), I(200)));
    WidgetId col = id_of(ui_column_create(I(0), I(5)));
    ui_window_set_content(handle_value(win), handle_value(col));
    // The Column's padding of 5 is stored at creation and reported from the style, while the
    // rectangle stays zero until a layout has placed the widget.
    EXPECT_EQ(str(ui_get_layout_info(handle_value(col))),
              R"({"x":0,"y":0,"width":0,"height":0,"padding":[5,5,5,5],"margin":[0,0,0,0]})");
}

// A stored value is the context's own root: collections that run after it
// was stored (each store into a Rooted passes a safepoint, which collects
// under collector stress) leave it readable.
TEST(UiEntries, StateValuesOutliveCollections) {
    // At 100 bytes the text cannot fit into the value's own two words, so the collector has to
    // keep it alive. A short text could pass without being kept as a root.
    const std::string long_text(100, 'k');
    ui_set_state(S("kept"), value::from_str(long_text));
    testsupport::Rooted tick = I(0);
    // The stored ints do not matter; the three assignments give the collector its chances to run
    // between storing the state and reading it back.
    for (int i = 1; i <= 3; i++) tick = I(i);
    EXPECT_EQ(str(ui_get_state(S("kept"))), long_text);
}

TEST(UiEntries, StateMapKeysAndValues) {
    on_fresh_thread([] {
        // Read on the thread that makes the calls, before the first of them, for the check at the
        // end that no state call raised it.
        uint64_t data = refresh::data_revision();
        EXPECT_EQ(type_code(ui_get_state(S("never"))), TAVUN_T_NULL);
        Pval v = S("first value, long enough to live on the heap");
        Pval r = ui_set_state(S("k"), v);
        // Setting a state value hands back the value, not the key, and with the same payload: the
        // very same string and not a copy of it.
        EXPECT_EQ(r.payload, v.payload);  // the argument as passed
        EXPECT_EQ(r.tag, v.tag);
        tavun_ui_set_state(S("k"), I(2));  // replaces
        EXPECT_EQ(value::int_of(ui_get_state(S("k"))), 2);
        // Absent, null and arrays all name the empty key.
        ui_set_state(A(), I(10));
        // One value stored under an absent key is read back through null, a list and the empty
        // string. The list's contents play no part, or this one would find the value stored under
        // k.
        EXPECT_EQ(value::int_of(tavun_ui_get_state(N())), 10);
        EXPECT_EQ(value::int_of(ui_get_state(L({S("k")}))), 10);
        EXPECT_EQ(value::int_of(ui_get_state(S(""))), 10);
        // Ints name their decimal text.
        ui_set_state(I(5), S("five"));
        // The key was given as the int 5 and is found under the text 5, so the two forms share one
        // entry.
        EXPECT_EQ(str(ui_get_state(S("5"))), "five");
        // The state is no part of the tree: nothing is marked.
        EXPECT_EQ(refresh::data_revision(), data);
    });
}

}  // namespace

namespace {

// What a widget holds, as one comparable text.
std::string fingerprint(WidgetId id) {
    // The widget's id is left out, so two widgets made one after the other can compare equal. The
    // getters for the other kinds are included as well: their neutral answers must match too.
    // Layout info adds the rectangle, padding and margin.
    WidgetNode n = node(id);
    std::optional<std::string> text = widgets::get_text(id);
    return std::to_string(n.kind.index()) + "|" + text.value_or("<none>") + "|" +
           oracle::typed_dump(widgets::get_value(id)) + "|" + std::to_string(widgets::get_checked(id)) + "|" +
           std::to_string(widgets::get_selected(id)) + "|" + str(ui_get_layout_info(handle_value(id)));
}

// Each second name does what its twin does: both run on equal fresh
// widgets with the same arguments and must leave equal widgets and
// results.
TEST(UiEntries, SecondNamesBehaveAsTheirTwins) {
    using Creator = std::function<Pval()>;
    // Each pair is given equal arguments. Where a creator takes a callback the pair passes none,
    // because a fingerprint does not show one.
    const std::pair<Creator, Creator> creators[] = {
        {[] { return ui_window_create(S("w"), I(300), I(200)); },
         [] { return tavun_ui_window_create(S("w"), I(300), I(200)); }},
        {[] { return ui_button_create(S("b"), A()); }, [] { return tavun_ui_button_create(S("b"), A()); }},
        {[] { return ui_checkbox_create(S("c"), I(1), A()); },
         [] { return tavun_ui_checkbox_create(S("c"), I(1), A()); }},
        {[] { return ui_column_create(I(3), I(4)); }, [] { return tavun_ui_column_create(I(3), I(4)); }},
        {[] { return ui_row_create(I(3), I(4)); }, [] { return tavun_ui_row_create(I(3), I(4)); }},
        {[] { return ui_image_create(S("i"), I(5), I(6)); },
         [] { return tavun_ui_image_create(S("i"), I(5), I(6)); }},
        {[] { return ui_picker_create(S("a,b"), I(1), A()); },
         [] { return tavun_ui_picker_create(S("a,b"), I(1), A()); }},
        {[] { return ui_scrollview_create(A()); }, [] { return tavun_ui_scrollview_create(A()); }},
        {[] { return ui_slider_create(I(0), I(9), I(4), A()); },
         [] { return tavun_ui_slider_create(I(0), I(9), I(4), A()); }},
        {[] { return ui_text_create(S("t")); }, [] { return tavun_ui_text_create(S("t")); }},
        {[] { return ui_textfield_create(S("p"), A()); }, [] { return tavun_ui_textfield_create(S("p"), A()); }},
    };
    for (const auto& [a, b] : creators) EXPECT_EQ(fingerprint(id_of(a())), fingerprint(id_of(b())));

    using Op = std::function<Pval(Pval)>;
    // first and second are the two names for one operation; each is run on its own new widget of
    // the given kind.
    struct Pair {
        WidgetKind kind;
        Op first, second;
    };
    // The arguments are chosen to change something or to need clamping: index 3 with two options,
    // or 300 on a slider that ends at 100. A twin that skipped the clamp would leave a different
    // fingerprint.
    const Pair ops[] = {
        {WidgetKind::Checkbox, [](Pval w) { return ui_checkbox_set_checked(w, I(1)); },
         [](Pval w) { return tavun_ui_checkbox_set_checked(w, I(1)); }},
        {WidgetKind::Checkbox, [](Pval w) { return ui_checkbox_get_checked(w); },
         [](Pval w) { return tavun_ui_checkbox_get_checked(w); }},
        {WidgetKind::Checkbox, [](Pval w) { return ui_dispatch_checkbox(w); },
         [](Pval w) { return tavun_ui_dispatch_checkbox(w); }},
        {WidgetKind::Picker, [](Pval w) { return ui_picker_set_selected(w, I(-1)); },
         [](Pval w) { return tavun_ui_picker_set_selected(w, I(-1)); }},
        {WidgetKind::Picker, [](Pval w) { return ui_picker_get_selected(w); },
         [](Pval w) { return tavun_ui_picker_get_selected(w); }},
        {WidgetKind::Picker, [](Pval w) { return ui_dispatch_picker(w, I(3)); },
         [](Pval w) { return tavun_ui_dispatch_picker(w, I(3)); }},
        {WidgetKind::Slider, [](Pval w) { return ui_slider_set_value(w, I(30)); },
         [](Pval w) { return tavun_ui_slider_set_value(w, I(30)); }},
        {WidgetKind::Slider, [](Pval w) { return ui_slider_get_value(w); },
         [](Pval w) { return tavun_ui_slider_get_value(w); }},
        {WidgetKind::Slider, [](Pval w) { return ui_dispatch_slider(w, I(300)); },
         [](Pval w) { return tavun_ui_dispatch_slider(w, I(300)); }},
        {WidgetKind::TextField, [](Pval w) { return ui_text_set_content(w, S("x")); },
         [](Pval w) { return tavun_ui_text_set_content(w, S("x")); }},
        {WidgetKind::TextField, [](Pval w) { return ui_text_set_content(w, S("y")); },
         [](Pval w) { return tavun_ui_textfield_set_text(w, S("y")); }},
        {WidgetKind::TextField, [](Pval w) { return ui_text_set_content(w, S("z")); },
         [](Pval w) { return ui_textfield_set_text(w, S("z")); }},
        {WidgetKind::Text, [](Pval w) { return ui_text_get_content(w); },
         [](Pval w) { return tavun_ui_text_get_content(w); }},
        {WidgetKind::Text, [](Pval w) { return ui_text_get_content(w); },
         [](Pval w) { return tavun_ui_textfield_get_text(w); }},
        {WidgetKind::Text, [](Pval w) { return ui_text_get_content(w); },
         [](Pval w) { return ui_textfield_get_text(w); }},
        {WidgetKind::Text, [](Pval w) { return ui_widget_set_style(w, L({})); },
         [](Pval w) { return tavun_ui_widget_set_style(w, L({})); }},
        {WidgetKind::Text, [](Pval w) { return ui_get_layout_info(w); },
         [](Pval w) { return tavun_ui_get_layout_info(w); }},
        {WidgetKind::Text, [](Pval w) { return ui_dispatch_click(w); },
         [](Pval w) { return tavun_ui_dispatch_click(w); }},
    };
    for (const Pair& p : ops) {
        // Makes one widget in the starting state the operations need. Called twice per pair, so
        // that what the first name changes is not already in place for the second; a toggle run
        // twice on one checkbox would cancel itself out.
        auto fresh = [&] {
            WidgetId id = make(p.kind);
            with_context([&](UiContext& c) {
                WidgetNode& n = *c.find(id);
                // Without options the picker operations would all end at -1, and an empty text
                // would make the getters agree for the wrong reason. get_if leaves the other kinds
                // as they were made.
                if (auto* k = std::get_if<kinds::Picker>(&n.kind)) k->options = {"a", "b"};
                if (auto* t = std::get_if<kinds::Text>(&n.kind)) t->text = "text";
            });
            return id;
        };
        WidgetId a = fresh(), b = fresh();
        Pval ra = p.first(handle_value(a)), rb = p.second(handle_value(b));
        // A handle result names its own widget; anything else must be equal.
        if (!is_handle_value(ra)) {
            EXPECT_EQ(oracle::typed_dump(ra), oracle::typed_dump(rb)) << kind_name(p.kind);
        }
        EXPECT_EQ(fingerprint(a), fingerprint(b)) << kind_name(p.kind);
    }
    // The window content twin.
    WidgetId w1 = id_of(ui_window_create(S("w"), I(200), I(200)));
    // Window content is tested outside the table because it needs two widgets per call, which the
    // one-argument Op cannot carry.
    WidgetId w2 = id_of(ui_window_create(S("w"), I(200), I(200)));
    WidgetId c1 = make(WidgetKind::Text), c2 = make(WidgetKind::Text);
    ui_window_set_content(handle_value(w1), handle_value(c1));
    tavun_ui_window_set_content(handle_value(w2), handle_value(c2));
    EXPECT_EQ(kind<kinds::Window>(w1).content, OptId(c1));
    EXPECT_EQ(kind<kinds::Window>(w2).content, OptId(c2));
    // State and container twins.
    tavun_ui_set_state(S("twin"), I(4));
    // Written through one name and read through the other, in both directions: the two names have
    // to share one map, not merely behave alike.
    EXPECT_EQ(value::int_of(ui_get_state(S("twin"))), 4);
    ui_set_state(S("twin"), I(5));
    EXPECT_EQ(value::int_of(tavun_ui_get_state(S("twin"))), 5);
    WidgetId col = make(WidgetKind::Column), kid = make(WidgetKind::Text);
    tavun_ui_container_add_child(handle_value(col), handle_value(kid));
    // The child must be in the Column's own list, which is what sets adding a child apart from the
    // mere adoption shown for ui_window_set_content.
    EXPECT_EQ(kind<kinds::Column>(col).children, std::vector<WidgetId>{kid});
}

}  // namespace
