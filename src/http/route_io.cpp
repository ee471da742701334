// What route handlers read of their request (query and path parameters,
// headers, body, peer) and write of their response (status, JSON type, a
// file body with byte ranges).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "builtins/json/json.h"
#include "value/utf8.h"
#include "datetime/datetime.h"
#include "diag/diag.h"
#include "http/runner.h"
#include "http/server.h"
#include "request/request.h"
#include "runtime/runtime.h"
#include "sandbox/sandbox.h"
#include "support/ascii.h"
#include "value/array.h"
#include "value/convert.h"

namespace tavun::http {

namespace {

// An unsigned decimal with at most one leading "+", fitting in 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

Pval fail_with(uint16_t status, const char* body) {
    context().status = status;
    return value::from_str(body);
}

}  // namespace

Pval req_get(Pval key, Pval fallback) {
    const runtime::RequestState* r = runtime::request_state();
    if (!r || type_code(r->get) != TAVUN_T_ARRAY || !r->get.payload) return fallback;
    TavunArray* a = value::array_block(r->get);
    TavunArray::Found f = a->find(value::to_array_key(key));
    if (!f.found) return fallback;
    Pval v = a->entries.ptr[f.position].value;
    if (type_code(v) == TAVUN_T_ABSENT || type_code(v) == TAVUN_T_NULL) return fallback;
    a->shared = 1;
    if (type_code(v) == TAVUN_T_ARRAY && v.payload) value::array_block(v)->shared = 1;
    return v;
}

Pval req_get_header(Pval name, Pval fallback) {
    std::string n = value::to_string_lossy(name);
    for (const auto& [k, v] : current_request_headers())
        if (support::ascii_iequals(k, n)) return value::from_str(v);
    return fallback;
}

Pval req_get_body() { return value::from_string(request::input()); }

Pval req_get_json() {
    std::string body = request::input();
    if (body.empty()) return value::null();
    return builtins::json_decode_short(value::from_string(std::move(body)), value::boolean(true));
}

Pval req_get_remote_address() {
    const std::optional<std::string>& peer = current_remote_addr();
    if (!peer) return value::from_str("127.0.0.1");
    return value::from_str(split_peer(*peer).host);
}

Pval response_code(Pval code) {
    HttpContext& ctx = context();
    if (type_code(code) != TAVUN_T_INT || value::int_of(code) == 0) return value::integer(ctx.status);
    // A code outside 100 to 999 is refused (the status stays), not cut to
    // 16 bits: 65536 would otherwise become status 0.
    if (!request::valid_status(value::int_of(code))) return value::integer(ctx.status);
    ctx.status = static_cast<uint16_t>(value::int_of(code));
    return code;
}

Pval response_json(Pval v) {
    if (!request::has_header("content-type")) context().headers.emplace_back("Content-Type", "application/json");
    return v;
}

std::string_view content_type_for(std::string_view file_name) {
    size_t slash = file_name.find_last_of('/');
    std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string ext = support::ascii_lower(base.substr(dot + 1));
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        {"pdf", "application/pdf"},
        {"azw", "application/vnd.amazon.ebook"},
        {"azw3", "application/vnd.amazon.ebook"},
        {"cbz", "application/vnd.comicbook+zip"},
        {"cbr", "application/vnd.comicbook-rar"},
        {"epub", "application/epub+zip"},
        {"mobi", "application/x-mobipocket-ebook"},
        {"txt", "text/plain; charset=UTF-8"},
        {"htm", "text/html; charset=UTF-8"},
        {"html", "text/html; charset=UTF-8"},
        {"xml", "application/xml"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"zip", "application/zip"},
    };
    for (const auto& [e, t] : TYPES)
        if (ext == e) return t;
    return "application/octet-stream";
}

std::optional<ByteRange> parse_range(std::string_view header, uint64_t size) {
    std::string_view v = value::utf8::trim_white_space(header);
    if (v.rfind("bytes=", 0) != 0) return std::nullopt;
    v.remove_prefix(6);
    size_t dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = value::utf8::trim_white_space(v.substr(0, dash));
    std::string_view b = value::utf8::trim_white_space(v.substr(dash + 1));
    uint64_t last = size ? size - 1 : 0;
    ByteRange r;
    if (!a.empty()) {
        std::optional<uint64_t> start = parse_u64(a);
        if (!start) return std::nullopt;
        r.start = *start;
        if (b.empty()) {
            r.end = last;
        } else {
            std::optional<uint64_t> end = parse_u64(b);
            if (!end) return std::nullopt;
            r.end = std::min(*end, last);
        }
    } else if (!b.empty()) {
        std::optional<uint64_t> n = parse_u64(b);
        if (!n) return std::nullopt;
        r.start = *n > size ? 0 : size - *n;
        r.end = last;
    } else {
        return std::nullopt;
    }
    r.satisfiable = r.end >= r.start && r.start < size;
    return r;
}

namespace {

// What a file response answers for `path` while a request is served: 403
// (the sandbox), 404 (no regular file; a name holding a NUL names none, as
// the system call would read it only up to the NUL), 500, 416 for an
// unsatisfiable range (`range`: the request's Range header), else 200 or
// 206 whose body is the open file (the whole or the one range). `type`:
// the Content-Type, empty for the one of the file's extension.
HttpResponse file_answer(const std::string& path, std::string type, const std::string* range_header) {
    HttpResponse out;
    auto fail = [&](uint16_t status, const char* body) {
        out.status = status;
        out.body = body;
        return out;
    };
    if (std::optional<std::string> refusal = sandbox::check_access(path, false)) {
        diag::warning(*refusal);
        return fail(403, "403 Forbidden");
    }
    struct stat st;
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(404, "404 Not Found");
    // Opened through the place the sandbox walked, so a link swapped in
    // after the check is never followed; what was opened must still be a
    // regular file (non-blocking, so a FIFO put there meanwhile does not
    // hold the open).
    std::optional<std::string> walk_refused;
    int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, &walk_refused);
    if (walk_refused) {
        diag::warning(*walk_refused);
        return fail(403, "403 Forbidden");
    }
    if (fd < 0) return fail(500, "500 Internal Server Error");
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(404, "404 Not Found");
    }
    auto file = std::make_shared<FileBody>(fd, 0, 0);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (type.empty()) type = std::string(content_type_for(path));
    std::optional<ByteRange> range;
    if (range_header) range = parse_range(*range_header, size);
    if (range && !range->satisfiable) {
        out.status = 416;
        out.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        out.headers.emplace_back("Content-Type", "text/plain; charset=UTF-8");
        out.body = "416 Range Not Satisfiable";
        return out;
    }
    out.headers.emplace_back("Accept-Ranges", "bytes");
    if (range) {
        file->offset = range->start;
        file->length = range->end - range->start + 1;
        out.status = 206;
        out.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                                      std::to_string(range->end) + "/" + std::to_string(size));
    } else {
        file->length = size;
    }
    out.headers.emplace_back("Content-Length", std::to_string(file->length));
    out.headers.emplace_back("Content-Type", type);
    out.file = std::move(file);
    return out;
}

}  // namespace

std::optional<std::string> static_path(const std::vector<StaticMount>& mounts, const HttpRequest& request) {
    if (mounts.empty() || (request.method != "GET" && request.method != "HEAD")) return std::nullopt;
    for (const StaticMount& m : mounts) {
        std::optional<std::vector<Capture>> c = match_route(m.pattern, request.path);
        if (!c || c->size() != 1) continue;
        // The capture names a file of the folder itself: decoded to a path
        // ("..%2Fsecret", "a%2Fb") or to the parent it would leave the
        // folder or reach into another, so such a request is no mount's.
        const std::string& name = (*c)[0].value;
        if (name.find('/') != std::string::npos || name == "..") continue;
        return m.folder + "/" + name;
    }
    return std::nullopt;
}

std::optional<HttpResponse> static_response(const std::vector<StaticMount>& mounts, const HttpRequest& request,
                                            bool quiet) {
    std::optional<std::string> path = static_path(mounts, request);
    if (!path) return std::nullopt;
    return static_file_response(*path, request, quiet);
}

std::optional<HttpResponse> static_file_response(const std::string& path, const HttpRequest& request, bool quiet) {
    if (quiet && sandbox::check_access(path, false)) return std::nullopt;
    return file_answer(path, "", request.header("range"));
}

Pval response_file(Pval path_value, Pval type_value) {
    const std::string path = value::to_string_lossy(path_value);
    std::string type = value::is_string(type_value) ? value::to_string_lossy(type_value) : std::string();
    const std::string* range = nullptr;
    for (const auto& [k, v] : current_request_headers())
        if (support::ascii_iequals(k, "range")) {
            range = &v;
            break;
        }
    HttpResponse answer = file_answer(path, std::move(type), range);
    // The bytes are read into the value the handler gets, inside a request
    // or not: a handler may use them (or print them) as any other string.
    // A range cut short by the file's end is a 500.
    if (answer.file) {
        const uint64_t want = answer.file->length;
        const bool ranged = answer.status == 206;
        load_file_body(answer);
        if (ranged && answer.body.size() != want) return fail_with(500, "500 Internal Server Error");
    }
    HttpContext& ctx = context();
    ctx.status = answer.status;
    for (auto& h : answer.headers) ctx.headers.push_back(std::move(h));
    return value::from_string(std::move(answer.body));
}

}  // namespace tavun::http
