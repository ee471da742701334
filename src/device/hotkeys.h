// device/hotkeys: the hot-key backend of global shortcuts on an X11 desktop.
// A combination is grabbed on the root window of $DISPLAY for the process
// (with and without Caps Lock and Num Lock, which a press may carry), and a
// press of it is delivered to every registration holding it through
// `global_shortcut::dispatch`, from the backend's own thread. libxcb is
// opened at run time (the grab's refusal comes back as the request's own
// error, so a combination another application holds fails the
// registration); nothing is linked at build time and every prototype is
// this module's own. One connection serves the process while any grab is
// held; it closes with the last one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device/shortcut.h"

namespace tavun::device::hotkeys {

// Whether a display answers (opening the connection when none is open).
bool available();

// Grabs the combination for the registration; an error text when no
// display answers, the key has no key code on this keyboard, or another
// client holds the combination.
std::optional<std::string> grab(int32_t id, const global_shortcut::ParsedShortcut& shortcut);

// Releases the registration's hold; the combination is ungrabbed when its
// last registration goes. An unknown id does nothing.
void release(int32_t id);

// The X key symbol of a parsed key code (0 when it has none).
uint32_t keysym_of(uint32_t key);

}  // namespace tavun::device::hotkeys
