// device/sni: tray icons as StatusNotifierItems on the session bus.
//
// Each tray is one connection of its own that owns the bus name
// "org.kde.StatusNotifierItem-{pid}-{tray}", serves the item at
// /StatusNotifierItem (its properties: title, tooltip, the icon as an ARGB
// pixmap, the menu's path) and the menu at /MenuBar in the dbusmenu form,
// and registers with org.kde.StatusNotifierWatcher. A reader thread per
// tray answers the host's calls: Activate posts the click callback (the
// double-click one when only that is set: the protocol reports no double
// clicks), a menu item's "clicked" event posts that item's callback. Menu
// ids are the tray's own tags, so no tray can fire another's callbacks.
// The session bus is the user's own: any of its clients may click, as with
// every status item. Without a session bus or a watcher the tray is
// refused with `NO_TRAY`. Notifications go through device/misc.
#pragma once

#include <string_view>

#include "device/tray.h"

namespace tavun::device::sni {

inline constexpr std::string_view NO_TRAY =
    "TrayIcon is unavailable: no status notifier host on the session bus";

extern const tray::Backend BACKEND;

}  // namespace tavun::device::sni
