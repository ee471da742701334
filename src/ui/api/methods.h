// ui/api/methods: the handlers of the widget method families the dispatch
// (ui/api/dispatch.h) routes to. Each answers the call's result, or none
// when the lowered name is not one of its own. Handlers read their
// arguments before borrowing the UI context and call script code only after
// the borrow has ended.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "tavun.h"
#include "ui/mod/frame.h"
#include "ui/mod/tree.h"

namespace tavun::ui::api::methods {

struct Call {
    WidgetId id;
    std::string_view name;  // lowered
    std::string_view cls;   // the receiver's class name, empty when unknown
    const Pval* args;
    uint32_t count;
    Pval receiver;  // normalised

    Pval arg(uint32_t i) const;
    bool given(uint32_t i) const;  // present and not null
};

// Whether the lowered name `v` is one of `set`.
inline bool in(std::string_view v, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

// Runs f(ctx, node) on a live widget under the UI call frame; nothing for a
// stale id.
template <class F>
void edit(WidgetId id, F&& f) {
    with_context([&](UiContext& ctx) {
        if (WidgetNode* n = ctx.find(id)) f(ctx, *n);
    });
}

// Visibility, focus, ids, accessibility, size, spacing, alignment, style.
std::optional<Pval> common(const Call& c);
// Children, event registration, dragging.
std::optional<Pval> children(const Call& c);
// Text, input and value methods.
std::optional<Pval> text(const Call& c);
// Tables, lists, trees, split and scroll views, grids.
std::optional<Pval> collections(const Call& c);
// Windows, dialogs, popovers, menus.
std::optional<Pval> windows(const Call& c);

}  // namespace tavun::ui::api::methods
