/*
 * Reads markdown text in two stages: parse sorts trimmed lines into blocks, and the text of each
 * block other than code and rules goes through inline_spans. There an Inline object walks the code
 * points, calling itself on the inside of each emphasis or link with the style extended, and
 * equally styled neighbours are then merged. Lookups that could repeat are remembered per range.
 * parse_cached puts a small per-thread store in front of parse.
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "ui/markdown/markdown.h"
#include "unicode/unicode.h"
#include "value/utf8.h"

namespace tavun::ui::markdown {

namespace {

using Chars = std::vector<uint32_t>;

// Works in code points so that later steps can index characters instead of bytes. Text that is not
// valid UTF-8 is repaired first, so decoding does not fail the caller.
Chars decode(std::string_view s) {
    Chars out;
    std::string fixed;
    if (!value::utf8::decode(s, out)) {
        fixed = value::utf8::lossy(s);
        value::utf8::decode(fixed, out);
    }
    return out;
}

// Turns the half-open range [b, e) back into UTF-8.
std::string encode(const Chars& c, size_t b, size_t e) {
    std::string out;
    for (size_t i = b; i < e; i++) value::utf8::append(out, c[i]);
    return out;
}

bool white(uint32_t c) { return value::utf8::is_white_space(c); }

// Goes through code points because white space outside ASCII takes several bytes. The result is
// re-encoded, so invalid input also comes back repaired.
std::string trim(std::string_view s) {
    Chars c = decode(s);
    size_t b = 0, e = c.size();
    while (b < e && white(c[b])) b++;
    while (e > b && white(c[e - 1])) e--;
    return encode(c, b, e);
}

std::string ltrim(std::string_view s) {
    Chars c = decode(s);
    size_t b = 0;
    while (b < c.size() && white(c[b])) b++;
    return encode(c, b, c.size());
}

std::string rtrim(std::string_view s) {
    Chars c = decode(s);
    size_t e = c.size();
    while (e > 0 && white(c[e - 1])) e--;
    return encode(c, 0, e);
}

// Width of the leading blanks in columns. A tab counts 4 wherever it stands, the same weight
// strip_indent uses, so the two agree on how deep a line is.
uint64_t indent_of(std::string_view line) {
    uint64_t n = 0;
    for (char ch : line) {
        if (ch == ' ') {
            n += 1;
        } else if (ch == '\t') {
            n += 4;
        } else {
            break;
        }
    }
    return n;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A heading line: (level, text) or none.
std::optional<std::pair<int, std::string>> heading(std::string_view t) {
    size_t n = 0;
    while (n < t.size() && t[n] == '#') n++;
    // One to six marks count, and they must be followed by a blank or the end of the line: "#tag"
    // is no heading, while "##" alone is an empty one.
    if (n < 1 || n > 6) return std::nullopt;
    if (n < t.size() && t[n] != ' ' && t[n] != '\t') return std::nullopt;
    std::string text = trim(t.substr(n));
    size_t k = text.size();
    while (k > 0 && text[k - 1] == '#') k--;
    // Drops a closing row of marks only where a space sets it apart: "a ##" becomes "a", "a#"
    // stays whole, and text made of marks alone becomes empty.
    if (k < text.size()) {
        if (k == 0) {
            text.clear();
        } else if (text[k - 1] == ' ') {
            text = rtrim(text.substr(0, k));
        }
    }
    return std::make_pair(static_cast<int>(n), text);
}

// White space is removed before the test, so "* * *" is judged as "***". At least three characters
// are needed, all the same one of the three marks.
bool thematic(std::string_view t) {
    std::string s;
    for (uint32_t c : decode(t))
        if (!white(c)) value::utf8::append(s, c);
    if (s.size() < 3) return false;
    char f = s[0];
    if (f != '-' && f != '*' && f != '_') return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return c == f; });
}

struct Item {
    bool ordered = false;
    uint64_t number = 0;
    std::string text;
};

// Expects a trimmed line. A bullet may stand alone and gives an empty item, whereas a number needs
// its "." or ")" and then a space with text after it: "12. a" gives number 12 and text "a".
std::optional<Item> list_item(std::string_view t) {
    if (!t.empty() && (t[0] == '*' || t[0] == '+' || t[0] == '-') &&
        (t.size() == 1 || t[1] == ' ' || t[1] == '\t'))
        return Item{false, 0, ltrim(t.substr(1))};
    size_t n = 0;
    while (n < t.size() && n < 10 && t[n] >= '0' && t[n] <= '9') n++;
    if (n >= 1 && n <= 9 && n + 1 < t.size() && (t[n] == '.' || t[n] == ')') && t[n + 1] == ' ') {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++) v = v * 10 + static_cast<uint64_t>(t[i] - '0');
        return Item{true, v, ltrim(t.substr(n + 2))};
    }
    return std::nullopt;
}

// Line breaks inside a paragraph or quote become single spaces.
std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i) out += ' ';
        out += lines[i];
    }
    return out;
}

// Removes leading spaces and tabs up to `columns` columns.
std::string strip_indent(std::string_view line, uint64_t columns) {
    size_t i = 0;
    uint64_t col = 0;
    while (i < line.size() && col < columns && (line[i] == ' ' || line[i] == '\t')) {
        // A tab is removed whole even if it passes the limit: with columns 2, a leading tab counts
        // 4 and goes entirely.
        col += line[i] == ' ' ? 1 : 4;
        i++;
    }
    return std::string(line.substr(i));
}

// ---- inline ----

struct Style {
    bool bold = false, italic = false, code = false, strike = false;
    std::optional<std::string> link;
};

// The characters a backslash can escape. Space lies outside the range, so a backslash before it
// stays in the text.
bool ascii_punct(uint32_t c) { return c > 32 && c < 127 && !std::isalnum(static_cast<int>(c)); }
bool alnum(uint32_t c) { return unicode::is_alphabetic(c) || unicode::is_numeric(c); }

// Inline parser for one text. Spans are appended to out_ in reading order by parse and link_at,
// and run moves them out, so an object serves for a single call.
class Inline {
public:
    explicit Inline(std::string_view text) : s_(decode(text)) {}

    std::vector<Span> run() {
        parse(0, s_.size(), Style{});
        return std::move(out_);
    }

private:
    Chars s_;
    std::vector<Span> out_;

    // Ends the text gathered so far as one span and leaves pending empty for the caller to fill
    // again. Empty text adds nothing, so it may be called before every style change.
    void emit(std::string& pending, const Style& st, bool code = false) {
        if (pending.empty()) return;
        Span sp;
        sp.text = std::move(pending);
        sp.link = st.link;
        sp.bold = st.bold;
        sp.italic = st.italic;
        sp.code = st.code || code;
        sp.strike = st.strike;
        out_.push_back(std::move(sp));
        pending.clear();
    }

    size_t run_len(size_t i, size_t e, uint32_t c) const {
        size_t j = i;
        while (j < e && s_[j] == c) j++;
        // The extra 1 counts the comparison that ends the run.
        support::work::add(support::work::MARKDOWN_CHARS, j - i + 1);
        return j - i;
    }

    // What one parse call learns of its range [b, e) the first time it asks:
    // the matching bracket and parenthesis of each opener, the backtick runs
    // by length, the delimiters that have no closer left, the next ">" and
    // space. Every scan is then made once per range instead of once per
    // opener, so unclosed syntax repeated along a paragraph costs linear
    // time, not quadratic.
    struct Range {
        size_t b = 0, e = 0;
        bool pairs_built = false;
        std::vector<size_t> closer;  // by offset from b: the closer of a "[" or "(" there, or e
        bool ticks_built = false;
        std::unordered_map<size_t, std::vector<size_t>> ticks;  // run length -> starts of maximal runs
        std::map<std::pair<uint32_t, size_t>, size_t> no_closer;  // (delimiter, length) -> failed from here on
        // SIZE_MAX as a start marks an empty cache: no position reaches it, so the first next_of
        // call scans.
        size_t gt_from = SIZE_MAX, gt_at = 0, space_from = SIZE_MAX, space_at = 0;
    };

    // Matches openers and closers with a stack each, innermost first. For "a(b(c)d)" the ")" at 5
    // closes the "(" at 3 and the one at 7 closes the one at 1. Openers left on a stack keep r.e,
    // which means no closer.
    void build_pairs(Range& r) const {
        r.pairs_built = true;
        support::work::add(support::work::MARKDOWN_CHARS, 2 * (r.e - r.b));
        r.closer.assign(r.e - r.b, r.e);
        std::vector<size_t> open_b, open_p;
        for (size_t j = r.b; j < r.e; j++) {
            uint32_t c = s_[j];
            if (c == '(') open_p.push_back(j);
            if (c == ')' && !open_p.empty()) {
                r.closer[open_p.back() - r.b] = j;
                open_p.pop_back();
            }
        }
        // Brackets skip escaped characters; a "[" and a "(" never share an
        // offset, so one table holds both.
        for (size_t j = r.b; j < r.e; j++) {
            uint32_t c = s_[j];
            if (c == '\\') {
                // Together with the loop's own step this passes over the escaped character.
                j++;
                continue;
            }
            if (c == '[') open_b.push_back(j);
            if (c == ']' && !open_b.empty()) {
                r.closer[open_b.back() - r.b] = j;
                open_b.pop_back();
            }
        }
    }

    // The first maximal run of exactly n backticks starting at or after
    // `from`, or e.
    size_t tick_closer(Range& r, size_t from, size_t n) const {
        if (!r.ticks_built) {
            r.ticks_built = true;
            support::work::add(support::work::MARKDOWN_CHARS, r.e - r.b);
            for (size_t j = r.b; j < r.e;) {
                if (s_[j] != '`') {
                    j++;
                    continue;
                }
                size_t m = run_len(j, r.e, '`');
                // Starts are stored in rising order, which the binary search below depends on.
                r.ticks[m].push_back(j);
                j += m;
            }
        }
        // Only runs of the same length match. In "`a``b`" an opener at 0 asks for length 1 from
        // position 1, passes the pair at 2 and gets 5.
        auto it = r.ticks.find(n);
        if (it == r.ticks.end()) return r.e;
        auto at = std::lower_bound(it->second.begin(), it->second.end(), from);
        return at == it->second.end() ? r.e : *at;
    }

    // The next `c` at or after `from` in the range (e when none); asked at
    // rising positions, each answer serves until it is passed.
    size_t next_of(Range& r, uint32_t c, size_t from, size_t& cached_from, size_t& cached_at) const {
        // An answer found from 3 at 9 means no c lies between them, so it holds for any start from
        // 3 to 9. A search that found none has stored e and serves the rest of the range.
        if (cached_from <= from && from <= cached_at) return cached_at;
        size_t k = from;
        while (k < r.e && s_[k] != c) k++;
        support::work::add(support::work::MARKDOWN_CHARS, k - from + 1);
        cached_from = from;
        cached_at = k;
        return k;
    }

    // Parses [b, e) in style st. pending gathers plain text and is emitted before any differently
    // styled span, which keeps out_ in reading order. A nested call makes its own Range, because a
    // closer beyond its end must not count.
    void parse(size_t b, size_t e, const Style& st) {
        std::string pending;
        Range range;
        range.b = b;
        range.e = e;
        size_t i = b;
        while (i < e) {
            support::work::add(support::work::MARKDOWN_CHARS);
            uint32_t c = s_[i];
            if (c == '\\' && i + 1 < e && ascii_punct(s_[i + 1])) {
                value::utf8::append(pending, s_[i + 1]);
                i += 2;
            } else if (c == '`') {
                size_t n = run_len(i, e, '`');
                // The whole run of backticks is the delimiter. Without a partner it is added to
                // the text in one step, so its tail is not tried again as a shorter opener.
                size_t close = tick_closer(range, i + n, n);
                if (close == e) {
                    pending.append(n, '`');
                    i += n;
                    continue;
                }
                size_t cb = i + n, ce = close;
                support::work::add(support::work::MARKDOWN_CHARS, close - i - n);
                bool all_spaces = std::all_of(s_.begin() + static_cast<std::ptrdiff_t>(cb),
                                              s_.begin() + static_cast<std::ptrdiff_t>(ce),
                                              [](uint32_t x) { return x == ' '; });
                // One space is taken from each end, so "` a `" shows "a" and a span can begin or
                // end with a backtick. Content made only of spaces is kept as it is.
                if (ce - cb >= 2 && s_[cb] == ' ' && s_[ce - 1] == ' ' && !all_spaces) {
                    cb++;
                    ce--;
                }
                emit(pending, st);
                std::string code = encode(s_, cb, ce);
                // The content goes out as it stands, with no escapes or emphasis read in it.
                emit(code, st, true);
                i = close + n;
            } else if (c == '*' || c == '_' || (c == '~' && i + 1 < e && s_[i + 1] == '~')) {
                size_t r = run_len(i, e, c);
                // Two marks are tried as strong emphasis, one as plain emphasis; "~" needs two,
                // and a single one is ordinary text.
                size_t len = c == '~' ? 2 : (r >= 2 ? 2 : 1);
                size_t close = find_closer(range, i, e, c, len);
                if (close == e) {
                    for (size_t k = 0; k < r; k++) value::utf8::append(pending, c);
                    // Passes the whole run, all of which was just added as text.
                    i += r;
                    continue;
                }
                emit(pending, st);
                Style inner = st;
                if (c == '~') {
                    inner.strike = true;
                } else if (len == 2) {
                    inner.bold = true;
                } else {
                    inner.italic = true;
                }
                // Only the text between the delimiters is parsed again, so emphasis nested there
                // adds to the inner style.
                parse(i + len, close, inner);
                i = close + len;
            } else if (c == '[' && !st.link) {
                size_t after = link_at(range, i, e, st, pending);
                if (after == 0) {
                    pending += '[';
                    i++;
                } else {
                    i = after;
                }
            } else if (c == '<') {
                size_t k = next_of(range, '>', i + 1, range.gt_from, range.gt_at);
                // The body needs at least 7 characters, the length of "mailto:", and no space
                // before the ">". The test k < e comes first, so an opener without a ">" ends
                // here.
                bool ok = k < e && (k - i - 1) > 6 && next_of(range, ' ', i + 1, range.space_from, range.space_at) > k;
                std::string body;
                if (ok) {
                    body = encode(s_, i + 1, std::min(k, i + 9));
                    ok = starts(body, "http://") || starts(body, "https://") || starts(body, "mailto:");
                }
                if (ok) body = encode(s_, i + 1, k);
                if (!ok) {
                    pending += '<';
                    i++;
                    continue;
                }
                emit(pending, st);
                std::string shown = body;
                while (starts(shown, "mailto:")) shown.erase(0, 7);
                Style linked = st;
                linked.link = body;
                emit(shown, linked);
                i = k + 1;
            } else {
                value::utf8::append(pending, c);
                i++;
            }
        }
        emit(pending, st);
    }

    // The closer of a delimiter opened at i, or e when there is none (or the
    // opener does not count).
    // Whether a closer may stand at j does not depend on the opener, so once
    // a scan from one opener finds none, no later opener of the same kind in
    // the range has one either.
    size_t find_closer(Range& r, size_t i, size_t e, uint32_t c, size_t len) const {
        size_t after = i + len;
        // An opener must have text right after it, so the stars in "2 * 3" stay text.
        if (after >= e || white(s_[after])) return e;
        // An underscore inside a word does not open or close emphasis: in "a_b_c" the one at 1
        // follows a letter and stays text. This looks at s_ beyond the range, since a nested range
        // may begin in the middle of a word.
        if (c == '_' && i > 0 && alnum(s_[i - 1])) return e;
        auto failed = r.no_closer.find({c, len});
        if (failed != r.no_closer.end() && failed->second <= i) return e;
        // Starts one past the first inner character, so there is at least one character between
        // opener and closer.
        for (size_t j = after + 1; j + len <= e; j++) {
            support::work::add(support::work::MARKDOWN_CHARS);
            bool match = true;
            for (size_t k = 0; k < len; k++) match = match && s_[j + k] == c;
            // A closer must touch the text before it, as an opener touches the text after it.
            if (!match || white(s_[j - 1])) continue;
            if (c == '_' && j + len < s_.size() && alnum(s_[j + len])) continue;
            return j;
        }
        // Remembers the earliest position whose scan found nothing; a later opener would look
        // through a part of the same characters.
        r.no_closer[{c, len}] = i;
        return e;
    }

    // A link at i: the index after it, its spans emitted; 0 when there is
    // no link there.
    size_t link_at(Range& r, size_t i, size_t e, const Style& st, std::string& pending) {
        if (!r.pairs_built) build_pairs(r);
        size_t close = r.closer[i - r.b];
        // These tests come before anything is emitted, because on 0 the caller goes on adding to
        // the same pending text. A real link ends at 4 or later, as in "[]()", so 0 cannot be
        // mistaken for an end.
        if (close >= e || close + 1 >= e || s_[close + 1] != '(') return 0;
        size_t pclose = r.closer[close + 1 - r.b];
        if (pclose >= e) return 0;
        std::string target = trim(encode(s_, close + 2, pclose));
        // Takes the angle brackets off a target written as "<target>".
        size_t lb = 0, le = target.size();
        while (lb < le && target[lb] == '<') lb++;
        while (le > lb && target[le - 1] == '>') le--;
        emit(pending, st);
        Style linked = st;
        linked.link = target.substr(lb, le - lb);
        // The label is parsed with the link in its style, so emphasised parts of it come out as
        // separate spans with the same target.
        parse(i + 1, close, linked);
        return pclose + 1;
    }
};

// A new block of kind T at the end, built in place.
template <class T>
T& add(std::vector<Block>& out) {
    // The reference lasts only until the next block is added, since growing the vector may move
    // its elements.
    return std::get<T>(out.emplace_back(std::in_place_type<T>));
}

}  // namespace

// Merges neighbours that differ only in text: "**a****b**" is parsed as two bold spans and comes
// out as one, "ab". Layout joins runs by span index, so pieces left apart here would stay separate
// runs there.
std::vector<Span> inline_spans(std::string_view text) {
    std::vector<Span> raw = Inline(text).run();
    std::vector<Span> out;
    for (Span& s : raw) {
        if (s.text.empty()) continue;
        if (!out.empty()) {
            Span& last = out.back();
            if (last.bold == s.bold && last.italic == s.italic && last.code == s.code && last.strike == s.strike &&
                last.link == s.link) {
                last.text += s.text;
                continue;
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<Block> parse(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Ends with the text, so a final newline does not add an empty line.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::string_view l = text.substr(start, nl - start);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.emplace_back(l);
        start = nl + 1;
    }

    std::vector<Block> out;
    std::vector<std::string> para, quote;
    // Indents of the open list levels, strictly rising. flush leaves them alone, so items
    // separated by blank lines keep their nesting.
    std::vector<uint64_t> levels;
    uint64_t next_task = 0;
    // Closes the open paragraph or quote. At most one of them has lines: a quote line flushes the
    // paragraph first, and plain lines go to the quote while it is open. It has to run before
    // another block is added, or the blocks would be out of order.
    auto flush = [&] {
        if (!para.empty()) add<block::Paragraph>(out).spans = inline_spans(join(para));
        if (!quote.empty()) add<block::Quote>(out).spans = inline_spans(join(quote));
        para.clear();
        quote.clear();
    };

    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& line = lines[i];
        std::string t = trim(line);
        uint64_t indent = indent_of(line);
        if (t.empty()) {
            flush();
            continue;
        }
        // Checked before the other forms and at any indent, so the lines inside a fence are not
        // read as markdown.
        if (starts(t, "```") || starts(t, "~~~")) {
            flush();
            std::string fence = t.substr(0, 3);
            std::vector<std::string> code;
            size_t j = i + 1;
            for (; j < lines.size(); j++) {
                if (starts(ltrim(lines[j]), fence)) break;
                // Removes no more than the fence's own indent, which keeps the code's relative
                // indentation.
                code.push_back(strip_indent(lines[j], indent));
            }
            i = j;  // the closing line is consumed; without one, the end
            std::string joined;
            for (size_t k = 0; k < code.size(); k++) {
                if (k) joined += '\n';
                joined += code[k];
            }
            add<block::Code>(out).text = std::move(joined);
            continue;
        }
        // Tested outside the indent limit below, because nested items may be indented by 4 or
        // more. Headings, rules and quotes that deep are read as ordinary text.
        std::optional<Item> item = list_item(t);
        if (indent < 4) {
            if (auto h = heading(t)) {
                flush();
                block::Heading& hb = add<block::Heading>(out);
                hb.level = h->first;
                hb.spans = inline_spans(h->second);
                continue;
            }
            // A line may read both as a rule and as a bullet. It is a rule only if what follows
            // the bullet is one as well: "* * * *" leaves "* * *" and is a rule.
            bool is_break = thematic(t) && (!item || item->text.empty() || thematic(item->text));
            if (is_break) {
                bool only_hyphens = std::all_of(t.begin(), t.end(), [](char c) { return c == '-'; });
                // Unbroken hyphens under an open paragraph add no rule; the line joins the
                // paragraph as text.
                if (para.empty() || !only_hyphens) {
                    flush();
                    add<block::Rule>(out);
                    continue;
                }
            } else if (t[0] == '>') {
                if (!para.empty()) flush();
                std::string rest = t.substr(1);
                if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
                quote.push_back(rest);
                continue;
            }
        }
        // A plain line right after a quote line continues the quote even without its own ">".
        if (!item) {
            (quote.empty() ? para : quote).push_back(t);
            continue;
        }
        flush();
        while (!levels.empty() && levels.back() > indent) levels.pop_back();
        // After deeper levels are popped, an indent equal to the top is a sibling and a larger one
        // opens a level. Indents 0, 2, 4, 2 give depths 0, 1, 2, 1.
        if (levels.empty() || levels.back() != indent) levels.push_back(indent);
        block::ListItem& li = add<block::ListItem>(out);
        li.ordered = item->ordered;
        li.number = item->number;
        li.depth = levels.size() - 1;
        std::string body = item->text;
        for (const char* box : {"[ ]", "[x]", "[X]"}) {
            std::string_view b(box);
            // The box must be the whole text or be followed by a space, so "[x]y" stays text. It
            // is looked for before further lines are folded in, hence only on the item's first
            // line.
            if (body == b || starts(body, std::string(b) + " ")) {
                li.checkbox = box[1] == ' ' ? 0 : 1;
                li.task_index = next_task++;
                // Removes the box and its space; the bound covers an item that is only a box,
                // where 3 characters exist and not 4.
                body.erase(0, std::min(body.size(), b.size() + 1));
                break;
            }
        }
        // Folds deeper-indented lines into the item, so "- a" followed by "  b" reads "a b".
        // Advancing i here keeps the outer loop from reading them again.
        while (i + 1 < lines.size()) {
            const std::string& next = lines[i + 1];
            std::string nt = trim(next);
            if (nt.empty() || indent_of(next) <= indent || list_item(nt) || starts(nt, "```") || heading(nt)) break;
            body += ' ';
            body += nt;
            i++;
        }
        li.spans = inline_spans(body);
    }
    // Text that ends without a blank line still has its last paragraph or quote open.
    flush();
    return out;
}

// Keeps recent parses with the latest used first. The blocks are shared and const, so a caller's
// pointer stays valid after its entry has been dropped.
std::shared_ptr<const std::vector<Block>> parse_cached(const std::string& text) {
    struct Entry {
        std::string text;
        std::shared_ptr<const std::vector<Block>> blocks;
    };
    // A few texts per thread: the views of one window rarely exceed that.
    thread_local std::vector<Entry> entries;
    for (size_t k = 0; k < entries.size(); k++) {
        if (entries[k].text == text) {
            // Moves entry k to the front and shifts those before it by one: A B C with k 2 becomes
            // C A B.
            if (k) std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(k),
                               entries.begin() + static_cast<std::ptrdiff_t>(k) + 1);
            return entries.front().blocks;
        }
    }
    auto blocks = std::make_shared<const std::vector<Block>>(parse(text));
    entries.insert(entries.begin(), Entry{text, blocks});
    // The last entry is the one unused for longest, so it goes when a seventeenth comes in.
    if (entries.size() > 16) entries.pop_back();
    return blocks;
}

}  // namespace tavun::ui::markdown
