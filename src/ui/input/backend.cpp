// The desktop backend's input hooks, connected to the pointer and keyboard
// entries.
#include "ui/cocoa/cocoa.h"
#include "ui/input/keyboard.h"
#include "ui/input/pointer.h"

namespace tavun::ui::input {

void connect_backend() {
    cocoa::Toolkit& t = cocoa::toolkit();
    t.pointer_down = [](WidgetId w, int32_t x, int32_t y, uint8_t button) { pointer_down(w, x, y, button); };
    t.pointer_up = [](WidgetId w, int32_t x, int32_t y, uint8_t button) { pointer_up(w, x, y, button); };
    t.pointer_move = [](WidgetId w, int32_t x, int32_t y) { pointer_move(w, x, y); };
    t.pointer_leave = [](WidgetId w) { pointer_leave(w); };
    t.wheel = [](WidgetId w, int32_t x, int32_t y, int32_t dx, int32_t dy) { wheel(w, x, y, dx, dy); };
    t.window_drop = [](WidgetId w, const std::vector<std::string>& items) { window_drop(w, items); };
    t.cursor_kind = [](UiContext& ctx, WidgetId w) { return cursor_kind(ctx, w); };
    connect_keyboard();
}

}  // namespace tavun::ui::input
