// Input-method composition, a host editor's snapshots and the caret
// rectangle of the focused text widget (keyboard.h).
#include <algorithm>
#include <climits>

#include "ui/input/focus.h"
#include "ui/input/keyboard.h"
#include "ui/layout/layout.h"
#include "ui/render/text_inputs.h"
#include "ui/text/text.h"
#include "value/utf8.h"

namespace tavun::ui::input {

namespace {

// Brings text state from outside into the focused text widget's editor and works out where its
// caret is drawn. A composition only replaces the editor's marked text, while a host snapshot
// replaces the whole document, then scrolls to the caret and queues a change callback if something
// changed. The caret rectangle reads the same editor's caret and scroll, and its sums run in 64
// bits until this clamp.
int32_t clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

void set_composition(UiContext& ctx, const std::string& text) {
    if (!ctx.focus) return;
    WidgetNode* n = ctx.find(*ctx.focus);
    if (!n) return;
    if (auto* f = std::get_if<kinds::TextField>(&n->kind)) f->editor.marked = text;
    else if (auto* a = std::get_if<kinds::TextArea>(&n->kind)) a->editor.marked = text;
}

uint32_t char_index_of_utf16(std::string_view text, int64_t units) {
    if (units <= 0) return 0;
    const char* cur = text.data();
    const char* end = cur + text.size();
    uint32_t cp = 0, chars = 0;
    int64_t used = 0;
    while (value::next_utf8_char(cur, end, cp)) {
        // For an "a", an emoji and a "b", offset 2 lies inside the emoji's pair: used goes from 1
        // to 3, so the result is 1. Offset 3 gives 2.
        used += cp > 0xFFFF ? 2 : 1;
        if (used > units) break;  // the char would pass the offset (or the offset lies inside its pair)
        chars++;
    }
    return chars;
}

bool editor_state(UiContext& ctx, WidgetId widget, uint64_t revision, const std::string& text, int32_t start,
                  int32_t end, Actions& out) {
    // The revision must match too, so a snapshot made for an earlier focus of the same widget is
    // dropped.
    if (ctx.focus != widget || ctx.focus_generation != revision) return false;
    text::TextEdit* ed = editable_text_of(ctx, widget);
    if (!ed) return false;
    // The offsets belong to the incoming text, so they are converted against it and not against
    // the editor's present text.
    const bool changed = ed->replace_document(text, char_index_of_utf16(text, start), char_index_of_utf16(text, end));
    WidgetNode* n = ctx.find(widget);
    keep_caret_visible(*n);
    if (changed) change_action(*n, out);
    return true;
}

std::optional<CaretRect> caret_rect(const UiContext& ctx) {
    if (!ctx.focus) return std::nullopt;
    const WidgetNode* n = ctx.find(*ctx.focus);
    if (!n) return std::nullopt;
    const int32_t f = font_size_of(*n);
    const Rect r = n->rect;
    if (auto* tf = std::get_if<kinds::TextField>(&n->kind)) {
        const text::TextEdit& ed = tf->editor;
        // Measures the text as drawn, which for a password field can differ from the stored text.
        const int64_t cx = text::prefix_width(render::shown_text(ed, tf->password), ed.caret, f);
        return CaretRect{clamp32(int64_t{r.x} + cx - ed.scroll + 8), clamp32(int64_t{r.y} + (int64_t{r.height} - f) / 2),
                         clamp32(int64_t{f} + 4)};
    }
    if (auto* ta = std::get_if<kinds::TextArea>(&n->kind)) {
        const text::TextEdit& ed = ta->editor;
        const int64_t lh = layout::line_height(f);
        // The 16 pixels are the 8-pixel inset on both sides; the wrapping width has to agree with
        // the x offset below.
        const std::vector<text::VisualLine> lines = text::visual_lines(ed.text, f, r.width - 16);
        const auto [line, column] = text::visual_pos(lines, ed.caret);
        const uint32_t start = lines.empty() ? 0 : lines[line].first;
        const int64_t x = text::prefix_width(text::char_range(ed.text, start, column), column, f);
        return CaretRect{clamp32(int64_t{r.x} + 8 + x), clamp32(int64_t{r.y} + 8 + int64_t{line} * lh - ed.scroll),
                         clamp32(lh)};
    }
    return std::nullopt;
}

}  // namespace tavun::ui::input
