// The applet transport line format: JSON line, line feed, body.
#include "httpc/transport.h"

#include "httpc/error_codes.h"

#include <cmath>
#include <utility>
#include <vector>

#include "applet_package/json.h"
#include "builtins/json/json.h"
#include "crypto/crypto.h"
#include "gc/pin_frame.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::httpc {

namespace {

// Turns requests and results into transport messages and back, so each encoder has to agree with
// its decoder on member names and value forms. The encoders append to one string through put_key
// and its helpers, then add the body bytes untouched. The decoders call split to cut and validate
// the line, look members up by name in a Line, and convert them with typed readers that yield
// nothing for a value of the wrong type. A PinFrame declared in each decoder must outlive those
// lookups. The Base64 pair at the end stands apart from this path.
constexpr int64_t WRITE_FLAGS = builtins::JSON_UNESCAPED_SLASHES | builtins::JSON_UNESCAPED_UNICODE;

void put_string(std::string& out, std::string_view s) {
    // Every text goes out as UTF-8: invalid sequences become U+FFFD.
    if (value::utf8::is_valid(s)) builtins::json_write_string(s, WRITE_FLAGS, out);
    else builtins::json_write_string(value::utf8::lossy(s), WRITE_FLAGS, out);
}

// Writes the separator as well as the key: the first call opens the object with "{", later ones
// put ",". The caller starts with `first` true and closes the object itself.
void put_key(std::string& out, bool& first, std::string_view key) {
    out += first ? "{" : ",";
    first = false;
    put_string(out, key);
    out += ':';
}

void put_optional(std::string& out, const std::optional<std::string>& s) {
    if (s) put_string(out, *s);
    else out += "null";
}

// Headers go out as an array of pairs, not as an object, so their order and repeated names
// survive: two cookies become [["Set-Cookie","a=1"],["Set-Cookie","b=2"]].
void put_headers(std::string& out, const std::vector<std::pair<std::string, std::string>>& headers) {
    out += '[';
    for (size_t k = 0; k < headers.size(); k++) {
        if (k) out += ',';
        out += '[';
        put_string(out, headers[k].first);
        out += ',';
        put_string(out, headers[k].second);
        out += ']';
    }
    out += ']';
}

// The applet JSON writer's number form: the shortest decimal that reads
// back exactly, without an exponent.
void put_float(std::string& out, double d) {
    // JSON has no form for NaN or the infinities, so they are written as 0.
    if (!std::isfinite(d)) d = 0;
    applet_package::Json::of_number(d).write_to(out, 0, false);
}

// The top-level members of a JSON object line, in order (duplicates kept, so
// that a lookup can take the first of a name).
struct Line {
    // Holds names and values by position; the pointers that get returns point into this vector and
    // stay good as long as it is not changed.
    std::vector<std::pair<std::string, Pval>> members;
    bool object = false;
    Pval value{0, TAVUN_T_NULL};

    const Pval* get(std::string_view name) const {
        for (const auto& [k, v] : members)
            if (k == name) return &v;
        return nullptr;
    }
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Pval decode_span(std::string_view text) {
    builtins::DecodeOptions o;
    // Makes nested JSON objects decode to arrays, so the readers below have one container type to
    // test for.
    o.assoc = true;
    return builtins::json_decode_value(text, o);
}

// Splits the message and parses its line; false when it cannot be decoded.
// The decoded values stay pinned in `pins` while the caller reads them.
bool split(std::string_view message, Line& line, std::string_view& body, gc::PinFrame& pins) {
    // The first raw line feed ends the line. Later ones belong to the body, which may therefore
    // hold any bytes.
    size_t nl = message.find('\n');
    if (nl == std::string_view::npos) return false;
    std::string_view text = message.substr(0, nl);
    // A view into the message, not a copy; the decoders copy it into the result before they
    // return.
    body = message.substr(nl + 1);
    if (!value::utf8::is_valid(text)) return false;
    // The whole line is validated before the walk below, which is why that walk can step over
    // commas and colons without checking where they stand.
    if (builtins::json_validate(text, builtins::JSON_DEFAULT_DEPTH) != 0) return false;
    size_t p = 0;
    while (p < text.size() && is_ws(text[p])) p++;
    if (p >= text.size()) return false;
    // A line that is valid JSON but no object still counts as split. `object` stays false and
    // `members` empty, and decode_request refuses it on that ground.
    if (text[p] != '{') {
        line.value = decode_span(text.substr(p));
        pins.pin(line.value);
        return true;
    }
    // Walk the members of the validated object one by one.
    line.object = true;
    p++;
    for (;;) {
        while (p < text.size() && is_ws(text[p])) p++;
        if (p >= text.size() || text[p] == '}') break;
        if (text[p] == ',') {
            p++;
            continue;
        }
        // json_scan_string moves p past the closing quote, so the span from key_start to p is the
        // whole quoted key. It is decoded rather than cut out, so that escapes in a name are
        // resolved before get compares it.
        size_t key_start = p;
        if (builtins::json_scan_string(text, p) != 0) return false;
        Pval key_value = decode_span(text.substr(key_start, p - key_start));
        std::string key(value::string_bytes(key_value));
        while (p < text.size() && (is_ws(text[p]) || text[p] == ':')) p++;
        size_t value_start = p;
        if (builtins::json_scan_value(text, p, 1, builtins::JSON_DEFAULT_DEPTH) != 0) return false;
        Pval member = decode_span(text.substr(value_start, p - value_start));
        // Pinned before the loop goes on, because the next round decodes further values while this
        // one is still needed.
        pins.pin(member);
        line.members.emplace_back(std::move(key), member);
    }
    return true;
}

// Accepts ints and floats alone; a numeric string such as "5" is no number here. `out` is left
// unset on false, so callers must test the result first.
bool number(const Pval* v, double& out) {
    if (!v) return false;
    if (type_code(*v) == TAVUN_T_INT) {
        out = static_cast<double>(value::int_of(*v));
        return true;
    }
    if (type_code(*v) == TAVUN_T_FLOAT) {
        out = value::float_of(*v);
        return true;
    }
    return false;
}

// A number with its fraction dropped, clamped to [lo, hi]; ints exactly.
std::optional<uint64_t> unsigned_in(const Pval* v, uint64_t hi) {
    // Ints take their own path because a double cannot hold every 64-bit value: 9007199254740993
    // would come back as 9007199254740992.
    if (v && type_code(*v) == TAVUN_T_INT) {
        int64_t n = value::int_of(*v);
        if (n < 0) return 0;
        return std::min<uint64_t>(static_cast<uint64_t>(n), hi);
    }
    double d;
    if (!number(v, d)) return std::nullopt;
    d = std::trunc(d);
    // Written as a negated test so that NaN lands here too, along with zero and negatives; -0.5
    // truncates to -0 and gives 0.
    if (!(d > 0)) return 0;
    // Must come before the cast, since converting a double beyond the target's range is undefined.
    // UINT64_MAX rounds up to 2^64 as a double, so values from there on return hi.
    if (d >= static_cast<double>(hi)) return hi;
    return static_cast<uint64_t>(d);
}

std::optional<std::string> string_of(const Pval* v) {
    if (!v || type_code(*v) != TAVUN_T_STRING) return std::nullopt;
    return std::string(value::string_bytes(*v));
}

// No truthiness conversion: 1 or "true" counts as absent, and the caller's default applies.
std::optional<bool> bool_of(const Pval* v) {
    if (!v || type_code(*v) != TAVUN_T_BOOL) return std::nullopt;
    return value::is_truthy(*v);
}

std::vector<std::pair<std::string, std::string>> headers_of(const Pval* v) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!v || type_code(*v) != TAVUN_T_ARRAY) return out;
    for (const auto& e : value::array_block(*v)->entries) {
        if (type_code(e.value) != TAVUN_T_ARRAY) continue;
        const auto& pair = value::array_block(e.value)->entries;
        // An entry that is not exactly two strings is skipped on its own; the other headers are
        // kept.
        if (pair.len != 2 || type_code(pair.ptr[0].value) != TAVUN_T_STRING ||
            type_code(pair.ptr[1].value) != TAVUN_T_STRING)
            continue;
        out.emplace_back(std::string(value::string_bytes(pair.ptr[0].value)),
                         std::string(value::string_bytes(pair.ptr[1].value)));
    }
    return out;
}

std::optional<Duration> duration_of(const Pval* v) {
    auto ms = unsigned_in(v, UINT64_MAX);
    if (!ms) return std::nullopt;
    // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 and 500000000. A null or
    // missing member has already returned nothing, which matches the "null" that encode_request
    // writes for an unset timeout.
    return Duration{*ms / 1000, static_cast<uint32_t>((*ms % 1000) * 1000000)};
}

HttpError weird() { return {"Weird server reply (applet transport)", error_codes::CURLE_WEIRD_SERVER_REPLY}; }

}  // namespace

std::string encode_request(const Request& r) {
    std::string out;
    bool first = true;
    put_key(out, first, "method");
    put_string(out, r.method);
    put_key(out, first, "url");
    put_string(out, r.url);
    put_key(out, first, "headers");
    put_headers(out, r.headers);
    put_key(out, first, "timeout_ms");
    out += r.timeout ? std::to_string(r.timeout->millis()) : "null";
    put_key(out, first, "connect_timeout_ms");
    out += r.connect_timeout ? std::to_string(r.connect_timeout->millis()) : "null";
    put_key(out, first, "follow");
    out += r.follow ? "true" : "false";
    put_key(out, first, "max_redirects");
    out += std::to_string(r.max_redirects);
    put_key(out, first, "verify");
    out += r.verify ? "true" : "false";
    put_key(out, first, "nobody");
    out += r.nobody ? "true" : "false";
    put_key(out, first, "accept_encoding");
    put_optional(out, r.accept_encoding);
    put_key(out, first, "user_agent");
    put_optional(out, r.user_agent);
    put_key(out, first, "userpwd");
    put_optional(out, r.userpwd);
    // The line feed ends the JSON line that split looks for, so it has to stand directly before
    // the body.
    out += "}\n";
    out += r.body;
    return out;
}

std::optional<Request> decode_request(std::string_view message) {
    Line line;
    std::string_view body;
    gc::PinFrame pins;
    if (!split(message, line, body, pins) || !line.object || line.members.empty()) return std::nullopt;
    auto method = string_of(line.get("method"));
    auto url = string_of(line.get("url"));
    // Method and URL are the two required members; the others fall back to a default or stay
    // unset.
    if (!method || !url) return std::nullopt;
    Request r = Request::make(*method, *url);
    r.headers = headers_of(line.get("headers"));
    r.timeout = duration_of(line.get("timeout_ms"));
    r.connect_timeout = duration_of(line.get("connect_timeout_ms"));
    r.max_redirects = static_cast<uint32_t>(unsigned_in(line.get("max_redirects"), UINT32_MAX).value_or(20));
    r.follow = bool_of(line.get("follow")).value_or(false);
    r.nobody = bool_of(line.get("nobody")).value_or(false);
    // Defaults to true, unlike the two flags above, so a missing or mistyped member leaves
    // verification on.
    r.verify = bool_of(line.get("verify")).value_or(true);
    r.accept_encoding = string_of(line.get("accept_encoding"));
    r.user_agent = string_of(line.get("user_agent"));
    r.userpwd = string_of(line.get("userpwd"));
    r.body = std::string(body);
    return r;
}

std::string encode_response(const Result& result) {
    std::string out;
    bool first = true;
    // A failed result is a short line with "error" and "message" and no body. decode_response
    // tells the two shapes apart by a numeric "error", so a success line must not carry one.
    if (!result) {
        const HttpError* e = &result.error();
        put_key(out, first, "error");
        // Codes are read as 32-bit signed numbers (a negative one wraps into
        // the unsigned field), so they are written back the same way.
        out += std::to_string(static_cast<int32_t>(e->code));
        put_key(out, first, "message");
        put_string(out, e->message);
        out += "}\n";
        return out;
    }
    const Response& r = result.value();
    put_key(out, first, "status");
    out += std::to_string(r.status);
    put_key(out, first, "headers");
    put_headers(out, r.headers);
    put_key(out, first, "header_block");
    put_string(out, r.header_block);
    put_key(out, first, "last_header_block");
    put_string(out, r.last_header_block);
    put_key(out, first, "effective_url");
    put_string(out, r.effective_url);
    put_key(out, first, "redirects");
    out += std::to_string(r.redirects);
    put_key(out, first, "total_time");
    put_float(out, r.total_time);
    put_key(out, first, "connect_time");
    put_float(out, r.connect_time);
    put_key(out, first, "primary_ip");
    put_string(out, r.primary_ip);
    put_key(out, first, "primary_port");
    out += std::to_string(r.primary_port);
    put_key(out, first, "request_size");
    out += std::to_string(r.request_size);
    out += "}\n";
    out += r.body;
    return out;
}

Result decode_response(std::string_view message) {
    Line line;
    std::string_view body;
    gc::PinFrame pins;
    if (!split(message, line, body, pins)) return weird();
    double code;
    if (number(line.get("error"), code)) {
        code = std::trunc(code);
        // Clamped before the cast for the same reason as in unsigned_in. A code of -1 is stored as
        // 4294967295 in the unsigned field, and encode_response turns it back into -1.
        int32_t c = code <= INT32_MIN ? INT32_MIN : code >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(code);
        return HttpError{string_of(line.get("message")).value_or("request failed"), static_cast<uint32_t>(c)};
    }
    Response r;
    r.status = static_cast<uint16_t>(unsigned_in(line.get("status"), 65535).value_or(0));
    r.headers = headers_of(line.get("headers"));
    r.header_block = string_of(line.get("header_block")).value_or("");
    // Falls back to the full header block, so header_block has to be set first.
    r.last_header_block = string_of(line.get("last_header_block")).value_or(r.header_block);
    r.effective_url = string_of(line.get("effective_url")).value_or("");
    r.primary_ip = string_of(line.get("primary_ip")).value_or("");
    r.redirects = static_cast<uint32_t>(unsigned_in(line.get("redirects"), UINT32_MAX).value_or(0));
    double d;
    r.total_time = number(line.get("total_time"), d) ? d : 0;
    r.connect_time = number(line.get("connect_time"), d) ? d : 0;
    r.primary_port = static_cast<uint16_t>(unsigned_in(line.get("primary_port"), 65535).value_or(0));
    r.request_size = unsigned_in(line.get("request_size"), UINT64_MAX).value_or(0);
    r.body = std::string(body);
    return r;
}

std::string base64url(std::string_view bytes) {
    // The padding is dropped and two characters are swapped: the bytes FF FF encode to "//8=" and
    // come out as "__8".
    std::string s = crypto::base64_encode_str(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return s;
}

std::optional<std::string> unbase64url(std::string_view text) {
    // Works on a copy, reversing the swap and then padding to a multiple of four: "__8" becomes
    // "//8=" before it is decoded.
    std::string s(text);
    for (char& c : s) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (s.size() % 4) s += '=';
    return crypto::base64_decode_bytes(s);
}

}  // namespace tavun::httpc
