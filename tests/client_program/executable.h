// The executable under test as a child process: its environment, its
// standard error, its end, and the X tools that look at its window. Shared
// by the tests of this folder and the benchmark that starts the executable
// (REQUIRE_TOOLS needs GoogleTest included first).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace program_test {

inline bool have_program(const char* tool) {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    return false;
}

inline bool ci() {
    const char* v = std::getenv("CI");
    return v && std::string(v) == "1";
}

#define REQUIRE_TOOLS(...)                                                              \
    do {                                                                                \
        for (const char* t : {__VA_ARGS__})                                             \
            if (!have_program(t)) {                                                     \
                if (ci()) FAIL() << t << " is missing";                                 \
                GTEST_SKIP() << t << " is not installed";                               \
            }                                                                           \
    } while (0)

struct TempHome {
    std::string path;
    TempHome() {
        char tmpl[] = "/tmp/halvex-window-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempHome() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// The environment of a run: this process's, without the variables that
// would choose a display or a headless run, with `set` on top (an empty
// optional value leaves a name out).
inline std::vector<std::string> environment(const std::map<std::string, std::string>& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string kv = *e;
        std::string name = kv.substr(0, kv.find('='));
        if (name == "DISPLAY" || name == "UI_HEADLESS" || name == "TAVUN_UI_HEADLESS" || name == "TAVUN_UI_PORT" ||
            name.rfind("HALVEX_", 0) == 0 || name.rfind("PEMTOR_", 0) == 0 || set.count(name))
            continue;
        env.push_back(kv);
    }
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    return env;
}

struct Child {
    pid_t pid = -1;
    int err_fd = -1;
    std::string err;
};

inline Child spawn_client(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const char* executable = HALVEX_EXECUTABLE) {
    std::vector<char*> argv{const_cast<char*>(executable)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    Child c;
    if (::posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    c.err_fd = fds[0];
    return c;
}

// Reads what the child wrote to standard error until it ends; its status
// (-1 when it did not exit normally within `limit`, when it is killed).
inline int finish(Child& c, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    bool ended = false;  // standard error reached its end
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{c.err_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::read(c.err_fd, buf, sizeof buf);
        if (n <= 0) {
            ended = true;
            break;
        }
        c.err.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    if (!ended && ::waitpid(c.pid, &status, WNOHANG) == 0) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
        ::close(c.err_fd);
        return -1;
    }
    if (ended) ::waitpid(c.pid, &status, 0);
    ::close(c.err_fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string output_of(const std::vector<std::string>& args, const std::string& display) {
    std::string cmd = "DISPLAY=" + display;
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " 2>/dev/null";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// The id of the window whose name is `title`, once it is mapped (waits up
// to 60 s: the first frame of a cold start).
inline std::string find_window(const std::string& display, const std::string& title) {
    for (int i = 0; i < 600; i++) {
        std::string ids = output_of({"xdotool", "search", "--onlyvisible", "--name", title}, display);
        if (!ids.empty()) return ids.substr(0, ids.find('\n'));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

}  // namespace program_test
