#include "ui/webview/webview.h"

#include <algorithm>
#include <map>

#include "persist/persist.h"
#include "ui/mod/frame.h"

namespace tavun::ui::webview {

namespace {
thread_local std::map<WidgetId, View> t_views;
}  // namespace

bool available() { return false; }

View* view(UiContext& ctx, WidgetId id) {
    const WidgetNode* n = ctx.find(id);
    if (!n || n->kind_of() != WidgetKind::WebView) return nullptr;
    return &t_views[id];
}

const View* find(WidgetId id) {
    auto it = t_views.find(id);
    return it == t_views.end() ? nullptr : &it->second;
}

void submit(UiContext& ctx, WidgetId id, Command c) {
    View* v = view(ctx, id);
    if (!v) return;
    if (c.callback) c.callback = persist::persist_value(*c.callback);
    switch (c.op) {
        case Op::Navigate:
            v->url = c.text;
            v->loading = true;
            break;
        case Op::LoadHtml:
            v->html = c.text;
            v->loading = true;
            break;
        default: break;
    }
    v->commands.push_back(std::move(c));
}

void remove(WidgetId id) { t_views.erase(id); }

void queue_initial_loads(WidgetId window) {
    with_context([&](UiContext& ctx) {
        for (auto& [id, v] : t_views) {
            if (!v.initial_load || !ctx.is_ancestor_or_self(window, id)) continue;
            v.initial_load = false;
            bool queued = std::any_of(v.commands.begin(), v.commands.end(),
                                      [](const Command& c) { return c.op == Op::Navigate || c.op == Op::LoadHtml; });
            if (queued) continue;
            if ((v.url.empty() || v.url == "about:blank") && !v.html.empty())
                v.commands.push_front(Command{Op::LoadHtml, v.html, std::nullopt});
            else if (!v.url.empty())
                v.commands.push_front(Command{Op::Navigate, v.url, std::nullopt});
        }
    });
}

void publish_roots(tavun::gc::PublishedRoots& roots) {
    for (const auto& [id, v] : t_views) {
        for (const auto& cb : v.callbacks)
            if (cb) roots.pin(*cb);
        for (const auto& [name, cb] : v.bound) roots.pin(cb);
        for (const Pval& p : v.posted) roots.pin(p);
        for (const Command& c : v.commands)
            if (c.callback) roots.pin(*c.callback);
    }
}

}  // namespace tavun::ui::webview
