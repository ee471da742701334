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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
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

// The started executable. Its standard error is read as it comes, by a
// thread of its own: a child whose output nobody read would stop in its
// write once the pipe's buffer is full, and a stopped window looks to a test
// like a window that does not answer.
struct Child {
    struct Drain {
        std::mutex lock;
        std::condition_variable changed;
        std::string text;
        bool ended = false;  // standard error reached its end
        std::atomic<bool> stop{false};
        std::thread reader;
        ~Drain() {
            stop = true;
            if (reader.joinable()) reader.join();
        }
    };
    pid_t pid = -1;
    std::string err;  // all of standard error, once finish() returns
    std::shared_ptr<Drain> drain;

    // What the child wrote to standard error so far.
    std::string err_so_far() const {
        if (!drain) return err;
        std::lock_guard<std::mutex> g(drain->lock);
        return drain->text;
    }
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
    c.drain = std::make_shared<Child::Drain>();
    Child::Drain* d = c.drain.get();
    // The reader looks up every 100 ms whether it is to stop: a program the
    // child started may hold the pipe open after the child ended.
    d->reader = std::thread([d, fd = fds[0]] {
        char buf[4096];
        while (!d->stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            std::lock_guard<std::mutex> g(d->lock);
            if (n <= 0) {
                d->ended = true;
                d->changed.notify_all();
                break;
            }
            d->text.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    });
    return c;
}

// Waits until the child's standard error reaches its end; its status (-1
// when it did not exit normally within `limit`, when it is killed).
inline int finish(Child& c, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!c.drain) return -1;
    bool ended;
    {
        std::unique_lock<std::mutex> g(c.drain->lock);
        ended = c.drain->changed.wait_for(g, limit, [&] { return c.drain->ended; });
    }
    int status = 0;
    const bool running = !ended && ::waitpid(c.pid, &status, WNOHANG) == 0;
    if (running) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
    } else if (ended) {
        ::waitpid(c.pid, &status, 0);
    }
    c.err = c.err_so_far();
    c.drain.reset();
    if (running) return -1;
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
