// ui/anim: UI time on the UI thread: script timers, tweens and the tick
// that advances every time-driven part of the UI.
//
// The UI clock is the context's millisecond counter (UiContext::clock),
// advanced only by ticks. Timers (one-shot or repeating) and tweens (a
// widget's opacity or position offset moving along an easing curve) are
// timed on it, never on the wall clock. Both lists are per thread, in
// creation order, and are never borrowed while a script callback runs, so
// callbacks may create and clear timers and start tweens.
//
// Ticks come in two kinds: real-time ticks (the desktop loop and the
// phone host's frame) let a repeating timer fire once per tick (it is next
// due one interval after the new clock); simulated ticks (ui_tick, the
// host's tick, the scripts' time-advance methods) let it fire once for
// every interval that fits. A real-time tick runs at most MAX_TIMER_CALLS
// callbacks (the timers still due fire first at the next tick); a
// simulated tick runs every callback that falls due before its new clock.
//
// Stored callbacks are made persistent when they are stored and are roots
// of the thread (publish_roots).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "gc/roots.h"
#include "tavun.h"
#include "ui/anim/easing.h"
#include "ui/mod/tree.h"

namespace tavun::ui::anim {

inline constexpr uint32_t MAX_TIMER_CALLS = 128;

// ---- timers ----
// The delay is raised to 1; due = now + delay; repeating timers keep the
// delay as their interval. The new timer's id (from 1, per thread).
uint64_t set_timer(uint64_t delay_ms, bool repeat, Pval callback);
// Removes every timer with that id; true when one was removed.
bool clear_timer(uint64_t id);
// The least wait over all timers (a due timer counts 1), none without timers.
std::optional<uint64_t> next_timer_delay(uint64_t now);
size_t timer_count();

// ---- tweens ----
enum class Property : uint8_t { Opacity = 0, OffsetX = 1, OffsetY = 2 };
struct Completion {
    enum Kind : uint8_t { None = 0, Callback = 1, Hide = 2 };
    Kind kind = None;
    Pval callback{0, TAVUN_T_NULL};
};
bool has_tweens();
bool has_active();  // tweens or timers
float ease(Easing e, float t);
// Starts a tween (replacing the widget's tween of the same property) and
// applies its start value at once: `from` when given, else the current
// value. Nothing for an unknown widget.
void animate(UiContext& ctx, WidgetId id, Property p, bool from_given, uint64_t duration_ms, Easing e, float from,
             float to, Completion done);
void apply_tween(UiContext& ctx, WidgetId id, Property p, float value);

// ---- the tick ----
// Advances the clock and all time-driven state by `ms` (0 does nothing).
void tick(uint64_t ms, bool real_time);
inline void advance(uint64_t ms) { tick(ms, false); }
inline void advance_realtime(uint64_t ms) { tick(ms, true); }

// The thread's timer and tween callbacks (the module record's root source).
void publish_roots(tavun::gc::PublishedRoots& roots);
// Drops the thread's timers and tweens (tests).
void reset();

}  // namespace tavun::ui::anim
