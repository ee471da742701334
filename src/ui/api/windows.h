// ui/api/windows: the work behind the window entry points and the window
// methods that several callers share: making a window, setting its
// content, choosing and registering the window a run shows, and running
// it. Native window calls go through the desktop backend (ui/cocoa), which
// talks to the desktop only through its window-system layer.
#pragma once

#include <cstdint>
#include <string>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::api {

// A new Window (sizes as given; the entry point raises them to 100) with a
// shadow, resizable, not frameless, not on top, its layout rectangle
// already of its size; it becomes the main window. Its id.
WidgetId window_create(std::string title, int32_t width, int32_t height);
// Records `content` as the window's content when `window` is a Window; in
// every case `content`'s parent becomes `window` (never closing a cycle).
void window_set_content(WidgetId window, WidgetId content);
// The window a run shows for `id`: the widget when it is a Window, else the
// main window, else the first Window in the context, else 0.
WidgetId window_to_run(UiContext& ctx, WidgetId id);
// Appends the window to the open windows unless it is listed.
void register_window(UiContext& ctx, WidgetId window);

// What starts the main loop for a window that "show" or "run" runs while
// no loop runs (the run entry point sets it; without one the backend's
// loop is entered directly, except headless, where nothing more happens).
using AppRunner = void (*)(WidgetId window);
void set_app_runner(AppRunner runner);
// "show" / "run": registers the window; while the loop already runs it only
// opens (and so renders) the window, never a nested loop.
void show_window(WidgetId window);

}  // namespace tavun::ui::api
