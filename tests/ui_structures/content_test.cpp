// Structured content read from script values (trees, spans and markup,
// menus, string lists), the ListView row cache and its building pass, and
// the list, tree, split, scroll-view and grid methods.
#include <gtest/gtest.h>

#include "callable/callable.h"
#include "fixture.h"
#include "ui/exceptions/exceptions.h"
#include "ui/mod/present.h"
#include "ui/widgets/content.h"

using namespace structtest;
namespace w = tavun::ui::widgets;

namespace {

// ---- parsers ----

TEST(Content, Trees) {
    // The short form: a key with a list becomes a folder labelled by the key, and the list's
    // strings become its leaves, which get no icon.
    Pval docs = map({{"Docs", list({s("a.txt"), s("b.txt")})}});
    std::vector<TreeNode> t = w::parse_tree(docs);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].label, "Docs");
    EXPECT_EQ(t[0].icon, std::optional<std::string>("folder"));
    ASSERT_EQ(t[0].children.size(), 2u);
    EXPECT_EQ(t[0].children[1].label, "b.txt");
    EXPECT_EQ(str(t[0].children[1].value), "b.txt");  // a leaf's value is the value itself
    EXPECT_FALSE(t[0].children[0].icon);

    // The long form: each node is a map with its own label, icon, value, expanded flag and
    // children. Flags are read by truthiness, so the integer 1 expands the node.
    Pval labelled = list({map({{"label", s("Root")}, {"icon", s("home")}, {"value", i(7)}, {"expanded", i(1)},
                               {"children", list({map({{"label", s("Kid")}, {"children", s("not a list")}})})}})});
    t = w::parse_tree(labelled);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].label, "Root");
    EXPECT_EQ(t[0].icon, std::optional<std::string>("home"));
    EXPECT_EQ(value::int_of(t[0].value), 7);
    EXPECT_TRUE(t[0].expanded);
    ASSERT_EQ(t[0].children.size(), 1u);
    EXPECT_TRUE(t[0].children[0].children.empty());  // a non-array "children" gives none
    EXPECT_FALSE(t[0].children[0].expanded);
    // A value that is no array gives an empty tree and no error.
    EXPECT_TRUE(w::parse_tree(s("x")).empty());
}

TEST(Content, SpansAndMarkup) {
    struct Markup {
        const char* text;
        std::vector<std::tuple<std::string, bool, bool, bool>> spans;  // text, bold, italic, underline
    };
    // A marker switches its style on or off for the text after it, and a span ends wherever a
    // style changes. Spans without text are dropped, so "**" alone gives none. A marker that is
    // never closed styles the rest of the text. A single underscore is plain text, while a double
    // one underlines.
    const Markup cases[] = {
        {"a **b** *c*", {{"a ", false, false, false}, {"b", true, false, false}, {" ", false, false, false},
                         {"c", false, true, false}}},
        {"snake_case", {{"snake_case", false, false, false}}},
        {"__u__", {{"u", false, false, true}}},
        {"**", {}},
        {"***x", {{"x", true, true, false}}},  // "**" then "*"
        {"open **bold", {{"open ", false, false, false}, {"bold", true, false, false}}},
        {"é*ü*", {{"é", false, false, false}, {"ü", false, true, false}}},
    };
    for (const Markup& m : cases) {
        std::vector<RichSpan> got = w::parse_markup(m.text);
        // Stops on a wrong count, since the loop indexes both vectors with the same k.
        ASSERT_EQ(got.size(), m.spans.size()) << m.text;
        for (size_t k = 0; k < got.size(); k++) {
            const auto& [text, bold, italic, underline] = m.spans[k];
            EXPECT_EQ(got[k].text, text) << m.text;
            EXPECT_EQ(got[k].bold, bold) << m.text << " span " << k;
            EXPECT_EQ(got[k].italic, italic) << m.text << " span " << k;
            EXPECT_EQ(got[k].underline, underline) << m.text << " span " << k;
        }
    }
    // Each list item gives one span, even the integer, whose span has empty text, so the spans
    // keep the positions of their items.
    std::vector<RichSpan> spans = w::parse_spans(list({
        s("plain"),
        map({{"text", s("t")}, {"bold", i(1)}, {"color", s("#ff0000")}, {"size", i(0)}, {"onClick", s("f")},
             {"link", s("https://x.test")}}),
        map({{"link", s("https://y.test")}, {"fontSize", i(18)}}),
        i(5),
    }));
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(spans[0].text, "plain");
    EXPECT_TRUE(spans[1].bold);
    // A six-digit colour gets full alpha in the top byte: ff0000 becomes 0xFFFF0000.
    EXPECT_EQ(spans[1].color, std::optional<uint32_t>(0xFFFF0000u));
    EXPECT_EQ(spans[1].size, std::optional<int32_t>(0));  // 0 is a size, not absent
    EXPECT_EQ(str(*spans[1].on_click), "f");             // onClick wins over link
    // fontSize is read as another name for size, and a link serves as the click target when there
    // is no onClick.
    EXPECT_EQ(spans[2].size, std::optional<int32_t>(18));
    EXPECT_EQ(str(*spans[2].on_click), "https://y.test");
    EXPECT_EQ(spans[3].text, "");
    EXPECT_FALSE(spans[3].on_click);
    // A string is accepted in place of a list; a number gives no spans.
    EXPECT_EQ(w::parse_spans(s("**b**")).size(), 1u);
    EXPECT_TRUE(w::parse_spans(i(3)).empty());
}

TEST(Content, MenusAndStringLists) {
    // Three ways to write a separator come first among these items: "-", an empty string and a map
    // with separator set. A separator drops its label and is disabled.
    std::vector<MenuItem> m = w::parse_menu_items(list({
        s("-"),
        s(""),
        s("Open"),
        map({{"separator", b(true)}, {"label", s("ignored")}}),
        map({{"text", s("Save")}, {"shortcut", s("Cmd+S")}, {"checked", b(false)}, {"icon", s("save")},
             {"action", s("save_fn")}}),
        map({{"label", s("More")}, {"enabled", i(0)}, {"children", list({s("Sub")})}}),
    }));
    ASSERT_EQ(m.size(), 6u);
    for (size_t k : {0u, 1u, 3u}) {
        EXPECT_TRUE(m[k].separator) << k;
        EXPECT_FALSE(m[k].enabled) << k;
        EXPECT_EQ(m[k].label, "") << k;
        EXPECT_FALSE(m[k].checked) << k;
    }
    EXPECT_EQ(m[2].label, "Open");
    EXPECT_TRUE(m[2].enabled);
    EXPECT_FALSE(m[2].checked);  // not checkable
    // text is read as another name for label, and action becomes the item's callback.
    EXPECT_EQ(m[4].label, "Save");
    EXPECT_EQ(m[4].shortcut, "Cmd+S");
    // checked is an optional, and EXPECT_FALSE on it only tests that it is absent. An unchecked
    // item holds false, so it is compared as a whole optional.
    EXPECT_EQ(m[4].checked, std::optional<bool>(false));  // checkable, unchecked
    EXPECT_EQ(m[4].icon, std::optional<std::string>("save"));
    EXPECT_EQ(str(*m[4].callback), "save_fn");
    EXPECT_FALSE(m[5].enabled);
    ASSERT_EQ(m[5].submenu.size(), 1u);
    EXPECT_EQ(m[5].submenu[0].label, "Sub");
    // Menus need a list: a bare string gives no items, although the same string inside a list
    // gives one.
    EXPECT_TRUE(w::parse_menu_items(s("Open")).empty());
    EXPECT_TRUE(w::parse_menu_items(tavun_new_array()).empty());

    using L = std::vector<std::string>;
    // A string is split at commas, its parts are trimmed and empty ones dropped. The items of a
    // list are only turned into strings: spaces and empty strings stay, and 2 becomes "2".
    EXPECT_EQ(w::parse_string_list(s("a, b,,c ")), (L{"a", "b", "c"}));
    EXPECT_EQ(w::parse_string_list(s("a,,b")), (L{"a", "b"}));
    EXPECT_EQ(w::parse_string_list(list({s(" x "), s(""), i(2)})), (L{" x ", "", "2"}));
    EXPECT_EQ(w::parse_string_list(i(4)), L{});
}

// ---- the row cache ----

WidgetId list_view(uint64_t count, int32_t item_height, int32_t scroll, int32_t height) {
    // Sets the scroll offset and height directly, so the visible range can be tested without a
    // window or a layout. The builder is never called here, as these tests only ask which rows are
    // pending.
    kinds::ListView l;
    l.item_count = count;
    l.item_height = item_height;
    l.scroll_offset = scroll;
    l.item_builder = s("strlen");  // anything not null counts as a builder here
    WidgetId id = insert_widget(std::move(l));
    edit(id, [&](WidgetNode& n) { n.rect.height = height; });
    return id;
}

std::vector<uint64_t> pending_rows(WidgetId list) {
    return with_context([&](UiContext& c) {
        std::vector<uint64_t> rows;
        // The answer covers every list of the context, including those left by earlier cases of
        // the same test, so other lists are filtered out.
        for (const w::PendingRow& p : w::pending_list_items(c))
            if (p.list == list) rows.push_back(p.row);
        return rows;
    });
}

TEST(ListCache, VisibleRowsArePending) {
    struct Case {
        const char* what;
        uint64_t count;
        int32_t item_height, scroll, height;
        std::vector<uint64_t> rows;
    };
    // The range runs from scroll / item_height to (scroll + height) / item_height, both included,
    // cut at 0 and at the count. At offset 0 and height 200 the last row is 200 / 40 = 5, which
    // only touches the lower edge. At -100 it is 100 / 40 = 2; at -500 the end is still negative,
    // so there are no rows.
    const Case cases[] = {
        {"top of a long list", 1000, 40, 0, 200, {0, 1, 2, 3, 4, 5}},
        {"a row height of 0 counts as 1", 4, 0, 0, 3, {0, 1, 2, 3}},
        {"scrolled", 1000, 40, 400, 80, {10, 11, 12}},
        {"a negative offset starts at row 0", 1000, 40, -100, 200, {0, 1, 2}},
        {"far above the top: nothing", 1000, 40, -500, 200, {}},
        {"the count ends the range", 3, 40, 0, 200, {0, 1, 2}},
        {"no height: nothing", 1000, 40, 0, 0, {}},
    };
    for (const Case& c : cases) {
        WidgetId id = list_view(c.count, c.item_height, c.scroll, c.height);
        EXPECT_EQ(pending_rows(id), c.rows) << c.what;
    }
    WidgetId cached = list_view(1000, 40, 0, 200);
    WidgetId row = make(WidgetKind::Text);
    // A row with a stored widget is no longer pending, and storing makes the list the widget's
    // parent.
    with_context([&](UiContext& c) { w::store_list_item(c, cached, 2, row); });
    EXPECT_EQ(pending_rows(cached), (std::vector<uint64_t>{0, 1, 3, 4, 5}));
    EXPECT_EQ(node(row).parent, OptId(cached));
    WidgetId no_builder = list_view(10, 40, 0, 200);
    edit(no_builder, [](WidgetNode& n) { std::get<kinds::ListView>(n.kind).item_builder = value::null(); });
    EXPECT_TRUE(pending_rows(no_builder).empty());
}

TEST(ListCache, StoringRefusesCyclesAndKeepsOnePlacePerWidget) {
    kinds::Window win;
    WidgetId window = insert_widget(std::move(win));
    WidgetId list = list_view(10, 40, 0, 200);
    with_context([&](UiContext& c) {
        // The window has to be the list's parent first, or storing it as a row would not close a
        // cycle. All three stores below are refused without an error, and the window keeps having
        // no parent.
        c.adopt(window, list);
        w::store_list_item(c, list, 0, list);    // itself
        w::store_list_item(c, list, 1, window);  // its own ancestor
        w::store_list_item(c, list, 2, 999999999);
    });
    EXPECT_TRUE(kind<kinds::ListView>(list).item_widgets.empty());
    EXPECT_EQ(node(window).parent, OptId());

    WidgetId a = make(WidgetKind::Text), b2 = make(WidgetKind::Text);
    with_context([&](UiContext& c) {
        w::store_list_item(c, list, 0, a);
        w::store_list_item(c, list, 1, a);   // moves: row 0 loses it
        w::store_list_item(c, list, 1, b2);  // replaces without destroying
    });
    auto rows = kind<kinds::ListView>(list).item_widgets;
    EXPECT_EQ(rows, (std::map<uint64_t, WidgetId>{{1, b2}}));
    // The widget replaced in row 1 lives on without a parent, so whoever stored it may still use
    // it.
    EXPECT_TRUE(exists(a));
    EXPECT_EQ(node(a).parent, OptId());
    // Unlike replacing a row, invalidating destroys the cached widgets.
    with_context([&](UiContext& c) { w::invalidate_list(c, list); });
    EXPECT_FALSE(exists(b2));
    EXPECT_TRUE(kind<kinds::ListView>(list).item_widgets.empty());
}

TEST(ListCache, TrimKeepsRowsNearTheViewAndEveryVisibleRow) {
    struct Case {
        const char* what;
        int32_t height;
        size_t kept;  // rows 0 to 400 stored
    };
    // At the top (centre row 0): rows past 150 go, the one just stored too;
    // with a view tall enough to show 500 rows nothing visible goes.
    const Case cases[] = {{"view at the top", 200, 151}, {"tall view", 20000, 401}};
    // At the top, rows up to 150 away from row 0 stay: 0 to 150, which is 151 rows. A view of
    // 20000 shows 20000 / 40 = 500 rows, more than the 401 stored, so each one is visible and
    // kept.
    for (const Case& c : cases) {
        WidgetId list = list_view(1000, 40, 0, c.height);
        std::vector<WidgetId> rows;
        with_context([&](UiContext& ctx) {
            // Rows go in one at a time, as a scrolling list would add them, and their ids are kept
            // to look up the trimmed ones later.
            for (uint64_t r = 0; r <= 400; r++) {
                kinds::Text t;
                WidgetId id = ctx.insert(std::move(t));
                rows.push_back(id);
                w::store_list_item(ctx, list, r, id);
            }
        });
        auto cache = kind<kinds::ListView>(list).item_widgets;
        EXPECT_EQ(cache.size(), c.kept) << c.what;
        // Rows 150 and 151 are the two sides of the limit. A trimmed row's widget is destroyed,
        // not just taken out of the cache.
        EXPECT_EQ(exists(rows[150]), true) << c.what;
        EXPECT_EQ(exists(rows[151]), c.kept == 401) << c.what;
        EXPECT_EQ(exists(rows[400]), c.kept == 401) << c.what;
    }
}

// ---- the building pass ----

int g_builder_calls = 0;
std::vector<int64_t> g_built_rows;
Pval g_answer;  // what the builder answers

// Gives the same answer for each row and records which rows were asked for, so a test can see both
// the order and any second attempt.
Pval builder(Pval row) {
    g_builder_calls++;
    g_built_rows.push_back(value::int_of(row));
    return g_answer;
}
// Makes a new widget for each call and puts the row's index in its text, so a cached row can be
// matched to its number.
Pval make_row(Pval row) {
    g_builder_calls++;
    kinds::Text t;
    t.text = "row " + std::to_string(value::int_of(row));
    return insert_widget_value(std::move(t));
}
// Counts before it throws, so a test can tell how many rows the pass tried. The throw does not
// come back, hence no return value.
Pval throwing_builder(Pval) {
    g_builder_calls++;
    testsupport::test_throw_routine(value::from_str("builder failed"));
}

class ListBuild : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::install_test_guards();
        callable::register_function("struct_builder", reinterpret_cast<const void*>(&builder), 1, 0);
        callable::register_function("struct_make_row", reinterpret_cast<const void*>(&make_row), 1, 0);
        callable::register_function("struct_throwing", reinterpret_cast<const void*>(&throwing_builder), 1, 0);
    }
    void SetUp() override {
        g_builder_calls = 0;
        g_built_rows.clear();
        g_answer = value::null();
    }
};

// A window 200 high holding a ListView whose rows are 40 high: rows 0 to 5
// show.
std::pair<WidgetId, WidgetId> window_with_list(uint64_t count, Pval build) {
    // Sets no rect by hand, unlike list_view: the pass has to work out the list's height from the
    // window's 200. The item height stays at its default.
    kinds::Window win;
    win.width = win.current_width = 300;
    win.height = win.current_height = 200;
    WidgetId window = insert_widget(std::move(win));
    kinds::ListView l;
    l.item_count = count;
    l.item_builder = build;
    WidgetId list = insert_widget(std::move(l));
    with_context([&](UiContext& c) {
        c.adopt(window, list);
        std::get<kinds::Window>(c.find(window)->kind).content = list;
    });
    return {window, list};
}

TEST_F(ListBuild, AnswersThatAreNoWidgetLeaveTheRowEmptyAndThePassEnds) {
    struct Case {
        const char* what;
        // A function and not a value, so that the strings and arrays are created on the fresh
        // thread that uses them.
        std::function<Pval()> answer;
    };
    const Case cases[] = {
        {"null", [] { return value::null(); }},
        {"a string", [] { return s("row"); }},
        {"true", [] { return b(true); }},
        {"an array", [] { return list({i(1)}); }},
        {"an id nothing has", [] { return i(999999999); }},
    };
    for (const Case& c : cases) {
        SetUp();
        // A context of its own: the pass builds every list of the context.
        on_fresh_thread([&] {
            g_answer = c.answer();
            auto [window, lv] = window_with_list(1000, entry(&builder));
            // The pass returns the number of rows it stored, not the number it asked for: six
            // calls here and a result of 0.
            EXPECT_EQ(w::build_list_rows(window), 0u) << c.what;
            EXPECT_EQ(g_built_rows, (std::vector<int64_t>{0, 1, 2, 3, 4, 5})) << c.what;  // one attempt per row
            EXPECT_TRUE(kind<kinds::ListView>(lv).item_widgets.empty()) << c.what;
            EXPECT_EQ(w::build_list_rows(window), 0u) << c.what;  // the next pass asks again
            // Six rows asked in each of two passes. A refused answer is not remembered, so a
            // builder that has no widget yet gets another chance.
            EXPECT_EQ(g_builder_calls, 12) << c.what;
        });
    }
    // A handle is stored (with or without the mark), and the widget moves
    // under the list.
    for (bool marked : {true, false}) {
        SetUp();
        on_fresh_thread([&] {
            WidgetId some_widget = make(WidgetKind::Button);
            // The same widget id, once as a marked handle and once as a plain integer.
            g_answer = marked ? handle_value(some_widget) : i(static_cast<int64_t>(some_widget));
            // One row only: a widget has one place in the list, so giving it as the answer for
            // several rows would move it from row to row.
            auto [window, lv] = window_with_list(1, entry(&builder));
            EXPECT_EQ(w::build_list_rows(window), 1u);
            EXPECT_EQ(kind<kinds::ListView>(lv).item_widgets, (std::map<uint64_t, WidgetId>{{0, some_widget}}));
            EXPECT_EQ(node(some_widget).parent, OptId(lv));
        });
    }
}

TEST_F(ListBuild, BuiltRowsAreCachedUntilDiscarded) {
    // A context of its own: the pass builds every list of the context.
    on_fresh_thread([] {
        auto [window, list] = window_with_list(1000, entry(&make_row));
        // The first pass makes rows 0 to 5; the second finds them cached and calls no builder.
        EXPECT_EQ(w::build_list_rows(window), 6u);
        EXPECT_EQ(w::build_list_rows(window), 0u);
        EXPECT_EQ(g_builder_calls, 6);
        std::map<uint64_t, WidgetId> rows = kind<kinds::ListView>(list).item_widgets;
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(kind<kinds::Text>(rows[3]).text, "row 3");
        // The three names do the same: each destroys the cached widgets, and the next pass builds
        // all six visible rows again.
        for (const char* discard : {"reload", "refresh", "invalidate"}) {
            // Copied before the call, as the ids are needed afterwards to check that the widgets
            // are gone.
            std::map<uint64_t, WidgetId> before = kind<kinds::ListView>(list).item_widgets;
            call(list, discard);
            EXPECT_TRUE(kind<kinds::ListView>(list).item_widgets.empty()) << discard;
            for (const auto& [r, id] : before) EXPECT_FALSE(exists(id)) << discard;
            EXPECT_EQ(w::build_list_rows(window), 6u) << discard;
        }
        // Item 100 goes to the top of the view: 100 * 40 = 4000. The last visible row is (4000 +
        // 200) / 40 = 105.
        call(list, "scrollToItem", {i(100)});
        EXPECT_EQ(kind<kinds::ListView>(list).scroll_offset, 4000);
        EXPECT_EQ(w::build_list_rows(window), 6u);  // rows 100 to 105
        EXPECT_TRUE(kind<kinds::ListView>(list).item_widgets.count(105));
        // A negative count becomes 0. Stored as unsigned without that limit it would be a huge
        // number of rows.
        call(list, "setItemCount", {i(-5)});
        EXPECT_EQ(kind<kinds::ListView>(list).item_count, 0u);
        EXPECT_EQ(w::build_list_rows(window), 0u);
    });
}

TEST_F(ListBuild, RenderingAWindowBuildsItsVisibleRows) {
    on_fresh_thread([] {
        auto [window, lv] = window_with_list(1000, entry(&make_row));
        // No pass is started by hand here; rendering runs it, so the first frame already has its
        // rows.
        tavun::ui::present::render(window);
        EXPECT_EQ(kind<kinds::ListView>(lv).item_widgets.size(), 6u);
        EXPECT_EQ(g_builder_calls, 6);
        tavun::ui::present::render(window);  // cached: nothing is built again
        EXPECT_EQ(g_builder_calls, 6);
    });
}

TEST_F(ListBuild, ABuilderThatThrows) {
    on_fresh_thread([] {
        auto [window, list] = window_with_list(1000, entry(&throwing_builder));
        // Inside a native UI frame the first exception waits and the pass
        // stops at once.
        {
            // While this scope lives, an exception from a builder is kept as pending instead of
            // leaving the pass.
            tavun::ui::exceptions::Scope frame;
            EXPECT_EQ(w::build_list_rows(window), 0u);
        }
        // One call, not six: the pass does not go on to rows 1 to 5 while an exception waits.
        EXPECT_EQ(g_builder_calls, 1);
        auto e = tavun::ui::exceptions::take_pending();
        ASSERT_TRUE(e);
        EXPECT_EQ(str(*e), "builder failed");
        // Outside one it travels to the caller.
        EXPECT_THROW(w::build_list_rows(window), callable::ScriptThrow);
        // A failed build stores nothing, so row 0 was still pending for the second pass and its
        // builder threw again.
        EXPECT_TRUE(kind<kinds::ListView>(list).item_widgets.empty());
    });
}

TEST_F(ListBuild, ItemsWithoutABuilderBecomeTextRows) {
    // A context of its own: the pass builds every list of the context.
    on_fresh_thread([] {
        WidgetId lv = make(WidgetKind::ListView);
        // Without a builder the text rows are made at once, so no window, layout or pass is needed
        // to see them.
        call(lv, "setItems", {list({s("a"), s("b")})});
        auto l = kind<kinds::ListView>(lv);
        EXPECT_EQ(l.item_count, 2u);
        ASSERT_EQ(l.item_widgets.size(), 2u);
        WidgetNode row = node(l.item_widgets[1]);
        EXPECT_EQ(std::get<kinds::Text>(row.kind).text, "b");
        EXPECT_EQ(std::get<kinds::Text>(row.kind).font_size, 14);
        EXPECT_EQ(row.style.padding, (std::array<int32_t, 4>{0, 12, 0, 12}));
        EXPECT_EQ(row.parent, OptId(lv));
        // With a builder the items only count.
        call(lv, "setBuilder", {entry(&make_row)});
        // The builder set just before decides what this call does: the earlier text rows are gone,
        // and the new rows wait for a pass to build them.
        call(lv, "setItems", {list({s("x"), s("y"), s("z")})});
        EXPECT_EQ(kind<kinds::ListView>(lv).item_count, 3u);
        EXPECT_TRUE(kind<kinds::ListView>(lv).item_widgets.empty());
        // A value that is no list empties the view instead of keeping the old count of 3.
        call(lv, "setItems", {s("not a list")});
        EXPECT_EQ(kind<kinds::ListView>(lv).item_count, 0u);
    });
}

}  // namespace
