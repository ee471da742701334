// The URL read of file_get_contents and its built-in HTTP/1.1 client.
#include "httpc/httpc.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "diag/diag.h"
#include "httpc/client.h"
#include "gc/parked_call.h"
#include "net/connect.h"
#include "support/ascii.h"
#include "value/pval.h"

namespace tavun::httpc {

namespace {

std::atomic<NativeFetch> g_native{nullptr};

// The small GET's connect and read time-out: a stalled server cannot hold the read for long.
constexpr int TIMEOUT_SECONDS = 10;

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

std::string lower(std::string_view s) { return support::ascii_lower(s); }

struct Target {
    std::string host;
    uint16_t port = 80;
    bool explicit_port = false;
    std::string path;
};

bool parse_http_url(std::string_view url, Target& t, std::string& error) {
    std::string_view rest = url.substr(7);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        uint64_t port = 0;
        if (const char* e = parse_number_text(authority.substr(colon + 1), 10, 65535, port)) {
            error = e;
            return false;
        }
        t.port = static_cast<uint16_t>(port);
        t.explicit_port = true;
        authority = authority.substr(0, colon);
    }
    t.host = std::string(authority);
    return true;
}

// A socket closed on every path out of the fetch.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// One GET over a fresh connection; the raw response in `response`.
bool http_get(const Target& t, std::string& response, std::string& error) {
    auto resolved = net::resolve_stream(t.host, t.port);
    if (!resolved) {
        const net::ConnectError& e = resolved.error();
        error = e.stage == net::ConnectError::Resolve ? gai_strerror(e.code) : "DNS resolution failed";
        return false;
    }
    auto connected = net::connect_address(resolved->front(), TIMEOUT_SECONDS * 1000);
    if (!connected) {
        error = std::strerror(connected.error().code);
        return false;
    }
    Socket s;
    s.fd = *connected;
    timeval tv{TIMEOUT_SECONDS, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string req;
    req.append("GET ").append(t.path).append(" HTTP/1.1\r\nHost: ").append(t.host);
    if (t.explicit_port && t.port != 80) req.append(":").append(std::to_string(t.port));
    req.append("\r\nUser-Agent: Tavun/1.0\r\nConnection: close\r\nAccept: */*\r\n\r\n");
    size_t sent = 0;
    while (sent < req.size()) {
        ssize_t n = ::send(s.fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        response.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The target of a Location header: absolute http(s) URLs as they are, a
// path on the same host and port otherwise.
std::string resolve_location(std::string_view base, std::string_view location) {
    if (location.substr(0, 7) == "http://" || location.substr(0, 8) == "https://") return std::string(location);
    size_t scheme_end = base.find("://");
    size_t host_end = base.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
    std::string_view origin = base.substr(0, host_end);
    if (!location.empty() && location[0] == '/') return std::string(origin) + std::string(location);
    // Relative to the current directory.
    std::string_view path = host_end == std::string_view::npos ? "/" : base.substr(host_end);
    size_t last = path.rfind('/');
    return std::string(origin) + std::string(path.substr(0, last + 1)) + std::string(location);
}

// One request with the built-in client; `redirect` is set for a redirect to
// follow.
bool builtin_fetch(std::string_view url, FetchResult& out, std::string& redirect) {
    if (url.substr(0, 7) != "http://") {
        out.error = "HTTPS is not supported without TLS on this platform";
        return false;
    }
    // A space or control byte would end the request line early and let the
    // rest of the URL write headers of its own.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) {
            out.error = "URL using bad/illegal format or missing URL";
            return false;
        }
    }
    Target t;
    if (!parse_http_url(url, t, out.error)) return false;
    std::string response;
    // Resolving, connecting and reading block: the thread parks meanwhile (no
    // script value is touched until the call returns).
    bool got = gc::allocation::parked_call([&] { return http_get(t, response, out.error); });
    if (!got) return false;
    size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) {
        out.error = "Malformed HTTP response";
        return false;
    }
    std::string_view headers(response.data(), end);
    std::string_view body(response.data() + end + 4, response.size() - end - 4);
    size_t first_end = headers.find("\r\n");
    std::string_view status_line = headers.substr(0, first_end);
    if (trim_ws(status_line).empty()) {
        out.error = "Empty status line";
        return false;
    }
    out.status_line = std::string(trim_ws(status_line));
    out.header_text.assign(headers);
    out.header_text += "\r\n\r\n";
    out.status = 200;
    {
        std::string_view rest = trim_ws(status_line);
        size_t sp = rest.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view code = rest.substr(sp + 1);
            code = code.substr(0, code.find(' '));
            uint64_t c = 0;
            if (!parse_number_text(code, 10, 999, c)) out.status = static_cast<int>(c);
        }
    }
    if (out.status == 301 || out.status == 302 || out.status == 307 || out.status == 308) {
        size_t pos = first_end == std::string_view::npos ? headers.size() : first_end + 2;
        while (pos < headers.size()) {
            size_t e = headers.find("\r\n", pos);
            std::string_view line = headers.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
            if (line.substr(0, 9) == "Location:" || line.substr(0, 9) == "location:") {
                redirect = resolve_location(url, trim_ws(line.substr(9)));
                return true;
            }
            if (e == std::string_view::npos) break;
            pos = e + 2;
        }
    }
    if (lower(headers).find("transfer-encoding: chunked") != std::string::npos) {
        ChunkedResult c = decode_chunked(body);
        if (!c.ok) {
            out.error = c.error;
            return false;
        }
        out.body = std::move(c.body);
    } else {
        out.body = std::string(body);
    }
    out.ok = true;
    return true;
}

}  // namespace

void set_native_fetch(NativeFetch fn) { g_native.store(fn); }

namespace {

bool is_followed(int status) { return status == 301 || status == 302 || status == 307 || status == 308; }

// One GET with the runtime's HTTP client (TLS for https, 60-second limit,
// 300-second connect time-out, certificates verified). Redirects are left
// to the caller's loop, so both clients follow the same statuses. False when
// the transfer failed: the built-in client then tries the URL itself.
bool client_fetch(std::string_view url, FetchResult& out, std::string& redirect) {
    Request req = Request::make("GET", url);
    req.user_agent = "Tavun/1.0";
    req.timeout = Duration{60, 0};
    req.connect_timeout = Duration{300, 0};
    Result r = perform_native(req);
    if (!r) return false;
    Response* resp = &r.value();
    out.ok = true;
    out.status = resp->status;
    std::string_view last = resp->last_header_block;
    out.status_line = std::string(trim_ws(last.substr(0, last.find("\r\n"))));
    out.header_text = resp->header_block;
    if (is_followed(resp->status)) {
        if (auto loc = resp->header("location")) {
            redirect = resolve(url, *loc);
            return true;
        }
    }
    out.body = std::move(resp->body);
    return true;
}

}  // namespace

FetchResult fetch_url_contents(std::string_view url) {
    std::string current(url);
    std::string earlier_headers;
    for (int hops = 0;; hops++) {
        FetchResult out;
        std::string redirect;
        bool fetched;
        if (NativeFetch native = g_native.load()) {
            // A registered native client answers whole requests itself.
            if (native(current, out)) {
                out.header_text.insert(0, earlier_headers);
                return out;
            }
            out = FetchResult{};
            fetched = builtin_fetch(current, out, redirect);
        } else if (client_fetch(current, out, redirect)) {
            fetched = true;
        } else {
            out = FetchResult{};
            fetched = builtin_fetch(current, out, redirect);
        }
        out.header_text.insert(0, earlier_headers);
        if (!fetched || redirect.empty()) return out;
        earlier_headers = std::move(out.header_text);
        if (hops >= MAX_REDIRECTS) {
            FetchResult too_many;
            too_many.error = "too many redirects (more than " + std::to_string(MAX_REDIRECTS) + ")";
            return too_many;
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
