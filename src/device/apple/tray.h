// device/apple/tray: the tray icons of the status bar (menu bar extras).
//
// Each tray number of a script is one status item whose button shows an
// image or a one-character title, with a tooltip, an optional menu and
// click and double-click callbacks. The AppKit objects and callbacks live in
// a per-thread table keyed by the tray number (AppKit calls the actions on
// the main thread, which owns the trays). Every button and menu item points
// at the thread's one `TavunTrayTarget`, whose `iconClicked:` and
// `menuClicked:` post the callbacks as device events; no script code runs
// inside an AppKit action.
//
// Menu item tags come from a per-thread counter and are entered into a tag
// table naming the tray that owns them, so a tag never fires another tray's
// callback, however many items a menu has. Failures are texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/apple/rt.h"
#include "device/events.h"
#include "tavun.h"

namespace tavun::device::apple::tray::imp {

// None on success, else the error text.
using Status = std::optional<std::string>;

inline constexpr double ICON_POINTS = 18.0;
// Left mouse up and right mouse up.
inline constexpr unsigned long long CLICK_MASK = 20;
inline constexpr unsigned long RIGHT_MOUSE_UP = 4;

Status add(uint32_t tray, std::string_view tooltip, std::string_view icon_path);
Status icon(uint32_t tray, std::string_view path);
// Pixel words in the RgbaImage layout, row by row.
Status icon_pixels(uint32_t tray, int32_t width, int32_t height, const std::vector<uint32_t>& pixels);
// Builds the menu from a script array: string keys are labels of items
// whose callable value is their callback ("[x] " checks an item, a value
// that is not callable disables it), list values are labels ("-" or empty:
// a separator), array values that are not callable are submenus.
void menu(uint32_t tray, Pval description);
void tooltip(uint32_t tray, std::string_view text);
void on_click(uint32_t tray, std::optional<Callback> callback, bool double_click);
void remove(uint32_t tray);
Status notify(uint64_t id, std::string_view title, std::string_view body, std::optional<Callback> on_click);

// The actions (AppKit calls them with the button or menu item as sender).
void icon_clicked(rt::id self, rt::SEL cmd, rt::id sender);
void menu_clicked(rt::id self, rt::SEL cmd, rt::id sender);

// For tests: the menu a tray holds (nil without one), the thread's action
// target, and the trays and menu tags the thread's tables hold.
rt::id attached_menu(uint32_t tray);
rt::id status_button(uint32_t tray);
rt::id action_target();
size_t tray_count();
size_t tag_count();

}  // namespace tavun::device::apple::tray::imp
