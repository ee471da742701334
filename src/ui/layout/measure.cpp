/*
 * Finds the size a widget wants at an offered width by walking down the tree: `compute` picks a
 * rule by the widget's kind and asks `measure` for the children. `measure` looks in the thread's
 * cache first; on a miss it goes through `measure_content` to `compute`, applies the style's
 * limits with `detail::constrain` and stores the result. Nested calls share the cache through
 * `detail::PassScope`, and the next outermost scope abandons it by moving to a new pass number.
 * Sums are built in 64 bits and narrowed with `detail::sat`, since margins, spacings and child
 * sizes can add up past an int32.
 */
#include <algorithm>
#include <unordered_map>

#include "device/camera.h"
#include "font/font.h"
#include "image_codec/codec.h"
#include "sandbox/sandbox.h"
#include "ui/layout/detail.h"
#include "ui/layout/layout.h"
#include "ui/markdown/markdown.h"
#include "ui/text/text.h"
#include "ui/video/player.h"

namespace tavun::ui::layout {

using detail::pad_h;
using detail::pad_v;
using detail::sat;
using detail::trunc_f;

namespace {

// Per widget the (offered width, size) answers of this pass, in an
// open-addressing table by widget id whose storage later passes reuse (a
// slot belongs to the pass whose number it holds). A widget is offered few
// distinct widths: the first ones are kept in the slot, more in a list.
struct MeasureCache {
    static constexpr size_t INLINE = 3;
    // `count` is the number of answers held in both places, so a count of 4 means three in `first`
    // and one in `more`. A fresh slot has pass 0, which never equals the cache's pass because that
    // starts at 1 and only rises; such a slot reads as free.
    struct Slot {
        WidgetId id = 0;
        uint64_t pass = 0;
        uint32_t count = 0;
        std::pair<int32_t, Size> first[INLINE];
        std::vector<std::pair<int32_t, Size>> more;
    };
    // Number of open scopes on this thread; only the step from 0 to 1 starts a new pass.
    int depth = 0;
    uint64_t pass = 1;
    // Slots claimed in the current pass, not the slots that hold leftovers of earlier ones; `get`
    // decides on growing by it.
    size_t used = 0;
    // The length is 0 or a power of two (1024, then doubled), because probing wraps with `size -
    // 1` as a bit mask.
    std::vector<Slot> slots;

    // Frees every slot at once without touching any: their pass numbers no longer match. The cost
    // is the same however many widgets the last pass measured.
    void clear() {
        pass++;
        used = 0;
    }
    // Multiplies to spread neighbouring ids apart, then drops the low 20 bits of the product,
    // which depend on the low bits of the id alone.
    static size_t home(WidgetId id, size_t mask) { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> 20) & mask; }
    // The widget's slot of this pass, or null.
    Slot* find(WidgetId id) {
        // With no slots the mask would wrap round to the largest size_t and the probe would index
        // outside the vector.
        if (slots.empty()) return nullptr;
        const size_t mask = slots.size() - 1;
        for (size_t i = home(id, mask);; i = (i + 1) & mask) {
            Slot& s = slots[i];
            // A slot of another pass ends the search as an empty one would. That is sound because
            // nothing is removed during a pass, so a probe chain has no gaps, and `get` keeps
            // enough slots free for the loop to end.
            if (s.pass != pass) return nullptr;
            if (s.id == id) return &s;
        }
    }
    // The widget's slot of this pass, made empty when new.
    Slot& get(WidgetId id) {
        // Keeps the table at most half full, counting the widget that may be added. With 1024
        // slots, a call made while 512 are used doubles it first. Growing moves the slots, so
        // references and pointers from earlier `find` or `get` calls become invalid.
        if ((used + 1) * 2 > slots.size()) grow();
        const size_t mask = slots.size() - 1;
        for (size_t i = home(id, mask);; i = (i + 1) & mask) {
            Slot& s = slots[i];
            if (s.pass != pass) {
                s.id = id;
                s.pass = pass;
                s.count = 0;
                // The list may still hold answers of an earlier pass; emptying it keeps its
                // storage for reuse.
                s.more.clear();
                used++;
                return s;
            }
            if (s.id == id) return s;
        }
    }
    // Rehashes the entries of the current pass and drops older ones. `used` stays as it is,
    // because the number of live entries does not change.
    void grow() {
        std::vector<Slot> old = std::move(slots);
        slots.clear();
        slots.resize(std::max<size_t>(old.size() * 2, 1024));
        const size_t mask = slots.size() - 1;
        for (Slot& o : old) {
            if (o.pass != pass) continue;
            for (size_t i = home(o.id, mask);; i = (i + 1) & mask)
                if (slots[i].pass != pass) {
                    // The move carries the pass number along, which marks the target slot as taken
                    // for the entries that follow.
                    slots[i] = std::move(o);
                    break;
                }
        }
    }
    // Matches the exact offered width, with no rounding to a near one. The result points into the
    // slot, so copy it before anything else is measured.
    static const Size* lookup(const Slot& s, int32_t available) {
        const uint32_t n = std::min<uint32_t>(s.count, INLINE);
        for (uint32_t i = 0; i < n; i++)
            if (s.first[i].first == available) return &s.first[i].second;
        for (const auto& [a, size] : s.more)
            if (a == available) return &size;
        return nullptr;
    }
    // Does not look for an existing answer of the same width; the caller adds only after a failed
    // lookup.
    static void add(Slot& s, int32_t available, Size size) {
        if (s.count < INLINE) s.first[s.count] = {available, size};
        else s.more.emplace_back(available, size);
        s.count++;
    }
};

// One cache and one counter per thread, so neither needs a lock, and a pass on one thread cannot
// see another's answers.
thread_local MeasureCache cache;
thread_local uint64_t computations = 0;

bool bounded(int32_t w) { return w < UNBOUNDED; }

int32_t text_width(std::string_view s, int32_t size, bool bold) {
    return font::measure_text_weighted(s, size, bold).first;
}

// Returns at least one line: empty text gives one empty line, and a trailing newline gives an
// empty last line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

// `inner` only tells whether there is a limit; the wrapping itself uses `y_width`, the same width
// floored at 0. The widget's own font size goes before the style's, and 14 is used when neither is
// set.
Size measure_text_kind(const WidgetNode& n, const kinds::Text& t, int32_t inner, int32_t y_width) {
    const WidgetStyle& s = n.style;
    int32_t size = t.font_size > 0 ? t.font_size : (s.font_size ? *s.font_size : 14);
    bool bold = t.bold || s.bold;
    std::vector<std::string> lines =
        bounded(inner) ? text::wrap_lines_weighted(t.text, size, y_width, bold) : split_lines(t.text);
    int32_t width = sat(int64_t{widest_line(lines, size, bold).value_or(0)} + pad_h(s));
    int32_t lh = line_height(size);
    int64_t height;
    // Two lines at size 14 take 2 x 20 + 8 = 48 plus padding. A single line has no extra 8 but a
    // least height instead: 28 below size 19, and 36 from there on.
    if (lines.size() >= 2) {
        height = int64_t{pad_v(s)} + int64_t{lh} * static_cast<int64_t>(lines.size()) + 8;
    } else {
        height = int64_t{pad_v(s)} + std::max(lh, size < 19 ? 28 : 36);
    }
    return Size{width, sat(height)};
}

// Treats all spans as one text of regular weight at the largest span size, so mixed sizes are
// measured as if everything had the biggest one. Without a limit the text counts as one line.
Size measure_rich(const WidgetNode& n, const kinds::RichText& r, int32_t inner, int32_t y_width) {
    int32_t size = spans_font_size(r.spans).value_or(14);
    std::string all = spans_text(r.spans);
    std::vector<std::string> lines;
    if (bounded(inner)) {
        lines = text::wrap_lines_weighted(all, size, y_width, false);
    } else {
        lines.push_back(all);
    }
    int32_t width = sat(int64_t{widest_line(lines, size, false).value_or(0)} + pad_h(n.style));
    // At size 12 one line is 17 + 8 = 25, which the floor raises to 28.
    int64_t body = std::max<int64_t>(int64_t{line_height(size)} * static_cast<int64_t>(lines.size()) + 8, 28);
    return Size{width, sat(pad_v(n.style) + body)};
}

Size measure_grid(const UiContext& ctx, const WidgetNode& n, const kinds::Grid& g, int32_t inner, int32_t y_width) {
    bool is_bounded = bounded(inner);
    int32_t c = grid_columns(g.breakpoints, g.columns, is_bounded ? y_width : UNBOUNDED);
    // At 300 wide with 3 columns and spacing 10, each column gets (300 - 20) / 3 = 93. `c` is at
    // least 1, which both this division and the row loop below depend on.
    int32_t col_w = is_bounded ? std::max<int32_t>(sat((int64_t{y_width} - int64_t{c - 1} * g.spacing) / c), 0) : 120;
    std::vector<WidgetId> kids = visible_children(ctx, g.children);
    int64_t total = 0;
    size_t rows = 0;
    for (size_t i = 0; i < kids.size(); i += static_cast<size_t>(c)) {
        int32_t row_h = 0;
        // A row is as tall as its tallest child at the column width; the last row may hold fewer
        // than `c` children.
        for (size_t k = i; k < kids.size() && k < i + static_cast<size_t>(c); k++)
            row_h = std::max(row_h, measure(ctx, kids[k], col_w).height);
        total += row_h;
        rows++;
    }
    if (rows > 1) total += int64_t{g.spacing} * static_cast<int64_t>(rows - 1);
    int64_t width = is_bounded ? y_width : int64_t{col_w} * c;
    return Size{sat(width + pad_h(n.style)), sat(total + pad_v(n.style))};
}

Size measure_wrap(const UiContext& ctx, const WidgetNode& n, const kinds::Wrap& w, int32_t inner, int32_t y_width) {
    int64_t line = bounded(inner) ? y_width : 600;
    int64_t x = 0, widest = 0, line_h = 0, total = 0;
    for (WidgetId c : visible_children(ctx, w.children)) {
        Size cs = measure(ctx, c, static_cast<int32_t>(line));
        // Breaks only when something already stands on the line, so a child wider than the whole
        // line gets its own line without an empty one before it.
        if (x > 0 && x + cs.width > line) {
            total += line_h + w.run_spacing;
            x = 0;
            line_h = 0;
        }
        x += cs.width;
        // Taken before the spacing is added, so the gap after a line's last child does not count.
        // On a line of 100 with spacing 10, three children 40 wide give 40, then 90, then a break,
        // and `widest` is 90.
        widest = std::max(widest, x);
        line_h = std::max<int64_t>(line_h, cs.height);
        x += w.spacing;
    }
    // The loop adds a line's height only when it breaks, so the last line is added here; with no
    // children just the padding remains.
    return Size{sat(widest + pad_h(n.style)), sat(total + line_h + pad_v(n.style))};
}

Size measure_image(const kinds::Image& im, int32_t a) {
    // With both sides given the file is not read at all.
    if (im.width > 0 && im.height > 0) return Size{im.width, im.height};
    // An image that cannot be loaded is measured as 100 by 100.
    std::pair<int32_t, int32_t> nat = image_natural_size(im.source).value_or(std::make_pair(100, 100));
    float nw = static_cast<float>(nat.first), nh = static_cast<float>(nat.second);
    // The missing side follows the natural proportions: a 200 x 100 image given width 50 is 100 x
    // 50 / 200 = 25 high. The floor of 1 keeps a zero width from dividing.
    if (im.width > 0) return Size{im.width, trunc_f(nh * static_cast<float>(im.width) / std::max(nw, 1.0f))};
    if (im.height > 0) return Size{trunc_f(nw * static_cast<float>(im.height) / std::max(nh, 1.0f)), im.height};
    // A narrower offer shrinks the image in proportion, but a wider one never enlarges it.
    if (bounded(a) && a < nat.first)
        return Size{a, trunc_f(nh * static_cast<float>(a) / std::max(nw, 1.0f))};
    return Size{nat.first, nat.second};
}

// Video and CameraView: an aspect (height over width) and a natural width.
Size measure_aspect(const WidgetStyle& s, float r, int32_t width_if_free) {
    // A fixed width decides first and a fixed height alone gives the width: with `r` 0.75, width
    // 320 gives height 240, and height 300 gives width 400. The 0.01 floor below keeps a zero
    // aspect from dividing.
    if (s.width) return Size{*s.width, s.height ? *s.height : trunc_f(r * static_cast<float>(*s.width))};
    if (s.height) return Size{trunc_f(static_cast<float>(*s.height) / std::max(r, 0.01f)), *s.height};
    return Size{width_if_free, trunc_f(r * static_cast<float>(width_if_free))};
}

// The content height of a MarkdownView laid out at `width`.
int32_t markdown_height(const WidgetNode& n, const kinds::MarkdownView& md, int32_t width) {
    int32_t size = n.style.font_size ? *n.style.font_size : 14;
    auto blocks = markdown::parse_cached(md.source);
    // Runs the real Markdown layout at the origin and keeps only its height, so the measured
    // height follows the wrapping at this width.
    return markdown::layout(*blocks, 0, 0, width, size, md.checklist_state, font::measure_scaled(1.0f)).height;
}


// Sizes by kind. `a` is the width offered to the widget, while `inner` is the room for its
// content: a fixed style width replaces `a` before the padding comes off. With a fixed width of
// 200 and 20 of padding `inner` is 180 whatever is offered.
Size compute(const UiContext& ctx, const WidgetNode& n, int32_t a) {
    const WidgetStyle& s = n.style;
    int32_t ph = pad_h(s), pv = pad_v(s);
    int32_t inner = sat(int64_t{s.width ? *s.width : a} - ph);
    int32_t y_width = std::max(inner, 0);
    auto bounded_or = [&](int32_t dflt) { return bounded(a) ? a : dflt; };
    return std::visit(
        [&](const auto& k) -> Size {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, kinds::Window>) {
                return Size{k.width, k.height};
            } else if constexpr (std::is_same_v<K, kinds::Column>) {
                std::vector<WidgetId> kids = visible_children(ctx, k.children);
                int64_t w = 0, h = 0;
                for (WidgetId c : kids) {
                    // Used without a null test, as `visible_children` returns only ids that were
                    // found and the tree does not change meanwhile.
                    const WidgetNode* cn = ctx.find(c);
                    // Margins are indexed top 0, right 1, bottom 2, left 3.
                    int64_t ml = cn->style.margin[3], mr = cn->style.margin[1];
                    Size cs = measure(ctx, c, sat(std::max<int64_t>(y_width - ml - mr, 0)));
                    w = std::max(w, cs.width + ml + mr);
                    h += cs.height + int64_t{cn->style.margin[0]} + cn->style.margin[2];
                }
                if (!kids.empty()) h += int64_t{k.spacing} * static_cast<int64_t>(kids.size() - 1);
                return Size{sat(w + ph), sat(h + pv)};
            } else if constexpr (std::is_same_v<K, kinds::Row>) {
                std::vector<WidgetId> kids = visible_children(ctx, k.children);
                std::vector<Size> sizes;
                std::vector<float> weights;
                sizes.reserve(kids.size());
                weights.reserve(kids.size());
                int64_t w = 0, used = 0;
                bool flexible = false;
                for (WidgetId c : kids) {
                    const WidgetNode* cn = ctx.find(c);
                    // First asks for the natural size with no limit; the height found here holds
                    // only if the child is not squeezed later.
                    Size cs = measure(ctx, c, UNBOUNDED);
                    const int64_t margins = int64_t{cn->style.margin[3]} + cn->style.margin[1];
                    const float weight = detail::flex_weight(*cn, false, !s.no_stretch);
                    w += cs.width + margins;
                    // A flexible child adds just its margins to `used`, as its width comes out of
                    // what is left. `w` counts it at its natural width.
                    used += (weight > 0 ? 0 : cs.width) + margins;
                    flexible = flexible || weight > 0;
                    sizes.push_back(cs);
                    weights.push_back(weight);
                }
                const int64_t gaps = kids.empty() ? 0 : int64_t{k.spacing} * static_cast<int64_t>(kids.size() - 1);
                w += gaps;
                // Where the Row will be arranged at a known width, its
                // flexible children get the shares arranging gives them: one
                // squeezed below its natural width is as tall as it is at its
                // share (a text wraps there), and so is the Row.
                const int32_t row_width = detail::constrain(s, Size{a, 0}).width;
                if (flexible && bounded(row_width)) {
                    // What the flexible children divide among them: in a Row 300 wide with no
                    // padding, gaps of 10 and 90 used, 200 is free. If the fixed children already
                    // fill the Row it is 0, not negative.
                    const int64_t free = std::max<int64_t>(int64_t{row_width} - ph - gaps - used, 0);
                    const std::vector<int32_t> shares = detail::flex_shares(weights, sat(free));
                    // Only heights are replaced here, so the Row still reports the sum of the
                    // natural widths. `weights`, `shares` and `sizes` share the index of `kids`.
                    for (size_t i = 0; i < kids.size(); i++)
                        if (weights[i] > 0 && shares[i] < sizes[i].width)
                            sizes[i].height = measure(ctx, kids[i], shares[i]).height;
                }
                int64_t h = 0;
                for (size_t i = 0; i < kids.size(); i++) {
                    const WidgetNode* cn = ctx.find(kids[i]);
                    h = std::max(h, sizes[i].height + int64_t{cn->style.margin[0]} + cn->style.margin[2]);
                }
                return Size{sat(w + ph), sat(h + pv)};
            } else if constexpr (std::is_same_v<K, kinds::Stack>) {
                // Children overlap, so the Stack is as large as the farthest edge: a child 50 wide
                // placed at left 30 asks for 80. A child without a left or top position counts
                // from 0.
                int64_t w = 0, h = 0;
                for (WidgetId c : visible_children(ctx, k.children)) {
                    const WidgetNode* cn = ctx.find(c);
                    Size cs = measure(ctx, c, y_width);
                    int64_t left = cn->position && cn->position->left ? *cn->position->left : 0;
                    int64_t top = cn->position && cn->position->top ? *cn->position->top : 0;
                    w = std::max(w, cs.width + left);
                    h = std::max(h, cs.height + top);
                }
                return Size{sat(w + ph), sat(h + pv)};
            } else if constexpr (std::is_same_v<K, kinds::Grid>) {
                return measure_grid(ctx, n, k, inner, y_width);
            } else if constexpr (std::is_same_v<K, kinds::Wrap>) {
                return measure_wrap(ctx, n, k, inner, y_width);
            } else if constexpr (std::is_same_v<K, kinds::Container>) {
                if (!k.child) return Size{ph, pv};
                Size cs = measure_with_margins(ctx, *k.child, y_width);
                return Size{sat(int64_t{ph} + cs.width), sat(int64_t{pv} + cs.height)};
            } else if constexpr (std::is_same_v<K, kinds::Spacer>) {
                return Size{};
            } else if constexpr (std::is_same_v<K, kinds::Divider>) {
                // A horizontal divider fills the offered width, and falls back to 1 when there is
                // no limit to fill.
                return k.vertical ? Size{1, 24} : Size{bounded_or(1), 1};
            } else if constexpr (std::is_same_v<K, kinds::Text>) {
                return measure_text_kind(n, k, inner, y_width);
            } else if constexpr (std::is_same_v<K, kinds::RichText>) {
                return measure_rich(n, k, inner, y_width);
            } else if constexpr (std::is_same_v<K, kinds::Button>) {
                int32_t size = s.font_size ? *s.font_size : 15;
                // A label 60 wide without padding gives 92, or 114 with an icon.
                int64_t w = int64_t{label_width(k.text, size)} + 32 + ph + (k.icon ? 22 : 0);
                return Size{sat(w), 36};
            } else if constexpr (std::is_same_v<K, kinds::Link>) {
                int32_t size = s.font_size ? *s.font_size : 14;
                return Size{sat(int64_t{label_width(k.text, size)} + ph), 24};
            } else if constexpr (std::is_same_v<K, kinds::IconButton>) {
                return Size{k.label.empty() ? 36 : sat(int64_t{label_width(k.label, 14)} + 44), 36};
            } else if constexpr (std::is_same_v<K, kinds::Icon>) {
                return Size{sat(int64_t{k.size} + ph), sat(int64_t{k.size} + pv)};
            } else if constexpr (std::is_same_v<K, kinds::TextField>) {
                // Needs no test for an unlimited offer: `UNBOUNDED` is larger than 200, so the
                // minimum is then 200.
                return Size{std::min(a, 200), 32};
            } else if constexpr (std::is_same_v<K, kinds::TextArea>) {
                return Size{std::min(a, 240), sat(20 * int64_t{std::max(k.rows, 1)} + 16)};
            } else if constexpr (std::is_same_v<K, kinds::Image>) {
                return measure_image(k, a);
            } else if constexpr (std::is_same_v<K, kinds::Video>) {
                // The source's size once the player knows it, 320 x 180 before.
                const auto [vw, vh] = video::natural_size(n.id);
                float r = static_cast<float>(vh) / static_cast<float>(std::max(vw, 1));
                return measure_aspect(s, r, bounded(a) ? std::min(vw, a) : vw);
            } else if constexpr (std::is_same_v<K, kinds::Canvas>) {
                return Size{k.width, k.height};
            } else if constexpr (std::is_same_v<K, kinds::CameraView>) {
                // The aspect of the camera's newest frame; 0.75 before the
                // first one.
                float r = 0.75f;
                // A negative index skips the lookup, as the cast to unsigned would turn it into a
                // huge one.
                if (k.camera >= 0)
                    if (auto frame = device::camera::latest_frame(static_cast<uint64_t>(k.camera)))
                        r = frame_aspect(static_cast<int32_t>(std::min<uint32_t>(frame->width, INT32_MAX)),
                                         static_cast<int32_t>(std::min<uint32_t>(frame->height, INT32_MAX)));
                return measure_aspect(s, r, bounded(a) ? std::min(a, 640) : 320);
            } else if constexpr (std::is_same_v<K, kinds::WebView>) {
                return Size{s.width ? *s.width : bounded_or(480), s.height ? *s.height : 320};
            } else if constexpr (std::is_same_v<K, kinds::ScrollView>) {
                // The children are not measured, so the size does not follow the content.
                return Size{std::min(a, 400), 120};
            } else if constexpr (std::is_same_v<K, kinds::Checkbox> || std::is_same_v<K, kinds::Radio>) {
                return Size{sat(int64_t{label_width(k.text, 14)} + 26 + ph), 28};
            } else if constexpr (std::is_same_v<K, kinds::Switch>) {
                return Size{k.text.empty() ? sat(44 + int64_t{ph}) : sat(int64_t{label_width(k.text, 14)} + 52 + ph),
                            28};
            } else if constexpr (std::is_same_v<K, kinds::Slider>) {
                return Size{std::min(a, 200), 32};
            } else if constexpr (std::is_same_v<K, kinds::Picker>) {
                std::optional<int32_t> w = widest_option(k.options);
                // 108 stands in when there are no options to take a width from.
                return Size{w ? sat(int64_t{*w} + 48) : 108, 32};
            } else if constexpr (std::is_same_v<K, kinds::Spinner>) {
                if (k.circular) {
                    int32_t side = s.width ? *s.width : 32;
                    return Size{side, side};
                }
                return Size{std::min(a, 200), 8};
            } else if constexpr (std::is_same_v<K, kinds::Table>) {
                return Size{bounded_or(400), sat(38 * static_cast<int64_t>(k.rows.size()) + 38)};
            } else if constexpr (std::is_same_v<K, kinds::ListView>) {
                return Size{bounded_or(300), 200};
            } else if constexpr (std::is_same_v<K, kinds::TreeView>) {
                // At least one row, so an empty tree still has a height of 28; the upper bound
                // keeps the cast and the product within an int64.
                uint64_t rows = std::clamp<uint64_t>(count_visible_tree(k.roots), 1, INT32_MAX);
                return Size{bounded_or(240), sat(static_cast<int64_t>(rows) * 28)};
            } else if constexpr (std::is_same_v<K, kinds::SplitView>) {
                return Size{bounded_or(400), 300};
            } else if constexpr (std::is_same_v<K, kinds::MenuBar>) {
                return Size{a, 30};
            } else if constexpr (std::is_same_v<K, kinds::Dialog>) {
                return Size{400, 200};
            } else if constexpr (std::is_same_v<K, kinds::Popover>) {
                // Takes no room where it stands in the tree; its box comes from `popover_box`.
                return Size{};
            } else {
                // A new widget kind without a branch above stops the build here instead of being
                // measured as Markdown.
                static_assert(std::is_same_v<K, kinds::MarkdownView>);
                int32_t w = bounded(inner) ? y_width : 300;
                int32_t content = markdown_height(n, k, w);
                return Size{sat(int64_t{w} + ph), std::max(sat(int64_t{content} + pv + 8), 32)};
            }
        },
        n.kind);
}

}  // namespace

// Scopes nest on a thread, and an inner one must not start a new pass, or it would throw away the
// answers its callers are still collecting.
detail::PassScope::PassScope() {
    if (cache.depth++ == 0) cache.clear();
}

// Nothing is measured between passes and the next outermost scope starts a
// new pass, so the answers of this one need no clearing here.
detail::PassScope::~PassScope() { --cache.depth; }

uint64_t measure_computations() { return computations; }

// Size 14 gives 20.3, so 20; size 19 gives 27.55, so 28.
int32_t line_height(int32_t size) { return trunc_f(std::round(static_cast<float>(size) * 1.45f)); }

// Does not look up or store its own answer, so each call on a visible widget computes and counts
// again; the children still go through `measure` and its cache.
Size measure_content(const UiContext& ctx, WidgetId id, int32_t available) {
    detail::PassScope scope;
    const WidgetNode* n = ctx.find(id);
    if (!n || !n->visible) return Size{};
    computations++;
    return compute(ctx, *n, available);
}

Size measure(const UiContext& ctx, WidgetId id, int32_t available) {
    detail::PassScope scope;
    const WidgetNode* n = ctx.find(id);
    if (!n || !n->visible) return Size{};
    if (const MeasureCache::Slot* known = cache.find(id))
        if (const Size* size = MeasureCache::lookup(*known, available)) return *size;
    // The cached answer already includes the style's limits. `known` must not be used after this
    // call, since measuring the children can move the slots.
    Size out = detail::constrain(n->style, measure_content(ctx, id, available));
    // `measure_content` may have grown the table: look the slot up again.
    MeasureCache::add(cache.get(id), available, out);
    return out;
}

Size measure_with_margins(const UiContext& ctx, WidgetId id, int32_t available) {
    const WidgetNode* n = ctx.find(id);
    // A widget that is not found has no margins to read, and `measure` gives it 0 by 0.
    if (!n) return measure(ctx, id, std::max(available, 0));
    const auto& m = n->style.margin;
    // Offered 100 with margins of 10 left and 20 right, the widget is measured at 70; if it takes
    // 60, the answer is 90. Margins wider than the offer leave 0.
    Size s = measure(ctx, id, sat(std::max<int64_t>(int64_t{available} - m[3] - m[1], 0)));
    return Size{sat(int64_t{s.width} + m[3] + m[1]), sat(int64_t{s.height} + m[0] + m[2])};
}

// Keeps the list's order and drops ids that are missing or hidden. Callers in this file
// dereference the found nodes unchecked, so this filter has to stay.
std::vector<WidgetId> visible_children(const UiContext& ctx, const std::vector<WidgetId>& ids) {
    std::vector<WidgetId> out;
    for (WidgetId id : ids) {
        const WidgetNode* n = ctx.find(id);
        if (n && n->visible) out.push_back(id);
    }
    return out;
}

// A label of several lines is as wide as its widest line, measured in regular weight.
int32_t label_width(std::string_view text, int32_t size) {
    return widest_line(split_lines(text), size, false).value_or(0);
}

// Null only for an empty list, which differs from lines that are all 0 wide; the Picker relies on
// this through `widest_option`.
std::optional<int32_t> widest_line(const std::vector<std::string>& lines, int32_t size, bool bold) {
    std::optional<int32_t> out;
    for (const std::string& l : lines) {
        int32_t w = text_width(l, size, bold);
        if (!out || w > *out) out = w;
    }
    return out;
}

std::optional<int32_t> widest_option(const std::vector<std::string>& options) {
    std::optional<int32_t> out;
    for (const std::string& o : options) {
        int32_t w = label_width(o, 14);
        if (!out || w > *out) out = w;
    }
    return out;
}

std::string spans_text(const std::vector<RichSpan>& spans) {
    std::string out;
    for (const RichSpan& s : spans) out += s.text;
    return out;
}

// Spans without a size are passed over; null means that none has one, and the caller then picks
// its default.
std::optional<int32_t> spans_font_size(const std::vector<RichSpan>& spans) {
    std::optional<int32_t> out;
    for (const RichSpan& s : spans)
        if (s.size && (!out || *s.size > *out)) out = s.size;
    return out;
}

// With breakpoints (800, 4), (400, 2) and a default of 1, width 900 gives 4, 500 gives 2 and 300
// gives 1. List order decides: with (400, 2) first, 900 would give 2. An unbounded width takes 4
// and ignores the default, which then counts only when there are no breakpoints.
int32_t grid_columns(const std::vector<std::pair<int32_t, uint64_t>>& breakpoints, uint64_t default_count,
                     int32_t width) {
    uint64_t c = default_count;
    if (bounded(width)) {
        for (const auto& [min_width, count] : breakpoints) {
            if (min_width <= width) {
                c = count;
                break;
            }
        }
    } else if (!breakpoints.empty()) {
        c = 0;
        for (const auto& bp : breakpoints) c = std::max(c, bp.second);
    }
    // Counts beyond what a signed 32-bit width division takes are capped.
    return static_cast<int32_t>(std::clamp<uint64_t>(c, 1, INT32_MAX));
}

std::shared_ptr<const image_codec::RgbaImage> load_named_image(const std::string& source) {
    if (source.empty()) return nullptr;
    // A path the sandbox refuses is an image that does not load.
    if (sandbox::check_access(source, sandbox::Access::Read)) return nullptr;
    // Must stay after the sandbox check: the cache is shared, so asking it first could hand out an
    // image whose path is refused here.
    auto img = image_codec::load_cached(source);
    if (!img) return nullptr;
    return img.value();
}

// Empty for an image that is refused or does not decode alike, so callers cannot tell the two
// apart.
std::optional<std::pair<int32_t, int32_t>> image_natural_size(const std::string& source) {
    std::shared_ptr<const image_codec::RgbaImage> img = load_named_image(source);
    if (!img) return std::nullopt;
    return std::make_pair(static_cast<int32_t>(img->width), static_cast<int32_t>(img->height));
}

// Height over width, so 640 x 480 gives 0.75; a width of 0 is divided as 1.
float frame_aspect(int32_t width, int32_t height) {
    return static_cast<float>(height) / static_cast<float>(width == 0 ? 1 : width);
}

// A collapsed node counts itself but not what is below it: an expanded root with two collapsed
// children gives 3, and collapsing the root gives 1.
uint64_t count_visible_tree(const std::vector<TreeNode>& nodes) {
    uint64_t n = 0;
    for (const TreeNode& t : nodes) {
        n++;
        if (t.expanded) n += count_visible_tree(t.children);
    }
    return n;
}

}  // namespace tavun::ui::layout
