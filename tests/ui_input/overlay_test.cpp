// The pointer on overlays: menubar menus switching along the bar, context
// menus and submenus, Picker lists, modal dialogs and popovers.
#include "font/font.h"
#include "scene.h"
#include "ui/layout/layout.h"

namespace inputtest {
namespace {

using L = std::vector<std::string>;

MenuItem item(std::string label, Pval cb = value::null()) {
    MenuItem m;
    m.label = std::move(label);
    m.callback = cb;
    return m;
}
MenuItem separator() {
    MenuItem m;
    m.separator = true;
    return m;
}

int32_t title_width(const char* t) { return font::measure_text_weighted(t, 14, false).first + 20; }

std::vector<std::pair<OptId, std::optional<size_t>>> menus(Scene& s) {
    std::vector<std::pair<OptId, std::optional<size_t>>> out;
    for (const Overlay& o : s.overlays())
        if (o.kind == Overlay::Menu) out.emplace_back(o.widget, o.menubar_index);
    return out;
}

TEST(InputOverlay, MenuBarOpensSwitchesAlongTheBarAndRunsItems) {
    on_scene([](Scene& s) {
        WidgetId bar = make(WidgetKind::MenuBar);
        Pval open_cb = recorder<1>(0);
        edit(bar, [&](WidgetNode& n) {
            auto& mb = kind_of<kinds::MenuBar>(n);
            mb.menus = {Menu{"File", {item("Open", open_cb), separator(), item("Quit")}},
                        Menu{"Edit", {item("Undo")}}};
            n.rect = Rect{0, 0, 400, 30};
        });
        edit(s.window, [&](WidgetNode& n) { n.menu = bar; });
        edit(bar, [&](WidgetNode& n) { n.parent = s.window; });
        int32_t file_w = title_width("File");
        int32_t edit_x = 4 + file_w + 5;
        s.click(10, 15);  // opens File
        ASSERT_EQ(menus(s).size(), 1u);
        EXPECT_EQ(menus(s)[0].second, std::optional<size_t>(0));
        s.move(edit_x, 15);  // along the bar: Edit's menu replaces it
        ASSERT_EQ(menus(s).size(), 1u);
        EXPECT_EQ(menus(s)[0].second, std::optional<size_t>(1));
        EXPECT_EQ(s.overlays()[0].x, 4 + file_w);
        s.move(10, 15);
        EXPECT_EQ(menus(s)[0].second, std::optional<size_t>(0));
        // Hovered rows follow the pointer: none over the separator.
        s.move(20, 30 + 4 + 5);
        EXPECT_EQ(s.overlays()[0].hovered, std::optional<size_t>(0));
        s.move(20, 30 + 4 + 30 + 4);
        EXPECT_EQ(s.overlays()[0].hovered, std::nullopt);
        // A press on the separator does nothing and keeps the menu.
        s.click(20, 30 + 4 + 30 + 4);
        EXPECT_EQ(menus(s).size(), 1u);
        s.click(20, 30 + 4 + 5);  // "Open"
        EXPECT_EQ(take_log(), L{"cb1()"});
        EXPECT_TRUE(menus(s).empty());
        // The title that opened a menu closes it, and the press still reaches
        // the bar; the click that press completes leaves it closed.
        s.click(10, 15);
        EXPECT_EQ(menus(s).size(), 1u);
        EXPECT_EQ(input::pointer_down(s.window, 10, 15, 0), bar);
        EXPECT_TRUE(menus(s).empty());
        EXPECT_EQ(s.ctx([](UiContext& c) { return c.pressed_widget; }), OptId{bar});
        s.release(10, 15);
        EXPECT_TRUE(menus(s).empty());
        // Open, then click the same title: closed. Open, then click another
        // title: that one opens in its place.
        s.click(10, 15);
        s.click(10, 15);
        EXPECT_TRUE(menus(s).empty());
        s.click(10, 15);
        s.click(edit_x, 15);
        ASSERT_EQ(menus(s).size(), 1u);
        EXPECT_EQ(menus(s)[0].second, std::optional<size_t>(1));
        // A press that closed a menu and was released off the bar leaves no
        // trace: the next click on that title opens it again.
        s.press(edit_x, 15);
        s.release(200, 200);
        EXPECT_TRUE(menus(s).empty());
        s.click(edit_x, 15);
        ASSERT_EQ(menus(s).size(), 1u);
        EXPECT_EQ(menus(s)[0].second, std::optional<size_t>(1));
    });
}

TEST(InputOverlay, ContextMenuSubmenusAndPressesOutside) {
    on_scene([](Scene& s) {
        WidgetId owner = s.add(WidgetKind::Container, {0, 0, 400, 300});
        WidgetId behind = s.add(WidgetKind::Button, {300, 250, 90, 40});
        edit(behind, [&](WidgetNode& n) { kind_of<kinds::Button>(n).on_click = recorder<2>(0); });
        Pval deep = recorder<3>(0);
        MenuItem more = item("More");
        more.submenu = {item("Deep", deep)};
        MenuItem off = item("Off", recorder<4>(0));
        off.enabled = false;
        edit(owner, [&](WidgetNode& n) { n.context_menu = {item("A"), more, off}; });
        auto open = [&] {
            input::pointer_down(s.window, 10, 10, 2);
            input::pointer_up(s.window, 10, 10, 2);
        };
        open();
        s.click(20, 10 + 4 + 30 + 4);  // "More" opens its submenu over the menu
        ASSERT_EQ(menus(s).size(), 2u);
        // Inside the parent on a disabled item: the submenu closes, nothing runs.
        s.click(20, 10 + 4 + 60 + 4);
        EXPECT_EQ(menus(s).size(), 1u);
        EXPECT_EQ(take_log(), L{});
        // Inside the parent on an item: the submenu closes and the item runs.
        s.click(20, 10 + 4 + 30 + 4);
        ASSERT_EQ(menus(s).size(), 2u);
        s.click(20, 10 + 4 + 5);
        EXPECT_TRUE(menus(s).empty());
        open();
        s.click(20, 10 + 4 + 30 + 4);
        Rect sub = s.ctx([&](UiContext& c) {
            const Overlay& o = c.overlays_mut(s.window).back();
            return layout::menu_box(c, s.window, o.items, o.x, o.y);
        });
        s.click(sub.x + 5, sub.y + 4 + 5);
        EXPECT_EQ(take_log(), L{"cb3()"});
        EXPECT_TRUE(menus(s).empty());
        // Outside both: both close and nothing below is pressed.
        open();
        s.click(20, 10 + 4 + 30 + 4);
        s.click(320, 270);
        EXPECT_TRUE(menus(s).empty());
        EXPECT_EQ(take_log(), L{});
    });
}

TEST(InputOverlay, PickerListSelectsAndThePickerItselfOnlyCloses) {
    on_scene([](Scene& s) {
        WidgetId p = s.add(WidgetKind::Picker, {10, 10, 150, 30});
        edit(p, [&](WidgetNode& n) {
            auto& k = kind_of<kinds::Picker>(n);
            k.options = {"a", "b", "c", "d"};
            k.on_change = recorder<5>(1);
        });
        auto dropdowns = [&] {
            size_t n = 0;
            for (const Overlay& o : s.overlays()) n += o.kind == Overlay::Dropdown;
            return n;
        };
        s.click(20, 20);
        ASSERT_EQ(dropdowns(), 1u);
        // The list starts 4 px below the Picker; rows are 32 px from 4 px inside.
        int32_t list_y = 10 + 30 + 4;
        s.move(20, list_y + 4 + 2 * 32 + 1);
        EXPECT_EQ(s.overlays()[0].hovered, std::optional<size_t>(2));
        s.click(20, list_y + 4 + 2 * 32 + 1);
        EXPECT_EQ(take_log(), L{"cb5(2)"});
        EXPECT_EQ(dropdowns(), 0u);
        EXPECT_EQ(edit(p, [](WidgetNode& n) { return kind_of<kinds::Picker>(n).selected; }), 2);
        s.click(20, 20);
        s.click(20, 20);  // on the Picker: closes without reopening
        EXPECT_EQ(dropdowns(), 0u);
        EXPECT_EQ(take_log(), L{});
        // The wheel scrolls the open list up to its end and is always taken.
        edit(p, [](WidgetNode& n) { kind_of<kinds::Picker>(n).options.resize(20, "x"); });
        s.click(20, 20);
        EXPECT_TRUE(input::wheel(s.window, 20, list_y + 10, 0, 10000));
        int32_t band = std::min(20 * 32 + 8, 264) - 8;
        EXPECT_EQ(s.overlays()[0].scroll, 20 * 32 - band);
        EXPECT_TRUE(input::wheel(s.window, 20, list_y + 10, 0, 48));
        EXPECT_EQ(s.overlays()[0].scroll, 20 * 32 - band);
    });
}

TEST(InputOverlay, DialogIsModalAndItsButtonsAnswer) {
    on_scene([](Scene& s) {
        WidgetId under = s.add(WidgetKind::Button, {0, 0, 400, 300});
        edit(under, [&](WidgetNode& n) { kind_of<kinds::Button>(n).on_click = recorder<6>(0); });
        WidgetId d = make(WidgetKind::Dialog);
        edit(d, [&](WidgetNode& n) {
            auto& k = kind_of<kinds::Dialog>(n);
            k.buttons = {"Cancel", "OK"};
            k.open = true;
            k.on_result = recorder<7>(2);
            n.rect = Rect{50, 50, 300, 200};
        });
        Overlay o;
        o.kind = Overlay::Dialog;
        o.widget = d;
        s.push_overlay(o);
        EXPECT_TRUE(s.ctx([&](UiContext& c) { return input::window_hit_path(c, s.window, 10, 10); }).empty());
        s.click(10, 10);  // outside: nothing at all
        EXPECT_EQ(take_log(), L{});
        EXPECT_EQ(s.overlays().size(), 1u);
        // The buttons sit right-aligned in the row 60 to 24 px above the bottom.
        int32_t ok_w = std::max(font::measure_text_weighted("OK", 14, false).first + 32, 80);
        int32_t ok_x = 50 + 300 - 24 - ok_w;
        s.click(ok_x + 2, 250 - 40);
        EXPECT_EQ(take_log(), L{"cb7(1, \"OK\")"});
        EXPECT_TRUE(s.overlays().empty());
        EXPECT_FALSE(edit(d, [](WidgetNode& n) { return kind_of<kinds::Dialog>(n).open; }));
    });
}

TEST(InputOverlay, PopoverClosesOutsideAndTheAnchorDoesNotReopen) {
    on_scene([](Scene& s) {
        WidgetId anchor = s.add(WidgetKind::Button, {10, 10, 80, 30});
        WidgetId other = s.add(WidgetKind::Button, {200, 200, 80, 30});
        edit(anchor, [&](WidgetNode& n) { kind_of<kinds::Button>(n).on_click = recorder<8>(0); });
        edit(other, [&](WidgetNode& n) { kind_of<kinds::Button>(n).on_click = recorder<9>(0); });
        WidgetId pop = make(WidgetKind::Popover);
        WidgetId inside = make(WidgetKind::Button);
        widgets::add_child(pop, inside);
        place(inside, 20, 50, 50, 20);
        edit(pop, [&](WidgetNode& n) {
            auto& k = kind_of<kinds::Popover>(n);
            k.anchor = anchor;
            k.open = true;
            k.on_close = recorder<10>(0);
            n.rect = Rect{10, 44, 150, 100};
        });
        Overlay o;
        o.kind = Overlay::Popover;
        o.widget = pop;
        auto show = [&] { s.push_overlay(o); };
        show();
        EXPECT_EQ(s.ctx([&](UiContext& c) { return input::window_hit_path(c, s.window, 30, 55); }),
                  (std::vector<WidgetId>{pop, inside}));
        s.click(210, 210);  // outside: closes, and the press reaches the widget below
        EXPECT_EQ(take_log(), (L{"cb10()", "cb9()"}));
        show();
        s.click(20, 20);  // on the anchor: closes without reopening
        EXPECT_EQ(take_log(), L{"cb10()"});
        EXPECT_TRUE(s.overlays().empty());
    });
}

TEST(InputOverlay, PopoverIsHitOnlyAboveTheTopmostDialog) {
    on_scene([](Scene& s) {
        WidgetId d = make(WidgetKind::Dialog);
        WidgetId d_content = make(WidgetKind::Column);
        widgets::add_child(d, d_content);
        place(d, 0, 0, 400, 300);
        place(d_content, 0, 0, 400, 300);
        WidgetId p = make(WidgetKind::Popover);
        place(p, 10, 10, 50, 50);
        Overlay dialog, popover;
        dialog.kind = Overlay::Dialog;
        dialog.widget = d;
        popover.kind = Overlay::Popover;
        popover.widget = p;
        auto path = [&] { return s.ctx([&](UiContext& c) { return input::window_hit_path(c, s.window, 20, 20); }); };
        s.push_overlay(popover);
        s.push_overlay(dialog);  // the dialog above: only its content
        EXPECT_EQ(path(), (std::vector<WidgetId>{d_content}));
        s.ctx([&](UiContext& c) {
            c.overlays_mut(s.window).clear();
            return 0;
        });
        s.push_overlay(dialog);
        s.push_overlay(popover);  // the popover above the dialog
        EXPECT_EQ(path(), (std::vector<WidgetId>{p}));
    });
}

}  // namespace
}  // namespace inputtest
