// The stream built-ins over the table's entries: fopen, reading and writing,
// the end test, positioning, truncation, sync and locks.
//
// Every operation finds its entry under the table lock and then works under
// the stream's own lock only. Reads and writes that may wait (standard
// input, and descriptors that are not regular files: pipes, FIFOs,
// terminals, devices) are made parked, so a collection never waits for
// them; so are the waits of fsync and flock, made on a duplicate of the
// descriptor after the stream's lock is let go.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/parked_call.h"
#include "request/request.h"
#include "sandbox/sandbox.h"
#include "stdlib_io/files.h"
#include "stdlib_io/stream.h"
#include "output/output.h"
#include "support/ascii.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::stdlib_io {

namespace {

// Moves a File stream's descriptor back over its buffered read-ahead and
// drops it, so the descriptor's offset is the script's position again.
void settle_read_ahead(Stream& s) {
    if (s.kind != StreamKind::File || pushback_size(s) == 0) return;
    if (::lseek(s.fd, -static_cast<off_t>(pushback_size(s)), SEEK_CUR) >= 0) pushback_clear(s);
}

std::atomic<bool> g_socket_io_set{false};
SocketIo g_socket_io;
std::mutex g_socket_io_lock;

bool is_socket(Pval v) { return type_code(v) == TAVUN_T_STREAM && v.payload >= SOCKET_IDS; }

[[noreturn]] void not_a_stream(std::string_view name) {
    errors::throw_error("TypeError", std::string(name) + "(): supplied resource is not a valid stream resource");
}

// The entry of a stream handle of the table; TypeError naming `name` for any
// other value, an unknown or closed id, or a socket id.
std::shared_ptr<StreamSlot> entry_of(Pval v, std::string_view name) {
    if (type_code(v) != TAVUN_T_STREAM) not_a_stream(name);
    std::shared_ptr<StreamSlot> slot = find_stream(v.payload);
    if (!slot) not_a_stream(name);
    return slot;
}

// The entry, or null without a message (fsync, fdatasync, flock).
std::shared_ptr<StreamSlot> entry_or_null(Pval v) {
    if (type_code(v) != TAVUN_T_STREAM) return nullptr;
    return find_stream(v.payload);
}

bool given(Pval v) { return !value::is_nullish(v); }
int64_t int_or_zero(Pval v) { return given(v) ? value::to_int(v) : 0; }

// Runs a system call parked when it may wait.
template <class F>
auto maybe_parked(bool park, F&& call) {
    if (park) return gc::allocation::parked_call(std::forward<F>(call));
    return call();
}

std::string errno_text(int e) { return std::string(std::strerror(e)); }

// A failed read is php-cli's notice, which names the 8192 bytes of its
// read buffer whatever the call asked for.
void read_notice(std::string_view name, int e) {
    diag::notice(std::string(name) + "(): Read of 8192 bytes failed with errno=" + std::to_string(e) + " " +
                 errno_text(e));
}

void read_failed(Stream& s, std::string_view name, size_t, int e) {
    s.error = true;
    s.eof = true;
    read_notice(name, e);
}

// php-cli's notice, as for reads.
void write_failed(size_t n, int e) {
    diag::notice("fwrite(): Write of " + std::to_string(n) + " bytes failed with errno=" + std::to_string(e) + " " +
                  errno_text(e));
}

// Reads of a File stream: up to n bytes, gathered over short reads from a
// regular file; a descriptor that may wait gives what one read delivers.
// The area grows as data arrives, so a huge request costs only what is read.
ReadResult read_file(Stream& s, size_t n, std::string_view name) {
    ReadResult r;
    constexpr size_t FIRST = size_t{1} << 20;
    while (r.bytes.size() < n) {
        size_t have = r.bytes.size();
        size_t want = std::min(n - have, std::max(FIRST, have));
        r.bytes.resize(have + want);
        int fd = s.fd;
        char* into = r.bytes.data() + have;
        ssize_t got = maybe_parked(s.may_block, [fd, into, want] { return ::read(fd, into, want); });
        if (got < 0) {
            int e = errno;
            r.bytes.resize(have);
            if (e == EINTR) continue;
            read_failed(s, name, n, e);
            r.failed = r.bytes.empty();
            return r;
        }
        r.bytes.resize(have + static_cast<size_t>(got));
        if (got == 0) {
            s.eof = true;
            break;
        }
        if (s.may_block) break;
    }
    return r;
}

ReadResult read_stdin(Stream& s, size_t n, std::string_view name) {
    ReadResult r;
    size_t want = std::min(n, STDIN_READ_MAX);
    r.bytes.resize(want);
    char* into = r.bytes.data();
    for (;;) {
        ssize_t got = gc::allocation::parked_call([into, want] { return ::read(0, into, want); });
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int e = errno;
            r.bytes.clear();
            read_failed(s, name, n, e);
            r.failed = true;
            return r;
        }
        r.bytes.resize(static_cast<size_t>(got));
        if (got == 0) s.eof = true;
        return r;
    }
}

// Puts bytes back in front of the pushback buffer.
void push_front(Stream& s, std::string_view bytes) {
    if (s.pushback_from >= bytes.size()) {
        s.pushback_from -= bytes.size();
        std::memcpy(s.pushback.data() + s.pushback_from, bytes.data(), bytes.size());
        return;
    }
    s.pushback.erase(s.pushback.begin(), s.pushback.begin() + static_cast<ptrdiff_t>(s.pushback_from));
    s.pushback.insert(s.pushback.begin(), bytes.begin(), bytes.end());
    s.pushback_from = 0;
}

// Gives back bytes read past a line's end. A File stream keeps them in its
// pushback buffer rather than seeking back: a pipe or a terminal could not
// seek (the bytes would be lost), and on a regular file the next line then
// costs no system call while the buffer lasts. ftell, fseek, fwrite and
// ftruncate count the buffered bytes as not yet read.
void give_back(Stream& s, std::string_view extra, bool from_pushback) {
    if (from_pushback) {
        push_front(s, extra);
        return;
    }
    switch (s.kind) {
        case StreamKind::File:
            push_front(s, extra);
            s.eof = false;
            return;
        case StreamKind::Memory:
            s.position -= extra.size();
            s.eof = false;
            return;
        default: push_front(s, extra); return;
    }
}

// A Memory stream's content grown to `size` (zero bytes fill the gap);
// false when the size is beyond the limit or the memory cannot be had.
bool grow_content(Stream& s, uint64_t size) {
    if (size > MEMORY_STREAM_LIMIT) return false;
    try {
        s.content.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The mode text without "b" and "t".
std::string bare_mode(const std::string& mode) {
    std::string m;
    for (char c : mode)
        if (c != 'b' && c != 't') m += c;
    return m;
}

Pval open_failed(const std::string& path, const std::string& reason) {
    diag::warning("fopen(" + path + "): Failed to open stream: " + reason);
    return value::boolean(false);
}

}  // namespace

SocketIo socket_io() {
    if (!g_socket_io_set.load(std::memory_order_acquire)) return {};
    std::lock_guard<std::mutex> g(g_socket_io_lock);
    return g_socket_io;
}

void set_socket_io(const SocketIo& io) {
    std::lock_guard<std::mutex> g(g_socket_io_lock);
    g_socket_io = io;
    g_socket_io_set.store(true, std::memory_order_release);
}

// ---- the shared read routines ---------------------------------------------------

ReadResult stream_read(Stream& s, size_t n, std::string_view name) {
    ReadResult r;
    if (n == 0) return r;
    if (pushback_size(s) != 0) {
        size_t take = std::min(n, pushback_size(s));
        r.bytes.assign(pushback_view(s).substr(0, take));
        pushback_consume(s, take);
        r.from_pushback = true;
        // A regular file tops the buffered bytes up from the file, so a read
        // of n bytes still gives n unless the end comes first.
        if (s.kind == StreamKind::File && !s.may_block && take < n && !s.error) {
            ReadResult more = read_file(s, n - take, name);
            r.bytes += more.bytes;
        }
        return r;
    }
    // After a read error the stream stays at its end until a seek.
    if (s.error) {
        r.failed = true;
        return r;
    }
    switch (s.kind) {
        case StreamKind::File: return read_file(s, n, name);
        case StreamKind::Stdin: return read_stdin(s, n, name);
        case StreamKind::Memory: {
            uint64_t len = s.content.size();
            uint64_t start = std::min<uint64_t>(s.position, len);
            uint64_t end = start + std::min<uint64_t>(n, len - start);
            s.position = end;
            if (end - start < n) s.eof = true;
            r.bytes.assign(s.content.begin() + static_cast<ptrdiff_t>(start),
                           s.content.begin() + static_cast<ptrdiff_t>(end));
            return r;
        }
        default: return r;
    }
}

std::optional<std::string> stream_read_line(Stream& s, size_t max, std::string_view name) {
    std::string line;
    for (;;) {
        // Held bytes are searched where they lie: a line taken from them
        // costs its own length.
        if (pushback_size(s) != 0) {
            std::string_view held = pushback_view(s);
            held = held.substr(0, std::min(max - line.size(), held.size()));
            size_t nl = held.find('\n');
            size_t take = nl == std::string_view::npos ? held.size() : nl + 1;
            line.append(held.substr(0, take));
            pushback_consume(s, take);
            if (nl != std::string_view::npos || line.size() >= max) return line;
            continue;
        }
        ReadResult c = stream_read(s, std::min(max - line.size(), LINE_CHUNK), name);
        if (c.bytes.empty()) {
            if (!line.empty()) return line;
            s.eof = true;
            return std::nullopt;
        }
        size_t nl = c.bytes.find('\n');
        if (nl != std::string::npos) {
            line.append(c.bytes, 0, nl + 1);
            if (nl + 1 < c.bytes.size())
                give_back(s, std::string_view(c.bytes).substr(nl + 1), c.from_pushback);
            return line;
        }
        line += c.bytes;
        if (line.size() >= max) return line;
    }
}

// ---- fopen ------------------------------------------------------------------------

Pval fn_fopen(Pval filename, Pval mode_arg) {
    return fn_fopen_ext(filename, mode_arg, value::absent(), value::absent());
}

Pval fn_fopen_ext(Pval filename, Pval mode_arg, Pval include_arg, Pval context) {
    std::string path = value::to_string_lossy(filename);
    std::string given_mode = value::to_string_lossy(mode_arg);
    std::string mode = bare_mode(given_mode);
    const bool search = use_include_path(include_arg, "fopen", 3);
    // A file, a php:// stream: nothing of a context applies to them.
    (void)context_options(context, "fopen", 4);
    // A read-only open of a relative name may come from the include path.
    if (search && mode == "r") path = include_path_search(path);
    bool plus = mode.find('+') != std::string::npos;
    bool starts_r = !mode.empty() && mode[0] == 'r';
    bool readable = starts_r || plus;
    bool writable = !starts_r || plus;
    bool append = !mode.empty() && mode[0] == 'a';

    if (auto refusal = sandbox::check_access(path, writable)) {
        diag::warning(*refusal);
        return value::boolean(false);
    }

    std::string lower = support::ascii_lower(path);
    if (lower == "php://stdin") return stream_handle(1);
    if (lower == "php://stdout") return stream_handle(2);
    if (lower == "php://stderr") return stream_handle(3);
    if (lower == "php://input" || lower == "php://output" || lower == "php://memory" ||
        lower.rfind("php://temp", 0) == 0) {
        Stream s;
        s.append = append;
        if (lower == "php://input") {
            // A read stream over a copy of the request body (empty outside a
            // served request).
            s.kind = StreamKind::Memory;
            s.readable = true;
            std::string body = request::input();
            s.content.assign(body.begin(), body.end());
        } else if (lower == "php://output") {
            s.kind = StreamKind::Output;
            s.readable = readable;
            s.writable = writable;
        } else {
            s.kind = StreamKind::Memory;
            s.readable = true;
            s.writable = true;
        }
        return register_stream(std::move(s));
    }

    // A mode that is empty once "b" and "t" are gone could neither read nor
    // write; it is refused as PHP refuses it.
    if (mode.empty()) return open_failed(path, "`" + given_mode + "' is not a valid mode for fopen");
    int flags = O_CLOEXEC;
    switch (mode[0]) {
        case 'r': flags |= 0; break;
        case 'w': flags |= O_CREAT | O_TRUNC; break;
        case 'a': flags |= O_CREAT | O_APPEND; break;
        case 'x': flags |= O_CREAT | O_EXCL; break;
        case 'c': flags |= O_CREAT; break;
        default: errors::throw_error("ValueError", "fopen(): Argument #2 ($mode) must be a valid mode");
    }
    flags |= readable && writable ? O_RDWR : writable ? O_WRONLY : O_RDONLY;
    if (!passable(path)) return open_failed(path, "No such file or directory");

    // Opening a FIFO waits for its other end: that open is made parked.
    struct stat before;
    bool special = ::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode);
    // Opened through the place the sandbox walked: a link swapped in after
    // the check is never followed.
    const std::string_view p = path;
    const sandbox::Access access = writable ? sandbox::Access::Write : sandbox::Access::Read;
    std::optional<std::string> refused;
    int fd = maybe_parked(special, [p, access, flags, &refused] { return sandbox::open_path(p, access, flags, 0666, &refused); });
    if (refused) {
        diag::warning(*refused);
        return value::boolean(false);
    }
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) return open_failed(path, "No such file or directory");
        if (e == EEXIST && mode[0] == 'x') return open_failed(path, "File exists");
        return open_failed(path, errno_text(e) + " (os error " + std::to_string(e) + ")");
    }
    struct stat st;
    Stream s;
    s.kind = StreamKind::File;
    s.fd = fd;
    s.readable = readable;
    s.writable = writable;
    s.append = append;
    s.may_block = ::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    return register_stream(std::move(s));
}

// ---- reading ------------------------------------------------------------------------

Pval fn_fread(Pval stream, Pval length) {
    int64_t n = given(length) ? value::to_int(length) : 0;
    if (n < 1) errors::throw_error("ValueError", "fread(): Argument #2 ($length) must be greater than 0");
    if (is_socket(stream)) {
        SocketIo io = socket_io();
        auto got = io.read ? io.read(stream.payload, static_cast<size_t>(n)) : std::nullopt;
        return got ? value::from_string(std::move(*got)) : value::boolean(false);
    }
    StreamGuard s(entry_of(stream, "fread"));
    if (!s->readable) {
        read_notice("fread", EBADF);
        return value::boolean(false);
    }
    ReadResult r = stream_read(*s, static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX)), "fread");
    if (r.failed) return value::boolean(false);
    return value::from_string(std::move(r.bytes));
}

Pval fn_fgets(Pval stream, Pval length) {
    size_t max = SIZE_MAX;
    if (given(length)) {
        int64_t l = value::to_int(length);
        max = l <= 2 ? 1 : static_cast<size_t>(l - 1);
    }
    if (is_socket(stream)) {
        SocketIo io = socket_io();
        auto got = io.read_line ? io.read_line(stream.payload, max) : std::nullopt;
        return got ? value::from_string(std::move(*got)) : value::boolean(false);
    }
    StreamGuard s(entry_of(stream, "fgets"));
    if (!s->readable) {
        read_notice("fgets", EBADF);
        return value::boolean(false);
    }
    auto line = stream_read_line(*s, max, "fgets");
    return line ? value::from_string(std::move(*line)) : value::boolean(false);
}

Pval fn_fgetc(Pval stream) {
    StreamGuard s(entry_of(stream, "fgetc"));
    if (!s->readable) {
        read_notice("fgetc", EBADF);
        return value::boolean(false);
    }
    ReadResult r = stream_read(*s, 1, "fgetc");
    if (r.bytes.empty()) return value::boolean(false);
    return value::from_string(std::move(r.bytes));
}

Pval fn_stream_get_contents(Pval stream, Pval length, Pval offset) {
    if (given(offset) && value::to_int(offset) >= 0) fn_fseek(stream, offset, value::absent());
    uint64_t limit = UINT64_MAX;
    if (given(length)) {
        int64_t l = value::to_int(length);
        if (l >= 0) limit = static_cast<uint64_t>(l);
    }
    StreamGuard s(entry_of(stream, "stream_get_contents"));
    if (!s->readable) {
        read_notice("stream_get_contents", EBADF);
        return value::from_str("");
    }
    std::string out;
    while (out.size() < limit) {
        ReadResult r = stream_read(*s, static_cast<size_t>(std::min<uint64_t>(limit - out.size(), CONTENTS_CHUNK)),
                                   "stream_get_contents");
        if (r.bytes.empty()) break;
        out += r.bytes;
    }
    return value::from_string(std::move(out));
}

// ---- writing ------------------------------------------------------------------------

Pval fn_fwrite(Pval stream, Pval data, Pval length) {
    // A string is written from its own bytes; other values from their text.
    std::string text;
    std::string_view bytes;
    if (value::is_string(data)) {
        bytes = value::string_bytes(data);
    } else {
        text = value::string_arg(data);
        bytes = text;
    }
    size_t n = bytes.size();
    if (given(length)) n = static_cast<size_t>(std::clamp<int64_t>(value::to_int(length), 0, static_cast<int64_t>(n)));
    std::string_view out(bytes.data(), n);
    if (is_socket(stream)) {
        SocketIo io = socket_io();
        auto wrote = io.write ? io.write(stream.payload, out) : std::nullopt;
        return wrote ? value::integer(static_cast<int64_t>(*wrote)) : value::boolean(false);
    }
    bool to_output = false;
    {
        StreamGuard s(entry_of(stream, "fwrite"));
        if (!s->writable) {
            write_failed(n, EBADF);
            return value::boolean(false);
        }
        switch (s->kind) {
            case StreamKind::File: {
                settle_read_ahead(*s);
                size_t done = 0;
                while (done < n) {
                    int fd = s->fd;
                    const char* from = out.data() + done;
                    size_t left = n - done;
                    ssize_t w = maybe_parked(s->may_block, [fd, from, left] { return ::write(fd, from, left); });
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        int e = w < 0 ? errno : EIO;
                        write_failed(n, e);
                        // A short write reports the bytes that reached the file.
                        if (done == 0) return value::boolean(false);
                        return value::integer(static_cast<int64_t>(done));
                    }
                    done += static_cast<size_t>(w);
                }
                break;
            }
            case StreamKind::Stdout:
                if (int e = output::write_stdout_through(out)) {
                    write_failed(n, e);
                    return value::boolean(false);
                }
                break;
            case StreamKind::Stderr: {
                size_t done = 0;
                while (done < n) {
                    ssize_t w = ::write(2, out.data() + done, n - done);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        write_failed(n, w < 0 ? errno : EIO);
                        if (done == 0) return value::boolean(false);
                        return value::integer(static_cast<int64_t>(done));
                    }
                    done += static_cast<size_t>(w);
                }
                break;
            }
            case StreamKind::Output: to_output = true; break;
            case StreamKind::Memory: {
                if (s->append) s->position = s->content.size();
                uint64_t end = s->position + n;
                if (end < s->position || (end > s->content.size() && !grow_content(*s, end))) {
                    write_failed(n, ENOMEM);
                    return value::boolean(false);
                }
                if (n) std::memcpy(s->content.data() + s->position, out.data(), n);
                s->position = end;
                break;
            }
            case StreamKind::Stdin: write_failed(n, EBADF); return value::boolean(false);
        }
    }
    // Script output goes out after the stream's lock is let go.
    if (to_output) output::echo_bytes(out);
    return value::integer(static_cast<int64_t>(n));
}

Pval fn_fflush(Pval stream) {
    StreamGuard s(entry_of(stream, "fflush"));
    // A refused write of what standard output held is a failed flush.
    if (s->kind == StreamKind::Stdout) return value::boolean(output::flush_stdout() == 0);
    return value::boolean(true);
}

Pval fn_feof(Pval stream) {
    if (is_socket(stream)) {
        SocketIo io = socket_io();
        return value::boolean(!(io.open_not_at_end && io.open_not_at_end(stream.payload)));
    }
    StreamGuard s(entry_of(stream, "feof"));
    // A stream whose read failed is at its end, so a read loop ends.
    if (s->error) return value::boolean(true);
    if (s->eof && pushback_size(*s) == 0) return value::boolean(true);
    switch (s->kind) {
        case StreamKind::File: {
            if (!s->eof) return value::boolean(false);
            struct stat st;
            if (::fstat(s->fd, &st) != 0) return value::boolean(true);
            off_t at = ::lseek(s->fd, 0, SEEK_CUR);
            return value::boolean(std::max<off_t>(at, 0) >= st.st_size);
        }
        case StreamKind::Memory: return value::boolean(s->eof && s->position >= s->content.size());
        default: return value::boolean(false);
    }
}

// ---- positioning, truncation, sync and locks ----------------------------------------

Pval fn_fseek(Pval stream, Pval offset_arg, Pval whence_arg) {
    StreamGuard s(entry_of(stream, "fseek"));
    int64_t offset = int_or_zero(offset_arg);
    int64_t whence = int_or_zero(whence_arg);
    // A File's buffered read-ahead is not yet read: a relative seek counts
    // from before it.
    const int64_t buffered = s->kind == StreamKind::File ? static_cast<int64_t>(pushback_size(*s)) : 0;
    pushback_clear(*s);
    s->eof = false;
    s->error = false;
    switch (s->kind) {
        case StreamKind::Memory: {
            uint64_t base = whence == 1 ? s->position : whence == 2 ? s->content.size() : 0;
            // offset + base, refused when negative or past the int range.
            if (base > static_cast<uint64_t>(INT64_MAX)) return value::integer(-1);
            int64_t at;
            if (__builtin_add_overflow(offset, static_cast<int64_t>(base), &at) || at < 0) return value::integer(-1);
            s->position = static_cast<uint64_t>(at);
            return value::integer(0);
        }
        case StreamKind::File: {
            int how = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
            if (how == SEEK_SET && offset < 0) return value::integer(-1);
            if (how == SEEK_CUR && buffered > 0) {
                off_t at = ::lseek(s->fd, 0, SEEK_CUR);
                if (at < 0) return value::integer(-1);
                int64_t target;
                if (__builtin_add_overflow(static_cast<int64_t>(at) - buffered, offset, &target) || target < 0)
                    return value::integer(-1);
                return value::integer(::lseek(s->fd, static_cast<off_t>(target), SEEK_SET) < 0 ? -1 : 0);
            }
            return value::integer(::lseek(s->fd, static_cast<off_t>(offset), how) < 0 ? -1 : 0);
        }
        default: return value::integer(-1);
    }
}

Pval fn_ftell(Pval stream) {
    StreamGuard s(entry_of(stream, "ftell"));
    switch (s->kind) {
        case StreamKind::Memory: return value::integer(static_cast<int64_t>(s->position));
        case StreamKind::File: {
            off_t at = ::lseek(s->fd, 0, SEEK_CUR);
            if (at < 0) return value::boolean(false);
            return value::integer(static_cast<int64_t>(at) - static_cast<int64_t>(pushback_size(*s)));
        }
        default: return value::boolean(false);
    }
}

Pval fn_rewind(Pval stream) {
    Pval r = fn_fseek(stream, value::integer(0), value::integer(0));
    return value::boolean(r.payload == 0);
}

Pval fn_ftruncate(Pval stream, Pval size_arg) {
    StreamGuard s(entry_of(stream, "ftruncate"));
    int64_t size = std::max<int64_t>(int_or_zero(size_arg), 0);
    switch (s->kind) {
        case StreamKind::File:
            // Bytes read ahead before the cut would be stale after it.
            settle_read_ahead(*s);
            return value::boolean(::ftruncate(s->fd, static_cast<off_t>(size)) == 0);
        case StreamKind::Memory: {
            uint64_t want = static_cast<uint64_t>(size);
            if (want <= s->content.size()) {
                s->content.resize(static_cast<size_t>(want));
                return value::boolean(true);
            }
            return value::boolean(grow_content(*s, want));
        }
        default: return value::boolean(false);
    }
}

namespace {

// A duplicate of a File stream's descriptor, taken under the stream's lock
// and let go of it before the wait; -1 for other streams and failures.
int duplicate_descriptor(Pval stream) {
    std::shared_ptr<StreamSlot> slot = entry_or_null(stream);
    if (!slot) return -1;
    StreamGuard s(std::move(slot));
    if (s->kind != StreamKind::File) return -1;
    return ::fcntl(s->fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

bool sync_stream(Pval stream) {
    int fd = duplicate_descriptor(stream);
    if (fd < 0) return false;
    int rc = gc::allocation::parked_call([fd] {
#ifdef __APPLE__
        return ::fcntl(fd, F_FULLFSYNC);
#else
        return ::fsync(fd);
#endif
    });
    ::close(fd);
    return rc == 0;
}

std::pair<bool, bool> apply_lock(int64_t operation, int fd) {
    int how;
    switch (operation) {
        case 1: how = LOCK_SH; break;
        case 2: how = LOCK_EX; break;
        case 3:
        case 7: how = LOCK_UN; break;
        case 5: how = LOCK_SH | LOCK_NB; break;
        case 6: how = LOCK_EX | LOCK_NB; break;
        default: return {false, false};
    }
    int rc;
    do {
        rc = ::flock(fd, how);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {true, false};
    return {false, (how & LOCK_NB) != 0 && errno == EWOULDBLOCK};
}

Pval fn_fsync(Pval stream) { return value::boolean(sync_stream(stream)); }

Pval fn_flock(Pval stream, Pval operation, Pval) {
    int fd = duplicate_descriptor(stream);
    if (fd < 0) return value::list_from_values({value::integer(0), value::boolean(false)});
    int64_t op = int_or_zero(operation);
    auto [ok, would_block] = gc::allocation::parked_call([op, fd] { return apply_lock(op, fd); });
    ::close(fd);
    return value::list_from_values({value::integer(would_block ? 1 : 0), value::boolean(ok)});
}

}  // namespace tavun::stdlib_io
