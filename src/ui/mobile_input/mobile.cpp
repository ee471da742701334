/*
 * Turns the host's plain C-style calls into calls on the input, drawing and refresh modules, and
 * packs the answers into integers, pointers and a Snapshot. Context state is read or changed in
 * short with_context borrows; events, queue draining and rendering run after the borrow has ended,
 * since a second exclusive borrow is fatal. frame() moves time and runs queued work, and
 * render_frame() then hands out pixels. Text goes round a loop: snapshot() gives widget,
 * generation and positions, and apply() takes them back with the edited text.
 */
#include "ui/mobile_input/mobile.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "ui/anim/anim.h"
#include "ui/input/focus.h"
#include "ui/input/keyboard.h"
#include "ui/mod/canvas.h"
#include "ui/mod/feed.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/mod/present.h"
#include "ui/mod/queue.h"
#include "ui/refresh/refresh.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::ui::mobile {

namespace {

using Clock = std::chrono::steady_clock;
// Guards g_start and is held only while it is set and copied, never while callbacks run.
std::mutex g_start_lock;
// Empty until the first frame() call, whose time becomes zero for the realtime clock.
std::optional<Clock::time_point> g_start;

thread_local std::string t_snapshot_text;

// The characters of a (lossy-decoded) text.
std::vector<uint32_t> chars_of(std::string_view text) {
    std::vector<uint32_t> out;
    if (!value::utf8::decode(text, out)) value::utf8::decode(value::utf8::lossy(text), out);
    return out;
}

}  // namespace

// A count past the end gives the length of the whole text. For one BMP character followed by one
// above 0xFFFF, chars = 2 gives 1 + 2 = 3.
int32_t utf16_units(std::string_view text, uint32_t chars) {
    int64_t units = 0;
    uint32_t seen = 0;
    for (uint32_t c : chars_of(text)) {
        if (seen++ >= chars) break;
        units += c >= 0x10000 ? 2 : 1;
    }
    return static_cast<int32_t>(std::min<int64_t>(units, INT32_MAX));
}

int32_t to_logical(int32_t v, float scale) {
    float q = static_cast<float>(v) / scale;
    // Only 0 divided by a zero scale gets here with an ordinary scale; any other value over zero
    // is infinite and saturates below.
    if (std::isnan(q)) return 0;
    float r = std::round(q);
    // The range is tested before the cast, because converting an out-of-range float to int32_t is
    // undefined. As a float this literal is 2147483648, the first value that does not fit.
    if (r >= 2147483647.0f) return INT32_MAX;
    if (r <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(r);
}

void set_scale(float scale) {
    // NaN is handled first because std::clamp would let it through.
    float s = std::isnan(scale) ? 1.0f : std::clamp(scale, 0.5f, 4.0f);
    with_context([&](UiContext& c) { c.scale = s; });
    notify_ui_updated();
}

bool resize_window(WidgetId window, int32_t width, int32_t height) {
    bool changed = with_context([&](UiContext& c) {
        WidgetNode* n = c.find(window);
        auto* w = n ? std::get_if<kinds::Window>(&n->kind) : nullptr;
        // The stored size is the raw one the host sent, so repeating a negative size also counts
        // as unchanged. Without a Window node only 400 by 300 counts as unchanged.
        if (w ? (w->width == width && w->height == height) : (width == 400 && height == 300)) return false;
        if (n) {
            n->rect.width = std::max(width, 0);
            n->rect.height = std::max(height, 0);
        }
        if (w) {
            w->width = width;
            w->height = height;
        }
        // Layout comes before the focus handling, so that scrolling works from the new rectangles.
        c.compute_layout(window, 0, 0, width, height);
        // The soft keyboard may have covered the focused field: it keeps
        // its caret in view and its scroll views bring it back.
        if (c.focus) {
            if (WidgetNode* f = c.find(*c.focus)) input::keep_caret_visible(*f);
            input::scroll_into_view(c, *c.focus);
        }
        return true;
    });
    if (changed) notify_ui_updated();
    return changed;
}

// The first call only starts the clock. Later calls advance by the gap between real time and the
// UI clock: 116 ms elapsed against a clock of 100 advances 16.
int32_t frame() {
    Clock::time_point start;
    bool first = false;
    {
        std::lock_guard<std::mutex> g(g_start_lock);
        if (!g_start) {
            g_start = Clock::now();
            first = true;
        }
        start = *g_start;
    }
    if (!first) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        uint64_t now = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
        uint64_t clock = with_context([](UiContext& c) { return c.clock; });
        // Comparing first keeps the unsigned subtraction from wrapping when the UI clock is ahead
        // of real time; nothing advances then.
        if (now > clock) anim::advance_realtime(now - clock);
    }
    // Drained before the delay is asked for, so that refreshes requested by queued callbacks count
    // in the answer.
    queue::drain();
    std::optional<uint64_t> delay = with_context([](UiContext& c) { return refresh::next_delay(c); });
    gc_safepoint();
    if (!delay) return -1;
    // -1 means nothing is due. Longer delays are capped so that none can turn negative and be
    // taken for it.
    return static_cast<int32_t>(std::min<uint64_t>(*delay, INT32_MAX));
}

void tick(uint32_t ms) { anim::advance(ms); }

// The pixels are not copied: the pointer leads into the context's framebuffer and must not be kept
// across a later render. On nullptr, width and height are left unwritten.
const uint32_t* render_frame(WidgetId window, int32_t* width, int32_t* height) {
    present::render(window);
    const canvas::Framebuffer* f = with_context([&](UiContext& c) { return present::frame_of(c, window); });
    if (!f) return nullptr;
    if (width) *width = f->width;
    if (height) *height = f->height;
    // Taken only when pixels are handed out, so a call that finds no frame leaves the flag alone.
    take_mobile_dirty();
    return f->pixels.data();
}

WidgetId active_window() {
    return with_context([](UiContext& c) -> WidgetId { return c.current_window.value_or(0); });
}

bool dispatch_touch(WidgetId window, int32_t x, int32_t y, uint32_t phase) {
    // Read in a borrow of its own, because the feed calls below must run outside one. At scale 2,
    // a touch at 300 becomes 150.
    float scale = with_context([](UiContext& c) { return c.scale; });
    int32_t lx = to_logical(x, scale), ly = to_logical(y, scale);
    switch (phase) {
        case 0: return feed::pointer_down_at(window, lx, ly, 0, 1) != 0;
        case 1: return feed::pointer_move(window, lx, ly) != 0;
        case 2: return feed::pointer_up(window, lx, ly, 0) != 0;
        case 4:
            // A cancel drops the press without sending pointer_up, and only if this window holds
            // the pointer. The repaint notice goes out either way.
            with_context([&](UiContext& c) {
                if (c.pointer_window != window) return;
                c.pressed_widget.reset();
                c.pressed_button = NO_BUTTON;
                c.press = PointerPress{};
            });
            notify_paint_updated();
            return false;
        default: {
            // Any other phase is a whole tap at one point, sent with the touch flag at 0; the
            // answer is that of the press.
            bool pressed = feed::pointer_down_at(window, lx, ly, 0, 0) != 0;
            feed::pointer_up(window, lx, ly, 0);
            return pressed;
        }
    }
}

bool dispatch_key(WidgetId window, uint32_t character, uint32_t key_code) {
    return canvas_entry::key_press(window, character, key_code);
}

// An open overlay other than a tooltip gets Escape, and that result is final: the app's "back"
// hook runs only when there is no such overlay.
bool dispatch_back() {
    OptId escape_in = with_context([](UiContext& c) -> OptId {
        if (!c.current_window) return std::nullopt;
        auto it = c.overlays.find(*c.current_window);
        if (it == c.overlays.end()) return std::nullopt;
        for (const Overlay& o : it->second)
            if (o.kind != Overlay::Tooltip) return c.current_window;
        return std::nullopt;
    });
    if (escape_in) return feed::key_down(*escape_in, "Escape", 0);
    return fire_app_hook("back");
}

// The window is ignored, since feed::char_input takes none.
int64_t type_text(WidgetId, const char* text) {
    if (!text) return 0;
    return canvas_entry::type_text(value::utf8::lossy(text));
}

void set_composition(const char* text) {
    feed::ime_composition(text ? value::utf8::lossy(text) : std::string());
    mark_mobile_dirty();
}

bool wants_keyboard() {
    return with_context([](UiContext& c) { return c.focus && editable_text_of(c, *c.focus) != nullptr; });
}

std::optional<std::array<float, 3>> caret_rect() {
    std::optional<feed::CaretRect> r = feed::caret_rect();
    if (!r) return std::nullopt;
    return std::array<float, 3>{r->x, r->y, r->height};
}

Snapshot snapshot() {
    return with_context([](UiContext& c) {
        Snapshot s;
        // Set even when nothing editable is focused; widget then stays 0 and traits 0.
        s.generation = c.focus_generation;
        if (!c.focus) return s;
        text::TextEdit* e = editable_text_of(c, *c.focus);
        if (!e) return s;
        WidgetNode* n = c.find(*c.focus);
        s.widget = *c.focus;
        // NULs are left out because the text reaches the host as a NUL-terminated string.
        for (char ch : e->text)
            if (ch != '\0') s.text += ch;
        s.anchor = utf16_units(e->text, e->anchor);
        s.caret = utf16_units(e->text, e->caret);
        // Bits add up: a text area with a submit callback gives 1 + 2 + 8 = 11, a password field 1
        // + 4 = 5.
        s.traits = 1;
        // Bit 3: a TextArea whose Enter key has a callback, kept in the
        // node's submit slot where onSubmit stores it.
        if (std::holds_alternative<kinds::TextArea>(n->kind)) {
            s.traits |= 2;
            const std::optional<Pval>& submit = n->slot(Slot::Submit);
            if (submit && type_code(*submit) != TAVUN_T_NULL) s.traits |= 8;
        }
        if (auto* f = std::get_if<kinds::TextField>(&n->kind); f && f->password) s.traits |= 4;
        return s;
    });
}

// The pointer holds until the next call on the same thread, which replaces the string.
const char* keep_snapshot_text(std::string text) {
    t_snapshot_text = std::move(text);
    return t_snapshot_text.c_str();
}

bool apply(WidgetId widget, uint64_t generation, const char* text, int32_t anchor, int32_t caret) {
    // Null is refused, while an empty string is passed on as an edit.
    if (!text) return false;
    // The keyboard module's edit entry: the focus and generation checks,
    // the positions from UTF-16, the change callback and the notification.
    return input::apply_editor_state(widget, generation, value::utf8::lossy(text), std::max(anchor, 0),
                                     std::max(caret, 0));
}

}  // namespace tavun::ui::mobile
