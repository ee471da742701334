// ui/api/static_calls: static calls on the UI's built-in classes (UI and
// App, Page, Theme, Toast and Snackbar, Dialog and Modal, Screen, Icon and
// Icons, WebView, WebBrowser and Browser): application hooks, ticks and
// timers (ui/anim), the theme, toasts, dialogs, the displays (ui/screen),
// page metadata and icon names. Class names are matched byte for byte,
// method names lowered. Clipboard is the input layer's (ui/input), and
// SecureStorage its own module's.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "tavun.h"

namespace tavun::ui::api {

// The call's value, or none for a call the class does not have (the
// caller raises the undefined-method error). Raises RuntimeException where
// the screen service fails.
std::optional<Pval> call_static(std::string_view class_name, std::string_view lowered, const Pval* args,
                                uint32_t count);
// The methods call_static takes on the class, lower case: the one at
// `index`, null past the last (or for a class the router does not know).
const char* static_method_at(std::string_view class_name, size_t index);

// A toast on the main window's list (0 without one): at most 4 per window,
// the oldest dropped; it expires `duration_ms` after the UI clock.
void show_toast(std::string_view message, std::string_view kind, uint64_t duration_ms);

// The 63 icon names, in their fixed order.
size_t icon_name_count();
std::string_view icon_name(size_t index);

// The class names the router knows.
inline constexpr const char* STATIC_CLASS_NAMES[] = {
    "UI",     "App",  "Page",  "Theme",   "Toast",      "Snackbar", "Dialog",
    "Modal",  "Screen", "Icon", "Icons", "WebView", "WebBrowser", "Browser",
};
inline constexpr size_t STATIC_CLASS_COUNT = std::size(STATIC_CLASS_NAMES);

}  // namespace tavun::ui::api
