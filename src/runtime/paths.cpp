// The process arguments and the directories computed once per process: the
// application root with its public directory and the base of __DIR__ and
// __FILE__. The workspace root is the sandbox module's.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "support/env.h"
#include "callframes/callframes.h"
#include "errors/errors.h"
#include "value/utf8.h"
#include "runtime/runtime.h"
#include "value/pval.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

namespace tavun::runtime {

namespace {

// Whether an environment variable counts as set: present, valid UTF-8 and
// not empty or Unicode white space only. The value itself is used untrimmed.
std::optional<std::string> env_counting(const char* name) {
    std::optional<std::string> v = support::env_get(name);
    if (!v || !value::utf8::is_valid(*v)) return std::nullopt;
    const char* cur = v->data();
    const char* end = cur + v->size();
    while (cur < end) {
        uint32_t cp = 0;
        if (!value::next_utf8_char(cur, end, cp)) break;
        if (!value::utf8::is_white_space(cp)) return v;
    }
    return std::nullopt;
}

bool is_directory(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string cwd_or_dot() {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) return buf;
    return ".";
}

std::string dirname_of(const std::string& p) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string join(const std::string& base, std::string_view rest) {
    if (base.empty()) return std::string(rest);
    if (base.back() == '/') return base + std::string(rest);
    return base + "/" + std::string(rest);
}

// The path of the running executable, or empty.
std::string executable_path() {
#if defined(__APPLE__)
    char buf[PATH_MAX];
    uint32_t size = sizeof buf;
    if (_NSGetExecutablePath(buf, &size) != 0) return "";
    char real[PATH_MAX];
    if (::realpath(buf, real)) return real;
    return buf;
#else
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
#endif
}

struct AppRoot {
    bool ok = false;
    std::string dir;    // the public directory when ok
    std::string error;  // the message otherwise
};

// The application root, then its public directory: ZURAV_PROJECT_DIR, else
// TAVUN_APP_ROOT, else the executable's directory, else the working
// directory; relative values are taken against the working directory (which
// start-up has already moved into the workspace when one is set).
AppRoot resolve_app_root() {
    AppRoot r;
    const std::string cwd = cwd_or_dot();
    std::string root;
    std::optional<std::string> chosen = env_counting("ZURAV_PROJECT_DIR");
    if (!chosen) chosen = env_counting("TAVUN_APP_ROOT");
    if (chosen) {
        root = *chosen;
        if (root.find('\0') != std::string::npos) {
            r.error = "Application root contains a NUL byte";
            return r;
        }
        if (root.empty() || root[0] != '/') root = join(cwd, root);
    } else {
        root = dirname_of(executable_path());
        if (root.empty()) root = cwd;
    }
    if (!is_directory(root)) {
        r.error = "Application root is not a directory: " + root;
        return r;
    }
    char real[PATH_MAX];
    if (!::realpath(root.c_str(), real)) {
        r.error = std::string("Cannot resolve application root: ") + std::strerror(errno);
        return r;
    }
    std::string canon = value::utf8::lossy(real);
    for (char& c : canon)
        if (c == '\\') c = '/';
    while (!canon.empty() && canon.back() == '/') canon.pop_back();
    r.ok = true;
    r.dir = canon + "/public";
    return r;
}

const AppRoot& app_root() {
    static const AppRoot* r = new AppRoot(resolve_app_root());
    return *r;
}

// The project-relative path without its surrounding separators, or empty when
// it is unusable (null, empty, not UTF-8, only separators).
std::string_view usable_relative(const char* rel, size_t len) {
    if (!rel || len == 0) return {};
    std::string_view s(rel, len);
    if (!value::utf8::is_valid(s)) return {};
    while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string public_dir() {
    const AppRoot& r = app_root();
    if (!r.ok) errors::throw_error("Error", r.error);
    return r.dir;
}

const std::string& magic_base_dir() { return callframes::magic_dir(); }

std::string magic_dir(const char* rel, size_t len) {
    std::string_view r = usable_relative(rel, len);
    if (r.empty()) return magic_base_dir();
    return callframes::resolve_magic_path(magic_base_dir(), r);
}

std::string magic_file(const char* rel, size_t len) {
    std::string_view r = usable_relative(rel, len);
    if (!r.empty()) return callframes::resolve_magic_path(magic_base_dir(), r);
    std::string exe = executable_path();
    return exe.empty() ? magic_base_dir() : exe;
}

std::vector<std::string> process_args() {
    std::vector<std::string> args;
#if defined(__APPLE__)
    int argc = *_NSGetArgc();
    char** argv = *_NSGetArgv();
    for (int i = 0; i < argc; i++) args.push_back(value::utf8::lossy(argv[i]));
#else
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(value::utf8::lossy(std::string_view(all).substr(start, end - start)));
        start = end + 1;
    }
#endif
    return args;
}

void initialize_app_paths() { (void)app_root(); }

}  // namespace tavun::runtime
