// Windows, dialogs, popovers and menus: the window methods as the fake
// window system records them, the dialog buttons, the overlay rules of
// dialogs and popovers, and the menu setters.
#include <gtest/gtest.h>

#include <algorithm>

#include "callable/callable.h"
#include "fixture.h"
#include "ui/api/windows.h"
#include "ui/widgets/overlays.h"
#include "ui_cocoa/fixture.h"

using namespace structtest;
namespace w = tavun::ui::widgets;
using cocoatest::Bench;
using cocoatest::on_bench;

namespace {

// Calls widget methods by name, then reads the effect back from the widget's own data, from the
// per-window overlay lists in the UiContext and from the text log of the fake window system. The
// two callbacks report through g_calls and g_results, which SetUp clears, so a test compares
// absolute counts. Native window steps are queued on the fake and run only once the "run" method
// has started the loop. The overlay tests run on a fresh thread instead, because they depend on
// which window is current and on what the overlay lists already hold.
int g_calls = 0;
// Pairs of button index and label in call order. Comparing the whole vector catches a missing or
// repeated call as well as a wrong label.
std::vector<std::pair<int64_t, std::string>> g_results;
// Copies the label bytes into a std::string, so the record stays readable after the label value
// itself is gone.
Pval on_result(Pval index, Pval label) {
    g_calls++;
    g_results.push_back({value::int_of(index), std::string(value::string_bytes(label))});
    return value::null();
}
Pval on_close() {
    g_calls++;
    return value::null();
}

class Windows : public ::testing::Test {
protected:
    // The functions are registered once for the suite as untyped addresses, so the compiler cannot
    // check the number that follows. It has to match the parameter count by hand: 2 for on_result,
    // 0 for on_close.
    static void SetUpTestSuite() {
        testsupport::install_test_guards();
        callable::register_function("struct_on_result", reinterpret_cast<const void*>(&on_result), 2, 0);
        callable::register_function("struct_on_close", reinterpret_cast<const void*>(&on_close), 0, 0);
    }
    // ClickButtonByLabelAndIndex also calls this directly between its table rows, so it must stay
    // cheap and repeatable.
    void SetUp() override {
        g_calls = 0;
        g_results.clear();
    }
};

// Swapping with an empty vector returns the lines and clears the log in one go, so a later
// comparison sees only what was logged since the last take.
std::vector<std::string> take_log(Bench& bench) {
    std::vector<std::string> out;
    out.swap(bench.fake->log);
    return out;
}

// The code does not execute from top to bottom: the lambda given to bench.fake->at is only stored,
// and its body runs inside the "run" call further down. It captures locals by reference, which
// works because "run" returns before they go out of scope.
TEST_F(Windows, EveryWindowMethodReachesTheWindowSystem) {
    on_bench([](Bench& bench) {
        WidgetId win = ui_window_create(s("Main"), i(400), i(300)).payload;
        EXPECT_EQ(with_context([](UiContext& c) { return c.current_window; }), OptId(win));
        EXPECT_EQ(node(win).rect.width, 400);  // sized before the first layout
        EXPECT_TRUE(value::is_truthy(call(win, "hasShadow")));
        EXPECT_TRUE(value::is_truthy(call(win, "isResizable")));
        EXPECT_FALSE(value::is_truthy(call(win, "isFrameless")));
        EXPECT_FALSE(value::is_truthy(call(win, "isAlwaysOnTop")));
        bench.fake->at(1, [&] {
            // Drops the lines logged while the window opened, so the first step is compared with
            // its own output only.
            take_log(bench);
            struct Step {
                const char* method;
                std::vector<Pval> args;
                std::vector<std::string> log;
            };
            // The order of the rows matters, as one step sets up the next. "restore" logs
            // "deminiaturize 1" only after "minimize", and the second "maximize" logs nothing
            // because the first has zoomed the window. The masks build on each other too: 32783 is
            // the initial 15 plus 32768, and making the window not resizable takes 8 away, giving
            // 32775. An empty log list means that the native window must not be touched.
            const Step steps[] = {
                {"hide", {}, {"order_out 1"}},
                {"restore", {}, {"order_front 1"}},
                // The native window is asked for the size as given, below
                // the least a stored size takes (100) too.
                {"setSize", {i(50), i(60)}, {"set_content_size 1 50x60"}},
                // Capped at the largest surface, as ui_window_create is.
                {"setSize", {i(100000), i(int64_t{1} << 40)}, {"set_content_size 1 16384x16384"}},
                {"resizeTo", {i(0), i(0)}, {}},
                {"minimize", {}, {"miniaturize 1"}},
                {"isMinimized", {}, {}},
                {"restore", {}, {"deminiaturize 1", "order_front 1"}},
                {"maximize", {}, {"zoom 1"}},
                {"maximize", {}, {}},  // already zoomed
                {"setFrameless", {}, {"set_style_mask 1 32783"}},
                {"setResizable", {b(false)}, {"set_style_mask 1 32775"}},
                {"setAlwaysOnTop", {}, {"set_level 1 3"}},
                {"setHasShadow", {b(false)}, {}},
                {"startDragging", {}, {"start_drag 1"}},
            };
            for (const Step& st : steps) {
                // The table is const, so the copy is what provides a writable argument array.
                std::vector<Pval> args = st.args;
                api::call_method(win, st.method, args.data(), static_cast<uint32_t>(args.size()), handle_value(win));
                EXPECT_EQ(take_log(bench), st.log) << st.method;
            }
            // Still true because the second "maximize" did not toggle the zoom back. The setters
            // called without an argument, setFrameless and setAlwaysOnTop, count as switched on.
            EXPECT_TRUE(value::is_truthy(call(win, "isMaximized")));
            EXPECT_TRUE(value::is_truthy(call(win, "isFrameless")));
            EXPECT_FALSE(value::is_truthy(call(win, "isResizable")));
            EXPECT_TRUE(value::is_truthy(call(win, "isAlwaysOnTop")));
            EXPECT_FALSE(value::is_truthy(call(win, "hasShadow")));
            auto k = kind<kinds::Window>(win);
            EXPECT_EQ(k.width, 1);  // resizeTo after setSize
            EXPECT_EQ(k.height, 1);
            // resizeTo clamps to 1 through 16384, so 20000 comes down to 16384 and -5 goes up to
            // 1. Its floor is lower than the 100 that setSize applies to the stored size.
            call(win, "resizeTo", {i(20000), i(-5)});
            k = kind<kinds::Window>(win);
            EXPECT_EQ(k.width, 16384);
            EXPECT_EQ(k.height, 1);

            // "show" while the loop runs: registered and opened, no nested
            // loop.
            WidgetId second = ui_window_create(s("Second"), i(200), i(150)).payload;
            EXPECT_EQ(value::int_of(call(second, "show")), 0);
            std::vector<std::string> log = take_log(bench);
            // The steps above have emptied the log, so the start of the outer loop cannot be
            // counted here by mistake. std::count compares whole lines.
            EXPECT_EQ(std::count(log.begin(), log.end(), "run"), 0);
            // A new window starts with mask 15 and gets the next native number, 2, which the close
            // line below refers to.
            EXPECT_NE(std::find(log.begin(), log.end(), "create_window 200x150 mask=15 -> 2"), log.end());
            EXPECT_EQ(with_context([](UiContext& c) { return c.windows; }), (std::vector<WidgetId>{win, second}));
            // Closing one of two windows removes it from the list but leaves the loop running, or
            // the lines after it would not be reached in this state.
            call(second, "close");
            EXPECT_EQ(take_log(bench), (std::vector<std::string>{"close 2"}));
            EXPECT_EQ(with_context([](UiContext& c) { return c.windows; }), (std::vector<WidgetId>{win}));
            call(win, "close");  // the last window ends the loop
        });
        // The queued steps run during this call, which returns 0 once the last window has closed.
        EXPECT_EQ(value::int_of(call(win, "run")), 0);
        std::vector<std::string> log = bench.fake->log;
        EXPECT_NE(std::find(log.begin(), log.end(), "close 1"), log.end());
        EXPECT_NE(std::find(log.begin(), log.end(), "run returned"), log.end());
        // A window no native record names: the calls change the widget only.
        take_log(bench);
        WidgetId closed = ui_window_create(s("Later"), i(300), i(300)).payload;
        call(closed, "setSize", {i(500), i(90)});
        EXPECT_EQ(kind<kinds::Window>(closed).width, 500);
        // The stored height is raised from 90 to the minimum of 100, while the width of 500 is
        // within range and kept.
        EXPECT_EQ(kind<kinds::Window>(closed).height, 100);
        EXPECT_TRUE(take_log(bench).empty());
    });
}

// Inserts the dialog's data directly instead of going through the creation API. A null callback
// leaves on_result unset, which is how the rows without a callback are made.
WidgetId dialog(std::vector<std::string> buttons, Pval callback = value::null()) {
    kinds::Dialog d;
    d.buttons = std::move(buttons);
    if (type_code(callback) != TAVUN_T_NULL) d.on_result = callback;
    return insert_widget(std::move(d));
}

// A fresh dialog per row keeps the rows independent. The expected result says whether a button was
// pressed; closing is checked separately, since the dialog closes even when nothing was pressed.
TEST_F(Windows, ClickButtonByLabelAndIndex) {
    struct Case {
        const char* what;
        std::vector<std::string> buttons;
        Pval arg;
        bool with_callback;
        bool result;
        std::vector<std::pair<int64_t, std::string>> called;
    };
    // In the first row "ok" finds "OK", and the callback receives index 1 with the button's own
    // spelling. The last two rows have no callback: pressing "OK" still gives true, but a button
    // whose label is empty gives false although index 0 exists.
    const Case cases[] = {
        {"a label, any case", {"Cancel", "OK"}, s("ok"), true, true, {{1, "OK"}}},
        {"an index", {"Cancel", "OK"}, i(0), true, true, {{0, "Cancel"}}},
        // Departure: a label that names no button presses nothing (button 0
        // may be the destructive one).
        {"a label that matches nothing", {"Delete", "Keep"}, s("Save"), true, false, {}},
        {"an index past the buttons", {"Cancel", "OK"}, i(5), true, false, {}},
        {"a negative index", {"Cancel", "OK"}, i(-1), true, false, {}},
        {"no callback, a label", {"Cancel", "OK"}, s("OK"), false, true, {}},
        {"no callback, an empty label", {""}, i(0), false, false, {}},
    };
    for (const Case& c : cases) {
        // gtest runs SetUp once per test, not per row, so the recorded calls are cleared by hand
        // here.
        SetUp();
        WidgetId d = dialog(c.buttons, c.with_callback ? entry(&on_result) : value::null());
        call(d, "open");
        EXPECT_TRUE(value::is_truthy(call(d, "isOpen"))) << c.what;
        EXPECT_EQ(value::is_truthy(call(d, "clickButton", {c.arg})), c.result) << c.what;
        EXPECT_EQ(g_results, c.called) << c.what;
        EXPECT_FALSE(value::is_truthy(call(d, "isOpen"))) << c.what;  // closed in every case
    }
    EXPECT_FALSE(value::is_truthy(call(make(WidgetKind::Button), "isOpen")));
    // The two methods treat a wrong widget kind differently: isOpen answers false, while
    // clickButton raises.
    EXPECT_THROW(call(make(WidgetKind::Button), "clickButton"), tavun::errors::Raise);
}

// Positions are checked relative to the dialog's rectangle, so the test holds whatever size and
// place the layout gives the dialog.
TEST_F(Windows, ButtonBoundsAndLocalPoints) {
    on_fresh_thread([] {
        WidgetId win = ui_window_create(s("Main"), i(800), i(600)).payload;
        WidgetId d = dialog({"Cancel", "OK"});
        call(d, "open");
        Pval bounds = call(d, "buttonBounds", {s("OK")});
        ASSERT_EQ(tavun_array_count(bounds), 4u);
        WidgetNode dn = node(d);
        auto get = [&](const char* k) { return value::int_of(tavun_array_get(bounds, s(k))); };
        EXPECT_EQ(get("height"), 36);
        // The offset of 60 is the button height of 36 plus a bottom margin of 24, the same margin
        // as on the right.
        EXPECT_EQ(get("y"), dn.rect.y + dn.rect.height - 60);
        EXPECT_EQ(get("x") + get("width"), dn.rect.x + dn.rect.width - 24);  // the last button ends 24 in
        EXPECT_GE(get("width"), 80);
        // The first button ends 8 before the second begins, so its x plus its width plus 8 gives
        // the x of "OK".
        Pval first = call(d, "getButtonBounds", {i(0)});
        EXPECT_EQ(value::int_of(tavun_array_get(first, s("x"))) + value::int_of(tavun_array_get(first, s("width"))) +
                      8,
                  get("x"));
        // Two buttons have indices 0 and 1, so index 2 yields an empty array instead of an error.
        EXPECT_EQ(tavun_array_count(call(d, "buttonBounds", {i(2)})), 0u);
        // A label that names no button resolves button 0, as an index would.
        Pval unnamed = call(d, "buttonBounds", {s("nope")});
        ASSERT_EQ(tavun_array_count(unnamed), 4u);
        EXPECT_EQ(value::int_of(tavun_array_get(unnamed, s("x"))), value::int_of(tavun_array_get(first, s("x"))));
        EXPECT_EQ(tavun_array_count(call(d, "buttonBounds")), 4u);
        Pval p = call(d, "localToWindow", {i(5), i(7)});
        EXPECT_EQ(value::int_of(tavun_array_get(p, s("x"))), dn.rect.x + 5);
        EXPECT_EQ(value::int_of(tavun_array_get(p, s("y"))), dn.rect.y + 7);
        (void)win;
    });
}

// Uses find, so that asking about a window without overlays returns an empty vector and adds no
// list to the context. An overlay without a widget shows up with id 0.
std::vector<std::pair<Overlay::Kind, WidgetId>> entries(WidgetId window) {
    return with_context([&](UiContext& c) {
        std::vector<std::pair<Overlay::Kind, WidgetId>> out;
        auto it = c.overlays.find(window);
        if (it != c.overlays.end())
            for (const Overlay& o : it->second) out.push_back({o.kind, o.widget.value_or(0)});
        return out;
    });
}

// Opening a first drops the tooltip. Opening a again adds no second entry, and with b2 on top it
// does not move a either, so the list ends as a, b2.
TEST_F(Windows, DialogOverlayRules) {
    on_fresh_thread([] {
        WidgetId win = ui_window_create(s("Main"), i(800), i(600)).payload;
        WidgetId a = dialog({"OK"}), b2 = dialog({"OK"});
        WidgetId field = make(WidgetKind::TextField);
        with_context([&](UiContext& c) {
            // With a focused field the first open clears the focus and moves the generation from 7
            // to 8. The later opens find no focus and leave it at 8.
            c.focus = field;
            c.focus_generation = 7;
            Overlay tip;
            tip.kind = Overlay::Tooltip;
            c.overlays_mut(win).push_back(tip);
            w::open_dialog(c, a);
            w::open_dialog(c, a);
            w::open_dialog(c, b2);
            w::open_dialog(c, a);
            EXPECT_FALSE(c.focus);
            EXPECT_EQ(c.focus_generation, 8u);
            w::open_dialog(c, a);  // open already: the focus generation still moves only when focused
            EXPECT_EQ(c.focus_generation, 8u);
        });
        using E = std::vector<std::pair<Overlay::Kind, WidgetId>>;
        EXPECT_EQ(entries(win), (E{{Overlay::Dialog, a}, {Overlay::Dialog, b2}}));
        EXPECT_EQ(node(a).parent, OptId(win));
        call(a, "dismiss");
        EXPECT_EQ(entries(win), (E{{Overlay::Dialog, b2}}));
        EXPECT_FALSE(kind<kinds::Dialog>(a).open);
        EXPECT_EQ(node(a).parent, OptId(win));  // kept after closing
    });
    on_fresh_thread([] {
        // Without a main window the list of id 0 is used.
        WidgetId d = dialog({"OK"});
        with_context([&](UiContext& c) { w::open_dialog(c, d); });
        EXPECT_EQ(entries(0).size(), 1u);
        // The parent is set to id 0, which is not the same as having no parent: an empty OptId
        // would fail here.
        EXPECT_EQ(node(d).parent, OptId(0));
    });
}

// A dialog that sat in a container moves to the window it opens in: the
// container no longer lists it, so the tree has one parent link per child.
TEST_F(Windows, AnOpenedDialogLeavesItsOldParent) {
    on_fresh_thread([] {
        WidgetId win = ui_window_create(s("Main"), i(800), i(600)).payload;
        with_context([&](UiContext& c) { c.current_window = win; });
        WidgetId col = make(WidgetKind::Column);
        ui_window_set_content(handle_value(win), handle_value(col));
        WidgetId d = dialog({"OK"});
        call(col, "add", {handle_value(d)});
        // Makes sure that the dialog really sat in the column first; otherwise the count of 0
        // below would prove nothing.
        ASSERT_EQ(node(d).parent, OptId(col));
        call(d, "open");
        EXPECT_EQ(node(d).parent, OptId(win));
        const auto& children = kind<kinds::Column>(col).children;
        EXPECT_EQ(std::count(children.begin(), children.end(), d), 0);
    });
}

// The anchor decides the window. The button sits in the second window through its row and column,
// so the popover has to open there although the first window is current.
TEST_F(Windows, PopoverOverlayRules) {
    on_fresh_thread([] {
        WidgetId main = ui_window_create(s("Main"), i(800), i(600)).payload;
        WidgetId other = ui_window_create(s("Other"), i(400), i(300)).payload;
        with_context([&](UiContext& c) { c.current_window = main; });
        // An anchor three levels below the second window.
        WidgetId col = make(WidgetKind::Column), row = make(WidgetKind::Row), button = make(WidgetKind::Button);
        ui_window_set_content(handle_value(other), handle_value(col));
        call(col, "add", {handle_value(row)});
        call(row, "add", {handle_value(button)});

        kinds::Popover pk;
        pk.on_close = entry(&on_close);
        WidgetId pop = insert_widget(std::move(pk));
        WidgetId loose = insert_widget(kinds::Popover{});
        using E = std::vector<std::pair<Overlay::Kind, WidgetId>>;
        call(pop, "show", {handle_value(button), s("top")});
        EXPECT_EQ(entries(other), (E{{Overlay::Popover, pop}}));
        EXPECT_EQ(kind<kinds::Popover>(pop).placement, "top");
        EXPECT_EQ(node(pop).parent, OptId(other));
        call(pop, "show", {value::null(), s("")});  // opens again with the kept anchor; empty placement kept
        EXPECT_EQ(entries(other), (E{{Overlay::Popover, pop}}));
        EXPECT_EQ(kind<kinds::Popover>(pop).placement, "top");
        call(loose, "open");  // never anchored: the main window
        EXPECT_EQ(entries(main), (E{{Overlay::Popover, loose}}));
        EXPECT_TRUE(value::is_truthy(call(pop, "isOpen")));

        // Showing the popover again while it was open did not count as a close, so the callback
        // has not run yet.
        EXPECT_EQ(g_calls, 0);
        call(pop, "toggle");  // open: closes, the callback runs once
        EXPECT_EQ(g_calls, 1);
        EXPECT_FALSE(value::is_truthy(call(pop, "isOpen")));
        call(pop, "close");  // not shown: no callback
        EXPECT_EQ(g_calls, 1);
        call(pop, "toggle");  // closed: opens
        EXPECT_TRUE(value::is_truthy(call(pop, "isOpen")));

        // A dialog drops the popover's entry without its close callback.
        WidgetId d = dialog({"OK"});
        ui_window_set_content(handle_value(main), handle_value(make(WidgetKind::Column)));
        with_context([&](UiContext& c) {
            // The dialog opens in the current window, so this must be the one that holds the
            // popover, or its entry would stay.
            c.current_window = other;
            w::open_dialog(c, d);
            EXPECT_FALSE(w::close_popover(c, pop));  // no entry left: nothing to run
        });
        // The open flag went down together with the entry, so the popover does not report itself
        // open without being listed.
        EXPECT_FALSE(kind<kinds::Popover>(pop).open);
        EXPECT_EQ(g_calls, 1);
        EXPECT_EQ(entries(other), (E{{Overlay::Dialog, d}}));

        // A Button is no Popover.
        with_context([&](UiContext& c) { w::open_popover(c, button, std::nullopt); });
        EXPECT_EQ(entries(other), (E{{Overlay::Dialog, d}}));
        // A value that is no widget clears the anchor, whereas setMenu in the next test keeps the
        // old menu in that case.
        call(pop, "setAnchor", {s("nothing")});
        EXPECT_EQ(kind<kinds::Popover>(pop).anchor, OptId());
        // A missing argument resets the placement to the default, unlike the empty string given to
        // "show", which kept "top".
        call(pop, "setPlacement");
        EXPECT_EQ(kind<kinds::Popover>(pop).placement, "bottom-start");
        call(pop, "onDismiss", {value::null()});
        EXPECT_FALSE(kind<kinds::Popover>(pop).on_close);
    });
}

TEST_F(Windows, MenusButtonsAndContextMenus) {
    WidgetId bar = make(WidgetKind::MenuBar), win = make(WidgetKind::Window), d = dialog({});
    call(bar, "addMenu", {s("File"), list({s("Open"), s("-")})});
    // Without arguments a menu is still appended, with no items.
    call(bar, "addMenu");
    auto menus = kind<kinds::MenuBar>(bar).menus;
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_EQ(menus[0].title, "File");
    EXPECT_EQ(menus[0].items.size(), 2u);
    EXPECT_TRUE(menus[1].items.empty());
    // Attaching the bar links both ways: the window names its menu and the bar names the window as
    // parent.
    call(win, "setMenuBar", {handle_value(bar)});
    EXPECT_EQ(node(win).menu, OptId(bar));
    EXPECT_EQ(node(bar).parent, OptId(win));
    // The window is already the bar's parent, so accepting it as the bar's menu would close a loop
    // in the tree.
    call(bar, "setMenu", {handle_value(win)});  // its own ancestor: nothing
    EXPECT_EQ(node(bar).menu, OptId());
    call(win, "setMenu", {s("no widget")});
    EXPECT_EQ(node(win).menu, OptId(bar));
    // A single string is split at the comma and the blank after it is trimmed, so "Yes, No" gives
    // two buttons.
    call(d, "setButtons", {s("Yes, No")});
    EXPECT_EQ(kind<kinds::Dialog>(d).buttons, (std::vector<std::string>{"Yes", "No"}));
    WidgetId text = make(WidgetKind::Text);
    call(text, "setContextMenu", {list({s("Copy")})});
    EXPECT_EQ(node(text).context_menu.size(), 1u);
    call(text, "setButtons", {list({s("x")})});  // other kinds: nothing
    EXPECT_EQ(str(call(text, "widgetAt", {i(1), i(1)})), "");
}

}  // namespace
