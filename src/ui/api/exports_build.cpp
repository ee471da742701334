// The procedural UI interface of compiled code: widget creation, the main
// setters and getters, the style setters and the padding-array helpers,
// each also under its tavun_ui_ name.
//
// Every entry takes and returns Pval values and never raises for a wrong
// argument type or an unknown widget: setters return their first argument
// as passed, getters a neutral value, creators the new handle. Widget
// arguments are read by the integer rule (the handle mark is not needed).
// Arguments are converted before the UI context is borrowed (an object's
// cast hook may run script code). Each change ends with the notification
// its entry names: a relayout of everything (notify_ui_updated), of the
// widget's window (notify_widget_updated) or a repaint of the widget
// (notify_widget_paint).
#include <algorithm>
#include <string>
#include <vector>

#include "callable/callable.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "persist/persist.h"
#include "ui/api/args.h"
#include "ui/api/methods.h"
#include "ui/entries.h"
#include "ui/mod/frame.h"
#include "ui/mod/limits.h"
#include "ui/mod/notify.h"
#include "ui/mod/style.h"
#include "ui/widgets/ops.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::ui;

namespace {

bool is_absent(Pval v) { return type_code(v) == TAVUN_T_ABSENT; }
bool given(Pval v) { return !value::is_nullish(v); }

WidgetId widget_id(Pval v) { return static_cast<WidgetId>(api::entry_int(v)); }

// A callback as a widget keeps it: null for absent or null, else made
// persistent so that it outlives the request (call under a native borrow).
Pval kept_callback(Pval v) { return given(v) ? persist::persist_value(v) : value::null(); }
std::optional<Pval> kept_slot(Pval v) {
    if (!given(v)) return std::nullopt;
    return persist::persist_value(v);
}

// Runs f(ctx, node) on a live widget inside the UI call frame.
template <class F>
void edit(WidgetId id, F&& f) {
    with_context([&](UiContext& ctx) {
        if (WidgetNode* n = ctx.find(id)) f(ctx, *n);
    });
}

// A new widget of `kind` made by `fill`, which may keep script values: the
// values are persisted and the node inserted under one native borrow, so no
// collection runs in between.
template <class F>
Pval create(F&& fill) {
    return tavun::gc::with_native_borrow([&] { return insert_widget_value(fill()); });
}

// The window sizes: the 32-bit rule, at least 100, and at most the surface
// limit (a larger size is refused with a warning and capped).
int32_t window_side(Pval v) {
    int32_t side = api::to_i32(v);
    return side <= 100 ? 100 : side;
}

Pval window_create(Pval title_v, Pval width_v, Pval height_v) {
    std::string title = api::entry_string(title_v);
    int64_t width = window_side(width_v), height = window_side(height_v);
    if (std::optional<std::string> refusal = surface_size_refusal("ui_window_create", width, height)) {
        diag::warning(*refusal + "; the window is made smaller");
        width = std::min(width, MAX_SURFACE_SIDE);
        height = std::min(height, MAX_SURFACE_SIDE);
    }
    kinds::Window w;
    w.title = std::move(title);
    w.width = w.current_width = static_cast<int32_t>(width);
    w.height = w.current_height = static_cast<int32_t>(height);
    return with_context([&](UiContext& ctx) {
        WidgetId id = ctx.insert(std::move(w));
        WidgetNode& n = *ctx.find(id);
        n.rect.width = static_cast<int32_t>(width);
        n.rect.height = static_cast<int32_t>(height);
        ctx.current_window = id;
        return handle_value(id);
    });
}

template <class K>
Pval linear_create(Pval spacing_v, Pval padding_v) {
    int32_t spacing = api::to_i32(spacing_v), padding = api::to_i32(padding_v);
    K k;
    k.spacing = spacing;
    Pval handle = insert_widget_value(std::move(k));
    WidgetId id = handle.payload;
    edit(id, [&](UiContext&, WidgetNode& n) { n.style.padding = {padding, padding, padding, padding}; });
    notify_widget_updated(id);
    return handle;
}

Pval image_create(Pval src_v, Pval width_v, Pval height_v) {
    kinds::Image img;
    img.source = api::entry_string(src_v);
    img.width = api::to_i32(width_v);
    img.height = api::to_i32(height_v);
    const int32_t width = img.width, height = img.height;
    Pval handle = insert_widget_value(std::move(img));
    WidgetId id = handle.payload;
    edit(id, [&](UiContext&, WidgetNode& n) {
        if (width > 0) n.style.width = width;
        if (height > 0) n.style.height = height;
    });
    notify_widget_updated(id);
    return handle;
}

Pval markdown_view_create(Pval text_v) {
    std::string text = api::entry_string(text_v);
    return with_context([&](UiContext& ctx) {
        WidgetId id = ctx.insert(kinds::MarkdownView{});
        widgets::set_text_in(ctx, id, text);
        return handle_value(id);
    });
}

// The second argument is the selection unless it is a callable and no
// third argument is given; then it is the change callback. The options are
// read as the Picker's setoptions method reads them.
Pval picker_create(Pval options_v, Pval second, Pval third) {
    bool second_is_callback = !given(third) && given(second) && type_code(second) != TAVUN_T_INT &&
                              callable::is_callable(second);
    int32_t selected = second_is_callback || is_absent(second) ? 0 : api::to_i32(second);
    Pval handle = create([&] {
        kinds::Picker p;
        p.on_change = kept_slot(second_is_callback ? second : third);
        return p;
    });
    WidgetId id = handle.payload;
    api::methods::Call call{id, "setoptions", "Picker", &options_v, 1, handle};
    api::methods::text(call);
    edit(id, [&](UiContext&, WidgetNode& n) { std::get<kinds::Picker>(n.kind).selected = selected; });
    return handle;
}

Pval scrollview_create(Pval content_v) {
    const bool names_widget = type_code(content_v) == TAVUN_T_INT && content_v.payload != 0;
    return with_context([&](UiContext& ctx) {
        WidgetId id = ctx.insert(kinds::ScrollView{});
        if (names_widget) widgets::add_child_in(ctx, id, content_v.payload);
        return handle_value(id);
    });
}

double float_or(Pval v, double absent_value) { return is_absent(v) ? absent_value : value::to_float(v); }

Pval slider_create(Pval min_v, Pval max_v, Pval value_v, Pval on_change) {
    double lo = float_or(min_v, 0.0), hi = float_or(max_v, 100.0), v = float_or(value_v, 0.0);
    return create([&] {
        kinds::Slider s;
        s.min = lo;
        s.max = hi;
        s.value = widgets::clamp_to_range(v, lo, hi);
        s.on_change = kept_slot(on_change);
        return s;
    });
}

// ---- setters ----

// A setter's common end: the receiver exactly as passed.
template <class F>
Pval setter(Pval widget, F&& f) {
    f(widget_id(widget));
    return widget;
}

// The colour setters: nothing at all when the method of the same meaning
// would leave the widget as it is; else the style key, then a repaint.
Pval colour_setter(Pval widget, Pval colour, std::string_view method, std::string_view key) {
    WidgetId id = widget_id(widget);
    if (api::call_with_mutator(id, method, &colour, 1)) return widget;
    widgets::apply_style_key(id, key, colour);
    notify_widget_paint(id);
    return widget;
}

Pval set_padding(Pval widget, Pval a, Pval b, Pval c, Pval d) {
    WidgetId id = widget_id(widget);
    const Pval args[4] = {a, b, c, d};
    api::methods::Call call{id, "setpadding", "", args, 4, widget};
    std::optional<std::array<int32_t, 4>> edges = api::methods::padding_edges(call);
    if (!edges) return widget;
    edit(id, [&](UiContext&, WidgetNode& n) { n.style.padding = *edges; });
    notify_widget_updated(id);
    return widget;
}

Pval set_size(Pval widget, Pval width_v, Pval height_v) {
    WidgetId id = widget_id(widget);
    std::optional<int32_t> width, height;
    if (given(width_v)) width = api::to_i32(width_v);
    if (given(height_v)) height = api::to_i32(height_v);
    bool changed = false;
    edit(id, [&](UiContext&, WidgetNode& n) {
        if (width && n.style.width != width) n.style.width = width, changed = true;
        if (height && n.style.height != height) n.style.height = height, changed = true;
    });
    if (changed) notify_widget_updated(id);
    return widget;
}

Pval set_style(Pval widget, Pval styles) {
    WidgetId id = widget_id(widget);
    if (type_code(styles) == TAVUN_T_ARRAY)
        for (const auto& [key, v] : array_pairs(styles)) {
            std::string name =
                type_code(key) == TAVUN_T_INT ? std::to_string(value::int_of(key)) : api::entry_string(key);
            widgets::apply_style_key(id, name, v);
        }
    notify_ui_updated();
    return widget;
}

Pval set_alignment(Pval widget, Pval alignment) {
    WidgetId id = widget_id(widget);
    uint8_t align = Align::parse(api::entry_string(alignment));
    if (align == Align::NONE) return widget;
    edit(id, [&](UiContext&, WidgetNode& n) { n.style.justify = n.style.align_items = align; });
    notify_widget_updated(id);
    return widget;
}

// A common method run by its handler, then a relayout of the widget's
// window (the border, radius and spacing setters mean what those methods
// mean).
Pval through_method(Pval widget, std::string_view method, std::initializer_list<Pval> args) {
    WidgetId id = widget_id(widget);
    std::vector<Pval> list(args);
    api::methods::Call call{id, method, "", list.data(), static_cast<uint32_t>(list.size()), widget};
    api::methods::common(call);
    notify_widget_updated(id);
    return widget;
}

Pval text_set_content(Pval widget, Pval text_v) {
    WidgetId id = widget_id(widget);
    if (api::call_with_mutator(id, "settext", &text_v, 1)) return widget;
    widgets::set_text(id, api::entry_string(text_v));
    notify_widget_updated(id);
    return widget;
}

Pval window_set_content(Pval window, Pval widget) {
    WidgetId win = widget_id(window), child = widget_id(widget);
    with_context([&](UiContext& ctx) {
        const WidgetNode* w = ctx.find(win);
        // A Window takes the widget as its content; under any other widget
        // it is only adopted (it leaves its former parent and names the
        // first id as its own). An unknown first id (0 included) changes
        // nothing, nor does one that would make a cycle of parents.
        if (!w) return;
        if (w->kind_of() == WidgetKind::Window) widgets::add_child_in(ctx, win, child);
        else if (!ctx.is_ancestor_or_self(child, win)) ctx.adopt(win, child);
    });
    notify_ui_updated();
    return window;
}

Pval text_get_content(Pval widget) {
    std::optional<std::string> text = widgets::get_text(widget_id(widget));
    return text ? value::from_str(*text) : value::null();
}

Pval stored(Pval v) { return is_absent(v) ? value::null() : v; }

}  // namespace

namespace tavun::ui::entry {

// ---- creation ----

Pval window_create(Pval title, Pval width, Pval height) {
    return errors::boundary([&] { return ::window_create(title, width, height); });
}

Pval button_create(Pval text, Pval on_click) {
    return errors::boundary([&] {
        std::string label = api::entry_string(text);
        return create([&] {
            kinds::Button b;
            b.text = std::move(label);
            b.variant = "primary";
            b.on_click = kept_callback(on_click);
            return b;
        });
    });
}

Pval checkbox_create(Pval label, Pval checked, Pval on_change) {
    return errors::boundary([&] {
        std::string text = api::entry_string(label);
        bool on = value::is_truthy(checked);
        return create([&] {
            kinds::Checkbox c;
            c.text = std::move(text);
            c.checked = on;
            c.on_change = kept_slot(on_change);
            return c;
        });
    });
}

Pval column_create(Pval spacing, Pval padding) {
    return errors::boundary([&] { return linear_create<kinds::Column>(spacing, padding); });
}

Pval row_create(Pval spacing, Pval padding) {
    return errors::boundary([&] { return linear_create<kinds::Row>(spacing, padding); });
}

Pval image_create(Pval src, Pval width, Pval height) {
    return errors::boundary([&] { return ::image_create(src, width, height); });
}

Pval markdown_view_create(Pval markdown) {
    return errors::boundary([&] { return ::markdown_view_create(markdown); });
}

Pval picker_create(Pval options, Pval selected, Pval on_change) {
    return errors::boundary([&] { return ::picker_create(options, selected, on_change); });
}

Pval scrollview_create(Pval content) {
    return errors::boundary([&] { return ::scrollview_create(content); });
}

Pval slider_create(Pval min, Pval max, Pval value, Pval on_change) {
    return errors::boundary([&] { return ::slider_create(min, max, value, on_change); });
}

Pval text_create(Pval text) {
    return errors::boundary([&] {
        kinds::Text t;
        t.text = api::entry_string(text);
        t.font_size = 14;
        return insert_widget_value(std::move(t));
    });
}

Pval textfield_create(Pval placeholder, Pval on_change) {
    return errors::boundary([&] {
        std::string hint = api::entry_string(placeholder);
        return create([&] {
            kinds::TextField f;
            f.editor.placeholder = std::move(hint);
            f.on_change = kept_slot(on_change);
            return f;
        });
    });
}

// ---- setters ----

Pval button_set_on_click(Pval widget, Pval callback) {
    return errors::boundary([&] {
        return setter(widget, [&](WidgetId id) { widgets::set_click_callback(id, stored(callback)); });
    });
}

Pval widget_set_on_change(Pval widget, Pval callback) {
    return errors::boundary([&] {
        return setter(widget, [&](WidgetId id) { widgets::set_change_callback(id, stored(callback)); });
    });
}

Pval checkbox_set_checked(Pval widget, Pval checked) {
    return errors::boundary([&] {
        bool on = value::is_truthy(checked);
        return setter(widget, [&](WidgetId id) {
            widgets::set_checked(id, on);
            notify_ui_updated();
        });
    });
}

Pval container_add_child(Pval parent, Pval child) {
    return errors::boundary([&] {
        WidgetId c = widget_id(child);
        return setter(parent, [&](WidgetId p) {
            widgets::add_child(p, c);
            notify_ui_updated();
        });
    });
}

Pval picker_set_selected(Pval widget, Pval index) {
    return errors::boundary([&] {
        int64_t i = api::entry_int(index);
        return setter(widget, [&](WidgetId id) {
            widgets::set_selected(id, i);
            notify_ui_updated();
        });
    });
}

Pval slider_set_value(Pval widget, Pval value) {
    return errors::boundary([&] {
        return setter(widget, [&](WidgetId id) {
            widgets::set_value(id, value);
            notify_ui_updated();
        });
    });
}

Pval text_set_content(Pval widget, Pval text) {
    return errors::boundary([&] { return ::text_set_content(widget, text); });
}

Pval textfield_set_placeholder(Pval widget, Pval text) {
    return errors::boundary([&] {
        std::string hint = api::entry_string(text);
        return setter(widget, [&](WidgetId id) {
            edit(id, [&](UiContext&, WidgetNode& n) {
                if (auto* f = std::get_if<kinds::TextField>(&n.kind)) f->editor.placeholder = hint;
                if (auto* a = std::get_if<kinds::TextArea>(&n.kind)) a->editor.placeholder = hint;
            });
            notify_widget_updated(id);
        });
    });
}

Pval window_set_content(Pval window, Pval widget) {
    return errors::boundary([&] { return ::window_set_content(window, widget); });
}

Pval widget_set_alignment(Pval widget, Pval alignment) {
    return errors::boundary([&] { return set_alignment(widget, alignment); });
}

Pval widget_set_background_color(Pval widget, Pval colour) {
    return errors::boundary([&] { return colour_setter(widget, colour, "setbackgroundcolor", "background"); });
}

Pval widget_set_color(Pval widget, Pval colour) {
    return errors::boundary([&] { return colour_setter(widget, colour, "setcolor", "color"); });
}

Pval widget_set_border(Pval widget, Pval width, Pval colour) {
    return errors::boundary([&] { return through_method(widget, "setborder", {width, colour}); });
}

Pval widget_set_corner_radius(Pval widget, Pval radius) {
    return errors::boundary([&] { return through_method(widget, "setcornerradius", {radius}); });
}

Pval widget_set_font_size(Pval widget, Pval size) {
    return errors::boundary([&] {
        return setter(widget, [&](WidgetId id) {
            widgets::apply_style_key(id, "fontSize", size);
            notify_ui_updated();
        });
    });
}

Pval widget_set_padding(Pval widget, Pval a, Pval b, Pval c, Pval d) {
    return errors::boundary([&] { return set_padding(widget, a, b, c, d); });
}

Pval widget_set_size(Pval widget, Pval width, Pval height) {
    return errors::boundary([&] { return set_size(widget, width, height); });
}

Pval widget_set_spacing(Pval widget, Pval spacing) {
    return errors::boundary([&] { return through_method(widget, "setspacing", {spacing}); });
}

Pval widget_set_style(Pval widget, Pval styles) {
    return errors::boundary([&] { return set_style(widget, styles); });
}

// ---- getters ----

Pval checkbox_get_checked(Pval widget) {
    return errors::boundary([&] { return value::boolean(widgets::get_checked(widget_id(widget))); });
}

Pval picker_get_selected(Pval widget) {
    return errors::boundary([&] { return value::integer(widgets::get_selected(widget_id(widget))); });
}

Pval slider_get_value(Pval widget) {
    return errors::boundary([&] { return widgets::get_value(widget_id(widget)); });
}

Pval text_get_content(Pval widget) {
    return errors::boundary([&] { return ::text_get_content(widget); });
}

// ---- padding arrays ----

Pval edge_insets_all(Pval v) {
    return errors::boundary([&] { return value::list_from_values({stored(v)}); });
}

Pval edge_insets_symmetric(Pval vertical, Pval horizontal) {
    return errors::boundary([&] { return value::list_from_values({stored(vertical), stored(horizontal)}); });
}


}  // namespace tavun::ui::entry
