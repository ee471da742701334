// The key dispatch: key names, overlays (menus, dialogs, popovers, Picker
// lists), Tab, menu-bar shortcuts, the focused widget, key callbacks and
// Escape, in the order the dispatch tries them.
#include <gtest/gtest.h>

#include "key_fixture.h"
#include "ui/input/clipboard.h"
#include "ui/widgets/overlays.h"

using namespace keytest;

namespace {

constexpr uint32_t SHIFT = input::MOD_SHIFT, CMD = input::MOD_PRIMARY, ALT = input::MOD_OPTION;
using Lines = std::vector<std::string>;

TEST(KeyNames, Normalised) {
    const std::pair<const char*, const char*> cases[] = {
        {"up", "Up"}, {"ArrowUp", "Up"}, {"down", "Down"}, {"ArrowDown", "Down"}, {"left", "Left"},
        {"ArrowLeft", "Left"}, {"right", "Right"}, {"ArrowRight", "Right"}, {"home", "Home"}, {"end", "End"},
        {"tab", "Tab"}, {"Esc", "Escape"}, {"esc", "Escape"}, {"escape", "Escape"}, {"Del", "Delete"},
        {"delete", "Delete"}, {"BackSpace", "Backspace"}, {"backspace", "Backspace"}, {"enter", "Enter"},
        {"Return", "Enter"}, {"\n", "Enter"}, {"\r", "Enter"}, {"space", "Space"}, {"Spacebar", "Space"},
        {" ", "Space"}, {"pageup", "PageUp"}, {"pagedown", "PageDown"}, {"a", "A"}, {"z", "Z"}, {"Q", "Q"},
        {"7", "7"},
        // Passed through as given.
        {"ESC", "ESC"}, {"PAGEUP", "PAGEUP"}, {"esc ", "esc "}, {" a", " a"}, {"", ""}, {"F5", "F5"},
        {"+", "+"}, {"Escape", "Escape"}, {"Enter", "Enter"}, {"\xc3\xa9", "\xc3\xa9"}, {"ab", "ab"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(input::normalize_key(in), out) << '"' << in << '"';
}

MenuItem item(const char* label, int64_t callback, const char* shortcut = "", bool enabled = true) {
    MenuItem m;
    m.label = label;
    m.callback = cb(callback);
    m.shortcut = shortcut;
    m.enabled = enabled;
    return m;
}
MenuItem separator() {
    MenuItem m;
    m.separator = true;
    return m;
}

TEST(MenuShortcuts, Matching) {
    std::vector<MenuItem> items = {item("Save as", 1, "Ctrl+Shift+S"), item("Refresh", 2, "F5"),
                                   item("Reload", 3, "Alt+F5"), item("Undo", 4, " cmd + z "),
                                   item("Redo", 5, "Cmd+Shift+Z"), item("Plus", 6, "Ctrl++")};
    MenuItem off = item("Disabled", 7, "Ctrl+D", false);
    off.submenu = {item("Inner", 8, "Option+I")};
    items.push_back(off);
    struct Case {
        const char* key;
        uint32_t mods;
        std::optional<int64_t> fires;
    };
    const Case cases[] = {
        {"S", 3, 1}, {"S", 2, {}}, {"S", 7, {}}, {"s", 3, 1},  // the key ignores ASCII case
        {"F5", 0, 2},  // the dispatch never asks without a modifier, the table does not care
        {"F5", 4, 3},  {"Z", 2, 4},   {"Z", 3, 5},  {"Z", 2 | 8, 4},  // bits above 4 are not looked at
        {"", 2, 6},  // a trailing "+" is an empty key part
        {"D", 2, {}},  // disabled
        {"I", 4, 8},   // a disabled item's submenu still fires
    };
    for (const Case& c : cases) {
        std::optional<Pval> got = input::menu_shortcut(items, c.key, c.mods);
        if (!c.fires) {
            EXPECT_FALSE(got) << c.key << " " << c.mods;
        } else {
            ASSERT_TRUE(got) << c.key << " " << c.mods;
            EXPECT_EQ(got->payload, static_cast<uint64_t>(*c.fires)) << c.key << " " << c.mods;
        }
    }
}

// A window with a menu bar of one menu holding `items`, its content a
// column of `kids`; window key callback 90 when asked.
struct Win {
    WidgetId window = 0, bar = 0;
};
Win window_of(std::vector<WidgetId> kids, std::vector<MenuItem> items = {}, bool key_callback = false) {
    WidgetId col = column_of(std::move(kids));
    WidgetId w = window_with(col);
    KindData mb = make_kind(WidgetKind::MenuBar);
    std::get<kinds::MenuBar>(mb).menus.push_back(Menu{"File", std::move(items)});
    WidgetId bar = make(std::move(mb), {0, 0, 400, 30});
    in_ctx([&](UiContext& c) {
        c.find(w)->menu = bar;
        c.find(bar)->parent = w;
        if (key_callback) c.find(w)->slot(Slot::Key) = cb(90);
    });
    return {w, bar};
}

void push_overlay(WidgetId window, Overlay o) {
    in_ctx([&](UiContext& c) { c.overlays_mut(window).push_back(std::move(o)); });
}
std::vector<Overlay::Kind> overlay_kinds(WidgetId window) {
    return in_ctx([&](UiContext& c) {
        std::vector<Overlay::Kind> out;
        for (const Overlay& o : c.overlays_mut(window)) out.push_back(o.kind);
        return out;
    });
}

TEST(KeyDispatch, MenuHighlightSkipsSeparatorsAndDisabledItems) {
    on_fresh_thread([] {
        Win w = window_of({});
        Overlay menu;
        menu.kind = Overlay::Menu;
        menu.items = {item("A", 1), separator(), item("B", 2, "", false), item("C", 3)};
        push_overlay(w.window, menu);
        auto highlight = [&] {
            return in_ctx([&](UiContext& c) { return c.overlays_mut(w.window).back().hovered; });
        };
        const std::pair<const char*, size_t> steps[] = {{"Down", 0}, {"Down", 3}, {"Down", 0}, {"Up", 3}, {"Up", 0}};
        for (const auto& [key, want] : steps) {
            EXPECT_TRUE(press(w.window, key).consumed);
            EXPECT_EQ(highlight(), std::optional<size_t>(want)) << key;
        }
        // From no highlight, Up goes to the last selectable item.
        in_ctx([&](UiContext& c) { c.overlays_mut(w.window).back().hovered.reset(); });
        press(w.window, "Up");
        EXPECT_EQ(highlight(), std::optional<size_t>(3));
        // Keys the menu does not take pass on (nothing else takes them here).
        EXPECT_FALSE(press(w.window, "Left").consumed);
        EXPECT_FALSE(press(w.window, "Right").consumed);
        // Enter runs the highlighted item and closes every menu.
        EXPECT_EQ(press(w.window, "Enter").actions, Lines{"callback 3 ()"});
        EXPECT_TRUE(overlay_kinds(w.window).empty());
    });
}

TEST(KeyDispatch, MenuWithoutSelectableItems) {
    on_fresh_thread([] {
        Win w = window_of({});
        Overlay menu;
        menu.kind = Overlay::Menu;
        menu.items = {separator(), item("off", 1, "", false)};
        push_overlay(w.window, menu);
        KeyResult r = press(w.window, "Down");
        EXPECT_TRUE(r.consumed);
        EXPECT_TRUE(r.actions.empty());
        r = press(w.window, "Enter");  // no highlight: nothing, still consumed
        EXPECT_TRUE(r.consumed);
        EXPECT_TRUE(r.actions.empty());
        EXPECT_EQ(overlay_kinds(w.window).size(), 1u);
    });
}

WidgetId dialog(std::vector<std::string> buttons) {
    KindData k = make_kind(WidgetKind::Dialog);
    auto& d = std::get<kinds::Dialog>(k);
    d.buttons = std::move(buttons);
    d.open = true;
    d.on_result = cb(50);
    return make(std::move(k), {50, 50, 300, 200});
}

TEST(KeyDispatch, DialogsTakeEnterAndEscape) {
    on_fresh_thread([] {
        Win w = window_of({});
        WidgetId d = dialog({"Cancel", "OK"});
        Overlay o;
        o.kind = Overlay::Dialog;
        o.widget = d;
        push_overlay(w.window, o);
        EXPECT_EQ(press(w.window, "Enter").actions, Lines{"callback 50 (1, \"OK\")"});
        EXPECT_FALSE(in_ctx([&](UiContext& c) { return kind_in<kinds::Dialog>(c, d).open; }));
        EXPECT_TRUE(overlay_kinds(w.window).empty());

        // Opened the usual way the keyboard starts on "Cancel", and Tab
        // moves it round: Enter is still the last button's.
        for (int tabs : {0, 1, 2}) {
            in_ctx([&](UiContext& c) {
                c.current_window = w.window;
                widgets::open_dialog(c, d);
            });
            for (int i = 0; i < tabs; i++) press(w.window, "Tab");
            EXPECT_EQ(press(w.window, "Enter").actions, Lines{"callback 50 (1, \"OK\")"}) << tabs << " tabs";
            EXPECT_TRUE(overlay_kinds(w.window).empty());
        }

        WidgetId bare = dialog({});
        o.widget = bare;
        push_overlay(w.window, o);
        EXPECT_EQ(press(w.window, "Enter").actions, Lines{"callback 50 (0, \"\")"});
    });
}

// A dialog opened over a page holds the keyboard. Its buttons are labels
// of the dialog, not stops: Tab and Shift+Tab cycle among its content's
// focusable widgets only (none: the focus stays where it is, never behind
// the dialog), Space presses no button, Enter gives the last button wherever
// the keyboard is, and no key reaches the page behind: not its focused
// button, its key callbacks or the menu shortcuts.
TEST(KeyDispatch, AnOpenDialogKeepsTheKeyboard) {
    on_fresh_thread([] {
        struct Case {
            const char* name;
            std::vector<std::string> buttons;
            int fields;  // text fields in the dialog's content
            std::vector<std::string> tabs;  // the focus after each Tab: "none" or "field N"
            std::vector<std::string> back;  // then after each Shift+Tab
        };
        const Case cases[] = {
            {"confirmation", {"取消", "退出"}, 0, {"none", "none"}, {"none"}},
            {"notice", {"OK"}, 0, {"none"}, {"none"}},
            {"form", {"取消", "保存"}, 1, {"field 0", "field 0"}, {"field 0"}},
            {"two fields", {"取消", "保存"}, 2, {"field 0", "field 1", "field 0"}, {"field 1", "field 0"}},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            KindData bk = make_kind(WidgetKind::Button);
            std::get<kinds::Button>(bk).on_click = cb(7);
            WidgetId behind = make(std::move(bk));
            Win w = window_of({behind}, {item("New", 8, "Cmd+N")}, true);
            std::vector<WidgetId> fields;
            for (int i = 0; i < k.fields; i++) fields.push_back(make(WidgetKind::TextField));
            WidgetId content = k.fields ? make(WidgetKind::Column) : 0;
            KindData dk = make_kind(WidgetKind::Dialog);
            std::get<kinds::Dialog>(dk).buttons = k.buttons;
            std::get<kinds::Dialog>(dk).on_result = cb(50);
            if (content) std::get<kinds::Dialog>(dk).content = content;
            WidgetId d = make(std::move(dk), {50, 50, 300, 200});
            in_ctx([&](UiContext& c) {
                if (content) {
                    c.find(content)->parent = d;
                    for (WidgetId f : fields) {
                        std::get<kinds::Column>(c.find(content)->kind).children.push_back(f);
                        c.find(f)->parent = content;
                    }
                }
                c.current_window = w.window;
                c.focus = behind;  // the page's button had the keyboard
                widgets::open_dialog(c, d);
            });
            auto where = [&] {
                return in_ctx([&](UiContext& c) -> std::string {
                    if (!input::modal_dialog(c, w.window)) return "closed";
                    for (size_t i = 0; i < fields.size(); i++)
                        if (c.focus == OptId(fields[i])) return "field " + std::to_string(i);
                    return c.focus ? "elsewhere" : "none";
                });
            };
            EXPECT_EQ(where(), "none") << "opening only clears the focus";
            for (const std::string& want : k.tabs) {
                EXPECT_TRUE(press(w.window, "Tab").consumed);
                EXPECT_EQ(where(), want);
            }
            for (const std::string& want : k.back) {
                EXPECT_TRUE(press(w.window, "Tab", SHIFT).consumed);
                EXPECT_EQ(where(), want);
            }
            // Keys for the page, its window or its menu go nowhere, and
            // Space presses no button of the dialog either.
            for (const char* key : {"A", "Down", "Backspace", "Space"}) {
                const KeyResult r = press(w.window, key);
                EXPECT_TRUE(r.consumed) << key;
                EXPECT_EQ(r.actions, Lines{}) << key;
            }
            EXPECT_EQ(press(w.window, "N", CMD).actions, Lines{});
            in_ctx([&](UiContext& c) { c.focus = behind; });  // moved there by the program
            EXPECT_EQ(press(w.window, "A").actions, Lines{});
            EXPECT_EQ(press(w.window, "Space").actions, Lines{});
            EXPECT_NE(where(), "closed");

            // Enter gives the last button, after any Tabs or none.
            const size_t last = k.buttons.size() - 1;
            const Lines last_pressed{"callback 50 (" + std::to_string(last) + ", \"" + k.buttons[last] + "\")"};
            EXPECT_EQ(press(w.window, "Enter").actions, last_pressed);
            EXPECT_EQ(where(), "closed");
            for (size_t tabs : {size_t{0}, size_t{1}, k.buttons.size() + fields.size()}) {
                in_ctx([&](UiContext& c) { widgets::open_dialog(c, d); });
                for (size_t i = 0; i < tabs; i++) press(w.window, "Tab");
                EXPECT_EQ(press(w.window, "Enter").actions, last_pressed) << tabs;
            }
        }
    });
}

TEST(KeyDispatch, EscapeRemovesOneOverlayAtATime) {
    on_fresh_thread([] {
        WidgetId field = make(WidgetKind::TextField);
        Win w = window_of({field});
        focus(field);
        Overlay menu;
        menu.kind = Overlay::Menu;
        menu.items = {item("A", 1)};
        push_overlay(w.window, menu);
        Overlay dlg;
        dlg.kind = Overlay::Dialog;
        dlg.widget = dialog({"OK"});
        push_overlay(w.window, dlg);
        Overlay tip;
        tip.kind = Overlay::Tooltip;
        tip.text = "hint";
        push_overlay(w.window, tip);

        // The tooltip is passed over and stays.
        EXPECT_EQ(press(w.window, "Escape").actions, Lines{"callback 50 (-1, \"\")"});
        EXPECT_EQ(overlay_kinds(w.window), (std::vector<Overlay::Kind>{Overlay::Menu, Overlay::Tooltip}));
        KeyResult r = press(w.window, "Escape");
        EXPECT_TRUE(r.consumed);
        EXPECT_TRUE(r.actions.empty());
        EXPECT_EQ(overlay_kinds(w.window), std::vector<Overlay::Kind>{Overlay::Tooltip});
        // Only the tooltip is left: Escape reaches the focus and clears it.
        EXPECT_TRUE(press(w.window, "Escape").consumed);
        EXPECT_FALSE(in_ctx([](UiContext& c) { return c.focus.has_value(); }));
        EXPECT_FALSE(press(w.window, "Escape").consumed);  // nothing left to take it
    });
}

TEST(KeyDispatch, EscapeClosesAPopoverWithItsCallback) {
    on_fresh_thread([] {
        Win w = window_of({});
        KindData k = make_kind(WidgetKind::Popover);
        std::get<kinds::Popover>(k).open = true;
        std::get<kinds::Popover>(k).on_close = cb(61);
        WidgetId p = make(std::move(k));
        Overlay o;
        o.kind = Overlay::Popover;
        o.widget = p;
        push_overlay(w.window, o);
        EXPECT_EQ(press(w.window, "Escape").actions, Lines{"callback 61 ()"});
        EXPECT_FALSE(in_ctx([&](UiContext& c) { return kind_in<kinds::Popover>(c, p).open; }));
        EXPECT_TRUE(overlay_kinds(w.window).empty());
    });
}

TEST(KeyDispatch, PickerListHighlightAndChoice) {
    on_fresh_thread([] {
        KindData k = make_kind(WidgetKind::Picker);
        std::get<kinds::Picker>(k).options = {"a", "b", "c", "d", "e"};
        std::get<kinds::Picker>(k).on_change = cb(70);
        WidgetId picker = make(std::move(k), {10, 10, 150, 30});
        Win w = window_of({picker});
        Overlay o;
        o.kind = Overlay::Dropdown;
        o.widget = picker;
        push_overlay(w.window, o);
        auto highlight = [&] { return in_ctx([&](UiContext& c) { return c.overlays_mut(w.window).front().hovered; }); };
        press(w.window, "Up");  // from the selection -1, counted as 0
        EXPECT_EQ(highlight(), std::optional<size_t>(4));
        in_ctx([&](UiContext& c) { c.overlays_mut(w.window).front().hovered.reset(); });
        press(w.window, "Down");
        EXPECT_EQ(highlight(), std::optional<size_t>(1));
        EXPECT_EQ(press(w.window, "Space").actions, Lines{"callback 70 (1)"});
        EXPECT_EQ(in_ctx([&](UiContext& c) { return kind_in<kinds::Picker>(c, picker).selected; }), 1);
        EXPECT_TRUE(overlay_kinds(w.window).empty());
    });
}

TEST(KeyDispatch, PickerListScrollsToTheHighlight) {
    on_fresh_thread([] {
        KindData k = make_kind(WidgetKind::Picker);
        for (int i = 0; i < 20; i++) std::get<kinds::Picker>(k).options.push_back("option " + std::to_string(i));
        WidgetId picker = make(std::move(k), {10, 10, 150, 30});
        Win w = window_of({picker});
        Overlay o;
        o.kind = Overlay::Dropdown;
        o.widget = picker;
        push_overlay(w.window, o);
        // The list is 264 high (the cap), 256 of it showing items of 32.
        // From the selection -1 (counted as 0) eight Downs highlight item 8,
        // whose bottom (288) scrolls the list by 32.
        auto state = [&] {
            return in_ctx([&](UiContext& c) {
                const Overlay& o = c.overlays_mut(w.window).front();
                return std::make_pair(o.hovered.value_or(999), o.scroll);
            });
        };
        for (int i = 0; i < 8; i++) press(w.window, "Down");
        EXPECT_EQ(state(), std::make_pair(size_t{8}, 32));
        // Wrapping round to item 0 scrolls back to the top.
        for (int i = 0; i < 12; i++) press(w.window, "Down");
        EXPECT_EQ(state(), std::make_pair(size_t{0}, 0));
        // Up from 0 wraps to the last item, scrolled to show it whole.
        press(w.window, "Up");
        EXPECT_EQ(state(), std::make_pair(size_t{19}, 20 * 32 - 256));
    });
}

TEST(KeyDispatch, ShortcutsKeyCallbacksAndTheirOrder) {
    on_fresh_thread([] {
        WidgetId button = make(WidgetKind::Button);
        in_ctx([&](UiContext& c) {
            std::get<kinds::Button>(c.find(button)->kind).on_click = cb(20);
            c.find(button)->slot(Slot::Key) = cb(21);
        });
        Win w = window_of({button}, {item("Save", 30, "Ctrl+S"), item("Refresh", 31, "F5"), item("Reload", 32, "Alt+F5")},
                          true);
        // Shortcuts need bit 1 or 2.
        EXPECT_EQ(press(w.window, "S", CMD).actions, Lines{"callback 30 ()"});
        EXPECT_EQ(press(w.window, "F5").actions, Lines{"callback 90 (\"F5\", 0)"});  // the window's key callback
        EXPECT_EQ(press(w.window, "F5", ALT).actions, Lines{"callback 32 ()"});
        // The focused widget first, then its key callback, then the window's.
        focus(button);
        EXPECT_EQ(press(w.window, "Enter").actions, Lines{"callback 20 ()"});
        EXPECT_EQ(press(w.window, "Q", SHIFT | 8).actions, Lines{"callback 21 (\"Q\", 9)"});
        in_ctx([&](UiContext& c) { c.find(button)->slot(Slot::Key) = value::null(); });
        // A key callback set to null still takes the key (the runner skips it).
        EXPECT_EQ(press(w.window, "Q").actions, Lines{"callback null (\"Q\", 0)"});
        in_ctx([&](UiContext& c) { c.find(button)->slot(Slot::Key).reset(); });
        EXPECT_EQ(press(w.window, "Escape").actions, Lines{"callback 90 (\"Escape\", 0)"});
    });
}

TEST(KeyDispatch, ImagePasteGoesToThePasteCallback) {
    on_fresh_thread([] {
        WidgetId field = make(WidgetKind::TextField);
        Win w = window_of({field});
        in_ctx([&](UiContext& c) { c.find(field)->slot(Slot::PasteImage) = cb(80); });
        focus(field);
        EXPECT_EQ(press(w.window, "V", CMD, true).actions, Lines{"callback 80 ()"});
        // Without the flag the text paste runs (and queues its change).
        in_ctx([](UiContext& c) { c.headless = true; });
        input::set_headless_hint(true);
        EXPECT_TRUE(press(w.window, "V", CMD, false).consumed);
        input::set_headless_hint(false);
    });
}

TEST(KeyDispatch, TabIsAlwaysTaken) {
    on_fresh_thread([] {
        Win w = window_of({});
        EXPECT_TRUE(press(w.window, "Tab").consumed);
        EXPECT_TRUE(press(0, "Tab", SHIFT).consumed);  // no window at all
    });
}

}  // namespace
