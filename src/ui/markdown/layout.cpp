/*
 * Turns parsed blocks into positioned text runs and decorations, top to bottom, by filling lines
 * greedily against a measure the caller supplies. layout walks the blocks, picks a font size and
 * left edge for each and hands its spans to a Flow, which appends runs to the shared Layout and
 * returns the bottom y from which the next block is placed. Code blocks bypass Flow, as their
 * lines are not wrapped. Positions are absolute, counted from the x0 and y0 passed in.
 */
#include <algorithm>
#include <cmath>

#include "ui/markdown/markdown.h"
#include "value/utf8.h"

namespace tavun::ui::markdown {

namespace {

// Line height for a font size, 1.45 times it and rounded: 14 gives 20.3, so 20.
int32_t lh(int32_t size) { return static_cast<int32_t>(std::round(static_cast<float>(size) * 1.45f)); }

bool cjk(uint32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFF00 && c <= 0xFFEF);
}

bool all_white(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::string rtrim_ws(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
    return std::string(s.substr(0, e));
}

std::string ltrim_ws(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) b++;
    return std::string(s.substr(b));
}

// Cuts text into the pieces between which a line may break. A space ends its token and stays in
// it, so the tokens joined give the decoded text back; a cjk character stands alone and allows a
// break on either side. "ab cd" gives "ab " and "cd", and the second of two spaces in a row
// becomes a token of its own.
std::vector<std::string> tokens(std::string_view text) {
    support::work::add(support::work::MARKDOWN_STEPS, text.size());
    std::vector<uint32_t> cs;
    if (!value::utf8::decode(text, cs)) value::utf8::decode(value::utf8::lossy(text), cs);
    std::vector<std::string> out;
    std::string cur;
    for (uint32_t c : cs) {
        if (c == ' ') {
            cur += ' ';
            out.push_back(std::move(cur));
            cur.clear();
        } else if (cjk(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so cur is cleared before it is used
            // again.
            cur.clear();
            std::string one;
            value::utf8::append(one, c);
            out.push_back(std::move(one));
        } else {
            value::utf8::append(cur, c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Lays one block's spans between left and right. It holds references to the Layout and the
// measure, so it must not outlive either; layout makes a new one for each block.
struct Flow {
    Layout& out;
    const MeasureFn& measure;
    int32_t left, right;
    int32_t font_size;
    bool heading;
    uint8_t quote = 0, checked = 0;

    int32_t width(std::string_view s, bool bold) const {
        support::work::add(support::work::MARKDOWN_STEPS, s.size());
        // The cap keeps a huge measured width inside int32_t with room left to add the code
        // padding.
        return static_cast<int32_t>(std::min<uint32_t>(measure(s, font_size, bold), INT32_MAX / 4));
    }

    // Lays the spans out from (left, y); the block's bottom.
    int32_t run(const std::vector<Span>& spans, int32_t y) {
        int32_t x = left, h = 0;
        size_t line_first = out.runs.size();
        // Lines up the bottoms of the current line's runs at height h. It has to run before h and
        // line_first are reset for the next line. One Flow has one font_size, so the shift comes
        // to zero here.
        auto settle = [&] {
            support::work::add(support::work::MARKDOWN_STEPS, out.runs.size() - line_first);
            for (size_t k = line_first; k < out.runs.size(); k++) out.runs[k].y += h - out.runs[k].line_height;
        };
        for (size_t si = 0; si < spans.size(); si++) {
            const Span& sp = spans[si];
            bool bold = heading || sp.bold;
            int32_t extra = sp.code ? 4 : 0;
            for (std::string& tok : tokens(sp.text)) {
                // wt leaves out trailing blanks, so a space may hang past right without forcing a
                // wrap: with right 100 and x 60, a token 45 wide, but 40 without its space, still
                // fits. A token at the start of a line is placed however wide it is, since
                // wrapping there would gain no room.
                int32_t w = width(tok, bold), wt = width(rtrim_ws(tok), bold);
                if (x > left && int64_t{x} + wt + extra > right) {
                    settle();
                    y += h;
                    x = left;
                    h = 0;
                    line_first = out.runs.size();
                    // A blank that would not fit is dropped instead of opening the new line.
                    if (all_white(tok)) continue;
                }
                // With no run on this line yet, leading blanks are removed and the width is
                // measured again for the shorter text.
                if (out.runs.size() == line_first) {
                    tok = ltrim_ws(tok);
                    if (tok.empty()) continue;
                    w = width(tok, bold);
                }
                h = std::max(h, lh(font_size));
                w += extra;
                if (out.runs.size() > line_first) {
                    Run& last = out.runs.back();
                    // Tokens of one span on one line join into one run; the
                    // span is known by its index, never compared by its text.
                    if (last.span == si && last.font_size == font_size && int64_t{last.x} + last.width == x) {
                        support::work::add(support::work::MARKDOWN_STEPS, tok.size());
                        last.text += tok;
                        last.width += w;
                        x += w;
                        continue;
                    }
                }
                Run r;
                r.text = std::move(tok);
                r.span = si;
                r.link = sp.link;
                // Only the span's own bold is stored. Heading text is measured as bold too, but
                // carries that through r.heading.
                r.bold = sp.bold;
                r.italic = sp.italic;
                r.code = sp.code;
                r.strike = sp.strike;
                r.x = x;
                r.y = y;
                r.width = w;
                r.line_height = lh(font_size);
                r.font_size = font_size;
                r.heading = heading ? 1 : 0;
                r.quote = quote;
                r.checked = checked;
                out.runs.push_back(std::move(r));
                x += w;
            }
        }
        settle();
        // A block without any text still takes the height of one line.
        if (out.runs.size() == line_first && h == 0) h = lh(font_size);
        return y + h;
    }
};

}  // namespace

Layout layout(const std::vector<Block>& blocks, int32_t x0, int32_t y0, int32_t width, int32_t d,
              const std::map<uint64_t, bool>& checklist, const MeasureFn& measure) {
    Layout out;
    const int32_t w = std::max(width, 40);
    // With d 14 this gives a gap of 9, code_size 13 and box 15; the lower bounds take over at
    // small font sizes.
    const int32_t gap = std::max(2 * d / 3, 6);
    const int32_t code_size = std::max(d - 1, 10);
    const int32_t box = std::max(d + 1, 12);
    const int32_t right = x0 + w;
    int32_t y = y0, bottom = y0;
    const int heading_extra[] = {0, 12, 8, 5, 3, 1, 0};
    for (size_t bi = 0; bi < blocks.size(); bi++) {
        const Block& b = blocks[bi];
        if (bi > 0) {
            bool both = std::holds_alternative<block::ListItem>(b) &&
                        std::holds_alternative<block::ListItem>(blocks[bi - 1]);
            y = bottom + (both ? 3 : gap);
        }
        if (const auto* p = std::get_if<block::Paragraph>(&b)) {
            bottom = Flow{out, measure, x0, right, d, false}.run(p->spans, y);
        } else if (const auto* h = std::get_if<block::Heading>(&b)) {
            // The clamp keeps the index inside heading_extra, where entry 0 is only padding. Level
            // 1 at d 14 is set at size 26.
            int level = std::clamp(h->level, 1, 6);
            bottom = Flow{out, measure, x0, right, d + heading_extra[level], true}.run(h->spans, y);
            if (level <= 2) {
                out.decorations.push_back(deco::HeadingRule{x0, bottom + 2, w});
                bottom += 5;
            }
        } else if (const auto* li = std::get_if<block::ListItem>(&b)) {
            // Each nesting level moves the marker by 20, so depth 2 at x0 0 gives 40. The depth is
            // capped before the 64-bit multiplication, which therefore cannot overflow.
            int32_t marker = static_cast<int32_t>(
                std::min<int64_t>(int64_t{x0} + 20 * static_cast<int64_t>(std::min<uint64_t>(li->depth, 1u << 20)),
                                  INT32_MAX / 2));
            int32_t text_x;
            uint8_t checked = 0;
            if (li->checkbox != 2) {
                auto found = checklist.find(li->task_index);
                // A state in checklist wins over the one written in the text; without an entry the
                // item's own checkbox counts.
                checked = found != checklist.end() ? (found->second ? 1 : 0) : li->checkbox;
                out.decorations.push_back(deco::Checkbox{li->task_index, marker + 2, y + (lh(d) - box) / 2, box, checked});
                text_x = marker + box + 10;
            } else if (li->ordered) {
                std::string label = std::to_string(li->number) + ".";
                out.decorations.push_back(deco::Number{label, marker, y, d});
                // Labels up to 14 wide share one text edge, at marker + 20; wider ones push their
                // text right.
                text_x = marker + std::max(static_cast<int32_t>(measure(label, d, false)), 14) + 6;
            } else {
                out.decorations.push_back(deco::Bullet{li->depth, marker + 6, y + lh(d) / 2});
                text_x = marker + 18;
            }
            Flow f{out, measure, text_x, right, d, false};
            f.checked = checked;
            bottom = f.run(li->spans, y);
        } else if (const auto* q = std::get_if<block::Quote>(&b)) {
            Flow f{out, measure, x0 + 12, right, d, false};
            f.quote = 1;
            bottom = f.run(q->spans, y);
            // Pushed after the text because the bar's height is known only once the lines are laid
            // out.
            out.decorations.push_back(deco::QuoteBar{x0, y, bottom - y});
        } else if (const auto* c = std::get_if<block::Code>(&b)) {
            std::vector<std::string> lines;
            size_t start = 0;
            // Gives one line more than there are newlines, so empty text is still one line and
            // gets a background.
            for (;;) {
                size_t nl = c->text.find('\n', start);
                std::string l = c->text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                if (nl != std::string::npos && !l.empty() && l.back() == '\r') l.pop_back();
                lines.push_back(std::move(l));
                if (nl == std::string::npos) break;
                start = nl + 1;
            }
            int32_t k = static_cast<int32_t>(lines.size());
            // Padding of 8 above and below: two lines at code_size 13 make 2 * 19 + 16 = 54.
            int32_t height = k * lh(code_size) + 16;
            out.decorations.push_back(deco::CodeBackground{x0, y, w, height});
            for (int32_t i = 0; i < k; i++) {
                std::string text;
                for (char ch : lines[static_cast<size_t>(i)]) {
                    if (ch == '\t') {
                        text += "    ";
                    } else {
                        text += ch;
                    }
                }
                Run r;
                r.code = 1;
                r.x = x0 + 10;
                r.y = y + 8 + i * lh(code_size);
                // Measured after tabs are expanded and before text is moved into the run.
                r.width = static_cast<int32_t>(measure(text, code_size, false));
                r.text = std::move(text);
                r.line_height = lh(code_size);
                r.font_size = code_size;
                out.runs.push_back(std::move(r));
            }
            bottom = y + height;
        } else {
            out.decorations.push_back(deco::Rule{x0, y + 4, w});
            bottom = y + 9;
        }
        // The runs of block i are those from block_ends[i - 1], or 0 for the first, up to
        // block_ends[i]. A block that adds no runs repeats the previous end.
        out.block_ends.push_back(out.runs.size());
    }
    out.height = blocks.empty() ? 0 : bottom - y0;
    return out;
}

}  // namespace tavun::ui::markdown
