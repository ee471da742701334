// The workspace decisions: the root, the physical form of a path, and the
// refusal texts shared by every caller.
#include "support/env.h"
#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "mbstring/mbstring.h"
#include "value/utf8.h"
#include "value/pval.h"

namespace tavun::sandbox {

namespace {

struct Root {
    bool set = false;       // TAVUN_SANDBOX_DIR named a workspace
    std::string path;       // canonical, else as written (trimmed)
};

Root load_root() {
    Root r;
    std::optional<std::string> v = support::env_get("TAVUN_SANDBOX_DIR");
    if (!v) return r;
    std::string_view raw(*v);
    if (!value::utf8::is_valid(raw)) {
        // Set but unreadable as text: the workspace was asked for, so the
        // sandbox stays on and refuses rather than switching itself off.
        r.set = true;
        r.path = value::utf8::lossy(raw);
        return r;
    }
    std::string_view t = value::utf8::trim_white_space(raw);
    if (t.empty()) return r;
    r.set = true;
    r.path = std::string(t);
    // A root that cannot be canonicalised (a folder that does not exist)
    // stays as written: relative, it holds no normalised path, and every
    // access but the always-allowed names and the read allowances is
    // refused.
    char real[PATH_MAX];
    if (::realpath(r.path.c_str(), real)) r.path = real;
    return r;
}

std::mutex g_root_lock;
std::atomic<const Root*> g_root{nullptr};

const Root& root() {
    const Root* r = g_root.load(std::memory_order_acquire);
    if (r) return *r;
    std::lock_guard<std::mutex> g(g_root_lock);
    r = g_root.load(std::memory_order_relaxed);
    if (!r) {
        r = new Root(load_root());  // process-wide, never freed
        g_root.store(r, std::memory_order_release);
    }
    return *r;
}

std::string cwd_or_dot() {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) return buf;
    return ".";
}

void split_into(std::string_view path, std::deque<std::string>& out, bool front) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > i) parts.emplace_back(path.substr(i, slash - i));
        i = slash + 1;
    }
    if (front) {
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) out.push_front(std::move(*it));
    } else {
        for (auto& p : parts) out.push_back(std::move(p));
    }
}

void append_component(std::string& cur, std::string_view name) {
    if (cur.empty() || cur.back() != '/') cur += '/';
    cur += name;
}

void drop_last_component(std::string& cur) {
    size_t slash = cur.rfind('/');
    if (slash == std::string::npos) {
        cur.clear();
    } else if (slash == 0) {
        cur = "/";
    } else {
        cur.erase(slash);
    }
}

// Lexical form of a relative path (the working directory unreadable):
// "." dropped, ".." taken back as far as it goes, never absolute.
std::string lexical_relative(std::string_view path) {
    std::deque<std::string> parts;
    split_into(path, parts, false);
    std::vector<std::string> kept;
    for (auto& p : parts) {
        if (p == ".") continue;
        if (p == "..") {
            if (!kept.empty() && kept.back() != "..") kept.pop_back();
            else kept.push_back(p);
            continue;
        }
        kept.push_back(p);
    }
    std::string out = ".";
    for (auto& k : kept) out += "/" + k;
    return out;
}

// More expansions than the kernel allows in one lookup: the path resolves
// to nothing the kernel would open.
constexpr int MAX_LINK_EXPANSIONS = 64;

std::string refusal(const char* first_line, std::string_view path, const Root& r) {
    std::string s = first_line;
    s += "\n   目标路径: ";
    s += path;
    s += "\n   工作空间: ";
    s += r.path;
    return s;
}

const char* const READ_TEXT = "[Tavun Sandbox Violation] 权限拒绝：安全沙箱禁止读取工作空间之外的文件！";
const char* const WRITE_TEXT = "[Tavun Sandbox Violation] 权限拒绝：安全沙箱禁止向工作空间之外写入文件！";

bool always_allowed(std::string_view t) {
    static const char* const NAMES[] = {":memory:",   "/dev/null",   "/dev/zero",    "/dev/random",
                                        "/dev/urandom", "php://temp",  "php://input",  "php://stdin",
                                        "php://output", "php://memory", "php://stdout", "php://stderr",
                                        // the in-memory database name, exactly
                                        "file::memory:"};
    for (const char* n : NAMES)
        if (t == n) return true;
    return false;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string normalize_path(std::string_view path, Final final) {
    std::string abs;
    if (!path.empty() && path.front() == '/') {
        abs = std::string(path);
    } else {
        abs = cwd_or_dot();
        abs += '/';
        abs += path;
    }
    if (abs.empty() || abs.front() != '/') return lexical_relative(abs);
    // A trailing separator makes the kernel follow a final link too.
    if (abs.back() == '/') final = Final::Follow;

    std::deque<std::string> pending;
    split_into(abs, pending, false);
    std::string cur = "/";
    bool existing = true;  // cur names an existing, link-free directory path
    int expansions = 0;
    while (!pending.empty()) {
        std::string comp = std::move(pending.front());
        pending.pop_front();
        if (comp == ".") continue;
        if (comp == "..") {
            drop_last_component(cur);
            continue;
        }
        std::string next = cur;
        append_component(next, comp);
        if (existing) {
            const bool is_final = pending.empty();
            struct stat st;
            if (::lstat(next.c_str(), &st) != 0) {
                // Only a component that does not exist (or a file taken for
                // a directory) leaves the rest to be judged lexically: the
                // kernel cannot follow a link through it either. Any other
                // failure - a resolved path past PATH_MAX, a loop, a
                // directory we may not search - means the links from here on
                // are unknown while the kernel, resolving the caller's own
                // shorter path link by link, would still follow them: the
                // path resolves to nothing we can judge, and is refused.
                if (errno != ENOENT && errno != ENOTDIR) return std::string();
                existing = false;
            } else if (S_ISLNK(st.st_mode) && !(is_final && final == Final::Entry)) {
                if (++expansions > MAX_LINK_EXPANSIONS) return std::string();
                std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
                ssize_t n = ::readlink(next.c_str(), buf.data(), buf.size());
                if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::string();
                std::string_view target(buf.data(), static_cast<size_t>(n));
                // An absolute target starts again at the root; a relative
                // one is read from the link's own directory, which is cur.
                if (!target.empty() && target.front() == '/') cur = "/";
                split_into(target, pending, true);
                continue;
            }
        }
        cur = std::move(next);
    }
    return cur;
}

bool path_within(std::string_view p, std::string_view root) {
    if (root.empty() || root.front() != '/' || p.empty() || p.front() != '/') return false;
    if (root == "/") return true;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (!starts_with(p, root)) return false;
    return p.size() == root.size() || p[root.size()] == '/';
}

bool read_allowed_outside(std::string_view p) {
    // Plain text prefixes of the lower-case path, no separator required
    // after them: "/lib" also lets /Library and /lib64 be read.
    static const char* const PREFIXES[] = {
        "/usr/share/fonts", "/usr/local/share/fonts", "/usr/share/fontconfig", "/etc/fonts",
        "/usr/lib", "/usr/local/lib", "/lib",
        // the dynamic loader's files
        "/etc/ld.so", "/etc/localtime", "/usr/share/zoneinfo"};
    static const char* const ANYWHERE[] = {"/.fonts", "/.local/share/fonts"};
    const std::string lower = mbstring::to_lower(value::utf8::lossy(p));
    for (const char* pre : PREFIXES)
        if (starts_with(lower, pre)) return true;
    for (const char* part : ANYWHERE)
        if (lower.find(part) != std::string::npos) return true;
    return false;
}

std::optional<std::string> check_access(std::string_view path, Access mode, Final final) {
    const Root& r = root();
    if (!r.set) return std::nullopt;
    std::string_view t = value::utf8::trim_white_space(path);
    if (t.empty()) return std::nullopt;
    const bool write = mode == Access::Write;
    const char* const text = write ? WRITE_TEXT : READ_TEXT;
    // A NUL byte would make the system see a shorter path than the one judged.
    if (t.find('\0') != std::string_view::npos) return refusal(text, path, r);
    if (always_allowed(t)) return std::nullopt;
    if (starts_with(t, "http://") || starts_with(t, "https://")) {
        if (!write) return std::nullopt;
        return "[Tavun Sandbox Violation] Write to remote URL disallowed: " + std::string(path);
    }
    const std::string p = normalize_path(t, final);
    if (path_within(p, r.path)) return std::nullopt;
    if (!write && read_allowed_outside(p)) return std::nullopt;
    return refusal(text, path, r);
}

Place::Place(Place&& o) noexcept
    : dir_(o.dir_), name_(std::move(o.name_)), refused_(std::move(o.refused_)), error_(o.error_) {
    o.dir_ = AT_FDCWD;
}

Place& Place::operator=(Place&& o) noexcept {
    if (this != &o) {
        if (dir_ >= 0) ::close(dir_);
        dir_ = o.dir_;
        name_ = std::move(o.name_);
        refused_ = std::move(o.refused_);
        error_ = o.error_;
        o.dir_ = AT_FDCWD;
    }
    return *this;
}

Place::~Place() {
    if (dir_ >= 0) ::close(dir_);
}

int Place::open_beside(std::string_view suffix, int flags, unsigned perm) const {
    const std::string beside = name_ + std::string(suffix);
    if (dir_ != AT_FDCWD) flags |= O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do {
        fd = ::openat(dir_, beside.c_str(), flags, static_cast<mode_t>(perm));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int Place::unlink_beside(std::string_view suffix) const {
    return ::unlinkat(dir_, (name_ + std::string(suffix)).c_str(), 0);
}

int Place::rename_beside(std::string_view suffix) const {
    return ::renameat(dir_, (name_ + std::string(suffix)).c_str(), dir_, name_.c_str());
}

namespace {

// The descriptors of the directories walked so far, "/" first, with their
// names: the path text of the top is "/" and the names joined. ".." takes
// the walk back to the descriptor it came from, never to whatever the
// kernel's ".." of a moved directory is now.
struct DirStack {
    std::vector<int> fds;
    std::vector<std::string> names;
    DirStack() = default;
    DirStack(const DirStack&) = delete;
    DirStack& operator=(const DirStack&) = delete;
    ~DirStack() {
        for (int fd : fds) ::close(fd);
    }
    int top() const { return fds.back(); }
    void pop() {
        ::close(fds.back());
        fds.pop_back();
        names.pop_back();
    }
    void to_root() {
        while (fds.size() > 1) pop();
    }
    std::string text() const {
        if (names.size() <= 1) return "/";
        std::string s;
        for (size_t i = 1; i < names.size(); i++) s += "/" + names[i];
        return s;
    }
};

bool judged_inside(const std::string& p, Access mode, const Root& r) {
    if (path_within(p, r.path)) return true;
    return mode == Access::Read && read_allowed_outside(p);
}

// The text of the link `name` in `dir` (an O_PATH descriptor of the link
// itself when name is empty), or nothing.
std::optional<std::string> link_text(int dir, const char* name) {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

}  // namespace

Place place(std::string_view path, Access mode, Final final) {
    Place out;
    const Root& r = root();
    std::string_view t = value::utf8::trim_white_space(path);
    if (r.set && mode == Access::Write && (starts_with(t, "http://") || starts_with(t, "https://"))) {
        out.refused_ = check_access(path, mode, final);
        return out;
    }
    if (!r.set || t.empty() || always_allowed(t) || starts_with(t, "http://") || starts_with(t, "https://")) {
        out.name_ = std::string(path);
        return out;
    }
    // The check judges the path trimmed, the system opens it as given: a
    // path with white space around it must pass both.
    if (t.size() != path.size())
        if (auto refused = check_access(path, mode, final)) {
            out.refused_ = std::move(refused);
            return out;
        }
    const char* const text = mode == Access::Write ? WRITE_TEXT : READ_TEXT;
    auto refuse = [&] {
        out.refused_ = refusal(text, path, r);
        return std::move(out);
    };
    if (path.find('\0') != std::string_view::npos) return refuse();
    // The path as the kernel would have taken it: relative ones from the
    // working directory, whose physical path getcwd gives.
    std::string abs;
    if (!path.empty() && path.front() == '/') {
        abs = std::string(path);
    } else {
        char buf[PATH_MAX];
        if (!::getcwd(buf, sizeof buf)) return refuse();
        abs = buf;
        abs += '/';
        abs += path;
    }
    // A trailing separator follows a final link too, and asks for a directory.
    const bool want_dir = abs.back() == '/';
    if (want_dir) final = Final::Follow;

    DirStack walk;
    int root_fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return refuse();
    walk.fds.push_back(root_fd);
    walk.names.emplace_back();
    std::deque<std::string> pending;
    split_into(abs, pending, false);
    int expansions = 0;
    // What is left past a component that does not exist is judged as
    // check_access judges it: lexically from the walked part.
    auto missing = [&](const std::string& comp, int err) {
        std::string p = walk.text();
        pending.push_front(comp);
        for (const std::string& c : pending) {
            if (c == ".") continue;
            if (c == "..") {
                drop_last_component(p);
                continue;
            }
            append_component(p, c);
        }
        if (!judged_inside(p, mode, r)) return refuse();
        out.error_ = err;
        return std::move(out);
    };
    auto expand = [&](const std::string& target) {
        if (!target.empty() && target.front() == '/') walk.to_root();
        split_into(target, pending, true);
    };
    while (!pending.empty()) {
        std::string comp = std::move(pending.front());
        pending.pop_front();
        if (comp == ".") continue;
        if (comp == "..") {
            if (walk.fds.size() > 1) walk.pop();
            continue;
        }
        if (pending.empty()) {
            // The final name: looked at where it stands; a link is walked
            // through when the operation follows it.
            struct stat st;
            if (::fstatat(walk.top(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode) && final == Final::Follow) {
                    if (++expansions > MAX_LINK_EXPANSIONS) return refuse();
                    std::optional<std::string> target = link_text(walk.top(), comp.c_str());
                    if (!target) return refuse();
                    expand(*target);
                    continue;
                }
                if (want_dir && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return missing(comp, ENOTDIR);
            } else if (errno != ENOENT) {
                if (errno == ENOTDIR) return missing(comp, ENOTDIR);
                return refuse();
            }
            std::string p = walk.text();
            append_component(p, comp);
            if (!judged_inside(p, mode, r)) return refuse();
            out.dir_ = walk.fds.back();
            walk.fds.pop_back();
            walk.names.pop_back();
            out.name_ = std::move(comp);
            return out;
        }
        int fd = ::openat(walk.top(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) return missing(comp, errno);
            return refuse();
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return refuse();
        }
        if (S_ISLNK(st.st_mode)) {
            // The link that was opened is the one read: its text cannot
            // change under the descriptor.
            std::optional<std::string> target = link_text(fd, "");
            ::close(fd);
            if (!target || ++expansions > MAX_LINK_EXPANSIONS) return refuse();
            expand(*target);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            ::close(fd);
            return missing(comp, ENOTDIR);
        }
        walk.fds.push_back(fd);
        walk.names.push_back(std::move(comp));
    }
    // The path ends in a directory reached by ".." or is "/": the call is
    // made on that directory itself.
    if (!judged_inside(walk.text(), mode, r)) return refuse();
    out.dir_ = walk.fds.back();
    walk.fds.pop_back();
    walk.names.pop_back();
    out.name_ = ".";
    return out;
}

int open_path(std::string_view path, Access mode, int flags, unsigned perm, std::optional<std::string>* refused) {
    const bool exclusive = (flags & O_CREAT) && (flags & O_EXCL);
    const Final final = exclusive ? Final::Entry : Final::Follow;
    // A link that appears at the final name between the walk and the open
    // makes the open fail (O_NOFOLLOW): the walk is made again, a bounded
    // number of times.
    for (int attempt = 0; attempt < MAX_LINK_EXPANSIONS; attempt++) {
        Place at = place(path, mode, final);
        if (at.refused()) {
            if (refused) *refused = at.refused();
            errno = EACCES;
            return -1;
        }
        if (at.error()) {
            errno = at.error();
            return -1;
        }
        if (at.dir() == AT_FDCWD) {
            int fd;
            do {
                fd = ::openat(AT_FDCWD, at.name(), flags, static_cast<mode_t>(perm));
            } while (fd < 0 && errno == EINTR);
            return fd;
        }
        int fd;
        do {
            fd = ::openat(at.dir(), at.name(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(perm));
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 && (flags & O_PATH)) {
            // O_PATH opens a link itself rather than refusing it.
            struct stat st;
            if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
                ::close(fd);
                if (exclusive) {
                    errno = EEXIST;
                    return -1;
                }
                continue;
            }
        }
        if (fd >= 0 || errno != ELOOP || exclusive) return fd;
        struct stat st;
        if (::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return fd;
    }
    errno = ELOOP;
    return -1;
}

int make_directories(std::string_view path, unsigned mode, std::optional<std::string>* refused) {
    for (size_t i = 0; i < path.size();) {
        size_t slash = path.find('/', i + 1);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view prefix = path.substr(0, slash);
        i = slash;
        if (prefix.empty() || prefix == "/" || prefix.back() == '/') continue;
        // A directory already there is passed by (only what is made is
        // judged); what is made goes through its place, so a link that
        // turns up meanwhile is judged, not followed.
        std::string name(prefix);
        struct stat there;
        if (::stat(name.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) continue;
        Place at = place(prefix, Access::Write, Final::Entry);
        if (at.refused()) {
            if (refused) *refused = at.refused();
            return EACCES;
        }
        if (at.error()) return at.error();
        if (::mkdirat(at.dir(), at.name(), static_cast<mode_t>(mode)) == 0) continue;
        if (errno != EEXIST) return errno;
        // Already there: a directory, or a link walked to one.
        Place through = place(prefix, Access::Write, Final::Follow);
        if (through.refused()) {
            if (refused) *refused = through.refused();
            return EACCES;
        }
        struct stat st;
        if (!through || ::fstatat(through.dir(), through.name(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            return EEXIST;
    }
    return 0;
}

std::optional<std::string> check_exec(std::string_view command) {
    const Root& r = root();
    if (!r.set) return std::nullopt;
    std::string s = "[Tavun Sandbox Violation] 权限拒绝：安全沙箱模式下禁止执行系统外部子进程命令 (命令: ";
    s += command;
    s += ") (工作空间: ";
    s += r.path;
    s += ")";
    return s;
}

std::optional<std::string> check_link(std::string_view target, std::string_view link, bool symbolic) {
    if (!root().set) return std::nullopt;
    if (auto refused = check_access(link, Access::Write, Final::Entry)) return refused;
    std::string_view t = value::utf8::trim_white_space(target);
    if (symbolic && !t.empty() && t.front() != '/') {
        // The link reads a relative target from its own directory.
        std::string_view l = value::utf8::trim_white_space(link);
        while (l.size() > 1 && l.back() == '/') l.remove_suffix(1);
        size_t slash = l.rfind('/');
        if (slash != std::string_view::npos) {
            std::string joined(l.substr(0, slash + 1));
            joined += t;
            if (check_access(joined, Access::Write)) return refusal(WRITE_TEXT, target, root());
            return std::nullopt;
        }
    }
    return check_access(target, Access::Write);
}

std::optional<std::string> check_chdir(std::string_view path) { return check_access(path, Access::Read); }

std::optional<std::string> get_sandbox_root() {
    const Root& r = root();
    if (!r.set) return std::nullopt;
    return r.path;
}

bool is_sandbox_active() { return root().set; }

bool activate() {
    const Root& r = root();
    if (!r.set) return true;
    return ::chdir(r.path.c_str()) == 0;
}

void reload_root_for_tests() {
    std::lock_guard<std::mutex> g(g_root_lock);
    // A reader may still hold the old root: it stays valid (and reachable,
    // so leak checkers do not report it) for the life of the process.
    static auto* retired = new std::vector<const Root*>();
    if (const Root* old = g_root.load(std::memory_order_relaxed)) retired->push_back(old);
    g_root.store(new Root(load_root()), std::memory_order_release);
}

}  // namespace tavun::sandbox
