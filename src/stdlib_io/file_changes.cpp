// File and directory changes: mkdir, rmdir, unlink, rename, copy, link,
// symlink, touch, chmod, umask, tempnam and sys_get_temp_dir.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "support/env.h"
#include "diag/diag.h"
#include "value/utf8.h"
#include "value/convert.h"
#include "stdlib_io/files.h"
#include "value/pval.h"
#include "support/write_all.h"
#include "support/script_local.h"

namespace tavun::stdlib_io {

namespace {

using sandbox::Access;
using sandbox::Final;

// umask's value: the script thread's, which its fibers share.
struct Umask {
    uint32_t value = 022;
};
const support::ScriptLocal<Umask> t_umask;

bool is_directory(const std::string& p) {
    struct stat st;
    return passable(p) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory at a path, judged for writing: every call below is made
// through the sandbox's place of its path (see sandbox::place), so a link
// swapped in after the check is never followed.
bool placed_directory(const std::string& p) {
    sandbox::Place at = sandbox::place(p, Access::Write, Final::Follow);
    struct stat st;
    return at && ::fstatat(at.dir(), at.name(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// mkdir(2) through the place of the path; a refusal is reported.
int make_directory(const std::string& p, mode_t mode) {
    sandbox::Place at = sandbox::place(p, Access::Write, Final::Entry);
    if (at.refused()) {
        diag::warning(*at.refused());
        return EACCES;
    }
    if (at.error()) return at.error();
    return ::mkdirat(at.dir(), at.name(), mode) == 0 ? 0 : errno;
}

// mkdir -p: every missing directory along the path, each with the mode.
bool make_parents(const std::string& p, mode_t mode) {
    std::optional<std::string> refused;
    const int err = sandbox::make_directories(p, mode, &refused);
    if (refused) diag::warning(*refused);
    return err == 0;
}

bool copy_file(const std::string& from, const std::string& to, std::string& failed_name, int& err,
               std::optional<std::string>& refused) {
    failed_name = from;
    int in = sandbox::open_path(from, Access::Read, O_RDONLY | O_CLOEXEC, 0, &refused);
    if (in < 0) {
        err = errno;
        return false;
    }
    struct stat st;
    if (::fstat(in, &st) != 0) {
        err = errno;
        ::close(in);
        return false;
    }
    failed_name = to;
    int out = sandbox::open_path(to, Access::Write, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, &refused);
    if (out < 0) {
        err = errno;
        ::close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            failed_name = from;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (int e = support::write_all(out, buf, static_cast<size_t>(n))) {
            err = e;
            ok = false;
            break;
        }
    }
    if (ok && ::fchmod(out, st.st_mode & 07777) != 0) {
        err = errno;
        ok = false;
    }
    ::close(in);
    if (::close(out) != 0 && ok) {
        err = errno;
        ok = false;
    }
    return ok;
}

// The first `n` characters of UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
    const char* cur = s.data();
    const char* end = cur + s.size();
    size_t count = 0;
    uint32_t cp = 0;
    while (count < n) {
        if (!value::next_utf8_char(cur, end, cp)) break;
        count++;
    }
    return std::string(s.data(), static_cast<size_t>(cur - s.data()));
}

// A symbolic link given a new name (rename, a hard link) reads its relative
// target from its new directory: judge that target from there, as a new
// link would be judged. (A directory moved with relative links inside it is
// not examined link by link.)
bool moved_link_refused(const std::string& entry, const std::string& new_name) {
    if (!sandbox::is_sandbox_active() || !passable(entry)) return false;
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
    ssize_t n = ::readlink(entry.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return false;
    const std::string target(buf.data(), static_cast<size_t>(n));
    // A link that already leads out is judged at every use; only a move
    // that turns an inside target into an outside one is refused.
    if (sandbox::check_link(target, entry, true)) return false;
    if (auto refused = sandbox::check_link(target, new_name, true)) {
        diag::warning(*refused);
        return true;
    }
    return false;
}

}  // namespace

Pval fn_mkdir(Pval path, Pval mode, Pval recursive, Pval) {
    std::string p = path_text(path);
    if (refused_with_warning(p, Access::Write)) return value::boolean(false);
    const mode_t m = value::is_nullish(mode) ? 0777 : static_cast<mode_t>(value::to_int(mode) & 07777);
    const bool deep = type_code(recursive) != TAVUN_T_ABSENT && value::is_truthy(recursive);
    if (!passable(p) || p.empty()) return value::boolean(false);
    if (deep) {
        if (placed_directory(p)) return value::boolean(true);
        return value::boolean(make_parents(p, m));
    }
    return value::boolean(make_directory(p, m) == 0);
}

Pval fn_rmdir(Pval path, Pval) {
    std::string p = path_text(path);
    if (refused_with_warning(p, Access::Write, Final::Entry)) return value::boolean(false);
    if (!passable(p)) return value::boolean(false);
    sandbox::Place at = sandbox::place(p, Access::Write, Final::Entry);
    if (at.refused()) diag::warning(*at.refused());
    return value::boolean(at && ::unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0);
}

Pval fn_unlink(Pval path, Pval) {
    std::string p = path_text(path);
    if (refused_with_warning(p, Access::Write, Final::Entry)) return value::boolean(false);
    if (!passable(p)) return value::boolean(false);
    sandbox::Place at = sandbox::place(p, Access::Write, Final::Entry);
    if (at.refused()) diag::warning(*at.refused());
    if (!at) return value::boolean(false);
    struct stat st;
    // A directory is rmdir's; unlink removes files and links only.
    if (::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return value::boolean(false);
    return value::boolean(::unlinkat(at.dir(), at.name(), 0) == 0);
}

Pval fn_rename(Pval from, Pval to, Pval) {
    std::string a = path_text(from), b = path_text(to);
    if (refused_with_warning(a, Access::Write, Final::Entry) || refused_with_warning(b, Access::Write, Final::Entry) ||
        moved_link_refused(a, b))
        return value::boolean(false);
    int err = ENOENT;
    if (passable(a) && passable(b)) {
        sandbox::Place from_at = sandbox::place(a, Access::Write, Final::Entry);
        sandbox::Place to_at = sandbox::place(b, Access::Write, Final::Entry);
        if (const auto& refused = from_at.refused() ? from_at.refused() : to_at.refused()) {
            diag::warning(*refused);
            return value::boolean(false);
        }
        err = from_at.error() ? from_at.error() : to_at.error();
        if (err == 0) {
            if (::renameat(from_at.dir(), from_at.name(), to_at.dir(), to_at.name()) == 0) return value::boolean(true);
            err = errno;
        }
    }
    diag::warning("rename(" + a + "," + b + "): " + std::strerror(err));
    return value::boolean(false);
}

Pval fn_copy(Pval from, Pval to, Pval) {
    std::string a = path_text(from), b = path_text(to);
    if (refused_with_warning(a, Access::Read) || refused_with_warning(b, Access::Write)) return value::boolean(false);
    if (is_directory(a)) {
        diag::warning("copy(): The first argument to copy() function cannot be a directory");
        return value::boolean(false);
    }
    std::string failed = a;
    int err = ENOENT;
    std::optional<std::string> refused;
    if (passable(a) && passable(b) && copy_file(a, b, failed, err, refused)) return value::boolean(true);
    if (refused) {
        diag::warning(*refused);
        return value::boolean(false);
    }
    diag::warning("copy(" + failed + "): Failed to open stream: " + std::strerror(err));
    return value::boolean(false);
}

Pval fn_link(Link which, Pval target, Pval link) {
    const bool symbolic = which == Link::symlink;
    std::string t = path_text(target), l = path_text(link);
    if (auto refused = sandbox::check_link(t, l, symbolic)) {
        diag::warning(*refused);
        return value::boolean(false);
    }
    if (!symbolic && moved_link_refused(t, l)) return value::boolean(false);
    if (!passable(t) || !passable(l)) return value::boolean(false);
    sandbox::Place link_at = sandbox::place(l, Access::Write, Final::Entry);
    if (link_at.refused()) diag::warning(*link_at.refused());
    if (!link_at) return value::boolean(false);
    // A symbolic link's text is judged at every use; a hard link names the
    // entry the walk reached, itself a link or not.
    if (symbolic) return value::boolean(::symlinkat(t.c_str(), link_at.dir(), link_at.name()) == 0);
    sandbox::Place target_at = sandbox::place(t, Access::Write, Final::Entry);
    if (target_at.refused()) diag::warning(*target_at.refused());
    if (!target_at) return value::boolean(false);
    return value::boolean(::linkat(target_at.dir(), target_at.name(), link_at.dir(), link_at.name(), 0) == 0);
}

Pval fn_touch(Pval path, Pval mtime, Pval atime) {
    std::string p = path_text(path);
    if (refused_with_warning(p, Access::Write)) return value::boolean(false);
    std::optional<std::string> refused;
    int fd = passable(p) ? sandbox::open_path(p, Access::Write, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666, &refused)
                         : -1;
    if (refused) {
        diag::warning(*refused);
        return value::boolean(false);
    }
    if (fd < 0) {
        int err = passable(p) ? errno : ENOENT;
        diag::warning("touch(): Unable to create file " + p + " because " + std::strerror(err));
        return value::boolean(false);
    }
    struct timespec times[2];
    auto seconds_of = [](Pval v) {
        int64_t s = value::to_int(v);
        return static_cast<time_t>(s < 0 ? 0 : s);
    };
    // The modification time given, else now; the access time only when given.
    if (value::is_nullish(mtime)) {
        times[1].tv_nsec = UTIME_NOW;
        times[1].tv_sec = 0;
    } else {
        times[1].tv_sec = seconds_of(mtime);
        times[1].tv_nsec = 0;
    }
    if (value::is_nullish(atime)) {
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
    } else {
        times[0].tv_sec = seconds_of(atime);
        times[0].tv_nsec = 0;
    }
    // Set on the file that was opened, not on whatever the name holds now.
    const bool ok = ::futimens(fd, times) == 0;
    ::close(fd);
    return value::boolean(ok);
}

Pval fn_chmod(Pval path, Pval mode) {
    std::string p = path_text(path);
    if (refused_with_warning(p, Access::Write)) return value::boolean(false);
    const mode_t m = static_cast<mode_t>(value::to_int(mode) & 0xFFFF) & 07777;
    if (!passable(p)) return value::boolean(false);
    if (!sandbox::is_sandbox_active()) return value::boolean(::chmod(p.c_str(), m) == 0);
    // The mode is set through the file's own descriptor (O_PATH needs no
    // permission on the file), by its /proc name, which the kernel takes
    // as that very file.
    std::optional<std::string> refused;
    int fd = sandbox::open_path(p, Access::Write, O_PATH | O_CLOEXEC, 0, &refused);
    if (refused) diag::warning(*refused);
    if (fd < 0) return value::boolean(false);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const bool ok = ::chmod(self.c_str(), m) == 0;
    ::close(fd);
    return value::boolean(ok);
}

Pval fn_umask(Pval mask) {
    const uint32_t previous = t_umask->value;
    if (!value::is_nullish(mask)) t_umask->value = static_cast<uint32_t>(value::to_int(mask)) & 0777;
    return value::integer(previous);
}

std::string platform_temp_dir() {
    std::optional<std::string> t = support::env_get("TMPDIR");
    if (t && !t->empty()) return *t;
    return "/tmp/";
}

Pval fn_sys_get_temp_dir() {
    std::string d = platform_temp_dir();
    while (!d.empty() && (d.back() == '/' || d.back() == '\\')) d.pop_back();
    return value::from_string(value::utf8::lossy(d));
}

Pval fn_tempnam(Pval dir, Pval prefix) {
    std::string d = path_text(dir);
    if (d.empty() || !is_directory(d)) d = value::utf8::lossy(platform_temp_dir());
    if (refused_with_warning(d, Access::Write)) return value::boolean(false);
    // Only the prefix's last name counts: a prefix naming another directory
    // would create the file outside the directory that was judged.
    std::string whole = path_text(prefix);
    size_t slash = whole.rfind('/');
    const std::string pre = first_chars(slash == std::string::npos ? whole : whole.substr(slash + 1), 63);
    if (!passable(pre)) return value::boolean(false);
    const std::string base = d.empty() || d.back() == '/' ? d : d + "/";
    for (uint32_t i = 0; i < 10000; i++) {
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        uint64_t n = static_cast<uint64_t>(::getpid());
        if (now.tv_sec >= 0) n ^= static_cast<uint64_t>(now.tv_nsec);
        n = (n + i) & 0xFFFFFF;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%06llX", static_cast<unsigned long long>(n));
        std::string path = base + pre + hex;
        std::optional<std::string> refused;
        int fd = sandbox::open_path(path, Access::Write, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666, &refused);
        if (refused) {
            diag::warning(*refused);
            return value::boolean(false);
        }
        if (fd < 0) continue;
        ::close(fd);
        return value::from_string(std::move(path));
    }
    return value::boolean(false);
}

}  // namespace tavun::stdlib_io
