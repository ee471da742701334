/*
 * Keeps the thread's timers and tweens in one shared State and moves them forward from tick. A
 * tick adds its milliseconds to the context's clock and, inside that same borrow, applies tween
 * values and drops expired toasts. After the borrow it moves the players, fires due timers,
 * advances the devices and runs the completions of finished tweens, so script callbacks run with
 * the context free. Last, it requests the smallest repaint that covers what changed. Callbacks are
 * persisted when stored, and publish_roots pins them for the collector.
 */
#include "ui/anim/anim.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "device/events.h"
#include "device/virtual.h"
#include "persist/persist.h"
#include "support/fatal.h"
#include "support/script_local.h"
#include "support/work_count.h"
#include "ui/input/pointer.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/refresh/refresh.h"
#include "ui/selection/selection.h"
#include "ui/video/player.h"
#include "value/pval.h"

namespace tavun::ui::anim {

namespace {

struct Timer {
    // Unique per thread; clear_timer and the tie-break in due_timer rely on it.
    uint64_t id;
    // An absolute clock value, not a remaining wait, so ticks need not count each timer down.
    uint64_t due;
    uint64_t interval;  // 0: one-shot
    Pval callback;
};

struct Tween {
    Completion done;
    WidgetId widget;
    uint64_t start;
    // At least 1, because animate raises it; advance_state divides by it.
    uint64_t duration;
    float from, to;
    Property property;
    Easing easing;
};

struct State {
    std::vector<Timer> timers;
    std::vector<Tween> tweens;
    // reset leaves this running, so an id handed out before a reset does not name a timer made
    // after it.
    uint64_t next_id = 1;
};
// The script thread's (its fibers share it).
const support::ScriptLocal<State> t_state;

// Rounds halves away from zero (2.5 gives 3, -2.5 gives -3). NaN becomes 0 and values out of range
// stop at the int32 limits, because casting them directly would be undefined.
int32_t round_offset(float v) {
    if (std::isnan(v)) return 0;
    double r = std::round(static_cast<double>(v));
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

uint64_t clock_now() {
    return with_context([](UiContext& c) { return c.clock; });
}

float current_value(const WidgetNode& n, Property p) {
    switch (p) {
        // An unset opacity counts as fully opaque, so a fade without a given start begins at 1.
        case Property::Opacity: return n.style.opacity ? *n.style.opacity : 1.0f;
        case Property::OffsetX: return static_cast<float>(n.offset_x);
        case Property::OffsetY: return static_cast<float>(n.offset_y);
    }
    return 0.0f;
}

// What advance_state found out under the borrow, carried out so that tick can run callbacks and
// notify afterwards.
struct Advanced {
    std::vector<Tween> finished;
    bool toasts_expired = false;
    bool changed = false;
};

Advanced advance_state(UiContext& ctx, uint64_t ms) {
    Advanced out;
    ctx.clock += ms;
    const uint64_t now = ctx.clock;
    std::vector<Tween> tweens = t_state->tweens, kept;
    for (const Tween& tw : tweens) {
        uint64_t elapsed = now > tw.start ? now - tw.start : 0;
        // Start 1000, duration 200 and clock 1050 give t = 0.25; EaseOut makes that 0.578, so an
        // offset going from 0 to 100 is set to 58. A tween whose widget is gone still runs to t =
        // 1 and completes.
        float t = std::min(1.0f, static_cast<float>(elapsed) / static_cast<float>(tw.duration));
        apply_tween(ctx, tw.widget, tw.property, tw.from + (tw.to - tw.from) * ease(tw.easing, t));
        (t >= 1.0f ? out.finished : kept).push_back(tw);
    }
    // Finished tweens leave the list before their completions run, so a completion can start a new
    // tween on the same property.
    t_state->tweens = std::move(kept);
    for (auto& [window, list] : ctx.toasts) {
        size_t before = list.size();
        std::erase_if(list, [&](const ToastEntry& e) { return e.expires <= now; });
        if (list.size() != before) out.toasts_expired = true;
    }
    // The hovered widget's tooltip, once its delay has passed.
    if (input::update_tooltip(ctx)) out.changed = true;
    // The window text selection's long press and drag autoscroll.
    if (selection::advance_press_state(ctx)) out.changed = true;
    return out;
}

// The earliest due timer (smallest id among equals) at `now`, or none.
std::optional<size_t> due_timer(uint64_t now) {
    std::optional<size_t> best;
    for (size_t i = 0; i < t_state->timers.size(); i++) {
        const Timer& t = t_state->timers[i];
        if (t.due > now) continue;
        if (!best || t.due < t_state->timers[*best].due ||
            (t.due == t_state->timers[*best].due && t.id < t_state->timers[*best].id))
            best = i;
    }
    return best;
}

void run_timers(uint64_t now, bool real_time) {
    // At most MAX_TIMER_CALLS callbacks per real-time tick, so a frame of
    // the desktop loop stays short; what is still due fires first at the
    // next tick. A simulated tick has no bound: a repeating timer fires
    // once for every interval that fits before now.
    uint32_t calls = 0;
    while (true) {
        if (real_time && calls >= MAX_TIMER_CALLS) break;
        // Searched afresh for each call, because the callback before may have added or cleared
        // timers and made an older index stale.
        std::optional<size_t> i = due_timer(now);
        if (!i) break;
        Timer& t = t_state->timers[*i];
        // Copied out, since the erase below, or the callback itself, can invalidate t.
        Pval callback = t.callback;
        if (t.interval != 0) {
            // With interval 10, due 10 and now 35, a simulated tick fires at 10, 20 and 30 and
            // leaves due at 40; a real-time tick fires once and leaves it at 45.
            uint64_t base = real_time ? now : t.due;
            // Stops at the largest value instead of wrapping round to a time already past.
            t.due = base > std::numeric_limits<uint64_t>::max() - t.interval ? std::numeric_limits<uint64_t>::max()
                                                                              : base + t.interval;
        } else {
            // A one-shot is gone before its callback runs, so clearing its own id from there
            // returns false.
            t_state->timers.erase(t_state->timers.begin() + static_cast<ptrdiff_t>(*i));
        }
        calls++;
        support::work::add(support::work::TIMER_CALLS);
        invoke_ui_callback(callback);
    }
}

}  // namespace

uint64_t set_timer(uint64_t delay_ms, bool repeat, Pval callback) {
    // Raising 0 to 1 also keeps a repeating timer from being stored with interval 0, which marks a
    // one-shot.
    uint64_t delay = std::max<uint64_t>(delay_ms, 1);
    Pval kept = persist::persist_value(callback);
    uint64_t now = clock_now();
    uint64_t id = t_state->next_id++;
    uint64_t due = now > std::numeric_limits<uint64_t>::max() - delay ? std::numeric_limits<uint64_t>::max()
                                                                       : now + delay;
    t_state->timers.push_back(Timer{id, due, repeat ? delay : 0, kept});
    return id;
}

bool clear_timer(uint64_t id) {
    size_t before = t_state->timers.size();
    std::erase_if(t_state->timers, [&](const Timer& t) { return t.id == id; });
    return t_state->timers.size() != before;
}

std::optional<uint64_t> next_timer_delay(uint64_t now) {
    std::optional<uint64_t> best;
    for (const Timer& t : t_state->timers) {
        // Never 0, because tick returns at once for 0 ms and would not fire the timer that is due.
        uint64_t wait = std::max<uint64_t>(1, t.due > now ? t.due - now : 0);
        best = best ? std::min(*best, wait) : wait;
    }
    return best;
}

size_t timer_count() { return t_state->timers.size(); }
bool has_tweens() { return !t_state->tweens.empty(); }
bool has_active() { return has_tweens() || !t_state->timers.empty(); }

float ease(Easing e, float t) {
    switch (e) {
        case Easing::Linear: return t;
        case Easing::EaseIn: return t * t * t;
        case Easing::EaseOut: {
            float u = 1.0f - t;
            return 1.0f - u * u * u;
        }
        case Easing::EaseInOut: {
            // The two halves meet at 0.5: t = 0.25 gives 0.0625 and t = 0.75 gives 0.9375.
            if (t < 0.5f) return 4.0f * t * t * t;
            float u = 2.0f - 2.0f * t;
            return 1.0f - u * u * u / 2.0f;
        }
    }
    return t;
}

void apply_tween(UiContext& ctx, WidgetId id, Property p, float value) {
    WidgetNode* n = ctx.find(id);
    if (!n) return;
    switch (p) {
        case Property::Opacity:
            // NaN is caught first, since clamping would not bring it into range.
            n->style.opacity = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
            break;
        case Property::OffsetX: n->offset_x = round_offset(value); break;
        case Property::OffsetY: n->offset_y = round_offset(value); break;
    }
}

void animate(UiContext& ctx, WidgetId id, Property p, bool from_given, uint64_t duration_ms, Easing e, float from,
             float to, Completion done) {
    const WidgetNode* n = ctx.find(id);
    if (!n) return;
    // Read before the old tween is dropped, so a replacement without a given start continues from
    // where the widget stands.
    float start = from_given ? from : current_value(*n, p);
    // The replaced tween's completion is dropped with it: its callback is not called and its hide
    // does not happen.
    std::erase_if(t_state->tweens, [&](const Tween& t) { return t.widget == id && t.property == p; });
    if (done.kind == Completion::Callback) done.callback = persist::persist_value(done.callback);
    t_state->tweens.push_back(Tween{done, id, ctx.clock, std::max<uint64_t>(duration_ms, 1), start, to, p, e});
    apply_tween(ctx, id, p, start);
}

void tick(uint64_t ms, bool real_time) {
    if (ms == 0) return;
    // Read before the advance, which may finish the last tween; that final step still needs a UI
    // update.
    bool had_tweens = has_tweens();
    struct Before {
        uint64_t clock;
        std::pair<bool, WidgetId> focus;
        bool continuous;
    };
    Advanced adv;
    Before before = with_context([&](UiContext& c) {
        Before b{c.clock, refresh::editable_focus(c), refresh::continuous_frames(c)};
        adv = advance_state(c, ms);
        return b;
    });
    // Stays fixed for the timer loop and the caret test while callbacks run.
    uint64_t now = before.clock + ms;
    // Players move first, so a timer of this tick sees their new positions
    // and their events already delivered; devices follow the timers.
    video::advance(ms);
    video::flush_events();
    run_timers(now, real_time);
    device::advance(ms);
    device::drain();
    for (const Tween& tw : adv.finished) {
        if (tw.done.kind == Completion::Callback) {
            invoke_ui_callback(tw.done.callback);
        } else if (tw.done.kind == Completion::Hide) {
            with_context([&](UiContext& c) {
                // Looked up again, because a callback run since the advance may have removed the
                // widget.
                if (WidgetNode* n = c.find(tw.widget)) {
                    n->visible = false;
                    // Restored so that a widget faded out to 0 is not still transparent when it is
                    // next shown.
                    n->style.opacity = 1.0f;
                }
            });
        }
    }
    // The caret changes phase every 530 ms: going from 500 to 550 toggles it, while a tick from 0
    // to 1060 ends in the same phase and repaints nothing.
    bool caret_toggled = before.focus.first && ((before.clock / 530) & 1) != ((now / 530) & 1);
    if (before.continuous || had_tweens) {
        if (had_tweens || !adv.finished.empty())
            notify_ui_updated();
        else
            notify_paint_updated();
    } else if (adv.toasts_expired || adv.changed) {
        notify_paint_updated();
    } else if (caret_toggled) {
        if (refresh::damage_widget(before.focus.second)) {
            set_dirty_flags();  // only the caret's rectangle repaints
        } else {
            notify_paint_updated();
        }
    }
}

void publish_roots(tavun::gc::PublishedRoots& roots) {
    // Found, never made: a publication may run while the thread ends.
    const State* s = t_state.find();
    if (!s) return;
    for (const Timer& t : s->timers) roots.pin(t.callback);
    for (const Tween& tw : s->tweens)
        if (tw.done.kind == Completion::Callback) roots.pin(tw.done.callback);
}

void reset() {
    t_state->timers.clear();
    t_state->tweens.clear();
}

}  // namespace tavun::ui::anim
