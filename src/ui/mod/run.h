// ui/mod/run: starting and driving the UI of a thread: run (show a window
// and enter the desktop loop, or render once in headless mode), the
// headless switch and the hooks the desktop loop's tick calls.
#pragma once

#include <cstdint>

#include "ui/cocoa/cocoa.h"
#include "ui/mod/tree.h"

namespace tavun::ui::run {

// The window to run for an id: the id itself when it names a Window; else
// the main window; else the Window with the smallest id; else none.
OptId resolve_window(const UiContext& ctx, WidgetId id);
// ui_app_run's work.
void app_run(int64_t window);
void set_headless(bool on);
// Sets this thread's toolkit to the UI record's hooks (ui/mod/hooks.h:
// animation step, main queue, web views, render, frames, safepoint, the
// input entries), replacing what a test put there. On the UI thread,
// before its first desktop frame.
void install_backend_hooks();
// The backend's hooks the record fills from this module.
void backend_anim_tick(uint64_t dt);
void backend_drain_main_queue();
void backend_safepoint();
// Milliseconds until the desktop loop's next tick is needed, or none.
std::optional<uint64_t> backend_next_delay();
void backend_render_if_needed(WidgetId id);
bool backend_frame_of(WidgetId id, cocoa::Frame& into);

}  // namespace tavun::ui::run
