// The transfer of the HTTP client: connect, request, response, body,
// decoding, redirects.
#include "httpc/client.h"
#include "httpc/error_codes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "crypto/crypto.h"
#include "gc/parked_call.h"
#include "deflate/deflate.h"
#include "net/connect.h"
#include "net/tcp.h"
#include "support/ascii.h"
#include "tls/tls.h"
#include "value/utf8.h"

namespace tavun::httpc {

using namespace error_codes;

namespace {

using Clock = std::chrono::steady_clock;

bool ieq(std::string_view a, std::string_view b) { return support::ascii_lower(a) == support::ascii_lower(b); }

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// One leading '+' is allowed, so "+5" is 5, while "", "+" and "++5" fail. The whole text must be
// digits of the base, and out is left untouched on failure.
bool parse_uint(std::string_view s, int base, uint64_t& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    uint64_t acc = 0;
    for (char c : s) {
        uint64_t d;
        if (c >= '0' && c <= '9') d = static_cast<uint64_t>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<uint64_t>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<uint64_t>(c - 'A' + 10);
        else return false;
        // Tests for acc * base + d passing the 64-bit maximum without computing it.
        if (acc > (UINT64_MAX - d) / static_cast<uint64_t>(base)) return false;
        acc = acc * static_cast<uint64_t>(base) + d;
    }
    out = acc;
    return true;
}

// A '%' not followed by two hex digits is kept as it stands: "a%40b" becomes "a@b", but "a%4" is
// unchanged. The result may hold arbitrary bytes.
std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && ieq(a.host, b.host) && a.port == b.port; }

// State shared by all attempts of one request. req is a reference, so the request has to outlive
// the transfer, and the deadline is fixed once so that redirects do not extend it.
struct Transfer {
    const Request& req;
    Clock::time_point start;
    std::optional<Clock::time_point> deadline;
    uint64_t timeout_ms = 0;
};

// One connection: the descriptor (for the read time-outs) and the stream.
struct Connection {
    int fd = -1;
    std::optional<tls::Conn> conn;
};

// Requires a deadline. The result is at least 1, even when the time has run out, because
// open_connection passes 0 to set_timeouts for a transfer without a deadline.
uint64_t ms_left(const Transfer& t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - Clock::now()).count();
    return left <= 1 ? 1 : static_cast<uint64_t>(left);
}

HttpError timed_out(const Transfer& t) {
    return {"Operation timed out after " + std::to_string(t.timeout_ms) + " milliseconds", CURLE_OPERATION_TIMEDOUT};
}

// Reads into `buf` (appending up to `n` bytes); the time left is armed as the
// socket's time-out before every read, so the deadline bounds the transfer.
support::Result<size_t, HttpError> read_some(const Transfer& t, Connection& c, std::string& buf, size_t n) {
    if (t.deadline) {
        if (Clock::now() >= *t.deadline) return timed_out(t);
        net::set_timeouts(c.fd, static_cast<int>(std::min<uint64_t>(ms_left(t), INT32_MAX)));
    }
    // The buffer grows first so that the read lands behind the bytes already held, then shrinks to
    // what arrived. On failure it returns to its old size. A result of 0 is treated by the callers
    // as the peer having closed.
    size_t old = buf.size();
    buf.resize(old + n);
    auto r = c.conn->read(buf.data() + old, n);
    if (!r) {
        buf.resize(old);
        const auto& e = r.error();
        // A socket time-out can show up as its own kind or just as text; "temporarily unavailable"
        // is the usual wording of EAGAIN. All these forms, and any error met after the deadline,
        // become the same time-out error.
        bool expired = e.kind == net::IoKind::TimedOut || e.message.find("timed out") != std::string::npos ||
                       e.message.find("temporarily unavailable") != std::string::npos ||
                       (t.deadline && Clock::now() >= *t.deadline);
        if (expired) return timed_out(t);
        return HttpError{"Recv failure: " + e.message, CURLE_RECV_ERROR};
    }
    buf.resize(old + *r);
    return *r;
}

std::optional<HttpError> write_all(const Transfer& t, Connection& c, std::string_view data) {
    // A write may take just part of the data, so the rest is retried with the remaining time armed
    // afresh.
    while (!data.empty()) {
        if (t.deadline) {
            if (Clock::now() >= *t.deadline) return timed_out(t);
            net::set_timeouts(c.fd, static_cast<int>(std::min<uint64_t>(ms_left(t), INT32_MAX)));
        }
        auto r = c.conn->write(data.data(), data.size());
        if (!r) return HttpError{"Send failure: " + r.error().message, CURLE_SEND_ERROR};
        data.remove_prefix(*r);
    }
    return std::nullopt;
}

// Tries the resolved addresses in order and keeps the reason of the latest failure, which is
// reported if none connects. On success c holds the stream, wrapped in TLS for https, and resp the
// details of the peer.
std::optional<HttpError> open_connection(Transfer& t, const Url& url, Connection& c, Response& resp,
                                         Clock::time_point attempt_start) {
    std::string port = std::to_string(url.port);
    auto resolved = net::resolve_stream(url.host, url.port);
    if (!resolved) return HttpError{"Could not resolve host: " + url.host, CURLE_COULDNT_RESOLVE_HOST};
    std::string last;
    uint64_t connect_ms = t.req.connect_timeout ? t.req.connect_timeout->millis() : 300000;
    // Both an absent and a zero connect time-out mean 300000 ms.
    if (connect_ms == 0) connect_ms = 300000;
    for (const sockaddr_storage& a : *resolved) {
        // The guard sees the resolved address rather than the host name, and is asked before each
        // connection is tried, redirect targets included. A refusal moves on to the next address.
        if (t.req.address_guard) {
            if (auto refused = (*t.req.address_guard)(url, &a, net::address_length(a))) {
                last = *refused;
                continue;
            }
        }
        // Each address gets the connect limit anew; the overall deadline, where set, cuts it to
        // the time left.
        uint64_t limit = connect_ms;
        if (t.deadline) limit = std::min(limit, ms_left(t));
        auto connected = net::connect_address(a, static_cast<int>(std::min<uint64_t>(limit, INT32_MAX)));
        if (!connected) {
            int err = connected.error().code;
            if (connected.error().stage == net::ConnectError::Connect && err == ETIMEDOUT)
                last = "Connection timed out after " + std::to_string(limit) + " milliseconds";
            else last = "Failed to connect to " + url.host + " port " + port + ": " + net::os_error_text(err);
            continue;
        }
        int fd = *connected;
        // Counted from the start of this attempt, so name resolution and failed addresses are
        // included but the TLS handshake is not. A redirect overwrites it together with the peer
        // address.
        resp.connect_time = std::chrono::duration<double>(Clock::now() - attempt_start).count();
        resp.primary_ip = address_text(&a);
        resp.primary_port = url.port;
        // Head and body go out in separate writes; without TCP_NODELAY, the second small one could
        // wait for the acknowledgement of the first.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        net::set_timeouts(fd, t.deadline ? static_cast<int>(std::min<uint64_t>(ms_left(t), INT32_MAX)) : 0);
        c.fd = fd;
        net::TcpStream plain(fd);
        if (url.scheme == "https") {
            // Chain and name are checked by default. Switching verify off takes precedence over
            // the other settings, so a given CA file is then not consulted.
            tls::TlsVerify mode = tls::TlsVerify::system_roots();
            const Request& r = t.req;
            if (!r.verify) mode = tls::TlsVerify::no_verification();
            else if (r.ca_source == CaSource::File)
                mode = r.verify_host ? tls::TlsVerify::ca_file(r.ca_path)
                                     : tls::TlsVerify::ca_file_without_host_check(r.ca_path);
            else if (!r.verify_host)
                // Chain still checked against the system bundle; only the
                // name check is off.
                mode = tls::TlsVerify::ca_file_without_host_check("/etc/ssl/certs/ca-certificates.crt");
            auto s = tls::Conn::into_tls_with(tls::Conn(std::move(plain)), url.host, mode);
            // A failed handshake ends the attempt at once; the remaining addresses are not tried
            // as they are after a failed connect.
            if (!s) return HttpError{s.error().message, CURLE_SSL_CONNECT_ERROR};
            c.conn.emplace(s.take());
        } else {
            c.conn.emplace(std::move(plain));
        }
        return std::nullopt;
    }
    // The code is chosen from the text of the last failure, so the wording set above matters:
    // without "timed out" in it, the error is reported as a failed connect.
    uint32_t code = last.find("timed out") != std::string::npos ? CURLE_OPERATION_TIMEDOUT : CURLE_COULDNT_CONNECT;
    return HttpError{last, code};
}

// One parsed head.
struct Head {
    uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string bytes;
};

// Searches from the end, so the last of several fields with the same name wins. The pointer refers
// into the list and is valid as long as that list is unchanged.
const std::string* last_header(const std::vector<std::pair<std::string, std::string>>& h, std::string_view name) {
    for (auto it = h.rbegin(); it != h.rend(); ++it)
        if (ieq(it->first, name)) return &it->second;
    return nullptr;
}

// The body length a response announces, or none. Each Content-Length
// field, and each element of a comma list in one, that is a decimal number
// (a "+" before it allowed) counts; one that is no number at all is ignored
// and the body runs to the close. Two different lengths, or a negative one,
// leave the body's end open to two readings (response smuggling): the
// response is refused rather than read either way.
support::Result<std::optional<uint64_t>, HttpError> content_length(const Head& h) {
    const HttpError malformed{"Malformed Content-Length header", CURLE_WEIRD_SERVER_REPLY};
    std::optional<uint64_t> length;
    for (const auto& [name, value] : h.headers) {
        if (!ieq(name, "content-length")) continue;
        std::string_view rest = value;
        for (;;) {
            // Without a comma, substr takes the whole rest and the loop ends after this element.
            // "5, 5" gives 5, "5, 6" is refused, and "abc" leaves the length unset.
            const size_t comma = rest.find(',');
            std::string_view item = trim(rest.substr(0, comma));
            if (!item.empty() && item.front() == '-') return malformed;
            uint64_t n;
            if (parse_uint(item, 10, n)) {
                if (length && *length != n) return malformed;
                length = n;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return length;
}

// Takes one head off the front of buf, reading more as needed. Bytes behind the blank line stay in
// buf, where read_body or the next call picks them up; a body that arrived with the head would
// otherwise be lost.
support::Result<Head, HttpError> read_head(const Transfer& t, Connection& c, std::string& buf) {
    size_t scanned = 0;
    for (;;) {
        // The terminator may be split between two reads, so the search restarts three bytes before
        // the old end. If the buffer ended in CR LF CR, the LF that comes next completes the
        // match.
        size_t end = buf.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
        if (end != std::string::npos) {
            Head h;
            h.bytes = buf.substr(0, end + 4);
            buf.erase(0, end + 4);
            // The fields are taken from the lossy copy, while h.bytes keeps the head as received
            // for the header block and the header sink.
            std::string text = value::utf8::lossy(h.bytes);
            size_t p = 0;
            bool first = true;
            while (p < text.size()) {
                size_t e = text.find("\r\n", p);
                if (e == std::string::npos) e = text.size();
                std::string_view line(text.data() + p, e - p);
                p = e + 2;
                if (first) {
                    first = false;
                    // The status is the second word of the first line: "HTTP/1.1 200 OK" gives
                    // 200, and the reason text is ignored. The first word is not examined.
                    std::string_view rest = trim(line);
                    size_t sp = rest.find_first_of(" \t");
                    if (sp == std::string_view::npos) return HttpError{"Weird server reply", CURLE_WEIRD_SERVER_REPLY};
                    rest = trim(rest.substr(sp));
                    std::string_view code = rest.substr(0, rest.find_first_of(" \t"));
                    uint64_t v;
                    if (!parse_uint(code, 10, v) || v > 65535) return HttpError{"Weird server reply", CURLE_WEIRD_SERVER_REPLY};
                    h.status = static_cast<uint16_t>(v);
                    continue;
                }
                size_t colon = line.find(':');
                // Lines without a colon are skipped; this also covers the blank line that ends the
                // head.
                if (colon == std::string_view::npos) continue;
                h.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
            }
            return h;
        }
        scanned = buf.size();
        // Checked between reads, so the buffer can pass the limit by at most one read of 8192
        // bytes before the transfer is given up.
        if (buf.size() > t.req.max_head)
            return HttpError{"Response head larger than " + std::to_string(t.req.max_head) + " bytes", CURLE_TOO_LARGE};
        if (TAVUN_TRY(read_some(t, c, buf, 8192)) == 0) return HttpError{"Empty reply from server", CURLE_GOT_NOTHING};
    }
}

HttpError body_too_large(const Transfer& t) {
    return {"Maximum file size exceeded: body larger than " + std::to_string(t.req.max_body) + " bytes", CURLE_FILESIZE_EXCEEDED};
}

// Delivers one body piece to the sink or the in-memory body.
std::optional<HttpError> deliver(const Transfer& t, ByteSink* sink, std::string& body, std::string_view piece) {
    // Empty pieces stop here, so the sink is not called for them.
    if (piece.empty()) return std::nullopt;
    if (sink) {
        std::lock_guard<std::mutex> g(sink->lock());
        if (!sink->call(piece)) return HttpError{"Failed writing received data", CURLE_WRITE_ERROR};
        return std::nullopt;
    }
    // The inner min keeps the subtraction from wrapping. With a limit of 100 and 90 bytes held, a
    // piece of 10 is accepted and one of 11 refused. The limit is for bodies kept in memory;
    // pieces given to a sink are not counted.
    if (piece.size() > t.req.max_body - std::min<uint64_t>(body.size(), t.req.max_body)) return body_too_large(t);
    body.append(piece);
    return std::nullopt;
}

// Chooses the framing in order: chunked coding, then a Content-Length, then reading until the peer
// closes. Expects buf to start with the first body byte, as read_head leaves it, and passes each
// piece through deliver.
std::optional<HttpError> read_body(const Transfer& t, Connection& c, std::string& buf, const Head& h, ByteSink* sink,
                                   std::string& body) {
    const std::string* te = last_header(h.headers, "transfer-encoding");
    if (te && support::ascii_lower(*te).find("chunked") != std::string::npos) {
        const HttpError closed{"transfer closed with outstanding read data remaining", CURLE_PARTIAL_FILE};
        for (;;) {
            size_t eol;
            while ((eol = buf.find("\r\n")) == std::string::npos) {
                // While the line end has not been found, the header limit also bounds the size
                // line, so a peer that sends no CR LF cannot grow the buffer forever.
                if (buf.size() > t.req.max_head) return HttpError{"invalid chunk size", CURLE_RECV_ERROR};
                if (TAVUN_TRY(read_some(t, c, buf, 16384)) == 0) return closed;
            }
            std::string line = value::utf8::lossy(std::string_view(buf).substr(0, eol));
            // A chunk extension after ';' is cut off before the hex size is read: "1a;x=1" is 26
            // bytes.
            std::string_view sz = trim(std::string_view(line).substr(0, line.find(';')));
            uint64_t size;
            if (!parse_uint(sz, 16, size)) return HttpError{"invalid chunk size", CURLE_RECV_ERROR};
            buf.erase(0, eol + 2);
            // The zero chunk ends the body. Trailer lines after it are left unread, which does no
            // harm because the connection is not used again.
            if (size == 0) return std::nullopt;
            // Refuses an oversized chunk before any of its data is read; deliver still checks the
            // running total, as several small chunks can pass the limit together.
            if (!sink && size > t.req.max_body) return body_too_large(t);
            // Deliver as the chunk arrives, so a large chunk never needs
            // its whole size in the buffer.
            uint64_t missing = size;
            while (missing > 0) {
                if (buf.empty()) {
                    if (TAVUN_TRY(read_some(t, c, buf, 16384)) == 0) return closed;
                }
                // The buffer may hold less than the chunk or run on into the next size line, so at
                // most the missing part is taken.
                size_t take = static_cast<size_t>(std::min<uint64_t>(missing, buf.size()));
                if (auto e = deliver(t, sink, body, std::string_view(buf).substr(0, take))) return e;
                buf.erase(0, take);
                missing -= take;
            }
            // The two bytes after the data are skipped unchecked.
            while (buf.size() < 2) {
                if (TAVUN_TRY(read_some(t, c, buf, 16384)) == 0) return closed;
            }
            buf.erase(0, 2);
        }
    }
    const std::optional<uint64_t> length = TAVUN_TRY(content_length(h));
    if (length) {
        const uint64_t n = *length;
        if (!sink && n > t.req.max_body) return body_too_large(t);
        // Part of the body may have come with the head: with a length of 10 and 4 bytes buffered,
        // 4 are delivered now and 6 remain to be read. Anything beyond the announced length is
        // dropped by the clear below.
        size_t first = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
        if (auto e = deliver(t, sink, body, std::string_view(buf).substr(0, first))) return e;
        uint64_t missing = n - first;
        buf.clear();
        while (missing > 0) {
            size_t got = TAVUN_TRY(read_some(t, c, buf, static_cast<size_t>(std::min<uint64_t>(missing, 65536))));
            // A close before the announced length is an error, so a truncated body is not mistaken
            // for a whole one.
            if (got == 0) return HttpError{"transfer closed with " + std::to_string(missing) + " bytes remaining to read", CURLE_PARTIAL_FILE};
            if (auto e = deliver(t, sink, body, buf)) return e;
            buf.clear();
            missing -= got;
        }
        return std::nullopt;
    }
    // With neither framing given, the close of the connection marks the end, so a cut-off body
    // cannot be told from a complete one here.
    if (auto e = deliver(t, sink, body, buf)) return e;
    buf.clear();
    for (;;) {
        if (TAVUN_TRY(read_some(t, c, buf, 65536)) == 0) return std::nullopt;
        if (auto e = deliver(t, sink, body, buf)) return e;
        buf.clear();
    }
}

bool is_redirect(uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Refuses a request whose parts would change meaning on the wire.
std::optional<HttpError> check_request(const Request& r) {
    // A line break in one of these parts would end its line and start a new header of its own. The
    // message names the part, but does not repeat the refused value.
    auto bad = [](std::string what) { return HttpError{"Refused: control character or space in " + what, CURLE_BAD_FUNCTION_ARGUMENT}; };
    if (!safe_token(r.method)) return bad("the method");
    for (const auto& [name, value] : r.headers) {
        if (!safe_token(name)) return bad("a header name");
        if (!safe_header_value(value)) return bad("the value of header " + name);
    }
    if (r.user_agent && !safe_header_value(*r.user_agent)) return bad("the user agent");
    if (r.accept_encoding && !safe_header_value(*r.accept_encoding)) return bad("the accepted encodings");
    return std::nullopt;
}

}  // namespace

uint64_t Duration::millis() const {
    // Saturates rather than wrapping for huge durations. Fractions of a millisecond are cut off: 1
    // s and 500000000 ns give 1500, while 999999 ns alone give 0.
    if (seconds > (UINT64_MAX - nanos / 1000000) / 1000) return UINT64_MAX;
    return seconds * 1000 + nanos / 1000000;
}

Request Request::make(std::string_view method, std::string_view url) {
    Request r;
    r.method = std::string(method);
    r.url = std::string(url);
    return r;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    if (const std::string* v = last_header(headers, name)) return std::string_view(*v);
    return std::nullopt;
}

// Tab is the one control character allowed. Bytes from 0x80 up pass, and so does an empty value.
bool safe_header_value(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Stricter than safe_header_value: empty text, spaces and tabs are refused too, and a colon, since
// it would end a header name early.
bool safe_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f || c == ':') return false;
    return true;
}

std::string address_text(const void* sa) {
    const auto* base = static_cast<const sockaddr*>(sa);
    char text[INET6_ADDRSTRLEN] = {0};
    if (base->sa_family == AF_INET) {
        inet_ntop(AF_INET, &static_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
        return text;
    }
    if (base->sa_family == AF_INET6) {
        // glibc's inet_ntop follows RFC 5952, and writes mapped IPv4
        // addresses as ::ffff:a.b.c.d.
        inet_ntop(AF_INET6, &static_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
        return text;
    }
    return "";
}

// Builds the request line and headers for one attempt. url is the current target and first the one
// the caller asked for; they differ after a redirect, and that decides which credentials go along.
// Headers given by the caller replace the defaults for Host, Accept, Content-Length and
// Content-Type.
std::string request_head(const Request& req, const Url& url, const Url& first, std::string_view method,
                         std::string_view body) {
    auto has = [&](std::string_view name) {
        for (const auto& h : req.headers)
            if (ieq(h.first, name)) return true;
        return false;
    };
    bool same = same_origin(url, first);
    std::string h;
    h += std::string(method) + " " + url.path + " HTTP/1.1\r\n";
    if (!has("host")) {
        h += "Host: ";
        // A colon in the host means an IPv6 address, which needs brackets to separate it from the
        // port: "::1" on port 8080 becomes "[::1]:8080". The default port of the scheme is left
        // out.
        h += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
        if (!((url.scheme == "http" && url.port == 80) || (url.scheme == "https" && url.port == 443)))
            h += ":" + std::to_string(url.port);
        h += "\r\n";
    }
    // The caller's credentials go to the first origin only and are sent as
    // given; only a URL's user information is percent-encoded text.
    std::optional<std::string> creds;
    // On the first origin userpwd takes precedence over user information in the URL. On another
    // origin just the user information of that URL is used, if it has any.
    if (req.userpwd && same) creds = *req.userpwd;
    else if (url.userinfo) creds = value::utf8::lossy(percent_decode(*url.userinfo));
    if (creds) h += "Authorization: Basic " + crypto::base64_encode_str(*creds) + "\r\n";
    if (req.user_agent) h += "User-Agent: " + *req.user_agent + "\r\n";
    if (!has("accept")) h += "Accept: */*\r\n";
    // An unset value sends no header, and perform_native then leaves the body encoded. A set but
    // empty value offers the two codings that it can decode.
    if (req.accept_encoding)
        h += "Accept-Encoding: " + (req.accept_encoding->empty() ? std::string("deflate, gzip") : *req.accept_encoding) +
             "\r\n";
    for (const auto& [name, value] : req.headers) {
        // Credentials the caller put in headers are also withheld from other origins; the
        // remaining headers are sent to every target.
        if (!same && (ieq(name, "authorization") || ieq(name, "cookie"))) continue;
        h += name + ": " + value + "\r\n";
    }
    // POST, PUT and PATCH announce a length of 0 even without a body, so the server need not guess
    // whether one follows. Other methods get the field when there is a body.
    if ((!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") && !has("content-length"))
        h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (method == "POST" && !body.empty() && !has("content-type"))
        h += "Content-Type: application/x-www-form-urlencoded\r\n";
    // One connection carries one request. This is what lets read_body rely on the close as an end
    // mark and leave unread bytes behind.
    h += "Connection: close\r\n\r\n";
    return h;
}

// Each turn of the loop is a complete exchange on a new connection: connect, send, read the heads,
// read the body, then either stop or move to the redirect target. Errors return at once, without a
// partial response.
Result perform_native(const Request& req) {
    Transfer t{req, Clock::now(), std::nullopt, 0};
    if (req.timeout) {
        t.timeout_ms = req.timeout->millis();
        t.deadline = t.start + std::chrono::seconds(std::min<uint64_t>(req.timeout->seconds, uint64_t{1} << 40)) +
                     std::chrono::nanoseconds(req.timeout->nanos);
    }
    // Comes before the URL is parsed and any connection is opened, so a refused request causes no
    // network traffic.
    if (auto e = check_request(req)) return *e;
    const Url first = TAVUN_TRY(parse_url(req.url));
    // These copies change from redirect to redirect, whereas first stays put for the origin
    // comparison in request_head.
    Url url = first;
    std::string current = req.url;
    std::string method = req.method;
    std::string body = req.body;
    Response resp;
    for (;;) {
        auto attempt_start = Clock::now();
        Connection c;
        if (auto e = open_connection(t, url, c, resp, attempt_start)) return *e;
        std::string head = request_head(req, url, first, method, body);
        resp.request_size = head.size();
        if (auto e = write_all(t, c, head)) return *e;
        if (auto e = write_all(t, c, body)) return *e;
        std::string buf;
        Head h;
        for (;;) {
            h = TAVUN_TRY(read_head(t, c, buf));
            // header_block collects all heads, interim and redirect ones included. Their total is
            // bounded here, because read_head limits each head separately and a server could send
            // interim responses endlessly.
            if (resp.header_block.size() + h.bytes.size() > req.max_head * 4)
                return HttpError{"Response heads larger than " + std::to_string(req.max_head * 4) + " bytes", CURLE_TOO_LARGE};
            resp.header_block += h.bytes;
            if (req.header_sink) {
                std::lock_guard<std::mutex> g(req.header_sink->lock());
                size_t p = 0;
                // The sink gets one line per call with its line end, including the blank line that
                // closes the head. The lock is held for the whole head, so its lines stay
                // together.
                while (p < h.bytes.size()) {
                    size_t e = h.bytes.find('\n', p);
                    e = e == std::string::npos ? h.bytes.size() : e + 1;
                    if (!req.header_sink->call(std::string_view(h.bytes).substr(p, e - p)))
                        return HttpError{"Failed writing received headers", CURLE_WRITE_ERROR};
                    p = e;
                }
            }
            // Interim responses are followed by another head on the same connection. 101 is
            // treated as final, since no further HTTP head has to follow it.
            if (h.status >= 100 && h.status <= 199 && h.status != 101) continue;
            break;
        }
        resp.last_header_block = h.bytes;
        const std::string* location = last_header(h.headers, "location");
        bool redirecting = req.follow && is_redirect(h.status) && location;
        std::string got;
        // These responses either carry no body or, for a redirect about to be followed, one that
        // is of no use; reading it would only cost time, as the connection is dropped.
        if (!(req.nobody || redirecting || method == "HEAD" || h.status == 204 || h.status == 304)) {
            std::string enc;
            if (const std::string* ce = last_header(h.headers, "content-encoding")) enc = support::ascii_lower(*ce);
            bool decode = req.accept_encoding && (enc == "gzip" || enc == "x-gzip" || enc == "deflate");
            // An encoded body is collected in memory even when there is a sink, because it is
            // decoded in one piece. It therefore falls under max_body twice: as received, and as
            // the cap on the decoded size.
            ByteSink* sink = decode ? nullptr : req.body_sink.get();
            if (auto e = read_body(t, c, buf, h, sink, got)) return *e;
            if (decode) {
                size_t cap = static_cast<size_t>(std::min<uint64_t>(req.max_body, SIZE_MAX));
                auto d = enc == "deflate" ? deflate::zlib_decompress(got, cap) : deflate::gunzip(got, cap);
                // Servers use "deflate" both for zlib-wrapped and for raw deflate data, so the raw
                // form is tried when the wrapped one fails.
                if (!d && enc == "deflate") d = deflate::inflate(got, cap);
                if (!d) {
                    if (d.error().find("too large") != std::string::npos) return body_too_large(t);
                    return HttpError{d.error(), CURLE_BAD_CONTENT_ENCODING};
                }
                got = d.take();
                if (req.body_sink && !got.empty()) {
                    std::lock_guard<std::mutex> g(req.body_sink->lock());
                    if (!req.body_sink->call(got)) return HttpError{"Failed writing received data", CURLE_WRITE_ERROR};
                    // With a sink the returned body stays empty, the same as when the pieces went
                    // straight to it.
                    got.clear();
                }
            }
        }
        resp.status = h.status;
        resp.headers = std::move(h.headers);
        resp.body = std::move(got);
        resp.effective_url = current;
        if (!redirecting) break;
        // A limit of 5 allows five redirects and fails on the sixth; with 0 the first one is
        // already an error.
        if (resp.redirects >= req.max_redirects)
            return HttpError{"Maximum (" + std::to_string(req.max_redirects) + ") redirects followed", CURLE_TOO_MANY_REDIRECTS};
        resp.redirects++;
        // Read from resp.headers, since the list was moved out of h above. The target may be
        // relative and is resolved against the URL that answered, not the original one.
        std::string next = resolve(current, *last_header(resp.headers, "location"));
        // A POST redirected with 301 or 302 continues as a GET without a body, as browsers do, and
        // 303 switches to GET in any case. 307 and 308 repeat the method and body unchanged.
        if ((h.status == 301 || h.status == 302) && method == "POST") {
            method = "GET";
            body.clear();
        } else if (h.status == 303) {
            method = "GET";
            body.clear();
        }
        url = TAVUN_TRY(parse_url(next));
        current = std::move(next);
    }
    // Spans all redirects from the start of the call, unlike connect_time, which belongs to the
    // last attempt.
    resp.total_time = std::chrono::duration<double>(Clock::now() - t.start).count();
    return resp;
}

}  // namespace tavun::httpc
