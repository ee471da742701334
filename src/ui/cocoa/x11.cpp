// The X11 window system (see x11.h).
#include "ui/cocoa/x11.h"

namespace tavun::ui::cocoa::ws {

std::unique_ptr<WindowSystem> open_x11(std::string& why) {
    why = "X11 presenter not built";
    return nullptr;
}

}  // namespace tavun::ui::cocoa::ws
