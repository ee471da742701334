/*
 * Translates pointer, key and text input into feed calls, and reads a window's frame back as a
 * pixel or an encoded image. Input functions hold no context borrow while they call feed, whose
 * handlers may run script callbacks. Reading functions render first, then look up the framebuffer
 * inside a borrow and paint there if rendering left none. encode() and deliver() form a pair: one
 * makes the bytes, the other returns or writes them.
 */
#include "ui/mod/canvas.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "image_codec/codec.h"
#include "sandbox/sandbox.h"
#include "storage/replace_file.h"
#include "ui/api/args.h"
#include "ui/mod/feed.h"
#include "ui/mod/frame.h"
#include "ui/mod/present.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::ui::canvas_entry {

int64_t pointer_event(WidgetId window, std::string_view kind, int32_t x, int32_t y, uint8_t button) {
    if (kind == "down") return feed::pointer_down_at(window, x, y, button, 0);
    if (kind == "move") return feed::pointer_move(window, x, y);
    if (kind == "up") return feed::pointer_up(window, x, y, button);
    // Leaving has no result of its own, so it shares the 0 of unknown kinds.
    if (kind == "leave") feed::pointer_leave(window);
    return 0;
}

// Letters, digits and function keys are found by offset: 70 gives LETTERS[5], "F", and 116 gives
// FKEYS[4], "F5". The views point at static strings and stay valid.
std::string_view key_name(int64_t k) {
    static const char* const DIGITS[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    static const char* const LETTERS[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                          "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
    static const char* const FKEYS[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
    switch (k) {
        case 9: return "Tab";
        case 13: return "Enter";
        case 27: return "Escape";
        case 32: return "Space";
        case 33: return "PageUp";
        case 34: return "PageDown";
        case 35: return "End";
        case 36: return "Home";
        case 37: return "Left";
        case 38: return "Up";
        case 39: return "Right";
        case 40: return "Down";
        case 45: return "Insert";
        default: break;
    }
    if (k >= 48 && k <= 57) return DIGITS[k - 48];
    if (k >= 65 && k <= 90) return LETTERS[k - 65];
    if (k >= 112 && k <= 123) return FKEYS[k - 112];
    return "";
}

bool key_press(WidgetId window, int64_t c, int64_t k) {
    // The order decides which argument wins. Backspace and Delete are tested before the character,
    // and a character of 32 or more hides the key code: 97 with code 65 types "a" and presses no
    // "A" key.
    if (c == 8 || k == 8) return feed::key_down(window, "Backspace", 0);
    if (k == 46) return feed::key_down(window, "Delete", 0);
    if (c >= 32) {
        // Beyond the last Unicode code point; refused before the cast to 32 bits could cut it to
        // another character.
        if (c > 0x10FFFF) return false;
        return feed::char_input(static_cast<uint32_t>(c));
    }
    if (c == 13) return feed::key_down(window, "Enter", 0);
    if (k == 0) return false;
    // A code without a name is still sent on, with an empty key.
    return feed::key_down(window, key_name(k), 0);
}

int64_t type_text(std::string_view text) {
    std::vector<uint32_t> chars;
    // The clear drops whatever the failed decode left, so that no character is typed twice.
    if (!value::utf8::decode(text, chars)) chars.clear(), value::utf8::decode(value::utf8::lossy(text), chars);
    int64_t accepted = 0;
    for (uint32_t c : chars)
        if (feed::char_input(c)) accepted++;
    return accepted;
}

int64_t click(WidgetId window, int32_t x, int32_t y) {
    bool never = with_context([&](UiContext& c) { return present::frame_of(c, window) == nullptr; });
    if (never) present::render(window);
    // The result is that of the press; the release's own result is dropped.
    int64_t r = feed::pointer_down_at(window, x, y, 0, 0);
    feed::pointer_up(window, x, y, 0);
    return r;
}

int64_t pixel(WidgetId window, int64_t x, int64_t y) {
    bool unknown = with_context([&](UiContext& c) { return c.find(window) == nullptr; });
    // 0 also stands for a point outside the frame, so callers cannot tell these from a pixel whose
    // value is 0.
    if (unknown) return 0;
    // The staleness test ends its borrow before render starts, as render is called without one
    // throughout.
    if (with_context([&](UiContext& c) { return present::stale(c, window); })) present::render(window);
    return with_context([&](UiContext& c) -> int64_t {
        if (!present::frame_of(c, window)) present::paint_window(c, window);
        const canvas::Framebuffer* f = present::frame_of(c, window);
        if (!f) return 0;
        // The scaled point is truncated toward zero, then checked as a
        // float: a far-off point must not overflow the conversion to an
        // index (-0.5 at scale 0.5 is device pixel 0).
        float fx = std::trunc(static_cast<float>(x) * c.scale);
        float fy = std::trunc(static_cast<float>(y) * c.scale);
        if (!(fx >= 0 && fy >= 0 && fx < static_cast<float>(f->width) && fy < static_cast<float>(f->height))) return 0;
        auto px = static_cast<int64_t>(fx);
        auto py = static_cast<int64_t>(fy);
        // Checked again as integers, because a very large width or height can round up when
        // converted to float.
        if (px >= f->width || py >= f->height) return 0;
        // Rows lie one after another: in a frame 100 wide, point (5, 2) is index 205. The product
        // is taken in 64 bits.
        return f->pixels[static_cast<size_t>(px + int64_t{f->width} * py)];
    });
}

std::string encode(WidgetId window, bool png) {
    present::render(window);
    return with_context([&](UiContext& c) -> std::string {
        if (!present::frame_of(c, window)) present::paint_window(c, window);
        auto found = c.framebuffers.find(window);
        if (found == c.framebuffers.end()) return {};
        canvas::Framebuffer& f = found->second;
        if (!png) return f.export_ppm();
        auto out = f.export_png(true);
        // A failed PNG export gives the same empty string as a missing frame.
        return out ? std::move(*out) : std::string();
    });
}

// The sandbox check comes before any write, and check_access answers true for a refusal. Empty
// bytes with a path are still written and give 0, not -1.
Pval deliver(const std::string& bytes, Pval path) {
    std::string p = api::entry_string(path);
    if (p.empty()) return value::from_str(bytes);
    if (sandbox::check_access(p, true)) return value::integer(-1);
    // Written through the place the sandbox walks: a link swapped in after
    // the check is never followed.
    if (storage::write_in_place(p, bytes) != 0) return value::integer(-1);
    return value::integer(static_cast<int64_t>(bytes.size()));
}

int64_t focused() {
    // 0 stands for no focus.
    return with_context([](UiContext& c) -> int64_t { return c.focus ? static_cast<int64_t>(*c.focus) : 0; });
}

}  // namespace tavun::ui::canvas_entry
