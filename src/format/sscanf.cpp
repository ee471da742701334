// sscanf: a scanf-style format walked over an input byte string.
#include <cstdlib>
#include <string>

#include "errors/errors.h"
#include "format/scan.h"

namespace tavun::format {

namespace {

// A fixed set that does not depend on the locale. The vertical tab, 0x0B, is not in it, unlike in
// the C library's isspace.
bool is_scan_space(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
int digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Larger than every base in use, so the one comparison with base in read_digits rejects
    // letters and out-of-range digits alike.
    return 99;
}

// Digits of `base` from `pos` to `limit`; the value saturates at 2^64 - 1.
// Returns the number of digits read.
size_t read_digits(std::string_view in, size_t pos, size_t limit, int base, uint64_t& value) {
    size_t n = 0;
    value = 0;
    while (pos + n < limit && digit_value(static_cast<unsigned char>(in[pos + n])) < base) {
        uint64_t d = static_cast<uint64_t>(digit_value(static_cast<unsigned char>(in[pos + n])));
        // Saturation holds: once value is UINT64_MAX, multiplying it by any base used here
        // overflows again. Digits past that point are still counted and consumed.
        if (__builtin_mul_overflow(value, static_cast<uint64_t>(base), &value) || __builtin_add_overflow(value, d, &value))
            value = UINT64_MAX;
        ++n;
    }
    return n;
}

// INT64_MAX, the largest integer a conversion yields.
constexpr uint64_t INT_MAX64 = 9223372036854775807ull;

}  // namespace

// Walks the format with i and the input with pos. After the first failure the input is left alone
// but the format is read to its end, so every later unsuppressed conversion still adds an empty
// entry. The number of results thus depends on the format alone, which sscanf_list needs to check
// its references.
ScanResult scan(std::string_view in, std::string_view f) {
    ScanResult r;
    size_t pos = 0;
    bool failed = false;
    auto record = [&](bool suppress, std::optional<ScanValue> v) {
        // A suppressed conversion still consumes its input or fails; it only leaves no entry. "%*d
        // %d" on "1 2" records just 2.
        if (!suppress) r.results.push_back(std::move(v));
    };
    size_t i = 0;
    while (i < f.size()) {
        unsigned char c = static_cast<unsigned char>(f[i]);
        // One space in the format matches any run of input spaces, an empty run too, so this step
        // cannot fail.
        if (is_scan_space(c)) {
            while (pos < in.size() && is_scan_space(static_cast<unsigned char>(in[pos]))) ++pos;
            ++i;
            continue;
        }
        if (c != '%') {
            ++i;
            if (failed) continue;
            // Ended input is kept apart from a mismatch, because callers report the two
            // differently.
            if (pos >= in.size()) { failed = true; r.exhausted = true; continue; }
            if (static_cast<unsigned char>(in[pos]) == c) ++pos;
            else failed = true;
            continue;
        }
        // Matched as a literal: it records nothing and does not skip input spaces first.
        if (i + 1 < f.size() && f[i + 1] == '%') {
            i += 2;
            if (failed) continue;
            if (pos < in.size() && in[pos] == '%') ++pos;
            else failed = true;
            continue;
        }
        // A conversion: "%", "*", width, length modifiers, conversion byte.
        ++i;
        bool suppress = false;
        if (i < f.size() && f[i] == '*') { suppress = true; ++i; }
        uint64_t width = 0;
        while (i < f.size() && is_digit(static_cast<unsigned char>(f[i]))) {
            width = width * 10 + static_cast<uint64_t>(f[i] - '0');  // wraps, as documented
            ++i;
        }
        while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'L')) ++i;
        // The format ended inside a conversion, which then gets no entry.
        if (i >= f.size()) break;
        unsigned char conv = static_cast<unsigned char>(f[i++]);
        // The scan set of "[": read now so that the walk continues after it.
        bool set[256] = {};
        bool negated = false;
        if (conv == '[') {
            if (i < f.size() && f[i] == '^') { negated = true; ++i; }
            // A "]" directly after "[" or "[^" is a member of the set, not its end: "%[]a]"
            // accepts "]" and "a".
            if (i < f.size() && f[i] == ']') { set[static_cast<unsigned char>(']')] = true; ++i; }
            while (i < f.size() && f[i] != ']') {
                unsigned char a = static_cast<unsigned char>(f[i]);
                // A "-" makes a range only between two members; before the closing "]" it stands
                // for itself. A reversed range such as "z-a" adds nothing. The counter is wider
                // than a byte, so a range up to 255 still ends.
                if (i + 2 < f.size() && f[i + 1] == '-' && f[i + 2] != ']') {
                    unsigned char b = static_cast<unsigned char>(f[i + 2]);
                    for (unsigned v = a; v <= b; ++v) set[v] = true;
                    i += 3;
                } else {
                    set[a] = true;
                    ++i;
                }
            }
            // A set without its closing "]" runs to the end of the format.
            if (i < f.size()) ++i;  // the closing "]"
        }
        // Comes after the set is read, or the bytes of a set would be taken for literals and
        // further conversions.
        if (failed) { record(suppress, std::nullopt); continue; }
        // For "c", "[" and "n" spaces are data or count in the position, so they are not skipped.
        if (conv != '[' && conv != 'c' && conv != 'n')
            while (pos < in.size() && is_scan_space(static_cast<unsigned char>(in[pos]))) ++pos;
        // "n" needs no input and works at the very end: "%d%n" on "12" gives 12 and 2.
        if (conv != 'n' && pos >= in.size()) {
            failed = true;
            r.exhausted = true;
            record(suppress, std::nullopt);
            continue;
        }
        // The read limit: position plus width, saturating at the end of the
        // input (a huge width never wraps below the position).
        size_t limit = in.size();
        if (width != 0 && width < in.size() - pos) limit = pos + static_cast<size_t>(width);
        // p is a trial position; pos follows it only when the conversion succeeds.
        size_t p = pos;
        std::optional<ScanValue> got;
        switch (conv) {
            case 'd':
            case 'i':
            case 'u': {
                bool negative = false;
                // The sign counts toward the width: "%3d" on "-1234" reads "-12".
                if (p < limit && (in[p] == '+' || in[p] == '-')) { negative = in[p] == '-'; ++p; }
                int base = 10;
                if (conv == 'i' && p + 1 < limit && in[p] == '0' && (in[p + 1] == 'x' || in[p + 1] == 'X')) {
                    base = 16;
                    p += 2;
                }
                uint64_t v = 0;
                size_t n = read_digits(in, p, limit, base, v);
                if (n == 0) break;
                p += n;
                // Clamped before the sign is applied, so both the cast and -s stay in range.
                if (v > INT_MAX64) v = INT_MAX64;
                int64_t s = static_cast<int64_t>(v);
                got = ScanValue::of_int(negative ? -s : s);
                break;
            }
            case 'x':
            case 'X':
            case 'o': {
                int base = conv == 'o' ? 8 : 16;
                if (base == 16 && p + 1 < limit && in[p] == '0' && (in[p + 1] == 'x' || in[p + 1] == 'X')) p += 2;
                uint64_t v = 0;
                size_t n = read_digits(in, p, limit, base, v);
                if (n == 0) break;
                p += n;
                got = ScanValue::of_int(v > INT_MAX64 ? 0 : static_cast<int64_t>(v));
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'g': {
                size_t start = p;
                if (p < limit && (in[p] == '+' || in[p] == '-')) ++p;
                size_t digits = 0, points = 0;
                while (p < limit && (is_digit(static_cast<unsigned char>(in[p])) || in[p] == '.')) {
                    (in[p] == '.' ? points : digits)++;
                    ++p;
                }
                // Digits and points are collected first and judged together, so "1.2.3" fails as a
                // whole instead of reading 1.2.
                if (digits == 0 || points > 1) break;
                if (p < limit && (in[p] == 'e' || in[p] == 'E')) {
                    size_t q = p + 1;
                    if (q < limit && (in[q] == '+' || in[q] == '-')) ++q;
                    // The exponent is taken only when a digit follows. "3em" reads 3 and leaves
                    // "em" for the rest of the format.
                    if (q < limit && is_digit(static_cast<unsigned char>(in[q]))) {
                        while (q < limit && is_digit(static_cast<unsigned char>(in[q]))) ++q;
                        p = q;
                    }
                }
                // std::strtod needs a terminated string, and the copy also keeps it from reading
                // past the width.
                std::string text(in.substr(start, p - start));
                got = ScanValue::of_float(std::strtod(text.c_str(), nullptr));
                break;
            }
            case 's':
                while (p < limit && !is_scan_space(static_cast<unsigned char>(in[p]))) ++p;
                // Never empty: the spaces are skipped and the end of input is ruled out above, so
                // at least one byte matches.
                got = ScanValue::of_string(in.substr(pos, p - pos));
                break;
            case 'c': {
                // Without a width one byte is read. Near the end it takes what is left: "%5c" on
                // "abc" gives "abc".
                size_t n = width == 0 ? 1 : (width < in.size() - pos ? static_cast<size_t>(width) : in.size() - pos);
                p = pos + n;
                got = ScanValue::of_string(in.substr(pos, n));
                break;
            }
            case '[':
                while (p < limit && set[static_cast<unsigned char>(in[p])] != negated) ++p;
                // An empty match is a failure, not an empty string.
                if (p == pos) break;
                got = ScanValue::of_string(in.substr(pos, p - pos));
                break;
            case 'n':
                // Gives the bytes consumed so far. p still equals pos, so nothing is consumed.
                got = ScanValue::of_int(static_cast<int64_t>(pos));
                break;
            // An unknown conversion byte leaves got empty and so counts as a failed match; no
            // error is raised.
            default:
                break;
        }
        if (got) {
            pos = p;
            record(suppress, std::move(got));
        } else {
            failed = true;
            record(suppress, std::nullopt);
        }
    }
    return r;
}

}  // namespace tavun::format
