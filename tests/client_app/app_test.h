// Shared support of the client start-up tests: temporary trees, a scoped
// environment, the sha256sum oracle, runs of the client executable and
// guarded calls of the client's compiled entries.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "compiled.h"
#include "entry.h"
#include "std_lib.h"
#include "support/scratch.h"

extern char** environ;

namespace app_test {

using namespace tavun::compiled;

#define REQUIRE_TOOL(tool)                                                                   \
    do {                                                                                     \
        if (std::system("command -v " tool " >/dev/null 2>&1") != 0) {                       \
            const char* ci = std::getenv("CI");                                              \
            if (ci && *ci && std::strcmp(ci, "0") != 0) FAIL() << tool " is not installed";  \
            GTEST_SKIP() << tool " is not installed";                                        \
        }                                                                                    \
    } while (0)

// A temporary directory, removed with everything below it.
class TempDir {
public:
    TempDir() : path_(tavun_test::fresh_scratch_dir("halvex_app")) {}
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

inline bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}
inline bool is_directory(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
inline unsigned mode_of(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}
inline std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
inline void write_file(const std::string& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}
inline void make_dirs(const std::string& p) { std::system(("mkdir -p '" + p + "'").c_str()); }
// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    FILE* p = ::popen(("ls -A '" + dir + "' 2>/dev/null | sort").c_str(), "r");
    char line[4096];
    while (p && std::fgets(line, sizeof line, p)) {
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        names.push_back(s);
    }
    if (p) ::pclose(p);
    return names;
}

// The environment variables a case sets (a value) or removes (nullopt),
// put back as they were when the scope ends.
class EnvScope {
public:
    EnvScope(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    ~EnvScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The SHA-256 of `bytes` as sha256sum prints it: 64 lower-case hex digits.
inline std::string sha256sum(const std::string& bytes) {
    std::string name = tavun_test::process_scratch_dir() + "/sum_XXXXXX";
    char* tmpl = name.data();
    int fd = mkstemp(tmpl);
    if (fd < 0) return "";
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) bytes.size();
    ::close(fd);
    std::string out;
    FILE* p = ::popen((std::string("sha256sum ") + tmpl).c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    ::unlink(tmpl);
    return out.substr(0, out.find(' '));
}

// How a run of the client executable ended.
struct ClientRun {
    int status = -1;  // exit status, or -1 after a signal
    std::string out, err;
};

// Runs the executable with `args` in exactly the environment `env`, plus
// the sanitizers' own settings when the test has them (a sanitizer build
// reads its suppressions from there).
inline ClientRun run_client(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    if (::pipe(out) || ::pipe(err)) return {};
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = std::getenv(name); v && !env.count(name)) envs.push_back(std::string(name) + "=" + v);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        std::vector<char*> argv{const_cast<char*>(HALVEX_EXECUTABLE)};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        ::execve(HALVEX_EXECUTABLE, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ClientRun r;
    auto drain = [](int fd, std::string& s) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        ::close(fd);
    };
    drain(out[0], r.out);  // the client writes little; standard error cannot fill its pipe meanwhile
    drain(err[0], r.err);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A string value's bytes.
inline std::string text(Pval v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    return std::string(p, n);
}
inline Pval S(const std::string& s) { return tavun_pval_string(s.data(), s.size()); }

// A compiled entry called as the runtime calls it; an exception comes back
// as "Class: message".
struct Result {
    Pval value;
    bool threw;
    std::string exception() const {
        if (!threw) return "";
        return text(tavun_fn_get_class(value)) + ": " + text(tavun_exception_get_message(value));
    }
};
template <class F>
Result call(F* entry, std::initializer_list<Pval> args) {
    Guarded g = call_entry_guarded(reinterpret_cast<const void*>(entry), args);
    return Result{g.value, g.threw};
}

// Registration of the program, the library functions and the start-up
// classes, as the top-level script does it.
inline void register_client() {
    register_program();
    tavun::std_lib::register_functions();
    halvex::app::register_start_up_classes();
}

// A configuration object with the given members, built without the
// constructor (the stores read only origin, mobile, platform and the data
// directory).
inline Pval config_of(const std::string& origin, const std::string& platform, bool mobile,
                      const std::string& data_directory = "/nonexistent") {
    using namespace halvex::app;
    static const char NAME[] = "Halvex\\Shared\\ClientConfig";
    Pval c = tavun_new_object(CLIENT_CONFIG_CLASS, CONFIG_SLOTS, NAME, sizeof NAME - 1);
    tavun_object_set_prop(c.payload, c.tag, CONFIG_ORIGIN, S(origin));
    tavun_object_set_prop(c.payload, c.tag, CONFIG_MOBILE, tavun_pval_bool(mobile));
    tavun_object_set_prop(c.payload, c.tag, CONFIG_PLATFORM, S(platform));
    tavun_object_set_prop(c.payload, c.tag, CONFIG_DATA_DIRECTORY, S(data_directory));
    return c;
}

inline std::string prop_text(Pval object, const char* name) { return text(halvex::app::prop(object, name)); }

}  // namespace app_test
