// The pointer gestures of the window text selection: the press that copies,
// moves a handle, shows the copy button or arms a new selection; the
// movement that turns an armed selection into a drag and extends it; the
// release that ends the drag. The record and its text runs are
// ui/selection.
#include <algorithm>
#include <cstdlib>

#include "ui/input/detail.h"
#include "ui/mod/notify.h"
#include "ui/refresh/refresh.h"
#include "ui/render/geometry.h"
#include "ui/selection/selection.h"

namespace tavun::ui::input::detail {

namespace {

constexpr uint64_t LONG_PRESS_MS = 480;
constexpr int64_t HANDLE_REACH = 15;

bool is_text_kind(const WidgetNode& n) {
    WidgetKind k = n.kind_of();
    return k == WidgetKind::Text || k == WidgetKind::RichText || k == WidgetKind::MarkdownView;
}

int64_t chebyshev(int64_t dx, int64_t dy) { return std::max(std::abs(dx), std::abs(dy)); }

// Keeps a non-empty selection in the context, drops an empty one.
void put_back(UiContext& ctx, TextSelection&& sel) {
    if (sel.anchor != sel.focus) ctx.selection = std::move(sel);
}

void clear_pointer(UiContext& ctx) {
    ctx.pressed_widget.reset();
    clear_drag(ctx);
}

// A touch press near one of the selection's end handles: that end becomes
// the moving one. True when a handle was taken.
bool take_handle(UiContext& ctx, TextSelection& sel, int32_t x, int32_t y) {
    const uint64_t lo = std::min(sel.anchor, sel.focus), hi = std::max(sel.anchor, sel.focus);
    struct End {
        uint64_t offset, other;
        int64_t distance;
    };
    std::optional<End> best;
    for (auto [offset, other, prefer_next] : {std::tuple{lo, hi, true}, std::tuple{hi, lo, false}}) {
        auto at = selection::point_of(sel.runs, ctx, offset, prefer_next);
        if (!at) continue;
        const int64_t dx = int64_t{x} - at->first, dy = int64_t{y} - (int64_t{at->second} + 4);
        if (std::abs(dx) > HANDLE_REACH || std::abs(dy) > HANDLE_REACH) continue;
        if (!render::point_visible(ctx, sel.owner, at->first, at->second - 1)) continue;
        const int64_t d = dx * dx + dy * dy;
        // The lower end is tried first, so it wins a tie.
        if (!best || d < best->distance) best = End{offset, other, d};
    }
    if (!best) return false;
    sel.focus = best->offset;
    sel.anchor = best->other;
    sel.press_kind = 4;
    sel.copy_bubble = false;
    return true;
}

}  // namespace

bool selection_press(UiContext& ctx, WidgetId window, int32_t x, int32_t y, int32_t button, bool touch,
                     const std::vector<WidgetId>& path, uint64_t& result, Actions& out) {
    if (!ctx.selection) return false;
    TextSelection sel = std::move(*ctx.selection);
    ctx.selection.reset();
    if (sel.anchor != sel.focus) mark_mobile_dirty();
    if (sel.window != window) return false;
    const bool non_empty = sel.anchor != sel.focus;
    bool keep = false;
    if (sel.copy_bubble && button == 0 && x >= sel.copy_bubble_x && int64_t{x} < int64_t{sel.copy_bubble_x} + 72 &&
        y >= sel.copy_bubble_y && int64_t{y} < int64_t{sel.copy_bubble_y} + 36) {
        out.push_back(Action::clipboard(sel.selected_text()));
        sel.copy_bubble = false;
        keep = true;
    } else if (touch && non_empty && take_handle(ctx, sel, x, y)) {
        keep = true;
    } else if (button == 2 && non_empty && std::find(path.begin(), path.end(), sel.owner) != path.end()) {
        show_copy_button(sel, ctx, x, y);
        keep = true;
    }
    if (!keep) return false;
    ctx.selection = std::move(sel);
    clear_pointer(ctx);
    result = window;
    return true;
}

void selection_arm(UiContext& ctx, WidgetId window, int32_t x, int32_t y, bool touch,
                   const std::vector<WidgetId>& path) {
    bool text_between = false;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const WidgetNode* n = ctx.find(*it);
        if (!n) continue;
        const bool text = is_text_kind(*n);
        if (!n->text_selection_enabled) {
            text_between = text_between || text;
            continue;
        }
        if (!text_between && !text) return;
        TextSelection sel;
        sel.press_kind = touch ? 1 : 2;
        sel.press_x = x;
        sel.press_y = y;
        sel.long_press_deadline = ctx.clock + LONG_PRESS_MS;
        sel.owner = n->id;
        sel.window = window;
        sel.layout_revision = refresh::window_layout_revision(window);
        sel.handles = touch;
        ctx.selection = std::move(sel);
        return;
    }
}

std::optional<uint64_t> selection_move(UiContext& ctx, WidgetId window, int32_t x, int32_t y) {
    if (!ctx.selection || ctx.selection->window != window) return std::nullopt;
    TextSelection& sel = *ctx.selection;
    const int64_t moved = chebyshev(int64_t{x} - sel.press_x, int64_t{y} - sel.press_y);
    switch (sel.press_kind) {
        case 1:
            if (moved > 6) ctx.selection.reset();
            return std::nullopt;
        case 2:
            if (moved <= 2) return std::nullopt;
            sel.press_kind = 4;
            if (!selection::begin_at(sel, ctx, sel.press_x, sel.press_y)) {
                ctx.selection.reset();
                return std::nullopt;
            }
            break;
        case 3:
            if (moved < 7) {
                ctx.pointer_x = x;
                ctx.pointer_y = y;
                return window;
            }
            sel.copy_bubble = false;
            sel.press_kind = 4;
            break;
        case 4: break;
        default: return std::nullopt;
    }
    if (std::optional<uint64_t> at = selection::hit_test(sel.runs, ctx, x, y)) sel.focus = *at;
    clear_pointer(ctx);
    ctx.pointer_x = x;
    ctx.pointer_y = y;
    return window;
}

bool selection_release(UiContext& ctx, WidgetId window, int32_t x, int32_t y) {
    if (!ctx.selection) return false;
    TextSelection sel = std::move(*ctx.selection);
    ctx.selection.reset();
    const bool gesture = sel.window == window && (sel.press_kind == 3 || sel.press_kind == 4);
    if (gesture) {
        if (sel.handles && sel.anchor != sel.focus) show_copy_button(sel, ctx, x, y);
        mark_mobile_dirty();
    }
    sel.press_kind = 0;
    put_back(ctx, std::move(sel));
    return gesture;
}

}  // namespace tavun::ui::input::detail
