// Tree, split-view, scroll-view and grid methods: what each stores, with
// its defaults, clamps and the kinds it leaves alone.
#include <gtest/gtest.h>

#include <cmath>

#include "errors/errors.h"
#include "fixture.h"

using namespace structtest;

namespace {

TreeNode leaf(const char* label, bool expanded, std::vector<TreeNode> kids = {}) {
    TreeNode n;
    n.label = label;
    n.expanded = expanded;
    n.children = std::move(kids);
    return n;
}

// A node comes before its children and the children before the next sibling, so a holding b
// holding c, followed by d, reads a, b, c, d.
std::vector<bool> flags(const std::vector<TreeNode>& nodes) {
    std::vector<bool> out;
    for (const TreeNode& n : nodes) {
        out.push_back(n.expanded);
        for (bool f : flags(n.children)) out.push_back(f);
    }
    return out;
}

TEST(TreeMethods, ExpansionWalksTheWholeTree) {
    struct Case {
        const char* method;
        std::vector<Pval> args;
        bool expanded;
    };
    // The argument of the collapse and setExpanded cases contradicts the expected result on
    // purpose: a lone first argument must not be taken for the flag.
    const Case cases[] = {
        {"expandAll", {}, true},
        {"collapseAll", {}, false},
        {"expand", {}, true},
        {"collapse", {b(true)}, false},
        // The flag is read from the second argument.
        {"expand", {i(0), b(false)}, false},
        {"setExpanded", {b(false)}, true},
    };
    for (const Case& c : cases) {
        kinds::TreeView t;
        // a, b and c start in the opposite state, three levels deep, and d already in the wanted
        // one. A method that stops at the roots leaves b and c wrong, and one that toggles spoils
        // d.
        t.roots = {leaf("a", !c.expanded, {leaf("b", !c.expanded, {leaf("c", !c.expanded)})}), leaf("d", c.expanded)};
        WidgetId id = insert_widget(std::move(t));
        // The cases are const, so data() on their arguments would give a pointer to const; the
        // copy provides an array that may be written to.
        std::vector<Pval> args = c.args;
        api::call_method(id, c.method, args.data(), static_cast<uint32_t>(args.size()), handle_value(id));
        EXPECT_EQ(flags(kind<kinds::TreeView>(id).roots), std::vector<bool>(4, c.expanded)) << c.method;
    }
    WidgetId tree = make(WidgetKind::TreeView);
    // A key with a list as its value becomes one root whose children are the list's elements.
    call(tree, "setItems", {map({{"Docs", list({s("a"), s("b")})}})});
    ASSERT_EQ(kind<kinds::TreeView>(tree).roots.size(), 1u);
    EXPECT_EQ(kind<kinds::TreeView>(tree).roots[0].children.size(), 2u);
    // setOptions reaches the same roots as setItems, and a plain string replaces the tree with
    // nothing instead of leaving the old one.
    call(tree, "setOptions", {s("x")});
    EXPECT_TRUE(kind<kinds::TreeView>(tree).roots.empty());
}

TEST(SplitMethods, RatioAndPaneSizes) {
    WidgetId sv = make(WidgetKind::SplitView);
    struct Ratio {
        Pval arg;
        float stored;
    };
    // The ratio is held within 0 to 1, and a numeric string is read as its number. NaN has a row
    // of its own because it fails every comparison and can slip through a plain clamp; it must end
    // as 0. The stored values are exact in a float, so the checks can use equality.
    const Ratio ratios[] = {{i(2), 1.0f}, {i(-1), 0.0f}, {s("0.25"), 0.25f}, {f(NAN), 0.0f}, {s("abc"), 0.0f}};
    for (const Ratio& r : ratios) {
        call(sv, "setRatio", {r.arg});
        EXPECT_EQ(kind<kinds::SplitView>(sv).ratio, r.stored);
        EXPECT_EQ(value::float_of(call(sv, "getRatio")), r.stored);
    }
    call(sv, "setMinFirst", {i(-10)});
    call(sv, "setMinSecondSize", {i(0x100000050)});  // the low 32 bits
    // A negative pane size is raised to 0. The second size is narrowed to 32 bits, which drops the
    // high part of 0x100000050 and leaves 0x50, or 80.
    EXPECT_EQ(kind<kinds::SplitView>(sv).min_first, 0);
    EXPECT_EQ(kind<kinds::SplitView>(sv).min_second, 0x50);
    call(sv, "setCollapsible");
    EXPECT_TRUE(kind<kinds::SplitView>(sv).collapsible);
    call(sv, "setVertical");
    EXPECT_TRUE(kind<kinds::SplitView>(sv).vertical);
    call(sv, "setHorizontal");
    EXPECT_FALSE(kind<kinds::SplitView>(sv).vertical);
    EXPECT_EQ(type_code(call(make(WidgetKind::Text), "getRatio")), TAVUN_T_NULL);

    WidgetId scroll = make(WidgetKind::ScrollView), divider = make(WidgetKind::Divider);
    // A ScrollView keeps its direction in a horizontal field, so turning vertical off has to turn
    // that field on.
    call(scroll, "setVertical", {b(false)});
    EXPECT_TRUE(kind<kinds::ScrollView>(scroll).horizontal);
    call(divider, "setVertical");
    EXPECT_TRUE(kind<kinds::Divider>(divider).vertical);
    call(divider, "setHorizontal");  // a Divider has no horizontal setter of its own
    EXPECT_TRUE(kind<kinds::Divider>(divider).vertical);
}

TEST(ScrollMethods, OffsetsByKind) {
    WidgetId sv = make(WidgetKind::ScrollView);
    // A single argument moves along the current direction, which is y until setHorizontal is
    // called; two arguments are x and then y.
    call(sv, "scrollTo", {i(50)});
    EXPECT_EQ(kind<kinds::ScrollView>(sv).scroll_y, 50);
    EXPECT_EQ(kind<kinds::ScrollView>(sv).scroll_x, 0);
    call(sv, "setScroll", {i(10), i(20)});
    EXPECT_EQ(kind<kinds::ScrollView>(sv).scroll_x, 10);
    EXPECT_EQ(kind<kinds::ScrollView>(sv).scroll_y, 20);
    EXPECT_EQ(value::int_of(call(sv, "getScroll")), 20);
    call(sv, "setHorizontal");
    call(sv, "scrollToPosition", {i(-7)});  // stored as given
    EXPECT_EQ(kind<kinds::ScrollView>(sv).scroll_x, -7);
    // The end marker goes into scroll_y even though the view is now horizontal, while scrollToTop
    // resets both offsets.
    call(sv, "scrollToEnd");
    EXPECT_EQ(kind<kinds::ScrollView>(sv).scroll_y, 0x0FFFFFFF);
    call(sv, "scrollToTop");
    EXPECT_EQ(kind<kinds::ScrollView>(sv).scroll_x, 0);
    EXPECT_EQ(kind<kinds::ScrollView>(sv).scroll_y, 0);

    WidgetId table = make(WidgetKind::Table), lv = make(WidgetKind::ListView), tree = make(WidgetKind::TreeView);
    for (WidgetId id : {table, lv, tree}) {
        // These kinds keep a single offset and take it from the first argument; the 99 is ignored.
        call(id, "scrollTo", {i(33), i(99)});  // x is the offset
        EXPECT_EQ(value::int_of(call(id, "getScrollY")), 33);
    }
    call(table, "scrollToBottom");
    call(lv, "scrollToEnd");
    call(tree, "scrollToEnd");  // a TreeView has no end marker
    EXPECT_EQ(kind<kinds::Table>(table).scroll_y, 0x0FFFFFFF);
    EXPECT_EQ(kind<kinds::ListView>(lv).scroll_offset, 0x0FFFFFFF);
    EXPECT_EQ(kind<kinds::TreeView>(tree).scroll_y, 33);
    // A kind that cannot scroll answers 0, where getRatio on a wrong kind answers null.
    EXPECT_EQ(value::int_of(call(make(WidgetKind::Text), "getScroll")), 0);

    call(lv, "setItemHeight", {i(0)});
    EXPECT_EQ(kind<kinds::ListView>(lv).item_height, 1);
    // Without an argument the height becomes 40, replacing the 1 just stored. Item 5 therefore
    // starts at 5 * 40 = 200.
    call(lv, "setItemHeight");
    call(lv, "scrollToItem", {i(5)});
    EXPECT_EQ(kind<kinds::ListView>(lv).scroll_offset, 200);
    call(lv, "scrollToIndex", {i(-3)});
    EXPECT_EQ(kind<kinds::ListView>(lv).scroll_offset, 0);
    call(lv, "scrollToIndex", {i(60000000)});  // the 32-bit product wraps
    // 60000000 * 40 is 2400000000, above the largest int32_t, and wraps to -1894967296. The
    // product is formed in unsigned arithmetic because signed overflow is undefined. Only the
    // index is clamped at 0, not the product, so the negative offset is stored.
    EXPECT_EQ(kind<kinds::ListView>(lv).scroll_offset, static_cast<int32_t>(static_cast<uint32_t>(60000000u * 40u)));

    call(sv, "setVerticalScrollbarVisible");
    call(table, "setPinnedHorizontalScrollbar");
    EXPECT_TRUE(node(sv).vertical_scrollbar_visible);
    EXPECT_TRUE(node(table).pinned_horizontal_scrollbar);
    // The setter exists for the ScrollView but not for a Table, and here the call raises an error
    // instead of being ignored.
    EXPECT_THROW(call(table, "setVerticalScrollbarVisible"), tavun::errors::Raise);
}

TEST(GridMethods, ColumnsAndBreakpoints) {
    using Bps = std::vector<std::pair<int32_t, uint64_t>>;
    struct Case {
        const char* what;
        std::vector<Pval> args;
        Bps breakpoints;
        uint64_t columns;
    };
    // The names stand for minimum widths: sm is 576, md 768 and lg 992. Breakpoints are kept
    // widest first whatever the order of the keys, and columns takes the count of the narrowest
    // one. A leading count becomes the breakpoint at width 0, so 3 with md = 4 is stored as {768,
    // 4}, {0, 3}.
    const Case cases[] = {
        {"an int", {i(3)}, {}, 3},
        {"zero is one", {i(0)}, {}, 1},
        {"no argument", {}, {}, 2},
        {"named and pixel keys", {map({{"sm", i(2)}, {"lg", i(4)}, {"300px", i(1)}})}, {{992, 4}, {576, 2}, {300, 1}}, 1},
        {"a count and breakpoints", {i(3), map({{"md", i(4)}})}, {{768, 4}, {0, 3}}, 3},
        {"an empty array", {tavun_new_array()}, {}, 2},
    };
    for (const Case& c : cases) {
        WidgetId g = make(WidgetKind::Grid);
        std::vector<Pval> args = c.args;
        api::call_method(g, "setColumns", args.data(), static_cast<uint32_t>(args.size()), handle_value(g));
        EXPECT_EQ(kind<kinds::Grid>(g).breakpoints, c.breakpoints) << c.what;
        EXPECT_EQ(kind<kinds::Grid>(g).columns, c.columns) << c.what;
    }
    WidgetId g = make(WidgetKind::Grid);
    call(g, "setColumns", {map({{"sm", i(2)}, {"lg", i(4)}, {"300px", i(1)}})});
    struct Width {
        int32_t width;
        std::array<int32_t, 4> padding;
        int64_t columns;
    };
    // The first breakpoint that fits the width inside the padding decides. 1000 reaches 992 and
    // gives 4, but 10 of padding leaves 990, which only reaches 576 and gives 2. A width of 100 is
    // below all of them and falls back to the stored columns, 1.
    const Width widths[] = {{800, {0, 0, 0, 0}, 2}, {100, {0, 0, 0, 0}, 1}, {1000, {0, 10, 0, 0}, 2},
                            {1000, {0, 0, 0, 0}, 4}, {0x3FFFFFFF, {0, 0, 0, 0}, 4}};
    for (const Width& wd : widths) {
        edit(g, [&](WidgetNode& n) {
            n.rect.width = wd.width;
            n.style.padding = wd.padding;
        });
        EXPECT_EQ(value::int_of(call(g, "getColumns")), wd.columns) << wd.width;
    }
    EXPECT_EQ(value::int_of(call(make(WidgetKind::Text), "getColumns")), 1);
}

TEST(CountMethod, ByKind) {
    WidgetId col = make(WidgetKind::Column);
    WidgetId a = make(WidgetKind::Text), c = make(WidgetKind::Text);
    call(col, "add", {handle_value(a)});
    call(col, "add", {handle_value(c)});
    WidgetId picker = make(WidgetKind::Picker);
    call(picker, "setOptions", {s("x,y,z")});
    // The list is given a count but no items, so the 12 below can only come from the item_count
    // field. A column counts its children and a picker its options, here three from one
    // comma-separated string.
    kinds::ListView l;
    l.item_count = 12;
    WidgetId lv = insert_widget(std::move(l));
    EXPECT_EQ(value::int_of(call(col, "count")), 2);
    EXPECT_EQ(value::int_of(call(picker, "count")), 3);
    EXPECT_EQ(value::int_of(call(lv, "getRowCount")), 12);
    EXPECT_EQ(value::int_of(call(make(WidgetKind::Button), "count")), 0);
}

}  // namespace
