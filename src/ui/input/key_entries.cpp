// The keyboard entries: key presses, typed characters, input-method
// compositions and host editor snapshots, with the entry protocol of
// input.h around their handlers (keyboard.h).
#include <algorithm>

#include "support/ascii.h"
#include "ui/cocoa/cocoa.h"
#include "ui/input/clipboard.h"
#include "ui/input/focus.h"
#include "ui/input/keyboard.h"
#include "ui/mod/notify.h"
#include "ui/uixml/record.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::input {

namespace {

// Takes keyboard input from the host or a script, settles what needs a context borrow of its own,
// and passes the rest to the handlers through enter. A key press is normalized, tried as a copy of
// the window selection, then as an Escape that drops that selection, and only then dispatched.
// Typed characters are checked and encoded here before they reach the focused editor. The entries
// use Repaint::Own, because those that want a repaint mark it themselves before the handler runs.
// Handlers only queue callbacks, which run after the borrow has ended.
bool refused_code_point(uint32_t c) {
    if (c >= 0xD800 && c <= 0xDFFF) return true;  // a surrogate
    if (c > 0x10FFFF) return true;
    // Tab is the one control character below 32 that passes; line feed (10) and carriage return
    // (13) are refused as text.
    if (c < 32 && c != 9) return true;
    return c >= 127 && c <= 159;
}

// Expects a code point that refused_code_point let through, since it does not check for surrogates
// or the upper limit itself. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
std::string utf8_of(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

}  // namespace

// The window text selection: Command+C copies its selected bytes when they
// are not empty and it belongs to this window; Escape discards it when it
// belongs to this window and the window shows no overlay at all.
std::optional<std::string> selection_copy_text(WidgetId window) {
    return with_context([&](UiContext& ctx) -> std::optional<std::string> {
        if (!ctx.selection || ctx.selection->window != window) return std::nullopt;
        std::string text = ctx.selection->selected_text();
        if (text.empty()) return std::nullopt;
        return text;
    });
}
bool escape_clears_selection(WidgetId window) {
    return with_context([&](UiContext& ctx) {
        // Key handling erases overlays from a window's list but leaves the map entry, so an empty
        // list has to count as no overlay.
        if (auto it = ctx.overlays.find(window); it != ctx.overlays.end() && !it->second.empty()) return false;
        if (!ctx.selection || ctx.selection->window != window) return false;
        ctx.selection.reset();
        return true;
    });
}

bool accepts_image_paste() {
    return with_context([](UiContext& ctx) {
        if (!ctx.focus) return false;
        WidgetNode* n = ctx.find(*ctx.focus);
        // Asks for an enabled widget with an image-paste callback; the kind checks below then
        // limit it to text widgets that can be edited.
        if (!n || !n->enabled || !n->slot(Slot::PasteImage)) return false;
        if (auto* f = std::get_if<kinds::TextField>(&n->kind)) return !f->editor.read_only;
        if (auto* a = std::get_if<kinds::TextArea>(&n->kind)) return !a->editor.read_only;
        return false;
    });
}

bool key_down(WidgetId window, const std::string& key, uint32_t modifiers) {
    uixml::record_key(key, modifiers);
    mark_render_dirty();
    const std::string name = normalize_key(key);
    // The modifier test is exact, so Shift+Command+C does not copy the selection. With nothing
    // selected in this window the key goes on to the normal dispatch, where a focused text widget
    // can take it.
    if (name == "C" && modifiers == MOD_PRIMARY)
        if (std::optional<std::string> text = tavun::gc::with_native_borrow([&] { return selection_copy_text(window); })) {
            clipboard_set(*text);
            return true;
        }
    // Settled before enter, because accepts_image_paste borrows the context and a second borrow
    // inside the handler would be fatal. The clipboard is asked for an image only when the key and
    // the focused widget already fit.
    const bool image_paste = name == "V" && modifiers == MOD_PRIMARY && accepts_image_paste() && clipboard_has_image();
    // An Escape that drops the selection ends here: the focus stays and no key callback sees it.
    if (name == "Escape" && escape_clears_selection(window)) {
        mark_render_dirty();
        mark_mobile_dirty();
        return true;
    }
    const bool result = enter(Repaint::Own, [&](UiContext& ctx, Actions& out) {
        set_headless_hint(ctx.headless);
        return dispatch_key(ctx, window, name, modifiers, image_paste, out);
    });
    // Needed even when no action was queued: moving a menu highlight, for example, changes the
    // tree without a callback, and run_actions notifies only for a list that is not empty.
    notify_ui_updated();
    return result;
}

bool char_input(WidgetId, uint32_t c) {
    uixml::record_char(c);
    mark_render_dirty();
    // Comes after the recording, so a refused character is still recorded and still marks a
    // repaint.
    if (refused_code_point(c)) return false;
    const std::string bytes = utf8_of(c);
    const bool result = enter(Repaint::Own, [&](UiContext& ctx, Actions& out) {
        set_headless_hint(ctx.headless);
        // In this handler false means that no editable widget has the focus, while true also
        // covers characters swallowed behind a dialog, a sheet or a covering widget.
        if (!ctx.focus) return false;
        WidgetNode* n = ctx.find(*ctx.focus);
        if (!n) return false;
        // Typing behind an open dialog or sheet, or into a widget covered
        // wholly, goes nowhere.
        if (covered(ctx, *ctx.focus)) return true;
        if (const OptId w = ctx.window_of(*ctx.focus)) {
            if (!keyboard_reaches(ctx, *w, *ctx.focus)) return true;
            if (const OptId sheet = modal_sheet(ctx, *w); sheet && !ctx.is_ancestor_or_self(*sheet, *ctx.focus))
                return true;
        }
        text::TextEdit* ed = nullptr;
        if (auto* f = std::get_if<kinds::TextField>(&n->kind)) ed = &f->editor;
        else if (auto* a = std::get_if<kinds::TextArea>(&n->kind)) ed = &a->editor;
        if (!ed) return false;
        // A typed character ends a running composition, even when the insert below changes
        // nothing.
        ed->marked.clear();
        if (ed->insert(bytes)) {
            keep_caret_visible(*n);
            change_action(*n, out);
        }
        return true;
    });
    if (result) notify_ui_updated();
    return result;
}

void ime_composition(WidgetId, const std::string& text) {
    mark_render_dirty();
    enter(Repaint::Own, [&](UiContext& ctx, Actions&) { set_composition(ctx, text); });
    notify_ui_updated();
}

bool apply_editor_state(WidgetId widget, uint64_t revision, const std::string& text, int32_t start, int32_t end) {
    const bool result = enter(Repaint::Own, [&](UiContext& ctx, Actions& out) {
        return editor_state(ctx, widget, revision, text, start, end, out);
    });
    // A rejected snapshot changed nothing, so it notifies nobody.
    if (result) notify_ui_updated();
    return result;
}

uint32_t modifiers_arg(Pval v) {
    // An integer is taken as the bit set itself, unknown bits included, so key callbacks can
    // receive them.
    if (type_code(v) == TAVUN_T_INT) return static_cast<uint32_t>(value::to_int(v));
    if (value::is_nullish(v)) return 0;
    const std::string s = support::ascii_lower(value::to_string_lossy(v));
    // Words are found anywhere in the lowercased text, whatever the separator: "Ctrl+Shift" gives
    // 2 | 1 = 3.
    auto has = [&](std::string_view w) { return s.find(w) != std::string::npos; };
    uint32_t m = 0;
    if (has("shift")) m |= MOD_SHIFT;
    if (has("ctrl") || has("control") || has("cmd")) m |= MOD_PRIMARY;
    if (has("alt")) m |= MOD_OPTION;
    return m;
}

std::optional<Pval> scripted_key_method(WidgetId id, std::string_view lowered, const Pval* args, uint32_t count) {
    // The name must already be in lower case; nullopt tells the caller that this is another
    // method.
    if (lowered != "sendkey" && lowered != "presskey" && lowered != "keypress") return std::nullopt;
    const std::string key = count > 0 && !value::is_nullish(args[0]) ? value::string_arg(args[0]) : std::string();
    const uint32_t mods = count > 1 ? modifiers_arg(args[1]) : 0;
    // The lookup's borrow ends on this line, before key_down takes its own. A widget without a
    // window passes its own id as the window.
    const OptId window = with_context([&](UiContext& ctx) { return ctx.window_of(id); });
    return value::boolean(key_down(window.value_or(id), key, mods));
}

}  // namespace tavun::ui::input
