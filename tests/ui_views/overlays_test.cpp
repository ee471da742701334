// What is drawn above a window's tree: picker lists, menus, dialogs with
// their backdrop and buttons, popovers, tooltips, toasts and the touch
// selection's marks; placement rules and golden frames.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "font/font.h"
#include "golden.h"
#include "ui/mod/frame.h"
#include "ui/render/delegated.h"
#include "ui/layout/layout.h"
#include "ui/render/geometry.h"
#include "ui/widgets/ops.h"

namespace {

using namespace tavun;
using namespace tavun::ui;
using viewstest::at;
using viewstest::make;
using viewstest::under;
namespace render = tavun::ui::render;

const theme::Theme T = theme::light();

canvas::Framebuffer draw(WidgetId window, float scale = 1.0f, float opacity = 1.0f) {
    auto fb = canvas::Framebuffer::create(static_cast<int32_t>(400 * scale), static_cast<int32_t>(300 * scale)).take();
    fb.clear(T.background);
    with_context([&](UiContext& c) {
        render::Painter p(fb, scale);
        p.opacity = opacity;
        render::paint_window_overlays(c, p, window, T);
    });
    return fb;
}

Overlay overlay(Overlay::Kind k, OptId widget = std::nullopt) {
    Overlay o;
    o.kind = k;
    o.widget = widget;
    return o;
}

MenuItem item(std::string label, std::string shortcut = "", bool enabled = true) {
    MenuItem m;
    m.label = std::move(label);
    m.shortcut = std::move(shortcut);
    m.enabled = enabled;
    return m;
}

TEST(Overlays, GoldenListsMenusTooltipAndToasts) {
    font::use_fonts("none");
    WidgetId win = make(WidgetKind::Window);
    WidgetId picker = make(WidgetKind::Picker, [&](WidgetNode& n) {
        auto& k = std::get<kinds::Picker>(n.kind);
        k.options = {"Red", "Green", "Blue", "Cyan", "Magenta"};
        k.selected = 2;
        n.rect = {20, 20, 160, 32};
        n.parent = win;
    });
    with_context([&](UiContext& c) {
        Overlay list = overlay(Overlay::Dropdown, picker);
        list.hovered = 1;
        Overlay m = overlay(Overlay::Menu, win);
        m.items = {item("Open", "Ctrl+O"), item("Save")};
        MenuItem sep;
        sep.separator = true;
        m.items.push_back(sep);
        MenuItem recent = item("Recent");
        recent.submenu = {item("a.txt")};
        m.items.push_back(recent);
        m.items.push_back(item("Disabled", "", false));
        m.hovered = 4;  // disabled: no highlight
        m.x = 220;
        m.y = 20;
        Overlay tip = overlay(Overlay::Tooltip);
        tip.text = "A tip near the bottom";
        tip.x = 300;
        tip.y = 285;
        c.overlays_mut(win) = {list, m, tip};
        c.clock = 1000;
        c.toasts[win] = {ToastEntry{"Saved", "success", 5000}, ToastEntry{"Careful now", "warning", 1150}};
    });
    viewstest::expect_golden(draw(win), "overlays_lists");
    viewstest::expect_golden(draw(win, 2.0f), "overlays_lists_x2");
    with_context([&](UiContext& c) {
        c.overlays.erase(win);
        c.toasts.erase(win);
    });
}

TEST(Overlays, GoldenDialogAndPopover) {
    font::use_fonts("none");
    WidgetId win = make(WidgetKind::Window);
    WidgetId text = make(WidgetKind::Text, [](WidgetNode& n) {
        std::get<kinds::Text>(n.kind).text = "Inside";
        n.rect = {30, 40, 120, 20};
    });
    WidgetId pop = make(WidgetKind::Popover, [&](WidgetNode& n) {
        std::get<kinds::Popover>(n.kind).content = text;
        n.rect = {20, 30, 140, 44};
        n.style.elevation = 2;
    });
    WidgetId dlg = make(WidgetKind::Dialog, [](WidgetNode& n) {
        auto& d = std::get<kinds::Dialog>(n.kind);
        d.title = "Delete file?";
        d.message = "This cannot be undone. The file goes away for good.";
        d.buttons = {"Cancel", "OK"};
        n.rect = {100, 90, 260, 170};
    });
    with_context([&](UiContext& c) {
        c.overlays_mut(win) = {overlay(Overlay::Popover, pop), overlay(Overlay::Dialog, dlg)};
        c.pointer_x = -1;
        c.pointer_y = -1;
    });
    canvas::Framebuffer plain = draw(win);
    viewstest::expect_golden(plain, "overlays_dialog");

    // The last button is the primary one; the pointer over it turns it to
    // the hover colour.
    const auto buttons = render::dialog_buttons_logical({"Cancel", "OK"}, 100, 260);
    ASSERT_EQ(buttons.size(), 2u);
    const int bx = buttons[1].x + 2, by = 90 + 170 - 60 + 18;
    with_context([&](UiContext& c) {
        c.pointer_x = bx;
        c.pointer_y = by;
    });
    canvas::Framebuffer hovered = draw(win);
    EXPECT_EQ(at(plain, bx, by), T.primary);
    EXPECT_EQ(at(hovered, bx, by), T.primary_hover);
    EXPECT_EQ(at(plain, buttons[0].x + 2, by), T.surface);

    // Every dialog overlay adds its own backdrop: two darken more than one.
    with_context([&](UiContext& c) { c.overlays_mut(win) = {overlay(Overlay::Dialog, std::nullopt)}; });
    const uint32_t once = at(draw(win), 5, 5);
    with_context([&](UiContext& c) {
        c.overlays_mut(win) = {overlay(Overlay::Dialog, std::nullopt), overlay(Overlay::Dialog, std::nullopt)};
    });
    const uint32_t twice = at(draw(win), 5, 5);
    EXPECT_EQ(once, canvas::Framebuffer::blend(T.background, T.backdrop, T.backdrop >> 24));
    EXPECT_EQ(twice, canvas::Framebuffer::blend(once, T.backdrop, T.backdrop >> 24));
    with_context([&](UiContext& c) { c.overlays.erase(win); });
}

// A checked menu item leads with a check in the primary colour, an item
// with an icon name with that icon in the muted colour, in the column
// before the label; a plain item leaves that column empty.
TEST(Overlays, MenuItemsShowTheirCheckOrIcon) {
    font::use_fonts("none");
    WidgetId win = make(WidgetKind::Window);
    MenuItem checked = item("Bold");
    checked.checked = true;
    MenuItem unchecked = item("Italic");
    unchecked.checked = false;
    unchecked.icon = "copy";  // unchecked: its icon shows
    MenuItem with_icon = item("Copy");
    with_icon.icon = "copy";
    const std::vector<MenuItem> items{checked, unchecked, with_icon, item("Plain")};
    with_context([&](UiContext& c) {
        Overlay m = overlay(Overlay::Menu, win);
        m.items = items;
        m.x = 20;
        m.y = 20;
        c.overlays_mut(win) = {m};
    });
    const canvas::Framebuffer fb = draw(win);
    const Rect box = with_context([&](UiContext& c) { return layout::menu_box(c, win, items, 20, 20); });
    // Pixels of the 16-pixel mark square of row i: exactly `colour`, and
    // any other than the menu's surface.
    auto count = [&](size_t row, uint32_t colour) {
        std::pair<int, int> n{0, 0};
        const int top = box.y + 4 + 30 * static_cast<int>(row) + 7;
        for (int y = top; y < top + 16; y++)
            for (int x = box.x + 10; x < box.x + 26; x++) {
                if (at(fb, x, y) == colour) n.first++;
                if (at(fb, x, y) != T.surface) n.second++;
            }
        return n;
    };
    EXPECT_GT(count(0, T.primary).first, 0);
    EXPECT_GT(count(1, T.text_muted).first, 0);
    EXPECT_EQ(count(1, T.primary).first, 0);
    EXPECT_GT(count(2, T.text_muted).first, 0);
    EXPECT_EQ(count(3, T.surface).second, 0);
    with_context([&](UiContext& c) { c.overlays.erase(win); });
}

TEST(Overlays, TooltipPlacement) {
    font::use_fonts("none");
    WidgetId win = make(WidgetKind::Window);
    struct Case {
        const char* text;
        int32_t x, y;
        int32_t want_x, want_y;
    };
    const std::string wide(80, 'W');
    const Case cases[] = {
        {"tip", 50, 100, 50, 120},      // below the pointer
        {"tip", 50, 280, 50, 240},      // near the bottom: 40 above
        {"tip", 50, 254, 50, 274},      // below
        {"tip", 50, 270, 50, 290},      // y + 30 = 300: below, the box running past the bottom
        {"tip", 50, 271, 50, 231},      // y + 30 = 301: above
        {wide.c_str(), 50, 100, 4, 120},  // wider than the window: x = 4
    };
    for (const Case& c : cases) {
        with_context([&](UiContext& ctx) {
            Overlay tip = overlay(Overlay::Tooltip);
            tip.text = c.text;
            tip.x = c.x;
            tip.y = c.y;
            ctx.overlays_mut(win) = {tip};
        });
        canvas::Framebuffer fb = draw(win);
        // The box's top edge, and its bottom edge where the window has it.
        EXPECT_EQ(at(fb, c.want_x + 8, c.want_y + 1), T.tooltip) << c.text << " " << c.y;
        if (c.want_y + 24 < 300) {
            EXPECT_EQ(at(fb, c.want_x + 8, c.want_y + 24), T.tooltip) << c.text << " " << c.y;
        }
        // The box's left edge, half-way down (clear of corners and text).
        if (c.want_y + 13 < 300) {
            EXPECT_EQ(at(fb, c.want_x + 2, c.want_y + 13), T.tooltip) << c.text << " " << c.y;
            if (c.want_x > 0) {
                EXPECT_EQ(at(fb, c.want_x - 1, c.want_y + 13), T.background) << c.text;
            }
            EXPECT_EQ(at(fb, c.want_x + 2, c.want_y - 1), T.background) << c.text << " " << c.y;
        }
    }
    with_context([&](UiContext& c) { c.overlays.erase(win); });
}

TEST(Overlays, ToastsFadeInTheirLast300Milliseconds) {
    font::use_fonts("none");
    WidgetId win = make(WidgetKind::Window);
    with_context([&](UiContext& c) {
        c.clock = 10000;
        c.toasts[win] = {ToastEntry{"Bye", "error", 10150}};  // 150 ms left
    });
    canvas::Framebuffer fading = draw(win);
    with_context([&](UiContext& c) { c.toasts[win] = {ToastEntry{"Bye", "error", 99999}}; });
    canvas::Framebuffer half = draw(win, 1.0f, 0.5f);
    canvas::Framebuffer full = draw(win);
    EXPECT_EQ(fading.pixels, half.pixels);
    EXPECT_NE(fading.pixels, full.pixels);
    // Past its expiry a toast is drawn at opacity 0: nothing, its text
    // included.
    with_context([&](UiContext& c) { c.toasts[win] = {ToastEntry{"Bye", "error", 9000}}; });
    EXPECT_EQ(draw(win).pixels, std::vector<uint32_t>(400 * 300, T.background));
    // Two toasts stack 48 apart, the newest lowest at H - 64.
    with_context([&](UiContext& c) { c.toasts[win] = {ToastEntry{"Older", "x", 99999}, ToastEntry{"New", "x", 99999}}; });
    canvas::Framebuffer two = draw(win);
    EXPECT_EQ(at(two, 200, 300 - 64 + 3), T.tooltip);
    EXPECT_EQ(at(two, 200, 300 - 64 - 48 + 3), T.tooltip);
    EXPECT_NE(at(two, 200, 300 - 64 - 6), T.tooltip);
    with_context([&](UiContext& c) { c.toasts.erase(win); });
}

TEST(Overlays, SelectionHandlesAndCopyBubble) {
    font::use_fonts("none");
    WidgetId win = make(WidgetKind::Window);
    WidgetId t = make(WidgetKind::Text, [&](WidgetNode& n) {
        n.rect = {40, 40, 200, 20};
        n.parent = win;
    });
    with_context([&](UiContext& c) {
        std::get<kinds::Window>(c.find(win)->kind).content = t;
        c.find(win)->rect = {0, 0, 400, 300};
        TextSelection s;
        s.window = win;
        s.owner = t;
        s.runs.push_back(selection::Run{{{0, 0}, {1, 10}, {2, 20}}, t, 0, 0, 20});
        s.run_index[t] = {0, 1};
        s.anchor = 0;
        s.focus = 2;
        s.handles = true;
        s.copy_bubble = true;
        s.copy_bubble_x = 100;
        s.copy_bubble_y = 150;
        c.selection = s;
    });
    canvas::Framebuffer fb = draw(win);
    // Discs below the line box's bottom (y 60) at each end: x 40 and 60.
    EXPECT_EQ(at(fb, 40, 64), T.primary);
    EXPECT_EQ(at(fb, 60, 64), T.primary);
    EXPECT_EQ(at(fb, 50, 64), T.background);
    EXPECT_EQ(at(fb, 103, 168), T.text);  // the bubble
    viewstest::expect_golden(fb, "overlays_selection");
    with_context([&](UiContext& c) { c.selection.reset(); });
}

}  // namespace

namespace {

TEST(Overlays, PickerListScrollsOnlyWhenItsOptionsDoNotFit) {
    font::use_fonts("none");
    auto list_with = [](size_t count) {
        WidgetId win = make(WidgetKind::Window);
        WidgetId picker = make(WidgetKind::Picker, [&](WidgetNode& n) {
            auto& k = std::get<kinds::Picker>(n.kind);
            for (size_t i = 0; i < count; i++) k.options.push_back("o" + std::to_string(i));
            n.rect = {20, 20, 160, 32};
            n.parent = win;
        });
        with_context([&](UiContext& c) { c.overlays_mut(win) = {overlay(Overlay::Dropdown, picker)}; });
        layout::DropdownBox box = with_context([&](UiContext& c) { return layout::dropdown_box(c, win, picker); });
        canvas::Framebuffer fb = draw(win);
        with_context([&](UiContext& c) { c.overlays.erase(win); });
        return std::pair{fb, box.rect};
    };
    // The scrollbar's thumb lies 2 to 8 in from the box's right edge, in the
    // top part of the track.
    auto [many, mrect] = list_with(20);
    auto [few, frect] = list_with(3);
    const int probe_x = mrect.x + mrect.width - 5;
    EXPECT_NE(at(many, probe_x, mrect.y + 12), T.surface);
    EXPECT_EQ(at(few, frect.x + frect.width - 5, frect.y + 12), T.surface);
}

}  // namespace
