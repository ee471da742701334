// Provisional bodies of the neighbouring operations the array code uses (see
// seam.h). The conversion and comparison rules are PHP 8's for scalars,
// strings and arrays; objects count as plain objects without hooks.
#include "cow/seam.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "objects/class_table.h"
#include "objects/methods.h"
#include "objects/object.h"
#include "value/array.h"

namespace tavun::cow::seam {

namespace {

struct Numeric {
    int kind;  // 0 whole string, 1 leading-numeric, 2 not numeric
    bool is_float;
    int64_t i;
    double d;
};

bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

Numeric parse_numeric_prefix(std::string_view s) {
    Numeric r{2, false, 0, 0.0};
    size_t i = 0, n = s.size();
    while (i < n && is_space(s[i])) i++;
    if (i == n) return r;
    size_t start = i;
    if (s[i] == '+' || s[i] == '-') i++;
    size_t int_digits = 0, frac_digits = 0;
    while (i < n && is_digit(s[i])) i++, int_digits++;
    bool is_float = false;
    if (i < n && s[i] == '.') {
        size_t j = i + 1;
        while (j < n && is_digit(s[j])) j++, frac_digits++;
        if (int_digits + frac_digits > 0) {
            i = j;
            is_float = true;
        }
    }
    if (int_digits + frac_digits == 0) return r;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < n && (s[j] == '+' || s[j] == '-')) j++;
        if (j < n && is_digit(s[j])) {
            while (j < n && is_digit(s[j])) j++;
            i = j;
            is_float = true;
        }
    }
    std::string num(s.substr(start, i - start));
    size_t end = i;
    while (end < n && is_space(s[end])) end++;
    r.kind = end == n ? 0 : 1;
    if (!is_float) {
        errno = 0;
        char* e;
        long long v = std::strtoll(num.c_str(), &e, 10);
        if (errno != ERANGE) {
            r.i = v;
            r.d = static_cast<double>(v);
            return r;
        }
    }
    r.is_float = true;
    r.d = std::strtod(num.c_str(), nullptr);
    return r;
}

int cmp3(double a, double b) {
    if (a < b) return -1;
    if (a > b) return 1;
    if (a == b) return 0;
    return 1;  // NaN
}

int compare_numbers(const Numeric& a, const Numeric& b) {
    if (!a.is_float && !b.is_float) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
    return cmp3(a.is_float ? a.d : static_cast<double>(a.i), b.is_float ? b.d : static_cast<double>(b.i));
}

Numeric number_of(Pval v) {
    Numeric r{0, false, 0, 0.0};
    if (type_code(v) == TAVUN_T_FLOAT) {
        r.is_float = true;
        r.d = value::float_of(v);
    } else {
        r.i = value::int_of(v);
    }
    return r;
}

int compare_bytes(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool is_number(Pval v) { return type_code(v) == TAVUN_T_INT || type_code(v) == TAVUN_T_FLOAT; }
bool is_nullish(Pval v) { return type_code(v) <= TAVUN_T_NULL; }

uint64_t array_count(Pval v) {
    const TavunArray* a = value::array_block(v);
    return a ? a->count() : 0;
}

}  // namespace

StringNumber numeric_string(std::string_view bytes) {
    Numeric n = parse_numeric_prefix(bytes);
    return StringNumber{n.kind == 0, n.is_float, n.i, n.d};
}

bool truthy(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return false;
        case TAVUN_T_BOOL:
        case TAVUN_T_INT: return v.payload != 0;
        case TAVUN_T_FLOAT: return value::float_of(v) != 0.0;
        case TAVUN_T_STRING: {
            std::string_view b = value::string_bytes(v);
            return b.size() > 1 || (b.size() == 1 && b[0] != '0');
        }
        case TAVUN_T_ARRAY: return array_count(v) > 0;
        case TAVUN_T_OBJECT: return objects::truthy(v);
        default: return true;
    }
}

int64_t to_int(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return 0;
        case TAVUN_T_BOOL:
        case TAVUN_T_INT: return value::int_of(v);
        case TAVUN_T_FLOAT: {
            double d = value::float_of(v);
            if (!std::isfinite(d)) return 0;
            if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
            double m = std::fmod(std::trunc(d), 18446744073709551616.0);
            if (m < 0) m += 18446744073709551616.0;
            return static_cast<int64_t>(static_cast<uint64_t>(m));
        }
        case TAVUN_T_STRING: {
            Numeric n = parse_numeric_prefix(value::string_bytes(v));
            if (n.kind == 2) return 0;
            if (!n.is_float) return n.i;
            if (std::isnan(n.d)) return 0;
            if (n.d >= 9223372036854775808.0) return INT64_MAX;
            if (n.d <= -9223372036854775808.0) return INT64_MIN;
            return static_cast<int64_t>(n.d);
        }
        case TAVUN_T_ARRAY: return array_count(v) > 0 ? 1 : 0;
        case TAVUN_T_OBJECT: {
            std::optional<Pval> r = objects::cast_hook(v, "int");
            return r ? to_int(*r) : 1;
        }
        default: return 1;
    }
}

double to_float(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return 0.0;
        case TAVUN_T_BOOL: return v.payload ? 1.0 : 0.0;
        case TAVUN_T_INT: return static_cast<double>(value::int_of(v));
        case TAVUN_T_FLOAT: return value::float_of(v);
        case TAVUN_T_STRING: {
            Numeric n = parse_numeric_prefix(value::string_bytes(v));
            if (n.kind == 2) return 0.0;
            return n.is_float ? n.d : static_cast<double>(n.i);
        }
        case TAVUN_T_ARRAY: return array_count(v) > 0 ? 1.0 : 0.0;
        case TAVUN_T_OBJECT: {
            std::optional<Pval> r = objects::cast_hook(v, "float");
            return r ? (type_code(*r) <= TAVUN_T_NULL ? 1.0 : to_float(*r)) : 1.0;
        }
        default: return 1.0;
    }
}

std::string text(Pval v) {
    if (value::is_string(v)) return std::string(value::string_bytes(v));
    if (type_code(v) == TAVUN_T_FLOAT) {
        // The string form of a float: 14 significant digits.
        double d = value::float_of(v);
        if (std::isnan(d)) return "NAN";
        if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.14G", d);
        std::string s(buf);
        size_t e = s.find('E');
        if (e != std::string::npos) {
            // %G writes E+20; PHP writes 1.0E+20 with at least one decimal.
            std::string mant = s.substr(0, e), ex = s.substr(e + 1);
            if (mant.find('.') == std::string::npos) mant += ".0";
            int exp = std::atoi(ex.c_str());
            s = mant + "E" + (exp < 0 ? "-" : "+") + std::to_string(exp < 0 ? -exp : exp);
        }
        if (s == "-0") s = "-0";
        return s;
    }
    return value::to_string_lossy(v);
}

int php_compare(Pval a, Pval b) {
    uint32_t ta = type_code(a), tb = type_code(b);
    // 1. numbers
    if (is_number(a) && is_number(b)) return compare_numbers(number_of(a), number_of(b));
    // 2. strings
    if (ta == TAVUN_T_STRING && tb == TAVUN_T_STRING) {
        std::string_view x = value::string_bytes(a), y = value::string_bytes(b);
        Numeric nx = parse_numeric_prefix(x);
        if (nx.kind == 0) {
            Numeric ny = parse_numeric_prefix(y);
            if (ny.kind == 0) return compare_numbers(nx, ny);
        }
        return compare_bytes(x, y);
    }
    // 3. null against a string
    if (is_nullish(a) && tb == TAVUN_T_STRING) return value::string_length(b) == 0 ? 0 : -1;
    if (ta == TAVUN_T_STRING && is_nullish(b)) return value::string_length(a) == 0 ? 0 : 1;
    // 4. bool or null: truthiness
    if (is_nullish(b) || ta == TAVUN_T_BOOL || tb == TAVUN_T_BOOL || is_nullish(a)) {
        bool x = truthy(a), y = truthy(b);
        return x == y ? 0 : (x ? 1 : -1);
    }
    // 5. number against a string
    if (is_number(a) && tb == TAVUN_T_STRING) {
        std::string_view y = value::string_bytes(b);
        Numeric ny = parse_numeric_prefix(y);
        if (ny.kind == 0) return compare_numbers(number_of(a), ny);
        return compare_bytes(text(a), y);
    }
    if (ta == TAVUN_T_STRING && is_number(b)) {
        int r = php_compare(b, a);
        return r == UNCOMPARABLE ? r : -r;
    }
    // 6, 7. arrays
    if (ta == TAVUN_T_ARRAY) {
        if (tb != TAVUN_T_ARRAY) return 1;
        const TavunArray* x = value::array_block(a);
        const TavunArray* y = value::array_block(b);
        uint64_t nx = x ? x->count() : 0, ny = y ? y->count() : 0;
        if (nx != ny) return nx < ny ? -1 : 1;
        for (uint64_t i = 0; i < nx; i++) {
            const Entry& e = x->entries.ptr[i];
            TavunArray::Found f = y->find(value::to_array_key(e.key));
            if (!f.found) return UNCOMPARABLE;
            int r = php_compare(e.value, y->entries.ptr[f.position].value);
            if (r != 0) return r;
        }
        return 0;
    }
    if (tb == TAVUN_T_ARRAY) return -1;
    // 8, 11. objects (without hooks)
    if (ta == TAVUN_T_OBJECT && tb == TAVUN_T_OBJECT) return a.payload == b.payload ? 0 : UNCOMPARABLE;
    if (ta == TAVUN_T_OBJECT) return 1;
    if (tb == TAVUN_T_OBJECT) return -1;
    // 12. resources
    return a.payload < b.payload ? -1 : (a.payload > b.payload ? 1 : 0);
}

bool php_loose_eq(Pval a, Pval b) {
    if (type_code(a) == TAVUN_T_INT && type_code(b) == TAVUN_T_INT) return a.payload == b.payload;
    if (value::is_string(a) && value::is_string(b)) {
        std::string_view x = value::string_bytes(a), y = value::string_bytes(b);
        if (x == y) return true;
        Numeric nx = parse_numeric_prefix(x), ny = parse_numeric_prefix(y);
        if (nx.kind == 0 && ny.kind == 0) {
            if (!nx.is_float && !ny.is_float) return nx.i == ny.i;
            return (nx.is_float ? nx.d : static_cast<double>(nx.i)) == (ny.is_float ? ny.d : static_cast<double>(ny.i));
        }
        return false;
    }
    return php_compare(a, b) == 0;
}

bool php_identical(Pval a, Pval b) {
    uint32_t ta = type_code(a), tb = type_code(b);
    if (is_nullish(a) || is_nullish(b)) return is_nullish(a) && is_nullish(b);
    if (ta != tb) return false;
    switch (ta) {
        case TAVUN_T_FLOAT: return value::float_of(a) == value::float_of(b);
        case TAVUN_T_STRING: return value::string_bytes(a) == value::string_bytes(b);
        case TAVUN_T_ARRAY: {
            const TavunArray* x = value::array_block(a);
            const TavunArray* y = value::array_block(b);
            uint64_t nx = x ? x->count() : 0, ny = y ? y->count() : 0;
            if (nx != ny) return false;
            for (uint64_t i = 0; i < nx; i++) {
                const Entry& p = x->entries.ptr[i];
                const Entry& q = y->entries.ptr[i];
                if (!php_identical(p.key, q.key) || !php_identical(p.value, q.value)) return false;
            }
            return true;
        }
        default: return a.payload == b.payload;
    }
}

Offset string_offset(Pval s, Pval offset, bool diagnostics) {
    uint64_t len = value::string_length(s);
    uint32_t t = type_code(offset);
    if (t < TAVUN_T_BOOL || t > TAVUN_T_STRING) return {false, 0};
    int64_t off = 0;
    if (t == TAVUN_T_BOOL || t == TAVUN_T_INT) {
        off = value::int_of(offset);
    } else if (t == TAVUN_T_FLOAT) {
        double d = value::float_of(offset);
        off = std::isnan(d) ? 0 : (d >= 9223372036854775808.0 ? INT64_MAX : (d <= -9223372036854775808.0 ? INT64_MIN : static_cast<int64_t>(d)));
    } else {
        std::string txt = text(offset);
        size_t i = 0;
        while (i < txt.size() && is_space(txt[i])) i++;
        size_t start = i;
        if (i < txt.size() && (txt[i] == '+' || txt[i] == '-')) i++;
        size_t digits_at = i;
        while (i < txt.size() && is_digit(txt[i])) i++;
        errno = 0;
        long long v = i > digits_at ? std::strtoll(txt.substr(start, i - start).c_str(), nullptr, 10) : 0;
        if (i == digits_at || errno == ERANGE) {
            if (diagnostics) errors::throw_error("TypeError", "Cannot access offset of type string on string");
            return {false, 0};
        }
        size_t trimmed = txt.size();
        while (trimmed > i && is_space(txt[trimmed - 1])) trimmed--;
        if (trimmed > i && diagnostics) diag::warning("Illegal string offset \"" + txt + "\"");
        off = v;
    }
    int64_t idx = off < 0 ? off + static_cast<int64_t>(len) : off;
    if (idx >= 0 && static_cast<uint64_t>(idx) < len) return {true, static_cast<uint64_t>(idx)};
    if (diagnostics) diag::warning("Uninitialized string offset " + std::to_string(off));
    return {false, 0};
}

std::string debug_type(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return "null";
        case TAVUN_T_BOOL: return "bool";
        case TAVUN_T_INT: return "int";
        case TAVUN_T_FLOAT: return "float";
        case TAVUN_T_STRING: return "string";
        case TAVUN_T_ARRAY: return "array";
        case TAVUN_T_OBJECT: {
            std::string name = objects::class_name_of(v);
            return name.empty() ? "stdClass" : name;
        }
        default: return "resource";
    }
}

bool is_array_access(Pval v) { return objects::is_array_access(v); }
bool is_countable(Pval v) { return objects::is_a(v, "Countable"); }

Pval call_method(Pval object, std::string_view name, const Pval* args, uint32_t count, bool& found) {
    std::optional<Pval> r = objects::call_method(object, name, args, count);
    found = r.has_value();
    return found ? *r : value::null();
}

Pval iterate_object(Pval v) { return objects::iterate_object(v); }

Pval invoke(Pval callable, const Pval* args, uint32_t count) {
    callable::GuardedResult r = callable::invoke_guarded(callable, args, count);
    if (r.status == 1) callable::throw_script(r.value);
    return r.value;
}

}  // namespace tavun::cow::seam
