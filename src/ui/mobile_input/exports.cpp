// The phone host's C entries; every one runs in a native UI frame through
// host_call, so nothing a callback throws reaches the host.
#include "ui/mobile_input/mobile.h"
#include "ui/mod/notify.h"

using namespace tavun;
using tavun::ui::mobile::host_call;

extern "C" {

TAVUN_API void tavun_mobile_set_scale(float scale) {
    host_call([&] { ui::mobile::set_scale(scale); });
}
TAVUN_API void tavun_mobile_resize_window(uint64_t window, int32_t width, int32_t height) {
    host_call([&] { ui::mobile::resize_window(window, width, height); });
}
TAVUN_API int32_t tavun_mobile_frame(void) {
    // Set before the call so that a raised error leaves -1. Returning the value through host_call
    // would give 0 in that case.
    int32_t out = -1;
    host_call([&] { out = ui::mobile::frame(); });
    return out;
}
TAVUN_API void tavun_mobile_tick(uint32_t ms) {
    host_call([&] { ui::mobile::tick(ms); });
}
TAVUN_API void tavun_mobile_mark_dirty(void) { ui::mark_mobile_dirty(); }
// Like the entry before it, this goes straight to the ui function without a host_call frame.
TAVUN_API bool tavun_mobile_needs_redraw(void) { return ui::take_mobile_dirty(); }
// Null when a runtime error is raised, since host_call then returns the empty value of the result
// type; the host must check before it reads pixels.
TAVUN_API const uint32_t* tavun_mobile_render_frame(uint64_t window, int32_t* width, int32_t* height) {
    return host_call([&] { return ui::mobile::render_frame(window, width, height); });
}
// 0 stands for a raised error as well as for whatever active_window itself reports as 0.
TAVUN_API uint64_t tavun_mobile_get_active_window(void) {
    return host_call([] { return ui::mobile::active_window(); });
}
// False also when a runtime error was raised while the touch was handled, so it does not prove
// that nothing ran.
TAVUN_API bool tavun_mobile_dispatch_touch(uint64_t window, int32_t x, int32_t y, uint32_t phase) {
    return host_call([&] { return ui::mobile::dispatch_touch(window, x, y, phase); });
}
TAVUN_API bool tavun_mobile_dispatch_key(uint64_t window, uint32_t character, uint32_t key_code) {
    return host_call([&] { return ui::mobile::dispatch_key(window, character, key_code); });
}
TAVUN_API bool tavun_mobile_dispatch_back(void) {
    return host_call([] { return ui::mobile::dispatch_back(); });
}
// A raised error gives 0.
TAVUN_API int64_t tavun_mobile_type_text(uint64_t window, const char* text) {
    return host_call([&] { return ui::mobile::type_text(window, text); });
}
// The window id is accepted but not used: the composition text is passed on without it.
TAVUN_API void tavun_mobile_set_composition(uint64_t, const char* composition) {
    host_call([&] { ui::mobile::set_composition(composition); });
}
TAVUN_API bool tavun_mobile_wants_keyboard(void) {
    return host_call([] { return ui::mobile::wants_keyboard(); });
}
// Writes the caret's x, y and height, in that order. All three pointers are required.
TAVUN_API bool tavun_mobile_caret_rect(float* x, float* y, float* height) {
    return host_call([&] {
        auto r = ui::mobile::caret_rect();
        // Tested before the first write, so on false none of the outputs has been touched, and the
        // host must not read them.
        if (!r || !x || !y || !height) return false;
        *x = (*r)[0];
        *y = (*r)[1];
        *height = (*r)[2];
        return true;
    });
}
// Fills the host's struct with the editor's current text, selection and traits.
TAVUN_API void tavun_mobile_editor_snapshot(TavunMobileEditorSnapshot* out) {
    // A null pointer is ignored, without entering a UI frame.
    if (!out) return;
    host_call([&] {
        // Taken whole before any field is written, so an error raised by snapshot() leaves the
        // host's struct as it was.
        ui::mobile::Snapshot s = ui::mobile::snapshot();
        out->widget = s.widget;
        out->generation = s.generation;
        // `s` ends with this lambda, so its text is moved into keep_snapshot_text and the host
        // gets the pointer that returns, not one into `s`.
        out->text = ui::mobile::keep_snapshot_text(std::move(s.text));
        out->anchor = s.anchor;
        out->caret = s.caret;
        out->traits = s.traits;
    });
}
// Takes a widget and a generation, as the snapshot entry fills them in, along with the new text
// and selection. False also covers a raised error.
TAVUN_API bool tavun_mobile_editor_apply(uint64_t widget, uint64_t generation, const char* text, int32_t anchor,
                                         int32_t caret) {
    return host_call([&] { return ui::mobile::apply(widget, generation, text, anchor, caret); });
}

// The Android and iOS names from here on only forward to the shared mobile entries. They add no
// host_call of their own, because the shared entry already opens the frame where one is used; a
// change in behavior belongs there, so that both platforms get it.
TAVUN_API bool tavun_android_dispatch_key(uint64_t w, uint32_t c, uint32_t k) { return tavun_mobile_dispatch_key(w, c, k); }
TAVUN_API bool tavun_ios_dispatch_key(uint64_t w, uint32_t c, uint32_t k) { return tavun_mobile_dispatch_key(w, c, k); }
TAVUN_API bool tavun_android_dispatch_touch(uint64_t w, int32_t x, int32_t y, uint32_t p) {
    return tavun_mobile_dispatch_touch(w, x, y, p);
}
TAVUN_API bool tavun_ios_dispatch_touch(uint64_t w, int32_t x, int32_t y, uint32_t p) {
    return tavun_mobile_dispatch_touch(w, x, y, p);
}
TAVUN_API uint64_t tavun_android_get_active_window(void) { return tavun_mobile_get_active_window(); }
TAVUN_API uint64_t tavun_ios_get_active_window(void) { return tavun_mobile_get_active_window(); }
// Reads through the same shared entry as the iOS name, so there is one redraw state and not one
// for each platform.
TAVUN_API bool tavun_android_needs_redraw(void) { return tavun_mobile_needs_redraw(); }
TAVUN_API bool tavun_ios_needs_redraw(void) { return tavun_mobile_needs_redraw(); }
// The result and both size outputs come unchanged from the shared entry, so null has to be handled
// here too.
TAVUN_API const uint32_t* tavun_android_render_frame(uint64_t w, int32_t* width, int32_t* height) {
    return tavun_mobile_render_frame(w, width, height);
}
TAVUN_API const uint32_t* tavun_ios_render_frame(uint64_t w, int32_t* width, int32_t* height) {
    return tavun_mobile_render_frame(w, width, height);
}
TAVUN_API void tavun_android_resize_window(uint64_t w, int32_t width, int32_t height) {
    tavun_mobile_resize_window(w, width, height);
}
TAVUN_API void tavun_ios_resize_window(uint64_t w, int32_t width, int32_t height) {
    tavun_mobile_resize_window(w, width, height);
}
// As with the shared entry, 0 is also what a raised error gives.
TAVUN_API int64_t tavun_android_type_text(uint64_t w, const char* text) { return tavun_mobile_type_text(w, text); }
TAVUN_API int64_t tavun_ios_type_text(uint64_t w, const char* text) { return tavun_mobile_type_text(w, text); }

}  // extern "C"
