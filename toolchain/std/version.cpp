// The library's version comparison (version_compare and its two helpers)
// and query-string parsing (parse_str and its two helpers).
#include <vector>

#include "std_lib.h"

namespace tavun::std_lib {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// ---- version comparison ----

// The canonical form: "-", "_" and "+" become ".", a "." goes between a
// digit and a neighbour that is neither digit nor ".", and runs of dots
// become one.
Pval canonical(std::string_view v) {
    std::string s(v);
    for (char& c : s)
        if (c == '-' || c == '_' || c == '+') c = '.';
    std::string t;
    for (size_t i = 0; i < s.size(); i++) {
        if (i > 0) {
            char a = s[i - 1], b = s[i];
            bool other_a = !digit(a) && a != '.', other_b = !digit(b) && b != '.';
            if ((digit(a) && other_b) || (other_a && digit(b))) t += '.';
        }
        t += s[i];
    }
    std::string u;
    for (char c : t)
        if (!(c == '.' && !u.empty() && u.back() == '.')) u += c;
    return tavun_pval_string(u.data(), u.size());
}

int special_order(std::string_view form) {
    static const struct {
        const char* name;
        int rank;
    } TABLE[] = {{"dev", 0}, {"alpha", 1}, {"a", 1}, {"beta", 2}, {"b", 2}, {"RC", 3},
                 {"rc", 3},  {"#", 4},     {"pl", 5}, {"p", 5}};
    for (const auto& e : TABLE)
        if (form.substr(0, std::char_traits<char>::length(e.name)) == e.name) return e.rank;
    return -6;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!digit(c)) return false;
    return true;
}

// intval of a run of digits, saturating at PHP_INT_MAX.
int64_t digits_value(std::string_view s) {
    uint64_t n = 0;
    for (char c : s) {
        if (n > (static_cast<uint64_t>(INT64_MAX) - (c - '0')) / 10) return INT64_MAX;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return static_cast<int64_t>(n);
}

int sign(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

std::vector<std::string_view> parts(std::string_view canon) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= canon.size(); i++)
        if (i == canon.size() || canon[i] == '.') {
            if (i > start) out.push_back(canon.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// -1, 0 or 1 for two canonical forms. Calls nothing that throws.
int compare_canonical(std::string_view x, std::string_view y) {
    std::vector<std::string_view> a = parts(x), b = parts(y);
    size_t n = a.size() > b.size() ? a.size() : b.size();
    const int hash = special_order("#");
    int cmp = 0;
    for (size_t i = 0; i < n && cmp == 0; i++) {
        bool has_a = i < a.size(), has_b = i < b.size();
        if (has_a && has_b) {
            bool da = all_digits(a[i]), db = all_digits(b[i]);
            if (da && db)
                cmp = sign(digits_value(a[i]), digits_value(b[i]));
            else if (!da && !db)
                cmp = sign(special_order(a[i]), special_order(b[i]));
            else if (da)
                cmp = sign(hash, special_order(b[i]));
            else
                cmp = sign(special_order(a[i]), hash);
        } else if (has_a) {
            cmp = all_digits(a[i]) ? 1 : sign(special_order(a[i]), hash);
        } else {
            cmp = all_digits(b[i]) ? -1 : sign(hash, special_order(b[i]));
        }
    }
    return cmp;
}

Pval std_canon_version(Pval version) {
    Frame<1> f;
    f.enter_with({version});
    f[0] = strval(f[0]);
    return f.leave(canonical(bytes(f[0])));
}

Pval std_special_order(Pval form) {
    Frame<1> f;
    f.enter_with({form});
    f[0] = strval(f[0]);
    return f.leave(integer(special_order(bytes(f[0]))));
}

Pval std_version_compare(Pval version1, Pval version2, Pval op) {
    require_args("version_compare", 2, 3, {version1, version2});
    Frame<5> f;
    f.enter_with({version1, version2, or_default(op, null())});
    f[3] = std_canon_version(f[0]);
    f[4] = std_canon_version(f[1]);
    int cmp = compare_canonical(bytes(f[3]), bytes(f[4]));
    if (type_of(f[2]) == TAVUN_T_NULL) return f.leave(integer(cmp));
    static const struct {
        const char* names[3];
        int test;  // 0 <, 1 <=, 2 >, 3 >=, 4 ==, 5 !=
    } OPS[] = {{{"<", "lt", nullptr}, 0},     {{"<=", "le", nullptr}, 1}, {{">", "gt", nullptr}, 2},
               {{">=", "ge", nullptr}, 3},    {{"==", "eq", nullptr}, 4}, {{"!=", "<>", "ne"}, 5}};
    for (const auto& row : OPS)
        for (const char* name : row.names) {
            if (!name || !loose_eq(f[2], str(name))) continue;
            bool r = row.test == 0   ? cmp < 0
                     : row.test == 1 ? cmp <= 0
                     : row.test == 2 ? cmp > 0
                     : row.test == 3 ? cmp >= 0
                     : row.test == 4 ? cmp == 0
                                     : cmp != 0;
            return f.leave(boolean(r));
        }
    value_error("version_compare", 3, "operator", "must be a valid comparison operator");
}

// ---- query strings ----

// PHP's bound on bracket nesting (max_input_nesting_level): a name with more
// groups is dropped with PHP's warning instead of being followed without end.
constexpr size_t MAX_NESTING = 64;

// Whether a key text is a decimal int key: "0" or -?[1-9][0-9]* within the
// int range (digits beyond it stay a string key, as PHP keeps them, so that
// two different names never fold onto one saturated key).
bool int_key(std::string_view s, int64_t* out) {
    bool neg = !s.empty() && s[0] == '-';
    std::string_view d = neg ? s.substr(1) : s;
    if (d.empty() || !all_digits(d)) return false;
    if (d[0] == '0' && (d.size() > 1 || neg)) return false;
    uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    uint64_t n = 0;
    for (char c : d) {
        uint64_t v = static_cast<uint64_t>(c - '0');
        if (n > (limit - v) / 10) return false;
        n = n * 10 + v;
    }
    *out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
    return true;
}

Pval key_of(Pval k) {
    int64_t i;
    if (is_str(k) && int_key(bytes(k), &i)) return integer(i);
    return k;
}

// The last key of an array, or null.
Pval last_key(Pval a) {
    uint64_t n = tavun_array_iter_len(a);
    return n ? tavun_array_iter_key(a, n - 1) : null();
}

// array with value stored along path, without recursion: the containers on
// the way down are kept in a rooted list and written back on the way up.
Pval set_path(Pval array, Pval path, Pval value) {
    Frame<6> f;  // array, path, value, containers, keys, current
    f.enter_with({array, path, value});
    f[3] = tavun_new_array();
    f[4] = tavun_new_array();
    f[5] = is_arr(f[0]) ? f[0] : tavun_new_array();
    uint64_t n = tavun_array_iter_len(f[1]);
    for (uint64_t i = 0; i < n; i++) {
        Pval key = tavun_array_iter_val(f[1], i);
        bool append = type_of(key) == TAVUN_T_NULL;
        if (!append) key = key_of(key);
        if (i + 1 == n) {
            f[5] = append ? tavun_array_push_cow(f[5], f[2]) : tavun_array_set_cow(f[5], key, f[2]);
            break;
        }
        if (append) {
            f[5] = tavun_array_push_cow(f[5], tavun_new_array());
            key = last_key(f[5]);
        }
        Pval child = tavun_array_get_quiet(f[5], key);
        f[3] = tavun_array_push(f[3], f[5]);
        f[4] = tavun_array_push(f[4], key);
        f[5] = is_arr(child) ? tavun_share(child) : tavun_new_array();
    }
    // An empty path gives no key at all, which appends as "[]" does.
    if (n == 0) return f.leave(tavun_array_push_cow(f[5], f[2]));
    for (uint64_t j = tavun_array_iter_len(f[3]); j-- > 0;) {
        Pval parent = tavun_array_iter_val(f[3], j);
        Pval key = tavun_array_iter_val(f[4], j);
        f[5] = tavun_array_set_cow(parent, key, f[5]);
    }
    return f.leave(f[5]);
}

Pval std_set_path(Pval array, Pval path, Pval value) {
    Frame<3> f;
    f.enter_with({array, path, value});
    if (!is_arr(f[1])) return f.leave(is_arr(f[0]) ? f[0] : tavun_new_array());
    // The caller keeps its array: this function is a new holder of it.
    return f.leave(set_path(tavun_share(f[0]), f[1], f[2]));
}

// The key path of a decoded name: the base with " ", "." and "[" turned
// into "_", then the text of each bracket group (null for "[]").
Pval key_path(std::string_view name) {
    Pval path = tavun_new_array();
    size_t open = name.find('[');
    std::string_view base = name, rest;
    if (open != std::string_view::npos && open > 0 && name.find(']', open) != std::string_view::npos) {
        base = name.substr(0, open);
        rest = name.substr(open);
    }
    std::string b(base);
    for (char& c : b)
        if (c == ' ' || c == '.' || c == '[') c = '_';
    path = tavun_array_push(path, tavun_pval_string(b.data(), b.size()));
    while (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) break;
        path = tavun_array_push(path, close == 1 ? null() : tavun_pval_string(rest.data() + 1, close - 1));
        rest = rest.substr(close + 1);
    }
    return path;
}

Pval query_set(Pval array, Pval name, Pval value) {
    Frame<4> f;
    f.enter_with({array, name, value});
    f[1] = strval(f[1]);
    f[3] = key_path(bytes(f[1]));
    if (tavun_array_iter_len(f[3]) - 1 > MAX_NESTING) {
        warn(str("parse_str(): Input variable nesting level exceeded 64. To increase the limit change "
                 "max_input_nesting_level in php.ini."));
        return f.leave(is_arr(f[0]) ? f[0] : tavun_new_array());
    }
    return f.leave(set_path(f[0], f[3], f[2]));
}

Pval std_query_set(Pval array, Pval name, Pval value) { return query_set(tavun_share(array), name, value); }

Pval std_parse_str(Pval string, Pval result) {
    require_args("parse_str", 2, 2, {string, result});
    Frame<6> f;  // string, result, array, name, value, piece
    f.enter_with({string, result});
    f[0] = strval(f[0]);
    f[2] = tavun_new_array();
    size_t len = bytes(f[0]).size();
    size_t start = 0;
    while (start <= len) {
        size_t amp = bytes(f[0]).find('&', start);
        if (amp == std::string_view::npos) amp = len;
        std::string_view piece = bytes(f[0]).substr(start, amp - start);
        start = amp + 1;
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        f[3] = tavun_fn_urldecode(tavun_pval_string(piece.data(), eq == std::string_view::npos ? piece.size() : eq));
        f[4] = eq == std::string_view::npos
                   ? str("")
                   : tavun_fn_urldecode(tavun_pval_string(piece.data() + eq + 1, piece.size() - eq - 1));
        if (bytes(f[3]).empty()) continue;
        f[2] = query_set(f[2], f[3], f[4]);
    }
    // The result goes to the variable passed by reference.
    if (type_of(f[1]) == TAVUN_T_REFERENCE) {
        Pval* cell = reinterpret_cast<Pval*>(f[1].payload);
        *cell = tavun_share(f[2]);
    }
    return f.leave(null());
}

const Entry ENTRIES[] = {
    fn("__canon_version", std_canon_version, 1, 1),
    fn("__special_order", std_special_order, 1, 1),
    fn("version_compare", std_version_compare, 3, 2),
    fn("__query_set", std_query_set, 3, 3),
    fn("__set_path", std_set_path, 3, 3),
    fn("parse_str", std_parse_str, 2, 2),
};

}  // namespace

size_t version_entries(const Entry** out) {
    *out = ENTRIES;
    return sizeof ENTRIES / sizeof ENTRIES[0];
}

}  // namespace tavun::std_lib
