// The library frame: message texts, the debug type name, and the
// character-class and number-base functions.
#include <cstring>

#include "std_lib.h"

namespace tavun::std_lib {

// Copies the pieces, so views into frame slots or a local digit buffer need to live only until it
// returns. The std::string is gone by then, before a caller throws with the result.
Pval cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out.append(p);
    return tavun_pval_string(out.data(), out.size());
}

// Writes the digits backwards from the end of `buf` and returns a view into it, so the buffer must
// outlive the view. There is no terminator.
std::string_view decimal(int64_t n, char (&buf)[24]) {
    char* end = buf + sizeof buf;
    char* p = end;
    // Negating in unsigned arithmetic keeps INT64_MIN defined, as its magnitude does not fit an
    // int64_t.
    uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    // The body runs at least once, so 0 gives "0" and not an empty text.
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (n < 0) *--p = '-';
    return {p, static_cast<size_t>(end - p)};
}

void throw_new(const char* cls, Pval message) {
    throw_value(tavun_new_builtin_exception(cls, std::strlen(cls), message, integer(0)));
}

// An absent argument is reported as null, like a real null, and any type without a case of its own
// is called "resource".
Pval debug_type(Pval v) {
    switch (type_of(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return str("null");
        case TAVUN_T_BOOL: return str("bool");
        case TAVUN_T_INT: return str("int");
        case TAVUN_T_FLOAT: return str("float");
        case TAVUN_T_STRING: return str("string");
        case TAVUN_T_ARRAY: return str("array");
        case TAVUN_T_OBJECT: {
            Pval name = tavun_fn_get_class(v);
            std::string_view n = bytes(name);
            size_t p = n.find("@anonymous");
            if (p == std::string_view::npos) return name;
            // The cut falls just after "@anonymous", which is 10 bytes long, so whatever the
            // runtime appends to the name of an anonymous class stays out of messages.
            return tavun_pval_string(n.data(), p + 10);
        }
        default: return str("resource");
    }
}

void type_error(std::string_view fn, int64_t n, const char* param, std::string_view expected, Pval given) {
    Frame<1> f;
    f.enter();
    // The type name goes into a slot because bytes may return a view into the value itself, which
    // needs a stable address until cat has copied it.
    f[0] = debug_type(given);
    char buf[24];
    Pval msg = param ? cat({fn, "(): Argument #", decimal(n, buf), " ($", param, ")", " must be of type ", expected,
                            ", ", bytes(f[0]), " given"})
                     : cat({fn, "(): Argument #", decimal(n, buf), " must be of type ", expected, ", ", bytes(f[0]),
                            " given"});
    throw_new("TypeError", msg);
}

// Does not refuse surplus arguments; `most` only picks the wording. hash_file called with one
// argument gives "hash_file() expects at least 2 arguments, 1 given".
void require_args(std::string_view fn, int64_t least, int64_t most, std::initializer_list<Pval> args) {
    int64_t given = 0;
    for (const Pval& a : args) {
        // Counting stops at the first absent argument, so one passed after a gap is not counted.
        if (is_absent(a)) break;
        given++;
    }
    if (given >= least) return;
    // Two buffers are needed because both number views are alive in the same cat call.
    char want[24], got[24];
    throw_new("ArgumentCountError", cat({fn, "() expects ", least == most ? "exactly " : "at least ",
                                         decimal(least, want), least == 1 ? " argument, " : " arguments, ",
                                         decimal(given, got), " given"}));
}

void value_error(std::string_view fn, int64_t n, std::string_view param, std::string_view wording) {
    char buf[24];
    throw_new("ValueError", cat({fn, "(): Argument #", decimal(n, buf), " ($", param, ") ", wording}));
}

// An absent label leaves the report at the runtime's default, while deprecate passes its own
// label.
void warn(Pval message) { tavun_fn___tavun_warning(message, absent()); }
void deprecate(Pval message) { tavun_fn___tavun_warning(message, str("Deprecated")); }

namespace {

// ---- message functions ----

Pval std_type_error(Pval fn, Pval n, Pval name, Pval expected, Pval value) {
    // The arguments come from a script call, so they are converted first, and each conversion goes
    // back into its slot because strval may run script code. A null or absent name drops the
    // "($name)" part of the text.
    Frame<5> f;
    f.enter_with({fn, n, name, expected, value});
    f[0] = strval(f[0]);
    f[3] = strval(f[3]);
    bool named = type_of(f[2]) != TAVUN_T_NULL && !is_absent(f[2]);
    if (named) f[2] = strval(f[2]);
    f[4] = debug_type(f[4]);
    char buf[24];
    std::string_view num = decimal(intval(f[1]), buf);
    Pval msg = named ? cat({bytes(f[0]), "(): Argument #", num, " ($", bytes(f[2]), ")", " must be of type ",
                            bytes(f[3]), ", ", bytes(f[4]), " given"})
                     : cat({bytes(f[0]), "(): Argument #", num, " must be of type ", bytes(f[3]), ", ", bytes(f[4]),
                            " given"});
    throw_new("TypeError", msg);
}

Pval std_value_error(Pval fn, Pval n, Pval name, Pval wording) {
    Frame<4> f;
    // Unlike std_type_error this has no form without a name: a null name is converted like any
    // other value and the parentheses stay.
    f.enter_with({fn, n, name, wording});
    f[0] = strval(f[0]);
    f[2] = strval(f[2]);
    f[3] = strval(f[3]);
    char buf[24];
    throw_new("ValueError",
              cat({bytes(f[0]), "(): Argument #", decimal(intval(f[1]), buf), " ($", bytes(f[2]), ") ", bytes(f[3])}));
}

Pval std_deprecated(Pval message) {
    Frame<1> f;
    f.enter_with({message});
    deprecate(f[0]);
    return f.leave(null());
}

Pval std_get_debug_type(Pval v) { return debug_type(v); }

// ---- character classes ----

Pval std_ctype(Pval fn, Pval text, Pval chars) {
    Frame<4> f;
    f.enter_with({fn, text, chars});
    f[0] = strval(f[0]);
    f[2] = strval(f[2]);
    // An int from -128 to 255 stands for one byte, negative ones with 256 added; others are read
    // as their decimal text. With the digit class, 53 becomes "5" and passes, 5 becomes a control
    // byte and fails, and 300 becomes "300" and passes.
    if (is_int(f[1])) {
        deprecate(cat({bytes(f[0]), "(): Argument of type int will be interpreted as string in the future"}));
        int64_t i = int_of(f[1]);
        if (i >= -128 && i <= 255) {
            char b = static_cast<char>(i < 0 ? i + 256 : i);
            f[1] = tavun_pval_string(&b, 1);
        } else {
            char buf[24];
            f[1] = str(decimal(i, buf));
        }
    } else if (!is_str(f[1])) {
        f[3] = debug_type(f[1]);
        deprecate(cat({bytes(f[0]), "(): Argument of type ", bytes(f[3]), " will be interpreted as string in the future"}));
        return f.leave(boolean(false));
    }
    // The views are taken after the last deprecation report, since that may run a user handler and
    // slot 1 may have been replaced before this point.
    std::string_view s = bytes(f[1]), set = bytes(f[2]);
    // An empty string belongs to no class, so it starts out false.
    bool all = !s.empty();
    for (char c : s)
        if (set.find(c) == std::string_view::npos) {
            all = false;
            break;
        }
    return f.leave(boolean(all));
}

Pval std_ctype_digit(Pval text) { return std_ctype(str("ctype_digit"), text, str("0123456789")); }

// ---- number bases ----

bool in_class(int64_t base, unsigned char c) {
    // The default case is the hexadecimal class; std_digits passes only 2, 8 or 16 down to here.
    switch (base) {
        case 2: return c == '0' || c == '1';
        case 8: return c >= '0' && c <= '7';
        default: return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
}

// The digits of `s` that belong to the class of `base`.
Pval keep_digits(std::string_view s, int64_t base) {
    std::string out;
    for (unsigned char c : s)
        if (in_class(base, c)) out += static_cast<char>(c);
    return tavun_pval_string(out.data(), out.size());
}

Pval std_digits(Pval value, Pval base) {
    Frame<3> f;
    f.enter_with({value, base});
    f[0] = strval(f[0]);
    // The class is looked up by the base's string form: only "2", "8" and
    // "16" have one.
    f[1] = strval(f[1]);
    std::string_view b = bytes(f[1]);
    int64_t radix = b == "2" ? 2 : b == "8" ? 8 : b == "16" ? 16 : 0;
    // A base without a class returns the text unfiltered and without a deprecation.
    if (radix == 0) return f.leave(f[0]);
    f[2] = keep_digits(bytes(f[0]), radix);
    // Filtering only removes bytes, so any difference means something was dropped: "1g" in base 16
    // becomes "1" and is reported.
    if (bytes(f[2]) != bytes(f[0]))
        deprecate(str("Invalid characters passed for attempted conversion, these have been ignored"));
    return f.leave(f[2]);
}

// Letters beyond f count as 0, as does any other byte, so each result lies in 0 to 15.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10 < 16 ? c - 'a' + 10 : 0;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10 < 16 ? c - 'A' + 10 : 0;
    return 0;
}

Pval std_from_base(Pval digits, Pval base) {
    Frame<2> f;
    f.enter_with({digits, base});
    f[0] = strval(f[0]);
    int64_t b = intval(f[1]);
    Pval n = tavun_intval_base(f[0], integer(b));
    // A result below INT64_MAX is exact. INT64_MAX itself may be the true value or the runtime's
    // upper limit, so the digits must decide.
    if (int_of(n) < INT64_MAX) return f.leave(n);
    std::string_view d = bytes(f[0]);
    std::string_view t = d;
    while (!t.empty() && t.front() == '0') t.remove_prefix(1);
    std::string_view largest = b == 2    ? std::string_view("111111111111111111111111111111111111111111111111111111111111111")
                               : b == 8  ? std::string_view("777777777777777777777")
                               : b == 16 ? std::string_view("7fffffffffffffff")
                                         : std::string_view();
    bool same_text = !largest.empty() && t.size() == largest.size();
    for (size_t i = 0; same_text && i < t.size(); i++)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(t[i]))) != largest[i]) same_text = false;
    if (same_text) return f.leave(n);
    // Too large for an int: the digits in float arithmetic (each digit read
    // as hexadecimal, whatever the base).
    double x = 0.0;
    // Each step multiplies by the base and adds one digit, so sixteen f digits end near
    // 1.8446744073709552e19 as a float.
    for (unsigned char c : d) x = x * static_cast<double>(b) + hex_value(c);
    return f.leave(floating(x));
}

Pval std_hexdec(Pval hex) {
    require_args("hexdec", 1, 1, {hex});
    Frame<1> f;
    f.enter_with({hex});
    // The filter must run before the conversion, which does not report invalid characters itself:
    // "1g" is cut to "1" with a deprecation, and the result is 1.
    f[0] = std_digits(f[0], integer(16));
    return f.leave(std_from_base(f[0], integer(16)));
}

const Entry ENTRIES[] = {
    fn("__type_error", std_type_error, 5, 5),
    fn("__value_error", std_value_error, 4, 4),
    fn("__deprecated", std_deprecated, 1, 1),
    fn("__digits", std_digits, 2, 2),
    fn("__from_base", std_from_base, 2, 2),
    fn("hexdec", std_hexdec, 1, 1),
    fn("get_debug_type", std_get_debug_type, 1, 1),
    fn("__ctype", std_ctype, 3, 3),
    fn("ctype_digit", std_ctype_digit, 1, 1),
};

}  // namespace

// Hands out the address of a static table, so the pointer stays valid for the whole run and the
// caller must not free it.
size_t frame_entries(const Entry** out) {
    *out = ENTRIES;
    return sizeof ENTRIES / sizeof ENTRIES[0];
}

}  // namespace tavun::std_lib
