// ui/mobile_input: the work of the phone host interface (the tavun_mobile_
// entries): scale and window size, the frame call and its pacing answer,
// the painted pixels, touches, keys, typed text and input-method text, and
// the focused text field mirrored into the host's native editor and back.
//
// The host owns the screen and the frame clock and calls in on the UI
// thread. Touch positions arrive in physical pixels, window sizes in
// logical ones. Editor positions cross the interface as UTF-16 code units
// (a character outside the Basic Multilingual Plane counts 2); inside they
// are character indices. An edit names the widget and the focus generation
// of the snapshot it was made from and is refused once either moved.
//
// Host calls are plain C: a script exception thrown by a callback they run
// never unwinds into the host. Each call runs in a native UI frame, so the
// exception waits in the thread's capture slot for the script's next UI
// entry (run, drain) to raise it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/mod/tree.h"

namespace tavun::ui::mobile {

struct Snapshot {
    std::string text;
    WidgetId widget = 0;
    uint64_t generation = 0;
    int32_t anchor = 0, caret = 0, traits = 0;
};

// UTF-16 units before the first `chars` characters of `text` (held at
// 2147483647); the way back is ui::input::char_index_of_utf16.
int32_t utf16_units(std::string_view text, uint32_t chars);
// Physical to logical: v / scale rounded half away from zero, saturated.
int32_t to_logical(int32_t v, float scale);

void set_scale(float scale);
bool resize_window(WidgetId window, int32_t width, int32_t height);
int32_t frame();
void tick(uint32_t ms);
const uint32_t* render_frame(WidgetId window, int32_t* width, int32_t* height);
WidgetId active_window();
bool dispatch_touch(WidgetId window, int32_t x, int32_t y, uint32_t phase);
bool dispatch_key(WidgetId window, uint32_t character, uint32_t key_code);
bool dispatch_back();
int64_t type_text(WidgetId window, const char* text);
void set_composition(const char* text);
bool wants_keyboard();
std::optional<std::array<float, 3>> caret_rect();
Snapshot snapshot();
// The thread's copy of the last snapshot's text (NUL-terminated).
const char* keep_snapshot_text(std::string text);
bool apply(WidgetId widget, uint64_t generation, const char* text, int32_t anchor, int32_t caret);

// Runs f in a native UI frame; a script exception it lets out is captured.
template <class F>
auto host_call(F&& f) -> decltype(f());

}  // namespace tavun::ui::mobile

#include "ui/mobile_input/host_call.h"
