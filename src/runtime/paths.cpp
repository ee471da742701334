// The process arguments and the directories computed once per process: the
// application root with its public directory, the base of __DIR__ and
// __FILE__, the sandbox directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "callframes/callframes.h"
#include "errors/errors.h"
#include "value/utf8.h"
#include "runtime/runtime.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

namespace tavun::runtime {

namespace {

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::strchr(" \t\n\r\v\f", s[b])) b++;
    while (e > b && std::strchr(" \t\n\r\v\f", s[e - 1])) e--;
    return std::string(s.substr(b, e - b));
}

const char* env_nonblank(const char* name) {
    const char* v = std::getenv(name);
    if (!v || trim(v).empty()) return nullptr;
    return v;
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

AppRoot resolve_app_root() {
    AppRoot r;
    std::string root;
    if (const char* v = env_nonblank("ZURAV_PROJECT_DIR")) {
        root = v;
    } else if (const char* w = env_nonblank("TAVUN_APP_ROOT")) {
        root = w;
    } else {
        root = dirname_of(executable_path());
        if (root.empty()) root = cwd_or_dot();
    }
    if (root[0] != '/') root = join(cwd_or_dot(), root);
    char real[PATH_MAX];
    if (!::realpath(root.c_str(), real)) {
        r.error = std::string("Cannot resolve application root: ") + std::strerror(errno);
        return r;
    }
    std::string canon = real;
    if (!is_directory(canon)) {
        r.error = "Application root is not a directory: " + canon;
        return r;
    }
    for (char& c : canon)
        if (c == '\\') c = '/';
    while (canon.size() > 1 && canon.back() == '/') canon.pop_back();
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

// The sandbox directory: TAVUN_SANDBOX_DIR trimmed, by its real path when it
// has one; empty for none.
const std::string& sandbox_dir() {
    static const std::string* dir = [] {
        const char* v = std::getenv("TAVUN_SANDBOX_DIR");
        std::string t = v ? trim(v) : "";
        if (!t.empty()) {
            char real[PATH_MAX];
            if (::realpath(t.c_str(), real)) t = real;
        }
        return new std::string(t);
    }();
    return *dir;
}

}  // namespace tavun::runtime
