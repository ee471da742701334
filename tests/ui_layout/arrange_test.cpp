// Measuring and arranging of widget trees: the geometry of each container
// kind as tables of fixture trees, and a deep nesting of rows and columns
// checked against a plain recursive reference. Text is measured with the
// empty glyph source, so widths are those of the built-in glyphs.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "device/camera.h"
#include "font/font.h"
#include "image_codec/codec.h"
#include "support/work_count.h"
#include "ui/fixture.h"
#include "ui/layout/layout.h"
#include "ui/widgets/ops.h"

namespace tavun::ui {
// GoogleTest finds PrintTo by argument-dependent lookup, so each overload has to be in the
// namespace of its type; in the anonymous namespace below it would not be found.
void PrintTo(const Rect& r, std::ostream* os) { *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")"; }
namespace layout {
void PrintTo(const Size& s, std::ostream* os) { *os << s.width << " by " << s.height; }
}  // namespace layout
}  // namespace tavun::ui

namespace {

using namespace uitest;
namespace L = tavun::ui::layout;

// Builds trees straight in the context the test body borrows.
struct Tree {
    // The context is borrowed from with_context, so a Tree must not be used after that callback
    // returns.
    UiContext& c;
    // Without a parent the widget is inserted but not linked. Tests do this for widgets held in a
    // field of their owner, such as a ScrollView's content or a Window's menu.
    WidgetId add(WidgetKind k, OptId parent = std::nullopt) {
        WidgetId id = c.insert(make_kind(k));
        if (parent) {
            EXPECT_TRUE(widgets::add_child_in(c, *parent, id));
        }
        return id;
    }
    // The id must be present in the context, because the result of find is dereferenced without a
    // check.
    WidgetNode& operator[](WidgetId id) { return *c.find(id); }
    // A leaf of a fixed size.
    WidgetId box(OptId parent, std::optional<int32_t> w, std::optional<int32_t> h) {
        WidgetId id = add(WidgetKind::Spacer, parent);
        (*this)[id].style.width = w;
        (*this)[id].style.height = h;
        return id;
    }
    // The rectangle is returned by value, so a later arrange does not change one already read.
    Rect rect(WidgetId id) { return c.find(id)->rect; }
};

template <class F>
void in_context(F&& f) {
    with_context([&](UiContext& c) {
        Tree t{c};
        f(t);
    });
}

TEST(Linear, ColumnJustifyCodesPlaceChildren20_30_40In200) {
    struct Case {
        // Codes 0, 3 and unset pack the children at the start, 1 centres them (90 / 2 = 45) and 2
        // puts them at the end. Code 4 adds 90 / 2 = 45 to each gap: 0, 0+20+10+45 = 75,
        // 75+30+10+45 = 160. Code 5 gives each child 90 / 3 = 30, half of it before the first: 15,
        // 75, 145. Code 6 makes four equal spaces of 90 / 4, cut to 22: 22, 74, 136.
        uint8_t justify;
        std::array<int32_t, 3> ys;
    };
    // Available 200 - 2 x 10 = 180, used 90, free 90.
    const Case cases[] = {
        {0, {0, 30, 70}},    {1, {45, 75, 115}}, {2, {90, 120, 160}}, {3, {0, 30, 70}},
        {4, {0, 75, 160}},   {5, {15, 75, 145}}, {6, {22, 74, 136}},  {ALIGN_UNSET, {0, 30, 70}},
    };
    for (const Case& k : cases) {
        in_context([&](Tree& t) {
            WidgetId col = t.add(WidgetKind::Column);
            std::get<kinds::Column>(t[col].kind).spacing = 10;
            t[col].style.justify = k.justify;
            // The boxes have heights only, so each is stretched to the Column's width of 100.
            WidgetId a = t.box(col, std::nullopt, 20), b = t.box(col, std::nullopt, 30),
                     d = t.box(col, std::nullopt, 40);
            L::arrange(t.c, col, 0, 0, 100, 200);
            EXPECT_EQ(t.rect(a), (Rect{0, k.ys[0], 100, 20})) << int(k.justify);
            EXPECT_EQ(t.rect(b), (Rect{0, k.ys[1], 100, 30})) << int(k.justify);
            EXPECT_EQ(t.rect(d), (Rect{0, k.ys[2], 100, 40})) << int(k.justify);
        });
    }
}

TEST(Linear, FlexSharesFreeSpaceTheLastTakesTheRest) {
    struct Case {
        std::vector<float> flex;
        int32_t width;
        std::vector<int32_t> widths;
    };
    // Each share is cut to a whole pixel and the last child takes what is left, so the widths add
    // up to the Row's. Three equal weights in 100 give 33, 33 and 100 - 66 = 34; two halves in 7
    // give 3 and 4.
    const Case cases[] = {
        {{1, 1, 1}, 100, {33, 33, 34}},
        {{1, 2}, 100, {33, 67}},
        {{0.5f, 0.5f}, 7, {3, 4}},
        {{1, 1}, 0, {0, 0}},
    };
    for (const Case& k : cases) {
        in_context([&](Tree& t) {
            WidgetId row = t.add(WidgetKind::Row);
            std::vector<WidgetId> kids;
            for (float f : k.flex) {
                kids.push_back(t.add(WidgetKind::Spacer, row));
                t[kids.back()].flex = f;
            }
            L::arrange(t.c, row, 10, 0, k.width, 40);
            // The Row starts at x 10, so the children's expected positions are counted from there
            // and not from 0.
            int32_t x = 10;
            for (size_t i = 0; i < kids.size(); i++) {
                EXPECT_EQ(t.rect(kids[i]), (Rect{x, 0, k.widths[i], 40})) << k.width << " child " << i;
                x += k.widths[i];
            }
        });
    }
}

TEST(Linear, CrossAlignmentOfColumnChildren) {
    in_context([&](Tree& t) {
        WidgetId col = t.add(WidgetKind::Column);
        WidgetId end = t.box(col, 100, 10);
        // Code 2 aligns to the far edge: 300 - 100 = 200.
        t[end].style.align_self = 2;
        WidgetId stretched = t.box(col, std::nullopt, 10);
        // Margins are listed top, right, bottom, left. The stretched width is 300 - 7 - 5 = 288,
        // starting at x 5.
        t[stretched].style.margin = {0, 7, 0, 5};
        WidgetId content = t.add(WidgetKind::Button, col);  // 32 wide without a label
        // The button keeps its natural width of 32 where it would otherwise be stretched to 300.
        t[content].style.align_self_content = true;
        WidgetId fixed = t.box(col, 50, 10);
        WidgetId centred = t.box(col, 100, 10);
        t[centred].style.align_self = 1;
        L::arrange(t.c, col, 0, 0, 300, 400);
        // The heights 10, 10, 36 and 10 add up to the tops 0, 10, 20, 56 and 66, as this Column
        // has no spacing.
        EXPECT_EQ(t.rect(end), (Rect{200, 0, 100, 10}));
        EXPECT_EQ(t.rect(stretched), (Rect{5, 10, 288, 10}));
        EXPECT_EQ(t.rect(content), (Rect{0, 20, 32, 36}));
        EXPECT_EQ(t.rect(fixed), (Rect{0, 56, 50, 10}));
        EXPECT_EQ(t.rect(centred), (Rect{100, 66, 100, 10}));
    });
}

TEST(Linear, RowOfTextAndButtonSharesEquallyUnlessStretchIsOff) {
    in_context([&](Tree& t) {
        WidgetId row = t.add(WidgetKind::Row);
        WidgetId text = t.add(WidgetKind::Text, row);
        std::get<kinds::Text>(t[text].kind).text = "a long label";
        WidgetId button = t.add(WidgetKind::Button, row);
        std::get<kinds::Button>(t[button].kind).text = "Go";
        // Neither child has a width of its own, so both flex and get 300 / 2 = 150 whatever the
        // length of their text.
        L::arrange(t.c, row, 0, 0, 300, 50);
        EXPECT_EQ(t.rect(text), (Rect{0, 0, 150, 50}));
        EXPECT_EQ(t.rect(button), (Rect{150, 0, 150, 50}));

        // Without stretching the children keep their natural widths, which leaves free space for
        // justify to act on; while they share the Row there is none left to place.
        t[row].style.no_stretch = true;
        t[row].style.justify = 2;
        L::arrange(t.c, row, 0, 0, 300, 50);
        int32_t tw = font::measure_text_weighted("a long label", 14, false).first;
        // The button's label is measured at size 15, the text at 14, and the button adds 32 around
        // its label.
        int32_t bw = font::measure_text_weighted("Go", 15, false).first + 32;
        // Justify code 2 packs both against the right edge: the button ends at 300 and the text
        // ends where the button starts.
        EXPECT_EQ(t.rect(text), (Rect{300 - tw - bw, 0, tw, 50}));
        EXPECT_EQ(t.rect(button), (Rect{300 - bw, 0, bw, 50}));
    });
}

// A flexible child of a Row squeezed below its natural width is as tall
// as it is at its share, in the Row's measure and in its arrangement, so a
// text that wraps there grows its Row (and whatever holds the Row) instead
// of spilling out of it. Unsqueezed, and offered no width limit, the Row
// keeps the heights measured without a limit.
// Departure, reason (a): measuring a Row's children only once, without a
// width limit, would give a squeezed text its one-line height, and its
// wrapped lines would spill out of the Row over whatever follows it.
TEST(Linear, ASqueezedFlexibleChildOfARowTakesItsWrappedHeight) {
    in_context([&](Tree& t) {
        WidgetId col = t.add(WidgetKind::Column);
        WidgetId row = t.add(WidgetKind::Row, col);
        std::get<kinds::Row>(t[row].kind).spacing = 10;
        t[row].style.padding = {0, 5, 0, 5};
        WidgetId icon = t.box(row, 40, 30);
        WidgetId text = t.add(WidgetKind::Text, row);
        std::get<kinds::Text>(t[text].kind).text = "alpha beta gamma";
        WidgetId after = t.box(col, std::nullopt, 10);
        const int32_t whole = font::measure_text_weighted("alpha beta gamma", 14, false).first;
        // The text is to break after "alpha beta", so that pair's width is the share the Row must
        // leave it.
        const int32_t share = font::measure_text_weighted("alpha beta", 14, false).first;
        // Left padding, icon, spacing, the text's share and right padding add up to a Row in which
        // "gamma" no longer fits on the first line.
        const int32_t room = 5 + 40 + 10 + share + 5;
        // Two lines of 20 and the 8 that a text adds to its lines make 48, taller than the icon's
        // 30.
        const int32_t two_lines = 2 * 20 + 8;

        // With no limit the text stays on one line of height 28, so the icon's 30 decides the
        // Row's height.
        EXPECT_EQ(L::measure(t.c, row, L::UNBOUNDED), (L::Size{room - share + whole, 30}));
        // Offered exactly its natural width, the Row squeezes nothing and the height stays at 30.
        EXPECT_EQ(L::measure(t.c, row, room + (whole - share)), (L::Size{room - share + whole, 30}));
        // The squeezed Row still reports its natural width; only the height follows the wrapped
        // text.
        EXPECT_EQ(L::measure(t.c, row, room), (L::Size{room - share + whole, two_lines}));

        t[row].style.align_items = 1;  // centred: the text keeps its own height
        L::arrange(t.c, col, 0, 0, room, 200);
        EXPECT_EQ(t.rect(row), (Rect{0, 0, room, two_lines}));
        // The text starts after the padding, the icon and the spacing: 5 + 40 + 10 = 55.
        EXPECT_EQ(t.rect(text), (Rect{55, 0, share, two_lines}));
        // The icon is centred in the grown Row: (48 - 30) / 2 = 9.
        EXPECT_EQ(t.rect(icon), (Rect{5, (two_lines - 30) / 2, 40, 30}));
        // The next child of the Column starts below the wrapped text, at 48, which shows that the
        // Column used the grown height.
        EXPECT_EQ(t.rect(after), (Rect{0, two_lines, room, 10}));

        // A fixed width does the same when the Row is offered no limit.
        t[row].style.width = room;
        EXPECT_EQ(L::measure(t.c, row, L::UNBOUNDED), (L::Size{room, two_lines}));
    });
}

TEST(Linear, HiddenChildrenCollapseAndTakeNoSpacing) {
    in_context([&](Tree& t) {
        WidgetId col = t.add(WidgetKind::Column);
        std::get<kinds::Column>(t[col].kind).spacing = 10;
        WidgetId a = t.box(col, std::nullopt, 20), hidden = t.box(col, std::nullopt, 20),
                 b = t.box(col, std::nullopt, 20);
        // A known rectangle is set first, so that the check can tell a collapse, which keeps x and
        // y and clears only the size, from a reset to zero.
        t[hidden].rect = Rect{3, 4, 5, 6};
        t[hidden].visible = false;
        L::arrange(t.c, col, 0, 0, 100, 100);
        EXPECT_EQ(t.rect(hidden), (Rect{3, 4, 0, 0}));
        EXPECT_EQ(t.rect(a).y, 0);
        // One gap lies between the two visible boxes, 20 + 10 = 30; counting the hidden one would
        // give 60.
        EXPECT_EQ(t.rect(b).y, 30);
        // The height is 20 + 10 + 20 = 50. The width is 0 because the boxes have no width of their
        // own and the offered 100 is not taken up.
        EXPECT_EQ(L::measure(t.c, col, 100), (L::Size{0, 50}));
    });
}

// A column of many children (a long conversation) costs the layout a
// visit per child, counted by the layout: columns of two sizes, every
// third child hidden, placed as a column places them.
TEST(Linear, ManyChildrenCostAVisitEach) {
    namespace work = tavun::support::work;
    uint64_t spent[2] = {};
    for (int k = 0; k < 2; k++) {
        const size_t n = k == 0 ? 1000 : 8000;
        in_context([&](Tree& t) {
            WidgetId col = t.add(WidgetKind::Column);
            std::vector<WidgetId> kids;
            for (size_t i = 0; i < n; i++) {
                kids.push_back(t.box(col, std::nullopt, 2));
                // Hidden children start at index 1, so the first child is visible and the expected
                // positions start at 0.
                if (i % 3 == 1) {
                    t[kids.back()].visible = false;
                    t[kids.back()].rect = Rect{1, 1, 1, 1};
                }
            }
            // The count covers only the arrange call, not the building of the tree. The height of
            // 1 << 20 holds all 8000 rows of 2 with room to spare.
            spent[k] = work::of(work::LAYOUT_CHILDREN, [&] { L::arrange(t.c, col, 0, 0, 100, 1 << 20); });
            int32_t y = 0;
            for (size_t i = 0; i < n; i++) {
                if (i % 3 == 1) {
                    EXPECT_EQ(t.rect(kids[i]), (Rect{1, 1, 0, 0})) << i;
                    // A hidden child does not move y, so the next visible one follows directly on
                    // the last.
                    continue;
                }
                EXPECT_EQ(t.rect(kids[i]), (Rect{0, y, 100, 2})) << i;
                y += 2;
            }
            // Two visits per child leave room for one pass that measures and one that places.
            EXPECT_LE(spent[k], 2 * n) << n << " children";
        });
    }
    // Eight times the children may cost at most ten times the visits; a quadratic layout would
    // need about 64 times as many.
    EXPECT_LE(spent[1], 10 * spent[0]);
}

TEST(Measure, TextLinesAndHeights) {
    struct Case {
        const char* text;
        // An own size of 0 means not set: the style's size then applies, or 14 if the style has
        // none either.
        int32_t own_size;
        std::optional<int32_t> style_size;
        int32_t offered;
        int32_t height;
    };
    // Several lines add 8 to their line heights: 2 x 20 + 8 = 48 and 3 x 20 + 8 = 68. An empty
    // text is as tall as one line, so a label does not collapse when it is cleared.
    const Case cases[] = {
        {"one line", 0, std::nullopt, L::UNBOUNDED, 28},  // line height 20 raised to 28
        {"one line", 0, 20, L::UNBOUNDED, 36},            // 29 raised to 36
        {"word\n", 0, std::nullopt, L::UNBOUNDED, 48},    // a trailing line feed: two lines
        {"a\nb\nc", 0, std::nullopt, L::UNBOUNDED, 68},
        {"one line", 16, 40, L::UNBOUNDED, 28},           // the own size wins: line height 23
        {"one line", 0, 40, L::UNBOUNDED, 58},            // round(58)
        {"", 0, std::nullopt, L::UNBOUNDED, 28},
    };
    for (const Case& k : cases) {
        in_context([&](Tree& t) {
            WidgetId id = t.add(WidgetKind::Text);
            auto& tx = std::get<kinds::Text>(t[id].kind);
            tx.text = k.text;
            tx.font_size = k.own_size;
            t[id].style.font_size = k.style_size;
            EXPECT_EQ(L::measure(t.c, id, k.offered).height, k.height) << k.text << " " << k.own_size;
        });
    }
}

TEST(Measure, TextWrapsAtTheInnerWidth) {
    in_context([&](Tree& t) {
        WidgetId id = t.add(WidgetKind::Text);
        std::get<kinds::Text>(t[id].kind).text = "alpha beta gamma";
        // Listed top, right, bottom, left, the padding adds 4 + 6 = 10 across and 3 + 5 = 8 down.
        t[id].style.padding = {3, 4, 5, 6};
        int32_t whole = font::measure_text_weighted("alpha beta gamma", 14, false).first;
        int32_t alpha_beta = font::measure_text_weighted("alpha beta", 14, false).first;
        L::Size one = L::measure(t.c, id, L::UNBOUNDED);
        EXPECT_EQ(one, (L::Size{whole + 10, 28 + 8}));
        // The offer leaves exactly the width of "alpha beta" inside the padding, so "gamma" moves
        // to a second line.
        L::Size two = L::measure(t.c, id, alpha_beta + 10);
        // The height is the padding's 8, two lines of 20 and the text's own 8.
        EXPECT_EQ(two, (L::Size{alpha_beta + 10, 8 + 2 * 20 + 8}));
    });
}

TEST(Measure, KindsOfFixedShape) {
    struct Case {
        WidgetKind kind;
        int32_t offered;
        std::function<void(WidgetNode&)> setup;
        L::Size size;
    };
    // The Switch adds its padding, 2 + 4 across and 1 + 3 down, while the IconButton stays 36 by
    // 36 whatever its padding. The Spacer shows that max_width beats a larger min_width. A Picker
    // may be wider than its offer. The Video's height is 100 x 9 / 16, cut to 56. An Image given a
    // width of 200 keeps its square shape, and an empty Container is its padding and nothing more.
    const Case cases[] = {
        {WidgetKind::Switch, 300, [](WidgetNode& n) { n.style.padding = {1, 2, 3, 4}; }, {50, 28}},
        {WidgetKind::IconButton, 300, [](WidgetNode& n) { n.style.padding = {9, 9, 9, 9}; }, {36, 36}},
        {WidgetKind::CameraView, 1000, nullptr, {640, 480}},
        {WidgetKind::CameraView, L::UNBOUNDED, nullptr, {320, 240}},
        {WidgetKind::MarkdownView, 500, nullptr, {500, 32}},
        {WidgetKind::Spacer, 300, [](WidgetNode& n) { n.style.min_width = 100, n.style.max_width = 80; }, {80, 0}},
        {WidgetKind::Divider, L::UNBOUNDED, nullptr, {1, 1}},
        {WidgetKind::Divider, 250, nullptr, {250, 1}},
        {WidgetKind::TextArea, 1000, [](WidgetNode& n) { std::get<kinds::TextArea>(n.kind).rows = 3; }, {240, 76}},
        {WidgetKind::Table, L::UNBOUNDED, nullptr, {400, 38}},
        {WidgetKind::TreeView, 100, nullptr, {100, 28}},
        {WidgetKind::Picker, 100, nullptr, {108, 32}},
        {WidgetKind::Spinner, 500, nullptr, {200, 8}},
        {WidgetKind::Spinner, 500, [](WidgetNode& n) {
             std::get<kinds::Spinner>(n.kind).circular = true;
             n.style.width = 20;
         }, {20, 20}},
        {WidgetKind::Video, 100, nullptr, {100, 56}},
        {WidgetKind::WebView, L::UNBOUNDED, nullptr, {480, 320}},
        {WidgetKind::Image, 50, nullptr, {50, 50}},  // no file: 100 by 100, scaled to the offer
        {WidgetKind::Image, 500, [](WidgetNode& n) { std::get<kinds::Image>(n.kind).width = 200; }, {200, 200}},
        {WidgetKind::Container, 300, [](WidgetNode& n) { n.style.padding = {1, 2, 3, 4}; }, {6, 4}},
    };
    for (const Case& k : cases) {
        in_context([&](Tree& t) {
            WidgetId id = t.add(k.kind);
            // Kinds tested with their defaults have no setup, and calling an empty std::function
            // would throw.
            if (k.setup) k.setup(t[id]);
            EXPECT_EQ(L::measure(t.c, id, k.offered), k.size) << kind_name(k.kind) << " at " << k.offered;
        });
    }
}

// A CameraView takes the aspect of its camera's newest frame once one has
// come; before it, 3 : 4.
TEST(Measure, CameraViewFollowsItsFramesAspect) {
    constexpr uint64_t CAMERA = 424242;  // no other test's camera
    // The frame is 400 by 100, an aspect of 4 : 1. It is kept by camera id, so this one call
    // serves the three cases below.
    device::camera::on_frame(CAMERA, image_codec::RgbaImage::create(400, 100, 0xFF000000u).value());
    struct Case {
        // Without a fixed height the width comes first and the height is a quarter of it: 640
        // gives 160, 320 gives 80. With a fixed height the width follows instead, 50 x 4 = 200.
        std::optional<int32_t> fixed_height;
        int32_t offered;
        L::Size size;
    } cases[] = {
        {std::nullopt, 1000, {640, 160}},
        {std::nullopt, L::UNBOUNDED, {320, 80}},
        {50, 1000, {200, 50}},
    };
    for (const Case& c : cases) {
        in_context([&](Tree& t) {
            WidgetId id = t.add(WidgetKind::CameraView);
            std::get<kinds::CameraView>(t[id].kind).camera = CAMERA;
            t[id].style.height = c.fixed_height;
            EXPECT_EQ(L::measure(t.c, id, c.offered), c.size) << c.offered;
        });
    }
}

TEST(Grid, BreakpointsInListOrder) {
    struct Case {
        std::vector<std::pair<int32_t, uint64_t>> breakpoints;
        int32_t width;
        int32_t columns;
    };
    const std::vector<std::pair<int32_t, uint64_t>> wide_first{{800, 4}, {400, 2}};
    // The first entry whose width is reached wins, not the widest: at 900 the list starting with
    // 400 gives 2, the one starting with 800 gives 4. No limit reaches the first entry, and with
    // no entry reached the result is 1. A count of 0 also gives 1, and one too large for int32_t
    // is held at INT32_MAX.
    const Case cases[] = {
        {wide_first, 900, 4}, {wide_first, 500, 2}, {wide_first, 300, 1}, {wide_first, L::UNBOUNDED, 4},
        {{{400, 2}, {800, 4}}, 900, 2}, {{}, L::UNBOUNDED, 1}, {{{10, 0}}, 50, 1},
        {{{10, UINT64_MAX}}, 50, INT32_MAX},
    };
    for (const Case& k : cases) EXPECT_EQ(L::grid_columns(k.breakpoints, 1, k.width), k.columns) << k.width;
}

TEST(Grid, MeasuresAndArrangesRowsOfColumns) {
    in_context([&](Tree& t) {
        WidgetId grid = t.add(WidgetKind::Grid);
        auto& g = std::get<kinds::Grid>(t[grid].kind);
        g.breakpoints = {{800, 4}, {400, 2}};
        g.spacing = 10;
        std::vector<WidgetId> kids;
        for (int32_t h : {10, 30, 20, 5, 7}) kids.push_back(t.box(grid, std::nullopt, h));
        // With no limit there are four columns, so the first four boxes form a row of height 30
        // and the fifth one of 7, with one gap of 10 between them.
        EXPECT_EQ(L::measure(t.c, grid, L::UNBOUNDED), (L::Size{480, 30 + 10 + 7}));
        // At 500 there are two columns and three rows, of heights 30, 20 and 7, with two gaps of
        // 10.
        EXPECT_EQ(L::measure(t.c, grid, 500), (L::Size{500, 30 + 20 + 7 + 20}));
        L::arrange(t.c, grid, 0, 0, 500, 300);
        // Each cell is offered the row's height; the fixed heights win.
        EXPECT_EQ(t.rect(kids[0]), (Rect{0, 0, 245, 10}));
        // Each column is (500 - 10) / 2 = 245 wide, so the second starts at 245 + 10 = 255.
        EXPECT_EQ(t.rect(kids[1]), (Rect{255, 0, 245, 30}));
        EXPECT_EQ(t.rect(kids[2]), (Rect{0, 40, 245, 20}));
        // The third row starts at 30 + 10 + 20 + 10 = 70, and its only child still gets one
        // column's width, not the whole row.
        EXPECT_EQ(t.rect(kids[4]), (Rect{0, 70, 245, 7}));
    });
}

TEST(Wrap, BreaksLinesAtTheOfferedWidth) {
    in_context([&](Tree& t) {
        WidgetId wrap = t.add(WidgetKind::Wrap);
        std::get<kinds::Wrap>(t[wrap].kind).spacing = 8;
        std::get<kinds::Wrap>(t[wrap].kind).run_spacing = 4;
        WidgetId a = t.box(wrap, 50, 10), b = t.box(wrap, 50, 12), c = t.box(wrap, 50, 10);
        // Two boxes take 50 + 8 + 50 = 108 and a third would need 166, more than 120, so it starts
        // a new line. The width reported is that of the longest line, not the offer.
        EXPECT_EQ(L::measure(t.c, wrap, 120), (L::Size{108, 12 + 4 + 10}));
        L::arrange(t.c, wrap, 5, 5, 120, 100);
        EXPECT_EQ(t.rect(a), (Rect{5, 5, 50, 10}));
        EXPECT_EQ(t.rect(b), (Rect{63, 5, 50, 12}));
        // The second line starts below the tallest box of the first: 5 + 12 + 4 = 21.
        EXPECT_EQ(t.rect(c), (Rect{5, 21, 50, 10}));
    });
}

TEST(Stack, PlacementByAlignmentAndPosition) {
    in_context([&](Tree& t) {
        WidgetId stack = t.add(WidgetKind::Stack);
        WidgetId fill = t.add(WidgetKind::Spacer, stack);
        // Without a size the child fills the Stack inside its margins: 200 - 2 - 4 = 194 by 100 -
        // 1 - 3 = 96.
        t[fill].style.margin = {1, 2, 3, 4};
        WidgetId fixed = t.box(stack, 20, 10);
        WidgetId pinned = t.box(stack, 20, 10);
        // Position lists left, top, right, bottom, a different order from margins and padding. The
        // box lands at x 200 - 5 - 20 = 175 and y 100 - 6 - 10 = 84.
        t[pinned].position = Insets{std::nullopt, std::nullopt, 5, 6};  // right 5, bottom 6
        WidgetId spread = t.add(WidgetKind::Spacer, stack);
        // Left and right together set the width, 200 - 10 - 10 = 180. With neither top nor bottom
        // given, the child of height 0 lies halfway down, at 50.
        t[spread].position = Insets{10, std::nullopt, 10, std::nullopt};
        L::arrange(t.c, stack, 0, 0, 200, 100);
        EXPECT_EQ(t.rect(fill), (Rect{4, 1, 194, 96}));
        EXPECT_EQ(t.rect(fixed), (Rect{0, 0, 20, 10}));
        EXPECT_EQ(t.rect(pinned), (Rect{175, 84, 20, 10}));
        EXPECT_EQ(t.rect(spread), (Rect{10, 50, 180, 0}));

        // In a Stack, justify moves an unpositioned child on both axes: code 1 gives (200 - 20) /
        // 2 = 90 and (100 - 10) / 2 = 45, code 2 the far corner at 180, 90.
        t[stack].style.justify = 1;
        L::arrange(t.c, stack, 0, 0, 200, 100);
        EXPECT_EQ(t.rect(fixed), (Rect{90, 45, 20, 10}));
        t[stack].style.justify = 2;
        L::arrange(t.c, stack, 0, 0, 200, 100);
        EXPECT_EQ(t.rect(fixed), (Rect{180, 90, 20, 10}));
    });
}

TEST(SplitView, PanesAroundTheDivider) {
    struct Case {
        bool vertical;
        float ratio;
        int32_t min_first, min_second;
        int32_t first;
    };
    // The panes share 200. A ratio of 2 is held to the whole, leaving the second pane 0. A ratio
    // of 0.1 gives 20, raised to the minimum of 50, and 0.9 gives 180, lowered to 150 so that the
    // second pane keeps its 50.
    const Case cases[] = {
        {false, 0.5f, 0, 0, 100}, {true, 0.5f, 0, 0, 100}, {false, 2.0f, 0, 0, 200},
        {false, 0.1f, 50, 0, 50}, {false, 0.9f, 0, 50, 150}, {false, 0.5f, 150, 150, 150},  // crossing: first wins
    };
    for (const Case& k : cases) {
        in_context([&](Tree& t) {
            WidgetId split = t.add(WidgetKind::SplitView);
            // The panes are reached through the first and second fields, so they are added without
            // a parent.
            WidgetId a = t.add(WidgetKind::Spacer), b = t.add(WidgetKind::Spacer);
            auto& sv = std::get<kinds::SplitView>(t[split].kind);
            sv.first = a;
            sv.second = b;
            sv.vertical = k.vertical;
            sv.ratio = k.ratio;
            sv.min_first = k.min_first;
            sv.min_second = k.min_second;
            // The main side is 206: 200 for the panes and 6 for the divider between them.
            L::arrange(t.c, split, 10, 20, k.vertical ? 50 : 206, k.vertical ? 206 : 50);
            int32_t second = std::max(200 - k.first, 0);
            if (k.vertical) {
                EXPECT_EQ(t.rect(a), (Rect{10, 20, 50, k.first}));
                EXPECT_EQ(t.rect(b), (Rect{10, 20 + k.first + 6, 50, second}));
            } else {
                EXPECT_EQ(t.rect(a), (Rect{10, 20, k.first, 50})) << k.ratio;
                EXPECT_EQ(t.rect(b), (Rect{10 + k.first + 6, 20, second, 50})) << k.ratio;
            }
        });
    }
}

TEST(Window, MenuBarTakesTheTop30) {
    in_context([&](Tree& t) {
        WidgetId win = t.add(WidgetKind::Window);
        auto& w = std::get<kinds::Window>(t[win].kind);
        w.width = 640;
        w.height = 480;
        WidgetId root = t.add(WidgetKind::Column);
        w.content = root;
        // Setting content alone does not make the Window the parent of its root; adopt makes that
        // link.
        t.c.adopt(win, root);
        WidgetId bar = t.add(WidgetKind::MenuBar);
        t[win].menu = bar;
        t[win].offset_x = 3;
        // The Window takes its own 640 by 480 in place of the 100 by 100 given here.
        L::layout_root(t.c, win, 0, 0, 100, 100);
        EXPECT_EQ(t.rect(win), (Rect{3, 0, 640, 480}));
        // The offset of 3 moves only the Window's own rectangle; the menu bar and the content are
        // placed from 0. The content gets the height left under the bar, 480 - 30 = 450.
        EXPECT_EQ(t.rect(bar), (Rect{0, 0, 640, 30}));
        EXPECT_EQ(t.rect(root), (Rect{0, 30, 640, 450}));
    });
}

TEST(ScrollView, ContentSizeAndClampedOffsets) {
    in_context([&](Tree& t) {
        WidgetId sv = t.add(WidgetKind::ScrollView);
        WidgetId content = t.box(std::nullopt, std::nullopt, 500);
        std::get<kinds::ScrollView>(t[sv].kind).content = content;
        t.c.adopt(sv, content);
        // The offset is set far past the end; arrange writes it back as the largest useful one,
        // 500 - 200 = 300.
        std::get<kinds::ScrollView>(t[sv].kind).scroll_y = 1000;
        L::arrange(t.c, sv, 0, 0, 100, 200);
        EXPECT_EQ(std::get<kinds::ScrollView>(t[sv].kind).scroll_y, 300);
        EXPECT_EQ(std::get<kinds::ScrollView>(t[sv].kind).content_height, 500);
        // Scrolling is part of the content's rectangle: its top lies at minus the offset.
        EXPECT_EQ(t.rect(content), (Rect{0, -300, 100, 500}));
        t[content].style.height = 50;  // the content shrank below the viewport
        L::arrange(t.c, sv, 0, 0, 100, 200);
        // Content shorter than the viewport leaves nothing to scroll, so the old offset of 300 has
        // to drop to 0, or the content would stay out of view.
        EXPECT_EQ(std::get<kinds::ScrollView>(t[sv].kind).scroll_y, 0);
        EXPECT_EQ(t.rect(content), (Rect{0, 0, 100, 50}));
    });
}

// A vertical ScrollView lays its content out at the whole inner width
// whether its bar is shown or not and whether the content overflows or not:
// the painter's thumb (8 to 2 px from the inner right edge) lies over the
// content's right edge.
TEST(ScrollView, ContentTakesTheInnerWidthUnderAShownBar) {
    struct Case {
        const char* what;
        bool bar;
        int32_t content_height;
    };
    const Case cases[] = {
        {"overflowing, bar shown", true, 500},
        {"fits, bar shown", true, 150},
        {"overflowing, no bar", false, 500},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        in_context([&](Tree& t) {
            WidgetId sv = t.add(WidgetKind::ScrollView);
            t[sv].style.padding = {4, 6, 4, 6};
            WidgetId content = t.box(std::nullopt, std::nullopt, k.content_height);
            std::get<kinds::ScrollView>(t[sv].kind).content = content;
            t.c.adopt(sv, content);
            t[sv].vertical_scrollbar_visible = k.bar;
            // The padding takes 12 across and 8 down, which leaves an inner area of 100 by 200.
            L::arrange(t.c, sv, 0, 0, 112, 208);
            EXPECT_EQ(t.rect(content), (Rect{6, 4, 100, k.content_height}));
            EXPECT_EQ(std::get<kinds::ScrollView>(t[sv].kind).content_width, 100);
            // The recorded content height is at least that of the viewport, 200 for the content of
            // 150, while the content's own rectangle keeps its 150.
            EXPECT_EQ(std::get<kinds::ScrollView>(t[sv].kind).content_height, std::max(k.content_height, 200));
        });
    }
}

TEST(ListView, ArrangesVisibleRowsCollapsesOthers) {
    struct Case {
        int32_t item_height;
        int32_t scroll;
        int32_t scroll_after;
        std::vector<uint64_t> shown;
    };
    // The viewport is 80 high. At offset 0 row 2 is included although it only touches the lower
    // edge at 80. At 50 the view covers 50 to 130 and meets rows 1 to 3. The offset 10000 is held
    // to 5 x 40 - 80 = 120. With rows of 1 the list is 5 high and cannot scroll, so 3 drops to 0.
    const Case cases[] = {
        {40, 0, 0, {0, 1, 2}}, {40, 50, 50, {1, 2, 3}}, {40, 10000, 120, {3, 4}},
        {0, 3, 0, {0, 1, 2, 3, 4}},  // row height 0 counts as 1: every row is visible
    };
    for (const Case& k : cases) {
        in_context([&](Tree& t) {
            WidgetId lv = t.add(WidgetKind::ListView);
            auto& l = std::get<kinds::ListView>(t[lv].kind);
            l.item_count = 5;
            l.item_height = k.item_height;
            l.scroll_offset = k.scroll;
            std::vector<WidgetId> rows;
            for (uint64_t i = 0; i < 5; i++) {
                rows.push_back(t.add(WidgetKind::Spacer));
                // A row is found by its item index in this map, and adopt makes the list its
                // parent.
                std::get<kinds::ListView>(t[lv].kind).item_widgets[i] = rows.back();
                t.c.adopt(lv, rows.back());
            }
            L::arrange(t.c, lv, 0, 0, 100, 80);
            EXPECT_EQ(std::get<kinds::ListView>(t[lv].kind).scroll_offset, k.scroll_after);
            // The expected positions use the same least row height of 1, so the case with height 0
            // is checked by the same formula.
            int32_t h = std::max(k.item_height, 1);
            for (uint64_t i = 0; i < 5; i++) {
                bool shown = std::find(k.shown.begin(), k.shown.end(), i) != k.shown.end();
                Rect r = t.rect(rows[i]);
                if (shown) {
                    EXPECT_EQ(r, (Rect{0, static_cast<int32_t>(i) * h - k.scroll_after, 100, h})) << i;
                } else {
                    EXPECT_EQ(r.width + r.height, 0) << i;
                }
            }
        });
    }
}

// A plain recursive layout of Rows and Columns whose leaves are fixed-size
// Spacers, without margins, padding, spacing or alignment: what the engine
// must still compute with its measures kept.
struct RefNode {
    bool row = false;
    // Only a leaf uses w and h; the size of the others comes from their children.
    bool leaf = false;
    int32_t w = 0, h = 0;
    std::vector<RefNode> kids;
};

L::Size ref_measure(const RefNode& n, int32_t a) {
    if (n.leaf) return {n.w, n.h};
    int32_t w = 0, h = 0;
    for (const RefNode& k : n.kids) {
        // A Row measures its children without a limit, a Column hands its own offer down. A
        // container without children measures 0 by 0.
        L::Size s = ref_measure(k, n.row ? L::UNBOUNDED : a);
        if (n.row) {
            w += s.width;
            h = std::max(h, s.height);
        } else {
            w = std::max(w, s.width);
            h += s.height;
        }
    }
    return {w, h};
}

void ref_arrange(const RefNode& n, Rect r, std::vector<Rect>& out) {
    // Rectangles are written parent first and then child by child, the order in which build lists
    // the widgets, so equal indexes mean the same node.
    out.push_back(r);
    if (n.leaf) return;
    // In a Row every container child flexes with weight 1, leaves (fixed
    // width) do not; in a Column nothing flexes.
    int32_t used = 0, flexible = 0;
    for (const RefNode& k : n.kids) {
        if (n.row && !k.leaf) {
            flexible++;
        } else {
            used += n.row ? k.w : ref_measure(k, r.width).height;
        }
    }
    // Children that need more than the container has leave nothing free; the flexible ones then
    // get 0, not a negative size.
    int32_t free = std::max((n.row ? r.width : r.height) - used, 0), given = 0, seen = 0, cursor = 0;
    for (const RefNode& k : n.kids) {
        int32_t main;
        if (n.row && !k.leaf) {
            seen++;
            // The last flexible child takes the rest, so no pixel is lost to the cut shares. In
            // the trees of ref_nest a Row has a single flexible child, which gets all the free
            // space.
            main = seen == flexible ? free - given : static_cast<int32_t>(1.0f * free / flexible);
            given += main;
        } else {
            main = n.row ? k.w : ref_measure(k, r.width).height;
        }
        int32_t cross = n.row ? r.height : r.width;
        // A leaf keeps its own size across the main direction, while a container is stretched to
        // the whole of it.
        if (k.leaf) cross = n.row ? k.h : k.w;
        if (n.row) {
            ref_arrange(k, Rect{r.x + cursor, r.y, main, cross}, out);
        } else {
            ref_arrange(k, Rect{r.x, r.y + cursor, cross, main}, out);
        }
        cursor += main;
    }
}

// Depth levels alternating Column and Row, each holding a leaf, the next
// level and another leaf.
RefNode ref_nest(int depth) {
    // Odd depths are Rows and even ones Columns, so the innermost level, 0, is a Column with two
    // leaves. Each further level adds three nodes, which makes 3 x depth + 3 in all.
    RefNode n;
    n.row = depth % 2 == 1;
    // The leaf sizes change with the depth, so a rectangle given to the wrong level shows up as a
    // difference.
    n.kids.push_back(RefNode{false, true, 3 + depth % 5, 2 + depth % 3, {}});
    if (depth > 0) n.kids.push_back(ref_nest(depth - 1));
    n.kids.push_back(RefNode{false, true, 1 + depth % 4, 1, {}});
    return n;
}

WidgetId build(Tree& t, const RefNode& n, std::vector<WidgetId>& order) {
    WidgetId id = n.leaf ? t.box(std::nullopt, n.w, n.h) : t.add(n.row ? WidgetKind::Row : WidgetKind::Column);
    // The id is stored before the children are built, which keeps the parent-first order that the
    // comparison by index relies on.
    order.push_back(id);
    for (const RefNode& k : n.kids) {
        WidgetId kid = build(t, k, order);
        EXPECT_TRUE(widgets::add_child_in(t.c, id, kid));
    }
    return id;
}

TEST(DeepNesting, SameRectanglesAsPlainRecursion) {
    // The reference is exponential in depth: kept shallow.
    for (int depth : {0, 1, 2, 5, 9}) {
        in_context([&](Tree& t) {
            RefNode ref = ref_nest(depth);
            std::vector<WidgetId> order;
            WidgetId root = build(t, ref, order);
            std::vector<Rect> want;
            ref_arrange(ref, Rect{7, 9, 900, 700}, want);
            L::arrange(t.c, root, 7, 9, 900, 700);
            // The sizes must agree before the loop indexes both lists, so a mismatch ends the case
            // here.
            ASSERT_EQ(order.size(), want.size());
            for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(t.rect(order[i]), want[i]) << depth << " #" << i;
        });
    }
}

TEST(DeepNesting, MeasuringStaysLinearAt200Levels) {
    in_context([&](Tree& t) {
        std::vector<WidgetId> order;
        WidgetId root = build(t, ref_nest(200), order);
        // The counter keeps running across layouts, so only the difference around the call belongs
        // to this tree.
        uint64_t before = L::measure_computations();
        L::layout_root(t.c, root, 0, 0, 1240, 840);
        uint64_t computed = L::measure_computations() - before;
        // Each widget is measured at a few distinct widths at most.
        EXPECT_LE(computed, 4 * order.size()) << order.size() << " widgets";
        // The root fills the area it is given, although its contents have a size of their own.
        EXPECT_EQ(t.rect(root), (Rect{0, 0, 1240, 840}));
    });
}

}  // namespace
