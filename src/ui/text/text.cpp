// Display wrapping, editing lines and the character-indexed substrings.
#include "ui/text/text.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "font/font.h"
#include "value/utf8.h"

namespace tavun::ui::text {

namespace {

int32_t advance(char32_t cp, int32_t size, bool bold) {
    // Display wrapping, editing lines, hit testing and prefix widths all measure through this
    // function, so their results agree as long as size and weight are the same.
    return font::get_glyph_weighted(static_cast<uint32_t>(cp), size, bold)->advance;
}

int64_t width_of(std::u32string_view s, int32_t size, bool bold) {
    int64_t w = 0;
    for (char32_t c : s) w += advance(c, size, bold);
    return w;
}

bool white(char32_t c) { return value::utf8::is_white_space(static_cast<uint32_t>(c)); }

std::u32string trim_end(std::u32string s) {
    while (!s.empty() && white(s.back())) s.pop_back();
    return s;
}

// Builds the display lines of one paragraph. line holds text already accepted, word the pending
// run with the space that precedes it, and line_w and word_w must stay equal to their measured
// widths. Finished lines go straight to the caller's vector through out, so the caller has to
// flush the last word and push the last line itself.
struct Wrapper {
    int32_t size;
    bool bold;
    int64_t max;
    std::vector<std::string>& out;
    std::u32string line, word;
    int64_t line_w = 0, word_w = 0;

    // Moves the pending word onto the line, breaking first if both together are too wide. With
    // advances of 10 and max 50, "hello world" has line "hello" (50) and word " world" (60): 110
    // exceeds 50, so "hello" is pushed, the word shrinks to "world" (50) and starts the next line.
    void flush_word() {
        // The test for an empty line keeps an over-long first word from pushing a blank line ahead
        // of itself.
        if (line_w + word_w > max && !line.empty()) {
            out.push_back(from_chars(trim_end(line)));
            line.clear();
            line_w = 0;
            // The blank that separated the words disappears at the break, so the next line starts
            // with text; the width is measured again because the word got shorter.
            size_t k = 0;
            while (k < word.size() && white(word[k])) k++;
            word.erase(0, k);
            word_w = width_of(word, size, bold);
        }
        // Cuts a word that is too wide even for a line of its own. With advances of 10 and max 25,
        // "abcdefg" pushes "ab", "cd" and "ef" and keeps "g" as the pending word. A single
        // character wider than max is left whole, which also ends the loop.
        while (word_w > max && word.size() > 1) {
            // The longest prefix that fits, at least one character.
            size_t n = 0;
            int64_t w = 0;
            while (n < word.size()) {
                const int64_t a = advance(word[n], size, bold);
                if (n > 0 && w + a > max) break;
                w += a;
                n++;
                // Reached with w over max only when the first character alone is too wide; it is
                // still taken, so every cut removes something.
                if (w > max) break;
            }
            n = std::max<size_t>(n, 1);
            out.push_back(from_chars(word.substr(0, n)));
            word.erase(0, n);
            word_w = width_of(word, size, bold);
        }
        line += word;
        line_w += word_w;
        word.clear();
        word_w = 0;
    }
};

}  // namespace

// Gives one element per decoded code point, so a position in the result is the character index
// that the functions below take and return.
std::u32string to_chars(std::string_view text) {
    std::u32string out;
    const char* cur = text.data();
    const char* end = cur + text.size();
    uint32_t cp = 0;
    while (value::next_utf8_char(cur, end, cp)) out.push_back(static_cast<char32_t>(cp));
    return out;
}

std::string from_chars(std::u32string_view chars) {
    std::string out;
    for (char32_t c : chars) value::utf8::append(out, static_cast<uint32_t>(c));
    return out;
}

namespace {

// The wrapped lines of this thread's recent texts by (text, size, width,
// weight), for the fonts of one generation: layout measures every Text at
// the widths it is offered and painting wraps it again, frame after frame.
// Texts over WRAP_TEXT_LIMIT bytes are not kept; a full table is emptied.
constexpr size_t WRAP_CACHE_LIMIT = 2048;
// Together with WRAP_CACHE_LIMIT this bounds the key text one thread keeps to 2048 * 1024 bytes, 2
// MiB.
constexpr size_t WRAP_TEXT_LIMIT = 1024;

struct WrapKey {
    std::string text;
    int32_t size;
    int32_t max_width;
    bool bold;
};
// The borrowed form of WrapKey: a lookup hashes and compares the caller's view, and a string is
// built only when an entry is stored.
struct WrapProbe {
    std::string_view text;
    int32_t size;
    int32_t max_width;
    bool bold;
};
struct WrapHash {
    using is_transparent = void;
    // Packs the three parameters into separate bits: weight in bit 0, width in bits 1 to 32, size
    // from bit 33 up. Key and probe must both hash through here, or a probe would miss its stored
    // entry. Collisions are harmless because WrapEq compares every field.
    size_t of(std::string_view t, int32_t size, int32_t max_width, bool bold) const {
        size_t h = std::hash<std::string_view>{}(t);
        h ^= (uint64_t(uint32_t(size)) << 33 | uint64_t(uint32_t(max_width)) << 1 | uint64_t(bold)) *
             0x9E3779B97F4A7C15ull;
        return h;
    }
    size_t operator()(const WrapKey& k) const { return of(k.text, k.size, k.max_width, k.bold); }
    size_t operator()(const WrapProbe& k) const { return of(k.text, k.size, k.max_width, k.bold); }
};
struct WrapEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return a.size == b.size && a.max_width == b.max_width && a.bold == b.bold &&
               std::string_view(a.text) == std::string_view(b.text);
    }
};
struct WrapCache {
    uint64_t generation = 0;
    std::unordered_map<WrapKey, std::vector<std::string>, WrapHash, WrapEq> lines;
};

std::vector<std::string> wrap_uncached(std::string_view text, int32_t size, int32_t max_width, bool bold);

}  // namespace

// Each thread has its own table, so no lock is taken. The result is a copy of the stored lines,
// which the caller may change freely.
std::vector<std::string> wrap_lines_weighted(std::string_view text, int32_t size, int32_t max_width, bool bold) {
    if (text.size() > WRAP_TEXT_LIMIT) return wrap_uncached(text, size, max_width, bold);
    thread_local WrapCache cache;
    // The generation is read before any wrapping. If it changes while lines are being built, the
    // next call still sees a difference and empties the table.
    const uint64_t gen = font::fonts_generation();
    if (cache.generation != gen) {
        cache.lines.clear();
        cache.generation = gen;
    }
    if (auto it = cache.lines.find(WrapProbe{text, size, max_width, bold}); it != cache.lines.end())
        return it->second;
    std::vector<std::string> out = wrap_uncached(text, size, max_width, bold);
    if (cache.lines.size() >= WRAP_CACHE_LIMIT) cache.lines.clear();
    cache.lines.emplace(WrapKey{std::string(text), size, max_width, bold}, out);
    return out;
}

namespace {

// Wraps each paragraph between line feeds on its own. The result is never empty: "" gives one
// empty line, and "a\n" gives "a" and an empty line.
std::vector<std::string> wrap_uncached(std::string_view text, int32_t size, int32_t max_width, bool bold) {
    std::vector<std::string> out;
    std::vector<std::string_view> paragraphs;
    size_t i = 0;
    for (;;) {
        const size_t j = text.find('\n', i);
        if (j == std::string_view::npos) {
            paragraphs.push_back(text.substr(i));
            break;
        }
        paragraphs.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    for (std::string_view p : paragraphs) {
        // Without a positive width there is nothing to wrap to, so the paragraph is passed on as
        // it is, trailing blanks included.
        if (max_width <= 0) {
            out.emplace_back(p);
            continue;
        }
        Wrapper w{size, bold, max_width, out, {}, {}, 0, 0};
        for (char32_t c : to_chars(p)) {
            const int32_t a = advance(c, size, bold);
            if (c == U' ') {
                // A space ends the word before it and opens the next one, so its width counts with
                // the word that follows. Only U+0020 does this; a tab stays inside its word.
                w.flush_word();
                w.word = U" ";
                w.word_w = a;
            } else {
                // A CJK character ends its word, so a line may break after
                // it; non-CJK characters before it in the word stay with it.
                w.word.push_back(c);
                w.word_w += a;
                if (font::is_cjk_wide(static_cast<uint32_t>(c))) w.flush_word();
            }
        }
        // The last word has no space after it to flush it. The push that follows is unconditional,
        // so an empty paragraph still takes up a line.
        w.flush_word();
        out.push_back(from_chars(trim_end(w.line)));
    }
    return out;
}

}  // namespace

// Greedy breaking over character ranges. With advances of 10 and width 30, "ab cd" overflows at
// "c", goes back to just after the space and gives (0,3) and (3,5); the space stays on the first
// line.
std::vector<VisualLine> visual_lines(std::string_view text, int32_t size, int32_t width) {
    const std::u32string chars = to_chars(text);
    const uint32_t n = static_cast<uint32_t>(chars.size());
    std::vector<VisualLine> lines;
    uint32_t start = 0;
    for (;;) {
        uint32_t e = start;
        while (e < n && chars[e] != U'\n') e++;
        uint32_t s = start, j = start;
        int64_t sum = 0;
        bool have_space = false;
        uint32_t after_space = 0;
        while (j < e) {
            sum += advance(chars[j], size, false);
            // Requiring j > s leaves at least one character on each broken line, so the loop
            // advances even when width is zero or negative.
            if (j > s && sum > width) {
                // Without a space on the line the break falls before the overflowing character.
                // That character may itself be a space, which then begins the next line.
                const uint32_t bp = have_space ? after_space : j;
                lines.emplace_back(s, bp);
                // Scanning resumes at the break, so characters after the last space are measured
                // again for their new line.
                s = j = bp;
                sum = 0;
                have_space = false;
                continue;
            }
            if (chars[j] == U' ') {
                have_space = true;
                after_space = j + 1;
            }
            j++;
        }
        // Also pushed when s equals e: empty text gives (0,0) and a final line feed gives an empty
        // last range, so a caret there has a line to stand on.
        lines.emplace_back(s, e);
        if (e >= n) break;
        start = e + 1;
    }
    return lines;
}

std::pair<uint32_t, uint32_t> visual_pos(const std::vector<VisualLine>& lines, uint32_t index) {
    for (size_t k = 0; k < lines.size(); k++) {
        const auto [start, end] = lines[k];
        const bool hard_end = k + 1 == lines.size() || lines[k + 1].first != end;
        if ((start <= index && index < end) || (index == end && hard_end))
            return {static_cast<uint32_t>(k), index - start};
    }
    // Reached for an index past the text: it counts from the last line's start, so the column can
    // exceed that line's length.
    if (lines.empty()) return {0, index};
    const VisualLine& last = lines.back();
    return {static_cast<uint32_t>(lines.size() - 1), index >= last.first ? index - last.first : 0};
}

uint32_t index_at_x(std::string_view line, int32_t x, int32_t size) {
    const std::u32string chars = to_chars(line);
    int64_t sum = 0;
    for (size_t k = 0; k < chars.size(); k++) {
        const int32_t a = advance(chars[k], size, false);
        // The half is an integer division: with an advance of 10, x = 4 gives index 0 and x = 5
        // gives index 1. A negative x gives 0.
        if (x < sum + a / 2) return static_cast<uint32_t>(k);
        sum += a;
    }
    return static_cast<uint32_t>(chars.size());
}

uint32_t prefix_width(std::string_view line, size_t n, int32_t size) {
    const std::u32string chars = to_chars(line);
    const int64_t w = width_of(std::u32string_view(chars).substr(0, std::min(n, chars.size())), size, false);
    return static_cast<uint32_t>(std::clamp<int64_t>(w, 0, UINT32_MAX));
}

std::string char_range(std::string_view text, size_t start, size_t n) {
    const std::u32string chars = to_chars(text);
    // substr throws when start lies beyond the end, so that case returns early; a count that is
    // too large is cut by substr itself.
    if (start >= chars.size()) return {};
    return from_chars(std::u32string_view(chars).substr(start, n));
}

std::string take_chars(std::string_view text, size_t n) { return char_range(text, 0, n); }

}  // namespace tavun::ui::text
