/*
 * A field or area is painted back to front inside a narrowed clip: selection, then text, then
 * marked text or the caret, with the edit's scroll offset subtracted from the text origin. Caret
 * and anchor are character positions, turned into x offsets by measuring the text before them. The
 * single-line painter measures the string as displayed, while the area first splits the text into
 * visual lines and works within each line's character range. Neither changes the edit state, so
 * the scroll offset must already be up to date.
 */
#include "ui/render/text_inputs.h"

#include <algorithm>
#include <cmath>

#include "font/font.h"
#include "ui/render/geometry.h"
#include "ui/text/text.h"

namespace tavun::ui::render {

namespace {

int32_t font_size_of(const WidgetNode& w) { return w.style.font_size.value_or(14); }
uint32_t text_colour_of(const WidgetNode& w, const theme::Theme& t) { return w.style.colors[1].value_or(t.text); }

// The primary colour at 30 % of its alpha: the selection highlight.
uint32_t selection_colour(const theme::Theme& t) {
    const uint32_t a = static_cast<uint32_t>(std::clamp(std::lround((t.primary >> 24) * 0.3), 0L, 255L));
    return (a << 24) | (t.primary & 0xFFFFFFu);
}

// A rectangle between two logical edges on each axis.
void span_rect(Painter& p, int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t colour) {
    p.rect(left, top, right - left, bottom - top, colour);
}

// The count is in characters, not bytes, and the size is passed unscaled, so the result can be
// added to logical coordinates.
int32_t width_of(std::string_view s, uint32_t chars, int32_t size) {
    return static_cast<int32_t>(text::prefix_width(s, chars, size));
}

}  // namespace

std::string shown_text(const text::TextEdit& edit, bool password) { return edit.display(password); }

void paint_text_field(uint64_t clock_ms, bool headless, Painter& p, const WidgetNode& w, const text::TextEdit& edit,
                      std::string_view placeholder, bool password, int32_t left, int32_t right,
                      const theme::Theme& t, bool focused) {
    const Rect& r = w.rect;
    const int32_t size = font_size_of(w);
    const int32_t th = text_h("", size);
    // If the right edge lies left of the left one, the width becomes 0 and the clip is empty, so
    // the content is not drawn.
    const canvas::Clip saved = p.push_clip(left, r.y, std::max(right, left) - left, r.height);
    const int32_t ty = r.y + (r.height - th) / 2;
    // Marked text in an otherwise empty field must not end here, or the input method's composition
    // would stay invisible behind the placeholder.
    if (edit.text.empty() && edit.marked.empty()) {
        if (!placeholder.empty()) p.text(left, ty, placeholder, size, t.placeholder);
        // An empty focused field shows a steady caret.
        if (focused && !edit.read_only) span_rect(p, left, ty - 1, left + 2, ty + th + 1, t.primary);
        p.restore_clip(saved);
        return;
    }
    // Selection and caret are measured on this string too; for a password they have to follow the
    // bullets, not the hidden characters.
    const std::string s = shown_text(edit, password);
    const int32_t e = left - edit.scroll;
    // The caret may lie on either side of the anchor, hence the min and max. The highlight goes
    // first so that the glyphs stay on top of it.
    if (focused && edit.caret != edit.anchor) {
        const int32_t a = width_of(s, std::min(edit.caret, edit.anchor), size);
        const int32_t b = width_of(s, std::max(edit.caret, edit.anchor), size);
        span_rect(p, e + a, ty - 2, e + b, ty + th + 2, selection_colour(t));
    }
    p.text(e, ty, s, size, text_colour_of(w, t));
    const int32_t cx = e + width_of(s, edit.caret, size);
    if (!edit.marked.empty()) {
        const int32_t mw = p.text_w(edit.marked, size);
        // Marked text is not part of the edit's text, and what follows the caret is not moved
        // aside, so this rectangle covers it before the marked text is drawn there.
        span_rect(p, cx, ty - 1, cx + mw, ty + th + 1, t.surface);
        p.text_styled(cx, ty, edit.marked, size, t.text, false, true);
    } else if (focused && !edit.read_only && caret_on(clock_ms, headless)) {
        span_rect(p, cx, ty - 1, cx + 2, ty + th + 1, t.primary);
    }
    p.restore_clip(saved);
}

void paint_text_area(uint64_t clock_ms, bool headless, Painter& p, const WidgetNode& w, const text::TextEdit& edit,
                     std::string_view placeholder, const theme::Theme& t, bool focused) {
    const Rect& r = w.rect;
    const int32_t size = font_size_of(w);
    const int32_t th = text_h("", size);
    // Line pitch is 1.45 times the font size, so size 14 gives 20.3, rounded to 20; glyphs are
    // centred in that pitch.
    const int32_t lh = static_cast<int32_t>(std::lround(1.45 * size));
    const int32_t inner_top = r.y + 8, inner_bottom = r.y + r.height - 8;
    const canvas::Clip saved = p.push_clip(r.x + 8, r.y + 8, r.width - 16, r.height - 16);
    if (edit.text.empty() && edit.marked.empty()) p.text(r.x + 8, r.y + 8, placeholder, size, t.placeholder);

    const std::vector<text::VisualLine> lines = text::visual_lines(edit.text, size, r.width - 16);
    // Line ranges count characters, so the text is decoded once here and cut by index; cutting the
    // UTF-8 bytes at those positions could split a character.
    const std::u32string chars = text::to_chars(edit.text);
    const uint32_t lo = std::min(edit.caret, edit.anchor), hi = std::max(edit.caret, edit.anchor);
    const int32_t top = r.y + 8 - edit.scroll;
    const uint32_t colour = text_colour_of(w, t);
    auto line_text = [&](const text::VisualLine& l) {
        const size_t a = std::min<size_t>(l.first, chars.size()), b = std::min<size_t>(l.second, chars.size());
        return text::from_chars(std::u32string_view(chars).substr(a, b > a ? b - a : 0));
    };
    for (size_t i = 0; i < lines.size(); i++) {
        // The product is formed in 64 bits because a long text could overflow int32. Lines below
        // the box end the loop before the value is narrowed.
        const int64_t ti64 = int64_t{top} + static_cast<int64_t>(i) * lh;
        if (ti64 > inner_bottom) break;
        const int32_t ti = static_cast<int32_t>(ti64), bi = ti + lh;
        if (bi < inner_top) continue;
        const auto [start, end] = lines[i];
        const std::string L = line_text(lines[i]);
        if (focused && edit.caret != edit.anchor && start < hi && end >= lo) {
            const int32_t a = width_of(L, lo > start ? lo - start : 0, size);
            const int32_t b = width_of(L, std::min(hi, end) - start, size);
            const int32_t width = std::max(b - a, hi > end ? 4 : 0);
            span_rect(p, r.x + 8 + a, ti, r.x + 8 + a + width, bi, selection_colour(t));
        }
        p.text(r.x + 8, ti + (lh - th) / 2, L, size, colour);
    }
    if (focused && !edit.read_only && !lines.empty()) {
        size_t k = lines.size() - 1;
        for (size_t i = 0; i < lines.size(); i++) {
            const auto [start, end] = lines[i];
            const bool next_starts_here = i + 1 < lines.size() && lines[i + 1].first == end;
            if ((start <= edit.caret && edit.caret < end) || (edit.caret == end && !next_starts_here)) {
                k = i;
                break;
            }
        }
        const uint32_t column = edit.caret > lines[k].first ? edit.caret - lines[k].first : 0;
        const int32_t cx = r.x + 8 + width_of(line_text(lines[k]), column, size);
        const int32_t ck = top + static_cast<int32_t>(k) * lh;
        if (!edit.marked.empty())
            p.text_styled(cx, ck + (lh - th) / 2, edit.marked, size, t.text, false, true);
        else if (caret_on(clock_ms, headless))
            span_rect(p, cx, ck + 2, cx + 2, ck + lh - 2, t.primary);
    }
    // The scrollbar lies in the right margin, outside the content clip, so the clip has to be
    // restored before it is drawn.
    p.restore_clip(saved);
    const int64_t content = static_cast<int64_t>(lines.size()) * lh + 8;
    paint_vscrollbar(p, r.x + r.width - 2, r.y + 4, r.height >= 9 ? r.height - 8 : 0,
                     static_cast<int32_t>(std::min<int64_t>(content, INT32_MAX)), edit.scroll, t.text_muted);
}

}  // namespace tavun::ui::render
