// ui/mod/hooks: the hooks the UI's layers reach each other through, filled
// by the UI record (module::Module::ui_hooks) and handed over by
// module::register_record like every other hook.
//
// The desktop backend (ui/cocoa) calls the animation clock, the main queue,
// the web views, the renderer and the input entries through them; the
// input entry points (ui/mod/feed) reach ui/input through them. Every slot
// must be filled: a record that leaves one empty fails its registration,
// so no caller falls back to doing nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/cocoa/cocoa.h"
#include "ui/mod/feed.h"

namespace tavun::ui {

struct Hooks {
    // The backend's tick: the animation step (which also advances the UI
    // clock), the main queue, the web views' placement after a draw, their
    // title poll and their end with the loop, the safepoint.
    void (*anim_tick)(uint64_t dt) = nullptr;
    void (*drain_main_queue)() = nullptr;
    void (*webview_sync)(WidgetId window, ws::Handle view) = nullptr;
    void (*poll_titles)() = nullptr;
    void (*webview_shutdown)() = nullptr;
    void (*safepoint)() = nullptr;
    // Milliseconds until the backend's next tick is needed (an animation's
    // frame, a timer, the caret, a tooltip's delay, a device or web view
    // that is polled), or none while nothing in the UI is due: the loop then
    // sleeps until input or a post from another thread wakes it.
    std::optional<uint64_t> (*next_delay)() = nullptr;
    // The backend's frames (cocoa::Toolkit's render_if_needed and frame_of).
    void (*render_if_needed)(WidgetId window) = nullptr;
    bool (*frame_of)(WidgetId window, cocoa::Frame& into) = nullptr;
    // The backend's input.
    void (*pointer_down)(WidgetId window, int32_t x, int32_t y, uint8_t button) = nullptr;
    void (*pointer_up)(WidgetId window, int32_t x, int32_t y, uint8_t button) = nullptr;
    void (*pointer_move)(WidgetId window, int32_t x, int32_t y) = nullptr;
    void (*pointer_leave)(WidgetId window) = nullptr;
    void (*wheel)(WidgetId window, int32_t x, int32_t y, int32_t dx, int32_t dy) = nullptr;
    void (*window_drop)(WidgetId window, const std::vector<std::string>& paths) = nullptr;
    void (*key_down)(WidgetId window, const std::string& name, uint32_t modifiers) = nullptr;
    void (*char_input)(uint32_t c) = nullptr;
    void (*ime_composition)(const std::string& text) = nullptr;
    std::optional<cocoa::Caret> (*caret_rect)(UiContext& ctx) = nullptr;
    std::string (*cursor_kind)(UiContext& ctx, WidgetId window) = nullptr;
    // The input entry points' way into ui/input.
    feed::Handlers feed;
};

// Takes the record's hooks (module::register_record); fatal when a slot is
// empty. A later registration replaces the earlier one.
void register_hooks(const Hooks& hooks);
// The registered hooks; fatal before any registration.
const Hooks& registered_hooks();

// The backend's table of a thread, filled from the registered hooks.
cocoa::Toolkit toolkit_from_hooks();

}  // namespace tavun::ui
