// ui/mod/hosts: one entry per host that runs the UI for a window. This
// build's desktop loop is the window-system loop behind ui::cocoa::run,
// which ui_app_run enters itself; the phone hosts' entries here only say
// that they were called and render the window once.
#pragma once

#include "ui/mod/tree.h"

namespace tavun::ui::macos_backend {
// ui::cocoa::run(window).
void run_macos_gui(WidgetId window);
}  // namespace tavun::ui::macos_backend

namespace tavun::ui::ios_backend {
// "[Tavun Native UI] iOS UIKit backend stub called for Window {id}
// ('{title}', {width}x{height})." on standard output (a handle that is no
// Window reads "Tavun iOS Application", 390 by 844), then one render.
void run_ios_gui(WidgetId window);
}  // namespace tavun::ui::ios_backend

namespace tavun::ui::android_backend {
// The same with "Android NDK" and "Tavun Mobile Application", 400 by 800.
void run_android_gui(WidgetId window);
}  // namespace tavun::ui::android_backend

namespace tavun::ui::linux_backend {
// On Linux, ui_app_run's work for the thread's window (the main window,
// else the first Window made). Elsewhere "[Tavun Native UI] Linux X11
// backend stub called on non-Linux host." on standard output.
void run_linux_gui();
}  // namespace tavun::ui::linux_backend
