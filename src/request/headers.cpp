// Response headers, the status code and Set-Cookie lines: the built-ins edit
// the thread's response record, which the server writes after the script.
#include <chrono>
#include <cctype>
#include <cmath>

#include "datetime/datetime.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "http/runner.h"
#include "request/request.h"
#include "support/ascii.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/utf8.h"

namespace tavun::request {

namespace {

std::string_view trim(std::string_view s) { return value::utf8::trim_white_space(s); }

// An argument the script left out has its own type code, distinct from null, so a default can
// apply to the first and not to the second.
bool is_absent(Pval v) { return type_code(v) == TAVUN_T_ABSENT; }
bool is_null_or_absent(Pval v) { return type_code(v) == TAVUN_T_ABSENT || type_code(v) == TAVUN_T_NULL; }

// Uses the wall clock, because cookie expiry times are compared with it as Unix seconds.
int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An unsigned decimal with an optional "+"; none for anything else.
std::optional<uint64_t> parse_status(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Nineteen digits at most is below 10^19, which fits in uint64_t, so the loop needs no
    // overflow check. Leading zeros count towards the limit.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// Takes the code from a line such as "HTTP/1.1 404 Not Found": after the prefix the first two
// words are "1.1" and "404", and the second becomes the status. The reason text is not kept. A
// line that does not fit leaves the status alone.
void status_line(std::string_view line) {
    if (line.rfind("HTTP/", 0) != 0) return;
    std::string_view rest = line.substr(5);
    std::vector<std::string_view> pieces;
    // Stops after two words, so the reason text is never split.
    while (!rest.empty() && pieces.size() < 2) {
        size_t start = 0;
        while (start < rest.size() && value::utf8::is_white_space(static_cast<unsigned char>(rest[start]))) start++;
        rest.remove_prefix(start);
        size_t end = 0;
        while (end < rest.size() && !value::utf8::is_white_space(static_cast<unsigned char>(rest[end]))) end++;
        // Trailing white space leaves an empty word, which must not count as the code.
        if (end) pieces.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    if (pieces.size() < 2) return;
    std::optional<uint64_t> code = parse_status(pieces[1]);
    if (code && valid_status(static_cast<int64_t>(*code))) http::context().status = static_cast<uint16_t>(*code);
}

// The octal escapes \013 and \014 are vertical tab and form feed. A name also may not hold "=",
// since that sign ends the name in the cookie line; a value may. NUL is in neither set and is
// caught by one_header_line.
constexpr std::string_view NAME_CHARS = "=,; \t\r\n\013\014";
constexpr std::string_view VALUE_CHARS = ",; \t\r\n\013\014";
// These spell the characters out for the error messages, so the backslashes are escaped; they must
// be kept in step with the two sets above.
constexpr const char* NAME_LIST = "\"=\", \",\", \";\", \" \", \"\\t\", \"\\r\", \"\\n\", \"\\013\", or \"\\014\"";
constexpr const char* VALUE_LIST = "\",\", \";\", \" \", \"\\t\", \"\\r\", \"\\n\", \"\\013\", or \"\\014\"";

bool holds_any(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }

// False, with PHP's warning, for a header line holding a line break or a
// NUL (the first of them found names the fault).
bool one_header_line(std::string_view line) {
    for (char ch : line) {
        if (ch == '\r' || ch == '\n') {
            diag::warning("Header may not contain more than a single header, new line detected");
            return false;
        }
        if (ch == '\0') {
            diag::warning("Header may not contain NUL bytes");
            return false;
        }
    }
    return true;
}

// The largest time whose year is 9999 (9999-12-31 23:59:59 UTC).
constexpr int64_t LAST_YEAR_9999 = 253402300799;

// Serves both cookie built-ins, with raw choosing the encoding and the name used in messages. The
// third argument is either an expiry time or an options array; in the array form the later
// positional arguments are not looked at. All checks come before the header is added, so a
// ValueError leaves the response unchanged.
Pval set_cookie(bool raw, Pval name_v, Pval value_v, Pval third, Pval path_v, Pval domain_v, Pval secure_v,
                Pval httponly_v) {
    const std::string fn = raw ? "setrawcookie" : "setcookie";
    CookieAttributes c;
    c.raw = raw;
    c.name = value::to_string_lossy(name_v);
    // Taken as raw bytes, not as text made valid, so that percent-encoding later works on exactly
    // the bytes the script passed.
    c.value = is_null_or_absent(value_v) ? std::string() : value::to_php_bytes(value_v).take();
    if (type_code(third) == TAVUN_T_ARRAY) {
        if (const TavunArray* a = value::array_block(third)) {
            // Every key is checked before any option is read. The comparison is exact, so "Path"
            // is refused although "path" is accepted.
            for (const Entry& e : a->entries) {
                if (type_code(e.key) != TAVUN_T_STRING)
                    errors::throw_error("ValueError", fn + "(): option array cannot have numeric keys");
                std::string_view k = value::string_bytes(e.key);
                if (k != "expires" && k != "path" && k != "domain" && k != "secure" && k != "httponly" &&
                    k != "samesite")
                    errors::throw_error("ValueError", fn + "(): option \"" + std::string(k) + "\" is invalid");
            }
        }
        // array_field gives nothing for a missing or null option, so the attribute keeps the
        // default from CookieAttributes.
        if (std::optional<Pval> v = array_field(third, "expires")) c.expires = value::to_int(*v);
        if (std::optional<Pval> v = array_field(third, "path")) c.path = value::to_string_lossy(*v);
        if (std::optional<Pval> v = array_field(third, "domain")) c.domain = value::to_string_lossy(*v);
        c.secure = bool_option(third, "secure");
        c.httponly = bool_option(third, "httponly");
        if (std::optional<Pval> v = array_field(third, "samesite")) c.samesite = value::to_string_lossy(*v);
    } else {
        c.expires = is_null_or_absent(third) ? 0 : value::to_int(third);
        if (!is_null_or_absent(path_v)) c.path = value::to_string_lossy(path_v);
        if (!is_null_or_absent(domain_v)) c.domain = value::to_string_lossy(domain_v);
        // An omitted flag counts as false; the absence test runs first so that is_truthy is not
        // asked about an absent value.
        c.secure = !is_absent(secure_v) && value::is_truthy(secure_v);
        c.httponly = !is_absent(httponly_v) && value::is_truthy(httponly_v);
    }
    // The texts go into one header line whose parts ";" separates: a name,
    // value or attribute holding a separator would add attributes of the
    // sender's choosing.
    if (c.name.empty()) errors::throw_error("ValueError", fn + "(): Argument #1 ($name) cannot be empty");
    if (holds_any(c.name, NAME_CHARS))
        errors::throw_error("ValueError", fn + "(): Argument #1 ($name) cannot contain " + NAME_LIST);
    // Checked only for raw cookies: otherwise set_cookie_header percent-encodes the value, and a
    // ";" arrives in the line as "%3B".
    if (raw && holds_any(c.value, VALUE_CHARS))
        errors::throw_error("ValueError", fn + "(): Argument #2 ($value) cannot contain " + VALUE_LIST);
    if (c.expires > LAST_YEAR_9999)
        errors::throw_error("ValueError", fn + "(): \"expires\" option cannot have a year greater than 9999");
    if (holds_any(c.path, VALUE_CHARS))
        errors::throw_error("ValueError", fn + "(): \"path\" option cannot contain " + VALUE_LIST);
    if (holds_any(c.domain, VALUE_CHARS))
        errors::throw_error("ValueError", fn + "(): \"domain\" option cannot contain " + VALUE_LIST);
    // The samesite text goes into the line as it is, as PHP writes it (a
    // line break or a NUL in the line refuses the whole cookie).
    return value::boolean(add_set_cookie(c));
}

// The cookie date form with a fixed GMT suffix; time 1 gives "Thu, 01 Jan 1970 00:00:01 GMT".
std::string cookie_date(int64_t t) { return datetime::format("D, d M Y H:i:s", t, 0, true) + " GMT"; }

}  // namespace

// Folds every way an option can be unset into one result: not an array, no such key, or a null or
// absent value. Callers need only one test, but cannot tell an explicit null from a missing key.
std::optional<Pval> array_field(Pval options, std::string_view key) {
    if (type_code(options) != TAVUN_T_ARRAY) return std::nullopt;
    const TavunArray* a = value::array_block(options);
    if (!a) return std::nullopt;
    // The name goes through to_array_key so that the lookup uses the same key form as the array
    // itself.
    Pval k = value::from_str(key);
    TavunArray::Found f = a->find(value::to_array_key(k));
    if (!f.found) return std::nullopt;
    Pval v = a->entries.ptr[f.position].value;
    if (type_code(v) == TAVUN_T_NULL || type_code(v) == TAVUN_T_ABSENT) return std::nullopt;
    return v;
}

bool bool_option(Pval options, std::string_view key) {
    std::optional<Pval> v = array_field(options, key);
    return v && value::is_truthy(*v);
}

// Builds the text after "Set-Cookie:". An empty value means deletion, whatever expiry was asked
// for: the line gets the value "deleted", a date in 1970 and Max-Age=0. A non-empty value with
// expires at 0 or below gets no expiry part, which makes it a session cookie.
std::string set_cookie_header(const CookieAttributes& c) {
    std::string out = value::utf8::lossy(c.name) + "=";
    if (!c.value.empty()) {
        if (c.raw) {
            out += value::utf8::lossy(c.value);
        } else {
            static constexpr char HEX[] = "0123456789ABCDEF";
            for (unsigned char b : c.value) {
                // Letters, digits and "-._~" pass unchanged; every other byte is encoded. The
                // ranges are written out so that the result does not depend on the locale.
                if (((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) || b == '-' || b == '.' || b == '_' || b == '~') {
                    out += static_cast<char>(b);
                } else {
                    out += '%';
                    // High half first, then the low half: a space is 32, or 2 * 16 + 0, and
                    // becomes "%20". The loop variable is unsigned, so bytes above 127 cannot give
                    // a negative index.
                    out += HEX[b >> 4];
                    out += HEX[b & 15];
                }
            }
        }
        if (c.expires > 0) {
            // Max-Age is the time left from now, held at 0 for a date already past: an expiry 3600
            // seconds ahead gives 3600, one 10 seconds ago gives 0.
            int64_t left = c.expires - now_seconds();
            out += "; expires=" + cookie_date(c.expires) + "; Max-Age=" + std::to_string(left > 0 ? left : 0);
        }
    } else {
        out += "deleted; expires=" + cookie_date(1) + "; Max-Age=0";
    }
    if (!c.path.empty()) out += "; path=" + c.path;
    if (!c.domain.empty()) out += "; domain=" + c.domain;
    if (c.secure) out += "; secure";
    if (c.httponly) out += "; HttpOnly";
    if (!c.samesite.empty()) out += "; SameSite=" + c.samesite;
    return out;
}

// The finished line is checked as a whole, which covers attributes not tested one by one. A
// refused line adds nothing and returns false. Earlier Set-Cookie lines are kept, since each
// cookie needs a line of its own.
bool add_set_cookie(const CookieAttributes& c) {
    std::string line = set_cookie_header(c);
    if (!one_header_line(line)) return false;
    http::context().headers.emplace_back("Set-Cookie", std::move(line));
    return true;
}

// Removes every header of that name, ignoring ASCII case, so a replacement leaves no duplicates
// behind.
void remove_headers(std::string_view name) {
    std::erase_if(http::context().headers, [&](const auto& h) { return support::ascii_iequals(h.first, name); });
}

bool has_header(std::string_view name) {
    for (const auto& h : http::context().headers)
        if (support::ascii_iequals(h.first, name)) return true;
    return false;
}

// Applies one header line to the response record. False means the line was refused and nothing
// changed; a line without a colon returns true even when status_line ignores it.
bool header_line(std::string_view line, bool replace, bool location_rule) {
    // As PHP takes a line: trailing white space (a final line break too)
    // is cut, and one that still holds a line break or a NUL is refused.
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (!one_header_line(line)) return false;
    // Only the first colon separates, so "X-Time: 10:30" gives the name "X-Time" and the text
    // "10:30".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        status_line(line);
        return true;
    }
    std::string name(trim(line.substr(0, colon)));
    std::string text(trim(line.substr(colon + 1)));
    // Removal comes before the append, otherwise the new header would be erased with the old ones.
    // The replacement therefore moves to the end of the list.
    if (replace) remove_headers(name);
    http::HttpContext& ctx = http::context();
    // A Location header turns the status into a redirect unless it is already 201 or in the 300s:
    // 200 becomes 302, while 301 stays. Callers that pass location_rule as false leave the status
    // untouched.
    if (location_rule && support::ascii_iequals(name, "location") && ctx.status != 201 &&
        !(ctx.status >= 300 && ctx.status <= 399))
        ctx.status = 302;
    ctx.headers.emplace_back(std::move(name), std::move(text));
    return true;
}

// Replacing is the default when the argument is left out. A refused line returns early, so its
// status code is not applied either.
Pval header_value(Pval line, Pval replace, Pval code) {
    bool rep = is_absent(replace) || value::is_truthy(replace);
    if (!header_line(value::to_string_lossy(line), rep, true)) return value::null();
    if (!is_null_or_absent(code)) {
        // An infinite or NaN float is no usable code, so it is ruled out whatever to_int makes of
        // it. This runs after header_line, which lets an explicit 307 override the 302 set for a
        // Location line.
        bool finite = type_code(code) != TAVUN_T_FLOAT || std::isfinite(value::float_of(code));
        int64_t c = value::to_int(code);
        // A code outside 100 to 999 is refused, not cut to 16 bits.
        if (finite && c >= 1 && valid_status(c)) http::context().status = static_cast<uint16_t>(c);
    }
    return value::null();
}

// Without a name the whole list is cleared, Set-Cookie lines included; the status is not affected.
Pval header_remove_value(Pval name) {
    if (is_null_or_absent(name)) http::context().headers.clear();
    else remove_headers(value::to_string_lossy(name));
    return value::null();
}

Pval headers_list_value() {
    std::vector<Pval> lines;
    const http::HttpContext& ctx = http::context();
    // Outside an active request the result is an empty list, even if headers were recorded.
    if (ctx.active)
        for (const auto& [n, v] : ctx.headers) lines.push_back(value::from_str(n + ": " + v));
    return value::list_from_values(std::move(lines));
}

// The server writes the record after the script ends, so while a script runs nothing has been sent
// yet.
Pval headers_sent_value() { return value::boolean(false); }

Pval setcookie_value(Pval name, Pval value, Pval expires, Pval path, Pval domain, Pval secure, Pval httponly) {
    return set_cookie(false, name, value, expires, path, domain, secure, httponly);
}

Pval setrawcookie_value(Pval name, Pval value, Pval expires, Pval path, Pval domain, Pval secure, Pval httponly) {
    return set_cookie(true, name, value, expires, path, domain, secure, httponly);
}

// Reads or sets the status. Null, an omitted argument and 0 all mean read, which gives false when
// no request is active. A code out of range warns and leaves the status as it was.
Pval http_response_code_value(Pval code) {
    http::HttpContext& ctx = http::context();
    int64_t c = is_null_or_absent(code) ? 0 : value::to_int(code);
    if (c == 0) return ctx.active ? value::integer(ctx.status) : value::boolean(false);
    if (!valid_status(c)) {
        diag::warning("http_response_code(): Argument #1 ($response_code) must be between 100 and 999");
        return value::boolean(false);
    }
    // Saved before the overwrite because an active request gets the former status back: setting
    // 404 over 200 returns 200. Without one the code is still stored and the result is true.
    uint16_t previous = ctx.status;
    ctx.status = static_cast<uint16_t>(c);
    return ctx.active ? value::integer(previous) : value::boolean(true);
}

}  // namespace tavun::request
