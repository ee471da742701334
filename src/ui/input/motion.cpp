// Pointer movement: drags, mouse-move callbacks, hover, the hovered Table
// row, tooltips, and how much of the window to repaint.
#include "ui/input/detail.h"
#include "ui/refresh/refresh.h"
#include "ui/input/focus.h"
#include "ui/input/pointer.h"
#include "ui/mod/notify.h"
#include "ui/video/widget.h"

namespace tavun::ui::input {

using namespace detail;

namespace {

// Milliseconds of the UI clock, counted from the last movement or hover change, so the pointer has
// to rest on one control this long.
constexpr uint64_t TOOLTIP_DELAY_MS = 600;

// What pointer_move compares before and after a movement to decide how much to repaint. It holds
// plain values and no node pointers, so it stays valid after the borrow ends and callbacks have
// run.
struct Snapshot {
    OptId hovered;
    size_t overlays = 0;
    bool dragging = false;
    std::optional<size_t> row;
    bool operator==(const Snapshot&) const = default;
};

// The row is filled in only while the hovered widget is a Table, so a row still stored in a Table
// the pointer has left does not count as a difference.
Snapshot snapshot(const UiContext& ctx, WidgetId window) {
    Snapshot s;
    s.hovered = ctx.hovered;
    if (auto it = ctx.overlays.find(window); it != ctx.overlays.end()) s.overlays = it->second.size();
    s.dragging = ctx.drag.kind != PointerDrag::None;
    if (ctx.hovered)
        if (const auto* t = as<kinds::Table>(ctx.find(*ctx.hovered))) s.row = t->hovered_row;
    return s;
}

// A widget that fails this test is passed over in motion(), and the nearest ancestor that passes
// it becomes the hovered widget instead.
bool hover_target(const WidgetNode& n) {
    return takes_press(n) || has_slot(n, Slot::Hover) || n.tooltip.has_value();
}

// Erases the tooltip entries but leaves the window's map entry in place, possibly with an empty
// list. Code that looks up the window must therefore test for an empty list too.
void remove_tooltips(UiContext& ctx, WidgetId window) {
    if (auto it = ctx.overlays.find(window); it != ctx.overlays.end())
        std::erase_if(it->second, [](const Overlay& o) { return o.kind == Overlay::Tooltip; });
}

// Whether the widget is in the window's tree (its own or an overlay's) and
// shown.
bool shown_in(const UiContext& ctx, WidgetId window, WidgetId id) {
    return ctx.window_of(id) == OptId(window) && refresh::visible(ctx, id);
}

bool shows_tooltip(const UiContext& ctx, WidgetId window) {
    auto it = ctx.overlays.find(window);
    if (it == ctx.overlays.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [](const Overlay& o) { return o.kind == Overlay::Tooltip; });
}

// Turns the pointer position into the first pane's share of the span inside the padding. With a
// width of 306, no padding and no minimums, a pointer 150 px from the left edge gives 150 / 300 =
// 0.5.
void split_drag(WidgetNode& n, int32_t x, int32_t y) {
    auto* s = as<kinds::SplitView>(&n);
    if (!s) return;
    const auto& p = n.style.padding;
    bool v = s->vertical;
    int64_t origin = v ? int64_t{n.rect.y} + p[0] : int64_t{n.rect.x} + p[3];
    int64_t available = v ? int64_t{n.rect.height} - p[0] - p[2] : int64_t{n.rect.width} - p[3] - p[1];
    int64_t pointer = int64_t{v ? y : x} - origin;
    // Six pixels belong to the divider, the same gap on_split_divider uses, so the grab zone
    // follows the pointer. The floor of 1 keeps the division below away from zero in a tiny view.
    int64_t L = available >= 8 ? available - 6 : 1;
    // std::clamp needs lo <= hi, so hi is raised to lo when both minimums do not fit. With L = 300
    // and minimums of 200 and 150 both bounds become 200: the first pane's minimum wins.
    int64_t lo = std::min<int64_t>(s->min_first, L);
    int64_t hi = std::max<int64_t>(L - s->min_second, lo);
    double ratio = static_cast<double>(std::clamp(pointer, lo, hi)) / static_cast<double>(L);
    s->ratio = static_cast<float>(std::clamp(ratio, 0.0, 1.0));
    // Dragging the divider reopens a collapsed pane, so the next double click collapses it again
    // instead of restoring the saved ratio.
    s->collapsed = false;
}

// Continues the gesture that press() stored in ctx.drag. The drag refers to its widget by id, and
// the pan, split, video and text cases look it up again on each movement, so a widget removed in
// the middle of a drag is skipped.
void advance_drag(UiContext& ctx, WidgetId window, int32_t x, int32_t y, Actions& out) {
    PointerDrag& d = ctx.drag;
    switch (d.kind) {
        case PointerDrag::SliderThumb:
            slider_value_at(ctx, d.widget, x, out);
            break;
        case PointerDrag::ScrollThumb:
            scrollbar_drag(ctx, d, x, y);
            break;
        case PointerDrag::Pan: {
            int64_t dx = int64_t{x} - d.press_x, dy = int64_t{y} - d.press_y;
            // A pan starts only beyond 6 px on one axis, so a slightly shaky press still counts as
            // a click. Once active it stays active, even when the pointer returns to where it was
            // pressed.
            if (!d.active && std::max(std::abs(dx), std::abs(dy)) <= 6) break;
            d.active = true;
            // Without a pressed widget, release() has nothing to click, so lifting after a pan
            // does not activate the control the gesture began on.
            ctx.pressed_widget.reset();
            WidgetNode* n = ctx.find(d.widget);
            if (auto* l = as<kinds::ListView>(n)) {
                // The offset is worked out from the start of the gesture and not from the previous
                // movement, so rounding and clamping do not add up. Starting at 100, a pointer
                // moved from y 300 to 280 gives dy = -20 and an offset of 120.
                l->scroll_offset = sat(int64_t{d.start_y} - dy);
            } else if (auto* s = as<kinds::ScrollView>(n)) {
                if (s->horizontal)
                    s->scroll_x = sat(int64_t{d.start_x} - dx);
                else
                    s->scroll_y = sat(int64_t{d.start_y} - dy);
            }
            scrolled(ctx, d.widget);
            break;
        }
        case PointerDrag::SplitDivider:
            if (WidgetNode* n = ctx.find(d.widget)) split_drag(*n, x, y);
            break;
        case PointerDrag::VideoSeek:
            if (WidgetNode* n = ctx.find(d.widget)) video::seek_from_x(*n, x);
            break;
        case PointerDrag::TextSelect: {
            WidgetNode* n = ctx.find(d.widget);
            text::TextEdit* e = nullptr;
            if (auto* f = as<kinds::TextField>(n)) e = &f->editor;
            if (auto* a = as<kinds::TextArea>(n)) e = &a->editor;
            if (!e) break;
            // Passing true extends the selection from the anchor that kind_press placed, while the
            // caret follows the pointer.
            e->move_to(std::min(text_index_at(*n, x, y), e->len()), true);
            keep_caret_visible(*n);
            break;
        }
        case PointerDrag::WidgetDrag: {
            // The same distance as in release(), where more than 4 px makes a drop: at 5 px both
            // treat the gesture as a drag.
            if (std::max(std::abs(int64_t{x} - d.press_x), std::abs(int64_t{y} - d.press_y)) < 5) break;
            std::vector<WidgetId> path = window_hit_path(ctx, window, x, y);
            for (auto it = path.rbegin(); it != path.rend(); ++it) {
                WidgetNode* n = ctx.find(*it);
                if (!n || !has_slot(*n, Slot::DragOver)) continue;
                queue_call(out, n->slot(Slot::DragOver), {value_arg(d.payload), int_arg(x), int_arg(y)});
                break;
            }
            break;
        }
        default:
            break;
    }
}

// Runs under the borrow and only queues callbacks. The stored position is updated first, because
// cursor lookup and tooltip placement read it from the context.
void motion(UiContext& ctx, WidgetId window, int32_t x, int32_t y, Actions& out) {
    bool moved = x != ctx.pointer_x || y != ctx.pointer_y;
    ctx.pointer_x = x;
    ctx.pointer_y = y;
    ctx.pointer_window = window;

    if (moved) {
        std::vector<WidgetId> chain;
        // While a widget is pressed it captures the movement: the callback is searched from it
        // through its ancestors, wherever the pointer is. Both branches leave the chain innermost
        // first, so the loop stops at the closest widget with the slot.
        if (ctx.pressed_widget) {
            chain = ancestor_chain(ctx, *ctx.pressed_widget);
        } else {
            chain = window_hit_path(ctx, window, x, y);
            std::reverse(chain.begin(), chain.end());
        }
        for (WidgetId id : chain) {
            WidgetNode* n = ctx.find(id);
            if (!n || !has_slot(*n, Slot::MouseMove)) continue;
            queue_call(out, n->slot(Slot::MouseMove),
                       {float_arg(static_cast<double>(x) - n->rect.x), float_arg(static_cast<double>(y) - n->rect.y),
                        int_arg(ctx.pressed_widget ? 1 : 0)});
            break;
        }
    }

    advance_drag(ctx, window, x, y, out);

    // Over a menu or dropdown the target stays empty, so the control underneath loses its hover
    // and cannot show a tooltip through the list.
    bool over_overlay = overlay_hover(ctx, window, x, y);

    OptId target;
    if (!over_overlay) {
        std::vector<WidgetId> path = window_hit_path(ctx, window, x, y);
        for (auto it = path.rbegin(); it != path.rend() && !target; ++it)
            if (const WidgetNode* n = ctx.find(*it); n && hover_target(*n)) target = *it;
    }

    // The old widget's false is queued before the new one's true, so a handler shared by both ends
    // with the new state. Either widget may have left the tree by now, hence the lookups.
    if (target != ctx.hovered) {
        if (ctx.hovered)
            if (WidgetNode* old = ctx.find(*ctx.hovered)) queue_call(out, old->slot(Slot::Hover), {bool_arg(false)});
        if (target)
            if (WidgetNode* now = ctx.find(*target)) queue_call(out, now->slot(Slot::Hover), {bool_arg(true)});
        ctx.hovered = target;
        ctx.hover_start = ctx.clock;
        remove_tooltips(ctx, window);
    } else if (moved && !shows_tooltip(ctx, window)) {
        // Movement inside the same control restarts the wait until a tooltip is up; after that the
        // tooltip stays while the pointer moves there.
        ctx.hover_start = ctx.clock;
    }

    if (ctx.hovered) {
        WidgetNode* n = ctx.find(*ctx.hovered);
        if (auto* t = as<kinds::Table>(n)) {
            // The top 38 px are the header, which does not scroll and has no row.
            if (int64_t{y} < int64_t{n->rect.y} + 38) {
                t->hovered_row.reset();
            } else {
                // Rows are 38 px high below the header. With the table at y 100, scrolled by 0, a
                // pointer at y 180 gives (180 - 100 - 38) / 38 = 1, the second row. Points below
                // the last row clear the hover.
                int64_t row = (int64_t{y} + t->scroll_y - n->rect.y - 38) / 38;
                if (row >= 0 && static_cast<uint64_t>(row) < t->rows.size())
                    t->hovered_row = static_cast<size_t>(row);
                else
                    t->hovered_row.reset();
            }
        }
    }
}

// The widget's rectangle joins its window's damage (or the paint
// revision rises when nothing could be recorded), with both dirty flags.
void damage_or_repaint(OptId id) {
    if (id) notify_widget_paint(*id);
}

}  // namespace

// Returns the hovered widget's id, or 0 when there is none, unless a text selection took the
// movement.
uint64_t pointer_move(WidgetId window, int32_t x, int32_t y) {
    // A window text-selection gesture takes the movement first.
    if (std::optional<uint64_t> taken = with_context([&](UiContext& ctx) { return selection_move(ctx, window, x, y); })) {
        mark_render_dirty();
        mark_mobile_dirty();
        return *taken;
    }
    Snapshot before = with_context([&](UiContext& ctx) { return snapshot(ctx, window); });
    Actions actions;
    with_context([&](UiContext& ctx) { motion(ctx, window, x, y, actions); });
    bool produced = !actions.empty();
    // Run between two borrows, since callbacks may enter the toolkit again. The second snapshot is
    // taken afterwards and so includes what they changed.
    run_actions(std::move(actions));
    auto [after, hovered] = with_context([&](UiContext& ctx) {
        return std::pair<Snapshot, uint64_t>(snapshot(ctx, window), ctx.hovered.value_or(0));
    });
    // From the widest repaint to the narrowest: a drag may change layout, callbacks and overlays
    // may touch any part of the window, a hover change concerns two widgets, and a row change one
    // Table.
    if (before.dragging || after.dragging) {
        notify_ui_updated();
    } else if (produced || before.overlays || after.overlays) {
        mark_render_dirty();
        mark_mobile_dirty();
    } else if (before.hovered != after.hovered) {
        damage_or_repaint(before.hovered);
        damage_or_repaint(after.hovered);
    } else if (before.row != after.row) {
        damage_or_repaint(after.hovered);
    }
    return hovered;
}

// Ends the hover but leaves the drag and the pressed widget alone, so a gesture that began inside
// can go on.
void pointer_leave(WidgetId window) {
    Actions actions;
    with_context([&](UiContext& ctx) {
        OptId old = ctx.hovered;
        ctx.hovered.reset();
        if (old)
            if (WidgetNode* n = ctx.find(*old)) queue_call(actions, n->slot(Slot::Hover), {bool_arg(false)});
        remove_tooltips(ctx, window);
    });
    run_actions(std::move(actions));
    notify_ui_updated();
}

// Returns true when an overlay was added or removed.
bool update_tooltip(UiContext& ctx) {
    // A tooltip whose control left its window or was hidden (its page was
    // replaced under a pointer that did not move) goes with it.
    bool removed = false;
    for (auto& entry : ctx.overlays) {
        const auto& window = entry.first;
        removed |= std::erase_if(entry.second, [&](const Overlay& o) {
                       return o.kind == Overlay::Tooltip && o.widget && !shown_in(ctx, window, *o.widget);
                   }) > 0;
    }
    if (!ctx.hovered || ctx.drag.kind != PointerDrag::None || !ctx.pointer_window) return removed;
    const WidgetNode* n = ctx.find(*ctx.hovered);
    if (!n || !n->tooltip || !shown_in(ctx, *ctx.pointer_window, *ctx.hovered)) return removed;
    // The clock values are unsigned: if hover_start were ahead of the clock, the subtraction would
    // wrap to a huge wait and show the tooltip at once.
    uint64_t waited = ctx.clock >= ctx.hover_start ? ctx.clock - ctx.hover_start : 0;
    // A hover that started at 1000 shows its tooltip from 1600 on. The second test keeps later
    // ticks from stacking another one on top.
    if (waited < TOOLTIP_DELAY_MS || shows_tooltip(ctx, *ctx.pointer_window)) return removed;
    Overlay o;
    o.kind = Overlay::Tooltip;
    o.widget = *ctx.hovered;
    o.text = *n->tooltip;
    o.x = ctx.pointer_x;
    o.y = ctx.pointer_y;
    ctx.overlays_mut(*ctx.pointer_window).push_back(std::move(o));
    return true;
}

}  // namespace tavun::ui::input
