#include "ui/mod/feed.h"

#include <mutex>
#include <string>

#include "ui/input/keyboard.h"
#include "ui/input/pointer.h"
#include "ui/mod/frame.h"

namespace tavun::ui::feed {

namespace {
std::mutex g_lock;
Handlers g_handlers;
}  // namespace

void set_handlers(const Handlers& h) {
    std::lock_guard<std::mutex> g(g_lock);
    g_handlers = h;
}
Handlers handlers() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_handlers;
}

int64_t pointer_down_at(WidgetId window, int32_t x, int32_t y, uint8_t button, uint8_t touch) {
    auto f = handlers().pointer_down_at;
    return f ? f(window, x, y, button, touch)
             : static_cast<int64_t>(input::pointer_down_at(window, x, y, button, touch != 0));
}
int64_t pointer_move(WidgetId window, int32_t x, int32_t y) {
    auto f = handlers().pointer_move;
    return f ? f(window, x, y) : static_cast<int64_t>(input::pointer_move(window, x, y));
}
int64_t pointer_up(WidgetId window, int32_t x, int32_t y, uint8_t button) {
    auto f = handlers().pointer_up;
    return f ? f(window, x, y, button) : static_cast<int64_t>(input::pointer_up(window, x, y, button));
}
void pointer_leave(WidgetId window) {
    if (auto f = handlers().pointer_leave)
        f(window);
    else
        input::pointer_leave(window);
}
bool wheel(WidgetId window, int32_t x, int32_t y, int32_t dx, int32_t dy) {
    auto f = handlers().wheel;
    return f ? f(window, x, y, dx, dy) : input::wheel(window, x, y, dx, dy);
}
bool key_down(WidgetId window, std::string_view key, uint32_t modifiers) {
    auto f = handlers().key_down;
    return f ? f(window, key, modifiers) : input::key_down(window, std::string(key), modifiers);
}
bool char_input(uint32_t c) {
    auto f = handlers().char_input;
    return f ? f(c) : input::char_input(0, c);
}
void window_drop(WidgetId window, const std::vector<std::string>& paths) {
    if (auto f = handlers().window_drop)
        f(window, paths);
    else
        input::window_drop(window, paths);
}
void ime_composition(std::string_view text) {
    if (auto f = handlers().ime_composition)
        f(text);
    else
        input::ime_composition(0, std::string(text));
}
std::optional<CaretRect> caret_rect() {
    auto f = handlers().caret_rect;
    if (f) return f();
    std::optional<input::CaretRect> r = with_context([](UiContext& c) { return input::caret_rect(c); });
    if (!r) return std::nullopt;
    return CaretRect{static_cast<float>(r->x), static_cast<float>(r->y), static_cast<float>(r->height)};
}

}  // namespace tavun::ui::feed
