// ui/mod/notify: what every UI change and every UI-fired script callback
// shares: the change notifications, the application hooks, the callback
// calls with exception capture, and the safe point that ends a UI tick.
//
// Notifications raise the thread's revision counters (ui/refresh) or add a
// widget's rectangle to its window's damage, and set the two process-wide
// dirty flags the hosts poll (bytes changed only by atomic exchange, so any
// thread may set or take them). Nothing here lays out or paints.
//
// Callbacks run with the thread's mutator borrowed and never under the UI
// context borrow. While a native UI frame captures (ui/exceptions), an
// exception a callback throws is kept for the script to rethrow later and
// the call answers false; otherwise it travels as callable::ScriptThrow.
#pragma once

#include <cstddef>
#include <string_view>

#include "gc/roots.h"
#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui {

// ---- dirty flags ----
bool render_dirty();
// Swaps the render flag to 0; true when it was set (the renderer's take).
bool take_render_dirty();
// Swaps the host flag to 0; true when it was set (the host tick's take).
bool take_mobile_dirty();
void mark_mobile_dirty();
// Sets both flags without raising a revision (a damage rectangle says what).
void set_dirty_flags();

// ---- notifications ----
void mark_render_dirty();    // paint + 1; the render flag only
void notify_paint_updated();  // paint + 1; both flags
void notify_ui_updated();     // layout, data and paint + 1; both flags
// The widget's rectangle joins its window's damage; when nothing could be
// recorded (unknown widget, no window) paint + 1 instead. Both flags.
void notify_widget_paint(WidgetId id);
// The widget's window is laid out again (its own counters and the data
// revision); without a window within 10000 parent steps, or for an unknown
// id, layout, data and paint + 1. Both flags.
void notify_widget_updated(WidgetId id);

// ---- application hooks ----
// Replaces every hook named `name` (byte for byte) by `callback`; an absent
// or null callback only removes them.
void set_app_hook(std::string_view name, Pval callback);
// Calls the first hook of that name without arguments, then
// notify_ui_updated; false (nothing called) when none has that name.
bool fire_app_hook(std::string_view name);
// Every registered hook callback (for the root publication and tests).
size_t app_hook_count();
// The hooks' callbacks as roots of the thread (the module record's source).
void publish_app_hooks(tavun::gc::PublishedRoots& roots);

// ---- script callbacks ----
// A widget handle, null, and any value that names no registered callable
// are not called (null). Every other callable gets all `count` arguments.
Pval invoke_ui_callback(const Pval& callback);
Pval invoke_ui_callback_1(const Pval& callback, Pval arg);
Pval invoke_ui_callback_n(const Pval& callback, const Pval* args, size_t count);

// ---- the end of a tick ----
// Does nothing while an exception waits or the context is borrowed;
// otherwise the collector's safe point, then, under a native borrow, the
// retained-widget drain twice.
void gc_safepoint();

}  // namespace tavun::ui
