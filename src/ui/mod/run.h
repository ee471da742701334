// ui/mod/run: starting and driving the UI of a thread: run (show a window
// and enter the desktop loop, or render once in headless mode), the
// headless switch and the hooks the desktop loop's tick calls.
#pragma once

#include <cstdint>

#include "ui/mod/tree.h"

namespace tavun::ui::run {

// The window to run for an id: the id itself when it names a Window; else
// the main window; else the Window with the smallest id; else none.
OptId resolve_window(const UiContext& ctx, WidgetId id);
// ui_app_run's work.
void app_run(int64_t window);
void set_headless(bool on);
// Points the desktop backend's hooks (animation step, main queue with the
// hand-on of the UI's repaint request, render, frames, safepoint, the input
// entries) at this thread's toolkit, and makes the renderer the painter of
// every presented frame. On the UI thread, before its first desktop frame.
void install_backend_hooks();

}  // namespace tavun::ui::run
