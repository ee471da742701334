/*
 * Sends each input event through a table of function pointers, so that the target can be swapped
 * while the program runs. A public function fetches the current table with handlers() and calls
 * one slot of it; the input_ functions at the end are the default targets and adapt types for
 * ui/input. Tables installed by set_handlers() are filled up first, so calls need no null test as
 * long as the registered table is complete.
 */
#include "ui/mod/feed.h"

#include <mutex>
#include <string>

#include "ui/input/keyboard.h"
#include "ui/input/pointer.h"
#include "ui/mod/frame.h"
#include "ui/mod/hooks.h"

namespace tavun::ui::feed {

namespace {
// Guards g_handlers and g_set together, so a reader cannot see the flag without its table.
std::mutex g_lock;
Handlers g_handlers;
// While false, handlers() reads the registered record on every call instead of a stored copy.
bool g_set = false;

// The handlers with every empty slot taken from the registered ones.
Handlers completed(Handlers h) {
    const Handlers& r = registered_hooks().feed;
    if (!h.pointer_down_at) h.pointer_down_at = r.pointer_down_at;
    if (!h.pointer_move) h.pointer_move = r.pointer_move;
    if (!h.pointer_up) h.pointer_up = r.pointer_up;
    if (!h.pointer_leave) h.pointer_leave = r.pointer_leave;
    if (!h.wheel) h.wheel = r.wheel;
    if (!h.key_down) h.key_down = r.key_down;
    if (!h.char_input) h.char_input = r.char_input;
    if (!h.window_drop) h.window_drop = r.window_drop;
    if (!h.ime_composition) h.ime_composition = r.ime_composition;
    if (!h.caret_rect) h.caret_rect = r.caret_rect;
    return h;
}
}  // namespace

void set_handlers(const Handlers& h) {
    // Completed before locking, so the hook lookup does not run under g_lock.
    Handlers full = completed(h);
    std::lock_guard<std::mutex> g(g_lock);
    g_handlers = full;
    g_set = true;
}
// Returns a copy, so the lock is free again before a handler runs. A handler may therefore call
// back into feed; with the non-recursive mutex still held, that would deadlock.
Handlers handlers() {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_set) return g_handlers;
    }
    return registered_hooks().feed;
}

int64_t pointer_down_at(WidgetId window, int32_t x, int32_t y, uint8_t button, uint8_t touch) {
    return handlers().pointer_down_at(window, x, y, button, touch);
}
int64_t pointer_move(WidgetId window, int32_t x, int32_t y) { return handlers().pointer_move(window, x, y); }
int64_t pointer_up(WidgetId window, int32_t x, int32_t y, uint8_t button) {
    return handlers().pointer_up(window, x, y, button);
}
void pointer_leave(WidgetId window) { handlers().pointer_leave(window); }
bool wheel(WidgetId window, int32_t x, int32_t y, int32_t dx, int32_t dy) {
    return handlers().wheel(window, x, y, dx, dy);
}
bool key_down(WidgetId window, std::string_view key, uint32_t modifiers) {
    return handlers().key_down(window, key, modifiers);
}
bool char_input(uint32_t c) { return handlers().char_input(c); }
void window_drop(WidgetId window, const std::vector<std::string>& paths) { handlers().window_drop(window, paths); }
void ime_composition(std::string_view text) { handlers().ime_composition(text); }
std::optional<CaretRect> caret_rect() { return handlers().caret_rect(); }

// ---- the record's handlers: ui/input ----

int64_t input_pointer_down_at(WidgetId window, int32_t x, int32_t y, uint8_t button, uint8_t touch) {
    // The table carries touch as a byte; any nonzero value means true here.
    return static_cast<int64_t>(input::pointer_down_at(window, x, y, button, touch != 0));
}
int64_t input_pointer_move(WidgetId window, int32_t x, int32_t y) {
    return static_cast<int64_t>(input::pointer_move(window, x, y));
}
int64_t input_pointer_up(WidgetId window, int32_t x, int32_t y, uint8_t button) {
    return static_cast<int64_t>(input::pointer_up(window, x, y, button));
}
void input_pointer_leave(WidgetId window) { input::pointer_leave(window); }
bool input_wheel(WidgetId window, int32_t x, int32_t y, int32_t dx, int32_t dy) {
    return input::wheel(window, x, y, dx, dy);
}
bool input_key_down(WidgetId window, std::string_view key, uint32_t modifiers) {
    return input::key_down(window, std::string(key), modifiers);
}
// The slot has no window parameter, so 0 is passed in the window's place, as for compositions
// below.
bool input_char_input(uint32_t c) { return input::char_input(0, c); }
void input_window_drop(WidgetId window, const std::vector<std::string>& paths) { input::window_drop(window, paths); }
void input_ime_composition(std::string_view text) { input::ime_composition(0, std::string(text)); }
std::optional<CaretRect> input_caret_rect() {
    // The one adapter that borrows the context itself, because input::caret_rect takes it as an
    // argument. The borrow ends before the result is converted to float.
    std::optional<input::CaretRect> r = with_context([](UiContext& c) { return input::caret_rect(c); });
    if (!r) return std::nullopt;
    return CaretRect{static_cast<float>(r->x), static_cast<float>(r->y), static_cast<float>(r->height)};
}

// Filled by position, so the order must follow the fields of Handlers. No two slots share a
// signature, so a swapped pair does not compile.
const Handlers INPUT_HANDLERS{input_pointer_down_at, input_pointer_move, input_pointer_up, input_pointer_leave,
                              input_wheel,           input_key_down,     input_char_input, input_window_drop,
                              input_ime_composition, input_caret_rect};

}  // namespace tavun::ui::feed
