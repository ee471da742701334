// File sessions: one file "sess_{id}" per session in a session directory,
// holding key "|" serialized value for every element of $_SESSION. Every
// session started gets its file at its write-back, an empty one included,
// so the id it was given names a session on the next request.
//
// The default directory (under the system temporary directory, one per
// user) must be the process user's own with no rights for anyone else (it
// is made so when missing): another user could make it first in a shared
// /tmp. A directory named by session_save_path or TAVUN_SESSION_DIR is the
// namer's choice and is used as it is. Files are written at mode 0600 to a
// temporary name and put in place of the old file in one step (write_file),
// so a reader never sees half a session. An id from a cookie that names no
// session file is replaced by a new one (a client cannot choose the id of
// the session it is given), and every id is checked before it becomes part
// of a path.
//
// A session is held for the request that opened it: session_start locks
// the session's file (flock, waiting parked) and the lock goes when the
// session is written back, aborted or destroyed, or the request ends,
// whatever way it ends; so two requests of one session run their session
// work one after the other and neither update is lost (as PHP's file
// handler does, though our write is a rename). The lock is on the file's
// inode, which the write replaces: a request that waited on the old inode
// finds the path naming another one once it has the lock, and takes the
// new file's lock instead.
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/parked_call.h"
#include "http/runner.h"
#include "objects/serialize/serialize.h"
#include "request/request.h"
#include "sandbox/sandbox.h"
#include "stdlib_io/files.h"
#include "stdlib_math/random.h"
#include "support/ascii.h"
#include "support/env.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/utf8.h"
#include "support/script_local.h"
#include "support/write_all.h"

namespace tavun::request {

namespace {

// The script thread's session and the locked session file's descriptor
// (-1 when none is held): a fiber works on its thread's session.
struct LockFd {
    int fd = -1;
};
const support::ScriptLocal<SessionState> t_session;
const support::ScriptLocal<LockFd> t_lock;

bool is_absent(Pval v) { return type_code(v) == TAVUN_T_ABSENT; }
bool is_null_or_absent(Pval v) { return type_code(v) == TAVUN_T_ABSENT || type_code(v) == TAVUN_T_NULL; }

void set_active(bool active) {
    t_session->active = active;
    note_session_active(active);
}

Pval* session_slot() { return runtime::superglobal_slot(runtime::SG_SESSION); }

// Makes `path` and its missing parents; the last one at mode 0700.
void make_dirs(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0777);
    ::mkdir(path.c_str(), 0700);
}

std::optional<std::string> file_of(const SessionDir& dir, std::string_view id) {
    if (dir.refusal || !valid_session_id(id)) return std::nullopt;
    return dir.path + "/sess_" + std::string(id);
}

// The whole content of a regular file (no link followed), or none.
// What is left to read of an open file, to its end or a read error.
std::string read_rest(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// The path opened for reading when it names a regular file (no link
// followed), else -1.
int open_regular(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> read_file(const std::string& path) {
    int fd = open_regular(path);
    if (fd < 0) return std::nullopt;
    std::string out = read_rest(fd);
    ::close(fd);
    return out;
}

// Lets the session's file go.
void unlock_session() {
    if (t_lock->fd < 0) return;
    ::flock(t_lock->fd, LOCK_UN);
    ::close(t_lock->fd);
    t_lock->fd = -1;
}

// Locks the session file at `path` for this request (waiting, parked, while
// another request holds it) and reads it through the locked descriptor;
// none when the file is gone or no regular file. The lock stays held.
std::optional<std::string> lock_and_read(const std::string& path) {
    unlock_session();
    for (;;) {
        int fd = open_regular(path);
        if (fd < 0) return std::nullopt;
        int r = ::flock(fd, LOCK_EX | LOCK_NB);
        if (r != 0 && errno == EWOULDBLOCK)
            r = gc::allocation::parked_call([fd] {
                int got;
                do got = ::flock(fd, LOCK_EX);
                while (got != 0 && errno == EINTR);
                return got;
            });
        if (r != 0) {
            // No locks on this file system: read it as before.
            ::close(fd);
            return read_file(path);
        }
        struct stat held, now;
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && now.st_ino == held.st_ino &&
            now.st_dev == held.st_dev) {
            t_lock->fd = fd;
            return read_rest(fd);
        }
        // Written back (renamed over) or removed while we waited: the path
        // names the session as it is now.
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes `content` to a new 0600 file beside `path` and puts it in place of
// `path` in one step. An existing file is exchanged with the new one
// (renameat2 RENAME_EXCHANGE) and then removed under the temporary name,
// rather than renamed over: ext4 writes a file renamed over another to the
// disk at once (its auto_da_alloc, against the zero-length files of a
// crash), and frees the replaced file's blocks with it, which made every
// session write wait for the disk. A session written again within seconds
// then never reaches the disk at all. Without the exchange (no file yet, a
// file system without it) the file is renamed over.
bool write_file(const std::string& dir, const std::string& path, std::string_view content) {
    std::string tmp;
    try {
        tmp = dir + "/.sess_tmp_" + random_token(16);
    } catch (const errors::Raise&) {
        return false;
    }
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = support::write_all(fd, content) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        ::unlink(tmp.c_str());
        return true;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

void send_session_cookie(const std::string& id) {
    const std::string prefix = session_name() + "=";
    std::erase_if(http::context().headers, [&](const auto& h) {
        return support::ascii_iequals(h.first, "set-cookie") && h.second.rfind(prefix, 0) == 0;
    });
    CookieAttributes c;
    c.name = session_name();
    c.value = id;
    c.raw = true;
    if (t_session->cookie.lifetime > 0)
        c.expires = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() +
                    t_session->cookie.lifetime;
    c.path = t_session->cookie.path;
    c.domain = t_session->cookie.domain;
    c.secure = t_session->cookie.secure;
    c.httponly = t_session->cookie.httponly;
    c.samesite = t_session->cookie.samesite;
    // A line a line break would split is not sent (PHP's warning); the
    // session goes on without its cookie.
    (void)add_set_cookie(c);
}

void write_failed(std::string_view function, const std::string& dir) {
    std::string prefix = function.empty() ? std::string() : std::string(function) + "(): ";
    diag::warning(prefix + "Failed to write session data (files). Please verify that the current setting of "
                           "session.save_path is correct (" + dir + ")");
}

}  // namespace

SessionState& session() { return *t_session; }

bool valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 256) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' || c == '-'))
            return false;
    return true;
}

std::string session_name() { return t_session->name.empty() ? "PHPSESSID" : t_session->name; }

SessionDir session_dir() {
    SessionDir out;
    bool named = true;
    if (!t_session->save_path.empty()) {
        out.path = t_session->save_path;
    } else if (std::optional<std::string> env = support::env_get("TAVUN_SESSION_DIR");
               env && value::utf8::is_valid(*env)) {
        out.path = env->empty() ? "." : *env;
    } else {
        // One directory per user: a directory another user made first is
        // never used.
        std::string tmp = stdlib_io::platform_temp_dir();
        while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
        out.path = tmp + "/tavun_sessions-" + std::to_string(::geteuid());
        named = false;
    }
    while (out.path.size() > 1 && out.path.back() == '/') out.path.pop_back();
    out.shown = out.path;
    if (named && !t_session->save_path.empty() && sandbox::is_sandbox_active()) {
        // The script's directory, made and opened through the sandbox's
        // walked places: a link swapped in since session_save_path judged
        // it is judged again, never followed.
        std::optional<std::string> refused;
        struct stat there;
        if (::stat(out.path.c_str(), &there) != 0) {
            const size_t slash = out.path.rfind('/');
            if (slash != std::string::npos && slash > 0)
                sandbox::make_directories(out.path.substr(0, slash), 0777, &refused);
            sandbox::Place at = sandbox::place(out.path, sandbox::Access::Write, sandbox::Final::Entry);
            if (at) ::mkdirat(at.dir(), at.name(), 0700);
        }
        const int fd = sandbox::open_path(out.path, sandbox::Access::Write, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, &refused);
        if (refused) {
            out.refusal = *refused;
        } else if (fd >= 0) {
            out.held = std::shared_ptr<const int>(new int(fd), [](const int* d) {
                ::close(*d);
                delete d;
            });
            out.path = "/proc/self/fd/" + std::to_string(fd);
        }
        return out;
    }
    make_dirs(out.path);
    if (named) return out;
    struct stat st;
    if (::lstat(out.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        out.refusal = "the session directory " + out.path +
                      " must be a directory of the server's user that no one else may use (mode 0700)";
    return out;
}

std::string encode_session(Pval session) {
    std::string out;
    if (type_code(session) != TAVUN_T_ARRAY) return out;
    const TavunArray* a = value::array_block(session);
    if (!a) return out;
    for (uint64_t i = 0; i < a->count(); i++) {
        const Entry& e = a->entries.ptr[i];
        if (type_code(e.key) == TAVUN_T_STRING) out += value::string_bytes(e.key);
        else out += value::to_string_lossy(e.key);
        out += '|';
        objects::serialize_value(e.value, out);
    }
    return out;
}

Pval decode_session(std::string_view content) {
    TavunArray a = TavunArray::with_capacity(0);
    size_t pos = 0;
    while (pos < content.size()) {
        size_t bar = content.find('|', pos);
        if (bar == std::string_view::npos) break;
        Pval key = value::from_str(content.substr(pos, bar - pos));
        objects::SerialReader r{content.data(), content.size(), bar + 1};
        Pval v{0, TAVUN_T_NULL};
        if (!objects::unserialize_value(r, v)) break;
        a.set(key, v);
        pos = r.position;
    }
    return value::from_array(a);
}

bool write_session(std::string_view function) {
    if (!t_session->active) return false;
    std::string content;
    try {
        Pval* slot = session_slot();
        content = encode_session(slot ? *slot : Pval{0, TAVUN_T_NULL});
    } catch (...) {
        set_active(false);
        unlock_session();
        throw;
    }
    set_active(false);
    SessionDir dir = session_dir();
    std::optional<std::string> path = file_of(dir, t_session->id);
    const bool written = path && write_file(dir.path, *path, content);
    // The new file is in place before the old one's lock goes: a waiting
    // request then reads what this one wrote.
    unlock_session();
    if (!written) {
        write_failed(function, dir.shown);
        return false;
    }
    return true;
}

void reset_session() {
    set_active(false);
    unlock_session();
    t_session->id.clear();
}

Pval session_start_value() {
    if (t_session->active) {
        diag::notice("session_start(): Ignoring session_start() because a session is already active");
        return value::boolean(true);
    }
    SessionDir dir = session_dir();
    if (dir.refusal) {
        diag::warning("session_start(): Failed to read session data: files (path: " + dir.shown + "): " +
                      *dir.refusal);
        return value::boolean(false);
    }
    std::string id = t_session->id;
    bool fresh = false;
    if (!id.empty()) {
        // The id names no file the store can open: the start fails as a
        // read of the session data does, and the id is dropped.
        if (!valid_session_id(id)) {
            diag::warning("session_start(): Session ID is too long or contains illegal characters. Only the A-Z, "
                          "a-z, 0-9, \"-\", and \",\" characters are allowed");
            diag::warning("session_start(): Failed to read session data: files (path: " + dir.shown + ")");
            t_session->id.clear();
            return value::boolean(false);
        }
    } else {
        const std::string name = session_name();
        for (const auto& [n, v] : current().cookies) {
            if (n != name) continue;
            if (!v.empty() && valid_session_id(v) && file_exists(*file_of(dir, v))) id = v;
            break;
        }
        if (id.empty()) {
            id = random_token(26);
            fresh = true;
        }
    }
    Pval data = value::from_array(TavunArray::with_capacity(0));
    if (!fresh)
        if (std::optional<std::string> content = lock_and_read(*file_of(dir, id))) data = decode_session(*content);
    if (Pval* slot = session_slot()) *slot = data;
    t_session->id = id;
    set_active(true);
    if (fresh) send_session_cookie(id);
    static constexpr std::pair<std::string_view, std::string_view> CACHE[] = {
        {"Expires", "Thu, 19 Nov 1981 08:52:00 GMT"},
        {"Cache-Control", "no-store, no-cache, must-revalidate"},
        {"Pragma", "no-cache"},
    };
    for (const auto& [n, v] : CACHE)
        if (!has_header(n)) http::context().headers.emplace_back(std::string(n), std::string(v));
    unsigned char draw = 255;
    try {
        stdlib_math::os_random(&draw, 1);
    } catch (const errors::Raise&) {
        draw = 255;  // no clean-up this time
    }
    if (draw < 3) sweep_stale_sessions(dir.shown, dir.held);
    return value::boolean(true);
}

// True, with PHP's warning, when a session is active: its id, name, save
// path and cookie stay as it began with them (its file is locked and
// written back there).
bool refused_while_active(std::string_view function, std::string_view what) {
    if (!t_session->active) return false;
    diag::warning(std::string(function) + "(): " + std::string(what) + " cannot be changed when a session is active");
    return true;
}

Pval session_id_value(Pval id) {
    if (!is_null_or_absent(id) && refused_while_active("session_id", "Session ID")) return value::boolean(false);
    Pval previous = value::from_str(t_session->id);
    if (!is_null_or_absent(id)) t_session->id = value::to_string_lossy(id);
    return previous;
}

Pval session_name_value(Pval name) {
    if (!is_null_or_absent(name) && refused_while_active("session_name", "Session name")) return value::boolean(false);
    Pval previous = value::from_str(session_name());
    if (!is_null_or_absent(name)) {
        // Any text but an empty or numeric one, refused with a warning and
        // the name kept, as PHP refuses them.
        std::string n = value::to_string_lossy(name);
        if (n.empty() || value::is_fully_numeric(n))
            diag::warning("session_name(): session.name \"" + n + "\" cannot be numeric or empty");
        else t_session->name = std::move(n);
    }
    return previous;
}

Pval session_save_path_value(Pval path) {
    if (!is_null_or_absent(path) && refused_while_active("session_save_path", "Session save path"))
        return value::boolean(false);
    Pval previous = value::from_str(value::utf8::lossy(session_dir().shown));
    if (!is_null_or_absent(path)) {
        std::string p = value::to_string_lossy(path);
        // Session files are written there: the sandbox decides as for any
        // write.
        if (std::optional<std::string> refusal = sandbox::check_access(p, true)) {
            diag::warning(*refusal);
            return value::boolean(false);
        }
        t_session->save_path = std::move(p);
    }
    return previous;
}

Pval session_get_cookie_params_value() {
    const CookieParams& c = t_session->cookie;
    TavunArray a = TavunArray::with_capacity(6);
    a.set(value::from_str("lifetime"), value::integer(c.lifetime));
    a.set(value::from_str("path"), value::from_str(c.path));
    a.set(value::from_str("domain"), value::from_str(c.domain));
    a.set(value::from_str("secure"), value::boolean(c.secure));
    a.set(value::from_str("httponly"), value::boolean(c.httponly));
    a.set(value::from_str("samesite"), value::from_str(c.samesite));
    return value::from_array(a);
}

Pval session_set_cookie_params_value(Pval first, Pval path, Pval domain, Pval secure, Pval httponly) {
    if (refused_while_active("session_set_cookie_params", "Session cookie parameters")) return value::boolean(false);
    CookieParams c = t_session->cookie;
    if (type_code(first) == TAVUN_T_ARRAY) {
        if (std::optional<Pval> v = array_field(first, "lifetime")) c.lifetime = value::to_int(*v);
        if (std::optional<Pval> v = array_field(first, "path")) c.path = value::to_string_lossy(*v);
        if (std::optional<Pval> v = array_field(first, "domain")) c.domain = value::to_string_lossy(*v);
        if (std::optional<Pval> v = array_field(first, "secure")) c.secure = value::is_truthy(*v);
        if (std::optional<Pval> v = array_field(first, "httponly")) c.httponly = value::is_truthy(*v);
        if (std::optional<Pval> v = array_field(first, "samesite")) c.samesite = value::to_string_lossy(*v);
    } else {
        c.lifetime = is_null_or_absent(first) ? 0 : value::to_int(first);
        if (!is_null_or_absent(path)) c.path = value::to_string_lossy(path);
        if (!is_null_or_absent(domain)) c.domain = value::to_string_lossy(domain);
        if (!is_absent(secure)) c.secure = value::is_truthy(secure);
        if (!is_absent(httponly)) c.httponly = value::is_truthy(httponly);
    }
    // Taken as they are, as PHP takes them (the response writer drops line
    // breaks from every header value).
    t_session->cookie = std::move(c);
    return value::boolean(true);
}

Pval session_regenerate_id_value(Pval delete_old) {
    if (!t_session->active) {
        diag::warning("session_regenerate_id(): Session ID cannot be regenerated when there is no active session");
        return value::boolean(false);
    }
    if (!is_null_or_absent(delete_old) && value::is_truthy(delete_old)) {
        SessionDir dir = session_dir();
        if (std::optional<std::string> p = file_of(dir, t_session->id)) ::unlink(p->c_str());
    }
    t_session->id = random_token(26);
    send_session_cookie(t_session->id);
    return value::boolean(true);
}

Pval session_destroy_value() {
    if (!t_session->active) {
        diag::warning("session_destroy(): Trying to destroy uninitialized session");
        return value::boolean(false);
    }
    SessionDir dir = session_dir();
    if (std::optional<std::string> p = file_of(dir, t_session->id)) ::unlink(p->c_str());
    set_active(false);
    unlock_session();
    t_session->id.clear();
    return value::boolean(true);
}

Pval session_unset_value() {
    if (!t_session->active) return value::boolean(false);
    if (Pval* slot = session_slot()) *slot = value::from_array(TavunArray::with_capacity(0));
    return value::boolean(true);
}

Pval session_abort_value() {
    bool was = t_session->active;
    set_active(false);
    unlock_session();
    return value::boolean(was);
}

Pval session_write_close_value() { return value::boolean(write_session("session_write_close")); }
Pval session_commit_value() { return value::boolean(write_session("session_commit")); }
Pval session_status_value() { return value::integer(t_session->active ? 2 : 1); }

}  // namespace tavun::request
