/*
 * Turns loosely typed script values and text into the numbers the style fields hold: colours,
 * borders, edges, alignments and column breakpoints. Text goes through strict number readers that
 * reject a whole word on one bad character, and the parsers build on them, so a border word may
 * end up in the colour reader. Input that cannot be read gives none, a default or a skipped entry,
 * not an error raised here. The functions keep no state between calls, and arrays are first copied
 * into plain vectors.
 */
#include "ui/mod/style.h"

#include <algorithm>
#include <string>

#include "support/ascii.h"
#include "ui/text/trim.h"
#include "ui/theme/theme.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui {

namespace {

// Answers -1 for anything but a hex digit, which read_hex takes as the end of the attempt.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An unsigned hex number of at most 32 bits with an optional leading "+".
std::optional<uint64_t> read_hex(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint64_t>(d);
        // Tested after each digit, so the value is below 2^32 before the next multiplication and
        // cannot overflow 64 bits. Leading zeros are accepted in any number.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return v;
}

// A signed 32-bit decimal: optional sign, digits only.
std::optional<int32_t> read_i32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Lets 2147483648 through because the sign is applied only later: "-2147483648" is valid,
        // while the same digits without a minus fail the range test below.
        if (v > 2147483648LL) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > 2147483647LL || v < -2147483648LL) return std::nullopt;
    return static_cast<int32_t>(v);
}

struct Word {
    std::string_view name;
    uint32_t argb;
};
constexpr Word COLOUR_WORDS[] = {
    {"red", 0xffef4444},    {"blue", 0xff3b82f6},   {"pink", 0xffec4899},   {"gray", 0xff6b7280},
    {"grey", 0xff6b7280},   {"white", 0xffffffff},  {"black", 0xff000000},  {"green", 0xff22c55e},
    {"yellow", 0xffeab308}, {"orange", 0xfff97316}, {"purple", 0xffa855f7}, {"transparent", 0x00000000},
};

// Values up to 0xFFFFFF are taken as having no alpha and become opaque: 0x3b82f6 gives 0xff3b82f6,
// and 0 gives opaque black. Larger values keep their top byte as alpha.
uint32_t with_default_alpha(uint64_t v) {
    return v <= 0xFFFFFF ? static_cast<uint32_t>(v) | 0xFF000000u : static_cast<uint32_t>(v);
}

// The range from tab to carriage return also covers newline, vertical tab and form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<uint32_t> color_text(std::string_view raw) {
    std::string text = support::ascii_lower(text::trim_white_space(raw));
    if (text.empty()) return std::nullopt;
    if (text.front() == '@') {
        // An unknown token falls through to the tests below and ends as none, since "@" is no hex
        // digit.
        if (auto t = theme::token_index(text)) return theme::token_value(*t);
    }
    for (const Word& w : COLOUR_WORDS)
        if (text == w.name) return w.argb;
    std::string_view digits = text;
    if (digits.starts_with("#"))
        digits.remove_prefix(1);
    else if (digits.starts_with("0x"))
        digits.remove_prefix(2);
    if (digits.size() == 3) {
        auto v = read_hex(digits);
        if (!v) return std::nullopt;
        uint32_t r = (*v >> 8) & 0xF, g = (*v >> 4) & 0xF, b = *v & 0xF;
        // Multiplying by 17 doubles a hex digit (0x8 becomes 0x88), so "#f80" gives 0xffff8800.
        return 0xFF000000u | (r * 17) << 16 | (g * 17) << 8 | (b * 17);
    }
    auto v = read_hex(digits);
    if (!v) return std::nullopt;
    // Eight digits state their alpha, so it is kept even when zero: "#00ff0000" stays fully
    // transparent, while the integer 0x00ff0000 becomes opaque in color_arg.
    if (digits.size() == 8) return static_cast<uint32_t>(*v);
    return with_default_alpha(*v);
}

std::optional<uint32_t> color_arg(Pval v) {
    switch (type_code(v)) {
        // Only the low 32 bits count, so -1 reads as opaque white.
        case TAVUN_T_INT: return with_default_alpha(static_cast<uint32_t>(v.payload));
        case TAVUN_T_STRING: return color_text(value::string_bytes(v));
        default: return std::nullopt;
    }
}

// Words may come in any order, a later width or colour replaces an earlier one, and unknown words
// are ignored: "2px solid #ccc" sets width 2 and colour 0xffcccccc.
Border parse_border(std::string_view text) {
    Border b;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) i++;
        size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) i++;
        std::string_view word = text.substr(start, i - start);
        // Trailing white space yields one empty word; the index is then at the end and the loop
        // stops.
        if (word.empty()) continue;
        if (word.size() > 2 && word.ends_with("px")) {
            if (auto n = read_i32(word.substr(0, word.size() - 2))) {
                b.width = *n;
                continue;
            }
        }
        // Numbers are tried before colours, so "123" is a width and a colour made of digits needs
        // its "#".
        if (auto n = read_i32(word)) {
            b.width = *n;
            continue;
        }
        if (auto c = color_text(word)) b.color = c;
    }
    return b;
}

std::optional<Edges> edges_arg(Pval v) {
    if (type_code(v) == TAVUN_T_INT) {
        auto n = static_cast<int32_t>(static_cast<uint32_t>(v.payload));
        return Edges{n, n, n, n};
    }
    if (type_code(v) != TAVUN_T_ARRAY) return std::nullopt;
    std::vector<Pval> values = array_values(v);
    if (values.empty()) return std::nullopt;
    std::vector<int32_t> n;
    for (size_t i = 0; i < values.size() && i < 4; i++)
        n.push_back(static_cast<int32_t>(static_cast<uint64_t>(value::to_int(values[i]))));
    // Missing sides are mirrored; indexes 0 and 2 are the vertical pair. [4, 8] gives 4, 8, 4, 8
    // and [1, 2, 3] gives 1, 2, 3, 2. Values after the fourth are ignored.
    switch (n.size()) {
        case 1: return Edges{n[0], n[0], n[0], n[0]};
        case 2: return Edges{n[0], n[1], n[0], n[1]};
        case 3: return Edges{n[0], n[1], n[2], n[1]};
        default: return Edges{n[0], n[1], n[2], n[3]};
    }
}

namespace Align {
// Case, hyphens and underscores do not matter, so "Space-Between" and "space_between" are the same
// word. White space is not removed: " center" gives NONE.
uint8_t parse(std::string_view text) {
    std::string k;
    for (char c : text)
        if (c != '-' && c != '_') k += support::ascii_lower(c);
    if (k == "start" || k == "top" || k == "left" || k == "flexstart") return START;
    if (k == "center" || k == "middle") return CENTER;
    if (k == "end" || k == "right" || k == "bottom" || k == "flexend") return END;
    if (k == "stretch" || k == "fill") return STRETCH;
    if (k == "between" || k == "spacebetween") return SPACE_BETWEEN;
    if (k == "around" || k == "spacearound") return SPACE_AROUND;
    if (k == "evenly" || k == "spaceevenly") return SPACE_EVENLY;
    return NONE;
}
}  // namespace Align

// Gives pairs of minimum width and count, widest first, so the first pair whose width fits is the
// closest match. {"xs": 1, "md": 2, "1024px": 3} becomes (1024, 3), (768, 2), (0, 1). A value that
// is not an array applies from width 0.
std::vector<std::pair<int32_t, uint64_t>> parse_breakpoints(Pval v) {
    std::vector<std::pair<int32_t, uint64_t>> out;
    // Zero and negative counts are raised to 1.
    auto count_of = [](Pval c) { return static_cast<uint64_t>(std::max<int64_t>(1, value::to_int(c))); };
    if (type_code(v) != TAVUN_T_ARRAY) {
        out.emplace_back(0, count_of(v));
        return out;
    }
    for (const auto& [key, val] : array_pairs(v)) {
        int32_t min_width;
        if (type_code(key) == TAVUN_T_STRING) {
            std::string k = support::ascii_lower(value::string_bytes(key));
            if (k == "xs" || k == "base" || k == "default") {
                min_width = 0;
            } else if (k == "sm") {
                min_width = 576;
            } else if (k == "md") {
                min_width = 768;
            } else if (k == "lg") {
                min_width = 992;
            } else if (k == "xl") {
                min_width = 1200;
            } else if (k == "xxl") {
                min_width = 1400;
            } else {
                std::string_view s = k;
                while (s.ends_with("px")) s.remove_suffix(2);
                auto n = read_i32(s);
                // A key that is neither a known name nor a number drops only its own entry.
                if (!n) continue;
                min_width = *n;
            }
        } else {
            min_width = static_cast<int32_t>(static_cast<uint64_t>(value::int_of(key)));
        }
        if (min_width < 1) min_width = 0;
        out.emplace_back(min_width, count_of(val));
    }
    // Stable, so entries with equal widths keep their array order: with "sm" before 576, the count
    // of "sm" comes first.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return out;
}

// Only string keys can match, compared exactly and with case. Options that are not an array have
// no pairs and give none.
std::optional<Pval> option_value(Pval options, std::string_view key) {
    for (const auto& [k, v] : array_pairs(options))
        if (type_code(k) == TAVUN_T_STRING && value::string_bytes(k) == key) return v;
    return std::nullopt;
}

std::vector<Pval> array_values(Pval v) {
    std::vector<Pval> out;
    if (type_code(v) != TAVUN_T_ARRAY) return out;
    if (const TavunArray* a = value::array_block(v))
        for (const Entry& e : a->entries) out.push_back(e.value);
    return out;
}

std::vector<std::pair<Pval, Pval>> array_pairs(Pval v) {
    std::vector<std::pair<Pval, Pval>> out;
    if (type_code(v) != TAVUN_T_ARRAY) return out;
    if (const TavunArray* a = value::array_block(v))
        for (const Entry& e : a->entries) out.emplace_back(e.key, e.value);
    return out;
}

}  // namespace tavun::ui
