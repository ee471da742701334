// The sprintf engine and the short form.
#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>

#include "diag/diag.h"
#include "errors/errors.h"
#include "format/format.h"
#include "value/convert.h"

namespace tavun::format {

namespace {

// Digits after the point a float text carries at most.
// Memory guard on the digits one conversion writes.
constexpr uint64_t MAX_FLOAT_PRECISION = 65535;
// PHP's bound on a width or precision (INT_MAX), the one bound on what a
// conversion writes; the result has none of its own (memory that cannot be
// had ends the process as any allocation failure does).
constexpr uint64_t INT_LIMIT = 2147483647;

// Writes digits backwards from the end of the buffer, since std::to_string has no 128-bit
// overload. The largest value has 39 digits, and the do-while makes 0 print as "0".
std::string decimal_u128(unsigned __int128 v) {
    char buf[48];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, buf + sizeof buf);
}

[[noreturn]] void missing_specifier() { errors::throw_error("ValueError", "Missing format specifier at end of string"); }

// Both counts include the format string itself. "%2$d" with one value reports 3 required and 2
// given.
[[noreturn]] void too_few(unsigned __int128 required, uint64_t given) {
    errors::throw_error("ArgumentCountError",
                        decimal_u128(required) + " arguments are required, " + decimal_u128(given) + " given");
}

void append_unsigned(std::string& out, uint64_t v, unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // 64 bytes is the longest case, a full 64-bit value in base 2; a smaller base would not fit.
    char buf[64];
    char* p = buf + sizeof buf;
    do {
        *--p = digits[v % base];
        v /= base;
    } while (v != 0);
    out.append(p, buf + sizeof buf);
}

// The decimal exponent of `text` ("e+05", "e-310") rewritten without leading
// zeros ("e+5", "e-310").
void append_exponent(std::string& out, std::string_view exp) {
    out += 'e';
    out += exp[1];
    // The scan for zeros stops before the last digit, so "e+00" becomes "e+0" and never a bare
    // "e+".
    size_t i = 2;
    while (i + 1 < exp.size() && exp[i] == '0') ++i;
    out.append(exp.substr(i));
}

// Exponent form: one digit, `p` digits after the point, "e", the signed
// exponent without leading zeros. d is finite.
void append_exponent_form(std::string& out, double d, uint64_t p) {
    char small[512];
    std::string large;
    char* buf = small;
    size_t cap = sizeof small;
    // The 40 spare bytes cover the sign, the leading digit, the point and the exponent. The stack
    // buffer therefore serves up to p = 472, and longer texts go to the heap.
    if (p + 40 > cap) {
        large.resize(p + 40);
        buf = large.data();
        cap = large.size();
    }
    auto r = std::to_chars(buf, buf + cap, d, std::chars_format::scientific, static_cast<int>(p));
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    size_t e = text.find('e');
    out.append(text.substr(0, e));
    append_exponent(out, text.substr(e));
}

// floor(log10(|d|)) of the exact value of a finite non-zero d.
int decimal_exponent(double d) {
    // Large enough for the 800-digit retry below as well as for the first, short attempt.
    char buf[900];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific, 24);
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    // Rounding to 25 digits can only carry into the exponent when every one
    // of them was a 9; then the exact expansion (at most 767 significant
    // digits) decides.
    if (text.substr(0, 26) == "1.000000000000000000000000") {
        r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific, 800);
        text = std::string_view(buf, static_cast<size_t>(r.ptr - buf));
    }
    int x = 0;
    // std::from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over first.
    std::from_chars(text.data() + text.find('e') + 1 + (text[text.find('e') + 1] == '+'), text.data() + text.size(), x);
    return x;
}

void strip_fraction_zeros(std::string& s, size_t from) {
    // Without a point the zeros belong to the integer: "100" must not become "1". With one, the
    // point itself stops the loop, so "1.500" gives "1.5" and "2.000" gives "2".
    if (s.find('.', from) == std::string::npos) return;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
}

// The g form: P significant digits with trailing fraction zeros removed, in fixed or exponent form
// depending on the decimal exponent x. It handles NaN, infinity and zero first because
// decimal_exponent needs a finite non-zero value.
void append_general(std::string& out, double d, bool given, uint64_t precision) {
    if (std::isnan(d)) { out += "NaN"; return; }
    if (std::isinf(d)) { out += d < 0 ? "-INF" : "INF"; return; }
    if (d == 0.0) { out += '0'; return; }
    // A precision of 0 counts as 1, since at least one significant digit is written; this also
    // keeps P - 1 below from wrapping.
    uint64_t P = given ? (precision == 0 ? 1 : precision) : 6;
    if (P > MAX_FLOAT_PRECISION + 1) P = MAX_FLOAT_PRECISION + 1;
    int64_t x = decimal_exponent(d);
    size_t start = out.size();
    // With the default P of 6, 1234567 has x = 6 and takes the exponent form, "1.23457e+6". 0.0001
    // has x = -4 and stays fixed.
    if (x < -4 || x >= static_cast<int64_t>(P)) {
        std::string text;
        append_exponent_form(text, d, P - 1);
        size_t e = text.find('e');
        std::string mantissa = text.substr(0, e);
        strip_fraction_zeros(mantissa, 0);
        out += mantissa;
        out.append(text, e, std::string::npos);
    } else {
        // Turns significant digits into digits after the point. For 0.0001 and P = 6 that is 6 - 1
        // + 4 = 9, giving "0.000100000", which is then stripped to "0.0001".
        int64_t digits = static_cast<int64_t>(P) - 1 - x;
        append_fixed(out, d, digits > 0 ? static_cast<uint64_t>(digits) : 0);
        // The new text is cut out and stripped on its own, so that a point or zeros already in out
        // are never touched.
        std::string tail = out.substr(start);
        strip_fraction_zeros(tail, 0);
        out.resize(start);
        out += tail;
    }
}

void upper_case(std::string& s, size_t from) {
    for (size_t i = from; i < s.size(); ++i)
        if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
}

// Reads decimal digits at `i` as an unsigned 64-bit number; false when the
// value does not fit (the digits are consumed either way).
bool read_number(std::string_view f, size_t& i, uint64_t& out) {
    bool fits = true;
    out = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // On overflow the builtins store the wrapped value, so out means nothing once the result
        // is false. The loop still runs on, to leave i after the last digit.
        if (__builtin_mul_overflow(out, 10u, &out) || __builtin_add_overflow(out, static_cast<uint64_t>(f[i] - '0'), &out))
            fits = false;
        ++i;
    }
    return fits;
}

// Takes the byte as a code point up to U+00FF and writes it as UTF-8, so that the error message
// stays well formed. 0xE9 becomes the two bytes 0xC3 0xA9.
void append_code_point(std::string& out, unsigned char c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Walks the format once. Each conversion is read in a fixed order: argument number, flags, width,
// precision, conversion byte. Its value is then turned into text, and the padding at the end of
// the loop places that text in out. Errors leave by exception, so no partial result is returned.
std::string php_sprintf(std::string_view f, std::span<const Pval> values) {
    std::string out;
    out.reserve(f.size() + 16);
    // Index of the next value for conversions without a number. Numbered ones do not move it: in
    // "%2$s %s" the second conversion takes the first value.
    uint64_t next = 0;
    size_t i = 0;
    while (i < f.size()) {
        char ch = f[i];
        if (ch != '%') {
            size_t stop = f.find('%', i);
            if (stop == std::string_view::npos) stop = f.size();
            out.append(f.substr(i, stop - i));
            i = stop;
            continue;
        }
        ++i;
        // Only a directly doubled "%" is a literal, and it uses up no value. In "%5%" the second
        // one is read as a conversion byte and ends in the default case.
        if (i < f.size() && f[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Argument number.
        bool numbered = false;
        uint64_t argnum = 0;
        {
            // Reads ahead with j, because digits are an argument number only when "$" follows. In
            // "%05d" none does, so i stays put and the same digits are read again as the pad flag
            // 0 and the width 5.
            size_t j = i;
            uint64_t n = 0;
            bool fits = read_number(f, j, n);
            if (j > i && j < f.size() && f[j] == '$') {
                if (!fits || n == 0)
                    errors::throw_error("ValueError",
                                        "Argument number specifier must be greater than zero and less than 2147483647");
                numbered = true;
                argnum = n;
                i = j + 1;
            }
        }
        // Flags.
        bool left = false, plus = false;
        char pad = ' ';
        // Flags may come in any order and repeat; the last pad given wins. A '0' here is always a
        // flag, so the width starts at its first non-zero digit.
        while (i < f.size()) {
            char c = f[i];
            if (c == '-') left = true;
            else if (c == '+') plus = true;
            else if (c == ' ' || c == '0') pad = c;
            else if (c == '\'') {
                if (i + 1 >= f.size()) break;  // a final quote is the conversion byte
                // The byte after the quote is the pad whatever it is, even a digit or "-".
                pad = f[i + 1];
                ++i;
            } else break;
            ++i;
        }
        if (i >= f.size()) missing_specifier();
        // Width and precision.
        uint64_t width = 0, precision = 0;
        bool has_precision = false;
        // No digits at all read as 0, which means no padding.
        if (!read_number(f, i, width) || width > INT_LIMIT)
            errors::throw_error("ValueError", "Width must be greater than zero and less than 2147483647");
        if (i < f.size() && f[i] == '.') {
            ++i;
            // A point without digits is an explicit precision of 0, so "%.f" writes no fraction
            // while "%f" writes six digits.
            has_precision = true;
            if (!read_number(f, i, precision) || precision > INT_LIMIT)
                errors::throw_error("ValueError", "Precision must be greater than zero and less than 2147483647");
        }
        if (i >= f.size()) missing_specifier();
        // The value: counted in 128 bits so that the largest argument number
        // still reports its true count.
        unsigned __int128 index = numbered ? static_cast<unsigned __int128>(argnum) - 1 : next;
        // The index counts from 0 and the format is an argument too, hence + 2 for the required
        // count and + 1 for the given one.
        if (index >= values.size()) too_few(index + 2, static_cast<uint64_t>(values.size()) + 1);
        if (!numbered) ++next;
        Pval v = values[static_cast<size_t>(index)];
        // Moves i past the whole conversion here, so the cases below may leave with continue.
        unsigned char conv = static_cast<unsigned char>(f[i++]);

        std::string text;
        bool numeric = false, nonfinite = false;
        switch (conv) {
            case 'c':
                // Writes the low 8 bits as one raw byte: 321 gives "A". It goes straight to out,
                // so width and padding do not apply.
                out += static_cast<char>(static_cast<unsigned char>(value::to_int(v)));
                continue;
            case 'd': {
                int64_t n = value::to_int(v);
                // Zero counts as positive here, so "%+d" of 0 gives "+0".
                if (plus && n >= 0) text += '+';
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, n);
                text.append(buf, r.ptr);
                numeric = true;
                break;
            }
            case 'u':
                // A negative integer is shown as its 64-bit two's complement: -1 prints as
                // 18446744073709551615. The same cast serves x, X, o and b.
                append_unsigned(text, static_cast<uint64_t>(value::to_int(v)), 10, false);
                numeric = true;
                break;
            // These four cases leave numeric false, so zeros may also pad on the right: "%-05x" of
            // 10 gives "a0000", while "%-05d" gives "10" and three spaces.
            case 'x': append_unsigned(text, static_cast<uint64_t>(value::to_int(v)), 16, false); break;
            case 'X': append_unsigned(text, static_cast<uint64_t>(value::to_int(v)), 16, true); break;
            case 'o': append_unsigned(text, static_cast<uint64_t>(value::to_int(v)), 8, false); break;
            case 'b': append_unsigned(text, static_cast<uint64_t>(value::to_int(v)), 2, false); break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G': {
                double d = value::to_float(v);
                if (d == 0.0) d = 0.0;  // negative zero is not negative: no "-"
                nonfinite = !std::isfinite(d);
                uint64_t p = has_precision ? precision : 6;
                // Bounds the digits for the e and f forms. The g form gets the raw precision
                // instead, because it has its own default and limit.
                if (p > MAX_FLOAT_PRECISION) p = MAX_FLOAT_PRECISION;
                bool lower = conv == 'e' || conv == 'f' || conv == 'g';
                // Folds the letter to lower case so that one branch serves both spellings; lower
                // remembers which was asked for.
                char kind = static_cast<char>(lower ? conv : conv - 'A' + 'a');
                if (kind == 'g') {
                    append_general(text, d, has_precision, precision);
                } else if (kind == 'f') {
                    if (std::isnan(d)) text += "NaN";
                    else append_fixed(text, d, p);
                } else if (std::isnan(d)) {
                    text += "NaN";
                } else if (std::isinf(d)) {
                    text += d < 0 ? "-INF" : "INF";
                } else {
                    append_exponent_form(text, d, p);
                }
                // E and G upper-case the whole text, NaN included ("NAN");
                // F is the fixed form, whose NaN stays "NaN".
                if (!lower && (kind != 'f' || !std::isnan(d))) upper_case(text, 0);
                // The g form never gets a "+". Zero was made positive above, so "%+.1f" of -0.0
                // gives "+0.0", and a positive infinity gets the sign too.
                if (plus && kind != 'g' && !std::isnan(d) && !std::signbit(d)) text.insert(text.begin(), '+');
                numeric = true;
                break;
            }
            case 's': {
                // The warning does not stop the conversion; the array is still turned into text
                // below.
                if (tavun::type_code(v) == TAVUN_T_ARRAY) diag::warning("Array to string conversion");
                value::PhpBytes bytes = value::to_php_bytes(v);
                std::string_view b = bytes.bytes();
                // For strings the precision is a maximum length in bytes, so it can cut a
                // multi-byte character in two.
                if (has_precision && precision < b.size()) b = b.substr(0, precision);
                text.assign(b);
                break;
            }
            default: {
                std::string msg = "Unknown format specifier \"";
                append_code_point(msg, conv);
                msg += '"';
                errors::throw_error("ValueError", msg);
            }
        }
        // Padding. Zeros never pad an infinity or NaN: "-000inf" is no number.
        if (nonfinite && pad == '0') pad = ' ';
        // The width is a minimum: longer text is written whole.
        if (width > text.size()) {
            size_t n = width - text.size();
            if (left) {
                out += text;
                // Zeros after the digits would change the number, so a left-aligned number is
                // filled with spaces instead. Other pad bytes are used as given.
                out.append(n, numeric && pad == '0' ? ' ' : pad);
            } else if (numeric && pad == '0' && !text.empty() && (text[0] == '-' || text[0] == '+')) {
                // The sign goes before the zeros: "%06d" of -42 gives "-00042", not "000-42". Any
                // other pad byte goes before the sign, so "%'*6d" gives "***-42".
                out += text[0];
                out.append(n, '0');
                out.append(text, 1, std::string::npos);
            } else {
                out.append(n, pad);
                out += text;
            }
        } else {
            out += text;
        }
    }
    return out;
}

// Has no flags, widths or argument numbers, and raises no errors of its own: a missing value reads
// as null and an unknown conversion is copied through.
std::string short_sprintf(std::string_view f, std::span<const Pval> values) {
    std::string out;
    size_t next = 0;
    // Must be called once per conversion that uses a value, since each call moves on to the next
    // slot.
    auto take = [&]() -> Pval { return next < values.size() ? values[next++] : (++next, value::null()); };
    for (size_t i = 0; i < f.size(); ++i) {
        // A "%" as the last byte has no conversion and is copied as text.
        if (f[i] != '%' || i + 1 == f.size()) {
            out += f[i];
            continue;
        }
        char c = f[++i];
        switch (c) {
            case 'd': out += std::to_string(value::to_int(take())); break;
            case 'x':
            case 'X': append_unsigned(out, static_cast<uint64_t>(value::to_int(take())), 16, c == 'X'); break;
            case 'f': {
                double d = value::to_float(take());
                if (std::isnan(d)) { out += "NaN"; break; }
                if (std::isinf(d)) { out += d < 0 ? "-inf" : "inf"; break; }
                char buf[400];
                // No precision is passed, so this is the shortest fixed text that reads back as
                // the same double: 1.5 gives "1.5" and 2.0 gives "2", unlike the six digits of
                // php_sprintf. 400 bytes hold the longest such text.
                auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
                out.append(buf, r.ptr);
                break;
            }
            case 's': out += value::to_string_lossy(take()); break;
            case '%': out += '%'; break;
            default:
                // Both bytes are kept, so "%5d" comes out unchanged: "%5" is copied here and "d"
                // follows as ordinary text.
                out += '%';
                out += c;
        }
    }
    return out;
}

}  // namespace tavun::format
