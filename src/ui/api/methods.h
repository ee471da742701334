// ui/api/methods: the handlers of the widget method families the dispatch
// (ui/api/dispatch.h) routes to. Each answers the call's result, or none
// when the lowered name is not one of its own. Handlers read their
// arguments before borrowing the UI context and call script code only after
// the borrow has ended.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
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

// The padding a call asks for by the shorthand rule: one argument (an
// array, or the others all absent or null) read as edges (an int, or 1 to
// 4 array values), else top, right, bottom (top when not given), left
// (right when not given). None when the one-argument form names no edges.
std::optional<std::array<int32_t, 4>> padding_edges(const Call& c);
// The widget's last layout rectangle, padding and margin as compact JSON:
// {"x":..,"y":..,"width":..,"height":..,"padding":[t,r,b,l],"margin":[t,r,b,l]}.
std::string layout_json(const WidgetNode& w);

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
// Rendering and frame export on any widget, Canvas text measuring, WebView
// methods.
std::optional<Pval> media(const Call& c);
// Scripted clicks, drags, drops, hovers, wheels and typing, time and scale.
std::optional<Pval> scripted(const Call& c);

// Tests that check exact fitting: Canvas::measureText answers `px` per
// character (code point) instead of the real text layout; 0 for the real
// layout again. Process-wide.
void set_fixed_text_advance(int px);

}  // namespace tavun::ui::api::methods
