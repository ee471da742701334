/*
 * Moves Dialogs and Popovers on and off the per-window overlay lists and sets the open flag on the
 * widget itself. Opening picks a window, makes it the overlay's parent, drops the entries the new
 * one displaces and adds an entry where one is needed. Closing searches every window's list,
 * because the main window or the anchor may have changed since the overlay was opened.
 */
#include "ui/widgets/overlays.h"

#include <algorithm>

#include "value/pval.h"

namespace tavun::ui::widgets {

namespace {

bool is_null(const Pval& v) { return type_code(v) == TAVUN_T_NULL || type_code(v) == TAVUN_T_ABSENT; }

// The window whose list a popover anchored at `anchor` joins.
WidgetId popover_window(const UiContext& ctx, OptId anchor) {
    WidgetId main = ctx.current_window.value_or(0);
    if (!anchor) return main;
    WidgetId at = *anchor;
    // Parents are followed for a bounded number of steps, so a loop in the chain ends at the main
    // window instead of hanging.
    for (uint32_t steps = 0; steps < PARENT_WALK_LIMIT; steps++) {
        const WidgetNode* n = ctx.find(at);
        if (!n) return main;
        if (n->kind_of() == WidgetKind::Window) return at;
        if (!n->parent) return main;
        at = *n->parent;
    }
    return main;
}

// The overlay's parent becomes the window (0 when there is none); never
// when that would make the overlay its own ancestor.
void set_parent(UiContext& ctx, WidgetId id, WidgetId window) {
    if (!ctx.find(id) || ctx.is_ancestor_or_self(id, window)) return;
    ctx.adopt(window, id);
}

}  // namespace

void open_dialog(UiContext& ctx, WidgetId id) {
    if (WidgetNode* n = ctx.find(id))
        if (auto* d = std::get_if<kinds::Dialog>(&n->kind)) d->open = true;
    WidgetId w = ctx.current_window.value_or(0);
    set_parent(ctx, id, w);
    std::vector<Overlay>& list = ctx.overlays_mut(w);
    std::erase_if(list, [](const Overlay& o) { return o.kind != Overlay::Dialog; });
    // Opening a listed dialog again must not add a second entry, or it would be drawn twice.
    bool listed = std::any_of(list.begin(), list.end(), [&](const Overlay& o) { return o.widget == id; });
    if (!listed) {
        Overlay o;
        o.kind = Overlay::Dialog;
        o.widget = id;
        // No button holds the keyboard yet: opening only clears the focus
        // (below); Tab goes to the dialog's first stop, Enter gives the last
        // button, and no key reaches the page behind.
        list.push_back(std::move(o));
    }
    if (ctx.focus) {
        ctx.focus.reset();
        // The count skips 0 when it wraps, so 0 never names a generation reached by a focus
        // change.
        if (++ctx.focus_generation == 0) ctx.focus_generation = 1;
    }
}

void close_dialog(UiContext& ctx, WidgetId id) {
    if (WidgetNode* n = ctx.find(id))
        if (auto* d = std::get_if<kinds::Dialog>(&n->kind)) d->open = false;
    for (auto& [window, list] : ctx.overlays)
        std::erase_if(list, [&](const Overlay& o) { return o.kind == Overlay::Dialog && o.widget == id; });
}

void open_popover(UiContext& ctx, WidgetId id, OptId anchor) {
    WidgetNode* n = ctx.find(id);
    auto* p = n ? std::get_if<kinds::Popover>(&n->kind) : nullptr;
    if (!p) return;
    // Without a new anchor the earlier one stays, and the window is then chosen from it.
    if (anchor) p->anchor = anchor;
    p->open = true;
    WidgetId w = popover_window(ctx, p->anchor);
    set_parent(ctx, id, w);
    std::vector<Overlay>& list = ctx.overlays_mut(w);
    // Dropping its own entry before the push moves a reopened popover to the top: with dialog 4
    // and popovers 7 and 9 listed, opening 7 gives 4, 9, 7.
    std::erase_if(list, [&](const Overlay& o) {
        if (o.kind == Overlay::Popover) return o.widget == id;
        return o.kind != Overlay::Dialog;
    });
    Overlay o;
    o.kind = Overlay::Popover;
    o.widget = id;
    list.push_back(std::move(o));
}

bool popover_shown(const UiContext& ctx, WidgetId id) {
    for (const auto& [window, list] : ctx.overlays)
        for (const Overlay& o : list)
            if (o.kind == Overlay::Popover && o.widget == id) return true;
    return false;
}

std::optional<Pval> close_popover(UiContext& ctx, WidgetId id) {
    // Read before the entries go, since afterwards the answer would be false and the callback
    // would never be handed back. A second close finds no entry and returns nothing.
    bool shown = popover_shown(ctx, id);
    for (auto& [window, list] : ctx.overlays)
        std::erase_if(list, [&](const Overlay& o) { return o.kind == Overlay::Popover && o.widget == id; });
    WidgetNode* n = ctx.find(id);
    auto* p = n ? std::get_if<kinds::Popover>(&n->kind) : nullptr;
    if (!p) return std::nullopt;
    p->open = false;
    if (shown && p->on_close && !is_null(*p->on_close)) return p->on_close;
    return std::nullopt;
}

}  // namespace tavun::ui::widgets
