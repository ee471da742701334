/*
 * Builds widgets from a class name and an argument array. construct_builtin offers the name to the
 * device layer first, then looks it up in a constant table whose rows pair names and aliases with
 * a maker function and export data. Makers mostly read plain arguments first, since conversions
 * may run script code, and then pass a fill function to build, which inserts the node and returns
 * its handle. Callbacks are instead persisted inside that function, under the native borrow, so
 * that no collection comes between persisting and storing them. Children from an array are
 * attached after the node exists.
 */
#include "ui/api/construct.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "device/hub.h"
#include "device/values.h"
#include "gc/native_borrow.h"
#include "persist/persist.h"
#include "support/ascii.h"
#include "support/fatal.h"
#include "ui/api/args.h"
#include "ui/media_player/media_player.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/mod/style.h"
#include "ui/widgets/content.h"
#include "ui/webview/webview.h"
#include "ui/widgets/ops.h"
#include "ui/widgets/table.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::api {

namespace {

// Looks at the type alone, so 0, false and an empty string count as given.
bool given(Pval v) { return type_code(v) != TAVUN_T_NULL && type_code(v) != TAVUN_T_ABSENT; }
// Lets makers name any position without testing the count; a position past the end reads as
// absent.
Pval arg(const Pval* args, uint32_t count, uint32_t i) { return i < count ? args[i] : value::absent(); }

std::optional<Pval> option(Pval options, std::string_view key) {
    std::optional<Pval> v = option_value(options, key);
    // A key that is present but null is treated as missing, so it leaves the default in place.
    if (v && !given(*v)) return std::nullopt;
    return v;
}

// f(node) on a widget just made: not finding it is a broken invariant.
template <class F>
void on_new(UiContext& ctx, WidgetId id, F&& f) {
    WidgetNode* n = ctx.find(id);
    if (!n) fatal("a widget just inserted is missing");
    f(*n);
}

// The row comes back without a parent; the caller has to attach it, as make_list_view does through
// store_list_item.
WidgetId insert_text_row(UiContext& ctx, const std::string& text) {
    kinds::Text t;
    t.text = text;
    t.font_size = 14;
    WidgetId row = ctx.insert(std::move(t));
    on_new(ctx, row, [](WidgetNode& n) {
        n.style.font_size = 14;
        n.style.padding = {0, 12, 0, 12};
    });
    return row;
}

}  // namespace

// Reads every option into a plain record before a widget exists. The conversions may run script
// code, so make_web_view does them here and only copies the results while it holds the context.
WebViewRecord web_view_record(const Pval* args, uint32_t count) {
    WebViewRecord r;
    Pval url = arg(args, count, 0);
    // An empty string still sets url, which differs from leaving it unset: make_web_view stores it
    // but does not navigate.
    if (given(url)) r.url = value::to_string_lossy(url);
    Pval options = arg(args, count, 1);
    if (type_code(options) != TAVUN_T_ARRAY) return r;
    if (auto v = option(options, "html")) r.html = value::to_string_lossy(*v);
    if (auto v = option(options, "userAgent")) r.user_agent = value::to_string_lossy(*v);
    if (auto v = option(options, "zoom")) {
        double z = value::to_float(*v);
        // NaN falls back to 1, since clamping would not remove it; 9 becomes 5 and 0.1 becomes
        // 0.25.
        r.zoom = std::isnan(z) ? 1.0 : std::clamp(z, 0.25, 5.0);
    }
    // "devTools" wins when both spellings are given. A null under it counts as missing, so
    // "devtools" is then read.
    if (auto v = option(options, "devTools"))
        r.dev_tools = value::is_truthy(*v);
    else if (auto v2 = option(options, "devtools"))
        r.dev_tools = value::is_truthy(*v2);
    if (auto v = option(options, "contextMenu")) r.context_menu = value::is_truthy(*v);
    if (auto v = option(options, "ephemeral")) r.ephemeral = value::is_truthy(*v);
    if (auto v = option(options, "publicOnly")) r.public_only = value::is_truthy(*v);
    if (auto v = option(options, "proxy")) r.proxy = value::to_string_lossy(*v);
    return r;
}


namespace {

using Made = std::optional<Pval>;

// The text of an argument: its string form when given, else empty.
std::string text_of(const Pval* args, uint32_t count, uint32_t i) { return string_arg(args, count, i, ""); }

// A value kept beyond the request, as a callback is; none when not given.
std::optional<Pval> kept(const Pval* args, uint32_t count, uint32_t i) {
    Pval v = arg(args, count, i);
    // Unlike callback_arg, which gives a null value, this leaves an optional field unset when the
    // argument is missing.
    if (!given(v)) return std::nullopt;
    return persist::persist_value(v);
}

// Inserts the kind record `fill` returns and runs `after(ctx, node)` on the
// new node, all under one native borrow: the persisted values `fill` keeps
// are on the node before any collection can run.
template <class F, class G>
Pval build(F&& fill, G&& after) {
    return tavun::gc::with_native_borrow([&] {
        // Runs before the context is borrowed, so fill may convert and persist values. The after
        // step runs inside the borrow and must work through the ctx it is handed, not through
        // helpers that borrow the context themselves.
        auto k = fill();
        return with_context([&](UiContext& ctx) {
            WidgetId id = ctx.insert(std::move(k));
            on_new(ctx, id, [&](WidgetNode& n) { after(ctx, n); });
            return handle_value(id);
        });
    });
}
template <class F>
Pval build(F&& fill) {
    return build(std::forward<F>(fill), [](UiContext&, WidgetNode&) {});
}

// Every widget among the values of argument `i` becomes a child, in order.
Pval with_children(Pval made, const Pval* args, uint32_t count, uint32_t i) {
    // Done once build has returned, because resolving and attaching handles reaches the context
    // without a ctx parameter. The payload of a handle value is the widget's id.
    add_children_arg(args, count, i, made.payload);
    return made;
}

// ---- the classes made by the entry points ----

Made make_window(const Pval* a, uint32_t n) { return ui_window_create(arg(a, n, 0), arg(a, n, 1), arg(a, n, 2)); }
// These makers pass the raw values on. A missing argument arrives as absent, so its default is
// left to the entry point.
Made make_column(const Pval* a, uint32_t n) { return ui_column_create(arg(a, n, 0), arg(a, n, 1)); }
Made make_row(const Pval* a, uint32_t n) { return ui_row_create(arg(a, n, 0), arg(a, n, 1)); }
Made make_button(const Pval* a, uint32_t n) { return ui_button_create(arg(a, n, 0), arg(a, n, 1)); }
Made make_text_field(const Pval* a, uint32_t n) { return ui_textfield_create(arg(a, n, 0), arg(a, n, 1)); }
Made make_checkbox(const Pval* a, uint32_t n) {
    return ui_checkbox_create(arg(a, n, 0), arg(a, n, 1), arg(a, n, 2));
}
Made make_slider(const Pval* a, uint32_t n) {
    return ui_slider_create(arg(a, n, 0), arg(a, n, 1), arg(a, n, 2), arg(a, n, 3));
}
Made make_picker(const Pval* a, uint32_t n) { return ui_picker_create(arg(a, n, 0), arg(a, n, 1), arg(a, n, 2)); }
Made make_image(const Pval* a, uint32_t n) { return ui_image_create(arg(a, n, 0), arg(a, n, 1), arg(a, n, 2)); }
Made make_scroll_view(const Pval* a, uint32_t n) { return ui_scrollview_create(arg(a, n, 0)); }
Made make_markdown_view(const Pval* a, uint32_t n) { return ui_markdown_view_create(arg(a, n, 0)); }

// ---- containers ----

Made make_stack(const Pval* a, uint32_t n) { return with_children(build([] { return kinds::Stack{}; }), a, n, 0); }

Made make_grid(const Pval* a, uint32_t n) {
    kinds::Grid g;
    Pval first = arg(a, n, 0);
    if (type_code(first) == TAVUN_T_ARRAY) {
        g.breakpoints = parse_breakpoints(first);
        // An array gives breakpoints, and the column count starts from the last of them. When none
        // could be parsed it is 2, the same default as for a missing count.
        g.columns = g.breakpoints.empty() ? 2 : g.breakpoints.back().second;
    } else {
        // Raised to 1 before the cast to unsigned, where -3 would otherwise turn into a huge
        // column count.
        g.columns = static_cast<uint64_t>(std::max<int64_t>(int_arg(a, n, 0, 2), 1));
    }
    // The cast keeps the low 32 bits; the value is not clamped.
    g.spacing = static_cast<int32_t>(int_arg(a, n, 1, 8));
    return with_children(build([&] { return std::move(g); }), a, n, 2);
}

Made make_wrap(const Pval* a, uint32_t n) {
    kinds::Wrap w;
    w.spacing = static_cast<int32_t>(int_arg(a, n, 0, 8));
    w.run_spacing = static_cast<int32_t>(int_arg(a, n, 1, 8));
    return with_children(build([&] { return std::move(w); }), a, n, 2);
}

Made make_container(const Pval* a, uint32_t n) {
    // Resolved ahead of build, because unwrapping an object and checking its id should not happen
    // while the context is borrowed. A value that names no widget leaves the container empty.
    std::optional<WidgetId> child = handle_of(arg(a, n, 0));
    return build([] { return kinds::Container{}; },
                 [&](UiContext& ctx, WidgetNode& w) {
                     if (child) widgets::add_child_in(ctx, w.id, *child);
                 });
}

Made make_spacer(const Pval* a, uint32_t n) {
    float flex = static_cast<float>(float_arg(a, n, 0, 1.0));
    // The flex factor belongs to the node and not to the kind record, so it is set in the step
    // after the insert.
    return build([] { return kinds::Spacer{}; }, [&](UiContext&, WidgetNode& w) { w.flex = flex; });
}

// Expanded and Flexible make nothing: they set the flex factor of the
// widget they wrap.
Made make_expanded(const Pval* a, uint32_t n) {
    std::optional<WidgetId> target = handle_of(arg(a, n, 0));
    // With nothing to wrap, no value is returned, and construct_builtin passes that on as none.
    if (!target) return std::nullopt;
    float flex = static_cast<float>(float_arg(a, n, 1, 1.0));
    with_context([&](UiContext& ctx) {
        if (WidgetNode* w = ctx.find(*target)) w->flex = flex;
    });
    // Hands back the wrapped widget's own handle, so the result can be put into a children array
    // just as the widget itself could.
    return handle_value(*target);
}

Made make_divider(const Pval* a, uint32_t n) {
    bool vertical = bool_arg(a, n, 0, false);
    return build([&] { return kinds::Divider{vertical}; });
}

Made make_split_view(const Pval* a, uint32_t n) {
    std::optional<WidgetId> first = handle_of(arg(a, n, 0)), second = handle_of(arg(a, n, 1));
    kinds::SplitView s;
    // Both ratios start equal, so the saved one holds a usable value from the beginning.
    s.ratio = s.saved_ratio = static_cast<float>(float_arg(a, n, 2, 0.5));
    s.vertical = bool_arg(a, n, 3, false);
    return build([&] { return std::move(s); },
                 [&](UiContext& ctx, WidgetNode& w) {
                     WidgetId id = w.id;
                     auto pane = [&](std::optional<WidgetId> child, OptId kinds::SplitView::*slot) {
                         // Skips a child that is the split view itself or one of its ancestors,
                         // since adopting it would make the tree a cycle.
                         if (!child || *child == id || ctx.is_ancestor_or_self(*child, id)) return;
                         ctx.adopt(id, *child);
                         auto& k = std::get<kinds::SplitView>(ctx.find(id)->kind);
                         // The same widget given for both panes stays in the first: with 5 and 5,
                         // the first call stores 5 in first, and the second finds it there and
                         // leaves second unset.
                         if (k.first != child) k.*slot = child;
                     };
                     pane(first, &kinds::SplitView::first);
                     pane(second, &kinds::SplitView::second);
                 });
}

// ---- text ----

Made make_text(const Pval* a, uint32_t n) {
    kinds::Text t;
    // Uses the entry points' string rule, so an array gives an empty text here instead of its
    // string form.
    t.text = entry_string(arg(a, n, 0));
    t.font_size = 14;
    return build([&] { return std::move(t); });
}

Made make_rich_text(const Pval* a, uint32_t n) {
    std::vector<RichSpan> spans = widgets::parse_spans(arg(a, n, 0));
    return build([&] { return kinds::RichText{std::move(spans)}; });
}

Made make_link(const Pval* a, uint32_t n) {
    std::string text = text_of(a, n, 0);
    Pval second = arg(a, n, 1);
    // The type of the second argument chooses the form. ("Docs", "/docs") makes a link with an
    // address and no handler, and a third argument is not read. ("Docs", handler, "/docs") takes
    // the handler second and the address third. A string in second place is taken as an address
    // even if it names a function.
    bool url_second = type_code(second) == TAVUN_T_STRING;
    std::string href = url_second ? value::to_string_lossy(second) : text_of(a, n, 2);
    return build([&] {
        kinds::Link l;
        l.text = std::move(text);
        l.href = std::move(href);
        if (!url_second) l.on_click = callback_arg(a, n, 1);
        return l;
    });
}

Made make_icon(const Pval* a, uint32_t n) {
    kinds::Icon i;
    i.icon = string_arg(a, n, 0, "info");
    i.size = static_cast<int32_t>(int_arg(a, n, 1, 20));
    Pval colour = arg(a, n, 2);
    // Parsed once up front, so a colour that cannot be read leaves the icon's style untouched.
    bool coloured = given(colour) && color_arg(colour).has_value();
    Pval made = build([&] { return std::move(i); });
    // Applied after build has returned, because the style helper takes an id and no borrowed
    // context.
    if (coloured) widgets::apply_style_key(made.payload, "color", colour);
    return made;
}

Made make_icon_button(const Pval* a, uint32_t n) {
    // The icon and label surround the handler, which is argument 1. The two strings are converted
    // here, while the handler waits for the fill function, where persisting it is covered by the
    // native borrow.
    std::string icon = string_arg(a, n, 0, "more"), label = text_of(a, n, 2);
    return build([&] {
        kinds::IconButton b;
        b.icon = std::move(icon);
        b.label = std::move(label);
        b.on_click = callback_arg(a, n, 1);
        return b;
    });
}

Made make_password_field(const Pval* a, uint32_t n) {
    std::string text = text_of(a, n, 0);
    return build([&] {
        kinds::TextField f;
        // A password field shares the text field's kind, and this flag marks it, so code that
        // switches on the kind handles both.
        f.password = true;
        f.editor.set_text(text);
        f.on_change = kept(a, n, 1);
        f.on_submit = kept(a, n, 2);
        return f;
    });
}

Made make_text_area(const Pval* a, uint32_t n) {
    std::string text = text_of(a, n, 0);
    int32_t rows = static_cast<int32_t>(int_arg(a, n, 2, 4));
    return build([&] {
        kinds::TextArea t;
        // Set before the text, so the editor is already multiline when it receives any line
        // breaks.
        t.editor.multiline = true;
        t.editor.set_text(text);
        t.rows = rows;
        t.on_change = kept(a, n, 1);
        return t;
    });
}

// ---- choices ----

Made make_radio(const Pval* a, uint32_t n) {
    std::string label = text_of(a, n, 0);
    // Radios made without a group all land in "default" and so share one group.
    std::string group = given(arg(a, n, 1)) ? text_of(a, n, 1) : std::string("default");
    bool checked = bool_arg(a, n, 3, false);
    return build([&] {
        kinds::Radio r;
        r.text = std::move(label);
        r.group = std::move(group);
        std::optional<Pval> v = kept(a, n, 2);
        // Without a value of its own, a radio takes its first argument as the value. That is the
        // argument itself, not its label text, so a number given as the label is not replaced by
        // its string form. callback_arg serves here simply because it persists whatever it is
        // given.
        r.value = v ? *v : callback_arg(a, n, 0);
        r.checked = checked;
        r.on_change = kept(a, n, 4);
        return r;
    });
}

Made make_switch(const Pval* a, uint32_t n) {
    std::string label = text_of(a, n, 0);
    // Read outside the fill function, as the label is; only the handler has to be persisted under
    // the native borrow.
    bool checked = bool_arg(a, n, 1, false);
    return build([&] {
        kinds::Switch s;
        s.text = std::move(label);
        s.checked = checked;
        s.on_change = kept(a, n, 2);
        return s;
    });
}

// ---- drawing and progress ----

Made make_canvas(const Pval* a, uint32_t n) {
    // Limits each side to the range from 0 to the largest int32 before narrowing: -5 gives 0 and
    // 5000000000 gives 2147483647, where a bare cast would wrap.
    auto side = [&](uint32_t i, int64_t d) { return static_cast<int32_t>(std::clamp<int64_t>(int_arg(a, n, i, d), 0, INT32_MAX)); };
    kinds::Canvas c;
    c.width = side(0, 300);
    c.height = side(1, 150);
    return build([&] { return std::move(c); });
}

Made make_spinner(const Pval* a, uint32_t n) {
    int32_t side = static_cast<int32_t>(static_cast<uint32_t>(int_arg(a, n, 0, 32)));
    return build(
        [] {
            kinds::Spinner s;
            s.circular = true;
            return s;
        },
        [&](UiContext&, WidgetNode& w) {
            // One argument sets both sides. They are stored in the style, the same fields that the
            // width and height rules in call_with_mutator compare.
            w.style.width = side;
            w.style.height = side;
        });
}

// ---- collections ----

Made make_table(const Pval* a, uint32_t n) {
    // Parsed before build, so the table data is complete by the time the context is borrowed.
    auto [headers, rows] = widgets::parse_table_data(arg(a, n, 0), arg(a, n, 1));
    kinds::Table t;
    t.headers = std::move(headers);
    t.rows = std::move(rows);
    return build([&] { return std::move(t); });
}

// A list of the array's values as text rows; anything else is an empty list
// (a count, a builder and a selection callback are set by its methods).
Made make_list_view(const Pval* a, uint32_t n) {
    Pval first = arg(a, n, 0);
    std::vector<std::string> items;
    // Rows are made only when the second argument is missing or null; an array followed by another
    // value gives an empty list.
    if (type_code(first) == TAVUN_T_ARRAY && !given(arg(a, n, 1)))
        for (Pval v : array_values(first)) items.push_back(value::to_string_lossy(v));
    return build(
        [&] {
            kinds::ListView l;
            // The count is in place before any row is stored, so every index passed to
            // store_list_item lies below it.
            l.item_count = items.size();
            return l;
        },
        [&](UiContext& ctx, WidgetNode& w) {
            // The id is copied out so that the loop does not depend on w while insert_text_row
            // adds more nodes to the context.
            WidgetId id = w.id;
            for (size_t i = 0; i < items.size(); i++)
                widgets::store_list_item(ctx, id, i, insert_text_row(ctx, items[i]));
        });
}

Made make_tree_view(const Pval* a, uint32_t n) {
    // The whole tree is parsed first and then moved into the node; only the selection callback is
    // left for the fill function to persist.
    std::vector<TreeNode> roots = widgets::parse_tree(arg(a, n, 0));
    return build([&] {
        kinds::TreeView t;
        t.roots = std::move(roots);
        t.on_select = kept(a, n, 1);
        return t;
    });
}

Made make_menu_bar(const Pval* a, uint32_t n) {
    std::vector<Menu> menus;
    // Each key becomes a menu's title and its value that menu's items, so an entry "File" with an
    // array of items makes one menu named File.
    for (const auto& [k, v] : array_pairs(arg(a, n, 0)))
        menus.push_back(Menu{value::to_string_lossy(k), widgets::parse_menu_items(v)});
    return build([&] { return kinds::MenuBar{std::move(menus)}; });
}

// ---- windows ----

Made make_dialog(const Pval* a, uint32_t n) {
    std::string title = text_of(a, n, 0), message = text_of(a, n, 1);
    // "OK" stands in only for a missing or null argument. An empty array counts as given and goes
    // to the parser, so it is not replaced by "OK".
    std::vector<std::string> buttons =
        given(arg(a, n, 2)) ? widgets::parse_string_list(arg(a, n, 2)) : std::vector<std::string>{"OK"};
    return build([&] {
        kinds::Dialog d;
        d.title = std::move(title);
        d.message = std::move(message);
        d.buttons = std::move(buttons);
        d.on_result = kept(a, n, 3);
        return d;
    });
}

Made make_popover(const Pval* a, uint32_t n) {
    std::string placement = string_arg(a, n, 1, "bottom-start");
    // A first argument that names no widget gives an empty popover, not a failure.
    std::optional<WidgetId> content = handle_of(arg(a, n, 0));
    return build(
        [&] {
            kinds::Popover p;
            p.placement = placement;
            return p;
        },
                 [&](UiContext& ctx, WidgetNode& w) {
                     w.style.padding = {8, 8, 8, 8};
                     if (content) widgets::add_child_in(ctx, w.id, *content);
                 });
}

// ---- media ----

Made make_camera_view(const Pval* a, uint32_t n) {
    kinds::CameraView c;
    Pval camera = arg(a, n, 0);
    // Any value that is not a device handle leaves the camera field at its default, and the view
    // is made all the same.
    if (device::is_device_handle(camera)) c.camera = static_cast<int64_t>(camera.payload);
    Pval options = arg(a, n, 1);
    // Cover applies when no fit is given, while an unknown word ends in Contain. The word is
    // lower-cased first, so "Stretch" gives Fill; "contain" itself has no test of its own and
    // arrives through the last branch.
    c.fit = Fit::Cover;
    if (std::optional<Pval> fit = option(options, "fit")) {
        std::string word = support::ascii_lower(value::to_string_lossy(*fit));
        c.fit = word == "cover"                        ? Fit::Cover
                : (word == "fill" || word == "stretch") ? Fit::Fill
                : word == "none"                        ? Fit::None
                                                        : Fit::Contain;
    }
    if (std::optional<Pval> mirror = option(options, "mirror")) c.mirror = value::is_truthy(*mirror);
    return build([&] { return std::move(c); });
}

Made make_web_view(const Pval* a, uint32_t n) {
    WebViewRecord record = web_view_record(a, n);
    // No native borrow is needed as in build, because the record holds converted strings and flags
    // and no script values.
    return with_context([&](UiContext& ctx) {
        WidgetId id = ctx.insert(kinds::WebView{});
        // The web settings live in a view record apart from the node. If none is found, the widget
        // is still returned, without settings and with nothing to load.
        if (webview::View* v = webview::view(ctx, id)) {
            // Stored even when HTML is loaded instead, so a call with both keeps the address but
            // does not navigate to it.
            if (record.url) v->url = *record.url;
            if (record.html) v->html = *record.html;
            if (record.user_agent) v->user_agent = *record.user_agent;
            v->zoom = record.zoom;
            v->devtools = record.dev_tools;
            v->context_menu = record.context_menu;
            v->ephemeral = record.ephemeral;
            v->public_only = record.public_only;
            v->proxy = record.proxy;
            // HTML first; else the address when there is one.
            if (record.html)
                webview::submit(ctx, id, webview::Command{webview::Op::LoadHtml, *record.html, std::nullopt});
            else if (record.url && !record.url->empty())
                webview::submit(ctx, id, webview::Command{webview::Op::Navigate, *record.url, std::nullopt});
        }
        return handle_value(id);
    });
}

// A MediaPlayer or VideoPlayer: a web view until its source plays natively.
// Options are the second argument; "presentation" "audio" makes an audio
// player. A first argument that is given is its source.
Made make_media_player(const Pval* a, uint32_t n) {
    Pval options = n >= 2 ? arg(a, n, 1) : value::absent();
    bool video = true;
    // The comparison is exact and case-sensitive: "Audio" or any other word still makes a video
    // player.
    if (std::optional<Pval> v = option(options, "presentation"); v && value::to_string_lossy(*v) == "audio")
        video = false;
    // The insert has its own short borrow, which ends before create and call_method run, since
    // both take the id and no ctx.
    WidgetId id = with_context([](UiContext& ctx) { return ctx.insert(kinds::WebView{}); });
    media_player::create(id, video, options);
    Pval source = arg(a, n, 0);
    // The source goes through the same method that scripts can call by name, so a source given at
    // construction and one set later follow one path.
    if (n >= 1 && type_code(source) > 1) media_player::call_method(id, "setsource", &source, 1, value::null());
    return handle_value(id);
}

using K = WidgetKind;

// Rows of the description export: listed in the schema with its own
// properties and what the constructor's arguments set.
constexpr SchemaRow listed(PropNames props, PropNames ctor = {}) { return {true, props, ctor}; }
// Not in the schema; its constructor's arguments still export.
constexpr SchemaRow unlisted(PropNames ctor) { return {false, {}, ctor}; }

constexpr PropNames STACK_PROPS{"spacing", "mainAlign", "crossAlign", "stretch"};
constexpr PropNames STACK_CTOR{"spacing", "padding"};
// Names stand at the constructor's argument positions, and an empty one holds the place of an
// argument with no exported name. The IconButton row shows why: its handler is argument 1, so
// "icon", "" and "$text" keep the label at position 2.
constexpr PropNames FIELD_CTOR{"placeholder", "", "", ""};
constexpr PropNames FIELD_PROPS{"placeholder", "text"};
constexpr PropNames CHECK_PROPS{"label", "checked"};

// The widget classes, one row each: name, the other names, kind, the
// construction, the description export's row.
constexpr WidgetClass CLASSES[] = {
    {"Window", {}, K::Window, make_window, listed({"title"}, {"title", "width", "height"})},
    {"Column", {"VStack"}, K::Column, make_column, listed(STACK_PROPS, STACK_CTOR)},
    {"Row", {"HStack"}, K::Row, make_row, listed(STACK_PROPS, STACK_CTOR)},
    {"Stack", {}, K::Stack, make_stack, listed({})},
    {"Grid", {}, K::Grid, make_grid, listed({"columns", "spacing"}, {"columns", "spacing"})},
    {"Wrap", {}, K::Wrap, make_wrap, listed({"spacing"}, {"spacing", "runSpacing"})},
    {"Container", {}, K::Container, make_container, listed({})},
    {"ScrollView", {}, K::ScrollView, make_scroll_view, listed({})},
    {"Spacer", {}, K::Spacer, make_spacer, listed({}, {"flex"})},
    {"Expanded", {"Flexible"}, std::nullopt, make_expanded},
    {"Divider", {"Separator"}, K::Divider, make_divider, listed({}, {"vertical"})},
    {"Text", {"Label"}, K::Text, make_text, listed({"text", "textAlign"}, {"$text"})},
    {"RichText", {}, K::RichText, make_rich_text, listed({})},
    {"Button", {}, K::Button, make_button, listed({"label", "variant", "icon"}, {"$text"})},
    {"Link", {}, K::Link, make_link, listed({"text", "url"}, {"$text"})},
    {"IconButton", {}, K::IconButton, make_icon_button, listed({"icon", "label"}, {"icon", "", "$text"})},
    {"Icon", {}, K::Icon, make_icon, listed({"icon"}, {"icon", "size", "color"})},
    {"TextField", {"TextInput", "Input"}, K::TextField, make_text_field, listed(FIELD_PROPS, FIELD_CTOR)},
    {"PasswordField", {}, K::TextField, make_password_field, listed(FIELD_PROPS, FIELD_CTOR)},
    {"TextArea", {}, K::TextArea, make_text_area, listed(FIELD_PROPS, FIELD_CTOR)},
    {"Image", {}, K::Image, make_image, listed({"src", "fit"}, {"src", "width", "height"})},
    {"Canvas", {}, K::Canvas, make_canvas},
    {"CameraView", {"CameraPreview"}, K::CameraView, make_camera_view},
    {"WebView", {"WebBrowser", "Browser"}, K::WebView, make_web_view},
    {"MediaPlayer", {"VideoPlayer"}, K::WebView, make_media_player},
    {"Checkbox", {}, K::Checkbox, make_checkbox, listed(CHECK_PROPS, {"$text", "checked"})},
    {"Radio", {"RadioButton"}, K::Radio, make_radio, listed(CHECK_PROPS, {"$text", "group", "", "checked"})},
    {"Switch", {"Toggle"}, K::Switch, make_switch, listed(CHECK_PROPS, {"$text", "checked"})},
    {"Slider", {}, K::Slider, make_slider, listed({"value", "step"}, {"min", "max", "value"})},
    {"Picker", {"Select", "Dropdown", "ComboBox"}, K::Picker, make_picker, listed({"options", "selected"}, {"options", "selected"})},
    {"Spinner", {"ProgressRing", "CircularProgress"}, K::Spinner, make_spinner, unlisted({"width"})},
    {"Table", {"DataTable"}, K::Table, make_table},
    {"ListView", {"List"}, K::ListView, make_list_view},
    {"TreeView", {"Tree"}, K::TreeView, make_tree_view},
    {"SplitView", {"SplitPane"}, K::SplitView, make_split_view},
    {"MenuBar", {}, K::MenuBar, make_menu_bar},
    {"Dialog", {"Modal"}, K::Dialog, make_dialog, listed({"title", "message"}, {"title", "$text"})},
    {"Popover", {}, K::Popover, make_popover},
    {"MarkdownView", {}, K::MarkdownView, make_markdown_view},
};

}  // namespace

// The table has static storage, so this span and the row pointers from find_widget_class stay
// valid for the whole run.
std::span<const WidgetClass> widget_classes() { return CLASSES; }

const WidgetClass* find_widget_class(std::string_view short_name) {
    // Turned away before the loop, so an empty name cannot match an empty alias entry.
    if (short_name.empty()) return nullptr;
    for (const WidgetClass& c : CLASSES) {
        // Matching is exact and case-sensitive, and the first row that fits wins; a name repeated
        // in a later row would not be reached.
        if (c.name == short_name) return &c;
        for (std::string_view alias : c.aliases)
            if (alias == short_name) return &c;
    }
    return nullptr;
}

std::optional<Pval> construct_builtin(std::string_view cls, const Pval* args, uint32_t count) {
    // With a null array the count is forced to 0, so no maker reads through the pointer.
    if (!args) count = 0;
    std::optional<Pval> made;
    // The device layer is asked first, so a class name it answers hides a widget class of the same
    // name.
    device::Answer answer = device::construct(cls, device::Args(args, count));
    // A failure means that the device class was recognised but could not be made, and it is raised
    // with its message. A name the device layer does not answer goes on to the widget table
    // instead.
    if (answer.kind == device::Answer::FAILURE) device::raise_failure(answer.message);
    if (answer.kind == device::Answer::VALUE) {
        made = answer.value;
    } else if (const WidgetClass* c = find_widget_class(cls)) {
        made = c->construct(args, count);
    }
    // Sent for device objects as well, and for Expanded, which makes no node but changes the flex
    // of an existing one. Nothing is sent when nothing was made.
    if (made) notify_ui_updated();
    return made;
}

bool new_builtin_object(std::string_view cls, const Pval* args, uint32_t count, Pval* result) {
    std::optional<Pval> v = construct_builtin(cls, args, count);
    // False covers both an unknown class and a maker that returned nothing, such as Expanded
    // without a widget. In both cases *result is left as it was.
    if (!v) return false;
    *result = *v;
    return true;
}

}  // namespace tavun::ui::api
