// file_get_contents and file_put_contents, and the header lines of the
// calling thread's last URL read.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "diag/diag.h"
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

namespace tavun::stdlib_io {

namespace {

// The header lines of this thread's last URL read by file_get_contents.
thread_local std::vector<std::string> t_last_headers;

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

Pval url_contents(const std::string& path) {
    httpc::FetchResult f = httpc::fetch_url_contents(path);
    if (!f.ok) {
        // The client already tried its native and built-in transports; a
        // failed transfer leaves no header lines.
        t_last_headers.clear();
        diag::warning("file_get_contents(" + path + "): failed to open stream: " + f.error);
        return value::boolean(false);
    }
    t_last_headers = header_lines(f.header_text);
    if (t_last_headers.empty() && !f.status_line.empty()) t_last_headers.push_back(f.status_line);
    if (f.status >= 400) {
        std::string status = "HTTP/1.1 " + std::to_string(f.status);
        for (const std::string& l : t_last_headers)
            if (l.rfind("HTTP/", 0) == 0) status = l;
        diag::warning("file_get_contents(" + path + "): Failed to open stream: HTTP request failed! " + status);
        return value::boolean(false);
    }
    return value::from_string(std::move(f.body));
}

// Reads a whole descriptor; parked when it is not a regular file (a FIFO
// or a device may wait). The error number, or 0.
int read_all(int fd, std::string& out) {
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t got = regular ? ::read(fd, buf, sizeof buf)
                              : gc::allocation::parked_call([fd, &buf] { return ::read(fd, buf, sizeof buf); });
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        out.append(buf, static_cast<size_t>(got));
    }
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
    std::string path = value::to_string_lossy(path_arg);
    if (auto refusal = sandbox::check_access(path, false)) {
        diag::warning(*refusal);
        return value::boolean(false);
    }
    if (support::ascii_iequals(path, "php://input")) return value::from_string(request::input());
    if (is_url(path)) return url_contents(path);
    int fd = -1;
    if (passable(path)) {
        // Opening a FIFO waits for its writer: that open is made parked.
        struct stat before;
        const char* p = path.c_str();
        bool special = ::stat(p, &before) == 0 && !S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode);
        do {
            fd = special ? gc::allocation::parked_call([p] { return ::open(p, O_RDONLY | O_CLOEXEC); })
                         : ::open(p, O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
    } else {
        errno = ENOENT;
    }
    int e = fd < 0 ? errno : 0;
    std::string bytes;
    if (fd >= 0) {
        e = read_all(fd, bytes);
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
        do {
            fd = ::open(path.c_str(), how, 0666);
        } while (fd < 0 && errno == EINTR);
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
    lines.reserve(t_last_headers.size());
    for (const std::string& l : t_last_headers) lines.push_back(value::from_str(l));
    return value::list_from_values(std::move(lines));
}

Pval http_headers_after(Pval path, Pval current) {
    if (is_url(value::to_string_lossy(path))) return last_http_headers();
    return current;
}

}  // namespace tavun::stdlib_io
