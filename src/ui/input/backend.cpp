// The desktop backend's input hooks, taken from the UI record's hooks.
#include "ui/cocoa/cocoa.h"
#include "ui/input/keyboard.h"
#include "ui/input/pointer.h"
#include "ui/mod/hooks.h"

namespace tavun::ui::input {

// Copies handlers from the registered UI hooks into the cocoa toolkit's fields. connect_backend
// sets the pointer, wheel, drop and cursor entries, then leaves the rest to connect_keyboard.
void connect_backend() {
    cocoa::Toolkit& t = cocoa::toolkit();
    const Hooks& h = registered_hooks();
    t.pointer_down = h.pointer_down;
    t.pointer_up = h.pointer_up;
    t.pointer_move = h.pointer_move;
    t.pointer_leave = h.pointer_leave;
    t.wheel = h.wheel;
    t.window_drop = h.window_drop;
    t.cursor_kind = h.cursor_kind;
    connect_keyboard();
}

// Sets just the key, character, composition and caret fields, so calling it alone leaves the
// pointer entries as they were.
void connect_keyboard() {
    cocoa::Toolkit& t = cocoa::toolkit();
    const Hooks& h = registered_hooks();
    t.key_down = h.key_down;
    t.char_input = h.char_input;
    t.ime_composition = h.ime_composition;
    t.caret_rect = h.caret_rect;
}

}  // namespace tavun::ui::input
