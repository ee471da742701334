// Runs a case in a forked child and reports how it ended, with its standard
// error (or another descriptor it wrote), so that tests can observe fatal
// protocol failures and what a process leaves behind at its end.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace tavun_test {

struct ChildEnd {
    bool exited = false;
    int status = -1;    // exit status when exited
    int signal = 0;     // terminating signal otherwise
    std::string err;    // everything written to the captured descriptor
    bool aborted() const { return !exited && signal == SIGABRT; }
};

// Whether this is the ThreadSanitizer build.
inline bool race_detector_build() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Whether a forked child may start threads. ThreadSanitizer refuses a new
// thread in a child forked from a process that has threads (the test
// program always has some by then), so a test whose child runs a server
// skips under it; the normal and AddressSanitizer builds run it.
inline bool forked_child_may_start_threads() { return !race_detector_build(); }

// `captured_fd` is the child's descriptor whose bytes are collected: 2
// (standard error) unless the caller names another.
template <class F>
ChildEnd run_in_child(F&& body, int captured_fd = 2) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], captured_fd);
        close(fds[1]);
        body();
        _exit(0);
    }
    close(fds[1]);
    ChildEnd end;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) end.err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) {
        end.exited = true;
        end.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        end.signal = WTERMSIG(st);
    }
    return end;
}

// Limits the calling process (a child) to the address space it maps now
// plus `extra` bytes. Not for AddressSanitizer builds, whose shadow and
// allocator such a limit breaks.
inline void limit_address_space(size_t extra) {
    size_t pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t most = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + extra;
    const rlimit limit{most, most};
    setrlimit(RLIMIT_AS, &limit);
}

inline std::string protocol_line(const std::string& message) {
    return "[Tavun GC] root protocol error: " + message + "\n";
}

}  // namespace tavun_test
