/*
 * Turns label text, table data and widget rectangles into integer positions for both drawing and
 * hit testing. Buttons and menu titles come in a scaled and a logical form that differ only in how
 * text is measured; the buttons share one placing routine, while the two menu loops repeat the
 * same paddings and must be changed together. Button, menu and rich-text positions are summed in
 * int64_t and narrowed when stored. The table cache is the only state kept between calls, and it
 * relies on the data revision to notice changed cells.
 */
#include "ui/render/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "font/font.h"
#include "ui/refresh/refresh.h"
#include "value/utf8.h"

namespace tavun::ui::render {

namespace {
int32_t width_at(std::string_view s, int32_t size) { return font::measure_text_weighted(s, size, false).first; }

// Counts decoded characters rather than bytes, so a header of two three-byte characters counts as
// 2, not 6. Counting ends at the first decode that fails.
size_t char_count(std::string_view s) {
    const char* cur = s.data();
    const char* end = cur + s.size();
    uint32_t cp = 0;
    size_t n = 0;
    while (value::next_utf8_char(cur, end, cp)) ++n;
    return n;
}

// Converting a NaN or out-of-range float to int32_t is undefined behaviour, so those cases are
// settled before the cast: NaN gives 0 and the rest saturate.
int32_t trunc_sat(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The logical width of a label measured at the device size of a 14 px
// text at `scale` (what Painter::text_px gives).
int32_t scaled_width(float scale, std::string_view s) {
    const int32_t device = round_sat(14.0f * scale);
    // The device size never drops below 6. At scale 1.5 the text is measured at 21, and a device
    // width of 63 comes back as 42 logical pixels.
    const int32_t dw = width_at(s, device < 7 ? 6 : device);
    return round_sat(static_cast<float>(dw) / scale);
}

// Right-aligns the row 24 pixels inside the box, with gaps of 8 and each button at least 80 wide.
// Text widths 30 and 60 in a box at x 0, width 400, give buttons of 80 and 92 and a total of 180;
// they start at 196 and 284, and the last ends at 376. `text_widths` needs one entry per label,
// since both are read by the same index.
std::vector<DialogButton> place_buttons(const std::vector<std::string>& labels, int32_t x, int32_t w,
                                        const std::vector<int32_t>& text_widths) {
    std::vector<DialogButton> out;
    if (labels.empty()) return out;
    int64_t total = 8 * (int64_t(labels.size()) - 1);
    std::vector<int32_t> widths;
    for (int32_t tw : text_widths) {
        widths.push_back(std::max(tw + 32, 80));
        total += widths.back();
    }
    int64_t pos = int64_t{x} + w - total - 24;
    for (size_t i = 0; i < labels.size(); ++i) {
        out.push_back({static_cast<int32_t>(pos), widths[i], labels[i]});
        pos += widths[i] + 8;
    }
    return out;
}

struct CacheEntry {
    uint64_t revision;
    std::vector<int32_t> widths;
};
// Being thread_local, the cache needs no lock, but each thread fills its own copy.
thread_local std::map<std::pair<WidgetId, int32_t>, CacheEntry> COLUMN_CACHE;
}  // namespace

// Splits the width equally unless the first column holds only short content, such as row numbers;
// then that column shrinks to at most 60 and the others share the rest. With width 400 and four
// columns, the equal split is 100 each and the narrow form is 60, 113, 113, 113. Integer division
// may leave a few pixels unused.
std::vector<int32_t> table_columns(const std::vector<std::string>& headers,
                                   const std::vector<std::vector<std::string>>& rows, int32_t width) {
    size_t n = headers.size();
    // Rows may be longer than the header, so the widest row can set the column count; the floor of
    // 1 keeps the division below valid for an empty table.
    for (const auto& r : rows) n = std::max(n, r.size());
    n = std::max<size_t>(n, 1);
    const int32_t equal = static_cast<int32_t>(width / static_cast<int64_t>(n));
    std::vector<int32_t> out(n, equal);
    if (n < 2) return out;
    const int32_t m = std::min(width / 2, 60);
    bool narrow = headers.empty() || (char_count(headers[0]) < 3 && width_at(headers[0], 14) + 12 <= m);
    // Only the first 500 rows are measured, which bounds the cost for long tables. A wide first
    // cell beyond them does not widen the column.
    for (size_t i = 0; narrow && i < rows.size() && i < 500; ++i) {
        if (rows[i].empty()) continue;
        if (width_at(rows[i][0], 14) + 12 > m) narrow = false;
    }
    if (!narrow) return out;
    const int64_t rest = int64_t{width} - m;
    const int32_t other = rest < 11 ? 10 : static_cast<int32_t>(rest / static_cast<int64_t>(n - 1));
    out.assign(n, other);
    out[0] = m;
    return out;
}

std::vector<int32_t> table_columns_cached(WidgetId table, const std::vector<std::string>& headers,
                                          const std::vector<std::vector<std::string>>& rows, int32_t width) {
    const uint64_t rev = refresh::data_revision();
    const auto key = std::make_pair(table, width);
    auto it = COLUMN_CACHE.find(key);
    // The revision is stored in the entry, not in the key, so an outdated entry is overwritten in
    // place instead of piling up beside the new one.
    if (it != COLUMN_CACHE.end() && it->second.revision == rev) return it->second.widths;
    std::vector<int32_t> widths = table_columns(headers, rows, width);
    if (COLUMN_CACHE.size() >= 128) COLUMN_CACHE.clear();
    COLUMN_CACHE[key] = CacheEntry{rev, widths};
    return widths;
}

size_t table_cache_size() { return COLUMN_CACHE.size(); }

std::vector<DialogButton> dialog_buttons(const Painter& p, const std::vector<std::string>& labels, int32_t x,
                                         int32_t w) {
    return dialog_buttons_at(p.scale, labels, x, w);
}

std::vector<DialogButton> dialog_buttons_at(float scale, const std::vector<std::string>& labels, int32_t x,
                                            int32_t w) {
    std::vector<int32_t> tw;
    for (const auto& l : labels) tw.push_back(scaled_width(scale, l));
    return place_buttons(labels, x, w, tw);
}

std::vector<DialogButton> dialog_buttons_logical(const std::vector<std::string>& labels, int32_t x, int32_t w) {
    std::vector<int32_t> tw;
    for (const auto& l : labels) tw.push_back(width_at(l, 14));
    return place_buttons(labels, x, w, tw);
}

std::vector<MenuSlot> menubar_slots(const Painter& p, const std::vector<Menu>& menus, int32_t x) {
    return menubar_slots_at(p.scale, menus, x);
}

std::vector<MenuSlot> menubar_slots_at(float scale, const std::vector<Menu>& menus, int32_t x) {
    std::vector<MenuSlot> out;
    int64_t pos = int64_t{x} + 4;
    for (const auto& m : menus) {
        const int32_t w = scaled_width(scale, m.title) + 20;
        out.push_back({static_cast<int32_t>(pos), w});
        pos += w;
    }
    return out;
}

std::vector<MenuSlot> menubar_slots_logical(const std::vector<Menu>& menus, int32_t x) {
    std::vector<MenuSlot> out;
    int64_t pos = int64_t{x} + 4;
    for (const auto& m : menus) {
        const int32_t w = width_at(m.title, 14) + 20;
        out.push_back({static_cast<int32_t>(pos), w});
        pos += w;
    }
    return out;
}

// The thumb's length is the visible share of the viewport, at least 24 but never longer than the
// viewport. With viewport 200, content 1000 and offset 400, the length is 40 and the position 400
// * 160 / 800 = 80. At the last offset, 800, the position is 160 and the thumb ends exactly at
// 200.
std::optional<std::pair<int32_t, int32_t>> scroll_thumb(int32_t v, int32_t c, int32_t o) {
    if (v <= 0 || v >= c) return std::nullopt;
    const float fv = static_cast<float>(v);
    int32_t len = trunc_sat(fv * fv / static_cast<float>(c));
    if (len < 24) len = 24;
    if (len > v) len = v;
    const int64_t range = std::max<int64_t>(int64_t{c} - v, 1);
    const int32_t pos =
        trunc_sat(static_cast<float>(o) * static_cast<float>(v - len) / static_cast<float>(range));
    return std::make_pair(pos, len);
}

void paint_vscrollbar(Painter& p, int32_t r, int32_t t, int32_t v, int32_t c, int32_t o, uint32_t colour) {
    if (v < 1 || v >= c) return;
    auto thumb = scroll_thumb(v, c, o);
    if (!thumb) return;
    const auto [pos, len] = *thumb;
    // Only the alpha byte is scaled, so an opaque colour goes from 255 to 140 and keeps its RGB.
    const int32_t a = std::clamp(round_sat(static_cast<float>(colour >> 24) * 0.55f), 0, 255);
    const uint32_t k = p.faded((static_cast<uint32_t>(a) << 24) | (colour & 0xFFFFFFu));
    const int32_t x0 = p.R(r - 8), x1 = p.R(r - 2);
    const int32_t y0 = p.R(t + pos + 2), y1 = p.R(t + pos + len - 2);
    p.fb.fill_rounded_rect_aa(x0, y0, x1 - x0, y1 - y0, p.R(3), k);
}

// Breaks spans into words and places them left to right, wrapping at `mw`. A space stays at the
// front of the word after it, so "a b" becomes "a" and " b". Each span is flushed at its end, so a
// run never mixes two styles, and a line may break where two spans meet even without a space.
std::vector<RichRun> richtext_layout(const std::vector<RichSpan>& spans, int32_t x0, int32_t y0, int32_t mw) {
    std::vector<RichRun> out;
    int32_t lh = 0;
    // The tallest span sets one line height for the whole text. Sizes 14 and 20 together give 29
    // for every line; a span without a size counts as 20.
    for (const auto& s : spans) lh = std::max(lh, s.size ? round_sat(static_cast<float>(*s.size) * 1.45f) : 20);
    int64_t px = x0, py = y0;
    for (size_t si = 0; si < spans.size(); ++si) {
        const RichSpan& span = spans[si];
        const int32_t fs = span.size.value_or(14);
        const int32_t ag = text_h("", fs);
        std::string buf;
        auto place = [&] {
            if (buf.empty()) return;
            int32_t w = width_at(buf, fs);
            // The first word on a line is placed even when it is wider than `mw`; wrapping it
            // would only leave an empty line. After a wrap one leading space is dropped and the
            // word is measured again, so the new line starts flush.
            if (px > x0 && px + w > int64_t{x0} + mw) {
                px = x0;
                py += lh;
                if (buf[0] == ' ') {
                    buf.erase(0, 1);
                    w = width_at(buf, fs);
                }
            }
            if (!buf.empty()) {
                RichRun run;
                run.text = buf;
                run.span = si;
                run.x = static_cast<int32_t>(px);
                run.y = static_cast<int32_t>(py + (lh - ag) / 2);
                run.width = w;
                run.line_height = lh;
                run.on_click = span.on_click;
                run.span_text = span.text;
                run.color = span.color;
                run.size = span.size;
                run.bold = span.bold;
                run.italic = span.italic;
                run.underline = span.underline;
                out.push_back(std::move(run));
                px += w;
            }
            buf.clear();
        };
        const char* cur = span.text.data();
        const char* end = cur + span.text.size();
        while (cur < end) {
            const char* start = cur;
            uint32_t cp = 0;
            if (!value::next_utf8_char(cur, end, cp)) break;
            if (cp == '\n') {
                place();
                px = x0;
                py += lh;
            } else if (cp == ' ') {
                // Flushing only when the buffer ends in a non-space keeps consecutive spaces
                // together, in front of the next word.
                if (!buf.empty() && buf.back() != ' ') place();
                buf.push_back(' ');
            } else {
                buf.append(start, static_cast<size_t>(cur - start));
            }
        }
        place();
    }
    return out;
}

bool point_visible(const UiContext& ctx, WidgetId id, int32_t x, int32_t y) {
    // The walk starts at the widget itself, and a missing node anywhere on the way up counts as
    // not visible. Right and bottom edges are exclusive.
    OptId cur = id;
    while (cur) {
        const WidgetNode* n = ctx.find(*cur);
        if (!n) return false;
        const WidgetKind k = n->kind_of();
        if (k == WidgetKind::ScrollView || k == WidgetKind::Window) {
            const Rect& r = n->rect;
            if (!(r.x <= x && int64_t{x} < int64_t{r.x} + r.width && r.y <= y && int64_t{y} < int64_t{r.y} + r.height))
                return false;
        }
        cur = n->parent;
    }
    return true;
}

std::pair<bool, int32_t> scroll_range(const UiContext& ctx, WidgetId id) {
    const WidgetNode* n = ctx.find(id);
    if (!n) return {false, 0};
    const auto& pad = n->style.padding;
    int64_t top = int64_t{n->rect.y} + pad[0];
    int64_t bottom = int64_t{n->rect.y} + n->rect.height - pad[2];
    auto clamp32 = [](int64_t v) {
        return static_cast<int32_t>(
            std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    };
    // Only a widget with a pinned horizontal scrollbar is cut to the inner boxes of its enclosing
    // ScrollViews. If its own inner box ends at 600 and an ancestor's at 400, the returned bottom
    // is 400, which keeps the bar in view.
    if (n->pinned_horizontal_scrollbar) {
        OptId cur = n->parent;
        while (cur) {
            const WidgetNode* a = ctx.find(*cur);
            if (!a) return {false, clamp32(bottom)};
            if (a->kind_of() == WidgetKind::ScrollView) {
                const auto& ap = a->style.padding;
                top = std::max(top, int64_t{a->rect.y} + ap[0]);
                bottom = std::min(bottom, int64_t{a->rect.y} + a->rect.height - ap[2]);
            }
            cur = a->parent;
        }
    }
    return {bottom - top > 11, clamp32(bottom)};
}

}  // namespace tavun::ui::render
