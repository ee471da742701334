// Method dispatch on widget handles: the name table, the query and
// damage-only names, the undefined-method texts, receivers and the marks
// that follow each call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/errors.h"
#include "fixture.h"
#include "support/test_guards.h"
#include "ui/api/dispatch.h"
#include "ui/api/methods.h"
#include "ui/mod/notify.h"
#include "ui/refresh/refresh.h"
#include "ui/widgets/ops.h"

using namespace uitest;
namespace api = tavun::ui::api;

namespace {

std::string error_text(WidgetId id, std::string_view name) {
    try {
        api::call_method(id, name, nullptr, 0, handle_value(id));
    } catch (const errors::Raise& r) {
        return r.class_name() + ": " + r.message();
    }
    return "(no error)";
}

TEST(UiDispatch, NameTableIsSortedLoweredAndKnowsItsFamilies) {
    ASSERT_EQ(api::method_name_count(), 482u);
    for (size_t i = 0; i < api::method_name_count(); i++) {
        std::string_view n = api::method_name_at(i);
        EXPECT_EQ(api::lower_name(n), n);
        if (i > 0) {
            EXPECT_LT(api::method_name_at(i - 1), n);
        }
        EXPECT_NE(api::method_families(n), 0) << n;
    }
    struct Row {
        const char* name;
        uint8_t families;
    };
    const Row rows[] = {
        {"settext", api::TEXT},
        {"hide", api::COMMON | api::WINDOWS},
        {"show", api::COMMON | api::WINDOWS},
        {"open", api::TEXT | api::WINDOWS | api::MEDIA},
        {"clear", api::CHILDREN | api::COLLECTIONS | api::MEDIA},
        {"onclose", api::CHILDREN | api::WINDOWS},
        {"setrows", api::TEXT | api::COLLECTIONS},
        {"setsize", api::COMMON | api::WINDOWS | api::MEDIA},
        {"ondropitem", api::CHILDREN},
        {"setverticalscrollbarvisible", api::COLLECTIONS},
        {"getaccessibilitytree", api::SCRIPTED},
        {"measuretext", api::MEDIA},
        {"setbackgroundcolor", api::COMMON},
        {"nope", 0},
        {"SetText", 0},  // the table holds lowered names only
        {"", 0},
    };
    for (const Row& r : rows) EXPECT_EQ(api::method_families(r.name), r.families) << r.name;
}

TEST(UiDispatch, LowerNameTouchesOnlyAsciiLetters) {
    EXPECT_EQ(api::lower_name("SetText"), "settext");
    EXPECT_EQ(api::lower_name("SETTEXT_9"), "settext_9");
    EXPECT_EQ(api::lower_name("\xC3\x84Nd"), "\xC3\x84nd");  // UTF-8 bytes unchanged
}

TEST(UiDispatch, QueryAndDamageOnlyNames) {
    struct Row {
        const char* name;
        bool query;
        bool damage_only;
    };
    const Row rows[] = {
        {"is", true, false},          {"isvisible", true, false}, {"gettext", true, false},
        {"hasfocus", true, false},    {"has", true, false},       {"get", true, false},
        {"find", true, false},        {"tick", true, false},      {"count", true, false},
        {"findbyid", true, false},    {"getpixel", true, false},  {"exportxml", true, false},
        {"exportpng", true, false},   {"measuretext", true, false}, {"advancetime", true, false},
        {"i", false, false},          {"ge", false, false},       {"exportppm", false, false},
        {"widgetat", false, false},   {"typetext", false, false}, {"settext", false, false},
        {"setbg", false, true},       {"enable", false, true},    {"disable", false, true},
        {"setcolor", false, true},    {"setenabled", false, true}, {"setvariant", false, true},
        {"setdisabled", false, true}, {"settextcolor", false, true}, {"setbackground", false, true},
        {"setforegroundcolor", false, true}, {"setbackgroundcolor", false, true},
        {"setopacity", false, false}, {"sethovercolor", false, false}, {"setbordercolor", false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(api::is_query_method(r.name), r.query) << r.name;
        EXPECT_EQ(api::is_damage_only_method(r.name), r.damage_only) << r.name;
    }
}

TEST(UiDispatch, UndefinedMethodTexts) {
    WidgetId button = make(WidgetKind::Button), column = make(WidgetKind::Column);
    WidgetId window = make(WidgetKind::Window), dialog = make(WidgetKind::Dialog);
    struct Row {
        WidgetId id;
        const char* name;
        const char* text;  // empty: the call is accepted
    };
    const Row rows[] = {
        {button, "NoPe", "Error: Call to undefined method Button::NoPe()"},
        {0, "NoPe", "Error: Call to undefined method Widget::NoPe()"},
        {button, "run", "Error: Call to undefined method Button::run()"},
        {button, "Minimize", "Error: Call to undefined method Button::Minimize()"},
        {button, "isframeless", "Error: Call to undefined method Button::isframeless()"},
        {button, "navigate", "Error: Call to undefined method Button::navigate()"},
        {button, "measureText", "Error: Call to undefined method Button::measureText()"},
        {button, "showAt", "Error: Call to undefined method Button::showAt()"},
        {button, "present", "Error: Call to undefined method Button::present()"},
        {button, "setSrc", ""},
        {button, "exportPng", ""},
        {button, "resize", "Error: Call to undefined method Button::resize()"},
        {button, "open", "Error: Call to undefined method Button::open()"},
        {column, "close", "Error: Call to undefined method Column::close()"},
        {column, "dismiss", "Error: Call to undefined method Column::dismiss()"},
        {column, "setVerticalScrollbarVisible", "Error: Call to undefined method Column::setVerticalScrollbarVisible()"},
        {column, "hide", ""},
        {window, "minimize", ""},
        {window, "close", ""},
        {dialog, "present", ""},
        {dialog, "run", "Error: Call to undefined method Dialog::run()"},
        {0, "settext", ""},  // a known name on a stale handle does nothing
    };
    for (const Row& r : rows) {
        std::string got = error_text(r.id, r.name);
        EXPECT_EQ(got, *r.text ? std::string(r.text) : std::string("(no error)")) << r.name;
    }
    EXPECT_FALSE(node(column).visible);  // hide on a Column hides it
}

TEST(UiDispatch, NamesMatchInAnyCase) {
    WidgetId b = make(WidgetKind::Button);
    for (const char* name : {"SetText", "settext", "SETTEXT"}) {
        Pval arg = value::from_str(name);
        api::call_method(b, name, &arg, 1, handle_value(b));
        EXPECT_EQ(widgets::get_text(b), std::string(name));
    }
}

TEST(UiDispatch, ReceiverIsNormalised) {
    WidgetId b = make(WidgetKind::Button);
    Pval marked = handle_value(b);
    EXPECT_EQ(api::call_method(b, "show", nullptr, 0, marked).tag, marked.tag);
    Pval plain = value::integer(static_cast<int64_t>(b));
    Pval r = api::call_method(b, "show", nullptr, 0, plain);
    EXPECT_EQ(r.payload, b);
    EXPECT_EQ(r.tag, 0x200000003u);  // the bare handle
    EXPECT_EQ(api::widget_class_name(b), "Button");
    EXPECT_EQ(api::widget_class_name(0), "");
    // Device handles (ids from 2^40) and other values are left to others.
    Pval out = value::null();
    EXPECT_FALSE(api::method_hook(Pval{uint64_t{1} << 40, HANDLE_TAG}, "settext", nullptr, 0, &out));
    EXPECT_FALSE(api::method_hook(value::from_str("x"), "settext", nullptr, 0, &out));
    EXPECT_FALSE(api::method_hook(handle_value(0), "settext", nullptr, 0, &out));
}

// ---- the marks after a call ----

enum class Mark { Repaint, Relayout, None, Other };

struct Marks {
    uint64_t data, layout, paint, win_layout, win_damage;
    static Marks of(WidgetId win) {
        return {refresh::data_revision(), refresh::layout_revision(), refresh::paint_revision(),
                refresh::window_layout_revision(win).second, refresh::window_revision(win).second};
    }
};

Mark observed(const Marks& a, const Marks& b) {
    if (b.win_layout == a.win_layout + 1 && b.data == a.data + 1 && b.layout == a.layout && b.paint == a.paint)
        return Mark::Relayout;
    if (b.win_damage == a.win_damage + 1 && b.win_layout == a.win_layout && b.data == a.data) return Mark::Repaint;
    if (b.data == a.data && b.layout == a.layout && b.paint == a.paint && b.win_layout == a.win_layout &&
        b.win_damage == a.win_damage)
        return Mark::None;
    return Mark::Other;
}

TEST(UiDispatch, EachCallEndsWithItsMark) {
    struct Row {
        WidgetKind kind;
        const char* name;
        std::vector<Pval> args;
        Mark mark;
        bool skipped;  // the unchanged-setter test ended the call
    };
    const Row rows[] = {
        {WidgetKind::Button, "setText", {value::from_str("new")}, Mark::Relayout, false},
        {WidgetKind::Button, "setText", {value::from_str("")}, Mark::None, true},  // unchanged
        {WidgetKind::Button, "setBg", {value::from_str("#ff0000")}, Mark::Repaint, false},
        {WidgetKind::Button, "setColor", {value::from_str("red")}, Mark::Repaint, false},
        {WidgetKind::Button, "disable", {}, Mark::Repaint, false},
        {WidgetKind::Button, "enable", {}, Mark::Repaint, false},
        {WidgetKind::Button, "setEnabled", {value::boolean(true)}, Mark::None, true},  // enabled already
        {WidgetKind::Button, "setVisible", {value::boolean(true)}, Mark::None, true},
        {WidgetKind::Button, "setVariant", {value::from_str("danger")}, Mark::Repaint, false},
        {WidgetKind::Button, "setDisabled", {value::boolean(true)}, Mark::Repaint, false},
        {WidgetKind::Button, "setTooltip", {value::from_str("tip")}, Mark::Relayout, false},
        {WidgetKind::Button, "setHoverColor", {value::from_str("blue")}, Mark::Relayout, false},
        {WidgetKind::Button, "getText", {}, Mark::None, false},
        {WidgetKind::Button, "isVisible", {}, Mark::None, false},
        {WidgetKind::Button, "hasFocus", {}, Mark::None, false},
        {WidgetKind::Button, "findById", {value::from_str("x")}, Mark::None, false},
        {WidgetKind::Button, "setScale", {value::integer(1)}, Mark::Relayout, false},
        {WidgetKind::Button, "exportPng", {}, Mark::None, false},
        {WidgetKind::Button, "exportPpm", {}, Mark::Relayout, false},
        {WidgetKind::Button, "wrap", {}, Mark::Relayout, false},
        {WidgetKind::Column, "setSpacing", {value::integer(4)}, Mark::Relayout, false},
        {WidgetKind::Slider, "setValue", {value::integer(5)}, Mark::Relayout, false},
        {WidgetKind::Checkbox, "toggle", {}, Mark::Relayout, false},
        {WidgetKind::Text, "onClick", {value::null()}, Mark::Relayout, false},
        {WidgetKind::Text, "getChildren", {}, Mark::None, false},
        {WidgetKind::Text, "isDraggable", {}, Mark::None, false},
    };
    // A theme or font change an earlier test made lays every window out at
    // the next render: one render first, so that each call's mark is its own.
    const WidgetId settle = make(WidgetKind::Window);
    api::call_widget_method(settle, "render", nullptr, 0, value::integer(static_cast<int64_t>(settle)));
    for (const Row& r : rows) {
        WidgetId win = make(WidgetKind::Window), col = make(WidgetKind::Column), w = make(r.kind);
        ASSERT_TRUE(widgets::add_child(win, col));
        ASSERT_TRUE(widgets::add_child(col, w));
        with_context([&](UiContext& c) { c.find(w)->rect = Rect{10, 10, 50, 20}; });
        Marks before = Marks::of(win);
        // A marked receiver with a further aux bit: returned as passed.
        Pval receiver{w, make_tag(TAVUN_T_INT, TAVUN_AUX_WIDGET_HANDLE | 4)};
        Pval result = api::call_widget_method(w, r.name, r.args.data(), static_cast<uint32_t>(r.args.size()),
                                              receiver);
        Marks after = Marks::of(win);
        EXPECT_EQ(observed(before, after), r.mark) << r.name;
        // Setters that ran answer the receiver (an export answers its
        // bytes); one the unchanged-setter test skipped answers the bare
        // handle instead, without the receiver's further bit.
        if (r.skipped) {
            EXPECT_EQ(observed(before, after), Mark::None) << r.name;
            EXPECT_EQ(result.tag, 0x200000003u) << r.name;
            EXPECT_EQ(result.payload, w) << r.name;
        } else if (!api::is_query_method(api::lower_name(r.name)) && api::lower_name(r.name) != "exportppm") {
            EXPECT_EQ(result.tag, receiver.tag) << r.name;
            EXPECT_EQ(result.payload, w) << r.name;
        }
    }
    take_render_dirty();
    take_mobile_dirty();
}

// A Canvas drawing call appends its operation, marks the paint and, as a
// non-query name, lays the canvas's window out again.
TEST(UiDispatch, CanvasDrawingCallsRecordAndRelayout) {
    WidgetId win = make(WidgetKind::Window), canvas = make(WidgetKind::Canvas);
    ASSERT_TRUE(widgets::add_child(win, canvas));
    take_render_dirty();
    Marks before = Marks::of(win);
    const Pval args[] = {value::integer(1), value::integer(2), value::integer(30), value::integer(40),
                         value::from_str("red")};
    Pval receiver = handle_value(canvas);
    Pval r = api::call_widget_method(canvas, "fillRect", args, 5, receiver);
    Marks after = Marks::of(win);
    EXPECT_EQ(r.tag, receiver.tag);
    EXPECT_EQ(r.payload, canvas);
    EXPECT_EQ(after.paint, before.paint + 1);  // the canvas's own paint mark
    EXPECT_EQ(after.win_layout, before.win_layout + 1);
    EXPECT_EQ(after.data, before.data + 1);
    EXPECT_EQ(after.layout, before.layout);
    EXPECT_TRUE(take_render_dirty());
    EXPECT_TRUE(take_mobile_dirty());
    EXPECT_EQ(value::int_of(api::call_widget_method(canvas, "getOpCount", nullptr, 0, receiver)), 1);
}

// stressText lengthens the window's texts and marks the paint itself, as
// the canvas calls do, besides the window's relayout.
TEST(UiDispatch, StressTextMarksThePaint) {
    WidgetId win = make(WidgetKind::Window), b = make(WidgetKind::Button);
    ASSERT_TRUE(widgets::add_child(win, b));
    widgets::set_text(b, "OK");
    take_render_dirty();
    Marks before = Marks::of(win);
    const Pval factor = value::floating(1.5);
    Pval receiver = handle_value(win);
    Pval r = api::call_widget_method(win, "stressText", &factor, 1, receiver);
    Marks after = Marks::of(win);
    EXPECT_EQ(r.payload, win);
    EXPECT_EQ(widgets::get_text(b), std::string("OKO"));
    EXPECT_EQ(after.paint, before.paint + 1);
    EXPECT_EQ(after.win_layout, before.win_layout + 1);
    EXPECT_TRUE(take_render_dirty());
    take_mobile_dirty();
}

// The runtime's dynamic method call reaches the dispatch for widget
// handles (after the device hook declined them) and marks the window.
TEST(UiDispatch, DynamicMethodCallReachesWidgets) {
    testsupport::install_test_guards();
    WidgetId win = make(WidgetKind::Window), b = make(WidgetKind::Button);
    ASSERT_TRUE(widgets::add_child(win, b));
    auto layout = refresh::window_layout_revision(win).second;
    Pval arg = value::from_str("via the runtime");
    Pval r = tavun_call_method_dynamic(handle_value(b), "SetText", 7, &arg, 1);
    EXPECT_EQ(r.payload, b);
    EXPECT_EQ(widgets::get_text(b), std::string("via the runtime"));
    EXPECT_EQ(refresh::window_layout_revision(win).second, layout + 1);
    // A plain int naming the widget is a receiver as well.
    Pval got = tavun_call_method_dynamic(value::integer(static_cast<int64_t>(b)), "getText", 7, nullptr, 0);
    EXPECT_EQ(value::string_bytes(got), "via the runtime");
    EXPECT_THROW(tavun_call_method_dynamic(handle_value(b), "nope", 4, nullptr, 0), testsupport::TestThrown);
    // A call site's cache never stands between a widget and the dispatch:
    // the same calls through one site, twice, answer and mark as above.
    static TavunMethodSite site;
    for (int round = 0; round < 2; round++) {
        std::string text = "via a call site " + std::to_string(round);
        Pval t = value::from_str(text);
        layout = refresh::window_layout_revision(win).second;
        r = tavun_method_call_site(&site, handle_value(b), value::from_str("setText"), &t, 1);
        EXPECT_EQ(r.payload, b);
        EXPECT_EQ(refresh::window_layout_revision(win).second, layout + 1) << round;
        got = tavun_method_call_site(&site, value::integer(static_cast<int64_t>(b)), value::from_str("getText"),
                                     nullptr, 0);
        EXPECT_EQ(value::string_bytes(got), text);
        EXPECT_THROW(tavun_method_call_site(&site, handle_value(b), value::from_str("nope"), nullptr, 0),
                     testsupport::TestThrown);
    }
    take_render_dirty();
    take_mobile_dirty();
}

// Every name is accepted by some receiver class, answers the receiver when
// it is not a query, and is followed by the mark its kind of name asks for
// (repaint or relayout; nothing for a query).
TEST(UiDispatch, EveryNameHasAReceiverAndItsMark) {
    testsupport::install_test_guards();
    for (size_t i = 0; i < api::method_name_count(); i++) {
        std::string name(api::method_name_at(i));
        bool accepted = false;
        for (int k = 0; k < WIDGET_KIND_COUNT && !accepted; k++) {
            WidgetId win = make(WidgetKind::Window);
            WidgetId w = k == 0 ? win : make(static_cast<WidgetKind>(k));
            if (w != win) widgets::add_child(win, w);  // a kind without a window ancestor is fine too
            // Dialogs and popovers open over the main window.
            with_context([&](UiContext& c) { c.current_window = win; });
            Pval receiver = handle_value(w);
            Marks before = Marks::of(win);
            Pval r;
            try {
                r = api::call_widget_method(w, name, nullptr, 0, receiver);
            } catch (const errors::Raise& e) {
                EXPECT_EQ(e.message().find("Call to undefined method "), 0u) << name;
                continue;
            }
            accepted = true;
            Marks after = Marks::of(win);
            if (api::is_query_method(name)) {
                EXPECT_EQ(observed(before, after), Mark::None) << name;
                continue;
            }
            // The key and wheel methods answer whether the event was taken,
            // the scripted pointer methods the handler's answer, the frame
            // exports their bytes; a few actions answer a value of their
            // own: a button's bounds or whether it was pressed, a point, the
            // run's status, a widget's name, the path under a point
            // (widgetAt, which still marks the window for layout as the
            // changing names do).
            if (name == "sendkey" || name == "presskey" || name == "keypress" || name == "wheel" || name == "scroll") {
                EXPECT_EQ(type_code(r), TAVUN_T_BOOL) << name;
            } else if (name == "tap" || name == "click" || name == "canvasclick" || name == "clickcanvas" ||
                       name == "drag" || name == "hover" || name == "movepointer" || name == "type" ||
                       name == "typetext" || name == "rightclick" || name == "contextclick") {
                EXPECT_EQ(type_code(r), TAVUN_T_INT) << name;
            } else if (name == "exportppm" || name == "export_ppm" || name == "export_png" || name == "screenshot") {
                EXPECT_EQ(type_code(r), TAVUN_T_STRING) << name;
            } else if (!api::methods::in(name, {"buttonbounds", "clickbutton", "localtowindow", "towindowcoordinates",
                                                "run", "show", "widgetat"}) ||
                       (name == "show" && k != 0)) {
                EXPECT_EQ(r.payload, w) << name << " on " << kind_name(static_cast<WidgetKind>(k));
            }
            if (api::is_damage_only_method(name)) {
                EXPECT_EQ(after.data, before.data) << name;  // never a relayout
            } else if (after.win_layout == before.win_layout) {
                // Only a setter the unchanged test skipped leaves the window.
                EXPECT_EQ(observed(before, after), Mark::None) << name;
            }
        }
        EXPECT_TRUE(accepted) << name << " is refused by every class";
    }
    take_render_dirty();
    take_mobile_dirty();
}

}  // namespace
