// ui/cocoa/x11: the window system on an X11 desktop. libX11 (and libXext
// for shared-memory images, when present) is opened at run time; nothing
// is linked at build time and every prototype is this module's own. Keys
// are mapped to the macOS key codes and modifier flags the backend's logic
// reads (Control as the primary shortcut modifier, Super as Command);
// WM_DELETE_WINDOW asks the close handler; CLIPBOARD carries UTF8_STRING
// text and image/png; the backing scale is Xft.dpi / 96.
#pragma once

#include <memory>
#include <string>

#include "ui/cocoa/ws.h"

namespace tavun::ui::cocoa::ws {

// The presenter on $DISPLAY, or null with the reason in `why` (no
// library, no display).
std::unique_ptr<WindowSystem> open_x11(std::string& why);

// Whether an X11 presenter puts its frames through shared memory (false for
// any other window system).
bool x11_uses_shared_memory(const WindowSystem& ws);

}  // namespace tavun::ui::cocoa::ws
