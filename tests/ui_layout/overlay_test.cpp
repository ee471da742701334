// The boxes shown above a window's tree: dialogs and popovers placed by the
// layout pass, picker lists and menus computed on demand.
#include <gtest/gtest.h>

#include "ui/fixture.h"
#include "ui/layout/layout.h"
#include "ui/text/text.h"
#include "ui/widgets/ops.h"

namespace tavun::ui {
// Declared in Rect's own namespace because googletest finds PrintTo by argument-dependent lookup;
// a failed comparison then prints through it instead of as raw bytes.
void PrintTo(const Rect& r, std::ostream* os);
}

namespace {

using namespace uitest;
namespace L = tavun::ui::layout;

// A context with one window inserted and sized. It holds the context by reference, so it must not
// outlive the callback that received it.
struct Win {
    UiContext& c;
    WidgetId win;
    Win(UiContext& ctx, int32_t w, int32_t h) : c(ctx), win(ctx.insert(make_kind(WidgetKind::Window))) {
        auto& k = std::get<kinds::Window>(c.find(win)->kind);
        k.width = w;
        k.height = h;
    }
    // Dereferences the lookup without a check, so the id must name a live widget.
    WidgetNode& operator[](WidgetId id) { return *c.find(id); }
    WidgetId add(WidgetKind k) { return c.insert(make_kind(k)); }
    // Only appends the entry, without checking that the widget matches the kind. Rects change when
    // layout() runs.
    void open(Overlay::Kind kind, WidgetId id) {
        Overlay o;
        o.kind = kind;
        o.widget = id;
        c.overlays_mut(win).push_back(o);
    }
    // The four zeros do not set the overlay area: the expected boxes follow the width and height
    // stored in the window's kind.
    void layout() { L::layout_root(c, win, 0, 0, 0, 0); }
    Rect rect(WidgetId id) { return c.find(id)->rect; }
};

template <class F>
void in_window(int32_t w, int32_t h, F&& f) {
    with_context([&](UiContext& c) {
        Win t(c, w, h);
        f(t);
    });
}

TEST(DialogBox, SizesAndPlaces) {
    struct Case {
        int32_t ww, wh;
        std::string title, message;
        size_t buttons;
        std::optional<int32_t> content_height;
        Rect want;
    };
    // Width is the window's less 32, held between 200 and 420, and the box is centred. Padding
    // takes 24 at the top and bottom, so the bare dialog is 48 high at y (800 - 48) / 2 = 376.
    // Content of 100 adds 12 more: 24 + 100 + 12 + 24 = 160.
    const Case cases[] = {
        {1000, 800, "Title", "", 1, std::nullopt, {290, 338, 420, 124}},
        {1000, 800, "", "", 0, 100, {290, 320, 420, 160}},
        {1000, 800, "", "", 0, std::nullopt, {290, 376, 420, 48}},
        {100, 100, "T", "", 1, 500, {-50, 16, 200, 68}},  // floors: 200 wide, window height - 32
    };
    for (const Case& k : cases) {
        in_window(k.ww, k.wh, [&](Win& t) {
            WidgetId d = t.add(WidgetKind::Dialog);
            auto& dk = std::get<kinds::Dialog>(t[d].kind);
            dk.title = k.title;
            dk.message = k.message;
            dk.buttons.assign(k.buttons, "OK");
            // No value means no content widget at all, which is why the bare dialog lacks the
            // extra 12.
            if (k.content_height) {
                WidgetId content = t.add(WidgetKind::Spacer);
                t[content].style.height = *k.content_height;
                // Looks the dialog up again instead of using dk, so this does not rely on a
                // reference taken before the content was inserted.
                std::get<kinds::Dialog>(t[d].kind).content = content;
                t.c.adopt(d, content);
            }
            EXPECT_EQ(L::dialog_box(t.c, t.win, d), k.want) << k.ww << " " << k.title;
        });
    }
}

TEST(DialogBox, LayoutPlacesTheContentBelowTitleAndMessage) {
    in_window(1000, 800, [&](Win& t) {
        WidgetId d = t.add(WidgetKind::Dialog);
        WidgetId content = t.add(WidgetKind::Spacer);
        t[content].style.height = 100;
        std::get<kinds::Dialog>(t[d].kind).content = content;
        t.c.adopt(d, content);
        // The offset shows in the dialog's rect, 320 + 5 = 325, while the content is placed from
        // the unshifted box: 320 + 24 = 344.
        t[d].offset_y = 5;
        t.open(Overlay::Dialog, d);
        t.layout();
        EXPECT_EQ(t.rect(d), (Rect{290, 325, 420, 160}));
        EXPECT_EQ(t.rect(content), (Rect{314, 344, 372, 100}));

        std::get<kinds::Dialog>(t[d].kind).title = "T";
        t.layout();
        // The title adds 32 to the height, which also recentres the box. It becomes 192 high at y
        // 304, so the content lands at 360.
        EXPECT_EQ(t.rect(content).y, L::dialog_box(t.c, t.win, d).y + 24 + 32);
    });
}

TEST(DialogBox, NarrowWindowWrapsTheMessageAt220) {
    in_window(300, 800, [&](Win& t) {
        WidgetId d = t.add(WidgetKind::Dialog);
        const std::string msg = "a message long enough to wrap over a few lines in a narrow dialog box";
        std::get<kinds::Dialog>(t[d].kind).message = msg;
        // 220 is the window's 300 less 32, less 24 of padding on each side. Counting lines with
        // the text module's own wrapping keeps glyph widths out of the expected numbers.
        size_t lines = text::wrap_lines_weighted(msg, 14, 220, false).size();
        // With a single line the height checks below would pass without any wrapping.
        ASSERT_GE(lines, 2u);
        Rect r = L::dialog_box(t.c, t.win, d);
        EXPECT_EQ(r.width, 268);
        EXPECT_EQ(r.height, 24 + 20 * static_cast<int32_t>(lines) + 12 + 24);
        t.open(Overlay::Dialog, d);
        t.layout();
        EXPECT_EQ(L::dialog_content_y(t.c, d, 0), 24 + 20 * static_cast<int32_t>(lines) + 12);
    });
}

TEST(PopoverBox, PlacementRules) {
    struct Case {
        const char* placement;
        std::optional<Rect> anchor;
        Rect want;
    };
    // A 60 by 40 popover in a 1000 by 800 window.
    const Case cases[] = {
        {"bottom-end", Rect{100, 100, 80, 30}, {120, 134, 60, 40}},
        {"BOTTOM", Rect{100, 100, 80, 30}, {110, 134, 60, 40}},
        {"top", Rect{100, 100, 80, 30}, {110, 56, 60, 40}},
        {"top", Rect{100, 10, 80, 30}, {110, 44, 60, 40}},       // no room above: below
        {"bottom", Rect{100, 740, 80, 30}, {110, 696, 60, 40}},  // no room below: above
        {"left", Rect{20, 100, 80, 30}, {104, 100, 60, 40}},     // left does not fit: right
        {"right", Rect{100, 100, 80, 30}, {184, 100, 60, 40}},
        {"", std::nullopt, {500, 404, 60, 40}},
        {"", Rect{990, 790, 10, 10}, {932, 746, 60, 40}},  // final clamp
    };
    // The gap to the anchor is 4. "bottom-end" aligns right edges, 100 + 80 - 60 = 120, and
    // "BOTTOM" centres, 100 + (80 - 60) / 2 = 110. Without an anchor the window's centre serves as
    // a point, giving 500, 400 + 4. The last case flips above, 790 - 40 - 4 = 746, and its x is
    // held 8 from the edge: 1000 - 60 - 8 = 932.
    for (const Case& k : cases) {
        in_window(1000, 800, [&](Win& t) {
            WidgetId p = t.add(WidgetKind::Popover);
            t[p].style.width = 60;
            t[p].style.height = 40;
            std::get<kinds::Popover>(t[p].kind).placement = k.placement;
            if (k.anchor) {
                WidgetId a = t.add(WidgetKind::Spacer);
                // Written directly, since no layout pass runs here and the placement reads the
                // anchor's rect.
                t[a].rect = *k.anchor;
                std::get<kinds::Popover>(t[p].kind).anchor = a;
            }
            EXPECT_EQ(L::popover_box(t.c, {1000, 800}, p), k.want) << k.placement;
        });
    }
}

TEST(PopoverBox, ContentSizesTheBoxAndIsArrangedInsideThePadding) {
    in_window(1000, 800, [&](Win& t) {
        WidgetId p = t.add(WidgetKind::Popover);
        // The order is top, right, bottom, left: the width is 100 + 6 + 10 = 116, the height 50 +
        // 4 + 8 = 62, and the content starts 10 across and 4 down.
        t[p].style.padding = {4, 6, 8, 10};
        WidgetId content = t.add(WidgetKind::Spacer);
        t[content].style.width = 100;
        t[content].style.height = 50;
        std::get<kinds::Popover>(t[p].kind).content = content;
        t.c.adopt(p, content);
        t.open(Overlay::Popover, p);
        // A dialog entry naming a widget of another kind is sized 0.
        WidgetId stray = t.add(WidgetKind::Text);
        // The offset makes the entry's placement visible; with 0 the expected rect would equal an
        // untouched one.
        t[stray].offset_x = 7;
        t.open(Overlay::Dialog, stray);
        t.layout();
        EXPECT_EQ(t.rect(p), (Rect{500, 404, 116, 62}));
        EXPECT_EQ(t.rect(content), (Rect{510, 408, 100, 50}));
        EXPECT_EQ(t.rect(stray), (Rect{7, 0, 0, 0}));
    });
}

TEST(DropdownBox, OpensBelowOrAbove) {
    struct Case {
        int32_t wh;
        size_t options;
        Rect picker;
        Rect want;
    };
    // Rows are 32 high plus 8 in total, with at most 8 rows shown: 8 * 32 + 8 = 264. The first
    // list would end at 536 + 264 = 800, past 600, so it opens above at 500 - 4 - 264 = 232. The
    // second fits on neither side and stays below. Width is at least 120, and the 30 high window
    // still gets one row, 40.
    const Case cases[] = {
        {600, 20, {10, 500, 100, 32}, {10, 232, 120, 264}},
        {300, 50, {10, 10, 150, 32}, {10, 46, 150, 264}},
        {600, 2, {10, 10, 150, 32}, {10, 46, 150, 72}},
        {30, 2, {0, 0, 10, 10}, {0, 14, 120, 40}},
    };
    for (const Case& k : cases) {
        in_window(400, k.wh, [&](Win& t) {
            WidgetId p = t.add(WidgetKind::Picker);
            std::get<kinds::Picker>(t[p].kind).options.assign(k.options, "x");
            t[p].rect = k.picker;
            L::DropdownBox b = L::dropdown_box(t.c, t.win, p);
            EXPECT_EQ(b.rect, k.want) << k.wh << " " << k.options;
            EXPECT_EQ(b.item_height, 32);
            // The count covers every option, not just the rows that fit in the box.
            EXPECT_EQ(b.count, k.options);
        });
    }
    // A widget that is no picker yields an empty box instead of failing.
    in_window(400, 300, [&](Win& t) {
        L::DropdownBox b = L::dropdown_box(t.c, t.win, t.add(WidgetKind::Text));
        EXPECT_EQ(b.rect, Rect{});
        EXPECT_EQ(b.count, 0u);
    });
}

// Each item takes 30, with 4 above and below: 2 * 30 + 8 = 68. The empty menu keeps the 160 width
// and only the 8 of padding.
TEST(MenuBox, StaysInsideTheWindow) {
    std::vector<MenuItem> items(2);
    items[0].label = "Open";
    items[1].label = "Close";
    with_context([&](UiContext& c) {
        Win t(c, 400, 300);
        EXPECT_EQ(L::menu_box(c, t.win, items, 10, 280), (Rect{10, 212, 160, 68}));  // upward
        EXPECT_EQ(L::menu_box(c, t.win, items, 390, 10), (Rect{236, 10, 160, 68}));  // ends 4 before the edge
        EXPECT_EQ(L::menu_box(c, t.win, {}, 10, 10), (Rect{10, 10, 160, 8}));
    });
}

TEST(MenuBox, ItemUnderThePointer) {
    std::vector<MenuItem> items(3);
    items[1].separator = true;
    struct Case {
        int32_t y;
        bool selectable;
        size_t row;
    };
    // With the menu's top at 100, row 0 covers 104 to 133, the separator 134 to 142 and row 2 143
    // to 172. A separator reports its own row but is not selectable; a miss reports the item
    // count, 3.
    const Case cases[] = {{102, false, 3}, {104, true, 0}, {133, true, 0}, {134, false, 1},
                          {143, true, 2},  {172, true, 2}, {173, false, 3}, {50, false, 3}};
    for (const Case& k : cases)
        EXPECT_EQ(L::menu_item_at(items, 100, k.y), std::make_pair(k.selectable, k.row)) << k.y;
}

}  // namespace
