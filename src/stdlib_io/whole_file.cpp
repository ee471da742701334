// file_get_contents and file_put_contents, and the header lines of the
// calling thread's last URL read.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "gc/parked_call.h"
#include "httpc/httpc.h"
#include "sandbox/sandbox.h"
#include "stdlib_io/files.h"
#include "stdlib_io/stream.h"
#include "request/request.h"
#include "support/ascii.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "support/write_all.h"
#include "support/script_local.h"

namespace tavun::stdlib_io {

namespace {

// The header lines of this thread's last URL read by file_get_contents.
const support::ScriptLocal<std::vector<std::string>> t_last_headers;

bool is_url(std::string_view p) { return p.rfind("http://", 0) == 0 || p.rfind("https://", 0) == 0; }

std::vector<std::string> header_lines(std::string_view text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        std::string_view line = text.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (!line.empty()) out.emplace_back(line);
        if (e == std::string_view::npos) break;
        pos = e + 1;
    }
    return out;
}

// The options of a context's "http" wrapper as the URL read takes them.
httpc::FetchOptions http_options(const std::optional<Pval>& ctx) {
    httpc::FetchOptions o;
    if (!ctx) return o;
    if (Pval m = context_option(ctx, "http", "method"); type_code(m) != TAVUN_T_ABSENT)
        o.method = value::to_string_lossy(m);
    Pval header = context_option(ctx, "http", "header");
    if (type_code(header) == TAVUN_T_ARRAY && header.payload) {
        for (const Entry& e : value::array_block(header)->entries) o.header_lines.push_back(value::to_string_lossy(e.value));
    } else if (type_code(header) != TAVUN_T_ABSENT && type_code(header) != TAVUN_T_NULL) {
        // One text of lines separated by CRLF or LF.
        std::string text = value::to_string_lossy(header);
        for (std::string& line : header_lines(text)) o.header_lines.push_back(std::move(line));
    }
    if (Pval c = context_option(ctx, "http", "content"); type_code(c) != TAVUN_T_ABSENT) o.content = value::to_string_lossy(c);
    if (Pval t = context_option(ctx, "http", "timeout"); type_code(t) != TAVUN_T_ABSENT) o.timeout_seconds = value::to_float(t);
    if (Pval u = context_option(ctx, "http", "user_agent"); type_code(u) != TAVUN_T_ABSENT)
        o.user_agent = value::to_string_lossy(u);
    if (Pval f = context_option(ctx, "http", "follow_location"); type_code(f) != TAVUN_T_ABSENT)
        o.follow = value::is_truthy(f);
    if (Pval r = context_option(ctx, "http", "max_redirects"); type_code(r) != TAVUN_T_ABSENT) {
        const int64_t n = value::to_int(r);
        o.max_redirects = static_cast<int>(std::clamp<int64_t>(n, 0, httpc::MAX_REDIRECTS));
    }
    return o;
}

// The URL's body, or nothing after the warning. With ignore_errors set a
// status of 400 or more still gives the body, as PHP's wrapper does.
std::optional<std::string> url_contents(const std::string& path, const std::optional<Pval>& ctx) {
    httpc::FetchResult f = httpc::fetch_url_contents(path, http_options(ctx));
    if (!f.ok) {
        // The client already tried its native and built-in transports; a
        // failed transfer leaves no header lines.
        t_last_headers->clear();
        diag::warning("file_get_contents(" + path + "): failed to open stream: " + f.error);
        return std::nullopt;
    }
    *t_last_headers = header_lines(f.header_text);
    if (t_last_headers->empty() && !f.status_line.empty()) t_last_headers->push_back(f.status_line);
    const Pval ignore = context_option(ctx, "http", "ignore_errors");
    if (f.status >= 400 && !(type_code(ignore) != TAVUN_T_ABSENT && value::is_truthy(ignore))) {
        std::string status = "HTTP/1.1 " + std::to_string(f.status);
        for (const std::string& l : *t_last_headers)
            if (l.rfind("HTTP/", 0) == 0) status = l;
        diag::warning("file_get_contents(" + path + "): Failed to open stream: HTTP request failed! " + status);
        return std::nullopt;
    }
    return std::move(f.body);
}

// Reads a descriptor to its end, or `most` bytes; parked when it is not a
// regular file (a FIFO or a device may wait). The error number, or 0.
int read_all(int fd, std::string& out, uint64_t most = UINT64_MAX) {
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size > 0) out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), most)));
    char buf[65536];
    while (out.size() < most) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, most - out.size()));
        ssize_t got = regular ? ::read(fd, buf, want)
                              : gc::allocation::parked_call([fd, &buf, want] { return ::read(fd, buf, want); });
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        out.append(buf, static_cast<size_t>(got));
    }
    return 0;
}

[[nodiscard]] Pval seek_failed(int64_t offset, bool seekable) {
    if (!seekable) diag::warning("file_get_contents(): Stream does not support seeking");
    diag::warning("file_get_contents(): Failed to seek to position " + std::to_string(offset) + " in the stream");
    return value::boolean(false);
}

// Bytes held whole (a URL's body, the request body) cut to the range a
// stream that cannot seek gives: a forward offset is read past, a negative
// one fails.
Pval held_range(std::string bytes, int64_t offset, uint64_t most) {
    if (offset < 0) return seek_failed(offset, false);
    if (static_cast<uint64_t>(offset) >= bytes.size()) return value::from_str("");
    bytes.erase(0, static_cast<size_t>(offset));
    if (bytes.size() > most) bytes.resize(static_cast<size_t>(most));
    return value::from_string(std::move(bytes));
}

using support::write_all;

// The bytes file_put_contents writes for a value.
std::string data_bytes(Pval data) {
    if (type_code(data) != TAVUN_T_ARRAY) return value::string_arg(data);
    std::string out;
    const TavunArray* a = value::array_block(data);
    for (uint64_t i = 0; a && i < a->count(); i++) out += value::string_arg(a->entries[i].value);
    return out;
}

}  // namespace

Pval file_get_contents(Pval path_arg) {
    return file_get_contents_ext(path_arg, value::absent(), value::absent(), value::absent(), value::absent());
}

Pval file_get_contents_ext(Pval path_arg, Pval include_arg, Pval context, Pval offset_arg, Pval length_arg) {
    std::string path = value::to_string_lossy(path_arg);
    const bool search = use_include_path(include_arg, "file_get_contents", 2);
    const std::optional<Pval> ctx = context_options(context, "file_get_contents", 3);
    const int64_t offset = value::is_nullish(offset_arg) ? 0 : value::to_int(offset_arg);
    uint64_t most = UINT64_MAX;
    if (!value::is_nullish(length_arg)) {
        const int64_t length = value::to_int(length_arg);
        if (length < 0)
            errors::throw_error("ValueError",
                                "file_get_contents(): Argument #5 ($length) must be greater than or equal to 0");
        most = static_cast<uint64_t>(length);
    }
    if (search) path = include_path_search(path);
    if (auto refusal = sandbox::check_access(path, false)) {
        diag::warning(*refusal);
        return value::boolean(false);
    }
    if (support::ascii_iequals(path, "php://input")) return held_range(request::input(), offset, most);
    if (is_url(path)) {
        std::optional<std::string> body = url_contents(path, ctx);
        if (!body) return value::boolean(false);
        return held_range(std::move(*body), offset, most);
    }
    int fd = -1;
    if (passable(path)) {
        // Opening a FIFO waits for its writer: that open is made parked.
        struct stat before;
        const char* p = path.c_str();
        bool special = ::stat(p, &before) == 0 && !S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode);
        // Opened through the place the sandbox walked, so a link swapped in
        // after the check is never followed.
        std::optional<std::string> refused;
        auto open = [p, &refused] { return sandbox::open_path(p, sandbox::Access::Read, O_RDONLY | O_CLOEXEC, 0, &refused); };
        fd = special ? gc::allocation::parked_call(open) : open();
        if (refused) {
            diag::warning(*refused);
            return value::boolean(false);
        }
    } else {
        errno = ENOENT;
    }
    int e = fd < 0 ? errno : 0;
    std::string bytes;
    if (fd >= 0 && offset != 0) {
        // Only a regular file seeks; a position before its start fails.
        struct stat st;
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        const int64_t start = offset < 0 ? static_cast<int64_t>(st.st_size) + offset : offset;
        if (!regular || start < 0 || ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
            ::close(fd);
            return seek_failed(offset, regular);
        }
    }
    if (fd >= 0) {
        e = read_all(fd, bytes, most);
        ::close(fd);
    }
    if (e != 0) {
        diag::warning("file_get_contents(" + path + "): failed to open stream: " + std::strerror(e));
        return value::boolean(false);
    }
    return value::from_string(std::move(bytes));
}

std::optional<std::string> put_locked(int fd, bool append, std::string_view bytes) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::string(std::strerror(errno));
    // Truncated (or moved to the end) only once the lock is held, so a
    // reader that locks too never sees the file emptied before its writer
    // owns it.
    // Only a regular file has a length to cut: a device or a FIFO is
    // written as it is.
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (append ? ::lseek(fd, 0, SEEK_END) < 0 : (regular && ::ftruncate(fd, 0) != 0))
        return std::string(std::strerror(errno));
    if (int e = write_all(fd, bytes)) return std::string(std::strerror(e));
    return std::nullopt;
}

Pval file_put_contents(Pval path_arg, Pval data, Pval flags_arg) {
    std::string path = value::to_string_lossy(path_arg);
    if (auto refusal = sandbox::check_access(path, true)) {
        diag::warning(*refusal);
        return value::boolean(false);
    }
    std::string bytes = data_bytes(data);
    int64_t flags = value::is_nullish(flags_arg) ? 0 : (value::to_int(flags_arg) & 0xFF);
    const bool append = (flags & 8) != 0;
    const bool locked = (flags & 2) != 0;
    int how = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (!locked) how |= append ? O_APPEND : O_TRUNC;
    int fd = -1;
    if (passable(path)) {
        std::optional<std::string> refused;
        fd = sandbox::open_path(path, sandbox::Access::Write, how, 0666, &refused);
        if (refused) {
            diag::warning(*refused);
            return value::boolean(false);
        }
    } else {
        errno = ENOENT;
    }
    if (fd < 0) {
        diag::warning("file_put_contents(" + path + "): failed to open stream: " + std::strerror(errno));
        return value::boolean(false);
    }
    std::optional<std::string> error;
    if (locked) {
        // The lock may wait for another holder: the wait is parked.
        std::string_view view(bytes);
        error = gc::allocation::parked_call([fd, append, view] { return put_locked(fd, append, view); });
    } else if (int e = write_all(fd, bytes)) {
        error = std::string(std::strerror(e));
    }
    ::close(fd);
    if (error) {
        diag::warning("file_put_contents(" + path + "): " + *error);
        return value::boolean(false);
    }
    return value::integer(static_cast<int64_t>(bytes.size()));
}

Pval last_http_headers() {
    std::vector<Pval> lines;
    lines.reserve(t_last_headers->size());
    for (const std::string& l : *t_last_headers) lines.push_back(value::from_str(l));
    return value::list_from_values(std::move(lines));
}

Pval http_headers_after(Pval path, Pval current) {
    if (is_url(value::to_string_lossy(path))) return last_http_headers();
    return current;
}

}  // namespace tavun::stdlib_io
