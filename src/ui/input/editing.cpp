// The editing keys of a focused TextField or TextArea (keyboard.h): caret
// moves by character, word, line, visual line and page, selection
// extension, deletion, cut, copy and paste, undo and redo, and Enter.
#include <algorithm>

#include "ui/input/clipboard.h"
#include "ui/input/focus.h"
#include "ui/input/keyboard.h"
#include "ui/layout/layout.h"
#include "ui/text/text.h"
#include "value/pval.h"

namespace tavun::ui::input {

namespace {

// Applies one key to the text editor inside a focused field or area. text_key finds the node and
// asks editable for its TextEdit, which holds the text, caret and selection that the key then
// changes. After a handled edit or move it brings the caret into view, and if the text changed,
// change_action queues the change callback. Callbacks and clipboard writes go into out instead of
// running here. The edit pointer leads into the node, so it must not outlive it.
struct Editable {
    text::TextEdit* edit = nullptr;
    bool area = false;
    bool password = false;
    std::optional<Pval> submit;
};

// Other kinds give a null edit, which text_key tests before anything else. A field submits through
// its own callback, an area through the widget's common slot.
Editable editable(WidgetNode& n) {
    if (auto* f = std::get_if<kinds::TextField>(&n.kind)) return {&f->editor, false, f->password, f->on_submit};
    if (auto* a = std::get_if<kinds::TextArea>(&n.kind)) return {&a->editor, true, false, n.slot(Slot::Submit)};
    return {};
}

// Up, Down, PageUp and PageDown in a TextArea: from the caret's x on its
// visual line to the char nearest that x on the target line.
void vertical_move(const WidgetNode& n, text::TextEdit& ed, const std::string& key, bool extend) {
    const int32_t size = font_size_of(n);
    const int32_t lh = layout::line_height(size);
    const std::vector<text::VisualLine> lines = text::visual_lines(ed.text, size, n.rect.width - 16);
    const auto [line, column] = text::visual_pos(lines, ed.caret);
    int64_t step = 1;
    // A page is the number of whole lines that fit, and at least one: height 216 with line height
    // 20 gives (216 - 16) / 20 = 10. The test on lh avoids dividing by zero.
    if (key == "PageUp" || key == "PageDown") step = lh > 0 ? std::max<int64_t>((int64_t{n.rect.height} - 16) / lh, 1) : 1;
    const int64_t count = static_cast<int64_t>(lines.size());
    const bool up = key == "Up" || key == "PageUp";
    // Stops at the first and last line, so Up on the first line keeps the caret on that line.
    const int64_t target = up ? std::max<int64_t>(line - step, 0) : std::min<int64_t>(line + step, count - 1);
    const text::VisualLine cur = lines[line];
    const text::VisualLine dst = lines[static_cast<size_t>(target)];
    // Measured afresh from the caret on each move; no earlier x is remembered.
    const int32_t x = static_cast<int32_t>(
        std::min<uint32_t>(text::prefix_width(text::char_range(ed.text, cur.first, column), column, size), INT32_MAX));
    const std::string target_chars = text::char_range(ed.text, dst.first, dst.second - dst.first);
    // A visual line is a start and an end in characters, and index_at_x counts from the line's
    // start. For a line from 12 to 20, index 3 is caret position 15.
    ed.move_to(dst.first + text::index_at_x(target_chars, x, size), extend);
}

}  // namespace

// Hands over the whole text, not the edit. Kinds other than the two queue nothing.
void change_action(const WidgetNode& n, Actions& out) {
    if (auto* f = std::get_if<kinds::TextField>(&n.kind)) queue_call(out, f->on_change, {text_arg(f->editor.text)});
    else if (auto* a = std::get_if<kinds::TextArea>(&n.kind)) queue_call(out, a->on_change, {text_arg(a->editor.text)});
}

bool text_key(UiContext& ctx, WidgetId id, const std::string& key, uint32_t mods, Actions& out) {
    WidgetNode* n = ctx.find(id);
    if (!n) return false;
    Editable e = editable(*n);
    if (!e.edit) return false;
    text::TextEdit& ed = *e.edit;
    const bool shift = mods & MOD_SHIFT, primary = mods & MOD_PRIMARY;

    // Enter submits a TextArea that has a submit callback, unless a
    // modifier asks for a line break or an input method is composing.
    if (key == "Enter" && e.area && !shift && !primary && ed.marked.empty() && !ed.read_only && e.submit) {
        queue_call(out, e.submit, {text_arg(ed.text)});
        return true;
    }
    if (key == "Enter" && !e.area) {
        // A field's Enter ends here under any modifier, so the line break inserted further down is
        // only for areas.
        queue_call(out, e.submit, {text_arg(ed.text)});
        return true;
    }

    bool changed = false;
    if (primary && key == "A") {
        ed.select_all();
    } else if (primary && key == "C") {
        // A password field's text never leaves it.
        if (ed.has_selection() && !e.password) out.push_back(Action::clipboard(ed.selected_text()));
    } else if (primary && key == "X") {
        if (ed.has_selection() && !e.password) {
            // Taken before the deletion, which would leave nothing selected to copy. The write is
            // queued because clipboard_set borrows the UI context, which is in use here.
            out.push_back(Action::clipboard(ed.selected_text()));
            changed = ed.backspace(false);
        }
    } else if (primary && key == "V") {
        // Uses paste_text, not clipboard_get, since the latter would borrow the UI context again.
        changed = ed.insert(paste_text());
    } else if (primary && key == "Z") {
        changed = shift ? ed.redo() : ed.undo();
    } else if (primary && key == "Y") {
        changed = ed.redo();
    } else if (key == "Left" || key == "Right") {
        const bool left = key == "Left";
        uint32_t target;
        // Without Shift, a selection collapses to the edge on the arrow's side: with anchor 3 and
        // caret 8, Left goes to 3 and Right to 8, and the primary modifier has no effect.
        // Otherwise the caret itself moves; the test for 0 keeps the unsigned position from
        // wrapping.
        if (!ed.has_selection() || shift) {
            if (left) target = primary ? ed.word_left(ed.caret) : (ed.caret > 0 ? ed.caret - 1 : 0);
            else target = primary ? ed.word_right(ed.caret) : ed.caret + 1;
        } else {
            target = left ? std::min(ed.caret, ed.anchor) : std::max(ed.caret, ed.anchor);
        }
        ed.move_to(target, shift);
    } else if (key == "Home") {
        ed.move_to(primary || !e.area ? 0 : ed.line_start(ed.caret), shift);
    } else if (key == "End") {
        ed.move_to(primary || !e.area ? ed.len() : ed.line_end(ed.caret), shift);
    } else if (key == "Up" || key == "Down" || key == "PageUp" || key == "PageDown") {
        // A field has no lines to move between, so the key is left unused.
        if (!e.area) return false;
        vertical_move(*n, ed, key, shift);
    } else if (key == "Backspace") {
        changed = ed.backspace(primary);
    } else if (key == "Delete") {
        changed = ed.delete_forward(primary);
    } else if (key == "Enter") {
        changed = ed.insert("\n");
    } else {
        // A letter without the primary modifier also ends here, unused.
        return false;
    }
    // Runs for each key that gets this far, even a copy; the change callback needs a real change
    // of text, so caret moves do not queue it.
    keep_caret_visible(*n);
    if (changed) change_action(*n, out);
    return true;
}

}  // namespace tavun::ui::input
