#include "ui/api/construct.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "support/fatal.h"
#include "ui/api/args.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/mod/style.h"
#include "ui/widgets/content.h"
#include "ui/webview/webview.h"
#include "ui/widgets/ops.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::api {

namespace {

bool given(Pval v) { return type_code(v) != TAVUN_T_NULL && type_code(v) != TAVUN_T_ABSENT; }
Pval arg(const Pval* args, uint32_t count, uint32_t i) { return i < count ? args[i] : value::absent(); }

std::optional<Pval> option(Pval options, std::string_view key) {
    std::optional<Pval> v = option_value(options, key);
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

WebViewRecord web_view_record(const Pval* args, uint32_t count) {
    WebViewRecord r;
    Pval url = arg(args, count, 0);
    if (given(url)) r.url = value::to_string_lossy(url);
    Pval options = arg(args, count, 1);
    if (type_code(options) != TAVUN_T_ARRAY) return r;
    if (auto v = option(options, "html")) r.html = value::to_string_lossy(*v);
    if (auto v = option(options, "userAgent")) r.user_agent = value::to_string_lossy(*v);
    if (auto v = option(options, "zoom")) {
        double z = value::to_float(*v);
        r.zoom = std::isnan(z) ? 1.0 : std::clamp(z, 0.25, 5.0);
    }
    // Developer tools let a page's viewer run script in it: only when asked.
    if (auto v = option(options, "devTools"))
        r.dev_tools = value::is_truthy(*v);
    else if (auto v2 = option(options, "devtools"))
        r.dev_tools = value::is_truthy(*v2);
    if (auto v = option(options, "contextMenu")) r.context_menu = value::is_truthy(*v);
    return r;
}

std::optional<Pval> construct_builtin(std::string_view cls, const Pval* args, uint32_t count) {
    if (!args) count = 0;
    std::optional<WidgetId> made;
    if (cls == "WebView" || cls == "WebBrowser" || cls == "Browser") {
        WebViewRecord record = web_view_record(args, count);
        made = with_context([&](UiContext& ctx) {
            WidgetId id = ctx.insert(kinds::WebView{});
            webview::View* v = webview::view(ctx, id);
            if (!v) return id;
            if (record.url) v->url = *record.url;
            if (record.html) v->html = *record.html;
            if (record.user_agent) v->user_agent = *record.user_agent;
            v->zoom = record.zoom;
            v->devtools = record.dev_tools;
            v->context_menu = record.context_menu;
            // HTML first; else the address when there is one.
            if (record.html)
                webview::submit(ctx, id, webview::Command{webview::Op::LoadHtml, *record.html, std::nullopt});
            else if (record.url && !record.url->empty())
                webview::submit(ctx, id, webview::Command{webview::Op::Navigate, *record.url, std::nullopt});
            return id;
        });
    } else if (cls == "CircularProgress" || cls == "ProgressRing" || cls == "Spinner") {
        int32_t side = static_cast<int32_t>(static_cast<uint32_t>(int_arg(args, count, 0, 32)));
        made = with_context([&](UiContext& ctx) {
            kinds::Spinner s;
            s.circular = true;
            WidgetId id = ctx.insert(std::move(s));
            on_new(ctx, id, [&](WidgetNode& n) {
                n.style.width = side;
                n.style.height = side;
            });
            return id;
        });
    } else if (cls == "Spacer") {
        float flex = static_cast<float>(float_arg(args, count, 0, 1.0));
        made = with_context([&](UiContext& ctx) {
            WidgetId id = ctx.insert(kinds::Spacer{});
            on_new(ctx, id, [&](WidgetNode& n) { n.flex = flex; });
            return id;
        });
    } else if (cls == "Expanded" || cls == "Flexible") {
        std::optional<WidgetId> target = handle_of(arg(args, count, 0));
        if (!target) return std::nullopt;
        float flex = static_cast<float>(float_arg(args, count, 1, 1.0));
        with_context([&](UiContext& ctx) {
            if (WidgetNode* n = ctx.find(*target)) n->flex = flex;
        });
        notify_ui_updated();
        return handle_value(*target);
    } else if (cls == "ListView") {
        std::vector<std::string> items;
        Pval a0 = arg(args, count, 0);
        if (type_code(a0) == TAVUN_T_ARRAY && !given(arg(args, count, 1)))
            for (Pval v : array_values(a0)) items.push_back(value::to_string_lossy(v));
        made = with_context([&](UiContext& ctx) {
            kinds::ListView l;
            // The count follows the rows, so that every row made is an item.
            l.item_count = items.size();
            WidgetId id = ctx.insert(std::move(l));
            for (size_t i = 0; i < items.size(); i++) widgets::store_list_item(ctx, id, i, insert_text_row(ctx, items[i]));
            return id;
        });
    } else if (cls == "MenuBar") {
        std::vector<Menu> menus;
        for (const auto& [k, v] : array_pairs(arg(args, count, 0)))
            menus.push_back(Menu{value::to_string_lossy(k), widgets::parse_menu_items(v)});
        made = with_context([&](UiContext& ctx) {
            kinds::MenuBar m;
            m.menus = std::move(menus);
            return ctx.insert(std::move(m));
        });
    } else if (cls == "Popover") {
        std::string placement = string_arg(args, count, 1, "bottom-start");
        std::optional<WidgetId> content = handle_of(arg(args, count, 0));
        made = with_context([&](UiContext& ctx) {
            kinds::Popover p;
            p.placement = placement;
            WidgetId id = ctx.insert(std::move(p));
            on_new(ctx, id, [](WidgetNode& n) { n.style.padding = {8, 8, 8, 8}; });
            if (content) widgets::add_child_in(ctx, id, *content);
            return id;
        });
    } else {
        return std::nullopt;
    }
    notify_ui_updated();
    return handle_value(*made);
}

bool new_builtin_object(std::string_view cls, const Pval* args, uint32_t count, Pval* result) {
    std::optional<Pval> v = construct_builtin(cls, args, count);
    if (!v) return false;
    *result = *v;
    return true;
}

}  // namespace tavun::ui::api
