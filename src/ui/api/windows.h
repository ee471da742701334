// ui/api/windows: what the window methods share with other callers:
// showing a window. (Making windows and setting their content are the
// creation entry points', ui/api/exports_build.cpp.) Native window calls go through the desktop backend (ui/cocoa), which
// talks to the desktop only through its window-system layer.
#pragma once

#include <cstdint>
#include <string>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::api {

// "show" / "run": the run entry's work (ui/mod/run.h) for the window: it
// registers and renders the window and enters the loop; while the loop
// already runs that only opens the window, never a nested loop.
void show_window(WidgetId window);

}  // namespace tavun::ui::api
