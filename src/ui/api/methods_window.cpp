// Window, dialog, popover and menu methods, and the window work behind the
// window entry points.
#include <algorithm>
#include <string>
#include <vector>

#include "ui/api/args.h"
#include "ui/api/dispatch.h"
#include "ui/api/method_table.h"
#include "ui/api/methods.h"
#include "ui/api/windows.h"
#include "ui/cocoa/cocoa.h"
#include "ui/layout/layout.h"
#include "ui/mod/limits.h"
#include "ui/mod/notify.h"
#include "ui/mod/run.h"
#include "ui/widgets/content.h"
#include "ui/widgets/overlays.h"
#include "ui/widgets/ops.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::api {

void show_window(WidgetId id) { run::app_run(static_cast<int64_t>(id)); }

}  // namespace tavun::ui::api

namespace tavun::ui::api::methods {

namespace {

// Treats an omitted argument and an explicit null alike, so either one can stand for "no
// callback".
bool is_null(Pval v) { return type_code(v) == TAVUN_T_NULL || type_code(v) == TAVUN_T_ABSENT; }

// Lays out the widget's window (the main window when it has none, 400 by
// 300 when that is no Window).
void layout_window_of(UiContext& ctx, WidgetId id) {
    // The order is the widget's own window, then the current one; with neither, nothing is laid
    // out and the rectangles keep their earlier values.
    OptId w = ctx.window_of(id);
    if (!w) w = ctx.current_window;
    if (!w) return;
    auto [width, height] = ctx.window_size(*w);
    ctx.compute_layout(*w, 0, 0, width, height);
}

// The button an argument names: an int is an index; a text the first label
// equal to it without regard to ASCII case. None when nothing matches.
std::optional<int64_t> button_index(const Call& c, const std::vector<std::string>& labels) {
    // An int is returned as it is, so -1 or 99 can come back for a dialog of two buttons; callers
    // must check the range before indexing. For {"OK", "Cancel"} the text "cancel" gives 1.
    Pval a = c.arg(0);
    if (type_code(a) == TAVUN_T_INT) return value::int_of(a);
    std::string want = string_arg(c.args, c.count, 0, "");
    std::string lw = lower_name(want);
    for (size_t i = 0; i < labels.size(); i++)
        if (lower_name(labels[i]) == lw) return static_cast<int64_t>(i);
    return std::nullopt;
}

// Returns a copy, so the labels can be used after the context is left. A missing widget or one
// that is no Dialog has an empty list, against which no index is in range.
std::vector<std::string> dialog_labels(WidgetId id) {
    return with_context([&](UiContext& ctx) {
        const WidgetNode* n = ctx.find(id);
        const auto* d = n ? std::get_if<kinds::Dialog>(&n->kind) : nullptr;
        return d ? d->buttons : std::vector<std::string>{};
    });
}

Pval xy_array(std::initializer_list<std::pair<const char*, int64_t>> pairs) {
    Pval a = tavun_new_array();
    // The array returned by each set is the one to carry on with, hence the assignment back to a.
    // Keys go in in the order of the list.
    for (const auto& [k, v] : pairs) a = tavun_array_set(a, value::from_str(k), value::integer(v));
    return a;
}

// At most the largest surface a window may have (ui/mod/limits.h).
int32_t clamp_size(int64_t v, int32_t least) {
    // The clamp is done in 64 bits before narrowing, so a huge argument ends at the limit instead
    // of wrapping. It needs least to be no larger than MAX_SURFACE_SIDE.
    return static_cast<int32_t>(std::clamp<int64_t>(v, least, MAX_SURFACE_SIDE));
}

// An empty optional means that the name is not a Window method, and windows() then tries the names
// shared by all classes.
std::optional<Pval> window_method(const Call& c) {
    const MethodName n{c.name};
    const Pval self = c.receiver;
    if (n == "show" || n == "run") {
        show_window(c.id);
        // Answers 0 where most methods here give back the receiver, so a call cannot be chained
        // after show or run.
        return value::integer(0);
    }
    if (n == "hide") return cocoa::hide_window(c.id), self;
    if (n == "close") {
        // The native window is closed first, then the id leaves the context's list. Closing a
        // window that is no longer listed is harmless to that list, as erase is skipped at end().
        // The widget node itself is not removed here.
        cocoa::close_window(c.id);
        with_context([&](UiContext& ctx) {
            auto it = std::find(ctx.windows.begin(), ctx.windows.end(), c.id);
            if (it != ctx.windows.end()) ctx.windows.erase(it);
        });
        return self;
    }
    if (n == "restore") return cocoa::restore_window(c.id), self;
    if (n == "minimize") return cocoa::minimize_window(c.id), self;
    if (n == "maximize") return cocoa::maximize_window(c.id), self;
    if (n == "isminimized") return value::boolean(cocoa::is_minimized(c.id));
    if (n == "ismaximized") return value::boolean(cocoa::is_maximized(c.id));
    if (n == "startdragging") return cocoa::start_window_drag(c.id), self;
    if (n == "setsize" || n == "resizeto") {
        // setsize also resizes the native window and stores at least 100 a side; resizeto changes
        // the stored size alone, with a least of 1. So setsize(50, 40) stores 100 by 100 but asks
        // the native window for 50 by 40, while resizeto(50, 40) stores 50 by 40.
        bool native = n == "setsize";
        const int64_t wide = int_arg(c.args, c.count, 0, 400), high = int_arg(c.args, c.count, 1, 300);
        int32_t w = clamp_size(wide, native ? 100 : 1);
        int32_t h = clamp_size(high, native ? 100 : 1);
        // What the native window is asked for: the value as given, under
        // the surface limit every window keeps.
        auto as_given = [](int64_t v) {
            return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, MAX_SURFACE_SIDE));
        };
        // Set inside the edit to report that the widget exists and is a Window, so the native call
        // after it is skipped for anything else.
        bool window = false;
        edit(c.id, [&](UiContext&, WidgetNode& node) {
            if (auto* k = std::get_if<kinds::Window>(&node.kind)) {
                k->width = w;
                k->height = h;
                window = true;
            }
        });
        // Only the stored size is raised to the least.
        if (window && native) cocoa::resize_window(c.id, as_given(wide), as_given(high));
        if (!native) mark_render_dirty();
        return self;
    }
    // One row drives both the setter and the getter of an option, so the two cannot disagree about
    // which bit they use or which way round it is.
    struct Option {
        std::string_view setter, getter;
        uint32_t flag;
        bool inverted;  // the flag records the option being off
    };
    // The inverted rows make an options word of 0 mean a window with a shadow that can be resized,
    // has its frame and is not kept on top.
    static constexpr Option OPTIONS[] = {
        {"setframeless", "isframeless", WINDOW_FRAMELESS, false},
        {"sethasshadow", "hasshadow", WINDOW_NO_SHADOW, true},
        {"setresizable", "isresizable", WINDOW_FIXED_SIZE, true},
        {"setalwaysontop", "isalwaysontop", WINDOW_ON_TOP, false},
    };
    for (const Option& o : OPTIONS) {
        if (n == o.setter) {
            bool on = bool_arg(c.args, c.count, 0, true);
            bool window = false;
            edit(c.id, [&](UiContext&, WidgetNode& node) {
                if (auto* k = std::get_if<kinds::Window>(&node.kind)) {
                    // The inequality flips the wish for inverted rows: setresizable(false) has on
                    // = false and inverted = true, so the WINDOW_FIXED_SIZE bit is set.
                    // setframeless(true) sets its bit directly.
                    bool set = on != o.inverted;
                    k->options = set ? (k->options | o.flag) : (k->options & ~o.flag);
                    window = true;
                }
            });
            if (window) {
                // These calls get the wish as given, not the stored bit, so inverted rows need no
                // second flip. The shadow option has no native call here; it is just recorded in
                // options.
                if (o.flag == WINDOW_FRAMELESS) cocoa::set_frameless(c.id, on);
                if (o.flag == WINDOW_FIXED_SIZE) cocoa::set_resizable(c.id, on);
                if (o.flag == WINDOW_ON_TOP) cocoa::set_always_on_top(c.id, on);
            }
            return self;
        }
        if (n == o.getter) {
            return value::boolean(with_context([&](UiContext& ctx) {
                const WidgetNode* node = ctx.find(c.id);
                const auto* k = node ? std::get_if<kinds::Window>(&node->kind) : nullptr;
                // Undoes the setter's flip with the same inequality. A missing widget or one that
                // is no Window answers false for every getter, including hasshadow, which is true
                // for options of 0.
                return k && (((k->options & o.flag) != 0) != o.inverted);
            }));
        }
    }
    return std::nullopt;
}

std::optional<Pval> dialog_method(const Call& c) {
    const MethodName n{c.name};
    const Pval self = c.receiver;
    if (in(n, {"open", "present", "showmodal"})) {
        with_context([&](UiContext& ctx) { widgets::open_dialog(ctx, c.id); });
        return self;
    }
    if (in(n, {"hide", "close", "dismiss"})) {
        with_context([&](UiContext& ctx) { widgets::close_dialog(ctx, c.id); });
        return self;
    }
    if (n == "clickbutton") {
        std::vector<std::string> labels = dialog_labels(c.id);
        std::optional<int64_t> index = button_index(c, labels);
        // A label that names no button presses nothing: pressing button 0
        // instead could confirm a destructive choice.
        bool resolved = index && *index >= 0 && static_cast<uint64_t>(*index) < labels.size();
        // The callback is copied out and run after the context is left. The node is looked up
        // after close_dialog, not before, so the pointer reflects whatever closing did.
        std::optional<Pval> callback = with_context([&](UiContext& ctx) -> std::optional<Pval> {
            // Comes before the check of the button, so the dialog is closed even when the call
            // then returns false for an unknown label or an index out of range.
            widgets::close_dialog(ctx, c.id);
            const WidgetNode* node = ctx.find(c.id);
            const auto* d = node ? std::get_if<kinds::Dialog>(&node->kind) : nullptr;
            if (!d || !resolved || !d->on_result || is_null(*d->on_result)) return std::nullopt;
            return d->on_result;
        });
        if (!resolved) return value::boolean(false);
        std::string label = labels[static_cast<size_t>(*index)];
        if (callback) {
            Pval args[2] = {value::integer(*index), value::from_str(label)};
            invoke_ui_callback_n(*callback, args, 2);
            return value::boolean(true);
        }
        // Without a callback the answer depends on the label: false for a button whose label is
        // empty, true for the rest. With a callback it is true in both cases.
        return value::boolean(!label.empty());
    }
    if (n == "buttonbounds" || n == "getbuttonbounds") {
        std::vector<std::string> labels = dialog_labels(c.id);
        // A label that names no button gives button 0's bounds (only
        // clickbutton refuses it, as its press would be one not asked for).
        std::optional<int64_t> index = button_index(c, labels).value_or(0);
        struct Box {
            bool found = false;
            int32_t x = 0, y = 0, width = 0;
        };
        Box b = with_context([&](UiContext& ctx) {
            Box out;
            // Layout has to run before the node's rectangle is read, or the bounds would come from
            // an earlier layout.
            layout_window_of(ctx, c.id);
            const WidgetNode* node = ctx.find(c.id);
            if (!node || node->kind_of() != WidgetKind::Dialog || !index || *index < 0 ||
                static_cast<uint64_t>(*index) >= labels.size())
                return out;
            std::vector<layout::DialogButton> buttons = layout::dialog_buttons(labels, node->rect.x, node->rect.width);
            // The index was checked against labels, so this relies on dialog_buttons giving one
            // entry for each label, in the same order.
            const layout::DialogButton& btn = buttons[static_cast<size_t>(*index)];
            out.found = true;
            out.x = btn.x;
            // The button row starts 60 above the dialog's bottom edge and is 36 high. A dialog at
            // y 100 with height 200 gives 240, so the row ends at 276, 24 above the edge. The sum
            // is made in 64 bits and then clamped.
            out.y = static_cast<int32_t>(
                std::clamp<int64_t>(int64_t{node->rect.y} + node->rect.height - 60, INT32_MIN, INT32_MAX));
            out.width = btn.width;
            return out;
        });
        // A dialog or button that cannot be found gives an array with no keys, which a caller can
        // tell from real bounds at 0, 0.
        if (!b.found) return tavun_new_array();
        return xy_array({{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", 36}});
    }
    if (n == "localtowindow" || n == "towindowcoordinates") {
        int64_t x = int_arg(c.args, c.count, 0, 0), y = int_arg(c.args, c.count, 1, 0);
        // Finds the offset to add, the widget's corner after a fresh layout: with the corner at
        // 40, 60 the point 5, 5 becomes 45, 65. For a missing widget the offset is 0, 0 and the
        // point comes back unchanged.
        std::pair<int64_t, int64_t> at = with_context([&](UiContext& ctx) {
            layout_window_of(ctx, c.id);
            const WidgetNode* node = ctx.find(c.id);
            return node ? std::pair<int64_t, int64_t>(node->rect.x, node->rect.y) : std::pair<int64_t, int64_t>(0, 0);
        });
        return xy_array({{"x", x + at.first}, {"y", y + at.second}});
    }
    return std::nullopt;
}

std::optional<Pval> popover_method(const Call& c) {
    const MethodName n{c.name};
    const Pval self = c.receiver;
    if (in(n, {"show", "open", "showat", "openat", "toggle"})) {
        std::optional<WidgetId> anchor = handle_of(c.arg(0));
        // Empty means that no placement was given, and the one already stored is then kept.
        std::string placement = c.given(1) ? value::to_string_lossy(c.arg(1)) : std::string();
        std::optional<Pval> callback = with_context([&](UiContext& ctx) -> std::optional<Pval> {
            WidgetNode* node = ctx.find(c.id);
            auto* p = node ? std::get_if<kinds::Popover>(&node->kind) : nullptr;
            if (p && !placement.empty()) p->placement = placement;
            // Only toggle closes; the other names go on to open_popover even when the popover is
            // shown. A placement given with toggle has been stored by now, so it remains for the
            // next opening.
            if (n == "toggle" && widgets::popover_shown(ctx, c.id)) return widgets::close_popover(ctx, c.id);
            widgets::open_popover(ctx, c.id, anchor);
            return std::nullopt;
        });
        // What close_popover handed back is called here, after the context has been left, so the
        // callback does not run in the middle of the change.
        if (callback) invoke_ui_callback(*callback);
        return self;
    }
    if (in(n, {"hide", "close", "dismiss"})) {
        std::optional<Pval> callback =
            with_context([&](UiContext& ctx) { return widgets::close_popover(ctx, c.id); });
        if (callback) invoke_ui_callback(*callback);
        return self;
    }
    if (n == "setplacement") {
        std::string placement = string_arg(c.args, c.count, 0, "bottom-start");
        edit(c.id, [&](UiContext&, WidgetNode& node) {
            if (auto* p = std::get_if<kinds::Popover>(&node.kind)) p->placement = placement;
        });
        return self;
    }
    if (n == "setanchor") {
        std::optional<WidgetId> anchor = handle_of(c.arg(0));
        edit(c.id, [&](UiContext&, WidgetNode& node) {
            // An argument that is not a widget handle clears the stored anchor.
            if (auto* p = std::get_if<kinds::Popover>(&node.kind)) p->anchor = anchor;
        });
        return self;
    }
    if (n == "onclose" || n == "ondismiss") {
        // Passing null, or nothing, removes the callback; a new one replaces the old, as there is
        // room for one.
        Pval cb = callback_arg(c.args, c.count, 0);
        edit(c.id, [&](UiContext&, WidgetNode& node) {
            if (auto* p = std::get_if<kinds::Popover>(&node.kind))
                p->on_close = is_null(cb) ? std::nullopt : std::optional<Pval>(cb);
        });
        return self;
    }
    return std::nullopt;
}

}  // namespace

// The class's own methods come first, because names such as close, hide and open mean different
// work for each class. A name they do not know, such as isopen on a Dialog, falls through to the
// shared ones below.
std::optional<Pval> windows(const Call& c) {
    const MethodName n{c.name};
    const Pval self = c.receiver;
    if (c.cls == "Window")
        if (auto r = window_method(c)) return r;
    if (c.cls == "Dialog")
        if (auto r = dialog_method(c)) return r;
    if (c.cls == "Popover")
        if (auto r = popover_method(c)) return r;

    if (n == "isopen") {
        return value::boolean(with_context([&](UiContext& ctx) {
            const WidgetNode* node = ctx.find(c.id);
            if (!node) return false;
            // A Dialog keeps an open flag in its node, while a Popover's state is asked of the
            // context. Other kinds answer false, a Window that is on screen included.
            if (const auto* d = std::get_if<kinds::Dialog>(&node->kind)) return d->open;
            if (node->kind_of() == WidgetKind::Popover) return widgets::popover_shown(ctx, c.id);
            return false;
        }));
    }
    if (n == "setbuttons") {
        std::vector<std::string> labels = widgets::parse_string_list(c.arg(0));
        edit(c.id, [&](UiContext&, WidgetNode& node) {
            if (auto* d = std::get_if<kinds::Dialog>(&node.kind)) d->buttons = labels;
        });
        return self;
    }
    if (n == "addmenu") {
        std::string title = string_arg(c.args, c.count, 0, "");
        std::vector<MenuItem> items = widgets::parse_menu_items(c.arg(1));
        edit(c.id, [&](UiContext&, WidgetNode& node) {
            // Appends without looking at the titles, so adding the same title twice gives two
            // menus.
            if (auto* m = std::get_if<kinds::MenuBar>(&node.kind)) m->menus.push_back(Menu{title, items});
        });
        return self;
    }
    if (n == "setmenu" || n == "setmenubar") {
        std::optional<WidgetId> menu = handle_of(c.arg(0));
        // An argument that is no handle leaves the present menu as it is; it does not remove it.
        if (!menu) return self;
        with_context([&](UiContext& ctx) {
            // Refuses a menu that is the widget itself or one of its ancestors, since adopting it
            // would make a loop in the tree.
            if (!ctx.find(c.id) || ctx.is_ancestor_or_self(*menu, c.id)) return;
            ctx.adopt(c.id, *menu);
            // The node is looked up anew because adopt has just changed the tree, and a pointer
            // taken before it might no longer hold.
            if (WidgetNode* node = ctx.find(c.id)) node->menu = *menu;
        });
        return self;
    }
    if (n == "contextmenu" || n == "setcontextmenu") {
        std::vector<MenuItem> items = widgets::parse_menu_items(c.arg(0));
        // The list belongs to the node and not to its kind, so any widget can have a context menu.
        // A new list replaces the old one whole.
        edit(c.id, [&](UiContext&, WidgetNode& node) { node.context_menu = items; });
        return self;
    }
    return std::nullopt;
}

}  // namespace tavun::ui::api::methods
