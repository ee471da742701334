// Path and file-information built-ins: basename, dirname, realpath,
// readlink, the predicates, stat and the file* accessors, disk space,
// getcwd and chdir. realpath, the predicates, stat, the file* accessors and
// disk space answer for a path the sandbox refuses exactly as for a missing
// file: a refusal of its own would tell what the sandbox hides (that the
// path names something).
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "diag/diag.h"
#include "value/utf8.h"
#include "value/convert.h"
#include "stdlib_io/files.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::stdlib_io {

std::string path_text(Pval v) { return value::to_string_lossy(v); }

bool refused_with_warning(std::string_view path, sandbox::Access mode, sandbox::Final final) {
    auto refused = sandbox::check_access(path, mode, final);
    if (!refused) return false;
    diag::warning(*refused);
    return true;
}

bool refused_silently(std::string_view path, sandbox::Access mode, sandbox::Final final) {
    return sandbox::check_access(path, mode, final).has_value();
}

namespace {

// One component of a path as path rules see it, with its place in the text.
struct Component {
    size_t offset;
    size_t length;
    enum Kind : uint8_t { Normal, Current, Parent } kind;
};

struct Parsed {
    bool root = false;
    std::vector<Component> parts;
};

Parsed parse(std::string_view p) {
    Parsed out;
    size_t i = 0;
    if (!p.empty() && p[0] == '/') out.root = true;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') i++;
        size_t start = i;
        while (i < p.size() && p[i] != '/') i++;
        if (i == start) break;
        std::string_view name = p.substr(start, i - start);
        if (name == ".") {
            // Only a leading "." of a relative path is kept.
            if (!out.root && start == 0) out.parts.push_back({start, 1, Component::Current});
            continue;
        }
        out.parts.push_back({start, name.size(), name == ".." ? Component::Parent : Component::Normal});
    }
    return out;
}

// The parent by path rules: nothing for the root and the empty path.
std::optional<std::string> parent_of(std::string_view p) {
    Parsed parsed = parse(p);
    // Separators alone ("//", "///") are the root, written as one.
    if (parsed.parts.empty()) return parsed.root && p != "/" ? std::optional<std::string>("/") : std::nullopt;
    if (parsed.parts.size() == 1) return parsed.root ? std::string("/") : std::string();
    const Component& prev = parsed.parts[parsed.parts.size() - 2];
    return std::string(p.substr(0, prev.offset + prev.length));
}

Pval text_value(std::string_view bytes) { return value::from_str(value::utf8::lossy(bytes)); }

bool stat_path(const std::string& p, struct stat& st, bool follow) {
    if (!passable(p)) return false;
    return (follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) == 0;
}

int64_t seconds(const struct timespec& ts) { return ts.tv_sec < 0 ? 0 : static_cast<int64_t>(ts.tv_sec); }

}  // namespace

std::string basename_of(std::string_view path, std::optional<std::string_view> suffix) {
    Parsed parsed = parse(path);
    if (parsed.parts.empty() || parsed.parts.back().kind != Component::Normal) return std::string(path);
    const Component& last = parsed.parts.back();
    std::string name(path.substr(last.offset, last.length));
    if (suffix && !suffix->empty() && name.size() >= suffix->size() &&
        name.compare(name.size() - suffix->size(), suffix->size(), *suffix) == 0)
        name.resize(name.size() - suffix->size());
    return name;
}

std::string dirname_of(std::string_view path, int64_t levels) {
    if (levels < 1) levels = 1;
    std::string cur(path);
    for (int64_t i = 0; i < levels; i++) {
        auto up = parent_of(cur);
        if (!up) break;
        cur = std::move(*up);
    }
    return cur.empty() ? std::string(".") : cur;
}

Pval stat_array(const struct stat& st) {
    const int64_t values[13] = {
        static_cast<int64_t>(static_cast<int32_t>(st.st_dev)),
        static_cast<int64_t>(st.st_ino),
        static_cast<int64_t>(static_cast<uint16_t>(st.st_mode)),
        static_cast<int64_t>(static_cast<uint16_t>(st.st_nlink)),
        static_cast<int64_t>(static_cast<uint32_t>(st.st_uid)),
        static_cast<int64_t>(static_cast<uint32_t>(st.st_gid)),
        static_cast<int64_t>(static_cast<int32_t>(st.st_rdev)),
        static_cast<int64_t>(st.st_size),
        seconds(st.st_atim),
        seconds(st.st_mtim),
        seconds(st.st_mtim),  // ctime reports the modification time
        static_cast<int64_t>(static_cast<int32_t>(st.st_blksize)),
        static_cast<int64_t>(st.st_blocks),
    };
    static const char* const KEYS[13] = {"dev",  "ino",   "mode",  "nlink", "uid",     "gid",   "rdev",
                                         "size", "atime", "mtime", "ctime", "blksize", "blocks"};
    TavunArray a = TavunArray::with_capacity(26);
    for (int i = 0; i < 13; i++) a.set(value::integer(i), value::integer(values[i]));
    // The named keys are new to the array: appended without a lookup first.
    for (int i = 0; i < 13; i++) a.append_entry(value::from_str(KEYS[i]), value::integer(values[i]));
    return value::from_array(a);
}

std::optional<double> disk_space(const std::string& path, bool total) {
    if (!passable(path)) return std::nullopt;
    struct statvfs fs;
    if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
    const double blocks = static_cast<double>(total ? fs.f_blocks : fs.f_bavail);
    return blocks * static_cast<double>(fs.f_frsize);
}

Pval fn_basename(Pval path, Pval suffix) {
    std::string p = path_text(path);
    std::optional<std::string> s;
    if (value::is_string(suffix)) s = std::string(value::string_bytes(suffix));
    return value::from_string(basename_of(p, s ? std::optional<std::string_view>(*s) : std::nullopt));
}

Pval fn_dirname(Pval path, Pval levels) {
    int64_t n = value::is_nullish(levels) ? 0 : value::to_int(levels);
    return value::from_string(dirname_of(path_text(path), n));
}

Pval fn_realpath(Pval path) {
    std::string p = path_text(path);
    if (p.empty() || !passable(p)) return value::boolean(false);
    // Silent as the predicates: false says nothing about what lies outside.
    if (refused_silently(p, sandbox::Access::Read)) return value::boolean(false);
    char real[PATH_MAX];
    if (!::realpath(p.c_str(), real)) return value::boolean(false);
    return text_value(real);
}

Pval fn_readlink(Pval path) {
    std::string p = path_text(path);
    if (!passable(p)) return value::boolean(false);
    if (refused_with_warning(p, sandbox::Access::Read, sandbox::Final::Entry)) return value::boolean(false);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return value::boolean(false);
    return text_value(std::string_view(buf, static_cast<size_t>(n)));
}

namespace {

// The predicates: read check (silent), then the metadata with links followed.
Pval predicate(Pval path, sandbox::Access mode, bool (*test)(const std::string& p, const struct stat& st)) {
    std::string p = path_text(path);
    if (refused_silently(p, mode)) return value::boolean(false);
    struct stat st;
    if (!stat_path(p, st, true)) return value::boolean(false);
    return value::boolean(test(p, st));
}

}  // namespace

Pval fn_file_exists(Pval path) {
    return predicate(path, sandbox::Access::Read, [](const std::string&, const struct stat&) { return true; });
}

Pval fn_is_file(Pval path) {
    return predicate(path, sandbox::Access::Read, [](const std::string&, const struct stat& st) { return S_ISREG(st.st_mode); });
}

Pval fn_is_dir(Pval path) {
    return predicate(path, sandbox::Access::Read, [](const std::string&, const struct stat& st) { return S_ISDIR(st.st_mode); });
}

Pval fn_is_link(Pval path) {
    const std::string p = path_text(path);
    if (refused_silently(p, sandbox::Access::Read, sandbox::Final::Entry)) return value::boolean(false);
    struct stat st;
    return value::boolean(stat_path(p, st, false) && S_ISLNK(st.st_mode));
}

Pval fn_is_readable(Pval path) {
    return predicate(path, sandbox::Access::Read, [](const std::string& p, const struct stat& st) {
        // Non-blocking, so that a FIFO without a writer does not hold the call.
        int fd = sandbox::open_path(p, sandbox::Access::Read, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        return S_ISDIR(st.st_mode);
    });
}

Pval fn_is_writable(Pval path) {
    return predicate(path, sandbox::Access::Write, [](const std::string&, const struct stat& st) { return (st.st_mode & 0222) != 0; });
}

Pval fn_is_executable(Pval path) {
    const std::string p = path_text(path);
    if (refused_silently(p, sandbox::Access::Read)) return value::boolean(false);
    struct stat st;
    return value::boolean(stat_path(p, st, true) && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0);
}

Pval fn_stat(Stat which, Pval path) {
    const bool follow = which == Stat::stat;
    std::string p = path_text(path);
    struct stat st;
    if (refused_silently(p, sandbox::Access::Read, follow ? sandbox::Final::Follow : sandbox::Final::Entry) ||
        !stat_path(p, st, follow)) {
        diag::warning(follow ? "stat(): stat failed for " + p : "lstat(): Lstat failed for " + p);
        return value::boolean(false);
    }
    return stat_array(st);
}

Pval fn_filetime(FileTime of, Pval path) {
    const char which = static_cast<char>(of);
    std::string p = path_text(path);
    const char* name = which == 'a' ? "fileatime" : which == 'c' ? "filectime" : "filemtime";
    struct stat st;
    bool ok = !refused_silently(p, sandbox::Access::Read) && stat_path(p, st, true);
    if (ok && which == 'm' && st.st_mtim.tv_sec < 0) ok = false;
    if (!ok) {
        diag::warning(std::string(name) + "(): stat failed for " + p);
        return value::boolean(false);
    }
    return value::integer(seconds(which == 'a' ? st.st_atim : st.st_mtim));
}

Pval fn_fileattr(FileAttr of, Pval path) {
    const char which = static_cast<char>(of);
    const std::string p = path_text(path);
    struct stat st;
    if (refused_silently(p, sandbox::Access::Read) || !stat_path(p, st, true)) return value::boolean(false);
    switch (which) {
        case 'u': return value::integer(static_cast<int64_t>(st.st_uid));
        case 'g': return value::integer(static_cast<int64_t>(st.st_gid));
        case 'i': return value::integer(static_cast<int64_t>(st.st_ino));
        default: return value::integer(static_cast<int64_t>(static_cast<uint16_t>(st.st_mode)));
    }
}

Pval fn_filesize(Pval path) {
    std::string p = path_text(path);
    struct stat st;
    if (refused_silently(p, sandbox::Access::Read) || !stat_path(p, st, true)) {
        diag::warning("filesize(): stat failed for " + p);
        return value::boolean(false);
    }
    return value::integer(static_cast<int64_t>(st.st_size));
}

Pval fn_filetype(Pval path) {
    std::string p = path_text(path);
    struct stat st;
    if (refused_silently(p, sandbox::Access::Read, sandbox::Final::Entry) || !stat_path(p, st, false)) {
        diag::warning("filetype(): Lstat failed for " + p);
        return value::boolean(false);
    }
    const char* kind = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : "unknown";
    return value::from_str(kind);
}

Pval fn_getlastmod() {
    struct stat st;
#if defined(__linux__)
    if (::stat("/proc/self/exe", &st) != 0) return value::boolean(false);
#else
    return value::boolean(false);
#endif
    return value::integer(seconds(st.st_mtim));
}

Pval fn_disk_space(DiskSpace which, Pval path) {
    const bool total = which == DiskSpace::total_space;
    const std::string p = path_text(path);
    if (refused_silently(p, sandbox::Access::Read)) return value::boolean(false);
    auto bytes = disk_space(p, total);
    return bytes ? value::floating(*bytes) : value::boolean(false);
}

Pval fn_clearstatcache(Pval, Pval) { return value::null(); }

Pval fn_getcwd() {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return value::boolean(false);
    return text_value(buf);
}

Pval fn_chdir(Pval path) {
    std::string p = path_text(path);
    if (auto refused = sandbox::check_chdir(p)) {
        diag::warning(*refused);
        return value::boolean(false);
    }
    int err = ENOENT;
    if (passable(p)) {
        // Entered through the place the sandbox walked, not by the name
        // again: a link swapped in after the check is never followed.
        std::optional<std::string> refused;
        int fd = sandbox::open_path(p, sandbox::Access::Read, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, &refused);
        if (refused) {
            diag::warning(*refused);
            return value::boolean(false);
        }
        if (fd >= 0) {
            const bool entered = ::fchdir(fd) == 0;
            err = errno;
            ::close(fd);
            if (entered) return value::boolean(true);
        } else {
            err = errno;
        }
    }
    diag::warning("chdir(): " + std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")");
    return value::boolean(false);
}

}  // namespace tavun::stdlib_io
