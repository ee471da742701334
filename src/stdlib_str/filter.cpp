// filter_var: int, bool, float, regular-expression, URL, e-mail, IP (with
// the range flags), MAC address and domain-name validation, the
// special-character and integer-number sanitisers, the unchanged string of
// every other filter, and the "default" option of a failed filter.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "net/dns.h"
#include "cow/cow.h"
#include "pcre/pcre.h"
#include "stdlib_str/encoding.h"
#include "stdlib_str/text.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::stdlib_str {

namespace filter {

namespace {

// Checks or cleans one value according to a numeric filter id. filter_var turns arrays away, lets
// filtered pick the check, and then looks at the result to decide whether a default from the
// options replaces it. The validators work on plain text views and know nothing of PHP values, so
// filtered does the conversions and hands back either the original value, a parsed one or the
// failure value. Options may be a bare flags number or an array with "flags" and a nested
// "options" array, and entry is the lookup for most of the latter.
std::optional<Pval> entry(Pval array, std::string_view key) {
    if (type_code(array) != TAVUN_T_ARRAY) return std::nullopt;
    const TavunArray* a = value::array_block(array);
    if (!a) return std::nullopt;
    // Keys are compared by their string form, so an integer key 1 would answer to "1". The value
    // returned is the array's own, with no share taken here.
    for (const Entry& e : a->entries)
        if (value::to_string_lossy(e.key) == key) return e.value;
    return std::nullopt;
}

}  // namespace

// An empty result means the option was not given, which differs from a given 0: a "min_range" of 0
// is a real bound.
std::optional<int64_t> nested_int_option(Pval options, std::string_view key) {
    std::optional<Pval> inner = entry(options, "options");
    if (!inner) return std::nullopt;
    std::optional<Pval> v = entry(*inner, key);
    if (!v) return std::nullopt;
    return value::to_int(*v);
}

// The host-name rule shared by the e-mail and domain checks. An empty list passes, so callers must
// see to the number of labels themselves.
bool hostname_labels_valid(const std::vector<std::string_view>& labels) {
    for (std::string_view l : labels) {
        // The empty test has to stay first, since front and back need at least one character.
        if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
        for (char c : l)
            if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-')) return false;
    }
    return true;
}

namespace {

// Read in two places that must agree: filtered uses it to choose the failure value, filter_var to
// recognise that value.
constexpr int64_t NULL_ON_FAILURE = 0x8000000;

// The flags: the "flags" entry of an options array, else the third argument
// itself (none when absent or null).
int64_t flags_of(Pval options) {
    if (type_code(options) == TAVUN_T_ARRAY) {
        std::optional<Pval> f = entry(options, "flags");
        return f ? value::to_int(*f) : 0;
    }
    return value::is_nullish(options) ? 0 : value::to_int(options);
}
// With both family flags or neither, validate_ip accepts either family; one flag alone excludes
// the other.
constexpr int64_t IPV4 = 0x100000;
constexpr int64_t IPV6 = 0x200000;

bool digit(char c) { return c >= '0' && c <= '9'; }
bool alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Parses an optional sign and decimal digits into the full signed 64-bit range, without wrapping;
// surrounding white space must already be gone.
std::optional<int64_t> validate_int(std::string_view t) {
    size_t signs = 0;
    while (signs < t.size() && (t[signs] == '+' || t[signs] == '-')) signs++;
    std::string_view digits = t.substr(signs);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (!digit(c)) return std::nullopt;
    // A leading zero is refused but a lone "0" is not, so "0" and "-0" give 0 while "007" fails.
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    if (signs > 1) return std::nullopt;
    bool negative = signs == 1 && t[0] == '-';
    uint64_t v = 0;
    for (char c : digits) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Asks before multiplying whether v * 10 + d would pass the unsigned maximum, as a wrapped
        // sum could look like a small valid number.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (negative) {
        // The negative side reaches one further than the positive: "-9223372036854775808" has v =
        // 2^63, which passes here, and 0 - v keeps that bit pattern, the lowest int64_t.
        if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<int64_t>(0 - v);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
}

// Checks the whole spelling before strtod sees it, because strtod by itself would also take forms
// such as "inf" or hexadecimal and would stop quietly at trailing text.
std::optional<double> validate_float(std::string_view t) {
    size_t i = 0, n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-')) i++;
    size_t int_digits = 0, frac_digits = 0;
    while (i < n && digit(t[i])) i++, int_digits++;
    if (i < n && t[i] == '.') {
        i++;
        while (i < n && digit(t[i])) i++, frac_digits++;
    }
    // One digit on either side of the point is enough: "1." and ".5" pass, "." does not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        if (i < n && (t[i] == '+' || t[i] == '-')) i++;
        size_t exp_digits = 0;
        while (i < n && digit(t[i])) i++, exp_digits++;
        // An exponent mark needs digits, so "1e" and "1e+" fail.
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    std::string s(t);
    // A number beyond the double range is no float: it fails instead of
    // passing as INF.
    double d = std::strtod(s.c_str(), nullptr);
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

bool validate_url(std::string_view t) {
    size_t sep = t.find("://");
    if (sep == std::string_view::npos) {
        return (t.size() >= 7 && t.substr(0, 7) == "mailto:") || (t.size() >= 5 && t.substr(0, 5) == "news:") ||
               (t.size() >= 5 && t.substr(0, 5) == "file:");
    }
    std::string_view scheme = t.substr(0, sep);
    if (scheme.empty()) return false;
    for (char c : scheme)
        if (!(alpha(c) || digit(c) || c == '+' || c == '-' || c == '.')) return false;
    std::string_view rest = t.substr(sep + 3);
    // Without a path, query or fragment find_first_of gives npos, and substr then keeps all of the
    // rest.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" ends the user part and the first ":" after it ends the host: "user:pw@host:80"
    // gives "host:80" and then "host".
    size_t at = authority.rfind('@');
    std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view host = host_part.substr(0, host_part.find(':'));
    if (host.empty()) return false;
    for (char c : host)
        if (!(alpha(c) || digit(c) || c == '-' || c == '.' || c == '_')) return false;
    return t.find(' ') == std::string_view::npos;
}

// Always returns at least one piece and keeps empty ones: "a..b" gives "a", "" and "b", and an
// empty text one empty piece. The callers rely on this to refuse doubled dots. The pieces are
// views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (true) {
        size_t next = s.find(sep, at);
        out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) return out;
        at = next + 1;
    }
}

bool validate_email(std::string_view t) {
    // Splits at the last "@"; an earlier one falls into the local part, where it is not an allowed
    // character, so two of them fail.
    size_t at = t.rfind('@');
    if (at == std::string_view::npos) return false;
    std::string_view local = t.substr(0, at), domain = t.substr(at + 1);
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos)
        return false;
    static constexpr std::string_view LOCAL_EXTRA = "!#$%&'*+/=?^_`{|}~.-";
    for (char c : local)
        if (!(alpha(c) || digit(c) || LOCAL_EXTRA.find(c) != std::string_view::npos)) return false;
    if (domain.empty() || domain.size() > 255) return false;
    std::vector<std::string_view> labels = split(domain, '.');
    // At least two labels are required, so a bare host name is no e-mail domain.
    return labels.size() >= 2 && hostname_labels_valid(labels);
}

bool ipv4(std::string_view t) {
    std::vector<std::string_view> parts = split(t, '.');
    if (parts.size() != 4) return false;
    for (std::string_view p : parts) {
        // At most three digits keeps the sum below 1000, far from overflow, and a leading zero is
        // refused, so "0" passes and "010" does not.
        if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
        int v = 0;
        for (char c : p) {
            if (!digit(c)) return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255) return false;
    }
    return true;
}

constexpr int64_t NO_RES_RANGE = 0x400000;
constexpr int64_t NO_PRIV_RANGE = 0x800000;
constexpr int64_t GLOBAL_RANGE = 0x10000000;
// The same bit as IPV4: its meaning depends on the filter, host-name rules for 277 and address
// family for 275.
constexpr int64_t HOSTNAME = 0x100000;

// The ranges the range flags refuse, as php-cli 8.2 draws them. Private:
// 10/8, 172.16/12, 192.168/16. Reserved: 0/8, 127/8, 169.254/16, 240/4.
// Not global: both, and 100.64/10, 192.0.0/24, the documentation networks
// 192.0.2/24, 198.51.100/24, 203.0.113/24, and 198.18/15.
bool ipv4_in_ranges(const unsigned char* b, int64_t flags) {
    const bool priv = b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
    const bool reserved = b[0] == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || b[0] >= 240;
    if ((flags & (NO_PRIV_RANGE | GLOBAL_RANGE)) && priv) return true;
    if ((flags & (NO_RES_RANGE | GLOBAL_RANGE)) && reserved) return true;
    // From here on the ranges concern the global flag alone, which has already covered the private
    // and reserved ones above.
    if (!(flags & GLOBAL_RANGE)) return false;
    return (b[0] == 100 && b[1] >= 64 && b[1] <= 127) || (b[0] == 192 && b[1] == 0 && (b[2] == 0 || b[2] == 2)) ||
           (b[0] == 198 && (b[1] == 18 || b[1] == 19)) || (b[0] == 198 && b[1] == 51 && b[2] == 100) ||
           (b[0] == 203 && b[1] == 0 && b[2] == 113);
}

// Private: fc00::/7. Reserved: ::/128, ::1/128, 2001:10::/28,
// 2001:db8::/32, 3ff3::/16, fe80::/10. Not global: both, and
// ::ffff:0:0/96, 100::/64, 2001::/23, and any address written with a dotted
// IPv4 part.
bool ipv6_in_ranges(std::string_view text, const std::string& bytes, int64_t flags) {
    // Joins the 16 address bytes into eight groups, high byte first: 0x20 and 0x01 give 0x2001.
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended into the
    // group.
    uint16_t g[8];
    for (int k = 0; k < 8; k++)
        g[k] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[size_t(2 * k)]) << 8 |
                                     static_cast<unsigned char>(bytes[size_t(2 * k + 1)]));
    bool zero_head = true;  // the first six groups are 0
    for (int k = 0; k < 6; k++) zero_head = zero_head && g[k] == 0;
    const bool priv = g[0] >= 0xfc00 && g[0] <= 0xfdff;
    // With six leading zero groups and g[6] zero, g[7] <= 1 covers both "::" and "::1".
    const bool reserved = (zero_head && g[6] == 0 && g[7] <= 1) ||
                          (g[0] == 0x2001 && (g[1] == 0x0db8 || (g[1] >= 0x10 && g[1] <= 0x1f))) ||
                          g[0] == 0x3ff3 || (g[0] >= 0xfe80 && g[0] <= 0xfebf);
    if ((flags & (NO_PRIV_RANGE | GLOBAL_RANGE)) && priv) return true;
    if ((flags & (NO_RES_RANGE | GLOBAL_RANGE)) && reserved) return true;
    if (!(flags & GLOBAL_RANGE)) return false;
    const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
    // The dotted part shows only in the text, not in the parsed bytes, which is why the text is
    // passed in as well.
    return mapped || (g[0] == 0x100 && g[1] == 0 && g[2] == 0 && g[3] == 0) || (g[0] == 0x2001 && g[1] < 0x200) ||
           text.find('.') != std::string_view::npos;
}

bool validate_ip(std::string_view t, int64_t flags) {
    bool only4 = (flags & IPV4) && !(flags & IPV6);
    bool only6 = (flags & IPV6) && !(flags & IPV4);
    // Text shaped like an IPv4 address is settled here and never reaches the IPv6 parser, even
    // when only IPv6 is allowed.
    if (ipv4(t)) {
        std::optional<std::string> b = net::parse_ipv4(t);
        return !only6 && b && !ipv4_in_ranges(reinterpret_cast<const unsigned char*>(b->data()), flags);
    }
    // The longest textual IPv6 address, with a dotted IPv4 tail, has 45 characters, so longer
    // input need not be parsed.
    if (t.size() > 45) return false;
    std::optional<std::string> b6 = net::parse_ipv6(t);
    return b6 && !only4 && !ipv6_in_ranges(t, *b6, flags);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
}

// Six two-digit hex groups joined by ":" or "-" (one of them throughout),
// or three four-digit groups joined by "."; a separator option, when given,
// must be the one used.
bool validate_mac(std::string_view t, std::optional<std::string> separator) {
    size_t group = 0;
    char sep = 0;
    // The length decides the form: 6 * 2 + 5 separators = 17, or 3 * 4 + 2 = 14. It also makes
    // reading t[2] valid.
    if (t.size() == 17) {
        group = 2;
        sep = t[2];
        if (sep != ':' && sep != '-') return false;
    } else if (t.size() == 14) {
        group = 4;
        sep = '.';
    } else {
        return false;
    }
    if (separator && (separator->size() != 1 || (*separator)[0] != sep)) return false;
    for (size_t i = 0; i < t.size(); i++) {
        // Every (group + 1)th character is a separator: indexes 2, 5, 8, 11 and 14 for pairs, 4
        // and 9 for groups of four. Each position is checked, so mixed separators fail.
        const bool at_sep = (i + 1) % (group + 1) == 0;
        if (at_sep ? t[i] != sep : hex_digit(t[i]) < 0) return false;
    }
    return true;
}

// A domain name: at most 253 bytes (one trailing "." aside), labels of 1 to
// 63 bytes; with the host-name flag, labels of letters, digits and "-" that
// neither begin nor end with "-".
bool validate_domain(std::string_view t, bool hostname) {
    if (t.empty()) return !hostname;
    // Only one dot is taken off, so "a.." still ends in an empty label and fails, and "." becomes
    // empty and fails below.
    if (t.back() == '.') t.remove_suffix(1);
    if (t.empty() || t.size() > 253) return false;
    std::vector<std::string_view> labels = split(t, '.');
    for (std::string_view l : labels)
        if (l.empty() || l.size() > 63) return false;
    return !hostname || hostname_labels_valid(labels);
}

// The filter's own result, before the default option.
Pval filtered(Pval v, Pval filter_arg, Pval options) {
    // A null or absent filter means 516, which has no case of its own and so ends in the default
    // branch.
    int64_t id = value::is_nullish(filter_arg) ? 516 : value::to_int(filter_arg);
    const int64_t flags = flags_of(options);
    const bool options_array = type_code(options) == TAVUN_T_ARRAY;
    Pval failure = (flags & NULL_ON_FAILURE) ? value::null() : value::boolean(false);
    // Gives the checks valid UTF-8, repairing a copy if need be; `v` itself is untouched, so a
    // validator that passes returns the original value, not the repaired text.
    auto text_form = [&] {
        std::string s = value::to_string_lossy(v);
        return value::utf8::is_valid(s) ? s : value::utf8::lossy(s);
    };
    switch (id) {
    case 257: {
        std::string t = text_form();
        std::optional<int64_t> n = validate_int(value::utf8::trim_white_space(t));
        if (!n) return failure;
        if (options_array) {
            // Bounds are inclusive and independent: with "min_range" 1 and no "max_range", 0 fails
            // and 1 passes. They are looked up only in an options array, as bare flags cannot
            // carry them.
            std::optional<int64_t> lo = nested_int_option(options, "min_range");
            std::optional<int64_t> hi = nested_int_option(options, "max_range");
            if ((lo && *n < *lo) || (hi && *n > *hi)) return failure;
        }
        return value::integer(*n);
    }
    case 258: {
        // The trimmed text is copied into `t` within the same expression, while the temporary from
        // text_form still exists.
        std::string t(value::utf8::trim_white_space(text_form()));
        for (char& c : t)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (t == "1" || t == "true" || t == "on" || t == "yes") return value::boolean(true);
        // A recognised false, the empty text included, is a result and not `failure`; under the
        // null-on-failure flag filter_var can tell the two apart.
        if (t == "0" || t == "false" || t == "off" || t == "no" || t.empty()) return value::boolean(false);
        return failure;
    }
    case 259: {
        std::string t = text_form();
        std::optional<double> d = validate_float(value::utf8::trim_white_space(t));
        return d ? value::floating(*d) : failure;
    }
    case 272: {
        std::optional<Pval> inner;
        if (options_array)
            for (const Entry& e : value::array_block(options)->entries)
                if (value::to_string_lossy(e.key) == "options" && type_code(e.value) == TAVUN_T_ARRAY) inner = e.value;
        // A pattern is required: without a nested options array, or without "regexp" in it, the
        // filter fails whatever the value is.
        if (!inner) return failure;
        std::optional<std::string> pattern;
        for (const Entry& e : value::array_block(*inner)->entries)
            if (value::to_string_lossy(e.key) == "regexp") pattern = value::to_string_lossy(e.value);
        if (!pattern) return failure;
        // The bytes as given: a /u pattern fails on a subject that is not
        // UTF-8, as preg_match does, rather than matching a repaired copy.
        return pcre::is_match(*pattern, value::string_arg(v)) == 1 ? v : failure;
    }
    case 273: return validate_url(text_form()) ? v : failure;
    case 274: return validate_email(text_form()) ? v : failure;
    case 275: return validate_ip(text_form(), flags) ? v : failure;
    case 276: {
        std::optional<std::string> separator;
        if (std::optional<Pval> inner = entry(options, "options"))
            if (std::optional<Pval> sep = entry(*inner, "separator")) separator = value::to_string_lossy(*sep);
        return validate_mac(text_form(), separator) ? v : failure;
    }
    case 277: return validate_domain(text_form(), (flags & HOSTNAME) != 0) ? v : failure;
    case 515: {
        std::string t = text_form(), out;
        out.reserve(t.size());
        for (char c : t) {
            // Unsigned, so that a UTF-8 byte of 0x80 or more does not look negative and pass the u
            // < 32 test. A "<" becomes "&#60;" and a line feed "&#10;".
            unsigned char u = static_cast<unsigned char>(c);
            if (c == '"' || c == '&' || c == '\'' || c == '<' || c == '>' || u < 32)
                out += "&#" + std::to_string(u) + ";";
            else out += c;
        }
        return value::from_string(std::move(out));
    }
    case 519: {
        std::string t = text_form(), out;
        // Keeps digits and signs wherever they stand and does not make a valid number: "1,200.5"
        // gives "12005" and "a-1+2" gives "-1+2".
        for (char c : t)
            if (digit(c) || c == '+' || c == '-') out += c;
        return value::from_string(std::move(out));
    }
    // Any other id, known or not, yields the string form of the argument without repairing its
    // UTF-8.
    default: return value::from_string(value::string_arg(v));
    }
}

}  // namespace
}  // namespace filter

// A failed filter gives options["options"]["default"] when there is one; the
// failure is false, or null with the null-on-failure flag, so a bool filter's
// own false takes the default too. An array value fails every filter before
// any of them runs, and then no default applies.
Pval filter_var(Pval v, Pval filter_arg, Pval options) {
    using namespace filter;
    const bool null_on_failure = (flags_of(options) & NULL_ON_FAILURE) != 0;
    if (type_code(v) == TAVUN_T_ARRAY) return null_on_failure ? value::null() : value::boolean(false);
    Pval out = filtered(v, filter_arg, options);
    // Failure is read off the result's value, since filtered has no separate error channel. Under
    // the null flag a bool filter's false is therefore kept, while without it "no" and "maybe"
    // look alike.
    const bool failed = null_on_failure ? type_code(out) == TAVUN_T_NULL
                                        : type_code(out) == TAVUN_T_BOOL && out.payload == 0;
    if (!failed) return out;
    // entry finds nothing in a bare flags number, so a default needs the array form of the
    // options.
    std::optional<Pval> inner = entry(options, "options");
    std::optional<Pval> fallback = inner ? entry(*inner, "default") : std::nullopt;
    // The default still belongs to the caller's options array, so it is passed through cow::share
    // before being returned. A "default" entry holding null counts as present.
    return fallback ? cow::share(*fallback) : out;
}

}  // namespace tavun::stdlib_str
