// device/tray: the TrayIcon object (also reachable as Tray) and its
// static methods: a status-area icon with a tooltip, an image from a file
// or drawn by a Canvas widget, a menu, click callbacks and notifications.
//
// In virtual-device mode nothing is shown: calls write device-log lines,
// and per-thread registries of the last menu and click callback let a
// simulated click post them. Otherwise the calls go to a status-item
// backend (`Backend`): on this platform the StatusNotifierItem protocol on
// the session bus (device/sni.h), on the Apple platform its status items
// (device/apple/tray.h). Trays are numbered from 1 by one
// process-wide counter; a tray is used from the thread that made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/events.h"
#include "device/hub.h"

namespace tavun::device::tray {

// One entry of a parsed menu description: a separator, or an item with a
// label, its check and enabled states, its callback and its submenu. Tags
// number the items of one tray's menu tree (submenus included) from 1 in
// build order; separators take none.
struct MenuItem {
    bool separator = false;
    std::string label;
    bool checked = false;
    bool enabled = true;
    int32_t tag = 0;
    std::optional<Callback> callback;
    std::vector<MenuItem> submenu;
};
// Parses a script menu description (on the script thread, callbacks
// captured): for each entry in order, the label is a string key, else the
// value's text; with a non-string key, an empty or "-" label is a separator;
// "[x] " at the start checks the item; an array value that is not callable
// is a submenu; with a string key a callable value is the callback and any
// other value disables the item. Not an array: no items.
std::vector<MenuItem> parse_menu(Pval description);
// The menu's labels for the log line: each entry's key when it is a string,
// else its value's text.
std::vector<std::string> menu_labels(Pval description);
// Releases every callback of the tree (script thread).
void release_menu(std::vector<MenuItem>& items);

// A status-item backend; each operation names the tray by its number. None
// on success, else the error text.
struct Backend {
    using Status = std::optional<std::string>;
    Status (*add)(uint32_t tray, std::string_view tooltip, std::string_view icon_path);
    Status (*icon)(uint32_t tray, std::string_view path);
    // Pixel words A<<24 | R<<16 | G<<8 | B, row by row.
    Status (*icon_pixels)(uint32_t tray, int32_t width, int32_t height, const std::vector<uint32_t>& pixels);
    // The script's menu description (the backend parses it, capturing its
    // callbacks: parse_menu, or its own reading of the same rules).
    void (*menu)(uint32_t tray, Pval description);
    void (*tooltip)(uint32_t tray, std::string_view text);
    void (*on_click)(uint32_t tray, std::optional<Callback> callback, bool double_click);
    void (*remove)(uint32_t tray);
    Status (*notify)(uint64_t id, std::string_view title, std::string_view body, std::optional<Callback> on_click);
};
// The backend outside virtual-device mode; tests put their own in (null
// restores the platform's).
void set_backend(const Backend* backend);

inline constexpr std::string_view REMOVED = "TrayIcon was removed";

// The constructor (title, tooltip) and the static methods.
Answer new_tray(Args args);
Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);

// Tests: the number the next tray will take.
uint32_t peek_next_tray();

}  // namespace tavun::device::tray
