/*
 * Keeps the script thread's repaint bookkeeping and works out how soon a host needs its next
 * frame. The invalidate calls and damage_widget raise counters and merge rectangles; a presenter
 * compares stored revisions with current ones to see whether a frame is stale, and collects the
 * pending rectangle with take_damage. Code that changes the per-window records does so under a
 * Hold. next_delay does not touch those records: it reads the context and the tween, video and
 * camera modules and folds their deadlines into one wait.
 */
#include "ui/refresh/refresh.h"

#include "ui/anim/anim.h"

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "device/camera.h"
#include "support/fatal.h"
#include "support/script_local.h"
#include "ui/mod/frame.h"
#include "ui/video/player.h"

namespace tavun::ui::refresh {

namespace {

// The two parts have different lifetimes: take_damage empties rect but leaves counter, so
// collecting the rectangle does not hide the change from a revision compare.
struct Damage {
    uint64_t counter = 0;
    std::optional<Rect> rect;
};

struct State {
    uint64_t data = 0, layout = 0, paint = 0;
    std::unordered_map<WidgetId, uint64_t> window_layout;
    std::unordered_map<WidgetId, Damage> damage;
    bool records_held = false;
};
// The script thread's (its fibers share it).
const support::ScriptLocal<State> t_state;

// The window records are held for one operation at a time; none of these
// operations calls out meanwhile, so a second hold is a broken invariant.
class Hold {
public:
    Hold() {
        if (t_state->records_held) fatal("UI window records used re-entrantly");
        t_state->records_held = true;
    }
    ~Hold() { t_state->records_held = false; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

int32_t sat(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

uint64_t data_revision() { return t_state->data; }
uint64_t layout_revision() { return t_state->layout; }
uint64_t paint_revision() { return t_state->paint; }
// paint is the first half of each window_revision, so this one step makes the stored revisions of
// all windows differ.
void invalidate_paint() { t_state->paint++; }
void invalidate_layout() {
    t_state->layout++;
    t_state->data++;
}

void invalidate_window_layout(WidgetId window) {
    Hold h;
    // operator[] creates the record at 0 on first use. The shared layout counter stays put, so
    // other windows keep their layout revision.
    t_state->window_layout[window]++;
    t_state->data++;
    Damage& d = t_state->damage[window];
    d.counter++;
    d.rect.reset();
}

Revision window_layout_revision(WidgetId window) {
    // find rather than operator[]: asking about a window without a record reads 0 and adds nothing
    // to the map.
    auto it = t_state->window_layout.find(window);
    return {t_state->layout, it == t_state->window_layout.end() ? 0 : it->second};
}

Revision window_revision(WidgetId window) {
    auto it = t_state->damage.find(window);
    return {t_state->paint, it == t_state->damage.end() ? 0 : it->second.counter};
}

std::optional<std::pair<WidgetId, Rect>> damage_widget(WidgetId id) {
    ReadBorrow borrow;
    const UiContext* ctx = borrow.get();
    if (!ctx) return std::nullopt;
    const WidgetNode* node = ctx->find(id);
    if (!node) return std::nullopt;
    OptId window = ctx->window_of(id);
    if (!window) return std::nullopt;
    const Rect& r0 = node->rect;
    // Growing by 6 on each side moves the origin by 6 and the size by 12: x 10, width 100 becomes
    // x 4, width 112. The sums are made in 64 bits and then clamped, so extreme rectangles cannot
    // overflow.
    Rect r{sat(int64_t{r0.x} - 6), sat(int64_t{r0.y} - 6), sat(int64_t{r0.width} + 12), sat(int64_t{r0.height} + 12)};
    // Taken only after the tree lookups, which keeps the held stretch free of calls into the
    // context.
    Hold h;
    Damage& d = t_state->damage[*window];
    d.counter++;
    if (!d.rect) {
        d.rect = r;
    } else {
        const Rect& a = *d.rect;
        int64_t x = std::min(a.x, r.x), y = std::min(a.y, r.y);
        // The union is built from edges, not sizes: x 4, width 112 joined with x 200, width 50
        // spans 4 to 250, so the width is 246.
        int64_t right = std::max(int64_t{a.x} + a.width, int64_t{r.x} + r.width);
        int64_t bottom = std::max(int64_t{a.y} + a.height, int64_t{r.y} + r.height);
        d.rect = Rect{sat(x), sat(y), sat(right - x), sat(bottom - y)};
    }
    // The caller gets this widget's own grown rectangle, not the merged one.
    return std::make_pair(*window, r);
}

std::optional<Rect> take_damage(WidgetId window) {
    Hold h;
    auto it = t_state->damage.find(window);
    if (it == t_state->damage.end() || !it->second.rect) return std::nullopt;
    std::optional<Rect> r = it->second.rect;
    it->second.rect.reset();
    return r;
}

void forget_window(WidgetId window) {
    Hold h;
    t_state->damage.erase(window);
    t_state->window_layout.erase(window);
}

bool visible(const UiContext& ctx, WidgetId id) {
    OptId cur = id;
    for (uint32_t steps = 0; cur; steps++) {
        // Bounds the walk; a chain longer than the limit counts as not visible.
        if (steps > PARENT_WALK_LIMIT) return false;
        const WidgetNode* n = ctx.find(*cur);
        if (!n || !n->visible) return false;
        if (!ctx.hidden.empty() && ctx.hidden.count(*cur)) return false;
        cur = n->parent;
    }
    return true;
}

std::pair<bool, WidgetId> editable_focus(const UiContext& ctx) {
    if (!ctx.focus) return {false, 0};
    WidgetId id = *ctx.focus;
    const WidgetNode* n = ctx.find(id);
    // A field that left its window (its page replaced) shows no caret: its
    // blink would have nothing to damage but the whole window.
    if (!n || !n->enabled || !visible(ctx, id) || !ctx.window_of(id)) return {false, id};
    if (auto* f = std::get_if<kinds::TextField>(&n->kind)) return {!f->editor.read_only, id};
    if (auto* a = std::get_if<kinds::TextArea>(&n->kind)) return {!a->editor.read_only, id};
    return {false, id};
}

bool continuous_frames(const UiContext& ctx) {
    // Tweens, playing or loading videos and running camera captures keep
    // frames coming (every host paces by this, the phone's too); then an
    // animated spinner.
    if (anim::has_tweens() || video::needs_ticks() || device::camera::needs_ticks()) return true;
    // A spinner with a progress value draws the same at any clock, so only one without it asks for
    // frames, and only while it is visible.
    for (const auto& [id, n] : ctx.widgets)
        if (auto* s = std::get_if<kinds::Spinner>(&n.kind); s && !s->progress && visible(ctx, id)) return true;
    return false;
}

std::optional<uint64_t> next_delay(const UiContext& ctx) {
    std::optional<uint64_t> delay;
    auto take = [&](uint64_t wait) {
        // A wait of 0 becomes 1, so a returned delay is at least 1.
        if (wait == 0) wait = 1;
        delay = delay ? std::min(*delay, wait) : wait;
    };
    const uint64_t now = ctx.clock;
    bool cont = continuous_frames(ctx);
    if (cont) delay = 16;
    if (ctx.press.kind == PointerPress::DraggingSelection) {
        delay = cont ? 16 : 32;
    } else if (ctx.press.kind == PointerPress::LongPressPending) {
        // A deadline already reached gives 1. With 400 left the wait is 400, or 16 while frames
        // run continuously.
        uint64_t wait = ctx.press.deadline > now ? ctx.press.deadline - now : 1;
        delay = cont ? std::min<uint64_t>(wait, 16) : wait;
    }
    // The caret's blink steps fall on multiples of 530 of the clock: at 1000 the remainder is 470,
    // so the wait is 60.
    if (editable_focus(ctx).first) take(530 - now % 530);
    if (std::optional<uint64_t> timer = anim::next_timer_delay(now)) take(*timer);
    for (const auto& [window, list] : ctx.toasts)
        for (const ToastEntry& t : list) take(t.expires > now ? t.expires - now : 1);
    if (ctx.drag_kind == NO_DRAG && ctx.hovered) {
        const WidgetNode* h = ctx.find(*ctx.hovered);
        bool tooltip_open = false;
        if (ctx.pointer_window)
            if (auto it = ctx.overlays.find(*ctx.pointer_window); it != ctx.overlays.end())
                tooltip_open = std::any_of(it->second.begin(), it->second.end(),
                                           [](const Overlay& o) { return o.kind == Overlay::Tooltip; });
        // Once the tooltip is open there is nothing left to wait for. Before that, a hover begun
        // at 1000 is due at 1600, so at 1200 the wait is 400.
        if (h && h->tooltip && !tooltip_open && visible(ctx, *ctx.hovered)) {
            uint64_t due = ctx.hover_start + 600;
            take(due > now ? due - now : 1);
        }
    }
    return delay;
}

}  // namespace tavun::ui::refresh
