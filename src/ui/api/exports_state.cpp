// Headless dispatch and the UI state entries of compiled code: act on a
// widget as a user would (press, toggle, choose, slide) without a window,
// read a widget's last layout as JSON, and keep small per-thread values
// beside the tree.
//
// A dispatch changes the widget in one UI call frame, reads the result back
// in another and fires the widget's callback between frames (the context
// free, so the callback may call any ui_ entry); an exception the callback
// throws leaves the entry before the final relayout. The state map is not
// part of the tree: storing into it marks nothing.
#include <optional>
#include <string>

#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "persist/persist.h"
#include "ui/api/args.h"
#include "ui/api/methods.h"
#include "ui/entries.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/widgets/ops.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::ui;

namespace {

WidgetId widget_id(Pval v) { return static_cast<WidgetId>(api::entry_int(v)); }

// Calls the widget's change callback, if it has one, with `arg`; its result
// is ignored.
void fire_change(WidgetId id, Pval arg) {
    if (std::optional<Pval> cb = widgets::change_callback(id)) invoke_ui_callback_1(*cb, arg);
}

Pval dispatch_click(Pval widget) {
    std::optional<Pval> cb = widgets::click_callback(widget_id(widget));
    if (!cb || value::is_nullish(*cb)) return value::null();
    return invoke_ui_callback_n(*cb, nullptr, 0);
}

Pval dispatch_checkbox(Pval widget) {
    WidgetId id = widget_id(widget);
    const bool now = !widgets::get_checked(id);
    widgets::set_checked(id, now);
    fire_change(id, value::boolean(now));
    notify_ui_updated();
    return value::boolean(now);
}

Pval dispatch_picker(Pval widget, Pval index) {
    WidgetId id = widget_id(widget);
    int64_t i = api::entry_int(index);
    widgets::set_selected(id, i);
    Pval selected = value::integer(widgets::get_selected(id));
    fire_change(id, selected);
    notify_ui_updated();
    return selected;
}

Pval dispatch_slider(Pval widget, Pval v) {
    WidgetId id = widget_id(widget);
    widgets::set_value(id, v);
    Pval stored = widgets::get_value(id);
    fire_change(id, stored);
    notify_ui_updated();
    return stored;
}

Pval layout_info(Pval widget) {
    WidgetId id = widget_id(widget);
    std::string json = with_context([&](UiContext& ctx) {
        const WidgetNode* n = ctx.find(id);
        return n ? api::methods::layout_json(*n) : std::string("{}");
    });
    return value::from_string(std::move(json));
}

Pval get_state(Pval key_v) {
    std::string key = api::entry_string(key_v);
    return with_context([&](UiContext& ctx) {
        auto it = ctx.state.find(key);
        return it == ctx.state.end() ? value::null() : it->second;
    });
}

Pval set_state(Pval key_v, Pval v) {
    std::string key = api::entry_string(key_v);
    tavun::gc::with_native_borrow([&] {
        Pval kept = type_code(v) == TAVUN_T_ABSENT ? value::null() : persist::persist_value(v);
        with_context([&](UiContext& ctx) { ctx.state[key] = kept; });
    });
    return v;
}

}  // namespace

namespace tavun::ui::entry {

Pval dispatch_click(Pval widget) {
    return errors::boundary([&] { return ::dispatch_click(widget); });
}

Pval dispatch_checkbox(Pval widget) {
    return errors::boundary([&] { return ::dispatch_checkbox(widget); });
}

Pval dispatch_picker(Pval widget, Pval index) {
    return errors::boundary([&] { return ::dispatch_picker(widget, index); });
}

Pval dispatch_slider(Pval widget, Pval value) {
    return errors::boundary([&] { return ::dispatch_slider(widget, value); });
}

Pval get_layout_info(Pval widget) {
    return errors::boundary([&] { return layout_info(widget); });
}

Pval get_state(Pval key) {
    return errors::boundary([&] { return ::get_state(key); });
}

Pval set_state(Pval key, Pval value) {
    return errors::boundary([&] { return ::set_state(key, value); });
}


}  // namespace tavun::ui::entry
