// filter_var: int, bool, float, regular-expression, URL, e-mail and IP
// validation, the special-character and integer-number sanitisers, and the
// unchanged string of every other filter.
#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

std::optional<Pval> entry(Pval array, std::string_view key) {
    if (type_code(array) != TAVUN_T_ARRAY) return std::nullopt;
    const TavunArray* a = value::array_block(array);
    if (!a) return std::nullopt;
    for (const Entry& e : a->entries)
        if (value::to_string_lossy(e.key) == key) return e.value;
    return std::nullopt;
}

}  // namespace

std::optional<int64_t> nested_int_option(Pval options, std::string_view key) {
    std::optional<Pval> inner = entry(options, "options");
    if (!inner) return std::nullopt;
    std::optional<Pval> v = entry(*inner, key);
    if (!v) return std::nullopt;
    return value::to_int(*v);
}

bool hostname_labels_valid(const std::vector<std::string_view>& labels) {
    for (std::string_view l : labels) {
        if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
        for (char c : l)
            if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-')) return false;
    }
    return true;
}

namespace {

constexpr int64_t NULL_ON_FAILURE = 0x8000000;
constexpr int64_t IPV4 = 0x100000;
constexpr int64_t IPV6 = 0x200000;

bool digit(char c) { return c >= '0' && c <= '9'; }
bool alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

std::optional<int64_t> validate_int(std::string_view t) {
    size_t signs = 0;
    while (signs < t.size() && (t[signs] == '+' || t[signs] == '-')) signs++;
    std::string_view digits = t.substr(signs);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (!digit(c)) return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    if (signs > 1) return std::nullopt;
    bool negative = signs == 1 && t[0] == '-';
    uint64_t v = 0;
    for (char c : digits) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (negative) {
        if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<int64_t>(0 - v);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
}

std::optional<double> validate_float(std::string_view t) {
    size_t i = 0, n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-')) i++;
    size_t int_digits = 0, frac_digits = 0;
    while (i < n && digit(t[i])) i++, int_digits++;
    if (i < n && t[i] == '.') {
        i++;
        while (i < n && digit(t[i])) i++, frac_digits++;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        if (i < n && (t[i] == '+' || t[i] == '-')) i++;
        size_t exp_digits = 0;
        while (i < n && digit(t[i])) i++, exp_digits++;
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
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = authority.rfind('@');
    std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view host = host_part.substr(0, host_part.find(':'));
    if (host.empty()) return false;
    for (char c : host)
        if (!(alpha(c) || digit(c) || c == '-' || c == '.' || c == '_')) return false;
    return t.find(' ') == std::string_view::npos;
}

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
    return labels.size() >= 2 && hostname_labels_valid(labels);
}

bool ipv4(std::string_view t) {
    std::vector<std::string_view> parts = split(t, '.');
    if (parts.size() != 4) return false;
    for (std::string_view p : parts) {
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

bool ipv6(std::string_view t) {
    if (t.size() > 45 || t.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    std::string s(t);
    unsigned char buf[16];
    return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool validate_ip(std::string_view t, int64_t flags) {
    bool only4 = (flags & IPV4) && !(flags & IPV6);
    bool only6 = (flags & IPV6) && !(flags & IPV4);
    if (ipv4(t)) return !only6;
    if (ipv6(t)) return !only4;
    return false;
}

}  // namespace

}  // namespace filter

Pval filter_var(Pval v, Pval filter_arg, Pval options) {
    using namespace filter;
    int64_t id = value::is_nullish(filter_arg) ? 516 : value::to_int(filter_arg);
    int64_t flags = 0;
    bool options_array = type_code(options) == TAVUN_T_ARRAY;
    if (options_array) {
        for (const Entry& e : value::array_block(options)->entries)
            if (value::to_string_lossy(e.key) == "flags") flags = value::to_int(e.value);
    } else if (!value::is_nullish(options)) {
        flags = value::to_int(options);
    }
    Pval failure = (flags & NULL_ON_FAILURE) ? value::null() : value::boolean(false);
    auto text_form = [&] {
        std::string s = value::to_string_lossy(v);
        return value::utf8::is_valid(s) ? s : value::utf8::lossy(s);
    };
    switch (id) {
    case 257: {
        std::string t = text_form();
        std::optional<int64_t> n = validate_int(trim_unicode_space(t));
        if (!n) return failure;
        if (options_array) {
            std::optional<int64_t> lo = nested_int_option(options, "min_range");
            std::optional<int64_t> hi = nested_int_option(options, "max_range");
            if ((lo && *n < *lo) || (hi && *n > *hi)) return failure;
        }
        return value::integer(*n);
    }
    case 258: {
        std::string t(trim_unicode_space(text_form()));
        for (char& c : t)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (t == "1" || t == "true" || t == "on" || t == "yes") return value::boolean(true);
        if (t == "0" || t == "false" || t == "off" || t == "no" || t.empty()) return value::boolean(false);
        return failure;
    }
    case 259: {
        std::string t = text_form();
        std::optional<double> d = validate_float(trim_unicode_space(t));
        return d ? value::floating(*d) : failure;
    }
    case 272: {
        std::optional<Pval> inner;
        if (options_array)
            for (const Entry& e : value::array_block(options)->entries)
                if (value::to_string_lossy(e.key) == "options" && type_code(e.value) == TAVUN_T_ARRAY) inner = e.value;
        if (!inner) return failure;
        std::optional<std::string> pattern;
        for (const Entry& e : value::array_block(*inner)->entries)
            if (value::to_string_lossy(e.key) == "regexp") pattern = value::to_string_lossy(e.value);
        if (!pattern) return failure;
        return pcre::is_match(*pattern, text_form()) == 1 ? v : failure;
    }
    case 273: return validate_url(text_form()) ? v : failure;
    case 274: return validate_email(text_form()) ? v : failure;
    case 275: return validate_ip(text_form(), flags) ? v : failure;
    case 515: {
        std::string t = text_form(), out;
        out.reserve(t.size());
        for (char c : t) {
            unsigned char u = static_cast<unsigned char>(c);
            if (c == '"' || c == '&' || c == '\'' || c == '<' || c == '>' || u < 32)
                out += "&#" + std::to_string(u) + ";";
            else out += c;
        }
        return value::from_string(std::move(out));
    }
    case 519: {
        std::string t = text_form(), out;
        for (char c : t)
            if (digit(c) || c == '+' || c == '-') out += c;
        return value::from_string(std::move(out));
    }
    default:
        if (type_code(v) == TAVUN_T_ARRAY) return failure;
        return value::from_string(value::string_arg(v));
    }
}

}  // namespace tavun::stdlib_str
