// The UTF-8 text built-ins: code-point counting and cutting, searching,
// splitting, case mapping, display width, byte cutting on character
// boundaries, and single code points.
#include <algorithm>
#include <cstring>
#include <optional>

#include "errors/errors.h"
#include "mbstring/mbstring.h"
#include "unicode/unicode.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::mbstring {

namespace {


// The full mapping when there is one, else the simple one.
void append_full(std::string& out, const uint32_t* full) {
    for (int i = 0; i < 3; i++)
        if (full[i]) value::utf8::append(out, full[i]);
}

void append_upper(std::string& out, uint32_t cp) {
    if (const uint32_t* full = unicode::full_upper(cp)) append_full(out, full);
    else value::utf8::append(out, unicode::simple_upper(cp));
}
void append_lower(std::string& out, uint32_t cp) {
    if (const uint32_t* full = unicode::full_lower(cp)) append_full(out, full);
    else value::utf8::append(out, unicode::simple_lower(cp));
}
void append_title(std::string& out, uint32_t cp) {
    if (const uint32_t* full = unicode::full_title(cp)) append_full(out, full);
    else value::utf8::append(out, unicode::simple_title(cp));
}

// A list array (keys 0..n-1) filled in order.
struct ListOut {
    TavunArray a = TavunArray::with_capacity(0);
    explicit ListOut(uint64_t hint) {
        if (hint) a.entries.reserve(hint);
    }
    void push(Pval v) { a.entries.push_back(Entry{value::integer(static_cast<int64_t>(a.entries.len)), v}); }
    Pval done() {
        a.next_free = static_cast<int64_t>(a.entries.len);
        return value::from_array(a);
    }
};

bool absent_or_null(Pval v) { return value::is_nullish(v); }

uint64_t count_code_points(std::string_view valid) {
    uint64_t n = 0;
    for (unsigned char c : valid) n += (c & 0xC0) != 0x80;
    return n;
}

// The byte offset of code point `want` of valid text, scanning on from byte
// `at`, which starts code point `have`.
size_t byte_of_code_point(std::string_view t, size_t at, uint64_t have, uint64_t want) {
    for (; at < t.size(); at++) {
        if ((static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) continue;
        if (have == want) return at;
        have++;
    }
    return t.size();
}

}  // namespace

std::string text_of(Pval v) {
    if (value::is_string(v)) {
        std::string_view b = value::string_bytes(v);
        if (value::utf8::is_valid(b)) return std::string(b);
        return value::utf8::lossy(b);
    }
    std::string s = value::to_string_lossy(v);
    if (!value::utf8::is_valid(s)) return value::utf8::lossy(s);
    return s;
}

namespace {
// The text the case maps work on: every invalid sequence (its maximal valid
// prefix, or one byte) becomes "?", as php-cli's conversions write it.
std::string case_input(Pval v) {
    std::string b = value::string_arg(v);
    if (value::utf8::is_valid(b)) return b;
    std::string out;
    out.reserve(b.size());
    auto p = reinterpret_cast<const unsigned char*>(b.data());
    const unsigned char* end = p + b.size();
    while (p < end) {
        int bad = 0;
        int n = value::utf8::sequence_length(p, end, bad);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
            p += n;
        } else {
            out.push_back('?');
            p += bad;
        }
    }
    return out;
}
}  // namespace

std::vector<uint32_t> code_points(std::string_view text) {
    std::vector<uint32_t> out;
    out.reserve(text.size());
    const char* cur = text.data();
    const char* end = cur + text.size();
    uint32_t cp;
    while (value::next_utf8_char(cur, end, cp)) out.push_back(cp);
    return out;
}

std::string to_lower(std::string_view text) {
    std::vector<uint32_t> cps = code_points(text);
    std::string out;
    out.reserve(text.size());
    // Each code point by its own mapping, a capital sigma always to the
    // plain small sigma (no final form at a word's end).
    for (uint32_t cp : cps) append_lower(out, cp);
    return out;
}

std::string to_upper(std::string_view text) {
    std::vector<uint32_t> cps = code_points(text);
    std::string out;
    out.reserve(text.size());
    for (uint32_t cp : cps) append_upper(out, cp);
    return out;
}

std::string to_title(std::string_view text, bool full) {
    std::vector<uint32_t> cps = code_points(text);
    std::string out;
    out.reserve(text.size());
    // A code point after a cased one (case-ignorable ones in between, such
    // as an apostrophe or a combining mark, passed over) is lowered; any
    // other one, after a digit, a space or "_" say, takes its title form.
    bool after_cased = false;
    for (uint32_t cp : cps) {
        if (after_cased) {
            if (full) append_lower(out, cp);
            else value::utf8::append(out, unicode::simple_lower(cp));
        } else {
            if (full) append_title(out, cp);
            else value::utf8::append(out, unicode::simple_title(cp));
        }
        if (!unicode::is_case_ignorable(cp)) after_cased = unicode::is_cased(cp);
    }
    return out;
}

namespace {
// One simple mapping for each code point.
std::string simple_mapped(std::string_view text, uint32_t (*map)(uint32_t)) {
    std::string out;
    out.reserve(text.size());
    for (uint32_t cp : code_points(text)) value::utf8::append(out, map(cp));
    return out;
}
}  // namespace

int char_width(uint32_t cp) { return unicode::is_wide(cp) ? 2 : 1; }

namespace {
// Counting and cutting go by the bytes as given, a character being as long as
// its first byte says (C2-DF two bytes, E0-EF three, F0-F4 four, any other
// byte one, cut short by the end of the input), as php-cli counts: valid
// UTF-8 is counted by its code points, and an invalid byte never joins the
// character after it.
size_t next_char(std::string_view b, size_t at) {
    unsigned c = static_cast<unsigned char>(b[at]);
    size_t len = c < 0xC2 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 1;
    return std::min(b.size(), at + len);
}

uint64_t count_chars(std::string_view b) {
    uint64_t n = 0;
    for (size_t at = 0; at < b.size(); at = next_char(b, at)) n++;
    return n;
}

// The byte offset of character `want`, scanning on from byte `at`, which
// starts character `have`.
size_t byte_of_char(std::string_view b, size_t at, uint64_t have, uint64_t want) {
    while (at < b.size() && have < want) {
        at = next_char(b, at);
        have++;
    }
    return at;
}
}  // namespace

Pval strlen(Pval string) {
    if (value::is_string(string)) return value::integer(static_cast<int64_t>(count_chars(value::string_bytes(string))));
    return value::integer(static_cast<int64_t>(count_chars(value::string_arg(string))));
}

Pval substr(Pval string, Pval start, Pval length) {
    // A string is cut in place, invalid bytes and all.
    std::string converted;
    std::string_view t;
    if (value::is_string(string)) t = value::string_bytes(string);
    else {
        converted = value::string_arg(string);
        t = converted;
    }
    int64_t n = static_cast<int64_t>(count_chars(t));
    int64_t s = value::to_int(start);
    if (s < 0) s = std::max<int64_t>(0, n + s);
    if (s >= n) return value::empty_string();
    int64_t e;
    if (absent_or_null(length)) e = n;
    else {
        int64_t l = value::to_int(length);
        if (l < 0) e = std::max(s, n + l);
        else e = l > n - s ? n : s + l;
    }
    if (e <= s) return value::empty_string();
    size_t from = byte_of_char(t, 0, 0, static_cast<uint64_t>(s));
    size_t to = byte_of_char(t, from, static_cast<uint64_t>(s), static_cast<uint64_t>(e));
    return value::from_str(t.substr(from, to - from));
}

Pval strpos(Pval haystack, Pval needle, Pval offset) {
    std::string h = text_of(haystack), nd = text_of(needle);
    // A negative offset counts from the end; either way it must lie within
    // the haystack (its end included), where an empty needle is found.
    int64_t n = static_cast<int64_t>(count_code_points(h));
    int64_t off = value::int_arg_or(offset, 0);
    if (off < 0) off += n;
    if (off < 0 || off > n)
        errors::throw_error("ValueError", "mb_strpos(): Argument #3 ($offset) must be contained in argument #1 ($haystack)");
    if (nd.empty()) return value::integer(off);
    size_t at = byte_of_code_point(h, 0, 0, static_cast<uint64_t>(off));
    if (at >= h.size()) return value::boolean(false);
    size_t found = h.find(nd, at);
    if (found == std::string::npos) return value::boolean(false);
    return value::integer(static_cast<int64_t>(count_code_points(std::string_view(h).substr(0, found))));
}

Pval strrpos(Pval haystack, Pval needle, Pval offset) {
    std::vector<uint32_t> h = code_points(text_of(haystack)), nd = code_points(text_of(needle));
    int64_t n = static_cast<int64_t>(h.size()), m = static_cast<int64_t>(nd.size());
    int64_t off = value::to_int(offset);
    static constexpr const char* OUTSIDE = "mb_strrpos(): Argument #3 ($offset) must be contained in argument #1 ($haystack)";
    int64_t lowest = 0, highest;
    if (off >= 0) {
        if (off > n) errors::throw_error("ValueError", OUTSIDE);
        if (m == 0) return value::integer(n);
        lowest = off;
        highest = n - m;
    } else {
        int64_t f = n + off;
        if (f < 0) errors::throw_error("ValueError", OUTSIDE);
        if (m == 0) return value::integer(f);
        highest = std::min(f, n - m);
    }
    if (m > n) return value::boolean(false);
    for (int64_t p = highest; p >= lowest; p--) {
        if (std::equal(nd.begin(), nd.end(), h.begin() + p)) return value::integer(p);
    }
    return value::boolean(false);
}

Pval str_split(Pval string, Pval length) {
    int64_t l = value::int_arg_or(length, 1);
    if (l < 1) errors::throw_error("ValueError", "mb_str_split(): Argument #2 ($length) must be greater than 0");
    std::string b = value::string_arg(string);
    uint64_t step = static_cast<uint64_t>(l);
    ListOut out(b.size() / std::min<uint64_t>(step, b.size() + 1) + 1);
    for (size_t at = 0; at < b.size();) {
        size_t to = byte_of_char(b, at, 0, step);
        out.push(value::from_str(std::string_view(b).substr(at, to - at)));
        at = to;
    }
    return out.done();
}

Pval strtolower(Pval string) { return value::from_string(to_lower(case_input(string))); }
Pval strtoupper(Pval string) { return value::from_string(to_upper(case_input(string))); }

Pval convert_case(Pval string, Pval mode) {
    uint64_t m = static_cast<uint64_t>(value::to_int(mode));
    if (m > 7)
        errors::throw_error("ValueError", "mb_convert_case(): Argument #2 ($mode) must be one of the MB_CASE_* constants");
    std::string t = case_input(string);
    // 0-3 the full mappings, 4-7 the simple ones (one code point each).
    if (m == 0) return value::from_string(to_upper(t));
    if (m == 4) return value::from_string(simple_mapped(t, unicode::simple_upper));
    if (m == 2 || m == 6) return value::from_string(to_title(t, m == 2));
    if (m == 5) return value::from_string(simple_mapped(t, unicode::simple_lower));
    if (m == 7) return value::from_string(simple_mapped(t, unicode::simple_fold));
    // Full case folding.
    std::string out;
    out.reserve(t.size());
    for (uint32_t cp : code_points(t)) {
        if (const uint32_t* f = unicode::full_fold(cp)) append_full(out, f);
        else value::utf8::append(out, cp);
    }
    return value::from_string(std::move(out));
}

Pval strwidth(Pval string) {
    std::string t = text_of(string);
    const char* cur = t.data();
    const char* end = cur + t.size();
    uint32_t cp;
    int64_t w = 0;
    while (value::next_utf8_char(cur, end, cp)) w += char_width(cp);
    return value::integer(w);
}

Pval strcut(Pval string, Pval start, Pval length) {
    std::string b = value::string_arg(string);
    const int64_t n = static_cast<int64_t>(b.size());
    // Byte offsets: a negative start counts from the end, a negative length
    // from the end of what follows the start. The start moves back to the
    // first byte of its character and the cut ends `length` bytes after
    // that, itself moved back to a character's first byte.
    int64_t from = value::to_int(start);
    if (from < 0) from = std::max<int64_t>(0, from + n);
    if (from >= n) return value::empty_string();
    auto continuation = [&](int64_t i) { return (static_cast<unsigned char>(b[static_cast<size_t>(i)]) & 0xC0) == 0x80; };
    int64_t s = from;
    while (s > 0 && continuation(s)) s--;
    int64_t e = n;
    if (!absent_or_null(length)) {
        int64_t l = value::to_int(length);
        if (l < 0) l = std::max<int64_t>(0, n - from + l);
        e = l > n - s ? n : s + l;
        while (e > s && e < n && continuation(e)) e--;
    }
    if (e <= s) return value::empty_string();
    return value::from_str(std::string_view(b).substr(static_cast<size_t>(s), static_cast<size_t>(e - s)));
}

Pval chr(Pval codepoint) {
    int64_t v = value::to_int(codepoint);
    if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return value::boolean(false);
    uint32_t cp = static_cast<uint32_t>(v);
    std::string out;
    value::utf8::append(out, cp);
    return value::from_str(out);
}

Pval ord(Pval string) {
    std::string t = value::string_arg(string);
    if (t.empty()) errors::throw_error("ValueError", "mb_ord(): Argument #1 ($string) must not be empty");
    // The first character of the bytes as given: false when it is not valid
    // UTF-8.
    unsigned c = static_cast<unsigned char>(t[0]);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (len > t.size() || !value::utf8::is_valid(std::string_view(t).substr(0, len))) return value::boolean(false);
    const char* cur = t.data();
    uint32_t cp = 0;
    value::next_utf8_char(cur, t.data() + len, cp);
    return value::integer(cp);
}

}  // namespace tavun::mbstring
