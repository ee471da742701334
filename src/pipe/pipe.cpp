// Named pipes over Unix-domain stream sockets.
//
// Path rule: a leading "pipe://" is dropped; a name that then begins with
// "/" is the path itself; any other name becomes "{base}/{name}.sock" with
// base "{XDG_RUNTIME_DIR}/tavun" (when set and not empty), else
// "{HOME}/.tavun/run" (when HOME is set), else "/tmp/.tavun/run".
#include "pipe/pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gc/parked_call.h"
#include "support/env.h"

namespace tavun::pipe {

namespace {

// The errno value stays in code beside its text, so a caller can branch on it, as read does for
// EAGAIN. With a path in what, the message reads "{path}: {strerror text}".
PipeError os_error(int code, std::string_view what = {}) {
    std::string text = what.empty() ? std::string() : std::string(what) + ": ";
    return PipeError{code, text + std::strerror(code)};
}

struct Resolved {
    std::string path;
    std::string base;  // the derived base directory; empty for an absolute name
};

// Creates missing parents first by recursing on the part before the last slash, and stops at the
// first ancestor that exists. Failures of mkdir are not reported here; a base that could not be
// made shows up when check_base looks at it.
void make_dirs(const std::string& dir) {
    if (dir.empty()) return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return;
    size_t slash = dir.rfind('/');
    // A slash at position 0 has only the root before it, so the recursion ends there; without the
    // test it would go on with an empty path.
    if (slash != std::string::npos && slash > 0) make_dirs(dir.substr(0, slash));
    ::mkdir(dir.c_str(), 0700);
}

Resolved resolve(std::string_view name) {
    if (name.substr(0, 7) == "pipe://") name.remove_prefix(7);
    if (!name.empty() && name.front() == '/') return {std::string(name), {}};
    std::string base;
    std::optional<std::string> xdg = support::env_get("XDG_RUNTIME_DIR");
    if (xdg && !xdg->empty()) {
        base = *xdg + "/tavun";
    } else if (std::optional<std::string> home = support::env_get("HOME")) {
        base = *home + "/.tavun/run";
        // A HOME that is set but empty gives a directory relative to the working directory, not
        // "/.tavun/run" under the root.
        if (home->empty()) base = ".tavun/run";
    } else {
        base = "/tmp/.tavun/run";
    }
    // The mode is set again after creation because the directory may be an old one with wider
    // permissions, which check_base would refuse.
    make_dirs(base);
    ::chmod(base.c_str(), 0700);
    return {base + "/" + std::string(name) + ".sock", base};
}

// The base directory must be this user's own and closed to others, or a
// planted directory could hold a planted server.
std::optional<PipeError> check_base(const std::string& base) {
    // An absolute name has no derived directory, so there is nothing to check and its location is
    // left to the caller.
    if (base.empty()) return std::nullopt;
    struct stat st {};
    // lstat does not follow a link, so a symbolic link at the base fails the directory test below
    // even when it points to a directory.
    if (::lstat(base.c_str(), &st) != 0) return os_error(errno, base);
    if (!S_ISDIR(st.st_mode)) return PipeError{ENOTDIR, "the pipe directory " + base + " is not a directory"};
    if (st.st_uid != ::geteuid()) return PipeError{EACCES, "the pipe directory " + base + " belongs to another user"};
    // The mask covers all group and other bits: mode 0750 leaves 050 and is refused, 0700 leaves
    // 0.
    if ((st.st_mode & 077) != 0)
        return PipeError{EACCES, "the pipe directory " + base + " is open to other users (it must be 0700)"};
    return std::nullopt;
}

// Fills error only when it returns nothing. The zeroed structure supplies the NUL that ends the
// copied path.
std::optional<sockaddr_un> address_of(const std::string& path, PipeError& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is >= to keep one byte for the final NUL: with the 108-byte sun_path of Linux
    // the longest accepted path has 107 bytes. An embedded NUL would cut the path short and name
    // another file.
    if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
        error = PipeError{ENAMETOOLONG, "unusable socket path " + path};
        if (path.empty() || path.find('\0') != std::string::npos) error.code = EINVAL;
        return std::nullopt;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// A connected socket to `path`, or the connect error.
PipeResult<int> connect_fd(const std::string& path) {
    PipeError bad;
    std::optional<sockaddr_un> addr = address_of(path, bad);
    if (!addr) return bad;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error(errno);
    // The lambda returns the error number as its result, because errno could be changed by
    // whatever runs between the connect and the return of parked_call.
    int rc = gc::allocation::parked_call([&] {
        int r;
        do r = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
        while (r != 0 && errno == EINTR);
        return r == 0 ? 0 : errno;
    });
    if (rc != 0) {
        ::close(fd);
        return os_error(rc, path);
    }
    return fd;
}

// Splits nanoseconds into seconds and microseconds, dropping the rest: 1500000000 ns becomes 1 s
// and 500000 us.
timeval to_timeval(std::chrono::nanoseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000000000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000000000) / 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // below a microsecond: not "no time-out"
    return tv;
}

}  // namespace

// Asking for the path also creates the base directory of a relative name and sets its mode, but
// does not run check_base; connect and bind do that themselves.
std::string normalize_pipe_name(std::string_view name) { return resolve(name).path; }

// ---- PipeStream ----

PipeResult<PipeStream> PipeStream::connect(std::string_view name) {
    Resolved r = resolve(name);
    if (auto bad = check_base(r.base)) return *bad;
    PipeResult<int> fd = connect_fd(r.path);
    if (!fd) return fd.error();
    return PipeStream(r.path, *fd);
}

PipeResult<PipeStream> PipeStream::connect_with_timeout(std::string_view name, Duration) { return connect(name); }

// The source is left with descriptor -1, so its destructor does not close the socket that now
// belongs to this stream.
PipeStream::PipeStream(PipeStream&& o) noexcept
    : path_(std::move(o.path_)), timeout_(o.timeout_), stop_(std::move(o.stop_)), fd_(std::exchange(o.fd_, -1)),
      nonblocking_(o.nonblocking_) {}

PipeStream& PipeStream::operator=(PipeStream&& o) noexcept {
    if (this != &o) {
        // The descriptor held so far must be closed before it is overwritten, or it would leak.
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(o.path_);
        timeout_ = o.timeout_;
        stop_ = std::move(o.stop_);
        fd_ = std::exchange(o.fd_, -1);
        nonblocking_ = o.nonblocking_;
    }
    return *this;
}

PipeStream::~PipeStream() {
    if (fd_ >= 0) ::close(fd_);
}

PipeResult<Done> PipeStream::set_timeout(std::optional<Duration> timeout) {
    // Negative durations are refused together with zero, since a zero timeval means "wait without
    // limit" to the socket and is what an empty timeout sends below.
    if (timeout && timeout->count() <= 0) return PipeError{EINVAL, "cannot set a 0 duration timeout"};
    timeout_ = timeout;
    timeval tv = timeout ? to_timeval(*timeout) : timeval{};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
    return Done{};
}

PipeResult<Done> PipeStream::set_nonblocking(bool on) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return os_error(errno);
    // The present flags are read first and only O_NONBLOCK is changed, so the other status flags
    // survive. The field is updated after success because read uses it to tell a time-out from a
    // would-block result.
    if (::fcntl(fd_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) return os_error(errno);
    nonblocking_ = on;
    return Done{};
}

PipeResult<PipeStream> PipeStream::try_clone() const {
    // The minimum of 3 keeps the duplicate off the standard stream numbers, even when one of those
    // is closed.
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return os_error(errno);
    return PipeStream(path_, fd);
}

PipeResult<size_t> receive(int fd, char* buffer, size_t size) {
    ssize_t r;
    do r = ::recv(fd, buffer, size, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) return os_error(errno);
    return static_cast<size_t>(r);
}

PipeResult<size_t> PipeStream::read(char* buffer, size_t size) {
    if (size == 0) return size_t{0};
    for (;;) {
        // The flag is looked at before each receive, so its delay depends on the receive time-out:
        // with 200 ms a blocked read notices it within about 200 ms, without a time-out not until
        // the receive returns.
        if (stop_ && stop_->load(std::memory_order_acquire)) return size_t{0};
        PipeResult<size_t> r = gc::allocation::parked_call([&] { return receive(fd_, buffer, size); });
        if (r) return r;
        int err = r.error().code;
        // On a blocking stream this error means that the receive time-out ran out, so the loop
        // goes round to look at the flag again. A nonblocking stream must hand it to the caller,
        // or the loop would spin without a pause.
        if (stop_ && !nonblocking_ && (err == EAGAIN || err == EWOULDBLOCK)) continue;
        return r;
    }
}

PipeResult<size_t> PipeStream::write(std::string_view bytes) {
    int err = 0;
    ssize_t n = gc::allocation::parked_call([&] {
        ssize_t r;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal that
        // ends the process by default.
        do r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        while (r < 0 && errno == EINTR);
        err = r < 0 ? errno : 0;
        return r;
    });
    if (n < 0) return os_error(err);
    return static_cast<size_t>(n);
}

// ---- PipeListener ----

PipeResult<PipeListener> PipeListener::bind(std::string_view name) {
    Resolved r = resolve(name);
    if (auto bad = check_base(r.base)) return *bad;
    PipeError bad;
    std::optional<sockaddr_un> addr = address_of(r.path, bad);
    if (!addr) return bad;

    struct stat st {};
    if (::lstat(r.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return PipeError{EEXIST, r.path + " exists and is not a socket; it is not removed"};
        if (st.st_uid != ::geteuid()) return PipeError{EACCES, r.path + " is a socket of another user; it is not removed"};
        // The probe tells a live socket from a leftover one: a successful connect means that a
        // server is listening, so the file stays and the probe is closed.
        if (PipeResult<int> probe = connect_fd(r.path)) {
            ::close(*probe);
            return PipeError{EADDRINUSE, r.path + " is already served by another process"};
        }
        ::unlink(r.path.c_str());  // stale: nothing answers it
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error(errno);
    // The error number comes in as an argument, fixed before the close below can change errno.
    auto fail = [&](int err, std::string_view what) {
        ::close(fd);
        return PipeResult<PipeListener>(os_error(err, what));
    };
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return fail(errno, r.path);
    // Private before anyone can connect: the socket is not listening yet.
    struct stat made {};
    // The device and inode read here identify the new socket file for release later on.
    if (::chmod(r.path.c_str(), 0600) != 0 || ::lstat(r.path.c_str(), &made) != 0) {
        int err = errno;
        ::unlink(r.path.c_str());
        return fail(err, r.path);
    }
    // Linux takes a negative backlog as the largest one the system allows.
    if (::listen(fd, -1) != 0) {
        int err = errno;
        ::unlink(r.path.c_str());
        return fail(err, r.path);
    }
    return PipeListener(r.path, fd, made.st_dev, made.st_ino);
}

PipeResult<PipeStream> PipeListener::accept() {
    int err = 0;
    int fd = gc::allocation::parked_call([&] {
        int r;
        // accept4 sets close-on-exec in the same step, so a process started on another thread at
        // that moment cannot inherit the connection.
        do r = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        while (r < 0 && errno == EINTR);
        err = r < 0 ? errno : 0;
        return r;
    });
    if (fd < 0) return os_error(err);
    return PipeStream(path_, fd);
}

PipeListener::PipeListener(PipeListener&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), dev_(o.dev_), ino_(o.ino_) {}

PipeListener& PipeListener::operator=(PipeListener&& o) noexcept {
    if (this != &o) {
        // Removes the file and closes the descriptor of the old pipe before the fields that
        // identify them are replaced.
        release();
        path_ = std::move(o.path_);
        fd_ = std::exchange(o.fd_, -1);
        dev_ = o.dev_;
        ino_ = o.ino_;
    }
    return *this;
}

PipeListener::~PipeListener() { release(); }

// Removes the socket file only while it is still the one this listener made.
void PipeListener::release() {
    // A moved-from or already released listener has descriptor -1 and must not remove the file its
    // successor serves.
    if (fd_ < 0) return;
    struct stat st {};
    // The file goes before the descriptor is closed: until then a bind elsewhere still finds this
    // socket answering and does not replace the file between the check and the removal.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
        ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

}  // namespace tavun::pipe
