// Response writing: status lines, reason phrases and the server's own
// plain-text answers.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "http/http.h"
#include "support/ascii.h"

namespace tavun::http {

// Names match without regard to ASCII case and the first match wins, so a repeated header yields
// its earliest value. The pointer aims into `headers` and holds only while that list is unchanged;
// null means absent.
const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (support::ascii_iequals(n, name)) return &v;
    return nullptr;
}

// Never null, so callers append it unchecked: a code without a case, such as 418, gives "Unknown".
const char* reason_phrase(uint16_t status) {
    switch (status) {
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 416: return "Range Not Satisfiable";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// The body repeats the status line's text: 404 gives "404 Not Found" and a line feed.
HttpResponse status_response(uint16_t status) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=UTF-8");
    r.body = std::to_string(status) + " " + reason_phrase(status) + "\n";
    return r;
}

bool valid_response_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (c == '\r' || c == '\n' || c == ':') return false;
    return true;
}

FileBody::~FileBody() {
    if (fd >= 0) ::close(fd);
    // Gives this body's share back to the shared count; relaxed order is enough for the
    // arithmetic, but it orders no other memory.
    if (spool) spool->spooled.fetch_sub(spooled, std::memory_order_relaxed);
}

// Turns a file answer into an in-memory one; a response without a file stays as it is.
void load_file_body(HttpResponse& response) {
    if (!response.file) return;
    const FileBody& f = *response.file;
    std::string body;
    char buf[65536];
    uint64_t got = 0;
    while (got < f.length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, f.length - got));
        // Reads at an explicit position, leaving the descriptor's own offset alone: offset 100 and
        // length 70000 take 65536 bytes at 100, then 4464 at 65636.
        ssize_t n = ::pread(f.fd, buf, want, static_cast<off_t>(f.offset + got));
        if (n < 0 && errno == EINTR) continue;
        // An error or an early end of file keeps what was read, so the body can be shorter than
        // `length`; response_file compares the two for a range.
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
        got += static_cast<uint64_t>(n);
    }
    response.body = std::move(body);
    // Comes last because `f` refers to the object this may destroy.
    response.file.reset();
}

std::string serialize_response(const HttpResponse& response, bool keep_alive, bool is_head) {
    std::string out;
    out.reserve(160 + response.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += reason_phrase(response.status);
    out += "\r\nServer: ";
    out += SERVER_BANNER;
    out += "\r\nContent-Length: ";
    // A file's length is announced here, but its bytes are not appended below. HEAD announces the
    // length of the body it omits.
    out += std::to_string(response.file ? response.file->length : response.body.size());
    out += "\r\n";
    bool content_type = false;
    for (const auto& [name, value] : response.headers) {
        // Both are written by this function itself; file_answer also adds a Content-Length, which
        // would otherwise appear twice.
        if (support::ascii_iequals(name, "connection") || support::ascii_iequals(name, "content-length")) continue;
        // A name with a line break or a colon would write a header of the
        // script's choosing (or end the head early): it is not written.
        if (!valid_response_header_name(name)) continue;
        if (support::ascii_iequals(name, "content-type")) content_type = true;
        out += name;
        out += ": ";
        // Without its line breaks a value stays on one line: "a\r\nX: b" goes out as "aX: b".
        for (char c : value)
            if (c != '\r' && c != '\n') out += c;
        out += "\r\n";
    }
    if (!content_type) out += "Content-Type: text/html; charset=UTF-8\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!is_head) out += response.body;
    return out;
}

}  // namespace tavun::http
