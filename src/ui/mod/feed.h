// ui/mod/feed: the input entry points' one way into input handling.
//
// The entries of this module (pointer, wheel, key and typed text, scripted
// clicks and drags, the phone host's touches and keys) only convert their
// arguments and call these functions, which hand the event to the input
// module (ui/input): what an event does to focus, hover, presses, scrolling
// and text editing is decided there. The handlers are the UI record's
// (ui/mod/hooks.h: INPUT_HANDLERS below, into ui/input); a test may put
// some of its own in their place (set_handlers). Each call
// runs on the UI thread outside the context borrow and may run script
// callbacks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/mod/tree.h"

namespace tavun::ui::feed {

struct CaretRect {
    float x = 0, y = 0, height = 0;
};

struct Handlers {
    int64_t (*pointer_down_at)(WidgetId window, int32_t x, int32_t y, uint8_t button, uint8_t touch) = nullptr;
    int64_t (*pointer_move)(WidgetId window, int32_t x, int32_t y) = nullptr;
    int64_t (*pointer_up)(WidgetId window, int32_t x, int32_t y, uint8_t button) = nullptr;
    void (*pointer_leave)(WidgetId window) = nullptr;
    bool (*wheel)(WidgetId window, int32_t x, int32_t y, int32_t dx, int32_t dy) = nullptr;
    bool (*key_down)(WidgetId window, std::string_view key, uint32_t modifiers) = nullptr;
    bool (*char_input)(uint32_t c) = nullptr;
    void (*window_drop)(WidgetId window, const std::vector<std::string>& paths) = nullptr;
    void (*ime_composition)(std::string_view text) = nullptr;
    std::optional<CaretRect> (*caret_rect)() = nullptr;
};
// Replaces the process's handlers (tests); empty slots take the registered
// handlers, so set_handlers({}) restores them.
void set_handlers(const Handlers& h);
Handlers handlers();
// The handlers the UI record registers: ui/input's entries.
extern const Handlers INPUT_HANDLERS;

int64_t pointer_down_at(WidgetId window, int32_t x, int32_t y, uint8_t button, uint8_t touch);
int64_t pointer_move(WidgetId window, int32_t x, int32_t y);
int64_t pointer_up(WidgetId window, int32_t x, int32_t y, uint8_t button);
void pointer_leave(WidgetId window);
bool wheel(WidgetId window, int32_t x, int32_t y, int32_t dx, int32_t dy);
bool key_down(WidgetId window, std::string_view key, uint32_t modifiers);
bool char_input(uint32_t c);
void window_drop(WidgetId window, const std::vector<std::string>& paths);
void ime_composition(std::string_view text);
std::optional<CaretRect> caret_rect();

}  // namespace tavun::ui::feed
