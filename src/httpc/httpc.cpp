// The URL read of file_get_contents, over the runtime's one HTTP client.
#include "httpc/httpc.h"

#include <algorithm>
#include <atomic>

#include "diag/diag.h"
#include "httpc/client.h"
#include "value/pval.h"

namespace tavun::httpc {

namespace {

std::atomic<NativeFetch> g_native{nullptr};

// Integer parse errors, worded as the rest of the runtime words them.
constexpr const char* EMPTY_INT = "cannot parse integer from empty string";
constexpr const char* BAD_DIGIT = "invalid digit found in string";
constexpr const char* TOO_LARGE = "number too large to fit in target type";

const char* parse_unsigned(std::string_view s, int base, uint64_t max, uint64_t& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return BAD_DIGIT;
    uint64_t acc = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return BAD_DIGIT;
        if (acc > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return TOO_LARGE;
        acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    out = acc;
    return nullptr;
}

// "+" alone is a bad digit, an empty text is empty.
const char* parse_number_text(std::string_view s, int base, uint64_t max, uint64_t& out) {
    if (s.empty()) return EMPTY_INT;
    if (s == "+" || s == "-") return BAD_DIGIT;
    out = 0;
    return parse_unsigned(s, base, max, out);
}

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

}  // namespace

void set_native_fetch(NativeFetch fn) { g_native.store(fn); }

namespace {

bool is_followed(int status) { return status == 301 || status == 302 || status == 307 || status == 308; }

// One request with the runtime's HTTP client (TLS for https, a 60-second
// limit unless the options give another, 300-second connect time-out,
// certificates verified, its caps on header and body sizes). Redirects are
// left to the caller's loop, so a native client and this one follow the
// same statuses. False when the transfer failed, with the client's message
// in out.error: the request is never sent a second time.
bool client_fetch(std::string_view url, const FetchOptions& o, FetchResult& out, std::string& redirect) {
    Request req = Request::make(o.method, url);
    req.user_agent = o.user_agent.value_or("Tavun/1.0");
    req.timeout = Duration{60, 0};
    if (o.timeout_seconds && *o.timeout_seconds > 0) {
        const double t = std::min(*o.timeout_seconds, 1e9);
        req.timeout = Duration{static_cast<uint64_t>(t), static_cast<uint32_t>((t - static_cast<uint64_t>(t)) * 1e9)};
    }
    req.connect_timeout = Duration{300, 0};
    for (const std::string& line : o.header_lines) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        req.headers.emplace_back(std::string(trim_ws(std::string_view(line).substr(0, colon))),
                                 std::string(trim_ws(std::string_view(line).substr(colon + 1))));
    }
    req.body = o.content;
    Result r = perform_native(req);
    if (!r) {
        out.error = r.error().message;
        return false;
    }
    Response* resp = &r.value();
    out.ok = true;
    out.status = resp->status;
    std::string_view last = resp->last_header_block;
    out.status_line = std::string(trim_ws(last.substr(0, last.find("\r\n"))));
    out.header_text = resp->header_block;
    if (o.follow && is_followed(resp->status)) {
        if (auto loc = resp->header("location")) {
            redirect = resolve(url, *loc);
            return true;
        }
    }
    out.body = std::move(resp->body);
    return true;
}

}  // namespace

FetchResult fetch_url_contents(std::string_view url) { return fetch_url_contents(url, FetchOptions{}); }

FetchResult fetch_url_contents(std::string_view url, const FetchOptions& options) {
    std::string current(url);
    std::string earlier_headers;
    FetchOptions o = options;
    const bool native_allowed = options.plain();
    for (int hops = 0;; hops++) {
        FetchResult out;
        std::string redirect;
        // A registered native client answers whole requests itself; one
        // that does not take the request leaves it to the runtime's client.
        NativeFetch native = native_allowed ? g_native.load() : nullptr;
        if (native && native(current, out)) {
            out.header_text.insert(0, earlier_headers);
            return out;
        }
        out = FetchResult{};
        const bool fetched = client_fetch(current, o, out, redirect);
        out.header_text.insert(0, earlier_headers);
        if (!fetched || redirect.empty()) return out;
        earlier_headers = std::move(out.header_text);
        if (hops >= o.max_redirects) {
            FetchResult too_many;
            too_many.error = "too many redirects (more than " + std::to_string(o.max_redirects) + ")";
            return too_many;
        }
        // 301 and 302 go on as a GET without the body; 307 and 308 repeat
        // the request as it was.
        if (out.status == 301 || out.status == 302) {
            if (o.method != "GET" && o.method != "HEAD" && o.method != "OPTIONS") o.method = "GET";
            o.content.clear();
        }
        current = std::move(redirect);
    }
}

ChunkedResult decode_chunked(std::string_view body) {
    ChunkedResult r;
    size_t p = 0;
    while (body.size() - p >= 2) {
        size_t eol = body.find("\r\n", p);
        if (eol == std::string_view::npos) break;
        std::string_view line = body.substr(p, eol - p);
        // Chunk extensions after ";" carry nothing for us.
        line = line.substr(0, line.find(';'));
        line = trim_ws(line);
        uint64_t size = 0;
        if (const char* e = parse_number_text(line, 16, UINT64_MAX, size)) {
            r.error = e;
            return r;
        }
        p = eol + 2;
        if (size == 0) {
            r.ok = true;
            return r;
        }
        if (size > body.size() - p) break;  // the chunk runs past the data
        r.body.append(body.data() + p, static_cast<size_t>(size));
        p += static_cast<size_t>(size);
        if (body.substr(p, 2) == "\r\n") p += 2;
    }
    r.body.clear();
    r.error = "truncated chunked body";
    return r;
}

Pval url_read(std::string_view url) {
    FetchResult f = fetch_url_contents(url);
    std::string prefix = "file_get_contents(" + std::string(url) + "): ";
    if (!f.ok) {
        diag::warning(prefix + "failed to open stream: " + f.error);
        return value::boolean(false);
    }
    if (f.status >= 400) {
        std::string line = f.status_line.substr(0, 5) == "HTTP/" ? f.status_line : "HTTP/1.1 " + std::to_string(f.status);
        diag::warning(prefix + "Failed to open stream: HTTP request failed! " + line);
        return value::boolean(false);
    }
    return value::from_string(std::move(f.body));
}

}  // namespace tavun::httpc
