// device/shortcut: the GlobalShortcut/GlobalShortcuts/Shortcut classes: one
// process-wide registry of shortcuts (registration order, duplicates kept)
// under one mutex, ids from 1 never reused. Texts compare in the canonical
// form of device/release.h (`canonical_shortcut`: aliases merged, parts
// sorted, repeats dropped). Registration succeeds in virtual-device mode;
// elsewhere it grabs the combination on the X11 display (device/hotkeys.h)
// and fails with "GlobalShortcut is not available on this platform yet"
// where no display answers. `dispatch` is the backend's (and the tests')
// entry point for a press.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "device/hub.h"

namespace tavun::device::global_shortcut {

// Modifier bits: 1 Alt, 2 Control, 4 Shift, 8 Windows/Command/Super; the
// key: letters and digits by their upper-case ASCII code, named keys by
// their virtual-key numbers.
struct ParsedShortcut {
    uint32_t modifiers = 0;
    uint32_t key = 0;
};
std::variant<ParsedShortcut, std::string> parse_shortcut(std::string_view text);

Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);

// Delivers one press to the registration with the id (none: nothing): at
// once on the callback's own thread, else posted to it; never under the
// registry's lock, so a callback may change the registry.
void dispatch(int32_t id);
void unregister_all();
// The calling thread's registrations leave the registry (the collector's
// shutdown stage).
void drop_thread_shortcuts();
size_t registered_count();

}  // namespace tavun::device::global_shortcut
