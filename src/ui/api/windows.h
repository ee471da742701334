// ui/api/windows: the work behind the window entry points and the window
// methods that several callers share: making a window, setting its
// content, and showing it. Native window calls go through the desktop backend (ui/cocoa), which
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
// "show" / "run": the run entry's work (ui/mod/run.h) for the window: it
// registers and renders the window and enters the loop; while the loop
// already runs that only opens the window, never a nested loop.
void show_window(WidgetId window);

}  // namespace tavun::ui::api
